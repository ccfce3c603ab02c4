// The public readers: null checks and the allocation-failure boundary around
// the readers of config_detail.

#include "engine/wrapper/config/avatar_config_internal.h"

namespace brx {

using config_detail::Guarded;

// The null test runs before Guarded, so a null record gives kConfigNullRecord without the JSON
// being looked at. Both flags go to ReadAvatarConfig unchanged.
int32_t ParseAvatarConfig(const rapidjson::Value& json, AvatarConfig* config, bool audio_only, bool build_avatar) {
  if (config == nullptr) return kConfigNullRecord;
  // The lambda captures by reference, which works because Guarded runs it before returning.
  // Guarded is noexcept, so whatever the reader throws comes back to the caller as a result code.
  return Guarded([&] { return config_detail::ReadAvatarConfig(json, config, audio_only, build_avatar); });
}

int32_t ParseTransform(const rapidjson::Value& json, Transform* transform) {
  if (transform == nullptr) return kConfigNullRecord;
  // The null third argument means this caller gets no kind back; ParseTransformWithKind is the
  // entry point that delivers one.
  return Guarded([&] { return config_detail::ReadTransform(json, transform, nullptr); });
}

int32_t ParseTransformWithKind(const rapidjson::Value& json, Transform* transform, uint32_t* kind) {
  // Both outputs are required here. A null kind is an error in this function, although
  // ReadTransform itself is called with null elsewhere.
  if (transform == nullptr || kind == nullptr) return kConfigNullRecord;
  return Guarded([&] { return config_detail::ReadTransform(json, transform, kind); });
}

// The 3 in the parameter is not enforced by the language, since an array parameter is just a
// pointer. The caller must supply room for three floats, and the count passed to ReadFloatN has to
// match.
int32_t ParseFloat3(const rapidjson::Value& value, float out[3]) {
  if (out == nullptr) return kConfigNullRecord;
  return Guarded([&] { return config_detail::ReadFloatN(value, out, 3); });
}

int32_t ParseFloat4(const rapidjson::Value& value, float out[4]) {
  if (out == nullptr) return kConfigNullRecord;
  return Guarded([&] { return config_detail::ReadFloatN(value, out, 4); });
}

int32_t ParseFloat16(const rapidjson::Value& value, float out[16]) {
  if (out == nullptr) return kConfigNullRecord;
  return Guarded([&] { return config_detail::ReadFloatN(value, out, 16); });
}

// Name is pasted into both Parse##Name and Read##Name, so each use needs a config_detail reader of
// exactly that name taking a Type pointer. A Type with a top-level comma would be split into two
// macro arguments.
#define BRX_CONFIG_PUBLIC_READER(Name, Type)                              \
  int32_t Parse##Name(const rapidjson::Value& json, Type* out) {          \
    if (out == nullptr) return kConfigNullRecord;                         \
    return Guarded([&] { return config_detail::Read##Name(json, out); }); \
  }

// This line expands to ParseStringArray, which calls config_detail::ReadStringArray. Name and Type
// are separate because they can differ: BsMap fills a BsMapEntry and LightConfig a
// SceneLightConfig.
BRX_CONFIG_PUBLIC_READER(StringArray, std::vector<std::string>)
BRX_CONFIG_PUBLIC_READER(FloatArray, std::vector<float>)
BRX_CONFIG_PUBLIC_READER(UIntArray, std::vector<uint32_t>)
BRX_CONFIG_PUBLIC_READER(IntArray, std::vector<int32_t>)
BRX_CONFIG_PUBLIC_READER(BsConfigSet, BsConfigSet)
BRX_CONFIG_PUBLIC_READER(BsMap, BsMapEntry)
BRX_CONFIG_PUBLIC_READER(EyeConfig, EyeConfig)
BRX_CONFIG_PUBLIC_READER(BoneConfig, BoneConfig)
BRX_CONFIG_PUBLIC_READER(BsWeightSync, BsWeightSyncConfig)
BRX_CONFIG_PUBLIC_READER(BsWeightProcess, BsWeightProcessConfig)
BRX_CONFIG_PUBLIC_READER(ControllerMapConfig, ControllerMapConfig)
BRX_CONFIG_PUBLIC_READER(PoseJoint, PoseJoint)
BRX_CONFIG_PUBLIC_READER(PoseBlendshape, PoseBlendshape)
BRX_CONFIG_PUBLIC_READER(MorphTargetAnimationLinkage, MorphTargetAnimationLinkage)
BRX_CONFIG_PUBLIC_READER(PosePreset, PosePreset)
BRX_CONFIG_PUBLIC_READER(LightConfig, SceneLightConfig)
BRX_CONFIG_PUBLIC_READER(ActiveCamera, ActiveCameraConfig)
BRX_CONFIG_PUBLIC_READER(MeshTransform, MeshTransformConfig)
BRX_CONFIG_PUBLIC_READER(AnimationSection, AnimationSection)
BRX_CONFIG_PUBLIC_READER(TextureConfig, TextureConfig)
BRX_CONFIG_PUBLIC_READER(ShapeConfig, AvatarShapeConfig)
BRX_CONFIG_PUBLIC_READER(ColorReplacingConfig, ColorReplacingConfig)
BRX_CONFIG_PUBLIC_READER(StyleConfig, StyleConfig)
BRX_CONFIG_PUBLIC_READER(SpringSkeleton, SpringSkeletonConfig)
BRX_CONFIG_PUBLIC_READER(SpringJoint, SpringJointConfig)
BRX_CONFIG_PUBLIC_READER(SpringPair, SpringPairConfig)
BRX_CONFIG_PUBLIC_READER(SphereCollider, SphereColliderConfig)
BRX_CONFIG_PUBLIC_READER(BsDTConfig, BsDTConfig)

#undef BRX_CONFIG_PUBLIC_READER

}  // namespace brx
