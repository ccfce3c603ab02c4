// test-links: brx_config
// The configuration entry: results, the order of the top-level keys and
// stop-at-first-error, key selection, transforms.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deformation_transfer/eye_dt_service.h"
#include "engine/math/mat4.h"
#include "engine/math/quat.h"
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

// Checks ParseAvatarConfig and the smaller readers it builds on against JSON written inline: the
// result codes, what a record holds after a failure, which of several competing keys is used, and
// how transforms and lists are read. Tables of ReadCase go through RunCases, which parses a row
// into a fresh AvatarConfig, compares the result code and passes the record to the row's check.
// The transform and list tests call their readers directly with tables of their own. The last test
// destroys a record that owns initialised eyelid services and watches the order of the clean-up.
// Cases share no state, so rows can be added or moved freely.
struct ReadCase {
  const char* label;
  const char* json;
  int32_t result;
  // May be left empty, in which case only the result code is compared. It also runs when the code
  // was wrong, so a check must assert a list's size before indexing into it.
  std::function<void(const AvatarConfig&)> check;
  // Both flags have defaults so that rows can end after the check; the rows for the animation
  // lists give them in this order, audio first.
  bool audio_only = false;
  bool build_avatar = false;
};

// A failure in one row does not stop the others: the result is compared with EXPECT, and an ASSERT
// inside a check returns only from that lambda, after which the loop goes on. The trace adds the
// row's label to the message, as the reported line alone would not say which row failed.
void RunCases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    rapidjson::Document doc = ParseJson(c.json);
    AvatarConfig config;
    EXPECT_EQ(ParseAvatarConfig(doc, &config, c.audio_only, c.build_avatar), c.result);
    if (c.check) c.check(config);
  }
}

// No top-level key is required, so an empty object is a success and not an error. The record must
// then equal the defaults that later tests take as the sign of an unread member.
TEST(AvatarConfigReaderTest, EmptyObjectGivesTheDefaultRecord) {
  rapidjson::Document doc = ParseJson("{}");
  AvatarConfig config;
  EXPECT_EQ(ParseAvatarConfig(doc, &config, false, false), kConfigOk);
  testing::ExpectDefaultConfig(config);
}

// The array in the list holds an object with a valid "modelTransform"; the record must stay at its
// defaults all the same, so the parser does not look inside an array for keys.
TEST(AvatarConfigReaderTest, ValuesThatAreNotObjectsHaveNoKeys) {
  for (const char* text : {"null", "3", "\"avatar\"", "[{\"modelTransform\": {}}]", "true"}) {
    SCOPED_TRACE(text);
    rapidjson::Document doc = ParseJson(text);
    AvatarConfig config;
    EXPECT_EQ(ParseAvatarConfig(doc, &config, false, false), kConfigOk);
    testing::ExpectDefaultConfig(config);
  }
}

TEST(AvatarConfigReaderTest, NullRecordIsRejected) {
  rapidjson::Document doc = ParseJson("{}");
  // The document is valid in these three calls, so the null destination is the only possible cause
  // of the result. The same code is expected from the reader of the whole record, of a transform
  // and of a pose preset.
  EXPECT_EQ(ParseAvatarConfig(doc, nullptr, false, false), kConfigNullRecord);
  EXPECT_EQ(ParseTransform(doc, nullptr), kConfigNullRecord);
  EXPECT_EQ(ParsePosePreset(doc, nullptr), kConfigNullRecord);
}

// Each failing snippet returns its result, keeps what was read before the
// failure and leaves every later key unread.
TEST(AvatarConfigReaderTest, ResultsAndStopAtFirstError) {
  // Rows with a second key also pin the reading order: bones come before modelTransform, lights
  // before textureConfig and style, springs before cameras, bsDTConfig before bsWeightSync. If the
  // parser read the later key first, that key would be filled and the row would fail. Reordering
  // the parser therefore means revisiting these rows.
  const std::vector<ReadCase> cases = {
      {"bone without nodeIndex stops before modelTransform",
       R"({"boneConfigSet": [{"semantic": "NeckBone", "nodeIndex": 4},
                             {"semantic": "SpineBone", "nodeIndex": 5, "translation": [0, 1, 0]},
                             {"semantic": "Head"}],
           "modelTransform": {"translation": [1, 1, 1]},
           "sceneLights": [{"type": "point"}]})",
       kConfigBoneMissingKey,
       [](const AvatarConfig& c) {
         // The list gets its full length before the first element is parsed, so the failing third
         // entry exists, with default values, next to the two good ones.
         ASSERT_EQ(c.boneConfigSet.size(), 3u);
         EXPECT_EQ(c.boneConfigSet[0].semantic, "NeckBone");
         EXPECT_EQ(c.boneConfigSet[0].nodeIndex, 4);
         EXPECT_EQ(c.boneConfigSet[1].nodeIndex, 5);
         EXPECT_TRUE(SameVec3(c.boneConfigSet[1].transform.translation, Vec3(0, 1, 0)));
         // The entry does have a semantic, "Head", yet none is stored: both required keys are
         // looked for before either is copied.
         EXPECT_EQ(c.boneConfigSet[2].semantic, "");
         EXPECT_EQ(c.boneConfigSet[2].nodeIndex, 0);
         EXPECT_EQ(c.boneConfigSet[2].semanticId, -1);
         EXPECT_FALSE(c.hasModelTransform);
         // The translation [1, 1, 1] in the JSON is valid; the identity here shows that the key
         // was never reached.
         EXPECT_TRUE(IsIdentity(c.modelTransform));
         EXPECT_TRUE(c.sceneLights.empty());
       }},
      {"sceneLights as an object", R"({"sceneLights": {"type": "point"}, "textureConfig": [{}]})", kConfigNotArray,
       [](const AvatarConfig& c) {
         // A single light written as an object is not accepted as a list of one. The list stays
         // empty, and so does textureConfig, which comes later.
         EXPECT_TRUE(c.sceneLights.empty());
         EXPECT_TRUE(c.textureConfig.empty());
       }},
      {"eye without meshIndex",
       R"({"leftEye": [{"meshIndex": 2, "translation": [1, 2, 3]}], "rightEye": [{"translation": [1, 2, 3]}],
           "bsConfigSet": [{"meshIndex": [0], "bsMap": []}]})",
       kConfigEyeMissingMeshIndex,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.leftEye.size(), 1u);
         // The left eye was complete and read before the failure, so it remains; a failed parse
         // does not clear the record.
         EXPECT_EQ(c.leftEye[0].meshIndex, 2u);
         EXPECT_TRUE(SameVec3(c.leftEye[0].transform.translation, Vec3(1, 2, 3)));
         ASSERT_EQ(c.rightEye.size(), 1u);
         // The entry has a translation of [1, 2, 3], but the missing meshIndex is found first, so
         // the transform is still the identity.
         EXPECT_TRUE(IsIdentity(c.rightEye[0].transform));
         EXPECT_TRUE(c.bsConfigSet.empty());
       }},
      {"bsConfigSet entry without bsMap", R"({"bsConfigSet": [{"meshIndex": [0]}]})", kConfigBsConfigSetMissingKey,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.bsConfigSet.size(), 1u);
         // The mesh list was present and valid. It stays empty because the entry is refused as a
         // whole when bsMap is missing.
         EXPECT_TRUE(c.bsConfigSet[0].meshIndex.empty());
       }},
      {"bsMap entry without operation, inside the second set",
       R"({"bsConfigSet": [
             {"meshIndex": [0, 1], "bsMap": [{"name": "a", "operation": 2, "trackName": ["jawOpen"], "coef": [0.5]}]},
             {"meshIndex": [2], "bsMap": [{"name": "b", "trackName": ["jawOpen"], "coef": [1]}],
              "lipSyncBlendScale": [1]}],
           "boneConfigSet": [{"semantic": "NeckBone", "nodeIndex": 1}]})",
       kConfigBsMapMissingKey,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.bsConfigSet.size(), 2u);
         EXPECT_EQ(c.bsConfigSet[0].meshIndex, (std::vector<uint32_t>{0, 1}));
         ASSERT_EQ(c.bsConfigSet[0].bsMap.size(), 1u);
         EXPECT_EQ(c.bsConfigSet[0].bsMap[0].name, "a");
         EXPECT_EQ(c.bsConfigSet[0].bsMap[0].operation, 2u);
         EXPECT_EQ(c.bsConfigSet[0].bsMap[0].coef, (std::vector<float>{0.5f}));
         // Within a set the mesh list is read before bsMap, so the second set keeps its [2]
         // although its map fails.
         EXPECT_EQ(c.bsConfigSet[1].meshIndex, (std::vector<uint32_t>{2}));
         ASSERT_EQ(c.bsConfigSet[1].bsMap.size(), 1u);
         EXPECT_EQ(c.bsConfigSet[1].bsMap[0].name, "");
         // 1 is the default and not a value from the JSON: the entry lacks "operation", and the
         // check for required keys left it untouched, its name included.
         EXPECT_EQ(c.bsConfigSet[1].bsMap[0].operation, 1u);
         // lipSyncBlendScale is read after bsMap, so the valid [1] of the second set is not
         // reached.
         EXPECT_TRUE(c.bsConfigSet[1].lipSyncBlendScale.empty());
         EXPECT_TRUE(c.boneConfigSet.empty());
       }},
      {"transform of the wrong length after a partial read",
       R"({"sceneTransform": {"scale": [2, 2, 2], "translation": [1, 2], "rotation": [0, 0, 1, 0]},
           "sceneTransform2": {"translation": [5, 5, 5]}})",
       kConfigBadFloatArray,
       [](const AvatarConfig& c) {
         // Scale is read before translation and stays applied: 1 times 2 is 2 on each axis. A
         // transform that fails halfway is not rolled back.
         EXPECT_TRUE(SameVec3(c.sceneTransform.scale, Vec3(2, 2, 2)));
         // Two numbers are refused as a whole; the 1 and the 2 must not end up in x and y.
         EXPECT_TRUE(SameVec3(c.sceneTransform.translation, Vec3(0, 0, 0)));
         // The identity rotation. The JSON asks for (0, 0, 1, 0), which is valid but comes after
         // the failing translation.
         EXPECT_TRUE(SameQuat(c.sceneTransform.rotation, Quat(0, 0, 0, 1)));
         EXPECT_TRUE(IsIdentity(c.sceneTransform2));
       }},
      {"thumbnail projection matrix of 15 numbers",
       R"({"cameraForThumbnail": {"viewTransformForThumbnail": {"translation": [0, 0, -3]},
                                  "projTransformForThumbnail": {"matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0]}},
           "cameraForThumbnail2": {"viewTransformForThumbnail2": {}, "projTransformForThumbnail2": {}}})",
       kConfigBadFloatArray,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(SameVec3(c.viewTransformForThumbnail.translation, Vec3(0, 0, -3)));
         EXPECT_TRUE(IsIdentity(c.projTransformForThumbnail));
         // The view was stored, but the flag is still false, since the projection failed. Code
         // that uses the camera must go by the flag and not by whether the view transform looks
         // filled.
         EXPECT_FALSE(c.hasThumbnailCamera);
         EXPECT_FALSE(c.hasThumbnailCamera2);
       }},
      {"animation section without endTime",
       R"({"animationConfigSet": [{"sectionName": "s", "trackName": "randomAnimation0", "animationIndex": 0,
                                   "startTime": 0}],
           "textureConfig": [{"resourceType": ["1"]}]})",
       kConfigAnimationSectionMissingKey,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.animationConfigSet.size(), 1u);
         // With endTime missing, the section name "s" is not stored either: the required keys are
         // checked together before the first is copied.
         EXPECT_EQ(c.animationConfigSet[0].sectionName, "");
         EXPECT_TRUE(c.textureConfig.empty());
       }},
      {"mutexSectionName as a string",
       R"({"animationConfigSet": [{"sectionName": "s", "trackName": "triggerAnimation1", "animationIndex": 2,
                                   "startTime": 0.5, "endTime": 1.5, "animationName": "wave",
                                   "morphTargetWeightFusionMode": "Add", "triggerCountValue": 7,
                                   "mutexSectionName": "other", "jointFusionMode": "Add"}]})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.animationConfigSet.size(), 1u);
         const AnimationSection& s = c.animationConfigSet[0];
         EXPECT_EQ(s.sectionName, "s");
         EXPECT_EQ(s.trackName, "triggerAnimation1");
         EXPECT_EQ(s.animationIndex, 2);
         EXPECT_EQ(s.startTime, 0.5f);
         EXPECT_EQ(s.endTime, 1.5f);
         EXPECT_EQ(s.animationName, "wave");
         // "Add" is read as 1 here. The same text under "jointFusionMode" leaves 0 below, because
         // that key is read after the failing mutexSectionName.
         EXPECT_EQ(s.morphTargetWeightFusionMode, 1u);
         EXPECT_EQ(s.triggerCountValue, 7);
         EXPECT_TRUE(s.mutexSectionName.empty());
         EXPECT_EQ(s.jointFusionMode, 0u);
       }},
      {"light colour of two numbers",
       R"({"sceneLights": [{"type": "point", "name": "key", "color": [1, 1], "intensity": 3}],
           "style": [{"styleIndex": 1}]})",
       kConfigBadFloatArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.sceneLights.size(), 1u);
         EXPECT_EQ(c.sceneLights[0].type, kConfigLightPoint);
         EXPECT_EQ(c.sceneLights[0].name, "key");
         // The default colour, opaque black: a colour of the wrong length changes none of its
         // bytes.
         EXPECT_EQ(c.sceneLights[0].color, 0xFF000000u);
         // The JSON says 3, but intensity is read after colour, so the default of 1 is still
         // there. Type and name come earlier and are kept.
         EXPECT_EQ(c.sceneLights[0].intensity, 1.0f);
         EXPECT_TRUE(c.style.empty());
       }},
      {"gravity of two numbers",
       R"({"springSkeletons": [{"name": "humanAvatarHair", "jointMasses": [{"jointName": "j0"}], "rootJointName": "r",
                                "springs": [{"jointNameA": "j0", "jointNameB": "j1"}], "scaleMappingFactor": 2,
                                "sphereColliders": [{"centerPosition": [0, 1, 0], "radius": 0.5,
                                                     "bindJointName": "head"}],
                                "gravityAcceleration": [0, -9.8], "globalRestCoefficient": 0.5}],
           "activeCameras": [{}]})",
       kConfigBadFloatArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.springSkeletons.size(), 1u);
         const SpringSkeletonConfig& s = c.springSkeletons[0];
         EXPECT_EQ(s.name, "humanAvatarHair");
         EXPECT_EQ(s.rootJointName, "r");
         ASSERT_EQ(s.springs.size(), 1u);
         EXPECT_EQ(s.springs[0].jointNameB, "j1");
         EXPECT_EQ(s.scaleMappingFactor, 2.0f);
         ASSERT_EQ(s.sphereColliders.size(), 1u);
         EXPECT_EQ(s.sphereColliders[0].radius, 0.5f);
         EXPECT_TRUE(SameVec3(s.gravityAcceleration, Vec3(0, 0, 0)));
         // The default, not the 0.5 from the JSON: the coefficients are read after gravity, while
         // springs, scale factor and colliders are read before it.
         EXPECT_EQ(s.globalRestCoefficient, 0.05f);
         EXPECT_TRUE(c.activeCameras.empty());
       }},
      {"constraint without indices",
       R"({"bsDTConfig": [{"meshIndex": 0, "primitiveIndex": 0, "dtBSName": ["blink"], "mirrorDTBSName": [],
                           "shapesBSName": [], "subMeshInfo": {"triangles": [], "vertextIndices": []},
                           "constraintsList": [[{"type": "fixed", "weight": 1}]]}],
           "bsWeightSync": {"meshIndex": [0], "syncResourceType": ["0"], "syncMeshIndex": [0]}})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.bsDTConfig.size(), 1u);
         ASSERT_EQ(c.bsDTConfig[0].constraintsList.size(), 1u);
         // The constraint has no "indices" key at all. An absent required list gives the same
         // result as one of the wrong type, kConfigNotArray, and the type and weight read before
         // it are kept.
         ASSERT_EQ(c.bsDTConfig[0].constraintsList[0].size(), 1u);
         EXPECT_EQ(c.bsDTConfig[0].constraintsList[0][0].type, "fixed");
         EXPECT_EQ(c.bsDTConfig[0].constraintsList[0][0].weight, 1.0f);
         EXPECT_TRUE(c.bsWeightSync.meshIndex.empty());
       }},
      {"textureConfig mesh list as a number",
       R"({"textureConfig": [{"resourceType": ["1", "2"], "meshIndex": 3}], "shapeConfig": {"resourceType": ["5"]}})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.textureConfig.size(), 1u);
         // The states are sized from resourceType as soon as that is read, two for "1" and "2", so
         // they are there although the mesh list then fails.
         EXPECT_EQ(c.textureConfig[0].typeState.size(), 2u);
         EXPECT_TRUE(c.shapeConfig.resourceType.empty());
       }},
      {"controller joint scale of one number",
       R"({"controllerMapConfig": [{"name": "nose", "jointsPos": [{"name": "j", "scale": [1]}]}]})",
       kConfigBadFloatArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.controllerMapConfig.size(), 1u);
         EXPECT_EQ(c.controllerMapConfig[0].name, "nose");
         ASSERT_EQ(c.controllerMapConfig[0].positive.joints.size(), 1u);
         EXPECT_EQ(c.controllerMapConfig[0].positive.joints[0].name, "j");
         // The joint's name is stored first; the scale of one number is then refused and sets no
         // bit, so kind stays 0.
         EXPECT_EQ(c.controllerMapConfig[0].positive.joints[0].kind, 0u);
       }},
      {"weight rule source names as a string",
       R"({"bsWeightProcess": [{"meshIndex": [0], "bsConfig": [{"name": "t", "relatedBSNames": "a"}]}],
           "meshTransform": [{"meshIndex": 1}]})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.bsWeightProcess.size(), 1u);
         ASSERT_EQ(c.bsWeightProcess[0].bsConfig.size(), 1u);
         // The rule's target comes from the JSON key "name" and is stored before the source names
         // are read.
         EXPECT_EQ(c.bsWeightProcess[0].bsConfig[0].target, "t");
         EXPECT_TRUE(c.meshTransform.empty());
       }},
      {"linkage mesh list as a string",
       R"({"morphTargetAnimationLinkages": [{"resourceType": "1", "animationName": "a", "animationChannels": [0],
                                             "meshIndex": "0"}],
           "bsDTConfig": [{}]})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.morphTargetAnimationLinkages.size(), 1u);
         // The channels were read before the bad mesh list and stay.
         EXPECT_EQ(c.morphTargetAnimationLinkages[0].animationChannels, (std::vector<uint32_t>{0}));
         EXPECT_TRUE(c.bsDTConfig.empty());
       }},
      {"weight sync with a number among the types",
       R"({"bsWeightSync": {"meshIndex": [0], "syncResourceType": ["0", 1], "syncMeshIndex": [0]},
           "controllerMapConfig": [{}]})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         EXPECT_EQ(c.bsWeightSync.meshIndex, (std::vector<int32_t>{0}));
         // One number among the strings rejects the list as a whole, so the valid "0" in front of
         // it is not kept either.
         EXPECT_TRUE(c.bsWeightSync.syncResourceType.empty());
         EXPECT_TRUE(c.controllerMapConfig.empty());
       }},
      {"body resource types as an object",
       R"({"viewTransformHorizontal": {}, "viewTransformVertical": {},
           "viewTransformHorizontalForBody": {"resourceType": {}, "exclusionIndex": []},
           "viewTransformVerticalForBody": {}, "projTransform": {"translation": [1, 1, 1]}})",
       kConfigNotArray,
       [](const AvatarConfig& c) {
         // The flag is set as soon as the view pair is read, before the body lists. It can
         // therefore be true in a record whose parse failed.
         EXPECT_TRUE(c.hasViewTransform);
         EXPECT_FALSE(c.hasProjTransform);
       }},
      {"everything well formed", R"({"sceneTransform": {}, "mergeTargetResourceType": "0"})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_EQ(c.mergeTargetResourceType, "0"); }},
  };
  RunCases(cases);
}

// Where a setting has several keys, presence alone decides which is read; whether its content is
// any good is found out afterwards. So an empty or malformed newer key still hides the older one.
// Views, body views and thumbnail cameras are read in pairs, and half a pair counts as no pair.
TEST(AvatarConfigReaderTest, KeySelection) {
  const std::vector<ReadCase> cases = {
      {"bsConfigSetNew beats bsConfigSet even when empty",
       R"({"bsConfigSetNew": [], "bsConfigSet": [{"meshIndex": [0], "bsMap": []}]})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_TRUE(c.bsConfigSet.empty()); }},
      {"bsConfigSet read without a newer key", R"({"bsConfigSet": [{"meshIndex": [7], "bsMap": []}]})", kConfigOk,
       [](const AvatarConfig& c) {
         ASSERT_EQ(c.bsConfigSet.size(), 1u);
         EXPECT_EQ(c.bsConfigSet[0].meshIndex, (std::vector<uint32_t>{7}));
       }},
      {"a broken bsConfigSetNew is not replaced by the legacy key",
       R"({"bsConfigSetNew": 3, "bsConfigSet": [{"meshIndex": [0], "bsMap": []}]})", kConfigNotArray,
       [](const AvatarConfig& c) { EXPECT_TRUE(c.bsConfigSet.empty()); }},
      {"complete new view pair beats the legacy pair",
       R"({"viewTransformHorizontalNew": {"translation": [1, 0, 0]}, "viewTransformVerticalNew": {"translation": [2, 0, 0]},
           "viewTransformHorizontal": {"translation": [9, 0, 0]}, "viewTransformVertical": {"translation": [9, 0, 0]}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(c.hasViewTransform);
         EXPECT_TRUE(SameVec3(c.viewTransformHorizontal.translation, Vec3(1, 0, 0)));
         EXPECT_TRUE(SameVec3(c.viewTransformVertical.translation, Vec3(2, 0, 0)));
         // Without a body pair the body transforms are copies of the view pair actually chosen,
         // here the newer one, so they hold 1 and 2 and not the 9 of the legacy keys.
         EXPECT_TRUE(SameTransform(c.viewTransformHorizontalForBody, c.viewTransformHorizontal));
         EXPECT_TRUE(SameTransform(c.viewTransformVerticalForBody, c.viewTransformVertical));
       }},
      {"half a new pair falls back to the complete legacy pair",
       R"({"viewTransformHorizontalNew": {"translation": [1, 0, 0]},
           "viewTransformHorizontal": {"translation": [3, 0, 0]}, "viewTransformVertical": {"translation": [4, 0, 0]}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(c.hasViewTransform);
         // The 3 comes from the legacy pair. The lone newer horizontal view, with its 1, is
         // ignored and not combined with the legacy vertical one.
         EXPECT_TRUE(SameVec3(c.viewTransformHorizontal.translation, Vec3(3, 0, 0)));
         EXPECT_TRUE(SameVec3(c.viewTransformVertical.translation, Vec3(4, 0, 0)));
       }},
      {"half a legacy pair reads nothing",
       R"({"viewTransformHorizontal": {"translation": [3, 0, 0]}, "viewTransformVerticalNew": {}})", kConfigOk,
       [](const AvatarConfig& c) {
         // One legacy and one newer half are present, which makes neither pair complete; the
         // parser does not mix the two generations.
         EXPECT_FALSE(c.hasViewTransform);
         EXPECT_TRUE(IsIdentity(c.viewTransformHorizontal));
       }},
      {"a view key that is not an object does not count",
       R"({"viewTransformHorizontal": {"translation": [3, 0, 0]}, "viewTransformVertical": [0, 0, 0]})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_FALSE(c.hasViewTransform); }},
      {"body pair without a view pair is not read",
       R"({"viewTransformHorizontalForBody": {"translation": [5, 0, 0], "resourceType": ["1"], "exclusionIndex": ["2"]},
           "viewTransformVerticalForBody": {"translation": [6, 0, 0]}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         // The body pair is complete, but it is looked at only when a view pair was found, so both
         // body transforms stay at the identity.
         EXPECT_TRUE(IsIdentity(c.viewTransformHorizontalForBody));
         EXPECT_TRUE(IsIdentity(c.viewTransformVerticalForBody));
         EXPECT_TRUE(c.bodyResourceType.empty());
       }},
      {"body pair with a view pair, lists of equal length",
       R"({"viewTransformHorizontal": {"translation": [1, 0, 0]}, "viewTransformVertical": {"translation": [2, 0, 0]},
           "viewTransformHorizontalForBody": {"translation": [5, 0, 0], "resourceType": ["1", "3"],
                                              "exclusionIndex": ["2", "4"]},
           "viewTransformVerticalForBody": {"translation": [6, 0, 0], "resourceType": ["9"], "exclusionIndex": ["9"]}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(SameVec3(c.viewTransformHorizontalForBody.translation, Vec3(5, 0, 0)));
         EXPECT_TRUE(SameVec3(c.viewTransformVerticalForBody.translation, Vec3(6, 0, 0)));
         // The lists come from the horizontal body view only; the "9" in both lists of the
         // vertical one must not appear.
         EXPECT_EQ(c.bodyResourceType, (std::vector<std::string>{"1", "3"}));
         EXPECT_EQ(c.bodyExclusionIndex, (std::vector<std::string>{"2", "4"}));
       }},
      {"body lists of unequal length are both emptied",
       R"({"viewTransformHorizontal": {}, "viewTransformVertical": {},
           "viewTransformHorizontalForBody": {"translation": [5, 0, 0], "resourceType": ["1", "3"],
                                              "exclusionIndex": ["2", "4", "6"]},
           "viewTransformVerticalForBody": {"translation": [6, 0, 0]}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(SameVec3(c.viewTransformHorizontalForBody.translation, Vec3(5, 0, 0)));
         EXPECT_TRUE(SameVec3(c.viewTransformVerticalForBody.translation, Vec3(6, 0, 0)));
         // Two types against three exclusions. The mismatch is no error: the result is kConfigOk
         // and the body transforms above are kept, but neither list survives, so code that walks
         // them side by side never meets unequal lengths.
         EXPECT_TRUE(c.bodyResourceType.empty());
         EXPECT_TRUE(c.bodyExclusionIndex.empty());
       }},
      {"body lists need both keys",
       R"({"viewTransformHorizontal": {}, "viewTransformVertical": {},
           "viewTransformHorizontalForBody": {"resourceType": ["1"]}, "viewTransformVerticalForBody": {}})",
       kConfigOk, [](const AvatarConfig& c) { EXPECT_TRUE(c.bodyResourceType.empty()); }},
      {"half a body pair copies the view pair",
       R"({"viewTransformHorizontal": {"matrix": [1,0,0,0, 1,1,0,0, 0,0,1,0, 0,0,0,1]},
           "viewTransformVertical": {"translation": [2, 0, 0]},
           "viewTransformHorizontalForBody": {"translation": [5, 0, 0]}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(SameTransform(c.viewTransformHorizontalForBody, c.viewTransformHorizontal));
         // The matrix is sheared, so it cannot be expressed as scale, rotation and translation.
         // Copying the view must carry over the matrix and its state; copying the three components
         // alone would lose the shear.
         EXPECT_EQ(c.viewTransformHorizontalForBody.GetState(), Transform::kStateMatrixOnly);
         EXPECT_TRUE(SameTransform(c.viewTransformVerticalForBody, c.viewTransformVertical));
       }},
      {"projTransformNew beats projTransform",
       R"({"projTransformNew": {"translation": [1, 0, 0]}, "projTransform": {"translation": [2, 0, 0]}})", kConfigOk,
       [](const AvatarConfig& c) {
         EXPECT_TRUE(c.hasProjTransform);
         EXPECT_TRUE(SameVec3(c.projTransform.translation, Vec3(1, 0, 0)));
       }},
      {"projTransform alone", R"({"projTransform": {}})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_TRUE(c.hasProjTransform); }},
      {"thumbnail camera with only the view is not read",
       R"({"cameraForThumbnail": {"viewTransformForThumbnail": {"translation": [1, 0, 0]}}})", kConfigOk,
       [](const AvatarConfig& c) {
         // The projection is missing, so the view that is present is not read either. An absent
         // half is no error, unlike a malformed one, which ends the parse.
         EXPECT_FALSE(c.hasThumbnailCamera);
         EXPECT_TRUE(IsIdentity(c.viewTransformForThumbnail));
       }},
      {"both thumbnail cameras",
       R"({"cameraForThumbnail": {"viewTransformForThumbnail": {"translation": [1, 0, 0]},
                                  "projTransformForThumbnail": {"translation": [2, 0, 0]}},
           "cameraForThumbnail2": {"viewTransformForThumbnail2": {"translation": [3, 0, 0]},
                                   "projTransformForThumbnail2": {"translation": [4, 0, 0]}}})",
       kConfigOk,
       [](const AvatarConfig& c) {
         // The five distinct x values that could be mixed up here are 1 to 4 in the two cameras
         // and 0 for an unread transform, so a swapped view and projection would be noticed.
         EXPECT_TRUE(c.hasThumbnailCamera);
         EXPECT_TRUE(c.hasThumbnailCamera2);
         EXPECT_TRUE(SameVec3(c.projTransformForThumbnail.translation, Vec3(2, 0, 0)));
         EXPECT_TRUE(SameVec3(c.viewTransformForThumbnail2.translation, Vec3(3, 0, 0)));
         EXPECT_TRUE(SameVec3(c.projTransformForThumbnail2.translation, Vec3(4, 0, 0)));
       }},
      {"modelTransform that is not an object is absent", R"({"modelTransform": [1, 2, 3]})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_FALSE(c.hasModelTransform); }},
      {"modelTransform object sets the flag", R"({"modelTransform": {}})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_TRUE(c.hasModelTransform); }},
  };
  RunCases(cases);
}

TEST(AvatarConfigReaderTest, AnimationSetIsChosenByTheFlags) {
  const char* json = R"({
      "animationConfigSet": [{"sectionName": "normal", "trackName": "t", "animationIndex": 0, "startTime": 0, "endTime": 1}],
      "animationConfigSetForAudioOnly": [{"sectionName": "audio", "trackName": "t", "animationIndex": 0, "startTime": 0, "endTime": 1}],
      "animationConfigSetForBuildAvatar": [{"sectionName": "build", "trackName": "t", "animationIndex": 0, "startTime": 0, "endTime": 1}]})";
  struct Mode {
    bool audio_only, build_avatar;
    const char* section;
  };
  // With both flags set the build-avatar list wins over the audio one, which is why the last two
  // rows expect the same section.
  for (const Mode& m : {Mode{false, false, "normal"}, Mode{true, false, "audio"}, Mode{false, true, "build"},
                        Mode{true, true, "build"}}) {
    SCOPED_TRACE(m.section);
    rapidjson::Document doc = ParseJson(json);
    AvatarConfig config;
    ASSERT_EQ(ParseAvatarConfig(doc, &config, m.audio_only, m.build_avatar), kConfigOk);
    ASSERT_EQ(config.animationConfigSet.size(), 1u);
    EXPECT_EQ(config.animationConfigSet[0].sectionName, m.section);
  }
  // No fall-back: the chosen key is absent, so nothing is read, not even a
  // broken list under another key.
  const std::vector<ReadCase> cases = {
      {"build avatar with only the normal set",
       R"({"animationConfigSet": [{"sectionName": "n", "trackName": "t", "animationIndex": 0, "startTime": 0, "endTime": 1}]})",
       kConfigOk, [](const AvatarConfig& c) { EXPECT_TRUE(c.animationConfigSet.empty()); }, false, true},
      {"audio only with a broken normal set", R"({"animationConfigSet": 5})", kConfigOk,
       [](const AvatarConfig& c) { EXPECT_TRUE(c.animationConfigSet.empty()); }, true, false},
  };
  RunCases(cases);
}

// ---------------------------------------------------------------------------
// Transforms.

bool NearVec3(const Vec3& a, const Vec3& b) {
  // The tolerance is absolute, which suits the small numbers used here. A NaN on either side makes
  // the comparison false, so it can never pass as near.
  return std::fabs(a.x - b.x) < 1e-5f && std::fabs(a.y - b.y) < 1e-5f && std::fabs(a.z - b.z) < 1e-5f;
}

// Compares component by component. A quaternion and its negative describe the same rotation but
// count as different here, so expected values need the sign that the reader produces.
bool NearQuat(const Quat& a, const Quat& b) {
  return std::fabs(a.x - b.x) < 1e-5f && std::fabs(a.y - b.y) < 1e-5f && std::fabs(a.z - b.z) < 1e-5f &&
         std::fabs(a.w - b.w) < 1e-5f;
}

// One reading of a transform that starts at the identity. The expected values apply to failing
// rows too, where they describe what had been taken over before the error.
struct TransformCase {
  const char* label;
  const char* json;
  int32_t result;
  uint32_t kind;  // starting from 0
  Vec3 translation;
  Vec3 scale;
  Quat rotation;
};

// The kind collects a bit for a key once it has been applied: 1 for translation, 2 for scale, 4
// for either rotation key, so translation with rotation gives 5. A matrix gives 255. It also
// replaces what came before: in the row with scale 5 and a matrix, the final scale is the matrix's
// 2 and the translation is its last row, 1, 2, 3.
TEST(AvatarConfigTransformTest, KeysKindsAndPartialReads) {
  const TransformCase cases[] = {
      {"none", R"({"name": "x"})", kConfigOk, 0, {0, 0, 0}, {1, 1, 1}, {0, 0, 0, 1}},
      {"translation and rotation",
       R"({"translation": [1, 2, 3], "rotation": [0, 1, 0, 0]})",
       kConfigOk,
       5,
       {1, 2, 3},
       {1, 1, 1},
       {0, 1, 0, 0}},
      {"scale only", R"({"scale": [2, 3, 4]})", kConfigOk, 2, {0, 0, 0}, {2, 3, 4}, {0, 0, 0, 1}},
      {"rotate only", R"({"rotate": [0, 0, 1, 0]})", kConfigOk, 4, {0, 0, 0}, {1, 1, 1}, {0, 0, 1, 0}},
      {"rotate then rotation",
       R"({"rotate": [0, 0, 0, 1], "rotation": [0, 0, 1, 0]})",
       kConfigOk,
       4,
       {0, 0, 0},
       {1, 1, 1},
       {0, 0, 1, 0}},
      // Euler offsets of a controller joint: used as written, not normalised.
      {"rotation is not normalised",
       R"({"rotation": [0.3, -0.2, 0.1, 0]})",
       kConfigOk,
       4,
       {0, 0, 0},
       {1, 1, 1},
       {0.3f, -0.2f, 0.1f, 0}},
      {"scale then bad translation",
       R"({"scale": [2, 2, 2], "translation": [1, 2]})",
       kConfigBadFloatArray,
       2,
       {0, 0, 0},
       {2, 2, 2},
       {0, 0, 0, 1}},
      {"bad rotation after translation",
       R"({"translation": [1, 1, 1], "rotate": [0, 0, 1]})",
       kConfigBadFloatArray,
       1,
       {1, 1, 1},
       {1, 1, 1},
       {0, 0, 0, 1}},
      {"rotation element not a number",
       R"({"rotation": [0, 0, "1", 0]})",
       kConfigBadFloatArray,
       0,
       {0, 0, 0},
       {1, 1, 1},
       {0, 0, 0, 1}},
      {"scale as an object", R"({"scale": {"x": 1}})", kConfigBadFloatArray, 0, {0, 0, 0}, {1, 1, 1}, {0, 0, 0, 1}},
      {"translation of four",
       R"({"translation": [1, 2, 3, 4]})",
       kConfigBadFloatArray,
       0,
       {0, 0, 0},
       {1, 1, 1},
       {0, 0, 0, 1}},
      {"scale and matrix",
       R"({"scale": [5, 5, 5], "matrix": [2,0,0,0, 0,2,0,0, 0,0,2,0, 1,2,3,1]})",
       kConfigOk,
       255,
       {1, 2, 3},
       {2, 2, 2},
       {0, 0, 0, 1}},
      {"matrix of 17",
       R"({"translation": [1, 0, 0], "matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1, 0]})",
       kConfigBadFloatArray,
       1,
       {1, 0, 0},
       {1, 1, 1},
       {0, 0, 0, 1}},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.label);
    rapidjson::Document doc = ParseJson(c.json);
    Transform t;
    uint32_t kind = 0;
    EXPECT_EQ(ParseTransformWithKind(doc, &t, &kind), c.result);
    // For a failing row this shows how far the reader got: a good scale followed by a bad
    // translation leaves 2, and a bad first key leaves 0.
    EXPECT_EQ(kind, c.kind);
    // Near, not exact: "matrix" decomposes with the engine's approximate
    // normalisation.
    EXPECT_TRUE(NearVec3(t.translation, c.translation));
    EXPECT_TRUE(NearVec3(t.scale, c.scale));
    EXPECT_TRUE(NearQuat(t.rotation, c.rotation));
    // The plain reader applies exactly the same.
    Transform plain;
    EXPECT_EQ(ParseTransform(doc, &plain), c.result);
    // Compares the two readers with each other, on failing rows too, so they must also stop at the
    // same key.
    EXPECT_TRUE(SameTransform(plain, t));
  }
}

// The bits are added to the caller's value, and an object without transform keys adds none: 0x10
// stays 0x10, then becomes 0x10 | 2 = 0x12. The scale of 1 changes nothing in the transform, yet
// it sets its bit, because the key's presence counts and not its effect. A caller that wants only
// the new bits has to start from 0.
TEST(AvatarConfigTransformTest, KindWithoutKeysIsLeftAsItWas) {
  rapidjson::Document doc = ParseJson(R"({"scale": [1, 1, 1]})");
  rapidjson::Document none = ParseJson("{}");
  Transform t;
  uint32_t kind = 0x10;
  EXPECT_EQ(ParseTransformWithKind(none, &t, &kind), kConfigOk);
  EXPECT_EQ(kind, 0x10u);
  EXPECT_EQ(ParseTransformWithKind(doc, &t, &kind), kConfigOk);
  EXPECT_EQ(kind, 0x12u);
}

// Reading a transform does not reset the destination. Scale multiplies, 2 times (2, 3, 4) giving
// (4, 6, 8); translation adds, (1, 2, 3) plus (1, 1, 1) giving (2, 3, 4); the rotation is combined
// with the one already there. Reading the same object twice into one transform would therefore
// apply it twice.
TEST(AvatarConfigTransformTest, KeysApplyToTheCurrentState) {
  rapidjson::Document doc = ParseJson(R"({"scale": [2, 3, 4], "translation": [1, 1, 1], "rotate": [0, 0, 1, 0]})");
  Transform t;
  t.SetScale(Vec3(2, 2, 2));
  t.SetTranslation(Vec3(1, 2, 3));
  t.SetRotation(Quat(1, 0, 0, 0));
  ASSERT_EQ(ParseTransform(doc, &t), kConfigOk);
  EXPECT_TRUE(SameVec3(t.scale, Vec3(4, 6, 8)));
  EXPECT_TRUE(SameVec3(t.translation, Vec3(2, 3, 4)));
  // The rotation already present is the left operand and the one from the JSON the right.
  EXPECT_TRUE(SameQuat(t.rotation, QuatMultiply(Quat(1, 0, 0, 0), Quat(0, 0, 1, 0))));
}

TEST(AvatarConfigTransformTest, RotateAppliesBeforeRotation) {
  // The sine and cosine of 45 degrees, so each of the two quaternions is a quarter turn, one about
  // x and one about y.
  const float s = 0.70710678f;
  // "rotation" is written first on purpose of the test: the order of application is fixed by the
  // reader and not by the order of the keys in the text.
  rapidjson::Document doc = ParseJson(R"({"rotation": [0, 0.70710678, 0, 0.70710678],
                                          "rotate": [0.70710678, 0, 0, 0.70710678]})");
  Transform t;
  ASSERT_EQ(ParseTransform(doc, &t), kConfigOk);
  const Quat expected = QuatMultiply(Quat(s, 0, 0, s), Quat(0, s, 0, s));
  EXPECT_TRUE(SameQuat(t.rotation, expected));
  // Guards the check above. The two products have the same components except for the sign of z,
  // 0.5 in one order and -0.5 in the other, so a reader with the order reversed is caught.
  EXPECT_FALSE(SameQuat(t.rotation, QuatMultiply(Quat(0, s, 0, s), Quat(s, 0, 0, s))));
}

TEST(AvatarConfigTransformTest, MatrixComesBackExactly) {
  // A left-handed perspective (m11 = 1, m15 = 0) and a sheared matrix: neither
  // is a scale-rotate-translate matrix, both must come back bit for bit.
  const Mat4 perspective = Mat4PerspectiveFovLH(0.8f, 16.0f / 9.0f, 0.1f, 100.0f);
  // The 0.5 makes the second row lean towards the first, their dot product being 0.5 and not 0.
  // Scale, rotation and translation together always keep these rows perpendicular, so a matrix
  // rebuilt from them would differ.
  const Mat4 shear(1, 0, 0, 0, 0.5f, 1, 0, 0, 0, 0, 1, 0, 3, -2, 1.25f, 1);
  for (const Mat4& m : {perspective, shear}) {
    std::string text = "{\"matrix\": [";
    for (int i = 0; i < 16; ++i) {
      char number[64];
      // Nine significant digits are enough to identify any float, so the text stands for exactly
      // the value in m. With fewer digits, a mismatch below could come from the printing and not
      // from the reader.
      std::snprintf(number, sizeof(number), "%s%.9g", i ? ", " : "", m.m[i]);
      text += number;
    }
    text += "]}";
    SCOPED_TRACE(text);
    rapidjson::Document doc = ParseJson(text);
    AvatarConfig config;
    // Goes through the whole record and not ParseTransform alone, so the projection's flag and its
    // storage in the record are covered as well.
    rapidjson::Document wrapped = ParseJson("{\"projTransform\": " + text + "}");
    ASSERT_EQ(ParseAvatarConfig(wrapped, &config, false, false), kConfigOk);
    EXPECT_TRUE(config.hasProjTransform);
    EXPECT_TRUE(SameMat4(config.projTransform.GetMatrix(), m));
    // The state records that the components do not describe the matrix, so code must take the
    // matrix itself in this state.
    EXPECT_EQ(config.projTransform.GetState(), Transform::kStateMatrixOnly);
    // The inverse has to come from the stored matrix. One worked out from scale, rotation and
    // translation would belong to a different matrix.
    EXPECT_TRUE(SameMat4(config.projTransform.GetInverseMatrix(), Mat4Inverse(m)));
  }
}

// The length must match exactly, neither shorter nor longer, and a row can succeed for at most one
// of the three readers. The null in the fourth row shows that a list of the right length still
// fails on one element that is not a number.
TEST(AvatarConfigTransformTest, FixedLengthArrays) {
  struct Case {
    const char* json;
    int32_t r3, r4, r16;
  };
  const Case cases[] = {
      {"[1, 2, 3]", kConfigOk, kConfigBadFloatArray, kConfigBadFloatArray},
      {"[1, 2, 3, 4]", kConfigBadFloatArray, kConfigOk, kConfigBadFloatArray},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]", kConfigBadFloatArray, kConfigBadFloatArray, kConfigOk},
      {"[1, 2, null]", kConfigBadFloatArray, kConfigBadFloatArray, kConfigBadFloatArray},
      {"[]", kConfigBadFloatArray, kConfigBadFloatArray, kConfigBadFloatArray},
      {"{}", kConfigBadFloatArray, kConfigBadFloatArray, kConfigBadFloatArray},
      {"\"1,2,3\"", kConfigBadFloatArray, kConfigBadFloatArray, kConfigBadFloatArray},
      {"3", kConfigBadFloatArray, kConfigBadFloatArray, kConfigBadFloatArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    rapidjson::Document doc = ParseJson(c.json);
    // Sixteen floats hold the longest of the three results, so one buffer serves them all.
    float out[16];
    // A marker that occurs in no input, so that a write by a failing reader can be seen.
    for (float& f : out) f = -7.0f;
    EXPECT_EQ(ParseFloat3(doc, out), c.r3);
    EXPECT_EQ(ParseFloat4(doc, out), c.r4);
    EXPECT_EQ(ParseFloat16(doc, out), c.r16);
    // The buffer is compared only when all three readers failed, because a successful one has
    // overwritten part of it. The [1, 2, null] row matters most: its two good numbers must not be
    // written before the null is found.
    if (c.r3 != kConfigOk && c.r4 != kConfigOk && c.r16 != kConfigOk) {
      for (float f : out) EXPECT_EQ(f, -7.0f);  // untouched on failure
    }
  }
  // Huge numbers become infinities instead of an undefined conversion.
  rapidjson::Document huge = ParseJson("[1e300, -1e300, 1e-300]");
  float v[3];
  ASSERT_EQ(ParseFloat3(huge, v), kConfigOk);
  EXPECT_TRUE(std::isinf(v[0]) && v[0] > 0);
  EXPECT_TRUE(std::isinf(v[1]) && v[1] < 0);
  // Too small for a float, so it becomes 0 and is accepted; neither end of the range is an error.
  EXPECT_EQ(v[2], 0.0f);
}

// The float reader takes any number. The integer readers take only numbers written as integers and
// within range, so 3.0 fails like 1.5. The limits are tested from both sides: 4294967295 is the
// largest unsigned value and too big for signed, 2147483648 is one past the signed maximum,
// -2147483648 is still a valid signed value, and 1099511627776, 2 to the power of 40, fits
// neither.
TEST(AvatarConfigListTest, ListReaders) {
  struct Case {
    const char* json;
    int32_t strings, floats, uints, ints;
  };
  const int32_t ok = kConfigOk, bad = kConfigNotArray;
  const Case cases[] = {
      {"[]", ok, ok, ok, ok},
      {"[\"a\", \"b\"]", ok, bad, bad, bad},
      {"[1, 2]", bad, ok, ok, ok},
      {"[1.5]", bad, ok, bad, bad},
      {"[3.0]", bad, ok, bad, bad},
      {"[-1]", bad, ok, bad, ok},
      {"[4294967295]", bad, ok, ok, bad},
      {"[2147483648]", bad, ok, ok, bad},
      {"[-2147483648]", bad, ok, bad, ok},
      {"[1099511627776]", bad, ok, bad, bad},
      {"[null]", bad, bad, bad, bad},
      {"[[1]]", bad, bad, bad, bad},
      {"{}", bad, bad, bad, bad},
      {"\"abc\"", bad, bad, bad, bad},
      {"7", bad, bad, bad, bad},
      {"null", bad, bad, bad, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    rapidjson::Document doc = ParseJson(c.json);
    // Each destination starts with one element, so a list that is appended to, or cleared before a
    // failure, ends up with the wrong size.
    std::vector<std::string> s = {"keep"};
    std::vector<float> f = {9.0f};
    std::vector<uint32_t> u = {9u};
    std::vector<int32_t> i = {9};
    EXPECT_EQ(ParseStringArray(doc, &s), c.strings);
    EXPECT_EQ(ParseFloatArray(doc, &f), c.floats);
    EXPECT_EQ(ParseUIntArray(doc, &u), c.uints);
    EXPECT_EQ(ParseIntArray(doc, &i), c.ints);
    // A rejected list leaves the destination as it was; an accepted one has
    // one element per array element.
    const size_t n = doc.IsArray() ? doc.Size() : 1;
    // An accepted empty array gives size 0, so the old element is gone: a successful read replaces
    // the contents and does not add to them.
    EXPECT_EQ(s.size(), c.strings == ok ? n : 1u);
    if (c.strings != ok) {
      EXPECT_EQ(s[0], "keep");
    }
    EXPECT_EQ(f.size(), c.floats == ok ? n : 1u);
    EXPECT_EQ(u.size(), c.uints == ok ? n : 1u);
    EXPECT_EQ(i.size(), c.ints == ok ? n : 1u);
  }
  rapidjson::Document doc = ParseJson("[4294967295, 0]");
  std::vector<uint32_t> u;
  ASSERT_EQ(ParseUIntArray(doc, &u), kConfigOk);
  // The largest unsigned value has to arrive as it is, without passing through a signed type on
  // the way.
  EXPECT_EQ(u, (std::vector<uint32_t>{4294967295u, 0u}));
  rapidjson::Document strings = ParseJson(R"(["a\u0000b", ""])");
  std::vector<std::string> s;
  ASSERT_EQ(ParseStringArray(strings, &s), kConfigOk);
  // The explicit length 3 is needed, as the constructor would otherwise stop at the zero character
  // and give "a". The reader must likewise take the string's length from the document and not
  // search for its end.
  EXPECT_EQ(s[0], std::string("a\0b", 3));
  EXPECT_EQ(s[1], "");
}

TEST(AvatarConfigListTest, ArrayOfRecordsResizesAndStopsAtTheFirstFailure) {
  // Shrinking: records beyond the new length go; a non-array leaves the
  // vector as it was.
  std::vector<BoneConfig> bones(5);
  bones[0].semantic = "old";
  rapidjson::Document two = ParseJson(R"([{"semantic": "a", "nodeIndex": 1}, {"semantic": "b", "nodeIndex": 2}])");
  // The vector shrinks from five records to two, following the array, and the readers run on the
  // two that remain.
  ASSERT_EQ(ParseArray(two, &bones, ParseBoneConfig), kConfigOk);
  ASSERT_EQ(bones.size(), 2u);
  EXPECT_EQ(bones[1].semantic, "b");
  rapidjson::Document object = ParseJson("{}");
  EXPECT_EQ(ParseArray(object, &bones, ParseBoneConfig), kConfigNotArray);
  // The type is checked before the vector is resized; a check made afterwards could have emptied
  // it.
  EXPECT_EQ(bones.size(), 2u);
  // An element that is not an object has no keys: a required key is missing.
  rapidjson::Document bad = ParseJson(R"([{"semantic": "a", "nodeIndex": 1}, 7, {"semantic": "c", "nodeIndex": 3}])");
  std::vector<BoneConfig> out;
  // The 7 in the middle is not refused for its type. It is handed to the bone reader, which finds
  // no keys, so the result is the bone's own and not kConfigNotArray.
  EXPECT_EQ(ParseArray(bad, &out, ParseBoneConfig), kConfigBoneMissingKey);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].semantic, "a");
  // The third element is valid, but parsing stopped at the second. Its record exists only because
  // the vector was given its full length beforehand, so the size of a list does not tell how many
  // records were read.
  EXPECT_EQ(out[2].semantic, "");
}

// The first occurrence decides even when its type is wrong: the number 5 hides the later "late",
// and since only a string is accepted, the member stays empty without an error.
TEST(AvatarConfigReaderTest, FirstOfRepeatedKeysCounts) {
  rapidjson::Document doc = ParseJson(R"({"mergeTargetResourceType": 5, "mergeTargetResourceType": "late",
                                          "sceneTransform": {"translation": [1, 0, 0]},
                                          "sceneTransform": {"translation": [2, 0, 0]}})");
  AvatarConfig config;
  ASSERT_EQ(ParseAvatarConfig(doc, &config, false, false), kConfigOk);
  EXPECT_EQ(config.mergeTargetResourceType, "");  // the first is a number: absent
  // The second transform is not applied on top either; because translations add up, applying both
  // would give 3.
  EXPECT_TRUE(SameVec3(config.sceneTransform.translation, Vec3(1, 0, 0)));
}

// Records, at its deletion, whether the service had been reset first.
class WatchedService : public dt::EyeDTService {
 public:
  // The service keeps the pointer and writes through it in its destructor, so the flag has to
  // outlive the service.
  explicit WatchedService(int* reset_before_delete) : reset_before_delete_(reset_before_delete) {}
  // A derived destructor runs before that of its base, so IsInitialized still answers for an
  // intact service here. A reset made only by the base destructor would come too late to count:
  // the flag gets 1 if the service was reset earlier and 0 if it was still initialised.
  ~WatchedService() override { *reset_before_delete_ = IsInitialized() ? 0 : 1; }

 private:
  int* reset_before_delete_;
};

TEST(AvatarConfigReaderTest, RecordResetsItsEyelidServicesBeforeDeletingThem) {
  // Starts at -1 so that a service that is never deleted can be told from one deleted too early,
  // which writes 0. The array is declared outside the inner block because the destructors write to
  // it as the record goes out of scope.
  int reset_before_delete[2] = {-1, -1};
  {
    // The inner block ends the record's life before the flags are compared; its destructor is what
    // is being tested.
    AvatarConfig config;
    for (int& flag : reset_before_delete) {
      auto service = std::make_unique<WatchedService>(&flag);
      SubMeshInfo info;
      // The corners are positions in vertexIndices, so 0, 1, 2 stand for the vertices 4, 5 and 6.
      info.triangles = {0, 1, 2};
      info.vertexIndices = {4, 5, 6};
      // Three coordinates for each of the three vertices. The points (0, 0, 0), (1, 0, 0) and (0,
      // 1, 0) form a triangle with an area of 0.5, so it is not degenerate.
      Eigen::VectorXf points(9);
      points << 0, 0, 0, 1, 0, 0, 0, 1, 0;
      ASSERT_EQ(service->Init(info, points), 0);
      // Needed for the test to mean anything: a service that was never initialised would report 1
      // at its deletion without having been reset.
      ASSERT_TRUE(service->IsInitialized());
      // Ownership passes to the record, which from here on is alone responsible for resetting and
      // deleting the service.
      config.eyeDTServices.push_back(std::move(service));
    }
    config.eyeDTServices.push_back(nullptr);  // a slot without a service is fine
  }
  // Two services are used so that resetting only the first or only the last one would be noticed.
  EXPECT_EQ(reset_before_delete[0], 1);
  EXPECT_EQ(reset_before_delete[1], 1);
}

}  // namespace
}  // namespace brx
