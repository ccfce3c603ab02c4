// The configuration entry: the fixed order of the top-level keys and the
// readers every key group shares (transforms, fixed-length number arrays,
// lists).

#include <string>
#include <vector>

#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "engine/math/vec3.h"
#include "engine/wrapper/config/avatar_config_internal.h"

namespace brx::config_detail {

using json::HasMember;
using json::Member;
using json::ObjectMember;

// Accepts only an array of exactly `count` elements: for count 4, three or five numbers give
// kConfigBadFloatArray, just as a non-number element does. `count` must not exceed 16, the size of
// the scratch array; the callers here pass 3, 4 and 16. `out` needs room for `count` floats.
int32_t ReadFloatN(const Value& value, float* out, rapidjson::SizeType count) {
  if (!value.IsArray() || value.Size() != count) return kConfigBadFloatArray;
  // Check every element before writing any, so a rejected array leaves the
  // destination untouched.
  float values[16];
  for (rapidjson::SizeType i = 0; i < count; ++i) {
    if (!json::AsF32(value[i], values[i])) return kConfigBadFloatArray;
  }
  for (rapidjson::SizeType i = 0; i < count; ++i) out[i] = values[i];
  return kConfigOk;
}

namespace {

// Lists are converted into a scratch vector first: an element of the wrong
// type rejects the whole list and leaves the destination as it was.
template <typename T, typename Convert>
int32_t ReadList(const Value& value, std::vector<T>* out, Convert convert) {
  // A value that is no array and an array with one bad element give the same code, so the result
  // does not tell them apart. An empty array is accepted and replaces the destination with an
  // empty list.
  if (!value.IsArray()) return kConfigNotArray;
  std::vector<T> items(value.Size());
  for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
    if (!convert(value[i], items[i])) return kConfigNotArray;
  }
  *out = std::move(items);
  return kConfigOk;
}

}  // namespace

int32_t ReadStringArray(const Value& value, std::vector<std::string>* out) {
  return ReadList(value, out, json::AsString);
}

int32_t ReadFloatArray(const Value& value, std::vector<float>* out) { return ReadList(value, out, json::AsF32); }

int32_t ReadUIntArray(const Value& value, std::vector<uint32_t>* out) { return ReadList(value, out, json::AsU32); }

int32_t ReadIntArray(const Value& value, std::vector<int32_t>* out) { return ReadList(value, out, json::AsI32); }

// Applies the transform keys in the order of the code, not the order of the file: scale,
// translation, rotate, rotation, matrix. They work on the transform as it was passed in, which is
// not reset first, and absent keys are skipped. The bits of the applied keys are OR-ed into *kind,
// so a caller that wants only this object's bits must clear it beforehand; null means the caller
// does not need them.
int32_t ReadTransform(const Value& json, Transform* transform, uint32_t* kind) {
  uint32_t bits = 0;
  int32_t result = kConfigOk;
  if (const Value* v = Member(json, "scale")) {
    float s[3];
    // Leaves through `done` instead of returning, so that *kind is still updated. With a good
    // "scale" and a two-element "translation", the result is kConfigBadFloatArray, the scale stays
    // applied and only kTransformKindScale is added.
    if ((result = ReadFloatN(*v, s, 3)) != kConfigOk) goto done;
    transform->Scale(Vec3(s[0], s[1], s[2]));
    bits |= kTransformKindScale;
  }
  if (const Value* v = Member(json, "translation")) {
    float t[3];
    if ((result = ReadFloatN(*v, t, 3)) != kConfigOk) goto done;
    transform->Translate(Vec3(t[0], t[1], t[2]));
    bits |= kTransformKindTranslation;
  }
  // Both rotation keys may be present: "rotate" applies first. The numbers
  // are used as written; controller joints carry Euler offsets in them.
  for (const char* key : {"rotate", "rotation"}) {
    if (const Value* v = Member(json, key)) {
      float q[4];
      if ((result = ReadFloatN(*v, q, 4)) != kConfigOk) goto done;
      transform->Rotate(Quat(q[0], q[1], q[2], q[3]));
      bits |= kTransformKindRotation;
    }
  }
  if (const Value* v = Member(json, "matrix")) {
    float m[16];
    if ((result = ReadFloatN(*v, m, 16)) != kConfigOk) goto done;
    // SetMatrix keeps the given matrix, so a projection comes back exactly.
    transform->SetMatrix(Mat4(m));
    bits |= kTransformKindMatrix;
  }
done:
  // Keys applied before a failing one stay applied, and so do their bits.
  if (kind != nullptr) *kind |= bits;
  return result;
}

namespace {

int32_t ReadTransformOnly(const Value& json, Transform* transform) { return ReadTransform(json, transform, nullptr); }

// Steps 8 to 12: view pair, body view pair, projection, thumbnail cameras.
int32_t ReadCameraTransforms(const Value& json, AvatarConfig* config) {
  int32_t result = kConfigOk;
  // The view transforms count only as a pair from one generation of keys.
  const Value* horizontal = ObjectMember(json, "viewTransformHorizontalNew");
  const Value* vertical = ObjectMember(json, "viewTransformVerticalNew");
  if (horizontal == nullptr || vertical == nullptr) {
    // A lone "...New" key does not count; the legacy pair is tried instead.
    horizontal = ObjectMember(json, "viewTransformHorizontal");
    // Both pointers are overwritten, so the generations never mix: a file with only
    // "viewTransformHorizontalNew" and "viewTransformVertical" ends up without a horizontal view,
    // and no view pair is read.
    vertical = ObjectMember(json, "viewTransformVertical");
  }
  if (horizontal != nullptr && vertical != nullptr) {
    // Raised before the numbers are read. When a read below fails the flag is already set, so the
    // result code has to be looked at before the flag.
    config->hasViewTransform = true;
    if ((result = ReadTransformOnly(*horizontal, &config->viewTransformHorizontal)) != kConfigOk) return result;
    if ((result = ReadTransformOnly(*vertical, &config->viewTransformVertical)) != kConfigOk) return result;
  }

  const Value* body_horizontal = ObjectMember(json, "viewTransformHorizontalForBody");
  const Value* body_vertical = ObjectMember(json, "viewTransformVerticalForBody");
  // The body pair counts only next to a main view pair and only when complete; otherwise the else
  // branch makes the body views equal to the main ones. A lone body key is therefore ignored
  // without an error.
  if (config->hasViewTransform && body_horizontal != nullptr && body_vertical != nullptr) {
    if ((result = ReadTransformOnly(*body_horizontal, &config->viewTransformHorizontalForBody)) != kConfigOk) {
      return result;
    }
    if ((result = ReadTransformOnly(*body_vertical, &config->viewTransformVerticalForBody)) != kConfigOk) {
      return result;
    }
    // Both lists are taken from the horizontal object alone; the same keys in the vertical one are
    // not looked at. If one of them is missing, neither is read.
    const Value* resource_type = Member(*body_horizontal, "resourceType");
    const Value* exclusion_index = Member(*body_horizontal, "exclusionIndex");
    if (resource_type != nullptr && exclusion_index != nullptr) {
      if ((result = ReadStringArray(*resource_type, &config->bodyResourceType)) != kConfigOk) return result;
      if ((result = ReadStringArray(*exclusion_index, &config->bodyExclusionIndex)) != kConfigOk) return result;
      // The two lists pair up by position; unpaired lists mean nothing.
      if (config->bodyResourceType.size() != config->bodyExclusionIndex.size()) {
        // Three resource types with two exclusion indices, for example, clear both lists, and
        // reading goes on without an error. Code that walks the lists can thus rely on equal
        // lengths after a successful read.
        config->bodyResourceType.clear();
        config->bodyExclusionIndex.clear();
      }
    }
  } else {
    // Runs after the main pair has been read, so the copies hold its final values. Moving this
    // block up would copy the transforms too early.
    config->viewTransformHorizontalForBody = config->viewTransformHorizontal;
    config->viewTransformVerticalForBody = config->viewTransformVertical;
  }

  // A single key, so the newer name simply wins when it holds an object, even one without
  // transform keys; the legacy name is tried only when that lookup finds nothing.
  const Value* projection = ObjectMember(json, "projTransformNew");
  if (projection == nullptr) projection = ObjectMember(json, "projTransform");
  if (projection != nullptr) {
    config->hasProjTransform = true;
    if ((result = ReadTransformOnly(*projection, &config->projTransform)) != kConfigOk) return result;
  }

  // One row per thumbnail camera: the keys to look up and the places in the config to fill. A
  // further camera needs only another row.
  struct Thumbnail {
    const char* camera;
    const char* view_key;
    const char* proj_key;
    Transform* view;
    Transform* proj;
    bool* flag;
  };
  const Thumbnail thumbnails[] = {
      {"cameraForThumbnail", "viewTransformForThumbnail", "projTransformForThumbnail",
       &config->viewTransformForThumbnail, &config->projTransformForThumbnail, &config->hasThumbnailCamera},
      {"cameraForThumbnail2", "viewTransformForThumbnail2", "projTransformForThumbnail2",
       &config->viewTransformForThumbnail2, &config->projTransformForThumbnail2, &config->hasThumbnailCamera2},
  };
  for (const Thumbnail& t : thumbnails) {
    // An incomplete camera is skipped, not rejected, and the loop still goes on to the next row: a
    // missing "cameraForThumbnail" does not stop "cameraForThumbnail2" from being read.
    const Value* camera = ObjectMember(json, t.camera);
    if (camera == nullptr) continue;
    const Value* view = ObjectMember(*camera, t.view_key);
    const Value* proj = ObjectMember(*camera, t.proj_key);
    if (view == nullptr || proj == nullptr) continue;
    // The flag is raised only after both reads succeed, so a flagged thumbnail camera has both its
    // transforms.
    if ((result = ReadTransformOnly(*view, t.view)) != kConfigOk) return result;
    if ((result = ReadTransformOnly(*proj, t.proj)) != kConfigOk) return result;
    *t.flag = true;
  }
  return kConfigOk;
}

}  // namespace

// Reads the groups in a fixed order and stops at the first one that fails, returning its code.
// Groups read before the failure stay in *config and later ones are not reached, so after an error
// the record is only partly filled.
int32_t ReadAvatarConfig(const Value& json, AvatarConfig* config, bool audio_only, bool build_avatar) {
  int32_t result = kConfigOk;
// Contains a `return` from the enclosing function, so any cleanup added to this function would be
// skipped on a failing step. The do/while wrapper makes each use a single statement.
#define BRX_CONFIG_STEP(expr)                          \
  do {                                                 \
    if ((result = (expr)) != kConfigOk) return result; \
  } while (0)

  if (const Value* v = ObjectMember(json, "sceneTransform")) {
    BRX_CONFIG_STEP(ReadTransformOnly(*v, &config->sceneTransform));
  }
  if (const Value* v = ObjectMember(json, "sceneTransform2")) {
    BRX_CONFIG_STEP(ReadTransformOnly(*v, &config->sceneTransform2));
  }
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "leftEye", &config->leftEye, ReadEyeConfig));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "rightEye", &config->rightEye, ReadEyeConfig));
  // Only one of the two is read, even when the newer one is an empty array.
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, HasMember(json, "bsConfigSetNew") ? "bsConfigSetNew" : "bsConfigSet",
                                           &config->bsConfigSet, ReadBsConfigSet));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "boneConfigSet", &config->boneConfigSet, ReadBoneConfig));
  // Only an object counts as a model transform; anything else is absent.
  if (const Value* v = ObjectMember(json, "modelTransform")) {
    config->hasModelTransform = true;
    BRX_CONFIG_STEP(ReadTransformOnly(*v, &config->modelTransform));
  }
  // May leave early with a camera error, in which case the lights and everything after them are
  // not read.
  BRX_CONFIG_STEP(ReadCameraTransforms(json, config));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "sceneLights", &config->sceneLights, ReadLightConfig));
  // Exactly one key by mode, with no fall-back to another.
  const char* animation_key = build_avatar ? "animationConfigSetForBuildAvatar"
                              : audio_only ? "animationConfigSetForAudioOnly"
                                           : "animationConfigSet";
  // When both mode flags are set, build_avatar wins: the key is "animationConfigSetForBuildAvatar"
  // and the audio-only one is ignored.
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, animation_key, &config->animationConfigSet, ReadAnimationSection));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "textureConfig", &config->textureConfig, ReadTextureConfig));
  if (const Value* v = ObjectMember(json, "shapeConfig")) {
    BRX_CONFIG_STEP(ReadShapeConfig(*v, &config->shapeConfig));
  }
  if (const Value* v = ObjectMember(json, "colorReplacing")) {
    BRX_CONFIG_STEP(ReadColorReplacingConfig(*v, &config->colorReplacing));
  }
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "springSkeletons", &config->springSkeletons, ReadSpringSkeleton));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "style", &config->style, ReadStyleConfig));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "activeCameras", &config->activeCameras, ReadActiveCamera));
  // The result is dropped on purpose of the flow: a missing string is not an error and the
  // remaining groups are still read.
  json::GetString(json, "mergeTargetResourceType", config->mergeTargetResourceType);
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "morphTargetAnimationLinkages", &config->morphTargetAnimationLinkages,
                                           ReadMorphTargetAnimationLinkage));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "bsDTConfig", &config->bsDTConfig, ReadBsDTConfig));
  if (const Value* v = ObjectMember(json, "bsWeightSync")) {
    BRX_CONFIG_STEP(ReadBsWeightSync(*v, &config->bsWeightSync));
  }
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "bsWeightProcess", &config->bsWeightProcess, ReadBsWeightProcess));
  BRX_CONFIG_STEP(ReadArrayMemberIfPresent(json, "meshTransform", &config->meshTransform, ReadMeshTransform));
  BRX_CONFIG_STEP(
      ReadArrayMemberIfPresent(json, "controllerMapConfig", &config->controllerMapConfig, ReadControllerMapConfig));
#undef BRX_CONFIG_STEP
  return kConfigOk;
}

}  // namespace brx::config_detail
