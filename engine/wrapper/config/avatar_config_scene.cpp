// Scene lights, camera presets, mesh-transform overrides and animation
// sections.

#include "engine/wrapper/config/avatar_config_internal.h"

namespace brx::config_detail {

using config_json::FindMember;
using config_json::FindObject;
using config_json::GetInt;
using config_json::GetNumber;
using config_json::GetString;
using config_json::HasInt;
using config_json::HasNumber;
using config_json::HasString;
using config_json::StringEquals;

namespace {

// Nominal range 0..1. Out-of-range components are clamped first, so a
// brighter value never wraps to a darker byte and huge values never reach an
// undefined float-to-integer conversion.
uint32_t ColorByte(float c) {
  if (!(c > 0.0f)) return 0;  // also NaN
  if (c >= 1.0f) return 255;
  return static_cast<uint32_t>(c * 255.0f);
}

}  // namespace

int32_t ReadLightConfig(const Value& json, SceneLightConfig* out) {
  if (const Value* type = FindMember(json, "type"); type != nullptr && type->IsString()) {
    if (StringEquals(*type, "spot")) {
      out->type = kConfigLightSpot;
      if (const Value* spot = FindObject(json, "spot")) {
        GetNumber(*spot, "innerConeAngle", &out->innerConeAngle);
        GetNumber(*spot, "outerConeAngle", &out->outerConeAngle);
      }
    } else if (StringEquals(*type, "point")) {
      out->type = kConfigLightPoint;
    } else if (StringEquals(*type, "ambient")) {
      out->type = kConfigLightAmbient;
    } else if (StringEquals(*type, "directional")) {
      out->type = kConfigLightDirectional;
    } else {
      // An unknown light type keeps the whole entry at its defaults.
      return kConfigOk;
    }
  }
  GetString(json, "name", &out->name);
  if (const Value* color = FindMember(json, "color")) {
    float rgb[3];
    const int32_t result = ReadFloatN(*color, rgb, 3);
    if (result != kConfigOk) return result;
    out->color = 0xFF000000u | ColorByte(rgb[0]) | (ColorByte(rgb[1]) << 8) | (ColorByte(rgb[2]) << 16);
  }
  GetNumber(json, "intensity", &out->intensity);
  GetNumber(json, "range", &out->range);
  return ReadTransform(json, &out->transform, nullptr);
}

int32_t ReadActiveCamera(const Value& json, ActiveCameraConfig* out) {
  int32_t result = ReadMemberIfPresent(json, "types", &out->types, ReadStringArray);
  if (result != kConfigOk) return result;
  GetNumber(json, "timegap", &out->timegap);  // all lower case in the files; keep it
  if (const Value* v = FindObject(json, "viewTransformHorizontal")) {
    if ((result = ReadTransform(*v, &out->viewTransformHorizontal, nullptr)) != kConfigOk) return result;
  }
  if (const Value* v = FindObject(json, "viewTransformVertical")) {
    if ((result = ReadTransform(*v, &out->viewTransformVertical, nullptr)) != kConfigOk) return result;
  }
  return kConfigOk;
}

int32_t ReadMeshTransform(const Value& json, MeshTransformConfig* out) {
  GetInt(json, "transformIndex", &out->transformIndex);
  GetInt(json, "meshIndex", &out->meshIndex);
  const int32_t result = ReadTransform(json, &out->transform, nullptr);
  if (result != kConfigOk) return result;
  GetString(json, "associatedResourceType", &out->associatedResourceType);
  return ReadMemberIfPresent(json, "chooseTransformIndex", &out->chooseTransformIndex, ReadIntArray);
}

namespace {

// "Cover" 0, "Add" 1; any other value leaves the mode as it was.
void ReadFusionMode(const Value& json, const char* key, uint32_t* mode) {
  const Value* v = FindMember(json, key);
  if (v == nullptr) return;
  if (StringEquals(*v, "Cover")) {
    *mode = 0;
  } else if (StringEquals(*v, "Add")) {
    *mode = 1;
  }
}

}  // namespace

int32_t ReadAnimationSection(const Value& json, AnimationSection* out) {
  if (!HasString(json, "sectionName") || !HasString(json, "trackName") || !HasInt(json, "animationIndex") ||
      !HasNumber(json, "startTime") || !HasNumber(json, "endTime")) {
    return kConfigAnimationSectionMissingKey;
  }
  GetString(json, "sectionName", &out->sectionName);
  GetString(json, "trackName", &out->trackName);
  GetInt(json, "animationIndex", &out->animationIndex);
  GetNumber(json, "startTime", &out->startTime);
  GetNumber(json, "endTime", &out->endTime);
  GetString(json, "animationName", &out->animationName);
  ReadFusionMode(json, "morphTargetWeightFusionMode", &out->morphTargetWeightFusionMode);
  GetInt(json, "triggerCountValue", &out->triggerCountValue);
  const int32_t result = ReadMemberIfPresent(json, "mutexSectionName", &out->mutexSectionName, ReadStringArray);
  if (result != kConfigOk) return result;
  ReadFusionMode(json, "jointFusionMode", &out->jointFusionMode);
  return kConfigOk;
}

}  // namespace brx::config_detail
