/*
 * Supplies the comparisons and small constructors that the math tests share. The Near overloads
 * and SameRotation return an AssertionResult, so EXPECT_TRUE prints both values on failure.
 * Googletest names need the leading :: here, because inside brx a plain testing means
 * brx::testing.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "engine/math/vec3.h"
#include "engine/math/vec4.h"

namespace brx::testing {

// The tolerance is inclusive, so 0.0f asks for equal values. A NaN in either operand makes a
// comparison false and therefore fails.
inline ::testing::AssertionResult Near(const Vec3& a, const Vec3& b, float tol) {
  if (std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                       << ", " << b.z << ")";
}

inline ::testing::AssertionResult Near(const Vec4& a, const Vec4& b, float tol) {
  if (std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol &&
      std::fabs(a.w - b.w) <= tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs (" << b.x
                                       << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

// Compares components, so q and -q count as different. Use SameRotation where the sign is free.
inline ::testing::AssertionResult Near(const Quat& a, const Quat& b, float tol) {
  return Near(Vec4(a.x, a.y, a.z, a.w), Vec4(b.x, b.y, b.z, b.w), tol);
}

// q and -q are the same rotation.
inline ::testing::AssertionResult SameRotation(const Quat& a, const Quat& b, float tol) {
  if (Near(a, b, tol) || Near(a, QuatScale(b, -1.0f), tol)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs +-(" << b.x
                                       << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

inline ::testing::AssertionResult Near(const Mat4& a, const Mat4& b, float tol) {
  for (int i = 0; i < 16; ++i) {
    // Written as a negated <= so that a NaN difference counts as a mismatch; a plain > would let
    // it through.
    if (!(std::fabs(a.m[i] - b.m[i]) <= tol)) {
      std::string s;
      for (int j = 0; j < 16; ++j) {
        // Prints a/b pairs, four to a line, matching the matrix rows.
        s += std::to_string(a.m[j]) + "/" + std::to_string(b.m[j]) + (j % 4 == 3 ? "\n" : "  ");
      }
      return ::testing::AssertionFailure() << "element " << i << " differs:\n" << s;
    }
  }
  return ::testing::AssertionSuccess();
}

// The point p (w = 1) times m, divided by w.
inline Vec3 TransformPoint(const Mat4& m, const Vec3& p) {
  // The caller must choose p so that the resulting w is not 0.
  const Vec4 r = Vec4Transform(m, Vec4(p, 1.0f));
  return Vec3(r.x / r.w, r.y / r.w, r.z / r.w);
}

inline Mat4 Translation(const Vec3& t) { return Mat4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t.x, t.y, t.z, 1); }

// A unit quaternion for a turn of angle radians about axis.
inline Quat AxisAngle(Vec3 axis, float angle) {
  // Lets callers pass axes of any nonzero length. It divides by the computed length because
  // Vec3Normalize is only approximate and would leave the quaternion slightly short.
  axis = axis / Vec3Length(axis);
  const float s = std::sin(angle * 0.5f);
  return Quat(axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f));
}

}  // namespace brx::testing
