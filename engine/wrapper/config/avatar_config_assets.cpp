// Texture, shape-preset, colour-replacing and style sections, spring
// skeletons and eyelid deformation-transfer entries.

#include "engine/wrapper/config/avatar_config_internal.h"

namespace brx::config_detail {

using json::GetF32;
using json::GetString;
using json::GetU32;
using json::HasMember;
using json::HasNumber;
using json::HasString;
using json::HasU32;
using json::Member;
using json::ObjectMember;
using json::StringEquals;

// All three keys are optional. The first list that fails ends the section, and the lists after it
// are then left unread.
int32_t ReadTextureConfig(const Value& json, TextureConfig* out) {
  if (const Value* types = Member(json, "resourceType")) {
    const int32_t result = ReadStringArray(*types, &out->resourceType);
    if (result != kConfigOk) return result;
    // typeState runs parallel to resourceType, one entry per type at the same index, so it must be
    // resized whenever that list is read. Added entries start at 0: three types read into an empty
    // record give three zeros.
    out->typeState.resize(out->resourceType.size(), 0u);
  }
  const int32_t result = ReadMemberIfPresent(json, "meshIndex", &out->meshIndex, ReadUIntArray);
  if (result != kConfigOk) return result;
  return ReadMemberIfPresent(json, "primitiveIndex", &out->primitiveIndex, ReadUIntArray);
}

// An object without "resourceType" is accepted and leaves the record as it was.
int32_t ReadShapeConfig(const Value& json, AvatarShapeConfig* out) {
  return ReadMemberIfPresent(json, "resourceType", &out->resourceType, ReadStringArray);
}

int32_t ReadColorReplacingConfig(const Value& json, ColorReplacingConfig* out) {
  const int32_t result = ReadMemberIfPresent(json, "meshIndex", &out->meshIndex, ReadUIntArray);
  if (result != kConfigOk) return result;
  return ReadMemberIfPresent(json, "primitiveIndex", &out->primitiveIndex, ReadUIntArray);
}

int32_t ReadStyleConfig(const Value& json, StyleConfig* out) {
  // The return value is ignored, so a missing index is not reported and the remaining keys are
  // still read.
  GetU32(json, "styleIndex", out->styleIndex);
  int32_t result = ReadMemberIfPresent(json, "meshIndex", &out->meshIndex, ReadUIntArray);
  if (result != kConfigOk) return result;
  result = ReadMemberIfPresent(json, "requiredResourceType", &out->requiredResourceType, ReadStringArray);
  if (result != kConfigOk) return result;
  // This list is signed, unlike styleIndex above, so its entries go through ReadIntArray and not
  // ReadUIntArray.
  return ReadMemberIfPresent(json, "requiredStyleIndex", &out->requiredStyleIndex, ReadIntArray);
}

int32_t ReadSpringSkeleton(const Value& json, SpringSkeletonConfig* out) {
  const Value* joints = Member(json, "jointMasses");
  // A skeleton lacking one of these keys is skipped before anything is written, yet the result is
  // kConfigOk. Read through ReadArray, it still occupies its index in the list, so users of the
  // list can meet unfilled entries. "jointMasses" is only tested for presence here; ReadArray
  // below rejects it if it is not an array.
  if (!HasString(json, "name") || joints == nullptr || !HasString(json, "rootJointName")) return kConfigOk;
  GetString(json, "name", out->name);
  int32_t result = ReadArray(*joints, &out->jointMasses, ReadSpringJoint);
  if (result != kConfigOk) return result;
  GetString(json, "rootJointName", out->rootJointName);
  // Springs and colliders are optional lists: absent they change nothing, but present with a bad
  // value they fail the whole skeleton.
  if ((result = ReadArrayMemberIfPresent(json, "springs", &out->springs, ReadSpringPair)) != kConfigOk) return result;
  GetF32(json, "scaleMappingFactor", out->scaleMappingFactor);
  result = ReadArrayMemberIfPresent(json, "sphereColliders", &out->sphereColliders, ReadSphereCollider);
  if (result != kConfigOk) return result;
  if (const Value* gravity = Member(json, "gravityAcceleration")) {
    float g[3];
    // The numbers go into a local array first, so a failed read leaves gravityAcceleration at its
    // previous value instead of partly changed. An input of [0, -9.8, 0] becomes Vec3(0, -9.8, 0).
    if ((result = ReadFloatN(*gravity, g, 3)) != kConfigOk) return result;
    out->gravityAcceleration = Vec3(g[0], g[1], g[2]);
  }
  // The remaining numbers are optional and their return values are ignored, so a missing one is
  // not an error.
  GetF32(json, "globalRestCoefficient", out->globalRestCoefficient);
  GetF32(json, "globalDampingCoefficient", out->globalDampingCoefficient);
  GetF32(json, "globalSpringCoefficient", out->globalSpringCoefficient);
  GetF32(json, "intervalLength", out->intervalLength);
  return kConfigOk;
}

int32_t ReadSpringJoint(const Value& json, SpringJointConfig* out) {
  // The name is the one required key. Without it "pinned" is not even looked at, and the joint is
  // skipped with kConfigOk.
  if (!GetString(json, "jointName", out->jointName)) return kConfigOk;
  // Only the literal true pins a joint; 1 or "true" do not.
  if (HasMember(json, "pinned")) out->pinned = json::IsTrue(json, "pinned");
  return kConfigOk;
}

int32_t ReadSpringPair(const Value& json, SpringPairConfig* out) {
  // Both names are tested before either is written, so an object that names just one joint leaves
  // the pair untouched and not half filled.
  if (!HasString(json, "jointNameA") || !HasString(json, "jointNameB")) return kConfigOk;
  GetString(json, "jointNameA", out->jointNameA);
  GetString(json, "jointNameB", out->jointNameB);
  return kConfigOk;
}

int32_t ReadSphereCollider(const Value& json, SphereColliderConfig* out) {
  const Value* center = Member(json, "centerPosition");
  // An incomplete collider is skipped like an incomplete spring pair. The centre is only checked
  // for presence, so one of the wrong shape gets past this test and is left to ReadFloatN to
  // judge.
  if (center == nullptr || !HasNumber(json, "radius") || !HasString(json, "bindJointName")) return kConfigOk;
  float c[3];
  const int32_t result = ReadFloatN(*center, c, 3);
  // Returning here keeps all three fields unwritten when the centre cannot be read, because the
  // radius and joint name are stored after it.
  if (result != kConfigOk) return result;
  out->centerPosition = Vec3(c[0], c[1], c[2]);
  GetF32(json, "radius", out->radius);
  GetString(json, "bindJointName", out->bindJointName);
  return kConfigOk;
}

namespace {

// One constraint object of a "constraintsList" group.
int32_t ReadConstraint(const Value& json, DTConstraintSpec* spec) {
  // A constraint without a type string cannot be used by the eyelid service;
  // it is skipped and keeps its defaults.
  if (!GetString(json, "type", spec->type)) return kConfigOk;
  // The weight is optional, and it is stored before "indices" is checked, so it may be set even
  // when the constraint then fails.
  GetF32(json, "weight", spec->weight);
  // "indices" is required: absent, it is not an array.
  const Value* indices = Member(json, "indices");
  // A missing type above skips one constraint, whereas this code is passed up by ReadBsDTConfig
  // and ends the reading of its whole entry.
  if (indices == nullptr) return kConfigNotArray;
  int32_t result = ReadUIntArray(*indices, &spec->indices);
  if (result != kConfigOk) return result;
  // Two types carry extra keys. A constraint of another type is complete once its weight and
  // indices are read, and its extra keys are ignored without an error.
  if (spec->type == "eyeLidPoint") {
    const Value* curve = ObjectMember(json, "curve");
    // "cornersIndices" is the files' spelling; keep it.
    const Value* corners = curve != nullptr ? Member(*curve, "cornersIndices") : nullptr;
    const Value* curve_indices = curve != nullptr ? Member(*curve, "curveIndices") : nullptr;
    // The two curve lists are taken together or not at all. A curve with just one of them is
    // ignored and both lists keep their previous contents.
    if (corners != nullptr && curve_indices != nullptr) {
      if ((result = ReadUIntArray(*corners, &spec->cornersIndices)) != kConfigOk) return result;
      if ((result = ReadUIntArray(*curve_indices, &spec->curveIndices)) != kConfigOk) return result;
    }
  } else if (spec->type == "fixed") {
    GetF32(json, "fixedVertexTolerance", spec->fixedVertexTolerance);
  }
  return kConfigOk;
}

}  // namespace

int32_t ReadBsDTConfig(const Value& json, BsDTConfig* out) {
  const Value* dt_names = Member(json, "dtBSName");
  const Value* mirror_names = Member(json, "mirrorDTBSName");
  const Value* shape_names = Member(json, "shapesBSName");
  const Value* sub_mesh = ObjectMember(json, "subMeshInfo");
  // First of two presence checks made before any write, so a skipped entry leaves the record
  // untouched. The indices must be unsigned integers, while the name lists need only exist here
  // and are type-checked when read.
  if (!HasU32(json, "meshIndex") || !HasU32(json, "primitiveIndex") || dt_names == nullptr || mirror_names == nullptr ||
      shape_names == nullptr || sub_mesh == nullptr) {
    return kConfigOk;
  }
  const Value* triangles = Member(*sub_mesh, "triangles");
  // "vertextIndices" and "mirrorVertextIndices" are the files' spelling; keep
  // them.
  const Value* vertex_indices = Member(*sub_mesh, "vertextIndices");
  // The second check covers the keys inside "subMeshInfo". It has to stay ahead of the writes
  // below, or a skipped entry would be left partly filled.
  if (triangles == nullptr || vertex_indices == nullptr) return kConfigOk;

  GetU32(json, "meshIndex", out->meshIndex);
  GetU32(json, "primitiveIndex", out->primitiveIndex);
  int32_t result = ReadStringArray(*dt_names, &out->dtBSName);
  if (result != kConfigOk) return result;
  if ((result = ReadStringArray(*mirror_names, &out->mirrorDTBSName)) != kConfigOk) return result;
  if ((result = ReadStringArray(*shape_names, &out->shapesBSName)) != kConfigOk) return result;
  if ((result = ReadUIntArray(*triangles, &out->subMeshInfo.triangles)) != kConfigOk) return result;
  if ((result = ReadUIntArray(*vertex_indices, &out->subMeshInfo.vertexIndices)) != kConfigOk) return result;
  // The mirror list is optional, unlike the triangles and vertex indices, and its absence does not
  // skip the entry.
  result = ReadMemberIfPresent(*sub_mesh, "mirrorVertextIndices", &out->subMeshInfo.mirrorVertexIndices, ReadUIntArray);
  if (result != kConfigOk) return result;

  const Value* groups = Member(json, "constraintsList");
  // An entry without constraints is complete at this point and keeps everything read so far.
  if (groups == nullptr) return kConfigOk;
  if (!groups->IsArray()) return kConfigNotArray;
  // Every group is sized first, then the groups are filled in order.
  out->constraintsList.resize(groups->Size());
  // This pass also proves that each group is an array before any constraint is read, which the
  // second loop relies on when it calls Size() and indexes. For [[a, b], [c]] it makes two groups
  // of sizes 2 and 1.
  for (rapidjson::SizeType g = 0; g < groups->Size(); ++g) {
    if (!(*groups)[g].IsArray()) return kConfigNotArray;
    out->constraintsList[g].resize((*groups)[g].Size());
  }
  for (rapidjson::SizeType g = 0; g < groups->Size(); ++g) {
    const Value& group = (*groups)[g];
    for (rapidjson::SizeType j = 0; j < group.Size(); ++j) {
      // The first failing constraint stops the entry. Because the sizes are already set, the
      // constraints after it exist but remain unfilled.
      if ((result = ReadConstraint(group[j], &out->constraintsList[g][j])) != kConfigOk) return result;
    }
  }
  return kConfigOk;
}

}  // namespace brx::config_detail
