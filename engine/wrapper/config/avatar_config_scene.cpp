// Scene lights, camera presets, mesh-transform overrides and animation
// sections.

#include "engine/wrapper/config/avatar_config_internal.h"

namespace brx::config_detail {

using json::GetF32;
using json::GetI32;
using json::GetString;
using json::HasI32;
using json::HasNumber;
using json::HasString;
using json::Member;
using json::ObjectMember;
using json::StringEquals;

namespace {

// Nominal range 0..1. Out-of-range components are clamped first, so a
// brighter value never wraps to a darker byte and huge values never reach an
// undefined float-to-integer conversion.
uint32_t ColorByte(float c) {
  if (!(c > 0.0f)) return 0;  // also NaN
  if (c >= 1.0f) return 255;
  // Truncates instead of rounding: 0.5 gives 127.5 and so 127, and 0.999 gives 254. Only 1.0 and
  // above reach 255.
  return static_cast<uint32_t>(c * 255.0f);
}

}  // namespace

// A missing or non-string "type" is not treated as unknown: out->type keeps its value and the
// other members are still read. The transform keys sit directly in the light entry, beside "name"
// and "color".
int32_t ReadLightConfig(const Value& json, SceneLightConfig* out) {
  if (const Value* type = Member(json, "type"); type != nullptr && type->IsString()) {
    if (StringEquals(*type, "spot")) {
      out->type = kConfigLightSpot;
      // The cone angles come from a nested "spot" object and are read for spot lights only.
      // Without that object they keep the values already in *out.
      if (const Value* spot = ObjectMember(json, "spot")) {
        GetF32(*spot, "innerConeAngle", out->innerConeAngle);
        GetF32(*spot, "outerConeAngle", out->outerConeAngle);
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
  GetString(json, "name", out->name);
  if (const Value* color = Member(json, "color")) {
    float rgb[3];
    const int32_t result = ReadFloatN(*color, rgb, 3);
    // A malformed colour ends the entry here, after type and name are stored but before intensity,
    // range and transform are read.
    if (result != kConfigOk) return result;
    // Packs red into the lowest byte, then green, then blue, with alpha fixed at 255. The colour
    // [1, 0.5, 0] becomes 0xFF007FFF.
    out->color = 0xFF000000u | ColorByte(rgb[0]) | (ColorByte(rgb[1]) << 8) | (ColorByte(rgb[2]) << 16);
  }
  GetF32(json, "intensity", out->intensity);
  GetF32(json, "range", out->range);
  return ReadTransform(json, &out->transform, nullptr);
}

// Each view transform is read on its own, so an entry with only one of them is accepted; the other
// keeps its value.
int32_t ReadActiveCamera(const Value& json, ActiveCameraConfig* out) {
  int32_t result = ReadMemberIfPresent(json, "types", &out->types, ReadStringArray);
  if (result != kConfigOk) return result;
  GetF32(json, "timegap", out->timegap);  // all lower case in the files; keep it
  if (const Value* v = ObjectMember(json, "viewTransformHorizontal")) {
    if ((result = ReadTransform(*v, &out->viewTransformHorizontal, nullptr)) != kConfigOk) return result;
  }
  if (const Value* v = ObjectMember(json, "viewTransformVertical")) {
    if ((result = ReadTransform(*v, &out->viewTransformVertical, nullptr)) != kConfigOk) return result;
  }
  return kConfigOk;
}

int32_t ReadMeshTransform(const Value& json, MeshTransformConfig* out) {
  GetI32(json, "transformIndex", out->transformIndex);
  GetI32(json, "meshIndex", out->meshIndex);
  // The transform keys are members of the entry itself. A bad one returns before the resource type
  // and the index list are read, while both indices are already stored.
  const int32_t result = ReadTransform(json, &out->transform, nullptr);
  if (result != kConfigOk) return result;
  GetString(json, "associatedResourceType", out->associatedResourceType);
  return ReadMemberIfPresent(json, "chooseTransformIndex", &out->chooseTransformIndex, ReadIntArray);
}

namespace {

// "Cover" 0, "Add" 1; any other value leaves the mode as it was.
void ReadFusionMode(const Value& json, const char* key, uint32_t* mode) {
  const Value* v = Member(json, key);
  if (v == nullptr) return;
  if (StringEquals(*v, "Cover")) {
    *mode = 0;
  } else if (StringEquals(*v, "Add")) {
    *mode = 1;
  }
}

}  // namespace

int32_t ReadAnimationSection(const Value& json, AnimationSection* out) {
  // The five required members are checked for presence and type before anything is written, so a
  // section rejected here leaves *out untouched. A "startTime" written as a string gives the same
  // code as a missing one.
  if (!HasString(json, "sectionName") || !HasString(json, "trackName") || !HasI32(json, "animationIndex") ||
      !HasNumber(json, "startTime") || !HasNumber(json, "endTime")) {
    return kConfigAnimationSectionMissingKey;
  }
  GetString(json, "sectionName", out->sectionName);
  GetString(json, "trackName", out->trackName);
  GetI32(json, "animationIndex", out->animationIndex);
  GetF32(json, "startTime", out->startTime);
  GetF32(json, "endTime", out->endTime);
  GetString(json, "animationName", out->animationName);
  ReadFusionMode(json, "morphTargetWeightFusionMode", &out->morphTargetWeightFusionMode);
  GetI32(json, "triggerCountValue", out->triggerCountValue);
  // Optional, but a malformed list still fails the section, by then with the earlier fields stored
  // and the joint mode unread.
  const int32_t result = ReadMemberIfPresent(json, "mutexSectionName", &out->mutexSectionName, ReadStringArray);
  if (result != kConfigOk) return result;
  ReadFusionMode(json, "jointFusionMode", &out->jointFusionMode);
  return kConfigOk;
}

}  // namespace brx::config_detail
