// test-links: brx_config
// A complete configuration using every section and member, read once and
// checked member by member.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/wrapper/config/avatar_config.h"
#include "tests/wrapper/config/avatar_config_test_util.h"

namespace brx {
namespace {

using testing::IsIdentity;
using testing::ParseJson;
using testing::SameMat4;
using testing::SameQuat;
using testing::SameTransform;
using testing::SameVec3;
using Strings = std::vector<std::string>;
using UInts = std::vector<uint32_t>;
using Ints = std::vector<int32_t>;
using Floats = std::vector<float>;

// Reads one JSON file from the test data directory, parses it and compares the resulting
// AvatarConfig with literal expected values. ReadFixture returns the file's text, ParseJson turns
// that into a document, and ParseAvatarConfig fills a fresh record from the document. The first
// test reads with both mode flags off and walks through the record section by section; the second
// parses the same text once per mode and looks at the animation sections. The expected values
// mirror what the JSON file holds, so a change to that file needs a matching change here. List
// sizes are asserted before elements are indexed, because an index past the end would be undefined
// behaviour and not a failed check.
std::string ReadFixture() {
  std::ifstream in(std::string(BRX_TESTDATA_DIR) + "/avatar_config_full.json", std::ios::binary);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do. If the file cannot be opened, the failure is recorded and an empty text goes
  // back to the caller.
  EXPECT_TRUE(in.good());
  std::stringstream text;
  // Copies the whole stream in one step, line breaks included; with the binary flag above, the
  // bytes reach the parser unconverted.
  text << in.rdbuf();
  return text.str();
}

TEST(AvatarConfigFixtureTest, EveryMemberOfTheFullConfiguration) {
  rapidjson::Document doc = ParseJson(ReadFixture());
  AvatarConfig c;
  // Fatal, because the parser stops at its first error and leaves later keys unread. Without this
  // stop, one bad key would show up as a long row of unrelated mismatches below.
  ASSERT_EQ(ParseAvatarConfig(doc, &c, false, false), kConfigOk);

  EXPECT_TRUE(SameVec3(c.sceneTransform.scale, Vec3(1.5f, 1.5f, 1.5f)));
  EXPECT_TRUE(SameVec3(c.sceneTransform.translation, Vec3(0, -1, 0)));
  EXPECT_TRUE(SameQuat(c.sceneTransform2.rotation, Quat(0, 0.6f, 0, 0.8f)));

  ASSERT_EQ(c.leftEye.size(), 1u);
  EXPECT_EQ(c.leftEye[0].meshIndex, 3u);
  EXPECT_TRUE(SameVec3(c.leftEye[0].transform.translation, Vec3(0.03f, 1.6f, 0.1f)));
  ASSERT_EQ(c.rightEye.size(), 1u);
  EXPECT_EQ(c.rightEye[0].meshIndex, 4u);
  EXPECT_TRUE(SameVec3(c.rightEye[0].transform.translation, Vec3(-0.03f, 1.6f, 0.1f)));

  // "bsConfigSetNew" is read, "bsConfigSet" is not.
  ASSERT_EQ(c.bsConfigSet.size(), 1u);
  EXPECT_EQ(c.bsConfigSet[0].meshIndex, (UInts{0, 1}));
  // Vectors of floats compare with exact equality, so the parsed numbers must narrow to the very
  // floats that 1.2f and 0.8f denote.
  EXPECT_EQ(c.bsConfigSet[0].lipSyncBlendScale, (Floats{1.2f, 0.8f}));
  ASSERT_EQ(c.bsConfigSet[0].bsMap.size(), 2u);
  EXPECT_EQ(c.bsConfigSet[0].bsMap[0].name, "jawOpen");
  EXPECT_EQ(c.bsConfigSet[0].bsMap[0].operation, 1u);
  EXPECT_EQ(c.bsConfigSet[0].bsMap[0].trackName, (Strings{"jawOpen"}));
  EXPECT_EQ(c.bsConfigSet[0].bsMap[0].coef, (Floats{1.0f}));
  EXPECT_EQ(c.bsConfigSet[0].bsMap[1].name, "mouthA");
  // An unfilled entry already has operation 1, so the 2 here, and not the 1 of the entry before,
  // shows that the key is really read.
  EXPECT_EQ(c.bsConfigSet[0].bsMap[1].operation, 2u);
  EXPECT_EQ(c.bsConfigSet[0].bsMap[1].trackName, (Strings{"aa", "jawOpen"}));
  EXPECT_EQ(c.bsConfigSet[0].bsMap[1].coef, (Floats{0.7f, 0.3f}));
  // Parsing leaves boundIndex at -1 even for a complete entry.
  EXPECT_EQ(c.bsConfigSet[0].bsMap[1].boundIndex, -1);

  ASSERT_EQ(c.boneConfigSet.size(), 2u);
  EXPECT_EQ(c.boneConfigSet[0].semantic, "NeckBone");
  EXPECT_EQ(c.boneConfigSet[0].nodeIndex, 12);
  EXPECT_EQ(c.boneConfigSet[1].semantic, "SpineBone");
  EXPECT_EQ(c.boneConfigSet[1].nodeIndex, 7);
  // As with boundIndex, a successful read still leaves semanticId at -1; only the name and the
  // node index come from the file.
  EXPECT_EQ(c.boneConfigSet[1].semanticId, -1);

  // The flag is kept beside the transform because an empty "modelTransform" object yields the same
  // identity as an absent one; the transform alone could not tell the two apart.
  EXPECT_TRUE(c.hasModelTransform);
  EXPECT_TRUE(SameVec3(c.modelTransform.translation, Vec3(0, 0, -0.5f)));

  EXPECT_TRUE(c.hasViewTransform);
  EXPECT_TRUE(SameVec3(c.viewTransformHorizontal.translation, Vec3(0, 1.5f, -2)));
  EXPECT_TRUE(SameVec3(c.viewTransformVertical.translation, Vec3(0, 1.4f, -3)));
  // The body distances -4 and -5 differ from the view pair's -2 and -3 on purpose of the check:
  // with an incomplete body pair the parser copies the view pair, and equal numbers would hide
  // that.
  EXPECT_TRUE(SameVec3(c.viewTransformHorizontalForBody.translation, Vec3(0, 1, -4)));
  EXPECT_TRUE(SameVec3(c.viewTransformVerticalForBody.translation, Vec3(0, 1, -5)));
  // This list and the exclusion list must have the same length to survive parsing; two entries
  // against two are kept, while unequal lengths would empty both.
  EXPECT_EQ(c.bodyResourceType, (Strings{"11", "12"}));
  EXPECT_EQ(c.bodyExclusionIndex, (Strings{"0", "1"}));

  EXPECT_TRUE(c.hasProjTransform);
  // Element 11 is 1 and element 15 is 0, so the matrix is a projection that no scale, rotation and
  // translation can express. GetMatrix therefore has to give back the sixteen numbers as read and
  // not a matrix rebuilt from components.
  const Mat4 proj(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1.001f, 1, 0, 0, -0.1001f, 0);
  EXPECT_TRUE(SameMat4(c.projTransform.GetMatrix(), proj));

  EXPECT_TRUE(c.hasThumbnailCamera);
  EXPECT_TRUE(SameVec3(c.viewTransformForThumbnail.translation, Vec3(0, 1.6f, -1)));
  EXPECT_TRUE(SameMat4(c.projTransformForThumbnail.GetMatrix(),
                       Mat4(1.5f, 0, 0, 0, 0, 1.5f, 0, 0, 0, 0, 1, 1, 0, 0, -0.1f, 0)));
  EXPECT_TRUE(c.hasThumbnailCamera2);
  EXPECT_TRUE(SameVec3(c.viewTransformForThumbnail2.translation, Vec3(0, 1.2f, -2)));
  // The first thumbnail projection is checked through its matrix, the second through its scale:
  // both go through the same kind of transform, which accepts either form.
  EXPECT_TRUE(SameVec3(c.projTransformForThumbnail2.scale, Vec3(1, 2, 1)));

  ASSERT_EQ(c.sceneLights.size(), 4u);
  EXPECT_EQ(c.sceneLights[0].type, kConfigLightDirectional);
  EXPECT_EQ(c.sceneLights[0].name, "sun");
  // The first component sits in the lowest byte and 0xFF in the top one. Read from the low end the
  // bytes are 255, 127 and 0; a component of 0.5 gives 127.5, which truncation turns into 127, or
  // 0x7F.
  EXPECT_EQ(c.sceneLights[0].color, 0xFF007FFFu);
  EXPECT_EQ(c.sceneLights[0].intensity, 2.5f);
  EXPECT_EQ(c.sceneLights[0].range, 20.0f);
  EXPECT_TRUE(SameQuat(c.sceneLights[0].transform.rotation, Quat(0.5f, 0.5f, 0.5f, 0.5f)));
  EXPECT_EQ(c.sceneLights[1].type, kConfigLightSpot);
  EXPECT_EQ(c.sceneLights[1].innerConeAngle, 0.3f);
  EXPECT_EQ(c.sceneLights[1].outerConeAngle, 0.6f);
  EXPECT_TRUE(SameVec3(c.sceneLights[1].transform.translation, Vec3(0, 3, 0)));
  EXPECT_EQ(c.sceneLights[2].type, kConfigLightPoint);
  // Each component times 255, truncated: 51, 102, 153.
  EXPECT_EQ(c.sceneLights[2].color, 0xFF000000u | 51u | (102u << 8) | (153u << 16));
  EXPECT_EQ(c.sceneLights[2].range, 5.0f);
  EXPECT_EQ(c.sceneLights[3].type, kConfigLightAmbient);
  // An unread colour would be 0xFF000000, so white also shows that the ambient light's colour took
  // effect.
  EXPECT_EQ(c.sceneLights[3].color, 0xFFFFFFFFu);
  EXPECT_EQ(c.sceneLights[3].intensity, 0.3f);

  ASSERT_EQ(c.animationConfigSet.size(), 2u);
  const AnimationSection& idle = c.animationConfigSet[0];
  EXPECT_EQ(idle.sectionName, "idle");
  EXPECT_EQ(idle.trackName, "randomAnimation0");
  EXPECT_EQ(idle.animationName, "Idle");
  EXPECT_EQ(idle.animationIndex, 0);
  EXPECT_EQ(idle.startTime, 0.0f);
  EXPECT_EQ(idle.endTime, 2.5f);
  // Mode 1 is what the text "Add" is read as. The joint mode below is 0 here and 1 in the second
  // section, so both values of that member are covered.
  EXPECT_EQ(idle.morphTargetWeightFusionMode, 1u);
  EXPECT_EQ(idle.jointFusionMode, 0u);
  EXPECT_EQ(idle.triggerCountValue, 30);
  // The other section is referred to by name. Parsing keeps the string as it stands and does not
  // turn it into an index into animationConfigSet.
  EXPECT_EQ(idle.mutexSectionName, (Strings{"wave"}));
  EXPECT_EQ(c.animationConfigSet[1].sectionName, "wave");
  EXPECT_EQ(c.animationConfigSet[1].jointFusionMode, 1u);
  EXPECT_EQ(c.animationConfigSet[1].startTime, 1.0f);

  ASSERT_EQ(c.textureConfig.size(), 1u);
  EXPECT_EQ(c.textureConfig[0].resourceType, (Strings{"21", "22"}));
  EXPECT_EQ(c.textureConfig[0].meshIndex, (UInts{5, 6}));
  EXPECT_EQ(c.textureConfig[0].primitiveIndex, (UInts{0, 1}));
  // One state per resource type, set to 0 by the parser: the two types "21" and "22" give two
  // zeros.
  EXPECT_EQ(c.textureConfig[0].typeState, (UInts{0, 0}));

  EXPECT_EQ(c.shapeConfig.resourceType, (Strings{"31", "32"}));
  EXPECT_EQ(c.colorReplacing.meshIndex, (UInts{7}));
  EXPECT_EQ(c.colorReplacing.primitiveIndex, (UInts{2}));

  ASSERT_EQ(c.springSkeletons.size(), 1u);
  const SpringSkeletonConfig& hair = c.springSkeletons[0];
  EXPECT_EQ(hair.name, "humanAvatarHair");
  ASSERT_EQ(hair.jointMasses.size(), 2u);
  EXPECT_EQ(hair.jointMasses[0].jointName, "hair0");
  EXPECT_TRUE(hair.jointMasses[0].pinned);
  EXPECT_FALSE(hair.jointMasses[1].pinned);
  ASSERT_EQ(hair.springs.size(), 1u);
  EXPECT_EQ(hair.springs[0].jointNameA, "hair0");
  EXPECT_EQ(hair.springs[0].jointNameB, "hair1");
  EXPECT_EQ(hair.rootJointName, "hairRoot");
  EXPECT_EQ(hair.scaleMappingFactor, 0.01f);
  ASSERT_EQ(hair.sphereColliders.size(), 1u);
  EXPECT_TRUE(SameVec3(hair.sphereColliders[0].centerPosition, Vec3(0, 0.1f, 0)));
  EXPECT_EQ(hair.sphereColliders[0].radius, 0.09f);
  EXPECT_EQ(hair.sphereColliders[0].bindJointName, "head");
  EXPECT_TRUE(SameVec3(hair.gravityAcceleration, Vec3(0, -9.8f, 0)));
  // An unread rest coefficient is 0.05, so 0.1 can only come from the file.
  EXPECT_EQ(hair.globalRestCoefficient, 0.1f);
  EXPECT_EQ(hair.globalDampingCoefficient, 0.2f);
  EXPECT_EQ(hair.globalSpringCoefficient, 0.9f);
  EXPECT_EQ(hair.intervalLength, 0.0166f);

  ASSERT_EQ(c.style.size(), 1u);
  EXPECT_EQ(c.style[0].styleIndex, 2u);
  EXPECT_EQ(c.style[0].meshIndex, (UInts{8, 9}));
  EXPECT_EQ(c.style[0].requiredResourceType, (Strings{"3"}));
  // The list has to be signed, since the unsigned list reader rejects a negative element and with
  // it the whole list.
  EXPECT_EQ(c.style[0].requiredStyleIndex, (Ints{-1}));

  ASSERT_EQ(c.activeCameras.size(), 1u);
  EXPECT_EQ(c.activeCameras[0].types, (Strings{"41"}));
  EXPECT_EQ(c.activeCameras[0].timegap, 0.25f);
  EXPECT_TRUE(SameVec3(c.activeCameras[0].viewTransformHorizontal.translation, Vec3(1, 1, 1)));
  EXPECT_TRUE(SameVec3(c.activeCameras[0].viewTransformVertical.translation, Vec3(2, 2, 2)));

  EXPECT_EQ(c.mergeTargetResourceType, "0");

  ASSERT_EQ(c.morphTargetAnimationLinkages.size(), 1u);
  EXPECT_EQ(c.morphTargetAnimationLinkages[0].resourceType, "51");
  EXPECT_EQ(c.morphTargetAnimationLinkages[0].animationName, "Talk");
  EXPECT_EQ(c.morphTargetAnimationLinkages[0].animationChannels, (UInts{0, 1}));
  EXPECT_EQ(c.morphTargetAnimationLinkages[0].meshIndex, (UInts{2}));

  ASSERT_EQ(c.bsDTConfig.size(), 1u);
  const BsDTConfig& dt = c.bsDTConfig[0];
  EXPECT_EQ(dt.meshIndex, 1u);
  EXPECT_EQ(dt.primitiveIndex, 0u);
  EXPECT_EQ(dt.dtBSName, (Strings{"eyeBlink_L"}));
  EXPECT_EQ(dt.mirrorDTBSName, (Strings{"eyeBlink_R"}));
  EXPECT_EQ(dt.shapesBSName, (Strings{"eyeBig", "eyeSmall"}));
  // Two triangles that share the edge between 1 and 2. The numbers run from 0 to 3 and are
  // positions in the four-entry vertexIndices below, so corner 3 is vertex 103 of the mesh.
  EXPECT_EQ(dt.subMeshInfo.triangles, (UInts{0, 1, 2, 1, 3, 2}));
  EXPECT_EQ(dt.subMeshInfo.vertexIndices, (UInts{100, 101, 102, 103}));
  EXPECT_EQ(dt.subMeshInfo.mirrorVertexIndices, (UInts{200, 201, 202, 203}));
  ASSERT_EQ(dt.constraintsList.size(), 1u);
  // The list is nested: one outer group holding three constraints, which is why the checks below
  // index twice.
  ASSERT_EQ(dt.constraintsList[0].size(), 3u);
  EXPECT_EQ(dt.constraintsList[0][0].type, "fixed");
  EXPECT_EQ(dt.constraintsList[0][0].weight, 100.0f);
  EXPECT_EQ(dt.constraintsList[0][0].indices, (UInts{0}));
  EXPECT_EQ(dt.constraintsList[0][0].fixedVertexTolerance, 0.002f);
  EXPECT_EQ(dt.constraintsList[0][1].type, "laplacian");
  EXPECT_EQ(dt.constraintsList[0][1].indices, (UInts{1, 2}));
  EXPECT_EQ(dt.constraintsList[0][2].type, "eyeLidPoint");
  EXPECT_EQ(dt.constraintsList[0][2].weight, 10.0f);
  EXPECT_EQ(dt.constraintsList[0][2].cornersIndices, (UInts{0, 3}));
  EXPECT_EQ(dt.constraintsList[0][2].curveIndices, (UInts{1, 2}));
  // Reading bsDTConfig creates no services, although it has an entry here. The record owns
  // whatever services are added to it later.
  EXPECT_TRUE(c.eyeDTServices.empty());

  EXPECT_EQ(c.bsWeightSync.meshIndex, (Ints{2}));
  EXPECT_EQ(c.bsWeightSync.syncResourceType, (Strings{"0"}));
  EXPECT_EQ(c.bsWeightSync.syncMeshIndex, (Ints{1}));

  ASSERT_EQ(c.bsWeightProcess.size(), 1u);
  EXPECT_EQ(c.bsWeightProcess[0].meshIndex, (Ints{1}));
  ASSERT_EQ(c.bsWeightProcess[0].bsConfig.size(), 1u);
  EXPECT_EQ(c.bsWeightProcess[0].bsConfig[0].target, "cheekPuff2");
  EXPECT_EQ(c.bsWeightProcess[0].bsConfig[0].kind, 1u);
  EXPECT_EQ(c.bsWeightProcess[0].bsConfig[0].sources, (Strings{"cheekPuff", "jawOpen"}));
  EXPECT_EQ(c.bsWeightProcess[0].bsConfig[0].values, (Floats{0.5f}));

  ASSERT_EQ(c.meshTransform.size(), 1u);
  EXPECT_EQ(c.meshTransform[0].transformIndex, 3);
  EXPECT_EQ(c.meshTransform[0].meshIndex, 2);
  EXPECT_TRUE(SameVec3(c.meshTransform[0].transform.translation, Vec3(0, 0.1f, 0)));
  EXPECT_EQ(c.meshTransform[0].associatedResourceType, "1");
  EXPECT_EQ(c.meshTransform[0].chooseTransformIndex, (Ints{3, 4}));

  ASSERT_EQ(c.controllerMapConfig.size(), 1u);
  const ControllerMapConfig& nose = c.controllerMapConfig[0];
  EXPECT_EQ(nose.name, "noseSize");
  ASSERT_EQ(nose.negative.joints.size(), 1u);
  EXPECT_EQ(nose.negative.joints[0].name, "nose");
  // Kinds are bits: translation 1, scale 2, rotation 4. Only scale was given for this joint, so
  // the value is 2; the positive side below has translation and rotation, 1 + 4 = 5.
  EXPECT_EQ(nose.negative.joints[0].kind, kTransformKindScale);
  // A scale key multiplies the current scale, which starts at 1, so -0.2 comes out as written.
  EXPECT_TRUE(SameVec3(nose.negative.joints[0].transform.scale, Vec3(-0.2f, -0.2f, -0.2f)));
  ASSERT_EQ(nose.negative.blendshapes.size(), 1u);
  EXPECT_EQ(nose.negative.blendshapes[0].targetName, "noseSmall");
  EXPECT_EQ(nose.negative.blendshapes[0].weight, 1.0f);
  ASSERT_EQ(nose.positive.joints.size(), 1u);
  EXPECT_EQ(nose.positive.joints[0].kind, kTransformKindTranslation | kTransformKindRotation);
  // The quaternion has length 0.1, so the check also fails if the reader ever starts to normalise
  // rotations.
  EXPECT_TRUE(SameQuat(nose.positive.joints[0].transform.rotation, Quat(0.1f, 0, 0, 0)));
  ASSERT_EQ(nose.positive.blendshapes.size(), 1u);
  EXPECT_EQ(nose.positive.blendshapes[0].weight, 0.8f);
}

// Neither mode may fall back to the normal list: that one has two sections, so the size of 1
// asserted below already tells the lists apart. The case with both flags set is not covered here.
TEST(AvatarConfigFixtureTest, ModesPickTheirAnimationSets) {
  const std::string text = ReadFixture();
  struct Mode {
    bool audio_only, build_avatar;
    const char* first_section;
  };
  for (const Mode& m : {Mode{true, false, "talk"}, Mode{false, true, "turn"}}) {
    SCOPED_TRACE(m.first_section);
    rapidjson::Document doc = ParseJson(text);
    // A new document and record per mode, so that sections read for one mode cannot satisfy the
    // checks of the next.
    AvatarConfig c;
    ASSERT_EQ(ParseAvatarConfig(doc, &c, m.audio_only, m.build_avatar), kConfigOk);
    ASSERT_EQ(c.animationConfigSet.size(), 1u);
    EXPECT_EQ(c.animationConfigSet[0].sectionName, m.first_section);
    // Nothing else depends on the mode.
    EXPECT_EQ(c.controllerMapConfig.size(), 1u);
  }
}

}  // namespace
}  // namespace brx
