/*
 * Declares the readers that turn parsed JSON into configuration records and defines the templates
 * that connect them. A public function enters through Guarded, which runs one reader and converts
 * exceptions to result codes. Inside, readers call each other directly and pass the first failing
 * code up. ReadArray sizes a vector and gives each element to a reader, while the IfPresent
 * helpers count a missing key as success. Records are written in place, so a failed read can leave
 * one partly filled.
 */
#pragma once

// The readers behind the public Parse* functions of avatar_config.h. These
// may throw std::bad_alloc; the public functions catch it at the module
// boundary. Output pointers are never null here.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/util/json_reader.h"
#include "engine/wrapper/config/avatar_config.h"

namespace brx::config_detail {

using Value = rapidjson::Value;

// Runs a reader and turns an allocation failure into a result.
template <typename F>
int32_t Guarded(F&& read) noexcept {
  try {
    return read();
  } catch (const JsonAssertFailure&) {
    // This needs its own handler ahead of the catch-all, which would otherwise report a bad value
    // as a lack of memory.
    return kConfigBadJsonValue;
  } catch (const std::bad_alloc&) {
    return kConfigOutOfMemory;
  } catch (const std::length_error&) {
    // Standard containers throw length_error when asked to grow past max_size, so it is reported
    // like a failed allocation.
    return kConfigOutOfMemory;
  } catch (...) {
    // The function is noexcept, so an exception that got past these handlers would end the process
    // through std::terminate.
    return kConfigOutOfMemory;
  }
}

// The element reader takes a value and a record pointer and returns a result code, which is the
// shape of the readers declared below.
template <typename Record, typename ElementReader>
int32_t ReadArray(const Value& value, std::vector<Record>* out, ElementReader reader) {
  if (!value.IsArray()) return kConfigNotArray;
  // Sizing once up front keeps the element addresses stable while readers fill them. Elements
  // already in the vector are kept by resize, so untouched fields have their defaults only if the
  // vector came in empty.
  out->resize(value.Size());
  for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
    const int32_t result = reader(value[i], &(*out)[i]);
    // Stops at the first failure without shrinking the vector. If element 1 of 4 fails, the size
    // stays 4, element 0 is filled and elements 2 and 3 are untouched.
    if (result != kConfigOk) return result;
  }
  return kConfigOk;
}

// Reads the member `key` of `object` with `reader` when the member exists,
// whatever its type (list readers reject what is not an array themselves).
template <typename Out, typename Reader>
int32_t ReadMemberIfPresent(const Value& object, const char* key, Out* out, Reader reader) {
  const Value* member = json::Member(object, key);
  // Absence leaves the output alone, so whatever the record held before, usually its default,
  // stays in force.
  if (member == nullptr) return kConfigOk;
  return reader(*member, out);
}

// The same for arrays of records.
template <typename Record, typename ElementReader>
int32_t ReadArrayMemberIfPresent(const Value& object, const char* key, std::vector<Record>* out, ElementReader reader) {
  const Value* member = json::Member(object, key);
  if (member == nullptr) return kConfigOk;
  return ReadArray(*member, out, reader);
}

// The kind may be null when the caller does not want it; transform may not.
int32_t ReadTransform(const Value& json, Transform* transform, uint32_t* kind);
// The output must have room for count floats, because a bare pointer carries no size to check
// against.
int32_t ReadFloatN(const Value& value, float* out, rapidjson::SizeType count);
int32_t ReadStringArray(const Value& value, std::vector<std::string>* out);
int32_t ReadFloatArray(const Value& value, std::vector<float>* out);
int32_t ReadUIntArray(const Value& value, std::vector<uint32_t>* out);
int32_t ReadIntArray(const Value& value, std::vector<int32_t>* out);

int32_t ReadAvatarConfig(const Value& json, AvatarConfig* config, bool audio_only, bool build_avatar);

int32_t ReadBsConfigSet(const Value& json, BsConfigSet* out);
// Record readers are declared before use so that they can be passed by name to the templates, as
// ReadBsConfigSet passes ReadBsMap to ReadArray.
int32_t ReadBsMap(const Value& json, BsMapEntry* out);
int32_t ReadEyeConfig(const Value& json, EyeConfig* out);
int32_t ReadBoneConfig(const Value& json, BoneConfig* out);
int32_t ReadBsWeightSync(const Value& json, BsWeightSyncConfig* out);
int32_t ReadBsWeightProcess(const Value& json, BsWeightProcessConfig* out);
int32_t ReadControllerMapConfig(const Value& json, ControllerMapConfig* out);
int32_t ReadPoseJoint(const Value& json, PoseJoint* out);
int32_t ReadPoseBlendshape(const Value& json, PoseBlendshape* out);
int32_t ReadMorphTargetAnimationLinkage(const Value& json, MorphTargetAnimationLinkage* out);
int32_t ReadPosePreset(const Value& json, PosePreset* out);

int32_t ReadLightConfig(const Value& json, SceneLightConfig* out);
int32_t ReadActiveCamera(const Value& json, ActiveCameraConfig* out);
int32_t ReadMeshTransform(const Value& json, MeshTransformConfig* out);

int32_t ReadAnimationSection(const Value& json, AnimationSection* out);

int32_t ReadTextureConfig(const Value& json, TextureConfig* out);
int32_t ReadShapeConfig(const Value& json, AvatarShapeConfig* out);
int32_t ReadColorReplacingConfig(const Value& json, ColorReplacingConfig* out);
int32_t ReadStyleConfig(const Value& json, StyleConfig* out);

int32_t ReadSpringSkeleton(const Value& json, SpringSkeletonConfig* out);
int32_t ReadSpringJoint(const Value& json, SpringJointConfig* out);
int32_t ReadSpringPair(const Value& json, SpringPairConfig* out);
int32_t ReadSphereCollider(const Value& json, SphereColliderConfig* out);
int32_t ReadBsDTConfig(const Value& json, BsDTConfig* out);

}  // namespace brx::config_detail
