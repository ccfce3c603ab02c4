// test-links: brx_config
// Every member of the configuration fed a value of each JSON type: a value of
// the wrong type counts as absent (a required member then gives its
// missing-key result), a list gives -277 and a fixed-length number array -289.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/wrapper/config/avatar_config.h"
#include "tests/wrapper/config/avatar_config_test_util.h"

namespace brx {
namespace {

using testing::IsIdentity;
using testing::ParseJson;

// What a member must hold for its value to be read. The integer kinds are narrower than kNumber: 3
// fits kUInt, kInt and kNumber, -1 fits kInt and kNumber, and 3.0 fits kNumber alone because it is
// parsed as a floating-point value. The kFloat kinds mean an array of exactly that many numbers;
// they are separate from kList because a mismatch gives a different error code. A new kind needs a
// case in Accepts, and one in RejectResult unless a mismatch simply counts as absence.
enum class Kind { kString, kNumber, kUInt, kInt, kObject, kList, kFloat3, kFloat4, kFloat16, kBool };

// A JSON value together with the answer expected for the different kinds of member. Several flags
// can be set at once, as for [1, 2, 3], which is both a list and a group of three numbers. A
// sample with no flag set, such as null or false, is a mismatch for every kind and so must be
// turned down wherever it is placed.
struct Sample {
  // Pasted into a template as raw JSON, so the string sample has to carry its own quotes; without
  // them the text would not parse.
  const char* json;
  // The sample table fills these by position, so reordering them silently changes the meaning of
  // every row. The two integer flags mean a whole number that also fits 32 bits: 1099511627776 is
  // 2 to the power of 40, so only is_number is set for it. The last flag is set for the value true
  // and not for booleans in general.
  bool is_string, is_number, is_uint, is_int, is_object, is_array, is_float3, is_true;
};

// One value of each JSON type, with the integer edge cases.
const Sample kSamples[] = {
    {"null", false, false, false, false, false, false, false, false},
    {"true", false, false, false, false, false, false, false, true},
    {"false", false, false, false, false, false, false, false, false},
    {"3", false, true, true, true, false, false, false, false},
    {"-1", false, true, false, true, false, false, false, false},
    {"3.0", false, true, false, false, false, false, false, false},
    {"3.5", false, true, false, false, false, false, false, false},
    {"1099511627776", false, true, false, false, false, false, false, false},
    {"\"x\"", true, false, false, false, false, false, false, false},
    {"[]", false, false, false, false, false, true, false, false},
    {"[1, 2, 3]", false, false, false, false, false, true, true, false},
    {"{}", false, false, false, false, true, false, false, false},
};

// Tells whether a sample has the type a member asks for, by picking the matching flag. It judges
// only the value itself, not what is inside it: an empty object passes for kObject even where the
// reader expects keys in it. The test uses the answer to choose between its loose check and its
// strict one, so a wrong true here weakens the test, while a wrong false makes it demand a
// rejection.
bool Accepts(Kind kind, const Sample& s) {
  switch (kind) {
    case Kind::kString: return s.is_string;
    // Accepts all five numeric samples, the large 1099511627776 among them, since a member of this
    // kind has no need for the value to fit an integer.
    case Kind::kNumber: return s.is_number;
    // Only the sample 3 passes. A negative number, a number written with a decimal point and one
    // too large for 32 bits must all be treated as if the key were missing, not converted.
    case Kind::kUInt: return s.is_uint;
    // Differs from the unsigned case in one sample: -1 passes here. A whole value written as 3.0
    // is still refused.
    case Kind::kInt: return s.is_int;
    case Kind::kObject: return s.is_object;
    // Both [] and [1, 2, 3] pass, whatever type the list's elements ought to have. Wrong elements
    // can therefore still produce an error code after this returns true.
    case Kind::kList: return s.is_array;
    // Only [1, 2, 3] passes. The empty list is refused although it is an array, because the length
    // belongs to the type.
    case Kind::kFloat3: return s.is_float3;
    // No sample has four elements, so each one must be refused, [1, 2, 3] included. A sample with
    // four numbers would need its own flag and a change to this line.
    case Kind::kFloat4: return false;
    // Refused for the same reason as the four-number kind: the matrix key is tested here only with
    // values of the wrong type or length.
    case Kind::kFloat16: return false;
    // The value false goes through the rejection checks on purpose of the rule, not as an error:
    // for pinned, a stored false and an ignored value look the same, with result 0 and the member
    // still false. Only true can make a visible difference.
    case Kind::kBool: return s.is_true;
  }
  // Each enumerator returns above, so this is reached only by a value outside the enum. Because
  // the switch has no default label, compilers can warn when a new enumerator is left out of it.
  return false;
}

// Gives the result the reader must return for a sample that Accepts refused. Call it only for such
// samples, since it has no notion of success for a matching value. Whether the caller's
// absent_result matters depends on the kind: lists and fixed-length arrays report their own error,
// and the rest behave as though the key had not been written.
int32_t RejectResult(Kind kind, int32_t absent_result) {
  switch (kind) {
    // A list key that is present with another type is an error even when the list is optional. For
    // example, {"leftEye": null} must give kConfigNotArray, while rows that leave leftEye out
    // altogether expect no error from that.
    case Kind::kList: return kConfigNotArray;
    // The three lengths share one code, and it covers a wrong type as well as a wrong length: for
    // rotation, null, "x" and [1, 2, 3] must all end here.
    case Kind::kFloat3:
    case Kind::kFloat4:
    case Kind::kFloat16: return kConfigBadFloatArray;
    // Optional members pass 0 and required ones pass their missing-key code. So 3.5 for styleIndex
    // gives 0, because a style can do without it, while 3.5 for nodeIndex gives
    // kConfigBoneMissingKey, because a bone can't.
    default: return absent_result;
  }
}

// One place in the configuration where each sample is tried. The template supplies everything
// around the value that the reader needs in order to get there, including valid values for
// required neighbours, so that the tested value alone decides the outcome. The untouched check
// looks at the member itself or at a neighbour. With {"boneConfigSet": [{"semantic": 3,
// "nodeIndex": 1}]} it asks that nodeIndex is still 0, which shows that one bad key keeps the
// other from being stored too.
struct Member {
  // Configuration JSON with $ where the value goes.
  const char* json;
  // Decides which samples count as the right type and whether absent_result is used at all. Lists
  // and fixed-length arrays have their own codes, so rows of those kinds carry a 0 in the next
  // field that is never compared with anything.
  Kind kind;
  // The result when the member counts as absent.
  int32_t absent_result;
  // Whether the member kept its default (checked for values treated as absent).
  std::function<bool(const AvatarConfig&)> untouched;
};

// The keys an animation section must have; the rows that spoil one of them expect
// kConfigAnimationSectionMissingKey. Rows for optional keys include this text so that they reach
// the key under test and can expect 0. It is a macro because adjacent string literals are joined
// at compile time, which a variable would not allow. It has no comma at either end, so the
// template adds its own, and it must not contain a $ because only the first one in a template is
// replaced.
#define SECTION_NEEDS \
  "\"sectionName\": \"s\", \"trackName\": \"t\", \"animationIndex\": 0, \"startTime\": 0, \"endTime\": 1"
// Required keys of a deformation entry apart from subMeshInfo. Both indices are 1, not 0, so a row
// can tell a stored value from the default: when subMeshInfo has the wrong type, meshIndex must
// still read 0, and a 0 in this text would hide a value that was stored anyway. The lists are
// empty so that they have the right type without bringing in element errors.
#define DT_NEEDS \
  "\"meshIndex\": 1, \"primitiveIndex\": 1, \"dtBSName\": [], \"mirrorDTBSName\": [], \"shapesBSName\": []"
// The smallest subMeshInfo these rows use as valid, for templates that test something else in the
// entry. The JSON key is spelled vertextIndices while the record's field is vertexIndices; keep
// the key as written, since the row that gives it a wrong type expects the reader to look it up
// under that spelling.
#define SUBMESH "\"subMeshInfo\": {\"triangles\": [], \"vertextIndices\": []}"

// Table of the members under test, grouped by the part of the configuration they belong to. Nested
// rows hold a single array element, and most of their checks read element 0 directly. They
// therefore rely on the reader adding the element before it turns the value down, even when it
// then returns an error. The first three bsConfigSet rows are looser: they also accept a set that
// stayed empty. A new row needs exactly one $, a kind, the result for absence, and a check that
// holds for the default and fails once the value is stored.
const std::vector<Member>& Members() {
  using C = const AvatarConfig&;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Several rows test keys that only work as a pair: with viewTransformVertical given as {}
  // and viewTransformHorizontal as 3, hasViewTransform must stay false. Numbers in the checks,
  // such as 10.0f for range or -1 for transformIndex, are the record's defaults, so changing a
  // default means changing the row. Exact float comparison is fine for them because an ignored key
  // leaves the default untouched by any arithmetic.
  static const std::vector<Member> members = {
      // Top level.
      {R"({"sceneTransform": $})", Kind::kObject, 0, [](C c) { return IsIdentity(c.sceneTransform); }},
      {R"({"sceneTransform2": $})", Kind::kObject, 0, [](C c) { return IsIdentity(c.sceneTransform2); }},
      {R"({"leftEye": $})", Kind::kList, 0, [](C c) { return c.leftEye.empty(); }},
      {R"({"rightEye": $})", Kind::kList, 0, [](C c) { return c.rightEye.empty(); }},
      {R"({"bsConfigSetNew": $})", Kind::kList, 0, [](C c) { return c.bsConfigSet.empty(); }},
      {R"({"bsConfigSet": $})", Kind::kList, 0, [](C c) { return c.bsConfigSet.empty(); }},
      {R"({"boneConfigSet": $})", Kind::kList, 0, [](C c) { return c.boneConfigSet.empty(); }},
      {R"({"modelTransform": $})", Kind::kObject, 0, [](C c) { return !c.hasModelTransform; }},
      {R"({"viewTransformHorizontal": $, "viewTransformVertical": {}})", Kind::kObject, 0,
       [](C c) { return !c.hasViewTransform; }},
      {R"({"viewTransformHorizontalNew": {}, "viewTransformVerticalNew": $})", Kind::kObject, 0,
       [](C c) { return !c.hasViewTransform; }},
      {R"({"viewTransformHorizontal": {}, "viewTransformVertical": {},
           "viewTransformHorizontalForBody": $, "viewTransformVerticalForBody": {"translation": [1, 0, 0]}})",
       Kind::kObject, 0, [](C c) { return IsIdentity(c.viewTransformVerticalForBody); }},
      {R"({"viewTransformHorizontal": {}, "viewTransformVertical": {},
           "viewTransformHorizontalForBody": {"resourceType": $, "exclusionIndex": []},
           "viewTransformVerticalForBody": {}})",
       Kind::kList, 0, [](C c) { return c.bodyResourceType.empty(); }},
      {R"({"viewTransformHorizontal": {}, "viewTransformVertical": {},
           "viewTransformHorizontalForBody": {"resourceType": [], "exclusionIndex": $},
           "viewTransformVerticalForBody": {}})",
       Kind::kList, 0, [](C c) { return c.bodyExclusionIndex.empty(); }},
      {R"({"projTransformNew": $})", Kind::kObject, 0, [](C c) { return !c.hasProjTransform; }},
      {R"({"projTransform": $})", Kind::kObject, 0, [](C c) { return !c.hasProjTransform; }},
      {R"({"cameraForThumbnail": $})", Kind::kObject, 0, [](C c) { return !c.hasThumbnailCamera; }},
      {R"({"cameraForThumbnail": {"viewTransformForThumbnail": $, "projTransformForThumbnail": {}}})", Kind::kObject, 0,
       [](C c) { return !c.hasThumbnailCamera; }},
      {R"({"cameraForThumbnail2": {"viewTransformForThumbnail2": {}, "projTransformForThumbnail2": $}})", Kind::kObject,
       0, [](C c) { return !c.hasThumbnailCamera2; }},
      {R"({"sceneLights": $})", Kind::kList, 0, [](C c) { return c.sceneLights.empty(); }},
      {R"({"animationConfigSet": $})", Kind::kList, 0, [](C c) { return c.animationConfigSet.empty(); }},
      {R"({"textureConfig": $})", Kind::kList, 0, [](C c) { return c.textureConfig.empty(); }},
      {R"({"shapeConfig": $})", Kind::kObject, 0, [](C c) { return c.shapeConfig.resourceType.empty(); }},
      {R"({"colorReplacing": $})", Kind::kObject, 0, [](C c) { return c.colorReplacing.meshIndex.empty(); }},
      {R"({"springSkeletons": $})", Kind::kList, 0, [](C c) { return c.springSkeletons.empty(); }},
      {R"({"style": $})", Kind::kList, 0, [](C c) { return c.style.empty(); }},
      {R"({"activeCameras": $})", Kind::kList, 0, [](C c) { return c.activeCameras.empty(); }},
      {R"({"mergeTargetResourceType": $})", Kind::kString, 0, [](C c) { return c.mergeTargetResourceType.empty(); }},
      {R"({"morphTargetAnimationLinkages": $})", Kind::kList, 0,
       [](C c) { return c.morphTargetAnimationLinkages.empty(); }},
      {R"({"bsDTConfig": $})", Kind::kList, 0, [](C c) { return c.bsDTConfig.empty(); }},
      {R"({"bsWeightSync": $})", Kind::kObject, 0, [](C c) { return c.bsWeightSync.meshIndex.empty(); }},
      {R"({"bsWeightProcess": $})", Kind::kList, 0, [](C c) { return c.bsWeightProcess.empty(); }},
      {R"({"meshTransform": $})", Kind::kList, 0, [](C c) { return c.meshTransform.empty(); }},
      {R"({"controllerMapConfig": $})", Kind::kList, 0, [](C c) { return c.controllerMapConfig.empty(); }},
      // Transform keys.
      {R"({"sceneTransform": {"scale": $}})", Kind::kFloat3, 0, [](C c) { return IsIdentity(c.sceneTransform); }},
      {R"({"sceneTransform": {"translation": $}})", Kind::kFloat3, 0, [](C c) { return IsIdentity(c.sceneTransform); }},
      {R"({"sceneTransform": {"rotate": $}})", Kind::kFloat4, 0, [](C c) { return IsIdentity(c.sceneTransform); }},
      {R"({"sceneTransform": {"rotation": $}})", Kind::kFloat4, 0, [](C c) { return IsIdentity(c.sceneTransform); }},
      {R"({"sceneTransform": {"matrix": $}})", Kind::kFloat16, 0, [](C c) { return IsIdentity(c.sceneTransform); }},
      // Blendshape sets and maps.
      {R"({"bsConfigSet": [{"meshIndex": $, "bsMap": []}]})", Kind::kList, 0,
       [](C c) { return c.bsConfigSet.empty() || c.bsConfigSet[0].meshIndex.empty(); }},
      {R"({"bsConfigSet": [{"meshIndex": [], "bsMap": $}]})", Kind::kList, 0,
       [](C c) { return c.bsConfigSet.empty() || c.bsConfigSet[0].bsMap.empty(); }},
      {R"({"bsConfigSet": [{"meshIndex": [], "bsMap": [], "lipSyncBlendScale": $}]})", Kind::kList, 0,
       [](C c) { return c.bsConfigSet.empty() || c.bsConfigSet[0].lipSyncBlendScale.empty(); }},
      {R"({"bsConfigSet": [{"meshIndex": [], "bsMap": [{"name": $, "operation": 1, "trackName": [], "coef": []}]}]})",
       Kind::kString, kConfigBsMapMissingKey, [](C c) { return c.bsConfigSet[0].bsMap[0].name.empty(); }},
      {R"({"bsConfigSet": [{"meshIndex": [], "bsMap": [{"name": "n", "operation": $, "trackName": [], "coef": []}]}]})",
       Kind::kUInt, kConfigBsMapMissingKey, [](C c) { return c.bsConfigSet[0].bsMap[0].operation == 1; }},
      {R"({"bsConfigSet": [{"meshIndex": [], "bsMap": [{"name": "n", "operation": 1, "trackName": $, "coef": []}]}]})",
       Kind::kList, 0, [](C c) { return c.bsConfigSet[0].bsMap[0].trackName.empty(); }},
      {R"({"bsConfigSet": [{"meshIndex": [], "bsMap": [{"name": "n", "operation": 1, "trackName": [], "coef": $}]}]})",
       Kind::kList, 0, [](C c) { return c.bsConfigSet[0].bsMap[0].coef.empty(); }},
      // Eyes and bones.
      {R"({"leftEye": [{"meshIndex": $}]})", Kind::kUInt, kConfigEyeMissingMeshIndex,
       [](C c) { return c.leftEye[0].meshIndex == 0; }},
      {R"({"rightEye": [{"meshIndex": $}]})", Kind::kUInt, kConfigEyeMissingMeshIndex,
       [](C c) { return c.rightEye[0].meshIndex == 0; }},
      {R"({"boneConfigSet": [{"semantic": $, "nodeIndex": 1}]})", Kind::kString, kConfigBoneMissingKey,
       [](C c) { return c.boneConfigSet[0].nodeIndex == 0; }},
      {R"({"boneConfigSet": [{"semantic": "NeckBone", "nodeIndex": $}]})", Kind::kInt, kConfigBoneMissingKey,
       [](C c) { return c.boneConfigSet[0].semantic.empty(); }},
      // Weight sync and process.
      {R"({"bsWeightSync": {"meshIndex": $, "syncResourceType": [], "syncMeshIndex": []}})", Kind::kList, 0,
       [](C c) { return c.bsWeightSync.meshIndex.empty(); }},
      {R"({"bsWeightSync": {"meshIndex": [], "syncResourceType": $, "syncMeshIndex": []}})", Kind::kList, 0,
       [](C c) { return c.bsWeightSync.syncResourceType.empty(); }},
      {R"({"bsWeightSync": {"meshIndex": [], "syncResourceType": [], "syncMeshIndex": $}})", Kind::kList, 0,
       [](C c) { return c.bsWeightSync.syncMeshIndex.empty(); }},
      {R"({"bsWeightProcess": [{"meshIndex": $, "bsConfig": []}]})", Kind::kList, 0,
       [](C c) { return c.bsWeightProcess[0].meshIndex.empty(); }},
      {R"({"bsWeightProcess": [{"meshIndex": [], "bsConfig": $}]})", Kind::kList, 0,
       [](C c) { return c.bsWeightProcess[0].bsConfig.empty(); }},
      {R"({"bsWeightProcess": [{"meshIndex": [], "bsConfig": [{"name": $}]}]})", Kind::kString, 0,
       [](C c) { return c.bsWeightProcess[0].bsConfig[0].target.empty(); }},
      {R"({"bsWeightProcess": [{"meshIndex": [], "bsConfig": [{"method": $}]}]})", Kind::kUInt, 0,
       [](C c) { return c.bsWeightProcess[0].bsConfig[0].kind == 0; }},
      {R"({"bsWeightProcess": [{"meshIndex": [], "bsConfig": [{"relatedBSNames": $}]}]})", Kind::kList, 0,
       [](C c) { return c.bsWeightProcess[0].bsConfig[0].sources.empty(); }},
      {R"({"bsWeightProcess": [{"meshIndex": [], "bsConfig": [{"coef": $}]}]})", Kind::kList, 0,
       [](C c) { return c.bsWeightProcess[0].bsConfig[0].values.empty(); }},
      // Controllers and pose parts.
      {R"({"controllerMapConfig": [{"name": $}]})", Kind::kString, 0,
       [](C c) { return c.controllerMapConfig[0].name.empty(); }},
      {R"({"controllerMapConfig": [{"jointsNeg": $}]})", Kind::kList, 0,
       [](C c) { return c.controllerMapConfig[0].negative.joints.empty(); }},
      {R"({"controllerMapConfig": [{"blendshapesNeg": $}]})", Kind::kList, 0,
       [](C c) { return c.controllerMapConfig[0].negative.blendshapes.empty(); }},
      {R"({"controllerMapConfig": [{"jointsPos": $}]})", Kind::kList, 0,
       [](C c) { return c.controllerMapConfig[0].positive.joints.empty(); }},
      {R"({"controllerMapConfig": [{"blendshapesPos": $}]})", Kind::kList, 0,
       [](C c) { return c.controllerMapConfig[0].positive.blendshapes.empty(); }},
      {R"({"controllerMapConfig": [{"jointsPos": [{"name": $}]}]})", Kind::kString, 0,
       [](C c) { return c.controllerMapConfig[0].positive.joints[0].name.empty(); }},
      {R"({"controllerMapConfig": [{"blendshapesPos": [{"targetName": $, "weight": 1}]}]})", Kind::kString, 0,
       [](C c) { return c.controllerMapConfig[0].positive.blendshapes[0].weight == 0; }},
      {R"({"controllerMapConfig": [{"blendshapesPos": [{"targetName": "t", "weight": $}]}]})", Kind::kNumber, 0,
       [](C c) { return c.controllerMapConfig[0].positive.blendshapes[0].targetName.empty(); }},
      // Linkages.
      {R"({"morphTargetAnimationLinkages": [{"resourceType": $, "animationName": "a", "animationChannels": [],
                                             "meshIndex": []}]})",
       Kind::kString, 0, [](C c) { return c.morphTargetAnimationLinkages[0].animationName.empty(); }},
      {R"({"morphTargetAnimationLinkages": [{"resourceType": "r", "animationName": $, "animationChannels": [],
                                             "meshIndex": []}]})",
       Kind::kString, 0, [](C c) { return c.morphTargetAnimationLinkages[0].resourceType.empty(); }},
      {R"({"morphTargetAnimationLinkages": [{"resourceType": "r", "animationName": "a", "animationChannels": $,
                                             "meshIndex": []}]})",
       Kind::kList, 0, [](C c) { return c.morphTargetAnimationLinkages[0].animationChannels.empty(); }},
      {R"({"morphTargetAnimationLinkages": [{"resourceType": "r", "animationName": "a", "animationChannels": [],
                                             "meshIndex": $}]})",
       Kind::kList, 0, [](C c) { return c.morphTargetAnimationLinkages[0].meshIndex.empty(); }},
      // Lights.
      {R"({"sceneLights": [{"type": $, "name": "n"}]})", Kind::kString, 0,
       [](C c) { return c.sceneLights[0].type == kConfigLightNone; }},
      {R"({"sceneLights": [{"name": $}]})", Kind::kString, 0, [](C c) { return c.sceneLights[0].name.empty(); }},
      {R"({"sceneLights": [{"color": $}]})", Kind::kFloat3, 0,
       [](C c) { return c.sceneLights[0].color == 0xFF000000u; }},
      {R"({"sceneLights": [{"intensity": $}]})", Kind::kNumber, 0,
       [](C c) { return c.sceneLights[0].intensity == 1.0f; }},
      {R"({"sceneLights": [{"range": $}]})", Kind::kNumber, 0, [](C c) { return c.sceneLights[0].range == 10.0f; }},
      {R"({"sceneLights": [{"type": "spot", "spot": $}]})", Kind::kObject, 0,
       [](C c) { return c.sceneLights[0].innerConeAngle == 0.942f; }},
      {R"({"sceneLights": [{"type": "spot", "spot": {"innerConeAngle": $}}]})", Kind::kNumber, 0,
       [](C c) { return c.sceneLights[0].innerConeAngle == 0.942f; }},
      {R"({"sceneLights": [{"type": "spot", "spot": {"outerConeAngle": $}}]})", Kind::kNumber, 0,
       [](C c) { return c.sceneLights[0].outerConeAngle == 1.178f; }},
      // Camera presets and mesh transforms.
      {R"({"activeCameras": [{"types": $}]})", Kind::kList, 0, [](C c) { return c.activeCameras[0].types.empty(); }},
      {R"({"activeCameras": [{"timegap": $}]})", Kind::kNumber, 0,
       [](C c) { return c.activeCameras[0].timegap == 0.05f; }},
      {R"({"activeCameras": [{"viewTransformHorizontal": $}]})", Kind::kObject, 0,
       [](C c) { return IsIdentity(c.activeCameras[0].viewTransformHorizontal); }},
      {R"({"activeCameras": [{"viewTransformVertical": $}]})", Kind::kObject, 0,
       [](C c) { return IsIdentity(c.activeCameras[0].viewTransformVertical); }},
      {R"({"meshTransform": [{"transformIndex": $}]})", Kind::kInt, 0,
       [](C c) { return c.meshTransform[0].transformIndex == -1; }},
      {R"({"meshTransform": [{"meshIndex": $}]})", Kind::kInt, 0,
       [](C c) { return c.meshTransform[0].meshIndex == -1; }},
      {R"({"meshTransform": [{"associatedResourceType": $}]})", Kind::kString, 0,
       [](C c) { return c.meshTransform[0].associatedResourceType.empty(); }},
      {R"({"meshTransform": [{"chooseTransformIndex": $}]})", Kind::kList, 0,
       [](C c) { return c.meshTransform[0].chooseTransformIndex.empty(); }},
      // Animation sections.
      {R"({"animationConfigSet": [{"sectionName": $, "trackName": "t", "animationIndex": 0, "startTime": 0,
                                   "endTime": 1}]})",
       Kind::kString, kConfigAnimationSectionMissingKey, [](C c) { return c.animationConfigSet[0].trackName.empty(); }},
      {R"({"animationConfigSet": [{"sectionName": "s", "trackName": $, "animationIndex": 0, "startTime": 0,
                                   "endTime": 1}]})",
       Kind::kString, kConfigAnimationSectionMissingKey,
       [](C c) { return c.animationConfigSet[0].sectionName.empty(); }},
      {R"({"animationConfigSet": [{"sectionName": "s", "trackName": "t", "animationIndex": $, "startTime": 0,
                                   "endTime": 1}]})",
       Kind::kInt, kConfigAnimationSectionMissingKey, [](C c) { return c.animationConfigSet[0].animationIndex == -1; }},
      {R"({"animationConfigSet": [{"sectionName": "s", "trackName": "t", "animationIndex": 0, "startTime": $,
                                   "endTime": 1}]})",
       Kind::kNumber, kConfigAnimationSectionMissingKey, [](C c) { return c.animationConfigSet[0].endTime == 0; }},
      {R"({"animationConfigSet": [{"sectionName": "s", "trackName": "t", "animationIndex": 0, "startTime": 0,
                                   "endTime": $}]})",
       Kind::kNumber, kConfigAnimationSectionMissingKey,
       [](C c) { return c.animationConfigSet[0].sectionName.empty(); }},
      {"{\"animationConfigSet\": [{" SECTION_NEEDS ", \"animationName\": $}]}", Kind::kString, 0,
       [](C c) { return c.animationConfigSet[0].animationName.empty(); }},
      {"{\"animationConfigSet\": [{" SECTION_NEEDS ", \"morphTargetWeightFusionMode\": $}]}", Kind::kString, 0,
       [](C c) { return c.animationConfigSet[0].morphTargetWeightFusionMode == 0; }},
      {"{\"animationConfigSet\": [{" SECTION_NEEDS ", \"jointFusionMode\": $}]}", Kind::kString, 0,
       [](C c) { return c.animationConfigSet[0].jointFusionMode == 0; }},
      {"{\"animationConfigSet\": [{" SECTION_NEEDS ", \"triggerCountValue\": $}]}", Kind::kInt, 0,
       [](C c) { return c.animationConfigSet[0].triggerCountValue == 0; }},
      {"{\"animationConfigSet\": [{" SECTION_NEEDS ", \"mutexSectionName\": $}]}", Kind::kList, 0,
       [](C c) { return c.animationConfigSet[0].mutexSectionName.empty(); }},
      // Textures, shapes, colours, styles.
      {R"({"textureConfig": [{"resourceType": $}]})", Kind::kList, 0,
       [](C c) { return c.textureConfig[0].resourceType.empty() && c.textureConfig[0].typeState.empty(); }},
      {R"({"textureConfig": [{"meshIndex": $}]})", Kind::kList, 0,
       [](C c) { return c.textureConfig[0].meshIndex.empty(); }},
      {R"({"textureConfig": [{"primitiveIndex": $}]})", Kind::kList, 0,
       [](C c) { return c.textureConfig[0].primitiveIndex.empty(); }},
      {R"({"shapeConfig": {"resourceType": $}})", Kind::kList, 0,
       [](C c) { return c.shapeConfig.resourceType.empty(); }},
      {R"({"colorReplacing": {"meshIndex": $}})", Kind::kList, 0,
       [](C c) { return c.colorReplacing.meshIndex.empty(); }},
      {R"({"colorReplacing": {"primitiveIndex": $}})", Kind::kList, 0,
       [](C c) { return c.colorReplacing.primitiveIndex.empty(); }},
      {R"({"style": [{"styleIndex": $}]})", Kind::kUInt, 0, [](C c) { return c.style[0].styleIndex == 0; }},
      {R"({"style": [{"meshIndex": $}]})", Kind::kList, 0, [](C c) { return c.style[0].meshIndex.empty(); }},
      {R"({"style": [{"requiredResourceType": $}]})", Kind::kList, 0,
       [](C c) { return c.style[0].requiredResourceType.empty(); }},
      {R"({"style": [{"requiredStyleIndex": $}]})", Kind::kList, 0,
       [](C c) { return c.style[0].requiredStyleIndex.empty(); }},
      // Spring skeletons.
      {R"({"springSkeletons": [{"name": $, "jointMasses": [], "rootJointName": "r"}]})", Kind::kString, 0,
       [](C c) { return c.springSkeletons[0].rootJointName.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": $, "rootJointName": "r"}]})", Kind::kList, 0,
       [](C c) { return c.springSkeletons[0].rootJointName.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": $}]})", Kind::kString, 0,
       [](C c) { return c.springSkeletons[0].name.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r", "springs": $}]})", Kind::kList, 0,
       [](C c) { return c.springSkeletons[0].springs.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r", "scaleMappingFactor": $}]})",
       Kind::kNumber, 0, [](C c) { return c.springSkeletons[0].scaleMappingFactor == -1.0f; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r", "sphereColliders": $}]})",
       Kind::kList, 0, [](C c) { return c.springSkeletons[0].sphereColliders.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r", "gravityAcceleration": $}]})",
       Kind::kFloat3, 0, [](C c) { return c.springSkeletons[0].gravityAcceleration.y == 0; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r", "globalRestCoefficient": $}]})",
       Kind::kNumber, 0, [](C c) { return c.springSkeletons[0].globalRestCoefficient == 0.05f; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
                                "globalDampingCoefficient": $}]})",
       Kind::kNumber, 0, [](C c) { return c.springSkeletons[0].globalDampingCoefficient == 0.05f; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
                                "globalSpringCoefficient": $}]})",
       Kind::kNumber, 0, [](C c) { return c.springSkeletons[0].globalSpringCoefficient == 1.0f; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r", "intervalLength": $}]})",
       Kind::kNumber, 0, [](C c) { return c.springSkeletons[0].intervalLength == -1.0f; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [{"jointName": $, "pinned": true}], "rootJointName": "r"}]})",
       Kind::kString, 0, [](C c) { return !c.springSkeletons[0].jointMasses[0].pinned; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [{"jointName": "j", "pinned": $}], "rootJointName": "r"}]})",
       Kind::kBool, 0, [](C c) { return !c.springSkeletons[0].jointMasses[0].pinned; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
                                "springs": [{"jointNameA": $, "jointNameB": "b"}]}]})",
       Kind::kString, 0, [](C c) { return c.springSkeletons[0].springs[0].jointNameB.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
                                "springs": [{"jointNameA": "a", "jointNameB": $}]}]})",
       Kind::kString, 0, [](C c) { return c.springSkeletons[0].springs[0].jointNameA.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
           "sphereColliders": [{"centerPosition": $, "radius": 1, "bindJointName": "b"}]}]})",
       Kind::kFloat3, 0, [](C c) { return c.springSkeletons[0].sphereColliders[0].radius == 0; }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
           "sphereColliders": [{"centerPosition": [1, 1, 1], "radius": $, "bindJointName": "b"}]}]})",
       Kind::kNumber, 0, [](C c) { return c.springSkeletons[0].sphereColliders[0].bindJointName.empty(); }},
      {R"({"springSkeletons": [{"name": "n", "jointMasses": [], "rootJointName": "r",
           "sphereColliders": [{"centerPosition": [1, 1, 1], "radius": 1, "bindJointName": $}]}]})",
       Kind::kString, 0, [](C c) { return c.springSkeletons[0].sphereColliders[0].radius == 0; }},
      // Eyelid deformation transfer.
      {R"({"bsDTConfig": [{"meshIndex": $, "primitiveIndex": 1, "dtBSName": [], "mirrorDTBSName": [],
                           "shapesBSName": [], )" SUBMESH "}]}",
       Kind::kUInt, 0, [](C c) { return c.bsDTConfig[0].primitiveIndex == 0; }},
      {R"({"bsDTConfig": [{"meshIndex": 1, "primitiveIndex": $, "dtBSName": [], "mirrorDTBSName": [],
                           "shapesBSName": [], )" SUBMESH "}]}",
       Kind::kUInt, 0, [](C c) { return c.bsDTConfig[0].meshIndex == 0; }},
      {R"({"bsDTConfig": [{"meshIndex": 1, "primitiveIndex": 1, "dtBSName": $, "mirrorDTBSName": [],
                           "shapesBSName": [], )" SUBMESH "}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].dtBSName.empty(); }},
      {R"({"bsDTConfig": [{"meshIndex": 1, "primitiveIndex": 1, "dtBSName": [], "mirrorDTBSName": $,
                           "shapesBSName": [], )" SUBMESH "}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].mirrorDTBSName.empty(); }},
      {R"({"bsDTConfig": [{"meshIndex": 1, "primitiveIndex": 1, "dtBSName": [], "mirrorDTBSName": [],
                           "shapesBSName": $, )" SUBMESH "}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].shapesBSName.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", \"subMeshInfo\": $}]}", Kind::kObject, 0,
       [](C c) { return c.bsDTConfig[0].meshIndex == 0; }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", \"subMeshInfo\": {\"triangles\": $, \"vertextIndices\": []}}]}", Kind::kList,
       0, [](C c) { return c.bsDTConfig[0].subMeshInfo.triangles.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", \"subMeshInfo\": {\"triangles\": [], \"vertextIndices\": $}}]}", Kind::kList,
       0, [](C c) { return c.bsDTConfig[0].subMeshInfo.vertexIndices.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS
       ", \"subMeshInfo\": {\"triangles\": [], \"vertextIndices\": [], \"mirrorVertextIndices\": $}}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].subMeshInfo.mirrorVertexIndices.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH ", \"constraintsList\": $}]}", Kind::kList, 0,
       [](C c) { return c.bsDTConfig[0].constraintsList.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH ", \"constraintsList\": [$]}]}", Kind::kList, 0,
       [](C c) { return c.bsDTConfig[0].constraintsList[0].empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH ", \"constraintsList\": [[{\"type\": $, \"indices\": [1]}]]}]}",
       Kind::kString, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].indices.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH
       ", \"constraintsList\": [[{\"type\": \"fixed\", \"weight\": $, \"indices\": []}]]}]}",
       Kind::kNumber, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].weight == 0; }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH
       ", \"constraintsList\": [[{\"type\": \"fixed\", \"indices\": $}]]}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].indices.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH
       ", \"constraintsList\": [[{\"type\": \"fixed\", \"indices\": [], \"fixedVertexTolerance\": $}]]}]}",
       Kind::kNumber, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].fixedVertexTolerance == 0.001f; }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH
       ", \"constraintsList\": [[{\"type\": \"eyeLidPoint\", \"indices\": [], \"curve\": $}]]}]}",
       Kind::kObject, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].curveIndices.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH
       ", \"constraintsList\": [[{\"type\": \"eyeLidPoint\", \"indices\": [], \"curve\": {\"cornersIndices\": $, "
       "\"curveIndices\": [1]}}]]}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].cornersIndices.empty(); }},
      {"{\"bsDTConfig\": [{" DT_NEEDS ", " SUBMESH
       ", \"constraintsList\": [[{\"type\": \"eyeLidPoint\", \"indices\": [], \"curve\": {\"cornersIndices\": [0, 1], "
       "\"curveIndices\": $}}]]}]}",
       Kind::kList, 0, [](C c) { return c.bsDTConfig[0].constraintsList[0][0].curveIndices.empty(); }},
  };
  // Hands out the one shared table as const, so callers can walk it without copying its function
  // objects and can't alter it for one another.
  return members;
}

// Puts a sample into a template. The replacement is purely textual, so the value takes on the
// meaning of its surroundings: inside [$], the sample [] becomes a list holding an empty list. The
// template must contain a $, and only the first is replaced; a second one would stay in the text
// and break the JSON.
std::string Substitute(const char* tmpl, const char* value) {
  std::string s = tmpl;
  // Without a $ this is npos. Adding 1 below would then wrap around to 0, and the template would
  // appear twice with the value in between, which is no longer one JSON document and would be
  // reported by ParseJson.
  const size_t at = s.find('$');
  // For {"style": $} and the value 3, the $ is at index 10: the first part is the ten characters
  // before it, and the second part starts at index 11 with the closing brace, giving {"style": 3}.
  return s.substr(0, at) + value + s.substr(at + 1);
}

// Runs the full cross product of members and samples, parsing a separate document for each pair. A
// matching type only has to produce a known result code, whereas a mismatch must produce one exact
// code and leave the default in place. All checks are non-fatal, so one run lists every failing
// pair and not just the first.
TEST(AvatarConfigTypesTest, EveryMemberWithEveryJsonType) {
  // Adding a row to the table is enough to have it tried with all samples; nothing here depends on
  // which member it is.
  for (const Member& m : Members()) {
    for (const Sample& sample : kSamples) {
      // The text is kept in a named variable because it serves both the parser and the failure
      // trace.
      const std::string json = Substitute(m.json, sample.json);
      // Tied to the inner loop's scope, so a failure shows the JSON of the current pair and not of
      // earlier ones. Without it, the shared checks below would not say which member or sample
      // failed.
      SCOPED_TRACE(json);
      // Every template and sample is meant to form valid JSON, so a parse failure here points at a
      // mistake in the table and not at the reader.
      rapidjson::Document doc = ParseJson(json);
      // Must be created anew for each pair. The untouched checks compare against default values,
      // and a value stored by an earlier accepted sample, such as 3 in styleIndex, would make the
      // next rejected one fail.
      AvatarConfig config;
      // The record is examined even when this returns an error, so what the reader leaves behind
      // on failure is part of what is tested. Both flags stay false for all pairs.
      const int32_t result = ParseAvatarConfig(doc, &config, false, false);
      // The untouched check is skipped for a matching type because it has no single right answer
      // there: [] for leftEye is accepted and still leaves the list empty, while 3 for styleIndex
      // changes the field.
      if (Accepts(m.kind, sample)) {
        // The right type; what its elements make of it is the business of
        // the element and list tests, so only a known result is required.
        EXPECT_TRUE(result == kConfigOk || result == kConfigNotArray || result == kConfigBadFloatArray ||
                    result == kConfigBsMapMissingKey || result == kConfigBsConfigSetMissingKey ||
                    result == kConfigEyeMissingMeshIndex || result == kConfigBoneMissingKey ||
                    result == kConfigAnimationSectionMissingKey)
            << result;
        // Leaves before the strict checks, which would otherwise demand an error or a default from
        // a value that was rightly accepted.
        continue;
      }
      // Worked out from the kind first and the row second. With 3.0 for nodeIndex, kInt refuses
      // the sample and the expected result is kConfigBoneMissingKey. With 3 for a style's
      // meshIndex, the kind is kList, so it is kConfigNotArray and the row's 0 is ignored.
      const int32_t expected = RejectResult(m.kind, m.absent_result);
      // An exact match is needed, since a different error code would mean that the reader stopped
      // at another key than the one being tested.
      EXPECT_EQ(result, expected);
      // The result can't show this by itself: for an optional member it is 0 both when the value
      // is ignored and when it is converted and stored. With 3.5 for styleIndex, the call must
      // return 0 and the field must still be 0, not 3.
      EXPECT_TRUE(m.untouched(config));
    }
  }
}

}  // namespace
}  // namespace brx
