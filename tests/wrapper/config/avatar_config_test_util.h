/*
 * Gives the configuration tests a JSON parser that shares the module's parse flags, a set of exact
 * comparisons, and a check that a record still holds its defaults. The comparisons build on each
 * other: the transform checks combine the vector, quaternion and matrix ones with the transform's
 * own state. None of them allows a tolerance, so they suit values that should be stored unchanged,
 * not results of rounding arithmetic. Failures are recorded without stopping the test.
 */
#pragma once

// Helpers shared by the configuration reader tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "engine/math/transform.h"
#include "engine/math/vec3.h"
#include "engine/wrapper/config/avatar_config.h"

namespace brx::testing {

// Parses JSON text the way the module does; fails the test on bad text.
inline rapidjson::Document ParseJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<kConfigJsonParseFlags>(text.data(), text.size());
  // The fatal ASSERT macros can't be used in a function that returns a value, so bad text records
  // a failure and the document still goes back to the caller.
  EXPECT_FALSE(doc.HasParseError()) << "bad test JSON: " << text;
  return doc;
}

inline bool SameVec3(const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Compares components, not rotations: q and -q turn a vector the same way but count as different
// here.
inline bool SameQuat(const Quat& a, const Quat& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Compares bytes, so unlike the vector check it tells 0 from -0. The sizeof spans the whole matrix
// only while m is an array, not a pointer.
inline bool SameMat4(const Mat4& a, const Mat4& b) { return std::memcmp(a.m, b.m, sizeof(a.m)) == 0; }

// Default-looking values are not enough: the state must still be kStateUnchecked and both matrices
// must match the identity byte for byte.
inline bool IsIdentity(const Transform& t) {
  return SameVec3(t.translation, Vec3(0, 0, 0)) && SameVec3(t.scale, Vec3(1, 1, 1)) &&
         SameQuat(t.rotation, Quat(0, 0, 0, 1)) && t.GetState() == Transform::kStateUnchecked &&
         SameMat4(t.GetMatrix(), Mat4::Identity()) && SameMat4(t.GetInverseMatrix(), Mat4::Identity());
}

// Everything a transform holds, cached matrices included.
inline bool SameTransform(const Transform& a, const Transform& b) {
  return SameVec3(a.translation, b.translation) && SameVec3(a.scale, b.scale) && SameQuat(a.rotation, b.rotation) &&
         a.GetState() == b.GetState() && a.IsDirty() == b.IsDirty() && SameMat4(a.GetMatrix(), b.GetMatrix()) &&
         SameMat4(a.GetInverseMatrix(), b.GetInverseMatrix());
}

// Checks a record member by member against a default-constructed one.
inline void ExpectDefaultConfig(const AvatarConfig& c) {
  // The position in this list is what a failure trace prints, so a trace of 5 means projTransform.
  const Transform* transforms[] = {
      &c.sceneTransform,
      &c.sceneTransform2,
      &c.modelTransform,
      &c.viewTransformHorizontal,
      &c.viewTransformVertical,
      &c.projTransform,
      &c.viewTransformForThumbnail,
      &c.projTransformForThumbnail,
      &c.viewTransformForThumbnail2,
      &c.projTransformForThumbnail2,
      &c.viewTransformHorizontalForBody,
      &c.viewTransformVerticalForBody,
  };
  for (size_t i = 0; i < std::size(transforms); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(IsIdentity(*transforms[i]));
  }
  EXPECT_TRUE(c.bodyResourceType.empty());
  EXPECT_TRUE(c.bodyExclusionIndex.empty());
  EXPECT_TRUE(c.bsConfigSet.empty());
  EXPECT_TRUE(c.leftEye.empty());
  EXPECT_TRUE(c.rightEye.empty());
  EXPECT_TRUE(c.boneConfigSet.empty());
  EXPECT_TRUE(c.sceneLights.empty());
  EXPECT_TRUE(c.animationConfigSet.empty());
  EXPECT_TRUE(c.textureConfig.empty());
  EXPECT_TRUE(c.shapeConfig.resourceType.empty());
  EXPECT_TRUE(c.shapeConfig.appliedPresets.empty());
  EXPECT_TRUE(c.shapeConfig.appliedControllerValues.empty());
  EXPECT_TRUE(c.shapeConfig.attributeRest.joints.empty());
  EXPECT_TRUE(c.colorReplacing.meshIndex.empty());
  EXPECT_TRUE(c.colorReplacing.primitiveIndex.empty());
  EXPECT_TRUE(c.springSkeletons.empty());
  EXPECT_TRUE(c.style.empty());
  EXPECT_TRUE(c.activeCameras.empty());
  EXPECT_TRUE(c.mergeTargetResourceType.empty());
  EXPECT_TRUE(c.morphTargetAnimationLinkages.empty());
  EXPECT_TRUE(c.bsDTConfig.empty());
  EXPECT_TRUE(c.eyeDTServices.empty());
  EXPECT_TRUE(c.bsWeightSync.meshIndex.empty());
  EXPECT_TRUE(c.bsWeightSync.syncResourceType.empty());
  EXPECT_TRUE(c.bsWeightSync.syncMeshIndex.empty());
  EXPECT_TRUE(c.bsWeightProcess.empty());
  EXPECT_TRUE(c.meshTransform.empty());
  EXPECT_TRUE(c.controllerMapConfig.empty());
  // A section holding default values could pass the checks above; these flags show whether it was
  // taken as present.
  EXPECT_FALSE(c.hasModelTransform);
  EXPECT_FALSE(c.hasViewTransform);
  EXPECT_FALSE(c.hasProjTransform);
  EXPECT_FALSE(c.hasThumbnailCamera);
  EXPECT_FALSE(c.hasThumbnailCamera2);
}

}  // namespace brx::testing
