/*
 * Checks the interpolation, Euler angle and B-spline functions on small inputs whose answers can
 * be worked out by hand. The tests share no state and can run in any order. Results are compared
 * as rotations where the sign of a quaternion does not matter, and component by component where it
 * does. The later checks lean on the earlier functions: squad is measured against the stable
 * slerp, and Euler angles are taken back out of quaternions that EulerToQuat made.
 */
#include "engine/math/interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/math/curve.h"
#include "engine/math/euler.h"
#include "tests/math/math_test_util.h"

namespace brx {
namespace {

using testing::AxisAngle;
using testing::Near;
using testing::SameRotation;

constexpr float kPi = 3.14159265f;

// Rotations about one axis add their angles, so expected values can be read off directly: halfway
// between RotZ(0.2) and RotZ(1.2) is RotZ(0.7).
Quat RotZ(float angle) { return AxisAngle(Vec3(0, 0, 1), angle); }

float Norm(const Quat& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

TEST(LerpTest, ScalarAndVector) {
  EXPECT_FLOAT_EQ(Lerp(2.0f, 6.0f, 0.25f), 3.0f);
  // The parameter is not clamped to [0, 1]: t = 2 continues past the end to 2 + 4 * 2 = 10.
  EXPECT_FLOAT_EQ(Lerp(2.0f, 6.0f, 2.0f), 10.0f);
  EXPECT_FLOAT_EQ(Lerp(2.0f, 6.0f, 0.0f), 2.0f);
  EXPECT_TRUE(Near(Vec3Lerp(Vec3(0, 2, -4), Vec3(4, 2, 4), 0.75f), Vec3(3, 2, 2), 0.0f));
}

TEST(QuatSlerpTest, EndpointsAndMidpoints) {
  struct Case {
    const char* name;
    Quat a, b;
    float t;
    Quat expected;  // as a rotation
  };
  const Quat axis_a = AxisAngle(Vec3(1, 2, 3), 0.4f);
  const Case cases[] = {
      {"start", RotZ(0.2f), RotZ(1.2f), 0.0f, RotZ(0.2f)},
      {"end", RotZ(0.2f), RotZ(1.2f), 1.0f, RotZ(1.2f)},
      {"middle", RotZ(0.2f), RotZ(1.2f), 0.5f, RotZ(0.7f)},
      {"quarter", RotZ(0.0f), RotZ(2.0f), 0.25f, RotZ(0.5f)},
      // b on the other hemisphere: still the short way round.
      {"flipped", RotZ(0.2f), QuatScale(RotZ(1.2f), -1), 0.5f, RotZ(0.7f)},
      {"same", axis_a, axis_a, 0.3f, axis_a},
      {"general", AxisAngle(Vec3(1, 0, 0), 1.0f), AxisAngle(Vec3(0, 1, 0), 1.0f), 0.0f, AxisAngle(Vec3(1, 0, 0), 1.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Quat r = QuatSlerp(c.a, c.b, c.t);
    // Normalised first because QuatSlerp does not do so itself, as BranchThreshold shows.
    EXPECT_TRUE(SameRotation(QuatNormalize(r), c.expected, 1e-5f));
  }
}

TEST(QuatSlerpTest, OppositeSignsAgree) {
  // |d| = 1 takes the linear branch; the sign flip makes q and -q agree.
  const Quat q = AxisAngle(Vec3(1, -1, 2), 0.9f);
  const Quat r = QuatSlerp(q, QuatScale(q, -1), 0.5f);
  // Compared by component, so the result must have the sign of the first input: 0.5 q plus 0.5
  // times the flipped -q gives q again.
  EXPECT_TRUE(Near(r, q, 1e-6f));
}

TEST(QuatSlerpTest, BranchThreshold) {
  // a = identity, so the dot product is exactly b.w. Extrapolating to t = 100
  // separates the trigonometric weights from the linear ones.
  struct Case {
    float d;
    bool trig;
  };
  // These values bracket the switch, which must lie between 0.9999985 and 0.9999995. Moving the
  // threshold beyond either one breaks this test.
  const Case cases[] = {{0.9999980f, true}, {0.9999985f, true}, {0.9999995f, false}, {1.0f, false}};
  // Inside [0, 1] the two sets of weights are almost equal at such small angles. At t = 100 and d
  // = 0.999998 the trigonometric w1 is about 99.3 against a linear 100.
  const float t = 100.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    const Quat a = Quat::Identity();
    const Quat b(0, 0, std::sqrt(1.0f - c.d * c.d), c.d);
    const Quat r = QuatSlerp(a, b, t);
    float w0 = 1.0f - t, w1 = t;
    if (c.trig) {
      const double theta = std::acos(static_cast<double>(c.d));
      w0 = static_cast<float>(std::sin((1.0 - t) * theta) / std::sin(theta));
      w1 = static_cast<float>(std::sin(t * theta) / std::sin(theta));
    }
    // Neither branch normalises: the result is exactly w0·a + w1·b.
    EXPECT_NEAR(r.w, w0 + w1 * b.w, 0.02f);
    // The tolerance scales with the expected value. The small constant is needed for d = 1, where
    // b.z is zero and the scaled part vanishes.
    EXPECT_NEAR(r.z, w1 * b.z, 0.02f * std::fabs(w1 * b.z) + 1e-6f);
  }
  // Between the two: the linear weights make the result shorter than unit.
  const Quat r = QuatSlerp(Quat::Identity(), Quat(0, 0, std::sqrt(1.0f - 0.9999995f * 0.9999995f), 0.9999995f), 100.0f);
  // The weights are -99 and 100, so z grows to about 0.1 while w stays near 1, and the length is
  // about 1.005.
  EXPECT_GT(std::fabs(Norm(r) - 1.0f), 1e-4f);
}

TEST(QuatSlerpTest, NanTakesTheLinearBranch) {
  // The dot product becomes NaN, and ordered comparisons with NaN are false. The finite w
  // component shows which weights and sign were used.
  const Quat r = QuatSlerp(Quat(std::nanf(""), 0, 0, 1), Quat::Identity(), 0.5f);
  EXPECT_TRUE(std::isnan(r.x));
  EXPECT_FLOAT_EQ(r.w, 1.0f);  // 0.5 · 1 + 0.5 · 1 with sign +1
}

TEST(QuatAngleTest, HalfTheRotationAngle) {
  // The angle is measured between the quaternions as 4-vectors, so rotations 1 radian apart give
  // 0.5. The sign is not folded either: the identity and its negative are the same rotation but
  // lie π apart.
  EXPECT_NEAR(QuatAngle(RotZ(0.2f), RotZ(1.2f)), 0.5f, 1e-5f);
  EXPECT_NEAR(QuatAngle(RotZ(0.5f), RotZ(0.5f)), 0.0f, 1e-6f);
  EXPECT_NEAR(QuatAngle(Quat::Identity(), QuatScale(Quat::Identity(), -1)), kPi, 1e-5f);
}

// Equal inputs have an angle of zero, where dividing by its sine would give NaN. The input must
// come back for any of these t, including 2.
TEST(QuatSlerpStableTest, SameInputsReturnThatInput) {
  const Quat a = AxisAngle(Vec3(2, 1, -1), 1.3f);
  for (float t : {0.0f, 0.3f, 0.5f, 1.0f, 2.0f}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(Near(QuatSlerpStable(a, a, t), a, 2e-5f));
  }
}

// Unlike QuatSlerp, the stable version does not flip the second input to the nearer hemisphere.
// The same negated input that gave RotZ(0.7) in the "flipped" case above goes the long way round
// here.
TEST(QuatSlerpStableTest, InterpolatesWithoutFlip) {
  EXPECT_TRUE(SameRotation(QuatSlerpStable(RotZ(0.2f), RotZ(1.2f), 0.5f), RotZ(0.7f), 2e-5f));
  EXPECT_TRUE(SameRotation(QuatSlerpStable(RotZ(0.2f), RotZ(1.2f), 0.0f), RotZ(0.2f), 2e-5f));
  EXPECT_TRUE(SameRotation(QuatSlerpStable(RotZ(0.2f), RotZ(1.2f), 1.0f), RotZ(1.2f), 2e-5f));
  // -RotZ(1.2) is RotZ(1.2 + 2π) as a 4-vector: the long way passes RotZ(0.7 + π).
  const Quat r = QuatSlerpStable(RotZ(0.2f), QuatScale(RotZ(1.2f), -1), 0.5f);
  EXPECT_TRUE(SameRotation(r, RotZ(0.7f + kPi), 2e-5f));
  EXPECT_NEAR(Norm(r), 1.0f, 2e-5f);
}

TEST(QuatLogExpTest, IdentityAndPureQuaternions) {
  EXPECT_TRUE(Near(QuatLog(Quat::Identity()), Quat(0, 0, 0, 0), 0.0f));
  for (float w : {0.0f, 1.0f, 5.0f, -3.0f}) {
    SCOPED_TRACE(w);
    // The exponential ignores w and looks only at the vector part, so a zero vector gives exactly
    // the identity.
    EXPECT_TRUE(Near(QuatExp(Quat(0, 0, 0, w)), Quat::Identity(), 0.0f));
  }
  // The log is the half-angle times the axis.
  EXPECT_TRUE(Near(QuatLog(AxisAngle(Vec3(0, 1, 0), 1.0f)), Quat(0, 0.5f, 0, 0), 1e-6f));
}

TEST(QuatLogExpTest, ExpUndoesLog) {
  const std::vector<Quat> qs = {
      AxisAngle(Vec3(1, 0, 0), 1e-4f), AxisAngle(Vec3(1, 2, 3), 0.7f), AxisAngle(Vec3(-1, 0, 2), 2.5f),
      AxisAngle(Vec3(0, 1, 1), 3.1f),  AxisAngle(Vec3(1, 1, 0), 5.0f),  // w < 0
  };
  for (size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(i);
    const Quat l = QuatLog(qs[i]);
    EXPECT_EQ(l.w, 0.0f);
    // Compared by component, so the sign must survive as well. The angle 5.0 covers this with w =
    // cos(2.5), about -0.80, and 1e-4 covers the range where the sine is tiny.
    EXPECT_TRUE(Near(QuatExp(l), qs[i], 1e-5f));
  }
}

TEST(QuatLogExpTest, RoundedUnitQuaternionsStayFinite) {
  // |w| a rounding step above 1: acos would see a value outside [-1, 1].
  for (float w : {std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f)}) {
    SCOPED_TRACE(w);
    const Quat l = QuatLog(Quat(0, 0, 0, w));
    for (float f : {l.x, l.y, l.z, l.w}) EXPECT_TRUE(std::isfinite(f));
    const Quat e = QuatExp(l);
    EXPECT_TRUE(std::isfinite(e.w));
  }
}

TEST(QuatSquadTest, HitsItsKeys) {
  // The curve runs from q1 to q2. The outer keys q0 and q3 only shape it and are not reached.
  const Quat q0 = AxisAngle(Vec3(1, 0, 0), 0.1f), q1 = AxisAngle(Vec3(1, 1, 0), 0.8f),
             q2 = AxisAngle(Vec3(0, 1, 1), 1.4f), q3 = AxisAngle(Vec3(0, 0, 1), 2.0f);
  EXPECT_TRUE(SameRotation(QuatSquadKeys(q0, q1, q2, q3, 0.0f), q1, 2e-5f));
  EXPECT_TRUE(SameRotation(QuatSquadKeys(q0, q1, q2, q3, 1.0f), q2, 2e-5f));
  for (float t : {0.1f, 0.5f, 0.9f}) {
    SCOPED_TRACE(t);
    const Quat r = QuatSquadKeys(q0, q1, q2, q3, t);
    EXPECT_NEAR(Norm(r), 1.0f, 2e-5f);
    // Between the keys: closer to q1 early, to q2 late.
    const float to1 = QuatAngle(r, q1), to2 = QuatAngle(r, q2);
    // Going straight from q1 to q2 would make the sum equal to their angle. The factor 1.5 limits
    // how far the curve may bend away from that path.
    EXPECT_LE(to1 + to2, QuatAngle(q1, q2) * 1.5f);
  }
}

TEST(QuatSquadTest, EvenlySpacedKeysReduceToSlerp) {
  // Equal steps about one axis: each control point is its key, so squad is
  // the plain slerp between q1 and q2.
  const Quat q0 = RotZ(0.0f), q1 = RotZ(0.5f), q2 = RotZ(1.0f), q3 = RotZ(1.5f);
  EXPECT_TRUE(SameRotation(QuatSquadIntermediate(q0, q1, q2), q1, 2e-5f));
  EXPECT_TRUE(SameRotation(QuatSquadIntermediate(q1, q1, q1), q1, 2e-5f));
  for (float t : {0.25f, 0.5f, 0.8f}) {
    SCOPED_TRACE(t);
    // The angle runs linearly from 0.5 to 1.0, so t = 0.8 must give RotZ(0.9).
    EXPECT_TRUE(SameRotation(QuatSquadKeys(q0, q1, q2, q3, t), RotZ(0.5f + 0.5f * t), 5e-5f));
  }
  // QuatSquad with control points equal to the end points is the stable slerp.
  EXPECT_TRUE(Near(QuatSquad(q1, q1, q2, q2, 0.3f), QuatSlerpStable(q1, q2, 0.3f), 2e-5f));
}

TEST(EulerTest, ComposesXThenYThenZ) {
  const float x = 0.4f, y = -0.7f, z = 1.9f;
  // The factors are multiplied in the order x, y, z. Quaternion products do not commute, so
  // another order would be a different rotation.
  const Quat expected =
      QuatMultiply(QuatMultiply(AxisAngle(Vec3(1, 0, 0), x), AxisAngle(Vec3(0, 1, 0), y)), AxisAngle(Vec3(0, 0, 1), z));
  EXPECT_TRUE(Near(EulerToQuat(x, y, z), expected, 1e-6f));
  EXPECT_TRUE(Near(EulerToQuat(0, 0, 0), Quat::Identity(), 0.0f));
}

// The angles themselves can be compared because y stays inside ±π/2 and x and z inside ±π, where a
// rotation has just one such triple.
TEST(EulerTest, RoundTripsOffThePoles) {
  const float xs[] = {-3.0f, -1.2f, 0.0f, 0.4f, 2.9f};
  const float ys[] = {-1.5f, -0.6f, 0.0f, 0.3f, 1.45f};
  const float zs[] = {-2.8f, -0.1f, 0.0f, 1.1f, 3.1f};
  for (float x : xs) {
    for (float y : ys) {
      for (float z : zs) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y << ", " << z);
        float ex, ey, ez;
        QuatToEuler(&ex, &ey, &ez, EulerToQuat(x, y, z));
        EXPECT_NEAR(ex, x, 2e-4f);
        EXPECT_NEAR(ey, y, 2e-4f);
        EXPECT_NEAR(ez, z, 2e-4f);
      }
    }
  }
}

// At y = ±π/2 the x and z turns act about the same axis, so only their combination can be
// recovered. The rule is to return z = 0 and put the whole turn into x.
TEST(EulerTest, PoleRuleKeepsTheRotation) {
  float x, y, z;
  QuatToEuler(&x, &y, &z, EulerToQuat(0.3f, 1.5707963f, 0.0f));
  EXPECT_NEAR(x, 0.3f, 1e-5f);
  EXPECT_FLOAT_EQ(y, 1.5707963f);
  EXPECT_EQ(z, 0.0f);

  struct Case {
    float x, y, z;
  };
  const Case cases[] = {
      {0.3f, 1.5707963f, 0.2f}, {-1.0f, 1.5707963f, 0.7f}, {0.3f, -1.5707963f, 0.2f}, {2.0f, -1.5707963f, -0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y << ", " << c.z);
    const Quat q = EulerToQuat(c.x, c.y, c.z);
    QuatToEuler(&x, &y, &z, q);
    EXPECT_EQ(z, 0.0f);
    EXPECT_NEAR(std::fabs(y), 1.5707963f, 1e-6f);
    // The x and z that went in cannot be expected back, so the test rebuilds the quaternion and
    // compares rotations.
    EXPECT_TRUE(SameRotation(EulerToQuat(x, y, z), q, 1e-5f));
  }
  // Outputs may be left out.
  QuatToEuler(nullptr, &y, nullptr, EulerToQuat(0, 0.5f, 0));
  EXPECT_NEAR(y, 0.5f, 1e-5f);
}

TEST(CubicBSplineTest, WeightsAndEnds) {
  const Vec3 p0(0, 0, 0), p1(6, 0, 0), p2(0, 6, 0), p3(0, 0, 6);
  // The curve does not pass through its control points: at t = 0 the weights 1, 4, 1 over 6 give
  // (4, 1, 0), not p1. The end at t = 1 uses the same weights one point further on, so adjoining
  // segments meet.
  EXPECT_TRUE(Near(CubicBSpline(p0, p1, p2, p3, 0.0f), (p0 + 4.0f * p1 + p2) / 6.0f, 1e-6f));
  EXPECT_TRUE(Near(CubicBSpline(p0, p1, p2, p3, 1.0f), (p1 + 4.0f * p2 + p3) / 6.0f, 1e-6f));
  // At t = 0.5 the weights are 1/48, 23/48, 23/48, 1/48.
  EXPECT_TRUE(Near(CubicBSpline(p0, p1, p2, p3, 0.5f), Vec3(6 * 23 / 48.0f, 6 * 23 / 48.0f, 6 / 48.0f), 1e-5f));
  // The four weights add up to 1 for every t, so four equal points must give that point back.
  const Vec3 same(1.5f, -2.0f, 7.25f);
  for (float t : {0.0f, 0.2f, 0.5f, 0.77f, 1.0f}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(Near(CubicBSpline(same, same, same, same, t), same, 1e-5f));
  }
}

}  // namespace
}  // namespace brx
