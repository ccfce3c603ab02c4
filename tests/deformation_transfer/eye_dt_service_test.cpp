/*
 * Tests the eyelid deformation transfer service on a small flat strip, along with the helpers that
 * split vertices by displacement and map the lid curve. Init takes the sub-mesh and source points,
 * SetTarget and SetConstraints build on it, and Transfer then turns a deformed source into one
 * output row per vertex. Result codes tell the outcomes apart: 0 is success, 1 a missing earlier
 * step, 2 refused sub-mesh or constraint data, 3 an unknown constraint type and 4 unusable points
 * or corner geometry. The fixture holds the mesh and the closing pose, while each test makes its
 * own service.
 */
#include "deformation_transfer/eye_dt_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "deformation_transfer/eyelid_curve.h"
#include "tests/deformation_transfer/dt_test_meshes.h"

namespace {

// Fields not set here, such as fixedVertexTolerance, keep the defaults of DTConstraintSpec; a test
// that needs another tolerance assigns it afterwards.
brx::DTConstraintSpec Spec(const std::string& type, float weight, std::vector<uint32_t> indices = {}) {
  brx::DTConstraintSpec s;
  s.type = type;
  s.weight = weight;
  s.indices = std::move(indices);
  return s;
}

// The lid curve travels in its own corner and curve lists, so the general `indices` list stays
// empty.
brx::DTConstraintSpec CurveSpec(float weight, std::vector<uint32_t> corners, std::vector<uint32_t> curve) {
  brx::DTConstraintSpec s = Spec("eyeLidPoint", weight);
  s.cornersIndices = std::move(corners);
  s.curveIndices = std::move(curve);
  return s;
}

// An eyelid strip of 2 x 5 vertices: the lower row 0..4 stays, the upper row
// 5..9 is the lid whose middle (6, 7, 8) closes down and forward; 5 and 9 are
// the eye corners.
class EyelidStripTest : public ::testing::Test {
 protected:
  // vertexIndices (100..109) and mirrorVertexIndices (200..209) use separate ranges, so a mix-up
  // of the two lists shows in a comparison. Triangles, corners and curves use the strip's local
  // numbers 0..9 instead.
  void SetUp() override {
    grid_ = dt_test::MakeGrid(5, 2);
    for (uint32_t i = 0; i < 10; ++i) info_.vertexIndices.push_back(100 + i);
    for (uint32_t i = 0; i < 10; ++i) info_.mirrorVertexIndices.push_back(200 + i);
    info_.triangles = grid_.triangles;
    deformed_ = grid_.points;
    // The middle of the lid moves furthest. Vertex 7 goes from y = 1 to 0.6 and z = 0.15; its
    // neighbours 6 and 8 go to y = 0.76 and z = 0.09. Every other vertex has zero displacement.
    const float profile[3] = {0.6f, 1.0f, 0.6f};
    for (int k = 0; k < 3; ++k) {
      deformed_[3 * (6 + k) + 1] -= 0.4f * profile[k];
      deformed_[3 * (6 + k) + 2] += 0.15f * profile[k];
    }
  }

  // One spec of each kind the service knows, with local indices that suit the 5 x 2 strip only.
  std::vector<brx::DTConstraintSpec> FullGroup() const {
    return {Spec("fixed", 100.0f), Spec("laplacian", 1.0f), CurveSpec(10.0f, {5, 9}, {6, 7, 8})};
  }

  // Brings a service to the point where only the constraints are missing. A failed ASSERT returns
  // from this helper alone, not from the test that called it, so a test goes on after a failure
  // here.
  void Ready(dt::EyeDTService& s, const Eigen::VectorXf& target) const {
    ASSERT_EQ(s.Init(info_, grid_.points), 0);
    ASSERT_EQ(s.SetTarget(target), 0);
  }

  dt_test::Grid grid_;
  brx::SubMeshInfo info_;
  Eigen::VectorXf deformed_;
};

// With target equal to source, the deformed source is itself the expected answer, so the whole
// output can be compared without separate reference data.
TEST_F(EyelidStripTest, SameTargetReproducesTheDeformedLid) {
  dt::EyeDTService s;
  Ready(s, grid_.points);
  ASSERT_EQ(s.SetConstraints(FullGroup()), 0);
  Eigen::MatrixXf out;
  ASSERT_EQ(s.Transfer(deformed_, out), 0);
  ASSERT_EQ(out.rows(), 10);
  ASSERT_EQ(out.cols(), 3);
  EXPECT_LT((out - dt_test::AsRows(deformed_)).cwiseAbs().maxCoeff(), 1e-4f);
  // With equal source and target corners the mapped curve is the deformed curve.
  ASSERT_EQ(s.MappedCurve().rows(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT((s.MappedCurve().row(k).transpose() - deformed_.segment<3>(3 * (6 + k))).norm(), 1e-5f);
  }
  // A second transfer with the same inputs gives the same result.
  Eigen::MatrixXf again;
  ASSERT_EQ(s.Transfer(deformed_, again), 0);
  EXPECT_LT((again - out).cwiseAbs().maxCoeff(), 1e-6f);
}

// Stretching x by 1.5 moves the eye corners from 4 to 6 apart. The corners and the lower row do
// not move in the source pose, so they have to come out at their target positions. The bound of
// 2e-2 is wider than in the equal-target test because the weighted terms need not agree exactly on
// a stretched mesh.
TEST_F(EyelidStripTest, WiderTargetKeepsStillVerticesAndStaysFinite) {
  dt::EyeDTService s;
  Eigen::VectorXf wide = grid_.points;
  for (int i = 0; i < 10; ++i) wide[3 * i] *= 1.5f;
  Ready(s, wide);
  ASSERT_EQ(s.SetConstraints(FullGroup()), 0);
  Eigen::MatrixXf out;
  ASSERT_EQ(s.Transfer(deformed_, out), 0);
  EXPECT_TRUE(out.allFinite());
  for (uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u, 9u}) {
    SCOPED_TRACE(v);
    EXPECT_LT((out.row(v).transpose() - wide.segment<3>(3 * v)).norm(), 2e-2f);
  }
  // The lid still closes.
  EXPECT_LT(out(7, 1), wide[3 * 7 + 1] - 0.2f);
}

// Each case changes one property of a valid strip, and the last row shows that the unchanged strip
// passes. Valid input has 8 triangles (24 indices) and 10 points (30 values).
TEST_F(EyelidStripTest, InitResultCodes) {
  struct Case {
    const char* name;
    size_t triangleCount;  // values kept of the strip's triangle list
    uint32_t badIndex;     // 0: none
    Eigen::Index pointValues;
    int expected;
  };
  const Case cases[] = {
      {"seven triangle indices", 7, 0, 30, 2},
      {"triangle index equal to the vertex count", 24, 10, 30, 2},
      {"source points one short", 24, 0, 29, 2},
      {"source points one point too many", 24, 0, 33, 2},
      {"valid", 24, 0, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brx::SubMeshInfo info = info_;
    info.triangles.resize(c.triangleCount);
    // Entry 5 is the last corner of the second triangle. The value 10 is the first index outside
    // 0..9, so this tests the exact limit of the range.
    if (c.badIndex != 0) info.triangles[5] = c.badIndex;
    // Starting from zeros gives the 33-value case a defined eleventh point at the origin; the copy
    // below is capped at 30 values, the length of the grid's own vector.
    Eigen::VectorXf points = Eigen::VectorXf::Zero(c.pointValues);
    points.head(std::min<Eigen::Index>(30, c.pointValues)) =
        grid_.points.head(std::min<Eigen::Index>(30, c.pointValues));
    dt::EyeDTService s;
    EXPECT_EQ(s.Init(info, points), c.expected);
    // On a service that was never initialised, a refused Init must leave nothing behind: the flag
    // stays false and the count stays 0.
    EXPECT_EQ(s.IsInitialized(), c.expected == 0);
    EXPECT_EQ(s.VertexCount(), c.expected == 0 ? 10u : 0u);
  }
}

// A refused Init must not overwrite the state already held. The final SetTarget with 30 values
// shows that the service still works with the 10-vertex strip.
TEST_F(EyelidStripTest, FailedInitKeepsTheEarlierSubMesh) {
  dt::EyeDTService s;
  ASSERT_EQ(s.Init(info_, grid_.points), 0);
  brx::SubMeshInfo bigger = info_;
  bigger.vertexIndices.push_back(300);
  bigger.triangles.push_back(10);
  EXPECT_EQ(s.Init(bigger, grid_.points), 2);  // 11 vertices, 10 points
  EXPECT_TRUE(s.IsInitialized());
  EXPECT_EQ(s.VertexCount(), 10u);
  EXPECT_EQ(s.VertexIndices(), info_.vertexIndices);
  EXPECT_EQ(s.SetTarget(grid_.points), 0);
}

// Init with a new sub-mesh makes the stored target unusable. Transfer then reports 1 until
// SetTarget is called again, instead of pairing 15 source vertices with 10 target points.
TEST_F(EyelidStripTest, TargetOfAnEarlierSubMeshIsNotUsed) {
  dt::EyeDTService s;
  Ready(s, grid_.points);
  ASSERT_EQ(s.SetConstraints(FullGroup()), 0);
  // A larger sub-mesh replaces the strip; the stored target has 10 points only.
  const dt_test::Grid larger = dt_test::MakeGrid(5, 3);
  brx::SubMeshInfo info;
  info.triangles = larger.triangles;
  for (uint32_t i = 0; i < 15; ++i) info.vertexIndices.push_back(i);
  ASSERT_EQ(s.Init(info, larger.points), 0);
  // The constraints are set anew with indices of the 5 x 3 grid, whose top row is 10..14, so the
  // missing target is the only reason left for the result 1 below.
  ASSERT_EQ(s.SetConstraints({CurveSpec(10.0f, {10, 14}, {11, 12, 13})}), 0);
  Eigen::MatrixXf out;
  EXPECT_EQ(s.Transfer(larger.points, out), 1);
  ASSERT_EQ(s.SetTarget(larger.points), 0);
  EXPECT_EQ(s.Transfer(larger.points, out), 0);
  EXPECT_EQ(out.rows(), 15);
}

// A mirror list of the wrong length (9 entries for 10 vertices) does not fail Init. The list is
// dropped as a whole, and the rest of the sub-mesh is taken as usual.
TEST_F(EyelidStripTest, MirrorListIsKeptOnlyWhenComplete) {
  dt::EyeDTService s;
  ASSERT_EQ(s.Init(info_, grid_.points), 0);
  EXPECT_EQ(s.MirrorVertexIndices(), info_.mirrorVertexIndices);
  EXPECT_EQ(s.Triangles(), info_.triangles);
  brx::SubMeshInfo shortMirror = info_;
  shortMirror.mirrorVertexIndices.pop_back();
  ASSERT_EQ(s.Init(shortMirror, grid_.points), 0);
  EXPECT_TRUE(s.MirrorVertexIndices().empty());
  EXPECT_EQ(s.VertexIndices(), info_.vertexIndices);
}

// Walks one service through its states in order, so each check depends on the calls before it.
// Result 1 means a step is still missing, 4 that the points given do not fit.
TEST_F(EyelidStripTest, StateResultCodes) {
  Eigen::MatrixXf out;
  dt::EyeDTService s;
  EXPECT_EQ(s.SetTarget(grid_.points), 1);
  EXPECT_EQ(s.Transfer(deformed_, out), 1);
  ASSERT_EQ(s.Init(info_, grid_.points), 0);
  EXPECT_EQ(s.SetTarget(grid_.points.head(29)), 4);
  Eigen::VectorXf collapsed = grid_.points;
  // Vertices 1 and 6 now share a position, which flattens triangles (0, 1, 6) and (1, 7, 6). The
  // number of values is right, so only the geometry can cause the refusal.
  collapsed.segment<3>(3 * 6) = collapsed.segment<3>(3 * 1);  // triangles at 1, 6 lose their area
  EXPECT_EQ(s.SetTarget(collapsed), 4);
  EXPECT_FALSE(s.IsTargetSet());
  EXPECT_EQ(s.Transfer(deformed_, out), 1);
  ASSERT_EQ(s.SetTarget(grid_.points), 0);
  EXPECT_EQ(s.Transfer(deformed_, out), 1) << "no constraints yet";
  ASSERT_EQ(s.SetConstraints(FullGroup()), 0);
  // 27 values are 9 points for a 10-vertex mesh. The output matrix was empty before and must stay
  // so, as no failed call has written to it.
  EXPECT_EQ(s.Transfer(deformed_.head(27), out), 4);
  EXPECT_EQ(out.size(), 0);
  ASSERT_EQ(s.Transfer(deformed_, out), 0);

  // Reset clears the sub-mesh, target, constraints and last mapped curve together, which brings
  // back the result 1 of a new service.
  s.Reset();
  EXPECT_FALSE(s.IsInitialized() || s.IsTargetSet() || s.AreConstraintsSet());
  EXPECT_EQ(s.VertexCount(), 0u);
  EXPECT_TRUE(s.VertexIndices().empty() && s.MirrorVertexIndices().empty() && s.Triangles().empty());
  EXPECT_TRUE(s.Specs().empty() && s.CurveIndices().empty());
  EXPECT_EQ(s.MappedCurve().size(), 0);
  EXPECT_EQ(s.Transfer(deformed_, out), 1);
}

// The blocks share one service, and each SetConstraints call replaces the group of the block
// before. An incomplete or out-of-range curve is dropped while the call still returns 0; a bad
// index in a fixed or laplacian spec refuses the call with 2.
TEST_F(EyelidStripTest, ConstraintGroupRules) {
  dt::EyeDTService s;
  Ready(s, grid_.points);
  {
    SCOPED_TRACE("no fixed spec");
    // A group without a fixed spec gets one added, with weight 100, tolerance 0.001 and an empty
    // index list.
    ASSERT_EQ(s.SetConstraints({Spec("laplacian", 2.0f)}), 0);
    ASSERT_EQ(s.Specs().count("fixed"), 1u);
    EXPECT_EQ(s.Specs().at("fixed").weight, 100.0f);
    EXPECT_TRUE(s.Specs().at("fixed").indices.empty());
    EXPECT_EQ(s.FixedTolerance(), 0.001f);
    EXPECT_EQ(s.Specs().at("laplacian").weight, 2.0f);
  }
  {
    SCOPED_TRACE("fixed with its own tolerance");
    brx::DTConstraintSpec fixed = Spec("fixed", 50.0f, {0, 1});
    fixed.fixedVertexTolerance = 0.01f;
    ASSERT_EQ(s.SetConstraints({fixed}), 0);
    EXPECT_EQ(s.FixedTolerance(), 0.01f);
    EXPECT_EQ(s.Specs().at("fixed").weight, 50.0f);
    EXPECT_EQ(s.Specs().at("fixed").indices, std::vector<uint32_t>({0, 1}));
  }
  {
    SCOPED_TRACE("one corner only");
    ASSERT_EQ(s.SetConstraints({CurveSpec(10.0f, {5}, {6, 7, 8})}), 0);
    EXPECT_EQ(s.Specs().count("eyeLidPoint"), 0u);
    EXPECT_TRUE(s.CurveIndices().empty());
    Eigen::MatrixXf out;
    // The added fixed spec is enough for Transfer to succeed without any curve.
    EXPECT_EQ(s.Transfer(deformed_, out), 0);
    EXPECT_EQ(s.MappedCurve().size(), 0);
  }
  {
    SCOPED_TRACE("curve index out of range");
    // One bad entry, 10, discards the whole curve spec, including the valid index 6.
    ASSERT_EQ(s.SetConstraints({CurveSpec(10.0f, {5, 9}, {6, 10})}), 0);
    EXPECT_EQ(s.Specs().count("eyeLidPoint"), 0u);
  }
  {
    SCOPED_TRACE("complete curve");
    // Only the first two corners are kept, in the order given: 9 then 5, with 1 ignored.
    ASSERT_EQ(s.SetConstraints({CurveSpec(10.0f, {9, 5, 1}, {7})}), 0);
    EXPECT_EQ(s.Corners(), (std::array<uint32_t, 2>{9, 5}));
    EXPECT_EQ(s.CurveIndices(), std::vector<uint32_t>({7}));
  }
  {
    SCOPED_TRACE("unknown type");
    // Types are not checked when the group is set; the unknown one is reported by Transfer as 3.
    ASSERT_EQ(s.SetConstraints({Spec("smooth", 1.0f)}), 0);
    Eigen::MatrixXf out;
    EXPECT_EQ(s.Transfer(deformed_, out), 3);
    EXPECT_EQ(out.size(), 0);
  }
  {
    SCOPED_TRACE("rejected groups");
    dt::EyeDTService fresh;
    ASSERT_EQ(fresh.Init(info_, grid_.points), 0);
    EXPECT_EQ(fresh.SetConstraints({Spec("laplacian", 1.0f), Spec("laplacian", 2.0f)}), 2);
    EXPECT_FALSE(fresh.AreConstraintsSet());
    // What was read before the failure stays; no default fixed spec is added.
    EXPECT_EQ(fresh.Specs().size(), 1u);
    EXPECT_EQ(fresh.Specs().at("laplacian").weight, 1.0f);
    // This call begins by discarding the laplacian spec left from the failed call before, and
    // index 10 stops it before the fixed spec is stored, so the group ends up empty.
    EXPECT_EQ(fresh.SetConstraints({Spec("fixed", 1.0f, {3, 10})}), 2);
    EXPECT_TRUE(fresh.Specs().empty());
    ASSERT_EQ(fresh.SetConstraints({Spec("fixed", 1.0f)}), 0);
    EXPECT_EQ(fresh.SetConstraints({Spec("laplacian", 1.0f, {10})}), 2);
    EXPECT_TRUE(fresh.AreConstraintsSet()) << "keeps its earlier value";
  }
}

// Both runs use the same target and the same nudged pose; only the tolerance differs. Vertex 7
// follows the pose to z = 0.005 in the first run and stays near z = 0 in the second.
TEST_F(EyelidStripTest, FixedToleranceDecidesWhichVerticesAreHeld) {
  // Vertex 7 moves by 0.005: moving under the default tolerance, still (held
  // at the target) under 0.01.
  Eigen::VectorXf nudged = grid_.points;
  nudged[3 * 7 + 2] += 0.005f;
  Eigen::MatrixXf free, held;
  {
    dt::EyeDTService s;
    Ready(s, grid_.points);
    ASSERT_EQ(s.SetConstraints({Spec("laplacian", 1.0f)}), 0);
    ASSERT_EQ(s.Transfer(nudged, free), 0);
  }
  {
    dt::EyeDTService s;
    Ready(s, grid_.points);
    brx::DTConstraintSpec fixed = Spec("fixed", 100.0f);
    fixed.fixedVertexTolerance = 0.01f;
    ASSERT_EQ(s.SetConstraints({fixed, Spec("laplacian", 1.0f)}), 0);
    ASSERT_EQ(s.Transfer(nudged, held), 0);
  }
  EXPECT_NEAR(free(7, 2), 0.005f, 1e-4f);
  EXPECT_LT(std::abs(held(7, 2)), 0.001f);
}

// Both runs must agree although one has a Laplacian weight of 50. A zero displacement lies below
// the default tolerance, so no vertex counts as moving.
TEST_F(EyelidStripTest, NothingMovingAddsNoLaplacian) {
  // The target differs from the source; the deformed source equals the source.
  // With no moving vertex the Laplacian term must not act on every vertex.
  Eigen::VectorXf target = dt_test::WithBump(grid_, 0.5f);
  // i % 5 is the column, so this adds 0, 0.2, 0.8, 1.8 and 3.2 along x. The target is then clearly
  // curved, and a Laplacian term acting on it would change the result.
  for (int i = 0; i < 10; ++i) target[3 * i + 2] += 0.2f * float(i % 5) * float(i % 5);
  Eigen::MatrixXf withLaplacian, fixedOnly;
  {
    dt::EyeDTService s;
    Ready(s, target);
    ASSERT_EQ(s.SetConstraints({Spec("fixed", 100.0f), Spec("laplacian", 50.0f)}), 0);
    ASSERT_EQ(s.Transfer(grid_.points, withLaplacian), 0);
  }
  {
    dt::EyeDTService s;
    Ready(s, target);
    ASSERT_EQ(s.SetConstraints({Spec("fixed", 100.0f)}), 0);
    ASSERT_EQ(s.Transfer(grid_.points, fixedOnly), 0);
  }
  EXPECT_LT((withLaplacian - fixedOnly).cwiseAbs().maxCoeff(), 1e-5f);
}

// Corners at one position give an axis of zero length, along which no curve point can be placed.
// SetConstraints accepts them, since the distance is looked at only in Transfer.
TEST_F(EyelidStripTest, CoincidentCornersAreRefused) {
  {
    SCOPED_TRACE("source corners");
    dt::EyeDTService s;
    Ready(s, grid_.points);
    ASSERT_EQ(s.SetConstraints({CurveSpec(10.0f, {5, 5}, {6, 7, 8})}), 0);
    Eigen::MatrixXf out;
    EXPECT_EQ(s.Transfer(deformed_, out), 4);
    // Without curve vertices there is nothing to place.
    ASSERT_EQ(s.SetConstraints({CurveSpec(10.0f, {5, 5}, {})}), 0);
    EXPECT_EQ(s.Transfer(deformed_, out), 0);
  }
  {
    SCOPED_TRACE("target corners");
    Eigen::VectorXf target = grid_.points;
    // Vertex 9 lands on vertex 5, yet triangles (3, 4, 9) and (3, 9, 8) keep an area, so SetTarget
    // still accepts this target and Transfer is the call that fails.
    target.segment<3>(3 * 9) = target.segment<3>(3 * 5);
    dt::EyeDTService s;
    Ready(s, target);
    ASSERT_EQ(s.SetConstraints(FullGroup()), 0);
    Eigen::MatrixXf out;
    EXPECT_EQ(s.Transfer(deformed_, out), 4);
    EXPECT_EQ(out.size(), 0);
  }
}

// The displacements of the three vertices are 0, 0.5 and 0.25. A vertex is still only when its
// displacement is strictly less than the tolerance.
TEST(EyelidHelpersTest, SplitIsStrict) {
  Eigen::VectorXf a(9), b(9);
  a << 0, 0, 0, 1, 1, 1, 2, 2, 2;
  b << 0, 0, 0, 1.5f, 1, 1, 2, 2, 2.25f;
  struct Case {
    float tolerance;
    std::vector<uint32_t> still, moving;
  };
  // The 1e-30 case also guards the arithmetic: its square underflows to 0 in float, so comparing
  // squared lengths in float would wrongly call the unmoved vertex moving.
  const Case cases[] = {
      {0.0f, {}, {0, 1, 2}},  // an unmoved vertex is moving for tolerance 0
      {1e-30f, {0}, {1, 2}},  // ...and still for any positive one
      {0.25f, {0}, {1, 2}},   // a displacement equal to the tolerance moves
      {0.2500001f, {0, 2}, {1}}, {0.5f, {0, 2}, {1}}, {0.5000001f, {0, 1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tolerance);
    // The stale 7 in each list proves that the function replaces the contents instead of
    // appending.
    std::vector<uint32_t> still = {7}, moving = {7};
    dt::SplitVerticesByDisplacement(a, b, still, moving, c.tolerance);
    EXPECT_EQ(still, c.still);
    EXPECT_EQ(moving, c.moving);
  }
  std::vector<uint32_t> still = {7}, moving = {7};
  // Inputs of different length, and below a length that is not a multiple of 3, yield two empty
  // lists.
  dt::SplitVerticesByDisplacement(a, b.head(6), still, moving, 1.0f);
  EXPECT_TRUE(still.empty() && moving.empty());
  dt::SplitVerticesByDisplacement(a.head(8), b.head(8), still, moving, 1.0f);
  EXPECT_TRUE(still.empty() && moving.empty());
}

TEST(EyelidHelpersTest, CurveFollowsTheCornerAxis) {
  // Source corners 2 apart along x, target corners 4 apart along y: the point
  // halfway along and 1 above the axis lands halfway along the new axis, its
  // offset turned by 90 degrees but not scaled.
  const Eigen::Vector3f c0(0, 0, 0), c1(2, 0, 0), d0(0, 0, 0), d1(0, 4, 0);
  Eigen::MatrixXf curve(2, 3);
  curve << 1, 1, 0, 2, 0, 0.5f;
  std::vector<float> t;
  std::vector<Eigen::Vector3f> offsets;
  // Each point is split into a fraction t along the corner axis and an offset from it. Point (1,
  // 1, 0) on the axis from x = 0 to x = 2 gives t = 0.5 and offset (0, 1, 0).
  ASSERT_TRUE(dt::ParameterizeEyelidCurve(c0, c1, curve, t, offsets));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FLOAT_EQ(t[0], 0.5f);
  EXPECT_FLOAT_EQ(t[1], 1.0f);
  EXPECT_TRUE(offsets[0].isApprox(Eigen::Vector3f(0, 1, 0)));
  EXPECT_TRUE(offsets[1].isApprox(Eigen::Vector3f(0, 0, 0.5f)));
  Eigen::MatrixXf mapped;
  // The turn from x to y sends offset (0, 1, 0) to (-1, 0, 0); added to the halfway point (0, 2,
  // 0) this gives (-1, 2, 0). The second offset lies along z, the axis of the turn, and so is
  // unchanged.
  dt::MapEyelidCurve(c0, c1, d0, d1, t, offsets, mapped);
  ASSERT_EQ(mapped.rows(), 2);
  EXPECT_LT((mapped.row(0) - Eigen::RowVector3f(-1, 2, 0)).norm(), 1e-5f);
  EXPECT_LT((mapped.row(1) - Eigen::RowVector3f(0, 4, 0.5f)).norm(), 1e-5f);

  // A shifted, rotated copy of the source axis maps each point rigidly.
  const Eigen::Vector3f shift(3, -1, 2);
  dt::MapEyelidCurve(c0, c1, c0 + shift, c1 + shift, t, offsets, mapped);
  EXPECT_LT((mapped.row(0) - (curve.row(0) + shift.transpose())).norm(), 1e-5f);

  std::vector<float> keptT = {9.0f};
  std::vector<Eigen::Vector3f> keptOffsets = {Eigen::Vector3f(1, 2, 3)};
  // A zero-length source axis is refused before either output is touched, so the earlier contents
  // must survive.
  EXPECT_FALSE(dt::ParameterizeEyelidCurve(c0, c0, curve, keptT, keptOffsets));
  EXPECT_EQ(keptT, std::vector<float>({9.0f}));
  EXPECT_EQ(keptOffsets.size(), 1u);
}

}  // namespace
