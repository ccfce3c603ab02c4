/*
 * Checks quaternion, normalization and vector operations, largely by comparing them with an
 * independent route such as the rotation matrix or a double-precision square root. Products read
 * from left to right: QuatMultiply(a, b) turns by a first and then by b, just as the matrix
 * product does. SampleRotations feeds the tests that compare quaternions with matrices.
 * Conversions back from a matrix are compared up to sign, while the normalization tests fix both
 * the accuracy of the fast inverse square root and its behaviour at zero.
 */
#include "engine/math/quat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/math/fast_inv_sqrt.h"
#include "engine/math/mat4.h"
#include "tests/math/math_test_util.h"

namespace brx {
namespace {

using testing::AxisAngle;
using testing::Near;
using testing::SameRotation;

constexpr float kPi = 3.14159265f;

// Mixes the identity, single-axis turns, general axes and a half turn, where w is close to 0. The
// order matters: FromMatrixInvertsToMatrix uses entry 4 as a rotation about a general axis.
std::vector<Quat> SampleRotations() {
  return {
      Quat::Identity(),
      AxisAngle(Vec3(1, 0, 0), 0.5f),
      AxisAngle(Vec3(0, 1, 0), -1.2f),
      AxisAngle(Vec3(0, 0, 1), 2.9f),
      AxisAngle(Vec3(1, 2, 3), 1.7f),
      AxisAngle(Vec3(-3, 1, 0.5f), kPi),
      AxisAngle(Vec3(0.2f, -1, 0.7f), 3.0f),
      AxisAngle(Vec3(1, 1, 1), -2.2f),
  };
}

TEST(QuatTest, ProductMatchesMatrixProduct) {
  const std::vector<Quat> qs = SampleRotations();
  for (size_t i = 0; i < qs.size(); ++i) {
    // Runs through ordered pairs, including a rotation with itself, because a swapped product
    // would go unnoticed where the two rotations commute.
    for (size_t j = 0; j < qs.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << i << " then " << j);
      const Quat ab = QuatMultiply(qs[i], qs[j]);
      EXPECT_TRUE(Near(QuatToMatrix(ab), Mat4Multiply(QuatToMatrix(qs[i]), QuatToMatrix(qs[j])), 1e-5f));
      Quat c = qs[i];
      c *= qs[j];
      EXPECT_TRUE(Near(c, ab, 0.0f));
    }
  }
}

TEST(QuatTest, ProductIsAThenB) {
  // A quarter turn about z, then a quarter turn about x: +x -> +y -> +z.
  const Quat z90 = AxisAngle(Vec3(0, 0, 1), kPi / 2);
  const Quat x90 = AxisAngle(Vec3(1, 0, 0), kPi / 2);
  EXPECT_TRUE(Near(Vec3RotateByQuat(Vec3(1, 0, 0), z90), Vec3(0, 1, 0), 1e-6f));
  EXPECT_TRUE(Near(Vec3RotateByQuat(Vec3(1, 0, 0), QuatMultiply(z90, x90)), Vec3(0, 0, 1), 1e-6f));
  // In the reverse order the turn about x leaves +x where it is, and the turn about z then takes
  // it to +y.
  EXPECT_TRUE(Near(Vec3RotateByQuat(Vec3(1, 0, 0), QuatMultiply(x90, z90)), Vec3(0, 1, 0), 1e-6f));
}

TEST(QuatTest, RotateByQuatMatchesMatrix) {
  const Vec3 vs[] = {Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1), Vec3(1.5f, -2, 0.25f)};
  const std::vector<Quat> qs = SampleRotations();
  for (size_t i = 0; i < qs.size(); ++i) {
    for (const Vec3& v : vs) {
      SCOPED_TRACE(i);
      // These matrices carry no translation, so w = 1 does not shift the result and w can be
      // dropped without a division.
      const Vec4 viaMatrix = Vec4Transform(QuatToMatrix(qs[i]), Vec4(v, 1));
      EXPECT_TRUE(Near(Vec3RotateByQuat(v, qs[i]), Vec3(viaMatrix.x, viaMatrix.y, viaMatrix.z), 1e-5f));
      // Rotations keep lengths.
      EXPECT_NEAR(Vec3Length(Vec3RotateByQuat(v, qs[i])), Vec3Length(v), 1e-5f);
    }
    EXPECT_EQ(QuatToMatrix(qs[i]).m[15], 1.0f);
    EXPECT_EQ(QuatToMatrix(qs[i]).m[12], 0.0f);
    EXPECT_EQ(QuatToMatrix(qs[i]).m[3], 0.0f);
  }
}

TEST(QuatTest, FromMatrixInvertsToMatrix) {
  std::vector<Quat> qs = SampleRotations();
  // Half turns about each axis take the three diagonal branches.
  qs.push_back(Quat(1, 0, 0, 0));
  qs.push_back(Quat(0, 1, 0, 0));
  qs.push_back(Quat(0, 0, 1, 0));
  // Tilted axes at almost a half turn: w is only cos(1.55), about 0.02, and y or z is the largest
  // component. Unlike the pure half turns above, these have nonzero off-diagonal elements, so the
  // smaller components are tested too.
  qs.push_back(AxisAngle(Vec3(0.1f, 1, 0.1f), 3.1f));
  qs.push_back(AxisAngle(Vec3(0.1f, 0.1f, 1), 3.1f));
  for (size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(i);
    const Quat back = QuatFromMatrix(QuatToMatrix(qs[i]));
    // A matrix cannot tell q from -q, so either sign is accepted.
    EXPECT_TRUE(SameRotation(back, qs[i], 1e-5f));
  }
  // 180° about y: m0 = −1, m5 = 1, m10 = −1.
  EXPECT_TRUE(Near(QuatFromMatrix(Mat4(-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1)), Quat(0, 1, 0, 0), 1e-5f));
  // Translation and the fourth column are ignored.
  Mat4 m = QuatToMatrix(qs[4]);
  m.m[12] = 5;
  m.m[13] = -7;
  EXPECT_TRUE(SameRotation(QuatFromMatrix(m), qs[4], 1e-5f));
}

// Quaternions of other than unit length are included because the conjugate alone is not their
// inverse. For the one scaled by 3, q times its conjugate is 9 times the identity, so the inverse
// must also divide by the squared length.
TEST(QuatTest, InverseUndoesTheRotation) {
  const Quat qs[] = {AxisAngle(Vec3(1, 2, 3), 1.7f), QuatScale(AxisAngle(Vec3(0, 1, 0), 0.4f), 3.0f),
                     Quat(0.5f, -1, 2, 0.25f)};
  for (size_t i = 0; i < std::size(qs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Near(QuatMultiply(qs[i], QuatInverse(qs[i])), Quat::Identity(), 1e-6f));
    EXPECT_TRUE(Near(QuatMultiply(QuatInverse(qs[i]), qs[i]), Quat::Identity(), 1e-6f));
  }
}

TEST(QuatTest, ComponentOperations) {
  // Components are given in the order x, y, z, w, and the arithmetic below treats w like the other
  // three.
  const Quat a(1, 2, 3, 4), b(0.5f, -1, 2, -3);
  EXPECT_TRUE(Near(QuatAdd(a, b), Quat(1.5f, 1, 5, 1), 0.0f));
  EXPECT_TRUE(Near(QuatSub(a, b), Quat(0.5f, 3, 1, 7), 0.0f));
  EXPECT_TRUE(Near(QuatScale(a, -2), Quat(-2, -4, -6, -8), 0.0f));
  EXPECT_TRUE(Near(QuatVectorPart(a), Vec3(1, 2, 3), 0.0f));
  EXPECT_TRUE(Near(Quat(), Quat(0, 0, 0, 1), 0.0f));
  EXPECT_TRUE(Near(Quat::Identity(), Quat(0, 0, 0, 1), 0.0f));
}

TEST(NormalizeTest, ApproximateUnitAndZeroStaysZero) {
  const Vec3 n = Vec3Normalize(Vec3(1, 0, 0));
  // Normalization is approximate by contract here: a vector that already has unit length comes
  // back slightly short, and the next check rejects an exact 1. Replacing it with an exact square
  // root would fail this test.
  EXPECT_NEAR(n.x, 0.9999957f, 2e-7f);
  EXPECT_NE(n.x, 1.0f);
  const Vec3 z = Vec3Normalize(Vec3(0, 0, 0));
  EXPECT_EQ(z.x, 0.0f);
  EXPECT_EQ(z.y, 0.0f);
  EXPECT_EQ(z.z, 0.0f);
  const Quat qz = QuatNormalize(Quat(0, 0, 0, 0));
  EXPECT_TRUE(Near(qz, Quat(0, 0, 0, 0), 0.0f));
  // The result for 0 must be huge but finite: 0 times a finite factor stays 0, whereas 0 times
  // infinity would be NaN.
  EXPECT_TRUE(std::isfinite(FastInvSqrt(0.0f)));
  EXPECT_GT(FastInvSqrt(0.0f), 1e19f);

  const Quat q = QuatNormalize(Quat(1, 2, -3, 4));
  // This is the squared length, which doubles the relative error of the factor: 6e-6 becomes about
  // 1.2e-5, within the 2e-5 allowed.
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 2e-5f);
  EXPECT_NEAR(Vec3Length(Vec3Normalize(Vec3(-3, 4, 12))), 1.0f, 1e-5f);
}

TEST(NormalizeTest, FastInvSqrtRelativeError) {
  for (float s : {1e-30f, 1e-6f, 0.01f, 0.5f, 1.0f, 2.0f, 3.0f, 10.0f, 12345.0f, 1e12f, 1e30f}) {
    SCOPED_TRACE(s);
    // The reference is computed in double so that its own rounding does not count. Checking the
    // ratio makes the bound relative, so one tolerance serves inputs from 1e-30 to 1e30.
    const double exact = 1.0 / std::sqrt(static_cast<double>(s));
    EXPECT_NEAR(FastInvSqrt(s) / exact, 1.0, 6e-6);
  }
}

TEST(Vec3Test, Basics) {
  const Vec3 a(1, 2, 3), b(-4, 5, 0.5f);
  // Minimum and maximum are taken per component, so the result can mix both inputs: here x and z
  // come from b and y from a.
  EXPECT_TRUE(Near(Vec3Min(a, b), Vec3(-4, 2, 0.5f), 0.0f));
  EXPECT_TRUE(Near(Vec3Max(a, b), Vec3(1, 5, 3), 0.0f));
  EXPECT_FLOAT_EQ(Vec3Dot(a, b), -4 + 10 + 1.5f);
  EXPECT_FLOAT_EQ(Vec3Length(Vec3(3, 4, 12)), 13.0f);
  // The differences are (3, 4, 12), and 9 + 16 + 144 = 169 = 13 * 13.
  EXPECT_FLOAT_EQ(Vec3Distance(Vec3(1, 1, 1), Vec3(4, 5, 13)), 13.0f);
  // Left-handed or not, x × y = z by the formula.
  EXPECT_TRUE(Near(Vec3Cross(Vec3(1, 0, 0), Vec3(0, 1, 0)), Vec3(0, 0, 1), 0.0f));
  EXPECT_TRUE(Near(Vec3Cross(a, b), Vec3(2 * 0.5f - 3 * 5, 3 * -4 - 1 * 0.5f, 1 * 5 - 2 * -4), 0.0f));
  EXPECT_TRUE(Near(Vec3::Zero(), Vec3(0, 0, 0), 0.0f));
  EXPECT_TRUE(Near(Vec3::One(), Vec3(1, 1, 1), 0.0f));
  // Two calls must refer to the same object, so One() may not return a temporary.
  EXPECT_EQ(&Vec3::One(), &Vec3::One());
}

}  // namespace
}  // namespace brx
