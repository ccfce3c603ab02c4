// Blendshape channel mappings, eyes, bones, weight rules, controller maps,
// morph-target linkages and pose presets.

#include "engine/wrapper/config/avatar_config_internal.h"

namespace brx::config_detail {

using json::GetF32;
using json::GetI32;
using json::GetString;
using json::GetU32;
using json::HasI32;
using json::HasMember;
using json::HasNumber;
using json::HasString;
using json::HasU32;
using json::Member;

int32_t ReadBsConfigSet(const Value& json, BsConfigSet* out) {
  const Value* mesh_index = Member(json, "meshIndex");
  const Value* bs_map = Member(json, "bsMap");
  // A missing key is an error with its own code here, unlike the sections that skip an incomplete
  // object and return kConfigOk.
  if (mesh_index == nullptr || bs_map == nullptr) return kConfigBsConfigSetMissingKey;
  int32_t result = ReadUIntArray(*mesh_index, &out->meshIndex);
  if (result != kConfigOk) return result;
  // ReadBsMap fails on an incomplete channel, so a single bad element of "bsMap" fails the whole
  // set.
  if ((result = ReadArray(*bs_map, &out->bsMap, ReadBsMap)) != kConfigOk) return result;
  return ReadMemberIfPresent(json, "lipSyncBlendScale", &out->lipSyncBlendScale, ReadFloatArray);
}

int32_t ReadBsMap(const Value& json, BsMapEntry* out) {
  // All four are required, "operation" too although it has a default.
  if (!HasString(json, "name") || !HasU32(json, "operation") || !HasMember(json, "trackName") ||
      !HasMember(json, "coef")) {
    return kConfigBsMapMissingKey;
  }
  GetString(json, "name", out->name);
  GetU32(json, "operation", out->operation);
  // Dereferencing Member is valid because HasMember has already found both keys. Removing the
  // check above would turn a missing key into a null dereference.
  const int32_t result = ReadStringArray(*Member(json, "trackName"), &out->trackName);
  if (result != kConfigOk) return result;
  return ReadFloatArray(*Member(json, "coef"), &out->coef);
}

int32_t ReadEyeConfig(const Value& json, EyeConfig* out) {
  // The mesh index is the one key checked here, and it is tested first so that an entry without it
  // returns before its transform is read.
  if (!GetU32(json, "meshIndex", out->meshIndex)) return kConfigEyeMissingMeshIndex;
  // An eye entry is one flat object: its own transform keys place the eye.
  return ReadTransform(json, &out->transform, nullptr);
}

int32_t ReadBoneConfig(const Value& json, BoneConfig* out) {
  // Both keys are tested before either is stored. The node index is signed, so a negative number
  // passes this check.
  if (!HasString(json, "semantic") || !HasI32(json, "nodeIndex")) return kConfigBoneMissingKey;
  GetString(json, "semantic", out->semantic);
  GetI32(json, "nodeIndex", out->nodeIndex);
  return ReadTransform(json, &out->transform, nullptr);
}

int32_t ReadBsWeightSync(const Value& json, BsWeightSyncConfig* out) {
  const Value* mesh_index = Member(json, "meshIndex");
  const Value* sync_type = Member(json, "syncResourceType");
  const Value* sync_mesh = Member(json, "syncMeshIndex");
  // A rule lacking one of the three lists is skipped with kConfigOk and stays unwritten. A list
  // that is present but malformed is still an error from its reader.
  if (mesh_index == nullptr || sync_type == nullptr || sync_mesh == nullptr) return kConfigOk;
  int32_t result = ReadIntArray(*mesh_index, &out->meshIndex);
  if (result != kConfigOk) return result;
  if ((result = ReadStringArray(*sync_type, &out->syncResourceType)) != kConfigOk) return result;
  return ReadIntArray(*sync_mesh, &out->syncMeshIndex);
}

int32_t ReadBsWeightProcess(const Value& json, BsWeightProcessConfig* out) {
  const Value* mesh_index = Member(json, "meshIndex");
  const Value* rules = Member(json, "bsConfig");
  if (mesh_index == nullptr || rules == nullptr) return kConfigOk;
  int32_t result = ReadIntArray(*mesh_index, &out->meshIndex);
  if (result != kConfigOk) return result;
  // ReadArray is not used because the elements are MorphRule records filled inline, so the array
  // check and the resize are repeated here.
  if (!rules->IsArray()) return kConfigNotArray;
  out->bsConfig.resize(rules->Size());
  for (rapidjson::SizeType i = 0; i < rules->Size(); ++i) {
    const Value& element = (*rules)[i];
    // The reference stays valid through the iteration because bsConfig is resized once, before the
    // loop, and not again inside it.
    MorphRule& rule = out->bsConfig[i];
    // The JSON keys and the fields differ in name: "name" goes to target, "method" to kind,
    // "relatedBSNames" to sources and "coef" to values. All four are optional, so an empty object
    // still yields a rule.
    GetString(element, "name", rule.target);
    GetU32(element, "method", rule.kind);
    if ((result = ReadMemberIfPresent(element, "relatedBSNames", &rule.sources, ReadStringArray)) != kConfigOk) {
      return result;
    }
    if ((result = ReadMemberIfPresent(element, "coef", &rule.values, ReadFloatArray)) != kConfigOk) return result;
  }
  return kConfigOk;
}

int32_t ReadControllerMapConfig(const Value& json, ControllerMapConfig* out) {
  GetString(json, "name", out->name);
  // The key suffix selects the half of the record: "Neg" lists go to negative, "Pos" lists to
  // positive. Each of the four is optional, so a map may drive one direction alone.
  int32_t result = ReadArrayMemberIfPresent(json, "jointsNeg", &out->negative.joints, ReadPoseJoint);
  if (result != kConfigOk) return result;
  result = ReadArrayMemberIfPresent(json, "blendshapesNeg", &out->negative.blendshapes, ReadPoseBlendshape);
  if (result != kConfigOk) return result;
  result = ReadArrayMemberIfPresent(json, "jointsPos", &out->positive.joints, ReadPoseJoint);
  if (result != kConfigOk) return result;
  return ReadArrayMemberIfPresent(json, "blendshapesPos", &out->positive.blendshapes, ReadPoseBlendshape);
}

int32_t ReadPoseJoint(const Value& json, PoseJoint* out) {
  GetString(json, "name", out->name);
  // Eyes and bones pass null for the kind, but a pose joint stores it beside its transform. The
  // name is optional here, and the transform is read even without it.
  return ReadTransform(json, &out->transform, &out->kind);
}

int32_t ReadPoseBlendshape(const Value& json, PoseBlendshape* out) {
  // An incomplete blendshape is skipped and not rejected, so one such element does not fail the
  // pose or controller map that contains it.
  if (!HasString(json, "targetName") || !HasNumber(json, "weight")) return kConfigOk;
  GetString(json, "targetName", out->targetName);
  GetF32(json, "weight", out->weight);
  return kConfigOk;
}

int32_t ReadMorphTargetAnimationLinkage(const Value& json, MorphTargetAnimationLinkage* out) {
  const Value* channels = Member(json, "animationChannels");
  const Value* mesh_index = Member(json, "meshIndex");
  // All four keys must be present before anything is stored. The two lists are tested for presence
  // alone, and one that is not an array fails later in ReadUIntArray.
  if (!HasString(json, "resourceType") || !HasString(json, "animationName") || channels == nullptr ||
      mesh_index == nullptr) {
    return kConfigOk;
  }
  GetString(json, "resourceType", out->resourceType);
  GetString(json, "animationName", out->animationName);
  const int32_t result = ReadUIntArray(*channels, &out->animationChannels);
  if (result != kConfigOk) return result;
  return ReadUIntArray(*mesh_index, &out->meshIndex);
}

// Both lists are optional, so an empty object is a valid preset. A failure in the joints returns
// before the blendshapes are read.
int32_t ReadPosePreset(const Value& json, PosePreset* out) {
  const int32_t result = ReadArrayMemberIfPresent(json, "joints", &out->joints, ReadPoseJoint);
  if (result != kConfigOk) return result;
  return ReadArrayMemberIfPresent(json, "blendshapes", &out->blendshapes, ReadPoseBlendshape);
}

}  // namespace brx::config_detail
