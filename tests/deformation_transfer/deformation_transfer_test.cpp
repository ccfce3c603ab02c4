/*
 * Tests the solver that carries a deformation of a source mesh over to a target mesh: its
 * matrices, shapes whose answer is known, and its result codes. The calls build on each other:
 * SetSource, then Build with the target, then Factorize with constraints made for that transfer,
 * then Solve. A call made too early returns 1, 2 or 3 for a missing source, build or
 * factorisation. The operator sees only differences between vertices, so some constraint has to
 * hold the result in place. Points go in as flat x, y, z vectors and solutions come out with one
 * row per vertex.
 */
#include "deformation_transfer/deformation_transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "deformation_transfer/fixed_vertex_constraint.h"
#include "deformation_transfer/laplacian_constraint.h"
#include "deformation_transfer/point_constraint.h"
#include "tests/deformation_transfer/dt_test_meshes.h"

namespace {

using ConstraintList = std::vector<std::shared_ptr<dt::DTConstraint>>;

// A curved, irregular surface so that no gradient block is trivially simple.
Eigen::VectorXf Wavy(const dt_test::Grid& g) {
  Eigen::VectorXf p = g.points;
  for (Eigen::Index i = 0; i < p.size() / 3; ++i) {
    // Shifts x by an amount that depends on the vertex number, about 0.084 for vertex 1, which
    // makes the spacing uneven. The next line uses the shifted x, so swapping the two changes the
    // surface.
    p[3 * i] += 0.1f * std::sin(float(i));
    p[3 * i + 2] = 0.3f * std::sin(0.7f * p[3 * i]) * std::cos(0.5f * p[3 * i + 1]);
  }
  return p;
}

dt::SparseMatrix Operator(const dt::DeformationTransfer& transfer) {
  // The transfer keeps the operator transposed. Turned back, it has three rows per valid triangle
  // and one column per vertex.
  return dt::SparseMatrix(transfer.OperatorTranspose().transpose());
}

ConstraintList Pin(dt::DeformationTransfer* owner, const Eigen::VectorXf& points, std::vector<uint32_t> indices,
                   float weight = 1.0f) {
  // The owner needs its source set by now, because the constraint is checked against the owner's
  // vertex count. A failed Build is reported but the constraint is still returned, so the calling
  // test goes on.
  auto c = std::make_shared<dt::FixedVertexConstraint>(owner, weight);
  EXPECT_EQ(c->Build(points, indices), 0);
  return {c};
}

// A transfer of the grid's source onto `target`, made from scratch, pinned
// to `pinned` at `indices` and solved for `deformed`; empty on failure.
Eigen::MatrixXf TransferOnce(const dt_test::Grid& g, const Eigen::VectorXf& target, const Eigen::VectorXf& pinned,
                             std::vector<uint32_t> indices, const Eigen::VectorXf& deformed) {
  dt::DeformationTransfer transfer;
  Eigen::MatrixXf out;
  if (transfer.SetSource(g.points, g.triangles) != 0 || transfer.Build(target) != 0) return out;
  const ConstraintList pin = Pin(&transfer, pinned, std::move(indices));
  // Emptying the result makes a failure visible to callers, which compare the row count first.
  if (transfer.Factorize(pin) != 0 || transfer.Solve(deformed, pin, out) != 0) out.resize(0, 0);
  return out;
}

TEST(DeformationTransferTest, OperatorIgnoresTranslation) {
  const dt_test::Grid g = dt_test::MakeGrid(5, 4);
  const Eigen::VectorXf target = Wavy(g);
  dt::DeformationTransfer transfer;
  ASSERT_EQ(transfer.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(transfer.Build(target), 0);
  const dt::SparseMatrix d = Operator(transfer);
  // Three rows per triangle and three indices per triangle make the row count equal to the length
  // of the index list, provided no triangle was left out.
  ASSERT_EQ(d.rows(), Eigen::Index(g.triangles.size()));
  ASSERT_EQ(d.cols(), 20);
  const Eigen::VectorXf ones = Eigen::VectorXf::Ones(d.cols());
  // Moving all vertices by the same amount changes no gradient, so each row of the operator sums
  // to zero.
  EXPECT_LT((d * ones).cwiseAbs().maxCoeff(), 1e-5f);
  const dt::SparseMatrix normal = transfer.NormalMatrix();
  // The normal matrix sends the same vector to zero, so it is singular by itself. That is why the
  // tests add a pin before they factorise.
  EXPECT_LT((normal * ones).cwiseAbs().maxCoeff(), 1e-4f);
  EXPECT_LT((Eigen::MatrixXf(normal) - Eigen::MatrixXf(normal).transpose()).cwiseAbs().maxCoeff(), 1e-5f);
}

TEST(DeformationTransferTest, TargetGradientsAreTangentProjectors) {
  const dt_test::Grid g = dt_test::MakeGrid(5, 4);
  const Eigen::VectorXf target = Wavy(g);
  dt::DeformationTransfer transfer;
  ASSERT_EQ(transfer.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(transfer.Build(target), 0);
  // Applying the operator to the target's own positions gives one 3 x 3 block per triangle: the
  // gradient of position along that triangle.
  const Eigen::MatrixXf dx = Operator(transfer) * dt_test::AsRows(target);
  for (size_t k = 0; k < transfer.ValidTriangles().size(); ++k) {
    SCOPED_TRACE(k);
    // Block k belongs to the k-th valid triangle, not to the k-th triangle of the mesh, so the
    // index goes through ValidTriangles first.
    const uint32_t* tri = &g.triangles[3 * transfer.ValidTriangles()[k]];
    const Eigen::Vector3f p0 = target.segment<3>(3 * tri[0]), p1 = target.segment<3>(3 * tri[1]),
                          p2 = target.segment<3>(3 * tri[2]);
    const Eigen::Vector3f n = (p0 - p2).cross(p1 - p2).normalized();
    // Within the plane the gradient is the identity and along the normal it is zero. A triangle in
    // the xy plane has n = (0, 0, 1) and gives diag(1, 1, 0). The sign of n cancels in the
    // product.
    const Eigen::Matrix3f projector = Eigen::Matrix3f::Identity() - n * n.transpose();
    EXPECT_LT((dx.block<3, 3>(Eigen::Index(3 * k), 0) - projector).cwiseAbs().maxCoeff(), 1e-5f);
  }
}

TEST(DeformationTransferTest, SameSourceAndTargetReproducesABump) {
  const dt_test::Grid g = dt_test::MakeGrid(7, 7);
  const Eigen::VectorXf deformed = dt_test::WithBump(g, 1.5f);
  dt::DeformationTransfer transfer;
  ASSERT_EQ(transfer.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(transfer.Build(g.points), 0);
  // Source and target are the same, so the deformed shape meets every gradient exactly. One vertex
  // pinned to its deformed position removes the remaining freedom to slide, and the bump is the
  // answer.
  const ConstraintList pin = Pin(&transfer, deformed, {0});
  ASSERT_EQ(transfer.Factorize(pin), 0);
  Eigen::MatrixXf out;
  ASSERT_EQ(transfer.Solve(deformed, pin, out), 0);
  ASSERT_EQ(out.rows(), 49);
  ASSERT_EQ(out.cols(), 3);
  EXPECT_LT((out - dt_test::AsRows(deformed)).cwiseAbs().maxCoeff(), 1e-4f);

  // Solving again with the same inputs gives the same positions.
  Eigen::MatrixXf again;
  ASSERT_EQ(transfer.Solve(deformed, pin, again), 0);
  // Compared exactly, because a solve must leave nothing behind that a second one would add to.
  EXPECT_EQ(again, out);
}

TEST(DeformationTransferTest, TransfersAStretchOntoAScaledTarget) {
  // The source stretches by 2 along x; the target is the source scaled by 3.
  // The transferred shape is the target stretched the same way.
  const dt_test::Grid g = dt_test::MakeGrid(4, 4);
  Eigen::VectorXf deformed = g.points, target = 3.0f * g.points, expected = target;
  for (Eigen::Index i = 0; i < deformed.size() / 3; ++i) {
    // Gradients carry no unit of length, so the same factor of 2 applies to the larger target. A
    // source vertex at (1, 1, 0) lies at (3, 3, 0) on the target and should end at (6, 3, 0).
    deformed[3 * i] *= 2.0f;
    expected[3 * i] *= 2.0f;
  }
  const Eigen::MatrixXf out = TransferOnce(g, target, expected, {5}, deformed);
  // Checked before the subtraction, since a failed transfer returns an empty matrix whose size
  // would not match.
  ASSERT_EQ(out.rows(), 16);
  EXPECT_LT((out - dt_test::AsRows(expected)).cwiseAbs().maxCoeff(), 1e-4f);
}

TEST(DeformationTransferTest, RebuildingForAnotherTargetNeedsANewFactorisation) {
  const dt_test::Grid g = dt_test::MakeGrid(4, 4);
  const Eigen::VectorXf deformed = dt_test::WithBump(g, 1.0f);
  const Eigen::VectorXf second = Wavy(g);
  dt::DeformationTransfer t;
  ASSERT_EQ(t.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(t.Build(g.points), 0);
  const ConstraintList pin = Pin(&t, second, {0});
  ASSERT_EQ(t.Factorize(pin), 0);

  // A failed build keeps everything as it was.
  Eigen::VectorXf flat = second;
  // In a grid four vertices wide, vertex 5 is the diagonal neighbour of vertex 0. Placing one on
  // the other leaves a triangle without area, which has no usable gradient.
  flat.segment<3>(3 * 5) = flat.segment<3>(3 * 0);
  EXPECT_EQ(t.Build(flat), 7);
  EXPECT_TRUE(t.IsFactorized());

  ASSERT_EQ(t.Build(second), 0);
  // A successful build drops the factorisation, because it was made from the previous target's
  // matrix and would give positions for the wrong shape.
  EXPECT_FALSE(t.IsFactorized());
  Eigen::MatrixXf out;
  EXPECT_EQ(t.Solve(deformed, pin, out), 3);
  EXPECT_EQ(out.size(), 0);

  // Factorised again, it agrees with a transfer built for that target alone.
  ASSERT_EQ(t.Factorize(pin), 0);
  ASSERT_EQ(t.Solve(deformed, pin, out), 0);
  // Agreement with a transfer made from scratch shows that nothing of the first target is left in
  // the reused one.
  const Eigen::MatrixXf expected = TransferOnce(g, second, second, {0}, deformed);
  ASSERT_EQ(expected.rows(), out.rows());
  EXPECT_LT((out - expected).cwiseAbs().maxCoeff(), 1e-5f);
}

TEST(DeformationTransferTest, ResultCodes) {
  const dt_test::Grid g = dt_test::MakeGrid(3, 3);
  const Eigen::VectorXf& p = g.points;
  const Eigen::Index n = p.size();
  Eigen::MatrixXf out;
  {
    SCOPED_TRACE("no source");
    dt::DeformationTransfer t;
    EXPECT_EQ(t.Build(p), 1);
    EXPECT_EQ(t.Factorize({}), 1);
    EXPECT_EQ(t.Solve(p, {}, out), 1);
  }
  {
    SCOPED_TRACE("bad source lists");
    dt::DeformationTransfer t;
    // Nine vertices make 27 values. The 26 passed here are not a whole number of vertices.
    EXPECT_EQ(t.SetSource(p.head(n - 1), g.triangles), 4);
    EXPECT_FALSE(t.IsSourceSet());
    std::vector<uint32_t> seven = g.triangles;
    seven.resize(7);
    EXPECT_EQ(t.SetSource(p, seven), 4);
    std::vector<uint32_t> outOfRange = g.triangles;
    // Valid indices run from 0 to 8, so 9 is the first one out of range.
    outOfRange[4] = 9;
    EXPECT_EQ(t.SetSource(p, outOfRange), 5);
    EXPECT_FALSE(t.IsSourceSet());
    EXPECT_EQ(t.VertexCount(), 0u);
    // A rejected source leaves nothing half set: the transfer still answers as if SetSource had
    // not been called.
    EXPECT_EQ(t.Build(p), 1);
  }
  dt::DeformationTransfer t;
  ASSERT_EQ(t.SetSource(p, g.triangles), 0);
  {
    SCOPED_TRACE("before build");
    EXPECT_EQ(t.Factorize({}), 2);
    EXPECT_EQ(t.Solve(p, {}, out), 2);
    // Build wants exactly 27 values, so both 26 and 28 are refused, not cut short or padded.
    Eigen::VectorXf longer(n + 1);
    longer << p, 0.0f;
    EXPECT_EQ(t.Build(p.head(n - 1)), 4);
    EXPECT_EQ(t.Build(longer), 4);
    Eigen::VectorXf flat = p;
    flat.segment<3>(3 * 4) = flat.segment<3>(3 * 0);  // collapses the triangles 0-4
    EXPECT_EQ(t.Build(flat), 7);
    EXPECT_FALSE(t.IsBuilt());
  }
  ASSERT_EQ(t.Build(p), 0);
  const ConstraintList pin = Pin(&t, p, {0});
  {
    SCOPED_TRACE("before factorize");
    EXPECT_EQ(t.Solve(p, pin, out), 3);
  }
  ASSERT_EQ(t.Factorize(pin), 0);
  {
    SCOPED_TRACE("solve inputs");
    // 24 values are a whole number of vertices but one vertex too few, so this checks the count
    // and not just divisibility by three.
    EXPECT_EQ(t.Solve(p.head(n - 3), pin, out), 4);
    Eigen::VectorXf flat = p;
    flat.segment<3>(3 * 4) = flat.segment<3>(3 * 0);
    EXPECT_EQ(t.Solve(flat, pin, out), 7);
    Eigen::VectorXf nan = p;
    // Element 13 is the y of vertex 4, since 3 * 4 + 1 = 13.
    nan[13] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(t.Solve(nan, pin, out), 7);
    EXPECT_EQ(out.size(), 0) << "nothing is written on failure";
  }
}

TEST(DeformationTransferTest, ConstraintsThatCannotJoinTheSystem) {
  const dt_test::Grid g = dt_test::MakeGrid(3, 3);
  dt::DeformationTransfer t, other;
  ASSERT_EQ(t.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(t.Build(g.points), 0);
  ASSERT_EQ(other.SetSource(g.points, g.triangles), 0);
  const ConstraintList pin = Pin(&t, g.points, {0});
  ASSERT_EQ(t.Factorize(pin), 0);
  Eigen::MatrixXf good;
  ASSERT_EQ(t.Solve(g.points, pin, good), 0);

  auto ownerless = std::make_shared<dt::PointConstraint>(nullptr, 1.0f);
  EXPECT_EQ(ownerless->Build({0}, Eigen::MatrixXf::Zero(1, 3)), 1);
  EXPECT_EQ(ownerless->AddToSystemMatrix(), 1);
  EXPECT_EQ(ownerless->AddToRightHandSide(), 1);
  // Its matrix has the right width, because both transfers use the same grid. Only the different
  // owner gives a reason to refuse it.
  const ConstraintList foreign = Pin(&other, g.points, {1});
  auto unbuilt = std::make_shared<dt::PointConstraint>(&t, 1.0f);  // A is 0 x 0
  // Each list begins with a good constraint, so the refusal comes after a valid entry. Nothing
  // taken from that entry may remain in the transfer.
  for (const ConstraintList& list : {ConstraintList{pin[0], ownerless}, ConstraintList{pin[0], foreign[0]},
                                     ConstraintList{pin[0], unbuilt}, ConstraintList{pin[0], nullptr}}) {
    SCOPED_TRACE(list.size());
    EXPECT_EQ(t.Factorize(list), 7);
    // The earlier factorisation stays usable.
    EXPECT_TRUE(t.IsFactorized());
    Eigen::MatrixXf out;
    ASSERT_EQ(t.Solve(g.points, pin, out), 0);
    EXPECT_LT((out - good).cwiseAbs().maxCoeff(), 1e-6f);
    // Solve checks its list as well, and the earlier factorisation does not let a bad entry
    // through.
    EXPECT_EQ(t.Solve(g.points, list, out), 7);
  }
}

TEST(DeformationTransferTest, NonFiniteSolutionIsAFailure) {
  const dt_test::Grid g = dt_test::MakeGrid(3, 3);
  dt::DeformationTransfer t;
  ASSERT_EQ(t.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(t.Build(g.points), 0);
  auto c = std::make_shared<dt::PointConstraint>(&t, 1.0f);
  Eigen::MatrixXf targets(1, 3);
  // The infinite target enters only the right-hand side, so Build and Factorize succeed and the
  // problem first shows in the solution.
  targets << 0.0f, std::numeric_limits<float>::infinity(), 0.0f;
  ASSERT_EQ(c->Build({2}, targets), 0);
  ASSERT_EQ(t.Factorize({c}), 0);
  // Filled beforehand to show that a failed solve leaves the caller's old contents and size alone,
  // and does not merely return something empty.
  Eigen::MatrixXf out = Eigen::MatrixXf::Constant(2, 2, 5.0f);
  EXPECT_EQ(t.Solve(g.points, {c}, out), 7);
  EXPECT_EQ(out, Eigen::MatrixXf::Constant(2, 2, 5.0f));
}

TEST(DeformationTransferTest, DegenerateSourceTrianglesAreLeftOut) {
  // Triangle 1 is collinear in the source; it never reaches D, so it may be
  // degenerate anywhere else too.
  Eigen::VectorXf p(6 * 3);
  // Vertices 1, 3 and 4 lie at x = 1, 2 and 3 on the x axis, so the triangle made of them has no
  // area.
  p << 0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 3, 0, 0, 1, 1, 0;
  const std::vector<uint32_t> triangles = {0, 1, 2, 1, 3, 4, 1, 5, 2};
  dt::DeformationTransfer t;
  ASSERT_EQ(t.SetSource(p, triangles), 0);
  EXPECT_EQ(t.ValidTriangles(), std::vector<uint32_t>({0, 2}));
  ASSERT_EQ(t.Build(p), 0);
  // Two valid triangles with three columns each in the transposed operator.
  EXPECT_EQ(t.OperatorTranspose().cols(), 6);

  dt::DeformationTransfer none;
  // A source whose triangles are all degenerate is still accepted. Build is the step that finds
  // nothing to work with and returns 4, as it does for an empty triangle list.
  ASSERT_EQ(none.SetSource(p, {1, 3, 4}), 0);
  EXPECT_TRUE(none.IsSourceSet());
  EXPECT_EQ(none.Build(p), 4);
  dt::DeformationTransfer empty;
  ASSERT_EQ(empty.SetSource(p, {}), 0);
  EXPECT_EQ(empty.Build(p), 4);
}

TEST(DeformationTransferTest, ResetClearsEverything) {
  const dt_test::Grid g = dt_test::MakeGrid(3, 3);
  dt::DeformationTransfer t;
  ASSERT_EQ(t.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(t.Build(g.points), 0);
  ASSERT_EQ(t.Factorize(Pin(&t, g.points, {0})), 0);
  t.Reset();
  EXPECT_FALSE(t.IsSourceSet() || t.IsBuilt() || t.IsFactorized());
  EXPECT_EQ(t.VertexCount(), 0u);
  EXPECT_TRUE(t.Triangles().empty() && t.ValidTriangles().empty());
  EXPECT_EQ(t.System().rows(), 0);
  EXPECT_EQ(t.NormalMatrix().rows(), 0);
  EXPECT_EQ(t.OperatorTranspose().rows(), 0);
  EXPECT_EQ(t.RightHandSide().size(), 0);
  Eigen::MatrixXf out;
  // The code is 1 and not 3: after a reset the first missing step is the source.
  EXPECT_EQ(t.Solve(g.points, {}, out), 1);
}

TEST(ConstraintTest, BuilderResultCodes) {
  const dt_test::Grid g = dt_test::MakeGrid(3, 3);  // 9 vertices
  dt::DeformationTransfer t;
  // No Build follows, because the constraints below need only the vertex count from their owner.
  ASSERT_EQ(t.SetSource(g.points, g.triangles), 0);
  {
    SCOPED_TRACE("point constraint");
    dt::PointConstraint c(&t, 1.0f);
    // Targets need three columns, one per coordinate.
    EXPECT_EQ(c.Build({0, 1, 2}, Eigen::MatrixXf::Zero(3, 2)), 4);
    // After a failed build the matrix already has its size, one row per index and one column per
    // vertex, but holds no entries.
    EXPECT_EQ(c.A().rows(), 3);
    EXPECT_EQ(c.A().cols(), 9);
    EXPECT_EQ(c.A().nonZeros(), 0);
    EXPECT_EQ(c.Build({0, 1}, Eigen::MatrixXf::Zero(3, 3)), 4);
    EXPECT_EQ(c.Build({0, 9, 2}, Eigen::MatrixXf::Zero(3, 3)), 5);
    EXPECT_EQ(c.A().nonZeros(), 0);
    Eigen::MatrixXf targets(2, 3);
    targets << 1, 2, 3, 4, 5, 6;
    // Rows follow the order of the index list and are not sorted: row 0 selects vertex 8 and row 1
    // selects vertex 3, each with a single 1.
    ASSERT_EQ(c.Build({8, 3}, targets), 0);
    EXPECT_EQ(Eigen::MatrixXf(c.A())(0, 8), 1.0f);
    EXPECT_EQ(Eigen::MatrixXf(c.A())(1, 3), 1.0f);
    EXPECT_EQ(c.A().nonZeros(), 2);
    EXPECT_EQ(c.B(), targets);
    c.Clear();
    EXPECT_EQ(c.A().rows(), 0);
    EXPECT_EQ(c.B().size(), 0);
  }
  {
    SCOPED_TRACE("fixed vertex constraint");
    dt::FixedVertexConstraint c(&t, 1.0f);
    EXPECT_EQ(c.Build(g.points, {0, 9}), 5);
    EXPECT_EQ(c.A().rows(), 2);
    EXPECT_EQ(c.A().nonZeros(), 0);
    EXPECT_EQ(c.Build(g.points.head(24), {0}), 4);
    EXPECT_EQ(dt::FixedVertexConstraint(nullptr, 1.0f).Build(g.points, {0}), 1);
    ASSERT_EQ(c.Build(g.points, {4, 8}), 0);
    // Vertex 4 starts at element 3 * 4 = 12 and vertex 8 at 24.
    EXPECT_EQ(c.B().row(0), g.points.segment<3>(12).transpose());
    EXPECT_EQ(c.B().row(1), g.points.segment<3>(24).transpose());
  }
  {
    SCOPED_TRACE("laplacian constraint");
    dt::LaplacianConstraint c(&t, 1.0f);
    EXPECT_EQ(c.Build(g.points, g.triangles, {3, 9}), 5);
    // 25 values do not divide into vertices. The next call passes eight whole vertices, which
    // fails against the owner's count instead.
    EXPECT_EQ(c.Build(g.points.head(25), g.triangles, {}), 4);
    EXPECT_EQ(c.Build(g.points.head(24), g.triangles, {}), 4);  // not the owner's 9 vertices
    ASSERT_EQ(c.Build(g.points, g.triangles, {4, 1}), 0);
    EXPECT_EQ(c.A().rows(), 2);
    EXPECT_EQ(c.A().cols(), 9);
    // The planar centre vertex keeps a zero Laplacian.
    EXPECT_LT(c.B().row(0).norm(), 1e-5f);
    // An empty index list stands for all vertices, hence nine rows and not zero.
    ASSERT_EQ(c.Build(g.points, g.triangles, {}), 0);
    EXPECT_EQ(c.A().rows(), 9);
  }
}

TEST(ConstraintTest, HeldBorderAndInnerLaplacianAgreeWithTheDeformedShape) {
  // Every term is satisfied by the deformed bump itself, so it is the solution.
  const dt_test::Grid g = dt_test::MakeGrid(6, 6);
  const Eigen::VectorXf deformed = dt_test::WithBump(g, 0.8f);
  std::vector<uint32_t> border, inner;
  for (uint32_t r = 0; r < g.rows; ++r) {
    for (uint32_t c = 0; c < g.cols; ++c) {
      const bool edge = r == 0 || c == 0 || r + 1 == g.rows || c + 1 == g.cols;
      (edge ? border : inner).push_back(g.At(c, r));
    }
  }
  dt::DeformationTransfer t;
  ASSERT_EQ(t.SetSource(g.points, g.triangles), 0);
  ASSERT_EQ(t.Build(g.points), 0);
  // The two weights differ by a factor of ten, yet they cannot shift the result: all terms are met
  // by the same shape, so there is nothing to trade off between them.
  auto fixed = std::make_shared<dt::FixedVertexConstraint>(&t, 100.0f);
  ASSERT_EQ(fixed->Build(deformed, border), 0);
  auto laplacian = std::make_shared<dt::LaplacianConstraint>(&t, 10.0f);
  // The Laplacian targets are measured on the deformed points, not on the flat grid. Taken from
  // the grid, they would pull against the bump.
  ASSERT_EQ(laplacian->Build(deformed, g.triangles, inner), 0);
  const ConstraintList list = {fixed, laplacian};
  ASSERT_EQ(t.Factorize(list), 0);
  Eigen::MatrixXf out;
  ASSERT_EQ(t.Solve(deformed, list, out), 0);
  EXPECT_LT((out - dt_test::AsRows(deformed)).cwiseAbs().maxCoeff(), 1e-3f);
}

}  // namespace
