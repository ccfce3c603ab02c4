/*
 * Checks the matrix functions against hand-worked values and against each other, under a
 * row-vector convention: translation sits in m[12] to m[14], and the left factor of a product acts
 * first. Composition is compared with explicit scale, rotation and translation products, and
 * decomposition is then judged by composing its parts again, because one matrix can be split in
 * more than one way. A tolerance of 0.0f demands equal values, while larger ones allow for
 * rounding along different arithmetic paths. The loops over case tables put the index in
 * SCOPED_TRACE so that a failure names its case. The tests share constants and helpers but no
 * mutable state, so they can run in any order.
 */
#include "engine/math/mat4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/math/mat3.h"
#include "engine/math/quat.h"
#include "tests/math/math_test_util.h"

namespace brx {
namespace {

using testing::AxisAngle;
using testing::Near;
using testing::SameRotation;
using testing::TransformPoint;
using testing::Translation;

constexpr float kPi = 3.14159265f;

// A matrix with no special structure: its fourth column is (3, 0, 1, 5) rather than (0, 0, 0, 1),
// so a shortcut that assumes an affine matrix gives wrong results on it. Its determinant is 95,
// and the Determinant test depends on that, so changing an entry here means working that value out
// again.
Mat4 General() { return Mat4(2, 1, 0, 3, -1, 4, 2, 0, 0.5f, 0, 3, 1, 1, 2, -3, 5); }

TEST(Mat4Test, ProductAppliesLeftFactorFirst) {
  // Scale by 2, then move by +1 x: (1, 0, 0) -> (3, 0, 0), not (4, 0, 0).
  const Mat4 st = Mat4Multiply(Mat4Scaling(Vec3(2, 2, 2)), Translation(Vec3(1, 0, 0)));
  EXPECT_TRUE(Near(TransformPoint(st, Vec3(1, 0, 0)), Vec3(3, 0, 0), 1e-6f));
  // The origin tells the two orders apart as well: scaling leaves it at 0 and the move takes it to
  // x = 1, while moving first would give 1 and then 2.
  EXPECT_TRUE(Near(TransformPoint(st, Vec3(0, 0, 0)), Vec3(1, 0, 0), 1e-6f));

  const std::vector<std::pair<Mat4, Mat4>> pairs = {
      {General(), QuatToMatrix(AxisAngle(Vec3(1, 2, 3), 0.7f))},
      {Mat4ComposeTRS(AxisAngle(Vec3(0, 1, 0), 1.1f), Vec3(1, -2, 3), Vec3(1, 2, 3)), General()},
  };
  // With w = 1 the fourth row takes part in the result, so the comparison below covers all four
  // rows of both factors.
  const Vec4 p(0.5f, -1.5f, 2.0f, 1.0f);
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    const Mat4& a = pairs[i].first;
    const Mat4& b = pairs[i].second;
    // Transforming by the product must equal transforming by a and then by b. The two sides round
    // at different steps, hence the tolerance.
    EXPECT_TRUE(Near(Vec4Transform(Mat4Multiply(a, b), p), Vec4Transform(b, Vec4Transform(a, p)), 1e-4f));
    // The compound operator is held to the exact result of Mat4Multiply, with a on the left. It
    // works on a copy because a refers into the const case table.
    Mat4 c = a;
    c *= b;
    EXPECT_TRUE(Near(c, Mat4Multiply(a, b), 0.0f));
  }
}

TEST(Mat4Test, RowVectorConvention) {
  const Mat4 t = Translation(Vec3(5, 6, 7));
  // Storage is row by row, index = 4 * row + column, so the translation's x is at 4 * 3 + 0 = 12.
  EXPECT_EQ(t.m[12], 5.0f);
  // A direction (w = 0) ignores the translation row.
  EXPECT_TRUE(Near(Vec4Transform(t, Vec4(1, 2, 3, 0)), Vec4(1, 2, 3, 0), 0.0f));
  // With w = 1 the translation row is added once: 1 + 5, 2 + 6, 3 + 7.
  EXPECT_TRUE(Near(Vec4Transform(t, Vec4(1, 2, 3, 1)), Vec4(6, 8, 10, 1), 0.0f));
  // Vec4Transform(m, v) is v.x·row0 + v.y·row1 + v.z·row2 + v.w·row3.
  const Mat4 g = General();
  // A unit vector in y picks out row 1 unchanged. If the function multiplied by columns instead,
  // the result would be column 1, (1, 4, 0, 2).
  EXPECT_TRUE(Near(Vec4Transform(g, Vec4(0, 1, 0, 0)), Vec4(-1, 4, 2, 0), 0.0f));
  EXPECT_TRUE(Near(Mat4Transpose(Mat4Transpose(g)), g, 0.0f));
  // Transposing twice would also succeed for a function that does nothing, so this checks one
  // actual swap: m[4] is -1 while m[1] is 1.
  EXPECT_EQ(Mat4Transpose(g).m[1], g.m[4]);
  const float raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(Near(Mat4(raw), Mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), 0.0f));
  EXPECT_TRUE(Near(Mat4(), Mat4::Identity(), 0.0f));
}

// The cases include a mirrored matrix, whose determinant is negative, and a perspective matrix,
// whose m[15] is 0, so the inverse can rely neither on a positive determinant nor on a nonzero
// last diagonal element.
TEST(Mat4Test, InverseUndoesTheMatrix) {
  const std::vector<Mat4> cases = {
      Mat4::Identity(),
      General(),
      Mat4ComposeTRS(AxisAngle(Vec3(1, 1, 0), 2.0f), Vec3(10, -20, 30), Vec3(0.5f, 2, 3)),
      Mat4ComposeTRS(AxisAngle(Vec3(0, 0, 1), -0.4f), Vec3(1, 2, 3), Vec3(-1, 1, 1)),  // mirrored
      Mat4PerspectiveFovLH(1.0f, 1.5f, 0.1f, 100.0f),
      Mat4LookAtLH(Vec3(1, 2, -5), Vec3(0, 0, 0), Vec3(0, 1, 0)),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Mat4 inv = Mat4Inverse(cases[i]);
    // Both orders are checked, so the result has to work as a left and as a right inverse.
    EXPECT_TRUE(Near(Mat4Multiply(cases[i], inv), Mat4::Identity(), 1e-4f));
    EXPECT_TRUE(Near(Mat4Multiply(inv, cases[i]), Mat4::Identity(), 1e-4f));
    // Determinants multiply, so those of a matrix and its inverse must give 1 together, whatever
    // the sign or size of each.
    EXPECT_NEAR(Mat4Determinant(inv) * Mat4Determinant(cases[i]), 1.0f, 1e-4f);
  }
}

// The value for General() follows from expanding along its first row: 2 * 76 - 1 * (-21) + 0 - 3 *
// 26 = 152 + 21 - 78 = 95.
TEST(Mat4Test, Determinant) {
  EXPECT_FLOAT_EQ(Mat4Determinant(Mat4Scaling(Vec3(2, 3, 4))), 24.0f);
  // Swapping two rows flips the sign.
  EXPECT_FLOAT_EQ(Mat4Determinant(Mat4(0, 3, 0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1)), -24.0f);
  // Exact value of General() by rational cofactor expansion.
  EXPECT_NEAR(Mat4Determinant(General()), 95.0f, 1e-3f);
  const Mat4 a = General();
  const Mat4 b = Mat4ComposeTRS(AxisAngle(Vec3(3, 1, 2), 0.9f), Vec3(1, 1, 1), Vec3(1, 2, -3));
  // The scale (1, 2, -3) gives b a determinant of -6, so both sides are near 95 * -6 = -570. At
  // that size 0.05 is a relative tolerance of about 1e-4.
  EXPECT_NEAR(Mat4Determinant(Mat4Multiply(a, b)), Mat4Determinant(a) * Mat4Determinant(b), 0.05f);
}

// The two matrix sizes answer a singular input differently: Mat4Inverse hands back its argument
// unchanged, while Mat3Inverse gives the identity. Neither result is an inverse, so a caller that
// must know has to test the determinant itself.
TEST(Mat4Test, SingularInverses) {
  // Two equal rows.
  const Mat4 singular(1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 0, 1);
  // Small integer entries are exact in float, so the determinant can be compared with exactly 0
  // here.
  EXPECT_EQ(Mat4Determinant(singular), 0.0f);
  EXPECT_TRUE(Near(Mat4Inverse(singular), singular, 0.0f));
  EXPECT_TRUE(Near(Mat4Inverse(Mat4Scaling(Vec3(0, 0, 0))), Mat4Scaling(Vec3(0, 0, 0)), 0.0f));

  // Row 1 is twice row 0, which makes the rows dependent.
  const Mat3 singular3(1, 2, 3, 2, 4, 6, 0, 0, 1);
  EXPECT_EQ(Mat3Determinant(singular3), 0.0f);
  const Mat3 inv3 = Mat3Inverse(singular3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(inv3.m[i], Mat3::Identity().m[i]) << i;
}

TEST(Mat3Test, InverseProductAndRows) {
  const Mat3 a(2, 1, 0, -1, 3, 2, 0.5f, 0, 4);
  // Expansion along the first row: 2 * (3 * 4 - 2 * 0) - 1 * (-1 * 4 - 2 * 0.5) + 0 = 24 + 5 = 29.
  EXPECT_NEAR(Mat3Determinant(a), 2 * 12 - 1 * (-4 - 1) + 0, 1e-5f);
  const Mat3 p = Mat3Multiply(a, Mat3Inverse(a));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(p.m[i], Mat3::Identity().m[i], 1e-5f) << i;

  // Mat3 products agree with the same matrices embedded in Mat4.
  const Mat3 b = Mat3RotationZ(0.3f);
  const Mat3 ab = Mat3Multiply(a, b);
  EXPECT_TRUE(Near(Mat4FromMat3(ab), Mat4Multiply(Mat4FromMat3(a), Mat4FromMat3(b)), 1e-5f));
  // Embedding and extracting only move elements, so the round trip must be exact.
  const Mat3 back = Mat3FromMat4(Mat4FromMat3(a));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(back.m[i], a.m[i]) << i;
  // The embedded matrix is affine with no translation: its last row starts with 0 and ends with 1.
  EXPECT_EQ(Mat4FromMat3(a).m[15], 1.0f);
  EXPECT_EQ(Mat4FromMat3(a).m[12], 0.0f);

  // A default Mat3 is the identity. Row 1 occupies m[3] to m[5], and m[0] keeping its 1 shows that
  // row 0 was not touched.
  Mat3 r;
  r.SetRow(1, Vec3(7, 8, 9));
  EXPECT_EQ(r.m[3], 7.0f);
  EXPECT_EQ(r.m[5], 9.0f);
  EXPECT_EQ(r.m[0], 1.0f);
}

TEST(Mat3Test, RotationZMatchesQuaternion) {
  // Positive angle turns +x towards +y, like the quaternion about +z.
  const Mat3 r = Mat3RotationZ(kPi / 2);
  const Vec3 x(1, 0, 0);
  // The row-vector product written out by hand: result component j sums v.x * m[j] + v.y * m[j +
  // 3] + v.z * m[j + 6]. For +x this is simply row 0, (cos, sin, 0), which is (0, 1, 0) at a
  // quarter turn.
  const Vec3 rx(x.x * r.m[0] + x.y * r.m[3] + x.z * r.m[6], x.x * r.m[1] + x.y * r.m[4] + x.z * r.m[7],
                x.x * r.m[2] + x.y * r.m[5] + x.z * r.m[8]);
  EXPECT_TRUE(Near(rx, Vec3(0, 1, 0), 1e-6f));
  EXPECT_TRUE(Near(Mat4FromMat3(Mat3RotationZ(0.8f)), QuatToMatrix(AxisAngle(Vec3(0, 0, 1), 0.8f)), 1e-6f));
}

// The parts a matrix is composed from. The field order r, t, s matches the arguments of
// Mat4ComposeTRS, whereas Mat4Decompose takes its outputs as s, r, t.
struct TrsCase {
  Quat r;
  Vec3 t;
  Vec3 s;
};

TEST(Mat4Test, ComposeIsScaleThenRotateThenTranslate) {
  const Quat r = AxisAngle(Vec3(1, -2, 0.5f), 1.3f);
  const Vec3 t(4, 5, -6);
  // The scale differs per axis and has a negative factor, so it does not commute with the
  // rotation, and composing in another order would give a different matrix.
  const Vec3 s(2, 0.5f, -3);
  const Mat4 expected = Mat4Multiply(Mat4Multiply(Mat4Scaling(s), QuatToMatrix(r)), Translation(t));
  EXPECT_TRUE(Near(Mat4ComposeTRS(r, t, s), expected, 1e-6f));
  EXPECT_TRUE(Near(Mat4Scaling(Vec3(2, 3, 4)), Mat4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1), 0.0f));
}

// The parts are not compared one by one with the inputs throughout, since a mirrored or partly
// negative scale comes back with other signs and a different rotation. What must hold is that the
// parts compose to the same matrix.
TEST(Mat4Test, DecomposeRoundTrips) {
  const std::vector<TrsCase> cases = {
      {Quat::Identity(), Vec3(0, 0, 0), Vec3(1, 1, 1)},
      {AxisAngle(Vec3(0, 1, 0), 0.5f), Vec3(1, 2, 3), Vec3(1, 1, 1)},
      {AxisAngle(Vec3(1, 1, 1), 2.5f), Vec3(-10, 0, 7), Vec3(0.1f, 5, 2)},
      {AxisAngle(Vec3(1, 0, 0), kPi), Vec3(0, 0, 0), Vec3(1, 2, 3)},  // half turns reach
      {AxisAngle(Vec3(0, 1, 0), kPi), Vec3(0, 0, 0), Vec3(1, 2, 3)},  // every branch of
      {AxisAngle(Vec3(0, 0, 1), kPi), Vec3(0, 0, 0), Vec3(1, 2, 3)},  // QuatFromMatrix
      {AxisAngle(Vec3(1, 2, -1), 3.1f), Vec3(0.5f, 0, 0), Vec3(3, 3, 3)},
      {AxisAngle(Vec3(0, 0, 1), 0.7f), Vec3(1, 1, 1), Vec3(-1, 1, 1)},    // mirrored once
      {AxisAngle(Vec3(2, 1, 0), -1.2f), Vec3(0, 3, 0), Vec3(2, -1, -4)},  // mirrored three times
      {AxisAngle(Vec3(0, 1, 1), 0.3f), Vec3(0, 0, 9), Vec3(-2, -3, -4)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Mat4 m = Mat4ComposeTRS(cases[i].r, cases[i].t, cases[i].s);
    Vec3 s, t;
    Quat r;
    Mat4Decompose(&s, &r, &t, m);
    // Translation must come back with exactly the input values, without a detour through scale or
    // rotation arithmetic.
    EXPECT_TRUE(Near(t, cases[i].t, 0.0f));
    EXPECT_TRUE(Near(Mat4ComposeTRS(r, t, s), m, 1e-4f));
    // The rotation must be a unit quaternion even when the input scale is uneven or negative.
    EXPECT_NEAR(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z, 1.0f, 1e-4f);
    // The sign of the product decides, not the presence of a negative factor: (-2, -3, -4) gives
    // -24 and counts as mirrored, while (2, -1, -4) gives +8. Two negative factors amount to a
    // half turn, which the rotation absorbs, so that scale comes back as (2, 1, 4).
    const bool mirrored = cases[i].s.x * cases[i].s.y * cases[i].s.z < 0;
    if (mirrored) {
      // The reflection always lands in all three scale components.
      EXPECT_LT(s.x, 0.0f);
      EXPECT_LT(s.y, 0.0f);
      EXPECT_LT(s.z, 0.0f);
    } else {
      EXPECT_TRUE(Near(Vec3(std::fabs(s.x), std::fabs(s.y), std::fabs(s.z)),
                       Vec3(std::fabs(cases[i].s.x), std::fabs(cases[i].s.y), std::fabs(cases[i].s.z)), 1e-4f));
      EXPECT_GT(s.x, 0.0f);
      EXPECT_GT(s.y, 0.0f);
      EXPECT_GT(s.z, 0.0f);
    }
  }
}

// Works one mirrored split through. The scale (-2, 3, 4) becomes (-2, -3, -4), which leaves
// diag(1, -1, -1) for the rotation. That is a half turn about x, the quaternion (1, 0, 0, 0).
TEST(Mat4Test, DecomposeMirroredDiagonal) {
  Vec3 s, t;
  Quat r;
  const Mat4 m = Mat4Scaling(Vec3(-2, 3, 4));
  Mat4Decompose(&s, &r, &t, m);
  EXPECT_TRUE(Near(s, Vec3(-2, -3, -4), 0.0f));
  EXPECT_TRUE(Near(r, Quat(1, 0, 0, 0), 1e-5f));
  EXPECT_TRUE(Near(Mat4ComposeTRS(r, t, s), m, 1e-4f));
}

// A zero scale factor leaves a row of length 0, and dividing by that length would spread NaN into
// the rotation. The table zeroes each axis in turn, two axes together and all three.
TEST(Mat4Test, DecomposeZeroScaleStaysFinite) {
  struct Case {
    Vec3 s;
    Quat r;
  };
  const Case cases[] = {
      {Vec3(0, 0, 0), Quat::Identity()},
      {Vec3(0, 0, 0), AxisAngle(Vec3(0, 1, 0), 0.5f)},
      {Vec3(0, 2, 3), AxisAngle(Vec3(1, 1, 0), 0.9f)},
      {Vec3(2, 0, 3), AxisAngle(Vec3(1, 0, 1), -0.6f)},
      {Vec3(2, 3, 0), AxisAngle(Vec3(0, 1, 1), 2.0f)},
      {Vec3(0, 0, 5), AxisAngle(Vec3(0, 0, 1), 1.0f)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Mat4 m = Mat4ComposeTRS(cases[i].r, Vec3(1, 2, 3), cases[i].s);
    Vec3 s, t;
    Quat r;
    Mat4Decompose(&s, &r, &t, m);
    for (float f : {s.x, s.y, s.z, r.x, r.y, r.z, r.w}) EXPECT_TRUE(std::isfinite(f));
    EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0f, 1e-4f);
    // A zeroed row has lost its direction, so the original rotation may be impossible to recover.
    // The parts only have to rebuild the same matrix.
    EXPECT_TRUE(Near(Mat4ComposeTRS(r, t, s), m, 1e-4f));
  }
  // A fully collapsed node keeps no rotation at all.
  Quat r;
  // Null pointers skip the outputs that are not wanted.
  Mat4Decompose(nullptr, &r, nullptr, Mat4Scaling(Vec3(0, 0, 0)));
  EXPECT_TRUE(Near(r, Quat::Identity(), 1e-5f));
}

TEST(Mat4Test, DecomposeOutputsAreOptional) {
  const Mat4 m = Mat4ComposeTRS(AxisAngle(Vec3(1, 0, 0), 0.4f), Vec3(1, 2, 3), Vec3(2, 2, 2));
  Vec3 t;
  Mat4Decompose(nullptr, nullptr, &t, m);
  EXPECT_TRUE(Near(t, Vec3(1, 2, 3), 0.0f));
  Quat r;
  Mat4Decompose(nullptr, &r, nullptr, m);
  // The decomposed quaternion may have either sign, so it is compared as a rotation and not
  // component by component.
  EXPECT_TRUE(SameRotation(r, AxisAngle(Vec3(1, 0, 0), 0.4f), 1e-5f));
}

TEST(Mat4Test, PerspectiveMapsNearToZeroAndFarToOne) {
  const float fov = 0.8f, aspect = 16.0f / 9.0f, zn = 0.5f, zf = 200.0f;
  const Mat4 p = Mat4PerspectiveFovLH(fov, aspect, zn, zf);
  // With m[15] = 0 and m[11] = 1 the output w is the view-space z, which is what makes the later
  // division by w shrink distant points.
  EXPECT_EQ(p.m[15], 0.0f);
  EXPECT_EQ(p.m[11], 1.0f);
  const Vec4 near_pt = Vec4Transform(p, Vec4(0, 0, zn, 1));
  const Vec4 far_pt = Vec4Transform(p, Vec4(0, 0, zf, 1));
  EXPECT_FLOAT_EQ(near_pt.w, zn);
  // Depth has its final meaning only after the division by w: 0 at the near plane and 1 at the far
  // plane.
  EXPECT_NEAR(near_pt.z / near_pt.w, 0.0f, 1e-6f);
  EXPECT_NEAR(far_pt.z / far_pt.w, 1.0f, 1e-6f);
  // The top of the field of view reaches y = 1, the side x = 1 at the aspect.
  const float d = 10.0f;
  // Half the visible height at distance d. The fov is the full vertical angle, so its half goes
  // into the tangent.
  const float top = d * std::tan(fov / 2);
  // Depth does not depend on x or y, so the expected z is taken from the point on the axis at the
  // same distance.
  EXPECT_TRUE(
      Near(TransformPoint(p, Vec3(top * aspect, top, d)), Vec3(1, 1, TransformPoint(p, Vec3(0, 0, d)).z), 1e-5f));
}

// The arguments are left, right, bottom, top, near, far. x and y map to -1..1 but z to 0..1, so
// the box centre (1, 2, 6) lands on (0, 0, 0.5).
TEST(Mat4Test, OrthoMapsTheBoxToClipSpace) {
  const Mat4 o = Mat4OrthoOffCenterLH(-1, 3, -2, 6, 1, 11);
  EXPECT_TRUE(Near(TransformPoint(o, Vec3(-1, -2, 1)), Vec3(-1, -1, 0), 1e-6f));
  EXPECT_TRUE(Near(TransformPoint(o, Vec3(3, 6, 11)), Vec3(1, 1, 1), 1e-6f));
  EXPECT_TRUE(Near(TransformPoint(o, Vec3(1, 2, 6)), Vec3(0, 0, 0.5f), 1e-6f));
  // Width 4 and height 2 centred on the axis are the bounds -2..2 and -1..1.
  EXPECT_TRUE(Near(Mat4OrthoLH(4, 2, 0, 10), Mat4OrthoOffCenterLH(-2, 2, -1, 1, 0, 10), 0.0f));
}

// The third case looks straight down the y axis and therefore uses +z as up: an up vector parallel
// to the view direction has a zero cross product with it and defines no sideways axis.
TEST(Mat4Test, LookAtPutsEyeAtOriginAndTargetOnPlusZ) {
  struct Case {
    Vec3 eye, target, up;
  };
  const Case cases[] = {
      {Vec3(0, 0, -5), Vec3(0, 0, 0), Vec3(0, 1, 0)},
      {Vec3(3, 4, 5), Vec3(-1, 0, 2), Vec3(0, 1, 0)},
      {Vec3(0, 10, 0), Vec3(0, 0, 0), Vec3(0, 0, 1)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Mat4 v = Mat4LookAtLH(cases[i].eye, cases[i].target, cases[i].up);
    EXPECT_TRUE(Near(TransformPoint(v, cases[i].eye), Vec3(0, 0, 0), 1e-4f));
    // A rigid view transform keeps distances, so the target must sit exactly as far along +z as it
    // was from the eye: 5 for the first case, sqrt(16 + 16 + 9), about 6.4, for the second.
    const float dist = Vec3Distance(cases[i].eye, cases[i].target);
    EXPECT_TRUE(Near(TransformPoint(v, cases[i].target), Vec3(0, 0, dist), 1e-3f));
    // Rigid: a left-handed basis with determinant +1.
    EXPECT_NEAR(Mat4Determinant(v), 1.0f, 1e-4f);
    // Up stays up (positive y in view space).
    EXPECT_GT(Vec4Transform(v, Vec4(cases[i].up, 0)).y, 0.0f);
  }
  // Looking down +z from the origin with +y up is the identity (left-handed: +x to the right).
  EXPECT_TRUE(Near(Mat4LookAtLH(Vec3(0, 0, 0), Vec3(0, 0, 1), Vec3(0, 1, 0)), Mat4::Identity(), 1e-4f));
}

}  // namespace
}  // namespace brx
