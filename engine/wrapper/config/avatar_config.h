#pragma once

// The avatar configuration of one model, as read from the configuration
// object of its glTF JSON, and the readers that fill it.
//
// The readers only read: names and indices are stored as written and are
// resolved, checked and used by the binding and frame code. Every reader
// returns 0 or one of the small negative results below (they are not engine
// error codes). A non-zero result ends the whole reading at once; what was
// read before it stays filled, everything after it keeps its defaults.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deformation_transfer/dt_constraint_config.h"
#include "deformation_transfer/sub_mesh_info.h"
#include "engine/components/mesh_component.h"
#include "engine/math/mat4.h"
#include "engine/math/transform.h"
#include "engine/math/vec3.h"
#include "engine/util/rapidjson.h"

namespace dt {
class EyeDTService;
}  // namespace dt

namespace brx {

class Texture;
class SceneComponent;
class MorphTargetAnimationTrack;
class AnimationComponent;

// Reader results.
inline constexpr int32_t kConfigOk = 0;
// A value that must be an array (of any length) is not one.
inline constexpr int32_t kConfigNotArray = -277;
// A value that must be an array of exactly 3, 4 or 16 numbers is not one.
inline constexpr int32_t kConfigBadFloatArray = -289;
// A "bsMap" entry lacks "name", "operation", "trackName" or "coef".
inline constexpr int32_t kConfigBsMapMissingKey = -494;
// A "bsConfigSetNew"/"bsConfigSet" entry lacks "meshIndex" or "bsMap".
inline constexpr int32_t kConfigBsConfigSetMissingKey = -509;
// A "leftEye"/"rightEye" entry lacks "meshIndex".
inline constexpr int32_t kConfigEyeMissingMeshIndex = -523;
// A "boneConfigSet" entry lacks "semantic" or "nodeIndex".
inline constexpr int32_t kConfigBoneMissingKey = -536;
// An animation section lacks one of its five required keys.
inline constexpr int32_t kConfigAnimationSectionMissingKey = -553;
// The record to fill is null.
inline constexpr int32_t kConfigNullRecord = -1;
// Memory ran out while the record was filled.
inline constexpr int32_t kConfigOutOfMemory = -2;
// A rapidjson precondition failed while the record was filled (a value of
// a type the reader did not expect reached a getter).
inline constexpr int32_t kConfigBadJsonValue = -3;

// Flags for every parse of configuration text.
inline constexpr unsigned kConfigJsonParseFlags = kJsonParseFlags;

// Bits of the kind of a pose joint: which parts of its transform it sets.
inline constexpr uint32_t kTransformKindTranslation = 1;
inline constexpr uint32_t kTransformKindScale = 2;
inline constexpr uint32_t kTransformKindRotation = 4;
inline constexpr uint32_t kTransformKindMatrix = 255;

// Light types of "sceneLights" entries.
inline constexpr uint32_t kConfigLightAmbient = 0;
inline constexpr uint32_t kConfigLightDirectional = 1;
inline constexpr uint32_t kConfigLightSpot = 2;
inline constexpr uint32_t kConfigLightPoint = 3;
inline constexpr uint32_t kConfigLightNone = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Blendshape channels, eyes, bones, weight rules, controllers, linkages.

// The "operation" of a "bsMap" entry: how its input channels c0, c1, c2
// (and its "coef") give the weight. Any other value gives 0.
inline constexpr uint32_t kBsMapCopy = 1;             // c0
inline constexpr uint32_t kBsMapMax = 2;              // max(c0, c1)
inline constexpr uint32_t kBsMapRamp = 3;             // ramp(coef; c0)
inline constexpr uint32_t kBsMapRampOfMax = 4;        // ramp(coef; max(c0, c1))
inline constexpr uint32_t kBsMapDifference = 5;       // c0 - c1
inline constexpr uint32_t kBsMapUpperHalf = 6;        // 0 below 0.5, then 2 c0 - 1
inline constexpr uint32_t kBsMapTent = 7;             // 2 c0 up to 0.5, then 2 - 2 c0
inline constexpr uint32_t kBsMapMaxOfScaledSum = 8;   // max(c0, coef0 coef1 (c1 + c2))
inline constexpr uint32_t kBsMapRampOfScaledSum = 9;  // ramp(coef1, 1, 1, 1; max(c0, coef0 (c1 + c2)))

// One "bsMap" entry: a morph target driven by input channels.
struct BsMapEntry {
  std::string name;
  uint32_t operation = kBsMapCopy;
  std::vector<std::string> trackName;
  std::vector<float> coef;
  // Bound later: the morph target's index in its mesh, and per trackName the
  // channel position (-1 when the name is no channel).
  int32_t boundIndex = -1;
  std::vector<int32_t> boundChannels;
};

// One "bsConfigSetNew"/"bsConfigSet" entry.
struct BsConfigSet {
  std::vector<uint32_t> meshIndex;
  std::vector<BsMapEntry> bsMap;
  std::vector<float> lipSyncBlendScale;
};

// One "leftEye"/"rightEye" entry.
struct EyeConfig {
  uint32_t meshIndex = 0;
  Transform transform;
};

// One "boneConfigSet" entry.
struct BoneConfig {
  std::string semantic;
  int32_t nodeIndex = 0;
  Transform transform;
  // Bound later: 1 "NeckBone", 2 "SpineBone", -1 other; the node's matrix.
  int32_t semanticId = -1;
  Mat4 boundMatrix = Mat4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
};

// The "bsWeightSync" object.
struct BsWeightSyncConfig {
  std::vector<int32_t> meshIndex;
  std::vector<std::string> syncResourceType;
  std::vector<int32_t> syncMeshIndex;
};

// One "bsWeightProcess" entry.
struct BsWeightProcessConfig {
  std::vector<int32_t> meshIndex;
  std::vector<MorphRule> bsConfig;
};

// One joint of a pose preset.
struct PoseJoint {
  std::string name;
  Transform transform;
  // The kTransformKind* bits of the transform keys the joint object holds.
  uint32_t kind = 0;
};

// One blendshape weight of a pose preset.
struct PoseBlendshape {
  std::string targetName;
  float weight = 0.0f;
};

struct PosePreset {
  std::vector<PoseJoint> joints;
  std::vector<PoseBlendshape> blendshapes;
  // Set by the request code for pose-preset files; empty otherwise.
  std::string presetIndex;
};

// One "controllerMapConfig" entry: a named controller between two presets.
struct ControllerMapConfig {
  std::string name;
  PosePreset negative;
  PosePreset positive;
};

// One "morphTargetAnimationLinkages" entry.
struct MorphTargetAnimationLinkage {
  std::string resourceType;
  std::string animationName;
  std::vector<uint32_t> animationChannels;
  std::vector<uint32_t> meshIndex;
  // Kept by the per-frame linkage step once the linkage is bound.
  std::vector<std::shared_ptr<MorphTargetAnimationTrack>> boundTracks;
  std::vector<std::shared_ptr<MeshComponent>> boundMeshes;
  // The animation the tracks belong to: a source model loaded again brings
  // new ones, and the linkage is bound to those.
  std::weak_ptr<AnimationComponent> boundAnimation;
};

// ---------------------------------------------------------------------------
// Lights, camera presets, mesh transforms.

// One "sceneLights" entry.
struct SceneLightConfig {
  uint32_t type = kConfigLightNone;
  std::string name;
  // 0xFF000000 | red | green << 8 | blue << 16.
  uint32_t color = 0xFF000000u;
  float intensity = 1.0f;
  float range = 10.0f;
  float innerConeAngle = 0.942f;
  float outerConeAngle = 1.178f;
  Transform transform;
};

// One "activeCameras" entry.
struct ActiveCameraConfig {
  std::vector<std::string> types;
  float timegap = 0.05f;
  Transform viewTransformHorizontal;
  Transform viewTransformVertical;
};

// One "meshTransform" entry.
struct MeshTransformConfig {
  int32_t transformIndex = -1;
  int32_t meshIndex = -1;
  Transform transform;
  std::string associatedResourceType;
  std::vector<int32_t> chooseTransformIndex;
};

// ---------------------------------------------------------------------------
// Animation sections.

struct AnimationSection {
  std::string sectionName;
  std::string trackName;
  std::string animationName;
  int32_t animationIndex = -1;
  float startTime = 0.0f;
  float endTime = 0.0f;
  // 0 "Cover" (replace), 1 "Add".
  uint32_t morphTargetWeightFusionMode = 0;
  uint32_t jointFusionMode = 0;
  int32_t triggerCountValue = 0;
  std::vector<std::string> mutexSectionName;
  // Bound and kept by the binding and frame code.
  int32_t channelIndex = -1;
  int32_t clipIndex = -1;
  uint32_t idleFrameCount = 0;
  bool active = false;
};

// ---------------------------------------------------------------------------
// Textures, shape presets, colour replacing, styles.

// One "textureConfig" entry.
struct TextureConfig {
  std::vector<std::string> resourceType;
  std::vector<uint32_t> meshIndex;
  std::vector<uint32_t> primitiveIndex;
  // Kept by the texture passes: one base texture per meshIndex position, one
  // state per resource type (sized by the reader, all 0).
  std::vector<std::shared_ptr<Texture>> baseTextures;
  std::vector<uint32_t> typeState;
  // The blend its meshes show; null while they show their own texture.
  std::shared_ptr<Texture> blendedTexture;
};

// The "shapeConfig" object.
struct AvatarShapeConfig {
  std::vector<std::string> resourceType;
  // Kept by the preset and controller pass.
  std::map<std::string, PosePreset> appliedPresets;
  std::map<std::string, float> appliedControllerValues;
  PosePreset attributeRest;
};

// The "colorReplacing" object.
struct ColorReplacingConfig {
  std::vector<uint32_t> meshIndex;
  std::vector<uint32_t> primitiveIndex;
  // Kept by the colour-replacement pass, one per meshIndex position.
  std::vector<std::shared_ptr<Texture>> baseTextures;
  std::vector<std::shared_ptr<Texture>> recoloredTextures;
};

// One "style" entry.
struct StyleConfig {
  uint32_t styleIndex = 0;
  std::vector<uint32_t> meshIndex;
  std::vector<std::string> requiredResourceType;
  std::vector<int32_t> requiredStyleIndex;
};

// ---------------------------------------------------------------------------
// Spring skeletons and eyelid deformation transfer.

// One "jointMasses" entry.
struct SpringJointConfig {
  std::string jointName;
  bool pinned = false;
  std::shared_ptr<SceneComponent> joint;
};

// One "springs" entry.
struct SpringPairConfig {
  std::string jointNameA;
  std::string jointNameB;
};

// One "sphereColliders" entry.
struct SphereColliderConfig {
  Vec3 centerPosition = Vec3(0.0f, 0.0f, 0.0f);
  float radius = 0.0f;
  std::string bindJointName;
  std::shared_ptr<SceneComponent> bindJoint;
  Vec3 localCenter = Vec3(0.0f, 0.0f, 0.0f);
};

// One "springSkeletons" entry.
struct SpringSkeletonConfig {
  std::string name;
  std::vector<SpringJointConfig> jointMasses;
  std::vector<SpringPairConfig> springs;
  std::string rootJointName;
  float scaleMappingFactor = -1.0f;
  Vec3 gravityAcceleration = Vec3(0.0f, 0.0f, 0.0f);
  float globalRestCoefficient = 0.05f;
  float globalDampingCoefficient = 0.05f;
  float globalSpringCoefficient = 1.0f;
  float intervalLength = -1.0f;
  std::vector<SphereColliderConfig> sphereColliders;
  std::shared_ptr<SceneComponent> rootJoint;
};

// One "bsDTConfig" entry.
struct BsDTConfig {
  uint32_t meshIndex = 0;
  uint32_t primitiveIndex = 0;
  std::vector<std::string> dtBSName;
  std::vector<std::string> mirrorDTBSName;
  std::vector<std::string> shapesBSName;
  std::vector<std::vector<DTConstraintSpec>> constraintsList;
  SubMeshInfo subMeshInfo;
  // Bound and kept by the binding and eyelid code.
  std::vector<int32_t> dtTargetIndex;
  std::vector<int32_t> mirrorTargetIndex;
  std::vector<std::vector<float>> dtTargetDeltas;
  std::vector<uint32_t> shapeTargetIndex;
  std::vector<std::vector<float>> shapeDeltas;
  std::vector<float> sourcePoints;
  std::vector<std::vector<float>> dtTargetPoints;
  std::vector<float> shapeWeights;
  std::vector<bool> dtAvailable;
};

// ---------------------------------------------------------------------------
// The whole configuration of one model.

struct AvatarConfig {
  AvatarConfig();
  // Resets and deletes the eyelid services before the other members go.
  ~AvatarConfig();
  AvatarConfig(const AvatarConfig&) = delete;
  AvatarConfig& operator=(const AvatarConfig&) = delete;

  Transform sceneTransform;
  Transform sceneTransform2;
  Transform modelTransform;
  Transform viewTransformHorizontal;
  Transform viewTransformVertical;
  Transform projTransform;
  Transform viewTransformForThumbnail;
  Transform projTransformForThumbnail;
  Transform viewTransformForThumbnail2;
  Transform projTransformForThumbnail2;
  Transform viewTransformHorizontalForBody;
  Transform viewTransformVerticalForBody;
  std::vector<std::string> bodyResourceType;
  std::vector<std::string> bodyExclusionIndex;
  std::vector<BsConfigSet> bsConfigSet;
  std::vector<EyeConfig> leftEye;
  std::vector<EyeConfig> rightEye;
  std::vector<BoneConfig> boneConfigSet;
  std::vector<SceneLightConfig> sceneLights;
  std::vector<AnimationSection> animationConfigSet;
  std::vector<TextureConfig> textureConfig;
  AvatarShapeConfig shapeConfig;
  ColorReplacingConfig colorReplacing;
  std::vector<SpringSkeletonConfig> springSkeletons;
  std::vector<StyleConfig> style;
  // Not read: every mesh the style entries list, once each in ascending
  // order, and whether the last evaluation of the rules shows it. Gathered
  // once for the bound configuration; the frames only rewrite the flags.
  std::vector<uint32_t> styleMeshes;
  std::vector<uint8_t> styleMeshShown;
  bool styleMeshesGathered = false;
  std::vector<ActiveCameraConfig> activeCameras;
  std::string mergeTargetResourceType;
  std::vector<MorphTargetAnimationLinkage> morphTargetAnimationLinkages;
  std::vector<BsDTConfig> bsDTConfig;
  // Not read: the binding creates one service per bsDTConfig entry, in order.
  std::vector<std::unique_ptr<dt::EyeDTService>> eyeDTServices;
  BsWeightSyncConfig bsWeightSync;
  std::vector<BsWeightProcessConfig> bsWeightProcess;
  std::vector<MeshTransformConfig> meshTransform;
  std::vector<ControllerMapConfig> controllerMapConfig;
  bool hasModelTransform = false;
  bool hasViewTransform = false;
  bool hasProjTransform = false;
  bool hasThumbnailCamera = false;
  bool hasThumbnailCamera2 = false;
};

// ---------------------------------------------------------------------------
// Readers. `json` is a value of the parsed document; a value that is not an
// object is read as an object without members. Output pointers must not be
// null (kConfigNullRecord otherwise). No reader throws.

// Reads a configuration object into a default-constructed record. The
// animation sections come from "animationConfigSetForBuildAvatar" when
// build_avatar is set, else "animationConfigSetForAudioOnly" when audio_only
// is set, else "animationConfigSet".
int32_t ParseAvatarConfig(const rapidjson::Value& json, AvatarConfig* config, bool audio_only, bool build_avatar);

// Applies "scale", "translation", "rotate", "rotation" and "matrix" of an
// object to the transform's current state, in that order. Quaternions are
// used as written (not normalised); "matrix" is adopted exactly.
int32_t ParseTransform(const rapidjson::Value& json, Transform* transform);
// The same; ORs the kTransformKind* bits of each applied key into *kind.
int32_t ParseTransformWithKind(const rapidjson::Value& json, Transform* transform, uint32_t* kind);

// Fixed-length number arrays; the output is written only on success.
int32_t ParseFloat3(const rapidjson::Value& value, float out[3]);
int32_t ParseFloat4(const rapidjson::Value& value, float out[4]);
int32_t ParseFloat16(const rapidjson::Value& value, float out[16]);

// Lists of any length. An element of the wrong type (a number in a string
// list, a fraction or an out-of-range value in an integer list) rejects the
// list like a non-array; the vector is then left as it was.
int32_t ParseStringArray(const rapidjson::Value& value, std::vector<std::string>* out);
int32_t ParseFloatArray(const rapidjson::Value& value, std::vector<float>* out);
int32_t ParseUIntArray(const rapidjson::Value& value, std::vector<uint32_t>* out);
int32_t ParseIntArray(const rapidjson::Value& value, std::vector<int32_t>* out);

// Arrays of records: one record per array element, read by `reader`; the
// first non-zero result of an element is returned at once.
template <typename Record, typename ElementReader>
int32_t ParseArray(const rapidjson::Value& value, std::vector<Record>* out, ElementReader reader) {
  if (out == nullptr) return kConfigNullRecord;
  if (!value.IsArray()) return kConfigNotArray;
  try {
    out->resize(value.Size());
  } catch (...) {
    return kConfigOutOfMemory;
  }
  for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
    const int32_t result = reader(value[i], &(*out)[i]);
    if (result != kConfigOk) return result;
  }
  return kConfigOk;
}

// Element and section readers.
int32_t ParseBsConfigSet(const rapidjson::Value& json, BsConfigSet* out);
int32_t ParseBsMap(const rapidjson::Value& json, BsMapEntry* out);
int32_t ParseEyeConfig(const rapidjson::Value& json, EyeConfig* out);
int32_t ParseBoneConfig(const rapidjson::Value& json, BoneConfig* out);
int32_t ParseBsWeightSync(const rapidjson::Value& json, BsWeightSyncConfig* out);
int32_t ParseBsWeightProcess(const rapidjson::Value& json, BsWeightProcessConfig* out);
int32_t ParseControllerMapConfig(const rapidjson::Value& json, ControllerMapConfig* out);
int32_t ParsePoseJoint(const rapidjson::Value& json, PoseJoint* out);
int32_t ParsePoseBlendshape(const rapidjson::Value& json, PoseBlendshape* out);
int32_t ParseMorphTargetAnimationLinkage(const rapidjson::Value& json, MorphTargetAnimationLinkage* out);
// A pose-preset object: "joints", then "blendshapes".
int32_t ParsePosePreset(const rapidjson::Value& json, PosePreset* out);

int32_t ParseLightConfig(const rapidjson::Value& json, SceneLightConfig* out);
int32_t ParseActiveCamera(const rapidjson::Value& json, ActiveCameraConfig* out);
int32_t ParseMeshTransform(const rapidjson::Value& json, MeshTransformConfig* out);

int32_t ParseAnimationSection(const rapidjson::Value& json, AnimationSection* out);

int32_t ParseTextureConfig(const rapidjson::Value& json, TextureConfig* out);
int32_t ParseShapeConfig(const rapidjson::Value& json, AvatarShapeConfig* out);
int32_t ParseColorReplacingConfig(const rapidjson::Value& json, ColorReplacingConfig* out);
int32_t ParseStyleConfig(const rapidjson::Value& json, StyleConfig* out);

int32_t ParseSpringSkeleton(const rapidjson::Value& json, SpringSkeletonConfig* out);
int32_t ParseSpringJoint(const rapidjson::Value& json, SpringJointConfig* out);
int32_t ParseSpringPair(const rapidjson::Value& json, SpringPairConfig* out);
int32_t ParseSphereCollider(const rapidjson::Value& json, SphereColliderConfig* out);
int32_t ParseBsDTConfig(const rapidjson::Value& json, BsDTConfig* out);

}  // namespace brx
