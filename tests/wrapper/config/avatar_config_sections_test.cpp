// test-links: brx_config
// The section readers: blendshape, eye, bone, weight rules, controllers,
// linkages, pose presets, lights, cameras, mesh transforms, animation
// sections, textures, styles, springs and eyelid deformation entries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/wrapper/config/avatar_config.h"
#include "tests/wrapper/config/avatar_config_test_util.h"

namespace brx {
namespace {

using testing::IsIdentity;
using testing::ParseJson;
using testing::SameQuat;
using testing::SameVec3;

// Parses the text, hands the document and a default-constructed record to the reader, checks the
// result code and returns the record. The record comes back on failure too, so a test can look at
// what a failing reader left behind. The check is an EXPECT, so a wrong code is reported with its
// JSON and the test goes on. Each call starts from a new record, so assigning the result over an
// earlier one carries nothing across.
template <typename Record, typename Reader>
Record Read(const char* json, Reader reader, int32_t expected_result = kConfigOk) {
  rapidjson::Document doc = ParseJson(json);
  Record record;
  EXPECT_EQ(reader(doc, &record), expected_result) << json;
  return record;
}

// Covers one blendshape mapping entry: all four keys must be there with the right type, or the
// entry is refused and stays at its defaults.
TEST(AvatarConfigBlendshapeTest, BsMapNeedsAllFourKeys) {
  // The first four texts each drop one key. The last three have all four, but with a value of the
  // wrong type, which counts as missing: a number for the name, 1.0 because RapidJSON holds it as
  // a double rather than an unsigned integer, and -1 because it does not fit an unsigned field.
  const char* missing[] = {
      R"({"operation": 1, "trackName": [], "coef": []})",
      R"({"name": "a", "trackName": [], "coef": []})",
      R"({"name": "a", "operation": 1, "coef": []})",
      R"({"name": "a", "operation": 1, "trackName": []})",
      R"({"name": 3, "operation": 1, "trackName": [], "coef": []})",
      R"({"name": "a", "operation": 1.0, "trackName": [], "coef": []})",
      R"({"name": "a", "operation": -1, "trackName": [], "coef": []})",
  };
  for (const char* json : missing) {
    SCOPED_TRACE(json);
    BsMapEntry e = Read<BsMapEntry>(json, ParseBsMap, kConfigBsMapMissingKey);
    // Most of these texts hold a usable name "a", yet the field stays empty, so the keys are
    // checked before anything is stored. The 1 is the record's default operation, as the -1 case
    // shows.
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.operation, 1u);
    EXPECT_TRUE(e.trackName.empty());
  }
  BsMapEntry e = Read<BsMapEntry>(R"({"name": "jawOpen", "operation": 3, "trackName": ["jawOpen", "aa"],
                                      "coef": [1, 0.5]})",
                                  ParseBsMap);
  EXPECT_EQ(e.name, "jawOpen");
  EXPECT_EQ(e.operation, 3u);
  EXPECT_EQ(e.trackName, (std::vector<std::string>{"jawOpen", "aa"}));
  // Integers are accepted where floats are wanted: the JSON 1 arrives as 1.0f.
  EXPECT_EQ(e.coef, (std::vector<float>{1.0f, 0.5f}));
  // The reader does not fill the bound fields; they keep their unbound defaults, -1 and empty.
  EXPECT_EQ(e.boundIndex, -1);
  EXPECT_TRUE(e.boundChannels.empty());
  // A trackName that is present but is not an array gives kConfigNotArray, not the missing-key
  // code, so the two failures can be told apart.
  Read<BsMapEntry>(R"({"name": "a", "operation": 1, "trackName": "jawOpen", "coef": []})", ParseBsMap, kConfigNotArray);
}

// meshIndex and bsMap are required, while lipSyncBlendScale is optional and stays empty when
// absent.
TEST(AvatarConfigBlendshapeTest, BsConfigSet) {
  BsConfigSet s = Read<BsConfigSet>(R"({"meshIndex": [1, 2], "bsMap": []})", ParseBsConfigSet);
  EXPECT_EQ(s.meshIndex, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(s.lipSyncBlendScale.empty());
  s = Read<BsConfigSet>(R"({"meshIndex": [0], "bsMap": [], "lipSyncBlendScale": [0.5, 2]})", ParseBsConfigSet);
  EXPECT_EQ(s.lipSyncBlendScale, (std::vector<float>{0.5f, 2.0f}));
  Read<BsConfigSet>(R"({"bsMap": []})", ParseBsConfigSet, kConfigBsConfigSetMissingKey);
  Read<BsConfigSet>(R"({"meshIndex": [0], "bsMap": {}})", ParseBsConfigSet, kConfigNotArray);
  // An element of the wrong type is reported with the same code as a value that is no array at
  // all: -1 cannot be read as uint32_t, so the list fails with kConfigNotArray.
  Read<BsConfigSet>(R"({"meshIndex": [-1], "bsMap": []})", ParseBsConfigSet, kConfigNotArray);
}

// Both records mix a required index with optional transform keys on the same object. Absent
// transform keys leave identity, but a key that is present with the wrong length fails the read.
TEST(AvatarConfigBlendshapeTest, EyesAndBones) {
  EyeConfig eye = Read<EyeConfig>(R"({"meshIndex": 3})", ParseEyeConfig);
  EXPECT_EQ(eye.meshIndex, 3u);
  EXPECT_TRUE(IsIdentity(eye.transform));
  eye = Read<EyeConfig>(R"({"meshIndex": 1, "translation": [0, 1, 2], "rotation": [0, 0, 0, 1]})", ParseEyeConfig);
  EXPECT_TRUE(SameVec3(eye.transform.translation, Vec3(0, 1, 2)));
  // A string "3" is not converted to a number; it is treated as if meshIndex were absent.
  Read<EyeConfig>(R"({"meshIndex": "3"})", ParseEyeConfig, kConfigEyeMissingMeshIndex);
  Read<EyeConfig>(R"({"meshIndex": 3, "scale": [1]})", ParseEyeConfig, kConfigBadFloatArray);

  BoneConfig bone =
      Read<BoneConfig>(R"({"semantic": "NeckBone", "nodeIndex": -2, "scale": [1, 2, 1]})", ParseBoneConfig);
  EXPECT_EQ(bone.semantic, "NeckBone");
  // nodeIndex is signed and is not range-checked here, so -2 passes through unchanged.
  EXPECT_EQ(bone.nodeIndex, -2);
  EXPECT_TRUE(SameVec3(bone.transform.scale, Vec3(1, 2, 1)));
  // The semantic name is stored only as text; semanticId keeps -1 even for a name such as
  // "NeckBone".
  EXPECT_EQ(bone.semanticId, -1);
  // The bound matrix starts as all zeros, not as identity, so it must not be used as a transform
  // straight after reading.
  for (float f : bone.boundMatrix.m) EXPECT_EQ(f, 0.0f);
  Read<BoneConfig>(R"({"nodeIndex": 1})", ParseBoneConfig, kConfigBoneMissingKey);
  // 4294967296 is 2 to the power 32 and does not fit int32_t, so it counts as a missing key
  // instead of being cut down to 0.
  Read<BoneConfig>(R"({"semantic": "NeckBone", "nodeIndex": 4294967296})", ParseBoneConfig, kConfigBoneMissingKey);
}

TEST(AvatarConfigBlendshapeTest, WeightSyncAndWeightProcess) {
  // syncResourceType is absent, so the two valid lists are dropped as well, and the read still
  // returns kConfigOk. An incomplete rule is skipped, not refused.
  BsWeightSyncConfig sync = Read<BsWeightSyncConfig>(R"({"meshIndex": [0], "syncMeshIndex": [1]})", ParseBsWeightSync);
  EXPECT_TRUE(sync.meshIndex.empty());
  EXPECT_TRUE(sync.syncMeshIndex.empty());
  sync = Read<BsWeightSyncConfig>(R"({"meshIndex": [0, -1], "syncResourceType": ["0"], "syncMeshIndex": [2]})",
                                  ParseBsWeightSync);
  // These mesh indices are signed, so -1 is kept, unlike in BsConfigSet, where it fails the read.
  EXPECT_EQ(sync.meshIndex, (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(sync.syncResourceType, (std::vector<std::string>{"0"}));
  EXPECT_EQ(sync.syncMeshIndex, (std::vector<int32_t>{2}));

  // Without meshIndex the rule is skipped with kConfigOk, and bsConfig is not read.
  BsWeightProcessConfig p = Read<BsWeightProcessConfig>(R"({"bsConfig": [{"name": "x"}]})", ParseBsWeightProcess);
  EXPECT_TRUE(p.bsConfig.empty());
  // The JSON keys name, method, relatedBSNames and coef land in target, kind, sources and values.
  // Only the name is needed for an entry to be read. The trailing 5 is not an object but still
  // takes a slot, so positions in bsConfig match those in the JSON array.
  p = Read<BsWeightProcessConfig>(R"({"meshIndex": [4], "bsConfig": [
                                       {"name": "only"},
                                       {"name": "prod", "method": 1, "relatedBSNames": ["a", "b"], "coef": [0.5]},
                                       5]})",
                                  ParseBsWeightProcess);
  EXPECT_EQ(p.meshIndex, (std::vector<int32_t>{4}));
  ASSERT_EQ(p.bsConfig.size(), 3u);
  EXPECT_EQ(p.bsConfig[0].target, "only");
  EXPECT_EQ(p.bsConfig[0].kind, 0u);
  EXPECT_TRUE(p.bsConfig[0].sources.empty());
  EXPECT_EQ(p.bsConfig[0].targetIndex, -1);
  EXPECT_EQ(p.bsConfig[1].kind, 1u);
  EXPECT_EQ(p.bsConfig[1].sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.bsConfig[1].values, (std::vector<float>{0.5f}));
  EXPECT_EQ(p.bsConfig[2].target, "");  // not an object: nothing to read
  // With meshIndex present the reader does go on to bsConfig, so its wrong type is now an error,
  // where the absent meshIndex above was only a skip.
  Read<BsWeightProcessConfig>(R"({"meshIndex": [4], "bsConfig": {}})", ParseBsWeightProcess, kConfigNotArray);
}

// Goes from the smallest records, joints and blendshapes, up to the controller maps and presets
// built from them, since errors and skips in the small ones show through in the larger.
TEST(AvatarConfigBlendshapeTest, PoseJointsBlendshapesAndPresets) {
  struct JointCase {
    const char* json;
    uint32_t kind;
  };
  // kind records which transform keys the joint gave: 1 for translation, 2 for scale and 4 for
  // rotation, added together. Translation with rotation therefore gives 1 + 4 = 5, and a joint
  // with only a name gives 0. The key "rotate" counts the same as "rotation". A matrix is marked
  // with 255 instead of a sum.
  for (const JointCase& c : {JointCase{R"({"name": "j", "translation": [0, 1, 0], "rotation": [0, 0, 0, 1]})", 5},
                             JointCase{R"({"scale": [1, 1, 1]})", 2}, JointCase{R"({"name": "j"})", 0},
                             JointCase{R"({"rotate": [0.1, 0.2, 0.3, 0]})", 4},
                             JointCase{R"({"matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]})", 255}}) {
    SCOPED_TRACE(c.json);
    PoseJoint j = Read<PoseJoint>(c.json, ParsePoseJoint);
    EXPECT_EQ(j.kind, c.kind);
  }
  PoseJoint plain = Read<PoseJoint>(R"({"name": "j"})", ParsePoseJoint);
  EXPECT_EQ(plain.name, "j");
  EXPECT_TRUE(IsIdentity(plain.transform));

  // A blendshape needs both a target name and a numeric weight. If the weight is absent, or is a
  // string as in the next case, neither field is stored and the result is still kConfigOk.
  PoseBlendshape b = Read<PoseBlendshape>(R"({"targetName": "smile"})", ParsePoseBlendshape);
  EXPECT_EQ(b.targetName, "");
  EXPECT_EQ(b.weight, 0.0f);
  b = Read<PoseBlendshape>(R"({"targetName": "smile", "weight": "0.5"})", ParsePoseBlendshape);
  EXPECT_EQ(b.targetName, "");
  b = Read<PoseBlendshape>(R"({"targetName": "smile", "weight": 0.25})", ParsePoseBlendshape);
  EXPECT_EQ(b.targetName, "smile");
  EXPECT_EQ(b.weight, 0.25f);

  // The Neg and Pos keys fill the negative and positive halves separately, each with its own
  // joints and blendshapes.
  ControllerMapConfig c = Read<ControllerMapConfig>(R"({"name": "nose",
      "jointsNeg": [{"name": "n", "translation": [0, -1, 0]}],
      "blendshapesNeg": [{"targetName": "a", "weight": 1}],
      "jointsPos": [{"name": "p", "rotation": [0.5, 0, 0, 0]}],
      "blendshapesPos": [{"targetName": "b"}, {"targetName": "c", "weight": 0.5}]})",
                                                    ParseControllerMapConfig);
  EXPECT_EQ(c.name, "nose");
  ASSERT_EQ(c.negative.joints.size(), 1u);
  EXPECT_EQ(c.negative.joints[0].kind, 1u);
  ASSERT_EQ(c.negative.blendshapes.size(), 1u);
  ASSERT_EQ(c.positive.joints.size(), 1u);
  EXPECT_EQ(c.positive.joints[0].kind, 4u);
  EXPECT_TRUE(SameQuat(c.positive.joints[0].transform.rotation, Quat(0.5f, 0, 0, 0)));
  ASSERT_EQ(c.positive.blendshapes.size(), 2u);
  EXPECT_EQ(c.positive.blendshapes[0].targetName, "");  // no weight: skipped, keeps its place
  EXPECT_EQ(c.positive.blendshapes[1].targetName, "c");
  // The reader leaves presetIndex empty even though this half has joints and blendshapes.
  EXPECT_TRUE(c.positive.presetIndex.empty());

  PosePreset preset = Read<PosePreset>(R"({"joints": [{"name": "a", "translation": [1, 2, 3]}],
                                           "blendshapes": [{"targetName": "x", "weight": 1}]})",
                                       ParsePosePreset);
  ASSERT_EQ(preset.joints.size(), 1u);
  EXPECT_EQ(preset.joints[0].kind, 1u);
  ASSERT_EQ(preset.blendshapes.size(), 1u);
  // The valid blendshapes do not rescue the preset: an object where the joints array belongs fails
  // the whole read.
  Read<PosePreset>(R"({"joints": {}, "blendshapes": [{"targetName": "x", "weight": 1}]})", ParsePosePreset,
                   kConfigNotArray);
  // A bad transform inside one joint comes out as the preset's own result code, so nested errors
  // are passed up and not swallowed.
  Read<PosePreset>(R"({"joints": [{"translation": [1]}]})", ParsePosePreset, kConfigBadFloatArray);
  // The root here is an array, not an object. That counts as having no keys, so the result is an
  // empty preset and no error.
  PosePreset empty = Read<PosePreset>("[1, 2]", ParsePosePreset);
  EXPECT_TRUE(empty.joints.empty());
}

TEST(AvatarConfigBlendshapeTest, Linkages) {
  // meshIndex is absent, so the linkage is skipped whole with kConfigOk, and even resourceType
  // stays empty.
  MorphTargetAnimationLinkage l = Read<MorphTargetAnimationLinkage>(
      R"({"resourceType": "1", "animationName": "a", "animationChannels": [0]})", ParseMorphTargetAnimationLinkage);
  EXPECT_EQ(l.resourceType, "");
  l = Read<MorphTargetAnimationLinkage>(
      R"({"resourceType": "1", "animationName": "talk", "animationChannels": [0, 2], "meshIndex": [5]})",
      ParseMorphTargetAnimationLinkage);
  EXPECT_EQ(l.resourceType, "1");
  EXPECT_EQ(l.animationName, "talk");
  EXPECT_EQ(l.animationChannels, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(l.meshIndex, (std::vector<uint32_t>{5}));
  // boundTracks is not filled by reading, even when the linkage is complete.
  EXPECT_TRUE(l.boundTracks.empty());
}

TEST(AvatarConfigSceneTest, Lights) {
  // One row of the table: the JSON and the value expected in each light field, defaults included.
  struct Case {
    const char* json;
    uint32_t type;
    const char* name;
    uint32_t color;
    float intensity, range, inner, outer;
  };
  // Colours are packed with red in the lowest byte and alpha fixed at 0xFF. Components are scaled
  // by 255 and truncated: [1, 0.5, 0] gives red 0xFF, green 127.5 cut to 0x7F and blue 0, so
  // 0xFF007FFF. Type names are case-sensitive, and an unknown one such as "Spot" stops the read,
  // leaving name and intensity at their defaults. A type that is absent or not a string gives
  // kConfigLightNone but the other keys are still read. Cone angles are taken only for "spot", and
  // only from an object.
  const Case cases[] = {
      {R"({"type": "Spot", "name": "n", "intensity": 3})", kConfigLightNone, "", 0xFF000000u, 1, 10, 0.942f, 1.178f},
      {R"({"name": "n", "intensity": 3})", kConfigLightNone, "n", 0xFF000000u, 3, 10, 0.942f, 1.178f},
      {R"({"type": 2, "name": "n"})", kConfigLightNone, "n", 0xFF000000u, 1, 10, 0.942f, 1.178f},
      {R"({"type": "ambient"})", kConfigLightAmbient, "", 0xFF000000u, 1, 10, 0.942f, 1.178f},
      {R"({"type": "directional", "color": [1, 0.5, 0]})", kConfigLightDirectional, "", 0xFF007FFFu, 1, 10, 0.942f,
       1.178f},
      {R"({"type": "point", "range": 4, "spot": {"innerConeAngle": 0.1}})", kConfigLightPoint, "", 0xFF000000u, 1, 4,
       0.942f, 1.178f},
      {R"({"type": "spot"})", kConfigLightSpot, "", 0xFF000000u, 1, 10, 0.942f, 1.178f},
      {R"({"type": "spot", "spot": {"innerConeAngle": 0.2, "outerConeAngle": 0.4}})", kConfigLightSpot, "", 0xFF000000u,
       1, 10, 0.2f, 0.4f},
      {R"({"type": "spot", "spot": [0.2, 0.4]})", kConfigLightSpot, "", 0xFF000000u, 1, 10, 0.942f, 1.178f},
      // Out-of-range components are clamped: 2 is as bright as 1, not 0xFE.
      {R"({"color": [2, 0, 0]})", kConfigLightNone, "", 0xFF0000FFu, 1, 10, 0.942f, 1.178f},
      {R"({"color": [1.5, 1, -0.5]})", kConfigLightNone, "", 0xFF00FFFFu, 1, 10, 0.942f, 1.178f},
      {R"({"color": [1e30, -1e30, 0.999]})", kConfigLightNone, "", 0xFFFE00FFu, 1, 10, 0.942f, 1.178f},
      {R"({"color": [1e300, 0.5, 0.25]})", kConfigLightNone, "", 0xFF3F7FFFu, 1, 10, 0.942f, 1.178f},
  };
  // The float checks are exact, so the table's literals must be the same floats the JSON numbers
  // narrow to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    SceneLightConfig l = Read<SceneLightConfig>(c.json, ParseLightConfig);
    EXPECT_EQ(l.type, c.type);
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.color, c.color);
    EXPECT_EQ(l.intensity, c.intensity);
    EXPECT_EQ(l.range, c.range);
    EXPECT_EQ(l.innerConeAngle, c.inner);
    EXPECT_EQ(l.outerConeAngle, c.outer);
  }
  SceneLightConfig placed = Read<SceneLightConfig>(R"({"type": "point", "translation": [0, 3, 0]})", ParseLightConfig);
  EXPECT_TRUE(SameVec3(placed.transform.translation, Vec3(0, 3, 0)));
  // With a known type the malformed rotation is an error; the unknown type below has the same
  // rotation and succeeds.
  Read<SceneLightConfig>(R"({"type": "point", "rotation": [1]})", ParseLightConfig, kConfigBadFloatArray);
  // An unknown type ends the entry before its transform is looked at.
  SceneLightConfig unknown = Read<SceneLightConfig>(R"({"type": "area", "rotation": [1]})", ParseLightConfig);
  EXPECT_TRUE(IsIdentity(unknown.transform));
}

TEST(AvatarConfigSceneTest, CamerasAndMeshTransforms) {
  // An empty object is valid: every camera key is optional, and timegap falls back to 0.05.
  ActiveCameraConfig cam = Read<ActiveCameraConfig>("{}", ParseActiveCamera);
  EXPECT_EQ(cam.timegap, 0.05f);
  EXPECT_TRUE(IsIdentity(cam.viewTransformHorizontal));
  EXPECT_TRUE(IsIdentity(cam.viewTransformVertical));
  cam = Read<ActiveCameraConfig>(R"({"types": ["3", "4"], "timegap": 0.5,
                                     "viewTransformHorizontal": {"translation": [1, 0, 0]},
                                     "viewTransformVertical": {"translation": [0, 1, 0]}})",
                                 ParseActiveCamera);
  EXPECT_EQ(cam.types, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(cam.timegap, 0.5f);
  EXPECT_TRUE(SameVec3(cam.viewTransformVertical.translation, Vec3(0, 1, 0)));
  Read<ActiveCameraConfig>(R"({"types": "3"})", ParseActiveCamera, kConfigNotArray);
  // An empty scale array is not the same as an absent scale. It has the wrong length, so it fails,
  // and the nested view transform passes the code up.
  Read<ActiveCameraConfig>(R"({"viewTransformVertical": {"scale": []}})", ParseActiveCamera, kConfigBadFloatArray);

  // The transform keys sit directly on the entry, beside the indices. Both indices use -1 for "not
  // given", so 0 remains a real index.
  MeshTransformConfig mt = Read<MeshTransformConfig>(R"({"translation": [1, 2, 3]})", ParseMeshTransform);
  EXPECT_EQ(mt.transformIndex, -1);
  EXPECT_EQ(mt.meshIndex, -1);
  EXPECT_TRUE(SameVec3(mt.transform.translation, Vec3(1, 2, 3)));
  mt = Read<MeshTransformConfig>(R"({"transformIndex": 3, "meshIndex": 2, "associatedResourceType": "0",
                                     "chooseTransformIndex": [3, -4]})",
                                 ParseMeshTransform);
  EXPECT_EQ(mt.transformIndex, 3);
  EXPECT_EQ(mt.meshIndex, 2);
  EXPECT_EQ(mt.associatedResourceType, "0");
  EXPECT_EQ(mt.chooseTransformIndex, (std::vector<int32_t>{3, -4}));
  // 1.5 is not an integer, and the list is refused instead of being rounded.
  Read<MeshTransformConfig>(R"({"chooseTransformIndex": [1.5]})", ParseMeshTransform, kConfigNotArray);
}

// Checks the five required keys, the defaults of the optional ones, and the two fusion modes.
TEST(AvatarConfigSceneTest, AnimationSections) {
  // A fragment without braces, so each case can add its own optional keys before closing the
  // object. It must not end in a comma, because the additions bring their own.
  const char* required = R"("sectionName": "s", "trackName": "randomAnimation2", "animationIndex": 1,
                            "startTime": 0.25, "endTime": 2)";
  // The temporary string lives until the end of this full expression, so the pointer from c_str()
  // stays valid while Read parses it.
  AnimationSection s = Read<AnimationSection>((std::string("{") + required + "}").c_str(), ParseAnimationSection);
  EXPECT_EQ(s.sectionName, "s");
  EXPECT_EQ(s.trackName, "randomAnimation2");
  EXPECT_EQ(s.animationIndex, 1);
  EXPECT_EQ(s.startTime, 0.25f);
  EXPECT_EQ(s.endTime, 2.0f);
  EXPECT_EQ(s.animationName, "");
  EXPECT_EQ(s.morphTargetWeightFusionMode, 0u);
  EXPECT_EQ(s.jointFusionMode, 0u);
  EXPECT_EQ(s.triggerCountValue, 0);
  // channelIndex, clipIndex and active keep their defaults: the section is not tied to a clip by
  // being read.
  EXPECT_EQ(s.channelIndex, -1);
  EXPECT_EQ(s.clipIndex, -1);
  EXPECT_FALSE(s.active);

  // Holds raw JSON for each mode, quotes included, so that numbers and null can be tried as well
  // as strings.
  struct ModeCase {
    const char* morph;
    const char* joint;
    uint32_t morph_mode, joint_mode;
  };
  // Only the exact string "Add" gives mode 1. Other spellings, "Cover", a number and null all give
  // 0 without an error, so a misspelt mode is not reported.
  for (const ModeCase& m : {ModeCase{"\"Add\"", "\"Add\"", 1, 1}, ModeCase{"\"add\"", "\"Cover\"", 0, 0},
                            ModeCase{"1", "null", 0, 0}, ModeCase{"\"Cover\"", "\"ADD\"", 0, 0}}) {
    const std::string json = std::string("{") + required + ", \"morphTargetWeightFusionMode\": " + m.morph +
                             ", \"jointFusionMode\": " + m.joint + "}";
    SCOPED_TRACE(json);
    AnimationSection a = Read<AnimationSection>(json.c_str(), ParseAnimationSection);
    EXPECT_EQ(a.morphTargetWeightFusionMode, m.morph_mode);
    EXPECT_EQ(a.jointFusionMode, m.joint_mode);
  }
  // In order: endTime absent, animationIndex written as the double 1.0, startTime as a string, and
  // sectionName absent. All four end with the same missing-key code.
  for (const char* json :
       {R"({"sectionName": "s", "trackName": "t", "animationIndex": 1, "startTime": 0})",
        R"({"sectionName": "s", "trackName": "t", "animationIndex": 1.0, "startTime": 0, "endTime": 1})",
        R"({"sectionName": "s", "trackName": "t", "animationIndex": 1, "startTime": "0", "endTime": 1})",
        R"({"trackName": "t", "animationIndex": 1, "startTime": 0, "endTime": 1})"}) {
    SCOPED_TRACE(json);
    AnimationSection a = Read<AnimationSection>(json, ParseAnimationSection, kConfigAnimationSectionMissingKey);
    // Three of the texts hold a valid section name and three a valid index, yet both fields keep
    // their defaults, so nothing is stored until all required keys have passed.
    EXPECT_EQ(a.sectionName, "");
    EXPECT_EQ(a.animationIndex, -1);
  }
  AnimationSection m = Read<AnimationSection>(
      (std::string("{") + required + R"(, "mutexSectionName": ["a", "b"], "triggerCountValue": -3})").c_str(),
      ParseAnimationSection);
  EXPECT_EQ(m.mutexSectionName, (std::vector<std::string>{"a", "b"}));
  // The count is signed and a negative value is kept as read.
  EXPECT_EQ(m.triggerCountValue, -3);
}

TEST(AvatarConfigAssetsTest, TexturesShapesColoursStyles) {
  TextureConfig t = Read<TextureConfig>(R"({"resourceType": ["1", "2", "3"], "meshIndex": [0, 1],
                                            "primitiveIndex": [0]})",
                                        ParseTextureConfig);
  // typeState gets one zero for each resourceType entry, here three. When resourceType is absent,
  // as in the next read, it stays empty.
  EXPECT_EQ(t.typeState, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(t.meshIndex, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(t.primitiveIndex, (std::vector<uint32_t>{0}));  // unequal lengths are kept as read
  EXPECT_TRUE(t.baseTextures.empty());
  t = Read<TextureConfig>(R"({"meshIndex": [2]})", ParseTextureConfig);
  EXPECT_TRUE(t.typeState.empty());
  Read<TextureConfig>(R"({"primitiveIndex": "0"})", ParseTextureConfig, kConfigNotArray);

  AvatarShapeConfig shape = Read<AvatarShapeConfig>(R"({"resourceType": ["5", "6"]})", ParseShapeConfig);
  EXPECT_EQ(shape.resourceType, (std::vector<std::string>{"5", "6"}));
  // Resource types are strings; the number 5 is not converted and fails the list.
  Read<AvatarShapeConfig>(R"({"resourceType": [5]})", ParseShapeConfig, kConfigNotArray);

  ColorReplacingConfig cr =
      Read<ColorReplacingConfig>(R"({"meshIndex": [1], "primitiveIndex": [0, 1]})", ParseColorReplacingConfig);
  EXPECT_EQ(cr.meshIndex, (std::vector<uint32_t>{1}));
  // As with textures, one mesh index beside two primitive indices is accepted, so code that pairs
  // the lists must not assume equal lengths.
  EXPECT_EQ(cr.primitiveIndex, (std::vector<uint32_t>{0, 1}));

  StyleConfig st = Read<StyleConfig>("{}", ParseStyleConfig);
  EXPECT_EQ(st.styleIndex, 0u);
  EXPECT_TRUE(st.meshIndex.empty());
  st = Read<StyleConfig>(R"({"styleIndex": 2, "meshIndex": [4], "requiredResourceType": ["3", "7"],
                             "requiredStyleIndex": [2, -1]})",
                         ParseStyleConfig);
  EXPECT_EQ(st.styleIndex, 2u);
  EXPECT_EQ(st.requiredResourceType, (std::vector<std::string>{"3", "7"}));
  EXPECT_EQ(st.requiredStyleIndex, (std::vector<int32_t>{2, -1}));
  // styleIndex is unsigned, so -1 is ignored and the default 0 stays, with no error.
  // requiredStyleIndex above is signed and keeps its -1.
  st = Read<StyleConfig>(R"({"styleIndex": -1})", ParseStyleConfig);
  EXPECT_EQ(st.styleIndex, 0u);
}

TEST(AvatarConfigAssetsTest, SpringSkeletons) {
  // Required keys are absent, so the skeleton is skipped with kConfigOk. The valid
  // scaleMappingFactor of 3 is not stored either, and the checks below see only defaults.
  SpringSkeletonConfig s = Read<SpringSkeletonConfig>(
      R"({"name": "hair", "jointMasses": [{"jointName": "a"}], "scaleMappingFactor": 3})", ParseSpringSkeleton);
  EXPECT_EQ(s.name, "");
  EXPECT_TRUE(s.jointMasses.empty());
  EXPECT_EQ(s.scaleMappingFactor, -1.0f);
  EXPECT_EQ(s.globalRestCoefficient, 0.05f);
  EXPECT_EQ(s.globalDampingCoefficient, 0.05f);
  EXPECT_EQ(s.globalSpringCoefficient, 1.0f);
  EXPECT_EQ(s.intervalLength, -1.0f);

  // Complete at the top level, but with incomplete entries inside each list. Those entries are
  // skipped one by one and do not fail the skeleton.
  s = Read<SpringSkeletonConfig>(R"({"name": "hair", "rootJointName": "root",
      "jointMasses": [{"jointName": "a", "pinned": true}, {"jointName": "b", "pinned": 1},
                      {"jointName": "c", "pinned": "true"}, {"pinned": true}],
      "springs": [{"jointNameA": "a", "jointNameB": "b"}, {"jointNameA": "a"}],
      "sphereColliders": [{"centerPosition": [0, 1, 0], "radius": 0.1, "bindJointName": "head"},
                          {"centerPosition": [0, 1, 0], "bindJointName": "head"}],
      "gravityAcceleration": [0, -9.8, 0], "globalRestCoefficient": 0.1, "globalDampingCoefficient": 0.2,
      "globalSpringCoefficient": 0.3, "intervalLength": 0.016})",
                                 ParseSpringSkeleton);
  EXPECT_EQ(s.rootJointName, "root");
  ASSERT_EQ(s.jointMasses.size(), 4u);
  // Only the JSON literal true pins a joint; 1 and "true" leave it unpinned.
  EXPECT_TRUE(s.jointMasses[0].pinned);
  EXPECT_FALSE(s.jointMasses[1].pinned);
  EXPECT_FALSE(s.jointMasses[2].pinned);
  EXPECT_EQ(s.jointMasses[3].jointName, "");
  // The last mass says pinned is true but has no jointName, so the whole entry is skipped and the
  // flag stays false.
  EXPECT_FALSE(s.jointMasses[3].pinned);
  ASSERT_EQ(s.springs.size(), 2u);
  // The second spring names only joint A. Half a spring is not stored, so jointNameA is empty too,
  // while the entry still counts towards the size.
  EXPECT_EQ(s.springs[1].jointNameA, "");
  ASSERT_EQ(s.sphereColliders.size(), 2u);
  EXPECT_TRUE(SameVec3(s.sphereColliders[0].centerPosition, Vec3(0, 1, 0)));
  EXPECT_EQ(s.sphereColliders[0].radius, 0.1f);
  // This collider has no radius, so its valid bindJointName is dropped with the rest.
  EXPECT_EQ(s.sphereColliders[1].bindJointName, "");
  EXPECT_TRUE(SameVec3(s.gravityAcceleration, Vec3(0, -9.8f, 0)));
  EXPECT_EQ(s.globalDampingCoefficient, 0.2f);
  EXPECT_EQ(s.intervalLength, 0.016f);
  // All the keys are present, so the collider is not skipped, and its two-component centre is
  // reported as an error.
  Read<SphereColliderConfig>(R"({"centerPosition": [0, 1], "radius": 1, "bindJointName": "h"})", ParseSphereCollider,
                             kConfigBadFloatArray);
}

// Left without its closing brace so a test can append either "}" or more keys. The key is spelled
// vertextIndices in the JSON, while the record's field is vertexIndices.
const char* kDtEntry = R"({"meshIndex": 2, "primitiveIndex": 1, "dtBSName": ["blinkL"], "mirrorDTBSName": ["blinkR"],
    "shapesBSName": ["eyeBig"], "subMeshInfo": {"triangles": [0, 1, 2], "vertextIndices": [10, 11, 12]})";

TEST(AvatarConfigAssetsTest, DeformationTransferEntries) {
  BsDTConfig d = Read<BsDTConfig>((std::string(kDtEntry) + "}").c_str(), ParseBsDTConfig);
  EXPECT_EQ(d.meshIndex, 2u);
  EXPECT_EQ(d.primitiveIndex, 1u);
  EXPECT_EQ(d.dtBSName, (std::vector<std::string>{"blinkL"}));
  EXPECT_EQ(d.mirrorDTBSName, (std::vector<std::string>{"blinkR"}));
  EXPECT_EQ(d.shapesBSName, (std::vector<std::string>{"eyeBig"}));
  EXPECT_EQ(d.subMeshInfo.triangles, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(d.subMeshInfo.vertexIndices, (std::vector<uint32_t>{10, 11, 12}));
  // mirrorVertexIndices and constraintsList are optional: the entry is read in full without them.
  EXPECT_TRUE(d.subMeshInfo.mirrorVertexIndices.empty());
  EXPECT_TRUE(d.constraintsList.empty());

  // One required key missing skips the whole entry.
  for (const char* json : {
           R"({"primitiveIndex": 1, "dtBSName": [], "mirrorDTBSName": [], "shapesBSName": [],
               "subMeshInfo": {"triangles": [], "vertextIndices": []}})",
           R"({"meshIndex": 2, "primitiveIndex": 1, "dtBSName": ["a"], "mirrorDTBSName": [], "shapesBSName": [],
               "subMeshInfo": {"triangles": [0], "vertexIndices": [1]}})",
           R"({"meshIndex": 2, "primitiveIndex": 1, "dtBSName": ["a"], "mirrorDTBSName": [], "shapesBSName": [],
               "subMeshInfo": [0]})",
           R"({"meshIndex": -2, "primitiveIndex": 1, "dtBSName": ["a"], "mirrorDTBSName": [], "shapesBSName": [],
               "subMeshInfo": {"triangles": [0], "vertextIndices": [1]}})"}) {
    // The cases are: no meshIndex, the index list under the key vertexIndices, which the reader
    // does not match, subMeshInfo given as an array, and a negative meshIndex. Each is skipped
    // with kConfigOk, not refused.
    SCOPED_TRACE(json);
    BsDTConfig skipped = Read<BsDTConfig>(json, ParseBsDTConfig);
    // All four texts give primitiveIndex 1, so the 0 shows that nothing was stored before the
    // skip.
    EXPECT_EQ(skipped.primitiveIndex, 0u);
    EXPECT_TRUE(skipped.dtBSName.empty());
    EXPECT_TRUE(skipped.subMeshInfo.triangles.empty());
  }

  // constraintsList is a list of groups, each a list of constraints. Here the first group is empty
  // and the second has six entries, which try what each type reads and what it ignores.
  const std::string with_groups = std::string(kDtEntry) + R"(, "constraintsList": [[], [
      {"type": "fixed", "weight": 100, "indices": [0], "fixedVertexTolerance": 0.01},
      {"type": "laplacian", "weight": 1, "indices": [1, 2], "fixedVertexTolerance": 0.5},
      {"type": "eyeLidPoint", "weight": 10, "indices": [], "curve": {"cornersIndices": [0, 2], "curveIndices": [1]}},
      {"type": "eyeLidPoint", "indices": [], "curve": {"curveIndices": [1]}},
      {"type": "fixed", "indices": []},
      {"weight": 3, "indices": "not read"}]]})";
  d = Read<BsDTConfig>(with_groups.c_str(), ParseBsDTConfig);
  ASSERT_EQ(d.constraintsList.size(), 2u);
  EXPECT_TRUE(d.constraintsList[0].empty());
  // This refers into d, so d must not be assigned again while g is in use.
  const std::vector<DTConstraintSpec>& g = d.constraintsList[1];
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[0].type, "fixed");
  EXPECT_EQ(g[0].weight, 100.0f);
  EXPECT_EQ(g[0].fixedVertexTolerance, 0.01f);
  EXPECT_EQ(g[1].indices, (std::vector<uint32_t>{1, 2}));
  // The JSON says 0.5, but the tolerance is read only for "fixed"; a laplacian constraint keeps
  // the default 0.001.
  EXPECT_EQ(g[1].fixedVertexTolerance, 0.001f);
  EXPECT_EQ(g[2].cornersIndices, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(g[2].curveIndices, (std::vector<uint32_t>{1}));
  // A curve needs both index lists. This one has no cornersIndices, so its valid curveIndices is
  // dropped as well, without an error.
  EXPECT_TRUE(g[3].cornersIndices.empty());
  EXPECT_TRUE(g[3].curveIndices.empty());
  EXPECT_EQ(g[3].weight, 0.0f);
  EXPECT_EQ(g[4].fixedVertexTolerance, 0.001f);
  // A constraint without a type is skipped and keeps its defaults.
  EXPECT_EQ(g[5].type, "");
  // The string under indices causes no error here, because the reader leaves the entry before it
  // gets that far.
  EXPECT_EQ(g[5].weight, 0.0f);

  // Empty lists satisfy the required keys; only their presence matters. The mirrored list also has
  // its own JSON spelling, mirrorVertextIndices.
  BsDTConfig mirrored = Read<BsDTConfig>(
      R"({"meshIndex": 0, "primitiveIndex": 0, "dtBSName": [], "mirrorDTBSName": [], "shapesBSName": [],
          "subMeshInfo": {"triangles": [], "vertextIndices": [4, 5], "mirrorVertextIndices": [6, 7]}})",
      ParseBsDTConfig);
  EXPECT_EQ(mirrored.subMeshInfo.mirrorVertexIndices, (std::vector<uint32_t>{6, 7}));

  // Wrong types at each depth: the list itself, a group, an element of indices and a curve list.
  // The last differs from the skipped curve above: cornersIndices is present but is a number, and
  // that is an error, while an absent one is not.
  for (const char* tail : {R"(, "constraintsList": {}})", R"(, "constraintsList": [[], 3]})",
                           R"(, "constraintsList": [[{"type": "fixed", "indices": [-1]}]]})",
                           R"(, "constraintsList": [[{"type": "eyeLidPoint", "indices": [],
                                 "curve": {"cornersIndices": 0, "curveIndices": [1]}}]]})"}) {
    SCOPED_TRACE(tail);
    Read<BsDTConfig>((std::string(kDtEntry) + tail).c_str(), ParseBsDTConfig, kConfigNotArray);
  }
  // Every group is sized before any is filled.
  BsDTConfig partial =
      Read<BsDTConfig>((std::string(kDtEntry) + R"(, "constraintsList": [[{"type": "fixed"}], [{}, {}]]})").c_str(),
                       ParseBsDTConfig, kConfigNotArray);
  // The first group's "fixed" constraint has no indices, so the read fails there. The second group
  // still has its two entries, which shows it was sized before the failure. After an error the
  // lists can therefore have their full size with unread entries in them.
  ASSERT_EQ(partial.constraintsList.size(), 2u);
  EXPECT_EQ(partial.constraintsList[1].size(), 2u);
}

}  // namespace
}  // namespace brx
