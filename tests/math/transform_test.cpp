/*
 * Exercises Transform, which holds translation, rotation and scale beside a matrix, and then the
 * bounding box and colour types. Setters change the parts and mark the transform dirty, and the
 * matrix getters bring the matrices up to date when asked. The first SetMatrix decides whether the
 * parts can represent the matrix, and later SetMatrix calls keep that state. In the matrix-only
 * state, setters still store their values but the matrix ignores them. Combine applies the child
 * first and the parent second, through the parts where the parent scale is near uniform and
 * through the matrix otherwise.
 */
#include "engine/math/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/math/aabbox.h"
#include "engine/math/color.h"
#include "tests/math/math_test_util.h"

namespace brx {
namespace {

using testing::AxisAngle;
using testing::Near;
using testing::SameRotation;
using testing::Translation;

// Rows 0 and 1 have a dot product of 0.5. Scaling followed by rotation always leaves the three
// axis rows perpendicular, so no choice of parts can reproduce this matrix.
Mat4 Sheared() { return Mat4(1, 0.5f, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 3, 4, 1); }

Mat4 Trs(const Quat& r, const Vec3& t, const Vec3& s) { return Mat4ComposeTRS(r, t, s); }

// Run after an edit, this catches an inverse that was not refreshed together with the matrix.
void ExpectInverseAgrees(const Transform& t) {
  EXPECT_TRUE(Near(Mat4Multiply(t.GetMatrix(), t.GetInverseMatrix()), Mat4::Identity(), 1e-4f));
}

TEST(TransformTest, DefaultIsIdentity) {
  const Transform t;
  EXPECT_TRUE(Near(t.GetMatrix(), Mat4::Identity(), 0.0f));
  EXPECT_TRUE(Near(t.GetInverseMatrix(), Mat4::Identity(), 0.0f));
  EXPECT_TRUE(Near(t.translation, Vec3(0, 0, 0), 0.0f));
  EXPECT_TRUE(Near(t.scale, Vec3(1, 1, 1), 0.0f));
  EXPECT_TRUE(Near(t.rotation, Quat::Identity(), 0.0f));
  // The state stays unchecked until a matrix is supplied; the setters do not decide it.
  EXPECT_EQ(t.GetState(), Transform::kStateUnchecked);
  EXPECT_FALSE(t.IsDirty());
}

TEST(TransformTest, SettersRecomposeLazily) {
  Transform t;
  const Quat r = AxisAngle(Vec3(1, 2, 3), 0.8f);
  t.SetTranslation(Vec3(1, 2, 3));
  t.SetScale(Vec3(2, 3, 4));
  t.SetRotation(r);
  // The setters only record the change. The first GetMatrix call composes the matrix and clears
  // the flag.
  EXPECT_TRUE(t.IsDirty());
  EXPECT_TRUE(Near(t.GetMatrix(), Trs(r, Vec3(1, 2, 3), Vec3(2, 3, 4)), 1e-6f));
  EXPECT_FALSE(t.IsDirty());
  ExpectInverseAgrees(t);

  // Relative edits: translate adds, scale multiplies, rotate applies q after R.
  const Quat q = AxisAngle(Vec3(0, 1, 0), 0.3f);
  t.Translate(Vec3(1, 1, 1));
  t.Translate(0, 0, 1);
  t.Scale(Vec3(0.5f, 1, 2));
  t.Scale(1, 2, 1);
  t.Rotate(q);
  // Traced from the first edits: (1, 2, 3) + (1, 1, 1) + (0, 0, 1) = (2, 3, 5), and (2, 3, 4)
  // scaled by (0.5, 1, 2) and then (1, 2, 1) = (1, 6, 8).
  EXPECT_TRUE(Near(t.translation, Vec3(2, 3, 5), 0.0f));
  EXPECT_TRUE(Near(t.scale, Vec3(1, 6, 8), 0.0f));
  EXPECT_TRUE(Near(t.rotation, QuatMultiply(r, q), 0.0f));
  // GetMatrix has not been called since the edits, so GetInverseMatrix must refresh stale data by
  // itself.
  EXPECT_TRUE(Near(t.GetInverseMatrix(), Mat4Inverse(Trs(QuatMultiply(r, q), Vec3(2, 3, 5), Vec3(1, 6, 8))), 1e-5f));
}

TEST(TransformTest, SetMatrixDecidesTheStateOnce) {
  struct Case {
    const char* name;
    Mat4 m;
    uint32_t state;
  };
  const Case cases[] = {
      {"trs", Trs(AxisAngle(Vec3(1, 0, 1), 1.0f), Vec3(4, 5, 6), Vec3(1, 2, 3)), Transform::kStateMatches},
      {"mirrored", Trs(AxisAngle(Vec3(0, 1, 0), 0.5f), Vec3(1, 0, 0), Vec3(1, -1, 1)), Transform::kStateMatches},
      {"collapsed", Trs(AxisAngle(Vec3(0, 1, 0), 0.5f), Vec3(1, 0, 0), Vec3(0, 0, 0)), Transform::kStateMatches},
      {"sheared", Sheared(), Transform::kStateMatrixOnly},
      {"projective", Mat4PerspectiveFovLH(1, 1, 1, 10), Transform::kStateMatrixOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh object, because the first SetMatrix fixes the state for those that
    // follow.
    Transform t;
    t.SetMatrix(c.m);
    EXPECT_EQ(t.GetState(), c.state);
    // The matrix is kept as given, not recomposed.
    EXPECT_TRUE(Near(t.GetMatrix(), c.m, 0.0f));
    // The inverse must come from the given matrix as well, and not from the decomposed parts,
    // which cannot express the sheared and projective cases.
    EXPECT_TRUE(Near(t.GetInverseMatrix(), Mat4Inverse(c.m), 0.0f));
  }
}

TEST(TransformTest, MatchingMatrixStaysEditable) {
  Transform t;
  const Quat r = AxisAngle(Vec3(1, 1, 0), 0.6f);
  t.SetMatrix(Trs(r, Vec3(1, 2, 3), Vec3(2, 2, 2)));
  // The edit below reaches the matrix only in this state, so the test stops here if it does not
  // hold.
  ASSERT_EQ(t.GetState(), Transform::kStateMatches);
  EXPECT_TRUE(Near(t.translation, Vec3(1, 2, 3), 0.0f));
  EXPECT_TRUE(Near(t.scale, Vec3(2, 2, 2), 1e-5f));
  EXPECT_TRUE(SameRotation(t.rotation, r, 1e-5f));
  t.SetTranslation(Vec3(-5, 0, 5));
  // Editing one part keeps the rotation and scale that SetMatrix extracted, so they must have been
  // stored in the fields.
  EXPECT_TRUE(Near(t.GetMatrix(), Trs(r, Vec3(-5, 0, 5), Vec3(2, 2, 2)), 1e-4f));
  ExpectInverseAgrees(t);
}

TEST(TransformTest, ShearedMatrixIsAuthoritative) {
  Transform t;
  t.SetMatrix(Sheared());
  ASSERT_EQ(t.GetState(), Transform::kStateMatrixOnly);
  t.SetTranslation(Vec3(9, 9, 9));
  t.SetScale(Vec3(3, 3, 3));
  // The fields do take the new values, so in this state they can disagree with the matrix. Code
  // that needs the real placement has to read the matrix.
  EXPECT_TRUE(Near(t.translation, Vec3(9, 9, 9), 0.0f));
  EXPECT_TRUE(Near(t.GetMatrix(), Sheared(), 0.0f));
  // Reset keeps the final state, so setters still leave the matrix alone.
  t.Reset();
  EXPECT_EQ(t.GetState(), Transform::kStateMatrixOnly);
  EXPECT_TRUE(Near(t.GetMatrix(), Mat4::Identity(), 0.0f));
  t.SetTranslation(Vec3(1, 0, 0));
  EXPECT_TRUE(Near(t.GetMatrix(), Mat4::Identity(), 0.0f));
  // A later matrix is still adopted.
  t.SetMatrix(Translation(Vec3(0, 7, 0)));
  // A pure translation could be held by the parts, yet the earlier decision stands.
  EXPECT_EQ(t.GetState(), Transform::kStateMatrixOnly);
  EXPECT_TRUE(Near(t.GetMatrix(), Translation(Vec3(0, 7, 0)), 0.0f));
}

// The reverse of the case above: once the state is kStateMatches, a sheared matrix does not change
// it. The matrix is returned as given until the next setter call.
TEST(TransformTest, MatchingStateSurvivesALaterShearedMatrix) {
  Transform t;
  t.SetMatrix(Translation(Vec3(1, 2, 3)));
  ASSERT_EQ(t.GetState(), Transform::kStateMatches);
  t.SetMatrix(Sheared());
  EXPECT_EQ(t.GetState(), Transform::kStateMatches);
  EXPECT_TRUE(Near(t.GetMatrix(), Sheared(), 0.0f));
  // A setter marks the transform dirty: the decomposition is recomposed.
  const Vec3 s = t.scale;
  const Quat r = t.rotation;
  t.SetTranslation(Vec3(0, 0, 1));
  // The new matrix is built from the parts alone, so the shear is gone after a single edit.
  EXPECT_TRUE(Near(t.GetMatrix(), Trs(r, Vec3(0, 0, 1), s), 1e-6f));
  ExpectInverseAgrees(t);
}

TEST(TransformTest, ResetRestoresDefaults) {
  Transform t;
  t.SetMatrix(Trs(AxisAngle(Vec3(0, 0, 1), 1), Vec3(1, 2, 3), Vec3(2, 2, 2)));
  t.Reset();
  // Reset restores the values but not the state, which does not go back to unchecked.
  EXPECT_EQ(t.GetState(), Transform::kStateMatches);
  EXPECT_TRUE(Near(t.GetMatrix(), Mat4::Identity(), 0.0f));
  EXPECT_TRUE(Near(t.translation, Vec3(0, 0, 0), 0.0f));
  EXPECT_TRUE(Near(t.scale, Vec3(1, 1, 1), 0.0f));
  EXPECT_TRUE(Near(t.rotation, Quat::Identity(), 0.0f));
}

TEST(TransformTest, MatchesMatrixTolerance) {
  const Vec3 t(1, 2, 3), s(1, 1, 1);
  const Quat r;
  Mat4 m = Trs(r, t, s);
  EXPECT_TRUE(Transform::MatchesMatrix(m, t, r, s));
  // Moves one element off its expected 2.0 by just under the 0.01 limit.
  m.m[13] += 0.0099f;
  EXPECT_TRUE(Transform::MatchesMatrix(m, t, r, s));
  // Assigned afresh and not added to, since the element already carries the previous offset.
  m.m[13] = 2.0f + 0.011f;
  EXPECT_FALSE(Transform::MatchesMatrix(m, t, r, s));
  // A difference of exactly 0.01 still matches; NaN never does.
  Mat4 z = Trs(r, Vec3(0, 0, 0), s);
  // The expected value is 0 here so that the difference is exactly 0.01f. Around 2.0 the sum would
  // be rounded and could fall on either side of the limit.
  z.m[12] = 0.01f;
  EXPECT_TRUE(Transform::MatchesMatrix(z, Vec3(0, 0, 0), r, s));
  z.m[12] = std::nanf("");
  EXPECT_FALSE(Transform::MatchesMatrix(z, Vec3(0, 0, 0), r, s));
}

TEST(TransformTest, UniformScaleTolerance) {
  EXPECT_TRUE(Transform::IsUniformScale(Vec3(2, 2, 2)));
  EXPECT_TRUE(Transform::IsUniformScale(Vec3(1, 1, 1.005f)));
  // Equal negative factors count as uniform, while a sign that differs on one axis does not, as
  // shown below.
  EXPECT_TRUE(Transform::IsUniformScale(Vec3(-1, -1, -1)));
  EXPECT_FALSE(Transform::IsUniformScale(Vec3(1, 1, 1.02f)));
  EXPECT_FALSE(Transform::IsUniformScale(Vec3(1.02f, 1, 1)));
  EXPECT_FALSE(Transform::IsUniformScale(Vec3(-1, 1, 1)));
  // Relative to the scale: small scales that differ per axis are not uniform.
  EXPECT_TRUE(Transform::IsUniformScale(Vec3(0.01f, 0.01f, 0.01005f)));
  // The factors differ by only 0.01, but that is as large as the smaller scale itself. In the next
  // line an absolute limit of 0.01 would even accept opposite signs, as they lie just 0.008 apart.
  EXPECT_FALSE(Transform::IsUniformScale(Vec3(0.01f, 0.02f, 0.01f)));
  EXPECT_FALSE(Transform::IsUniformScale(Vec3(0.004f, -0.004f, 0.004f)));
  // Half a unit is only 0.5 percent of 100, so it is accepted.
  EXPECT_TRUE(Transform::IsUniformScale(Vec3(100, 100.5f, 100)));
  // A zero scale must not fail through a division by its own size.
  EXPECT_TRUE(Transform::IsUniformScale(Vec3(0, 0, 0)));
}

// One parent scale and the state the child should have afterwards. The name becomes part of the
// test name, so it must be unique and made of letters, digits and underscores.
struct CombineCase {
  const char* name;
  Vec3 parent_scale;
  uint32_t state_after;
};

class TransformCombineTest : public ::testing::TestWithParam<CombineCase> {};

// The child scale is deliberately uneven, since only the parent scale decides the path. A uniform
// parent scale commutes with the child's rotation and can be moved past it, while an uneven one is
// caught between two rotations and generally produces shear.
TEST_P(TransformCombineTest, ChildThenParent) {
  const CombineCase& c = GetParam();
  Transform child;
  child.SetTranslation(Vec3(1, 2, 3));
  child.SetScale(Vec3(1, 2, 0.5f));
  child.SetRotation(AxisAngle(Vec3(1, 0, 0), 0.7f));
  Transform parent;
  parent.SetTranslation(Vec3(-4, 0, 2));
  parent.SetScale(c.parent_scale);
  parent.SetRotation(AxisAngle(Vec3(0, 1, 1), 1.1f));
  // Must be computed first, because Combine overwrites the child.
  const Mat4 expected = Mat4Multiply(child.GetMatrix(), parent.GetMatrix());
  child.Combine(parent);
  EXPECT_EQ(child.GetState(), c.state_after);
  // The TRS path is exact only for an exactly uniform parent scale.
  const float tol = c.parent_scale.x == c.parent_scale.z ? 1e-4f : 0.05f;
  EXPECT_TRUE(Near(child.GetMatrix(), expected, tol));
  ExpectInverseAgrees(child);
}

// The values 1.005 and 1.02 lie on either side of the tolerance that IsUniformScale applies, so
// they show where Combine changes from parts to matrix.
INSTANTIATE_TEST_SUITE_P(
    ParentScales, TransformCombineTest,
    ::testing::Values(CombineCase{"unit", Vec3(1, 1, 1), Transform::kStateUnchecked},
                      CombineCase{"uniform", Vec3(2.5f, 2.5f, 2.5f), Transform::kStateUnchecked},
                      CombineCase{"nearly_uniform", Vec3(1, 1, 1.005f), Transform::kStateUnchecked},
                      CombineCase{"non_uniform", Vec3(1, 1, 1.02f), Transform::kStateMatrixOnly},
                      CombineCase{"strongly_non_uniform", Vec3(3, 1, 0.5f), Transform::kStateMatrixOnly}),
    [](const ::testing::TestParamInfo<CombineCase>& test) { return test.param.name; });

TEST(TransformTest, CombineTrsPathKeepsTrsEditable) {
  Transform child;
  child.SetTranslation(Vec3(1, 0, 0));
  Transform parent;
  parent.SetTranslation(Vec3(0, 0, 5));
  parent.SetScale(Vec3(2, 2, 2));
  parent.SetRotation(AxisAngle(Vec3(0, 0, 1), 1.5707963f));
  child.Combine(parent);
  // Being dirty shows that Combine updated the parts and left the matrix to be composed later.
  EXPECT_TRUE(child.IsDirty());
  // (1, 0, 0) scaled to (2, 0, 0), turned to (0, 2, 0), moved to (0, 2, 5).
  EXPECT_TRUE(Near(child.translation, Vec3(0, 2, 5), 1e-5f));
  EXPECT_TRUE(Near(child.scale, Vec3(2, 2, 2), 0.0f));
}

TEST(TransformTest, CombineWithMatrixOnlySide) {
  // A sheared parent or child forces the matrix path even with a unit scale.
  for (int sheared_side = 0; sheared_side < 2; ++sheared_side) {
    SCOPED_TRACE(sheared_side);
    Transform child;
    Transform parent;
    // These calls come before SetMatrix, so the sheared side is left with what SetMatrix stores,
    // and the other side keeps an ordinary edit.
    child.SetTranslation(Vec3(1, 2, 3));
    parent.SetRotation(AxisAngle(Vec3(0, 1, 0), 0.5f));
    (sheared_side == 0 ? child : parent).SetMatrix(Sheared());
    const Mat4 expected = Mat4Multiply(child.GetMatrix(), parent.GetMatrix());
    const Vec3 old_t = child.translation;
    child.Combine(parent);
    // The matrix-only state spreads to the child even when only the parent was sheared.
    EXPECT_EQ(child.GetState(), Transform::kStateMatrixOnly);
    EXPECT_TRUE(Near(child.GetMatrix(), expected, 1e-5f));
    // The matrix path leaves the child's fields as they were, so they no longer describe the
    // combined result.
    EXPECT_TRUE(Near(child.translation, old_t, 0.0f));
    ExpectInverseAgrees(child);
  }
}

// Parent and child are the same object here, so Combine must not read a parent value after
// overwriting it. The two scales cover both paths: (2, 2, 2) goes through the parts and (1, 2, 3)
// through the matrix.
TEST(TransformTest, CombineWithItself) {
  for (const Vec3& s : {Vec3(2, 2, 2), Vec3(1, 2, 3)}) {
    Transform t;
    t.SetTranslation(Vec3(1, 2, 3));
    t.SetScale(s);
    t.SetRotation(AxisAngle(Vec3(1, 1, 1), 0.4f));
    const Mat4 expected = Mat4Multiply(t.GetMatrix(), t.GetMatrix());
    t.Combine(t);
    EXPECT_TRUE(Near(t.GetMatrix(), expected, 1e-4f));
  }
}

TEST(AABBoxTest, Operations) {
  const AABBox zero;
  EXPECT_TRUE(Near(zero.min, Vec3(0, 0, 0), 0.0f));
  EXPECT_TRUE(Near(zero.max, Vec3(0, 0, 0), 0.0f));

  // The default zero box always contains the origin.
  AABBox b;
  // The other box starts at 1, but the result still reaches down to 0. Bounds gathered from a
  // default box therefore include the origin; to avoid that, start from the first real box.
  b.Merge(AABBox(Vec3(1, 1, 1), Vec3(2, 2, 2)));
  EXPECT_TRUE(Near(b.min, Vec3(0, 0, 0), 0.0f));
  EXPECT_TRUE(Near(b.max, Vec3(2, 2, 2), 0.0f));

  AABBox a(Vec3(-1, 0, 2), Vec3(1, 3, 4));
  // Merge returns the box it changed, so calls can be chained. The last argument is a single
  // point, and it lowers only min.z, from 2 to 1.
  a.Merge(AABBox(Vec3(0, -2, 3), Vec3(5, 1, 3.5f))).Merge(AABBox(Vec3(0, 0, 1), Vec3(0, 0, 1)));
  EXPECT_TRUE(Near(a.min, Vec3(-1, -2, 1), 0.0f));
  EXPECT_TRUE(Near(a.max, Vec3(5, 3, 4), 0.0f));
  EXPECT_TRUE(Near(a.GetCenter(), Vec3(2, 0.5f, 2.5f), 0.0f));

  // Widening by an offset box adds corners.
  AABBox w(Vec3(0, 0, 0), Vec3(1, 1, 1));
  // Unlike Merge, += adds min to min and max to max: 0 - 0.5 = -0.5 and 1 + 0.5 = 1.5 for x.
  w += AABBox(Vec3(-0.5f, 0, -1), Vec3(0.5f, 2, 0));
  EXPECT_TRUE(Near(w.min, Vec3(-0.5f, 0, -1), 0.0f));
  EXPECT_TRUE(Near(w.max, Vec3(1.5f, 3, 1), 0.0f));

  AABBox copy;
  copy = w;
  EXPECT_TRUE(Near(copy.max, w.max, 0.0f));
}

TEST(ColorTest, LayoutAndConversions) {
  const Color c(255, 128, 0, 51);
  uint32_t word;
  // Copying the bytes checks the memory layout itself, independently of ToWord, which must then
  // agree with it.
  std::memcpy(&word, &c, sizeof(word));
  EXPECT_EQ(word, 0x330080FFu);  // red in the low byte on little-endian x86-64
  EXPECT_EQ(c.ToWord(), 0x330080FFu);
  // Reading the word back must undo ToWord: the low byte FF is red, 80 is green (128), 00 is blue
  // and 33 is alpha (51).
  const Color from(0x330080FFu);
  EXPECT_EQ(from.r, 255);
  EXPECT_EQ(from.g, 128);
  EXPECT_EQ(from.b, 0);
  EXPECT_EQ(from.a, 51);
  EXPECT_TRUE(Near(c.ToVec3(), Vec3(1, 128 / 255.0f, 0), 1e-7f));
  // Channels are divided by 255, so full intensity is exactly 1 and the alpha of 51 becomes 0.2.
  EXPECT_TRUE(Near(c.ToVec4(), Vec4(1, 128 / 255.0f, 0, 0.2f), 1e-7f));

  EXPECT_EQ(NamedColors::White.ToWord(), 0xFFFFFFFFu);
  EXPECT_TRUE(Near(NamedColors::White.ToVec4(), Vec4(1, 1, 1, 1), 0.0f));
}

}  // namespace
}  // namespace brx
