/*
 * Tests the halfedge triangle mesh, the cotangent weights and Voronoi areas computed on it, and
 * the sparse cotangent Laplacian assembled from those. Meshes are built by adding vertices first
 * and then triangles, each of which is either linked in completely or refused with an invalid
 * face. A shared consistency check follows the links after accepted and refused triangles alike,
 * from hand-made cases to random ones. The geometry and Laplacian tests then compare against
 * values worked out by hand or against identities such as zero rows on a plane.
 */
#include "deformation_transfer/surface_mesh/surface_mesh.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Geometry>

#include "deformation_transfer/cotan_laplacian.h"
#include "deformation_transfer/surface_mesh/mesh_geometry.h"
#include "tests/deformation_transfer/dt_test_meshes.h"

namespace {

using dt::mesh::Edge;
using dt::mesh::Face;
using dt::mesh::Halfedge;
using dt::mesh::SurfaceMesh;
using dt::mesh::Vertex;

// Vertices go in before faces because a triangle may only name vertices that exist. With
// `accepted` given, one entry per face is appended in input order; without it, refusals pass
// silently.
SurfaceMesh MeshOf(const std::vector<Eigen::Vector3d>& points, const std::vector<std::array<uint32_t, 3>>& faces,
                   std::vector<bool>* accepted = nullptr) {
  SurfaceMesh m;
  for (const auto& p : points) m.AddVertex(p);
  for (const auto& f : faces) {
    const bool ok = m.AddTriangle(Vertex(f[0]), Vertex(f[1]), Vertex(f[2])).IsValid();
    if (accepted) accepted->push_back(ok);
  }
  return m;
}

// Collects the walk in a vector, so its size also counts a halfedge that is visited twice.
std::vector<Halfedge> OutgoingOf(const SurfaceMesh& m, Vertex v) {
  std::vector<Halfedge> out;
  for (Halfedge h : m.Outgoing(v)) out.push_back(h);
  return out;
}

// Every halfedge's next and prev agree, every face is a 3-cycle, and every
// vertex's walk visits exactly the halfedges that leave it.
void ExpectConsistent(const SurfaceMesh& m) {
  for (uint32_t i = 0; i < m.HalfedgeCount(); ++i) {
    const Halfedge h(i);
    // This is an ASSERT because the checks below use Next(h) as an index; going on with an invalid
    // one would make no sense.
    ASSERT_TRUE(m.Next(h).IsValid()) << "halfedge " << i;
    EXPECT_EQ(m.Prev(m.Next(h)), h) << "halfedge " << i;
    EXPECT_EQ(m.FromVertex(m.Next(h)), m.ToVertex(h)) << "halfedge " << i;
    // A halfedge without a face belongs to a boundary loop, which may have more than three sides,
    // so the 3-cycle rule is tested for inner halfedges only.
    if (!m.IsBoundary(h)) {
      EXPECT_EQ(m.Next(m.Next(m.Next(h))), h) << "halfedge " << i;
      EXPECT_EQ(m.FaceOf(m.Next(h)), m.FaceOf(h));
    }
  }
  for (uint32_t v = 0; v < m.VertexCount(); ++v) {
    // The expected set comes from scanning all halfedges, independent of the links under test. A
    // fan that the walk cannot reach shows up as a missing entry.
    std::set<uint32_t> leaving;
    for (uint32_t i = 0; i < m.HalfedgeCount(); ++i) {
      if (m.FromVertex(Halfedge(i)) == Vertex(v)) leaving.insert(i);
    }
    std::set<uint32_t> walked;
    for (Halfedge h : m.Outgoing(Vertex(v))) walked.insert(h.idx);
    EXPECT_EQ(walked, leaving) << "vertex " << v;
    // A vertex on the boundary has to store a boundary halfedge as its outgoing one. Isolated
    // vertices are left out, as they have no halfedge to look at.
    if (m.IsBoundary(Vertex(v)) && !m.IsIsolated(Vertex(v))) {
      EXPECT_TRUE(m.IsBoundary(m.OutgoingHalfedge(Vertex(v))));
    }
  }
}

// Point 0 is the centre and points 1..count lie counter-clockwise on the unit circle around it.
std::vector<Eigen::Vector3d> RingPoints(int count) {
  std::vector<Eigen::Vector3d> p = {Eigen::Vector3d::Zero()};
  for (int i = 0; i < count; ++i) {
    const double a = 2.0 * M_PI * i / count;
    p.emplace_back(std::cos(a), std::sin(a), 0.0);
  }
  return p;
}

// Three edges make six halfedges, three inside and three on the boundary, so each corner has two
// that leave it. Vertex 3 is in no face and must give an empty walk.
TEST(SurfaceMeshTest, SingleTriangleIsAllBoundary) {
  const SurfaceMesh m = MeshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}});
  EXPECT_EQ(m.FaceCount(), 1u);
  EXPECT_EQ(m.EdgeCount(), 3u);
  ExpectConsistent(m);
  for (uint32_t v = 0; v < 3; ++v) {
    EXPECT_TRUE(m.IsBoundary(Vertex(v)));
    EXPECT_EQ(OutgoingOf(m, Vertex(v)).size(), 2u);
  }
  EXPECT_TRUE(m.IsIsolated(Vertex(3)));
  EXPECT_TRUE(OutgoingOf(m, Vertex(3)).empty());
  const Halfedge h = m.FindHalfedge(Vertex(0), Vertex(1));
  ASSERT_TRUE(h.IsValid());
  EXPECT_FALSE(m.IsBoundary(h));
  EXPECT_TRUE(m.IsBoundary(SurfaceMesh::Opposite(h)));
  EXPECT_TRUE(m.IsBoundary(SurfaceMesh::EdgeOf(h)));
  // The two halfedges of an edge have indices that differ in the lowest bit only.
  EXPECT_EQ(
      SurfaceMesh::HalfedgeOf(SurfaceMesh::EdgeOf(h), 0).idx ^ SurfaceMesh::HalfedgeOf(SurfaceMesh::EdgeOf(h), 1).idx,
      1u);
  EXPECT_EQ(m.ToVertex(m.Next(h)), Vertex(2));
  EXPECT_FALSE(m.FindHalfedge(Vertex(0), Vertex(3)).IsValid());
}

// A directed edge can belong to one face. After (0, 1, 2), a face using 0 to 1 again is refused,
// while (1, 0, 3) runs the edge the other way and fits. With both directions taken, no third face
// can use that edge.
TEST(SurfaceMeshTest, RefusesFacesItCannotTake) {
  struct Case {
    const char* name;
    std::vector<std::array<uint32_t, 3>> faces;
    std::vector<bool> accepted;
  };
  const std::vector<Case> cases = {
      {"index out of range", {{0, 1, 7}}, {false}},
      {"invalid index", {{0, 1, dt::mesh::kInvalidIndex}}, {false}},
      {"repeated index", {{0, 1, 1}, {2, 2, 2}}, {false, false}},
      {"same triangle twice", {{0, 1, 2}, {0, 1, 2}}, {true, false}},
      {"directed edge already has a face", {{0, 1, 2}, {0, 1, 3}}, {true, false}},
      {"opposite orientation shares the edge", {{0, 1, 2}, {1, 0, 3}}, {true, true}},
      {"third face on an edge", {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}, {true, true, false}},
  };
  const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> accepted;
    const SurfaceMesh m = MeshOf(points, c.faces, &accepted);
    EXPECT_EQ(accepted, c.accepted);
    // Run after refusals too: a triangle that is turned down must not leave half-linked edges
    // behind.
    ExpectConsistent(m);
  }
}

// The order 0, 3, 1, 4, 2, 5 grows two separate fans, over ring points 1..3 and 4..6. The fifth
// triangle (0, 3, 4) joins them and the sixth (0, 6, 1) closes the ring.
TEST(SurfaceMeshTest, ClosedFanInAnyOrderAndNoFaceBeyondIt) {
  // Six triangles around vertex 0, given out of order so that separate fans
  // have to be merged by relinking the boundary.
  const std::vector<int> order = {0, 3, 1, 4, 2, 5};
  std::vector<std::array<uint32_t, 3>> faces;
  for (int i : order) faces.push_back({0, uint32_t(1 + i), uint32_t(1 + (i + 1) % 6)});
  std::vector<Eigen::Vector3d> points = RingPoints(6);
  points.emplace_back(0.0, 0.0, 1.0);  // 7
  points.emplace_back(0.0, 1.0, 1.0);  // 8
  faces.push_back({0, 7, 8});          // vertex 0 has no gap left
  std::vector<bool> accepted;
  const SurfaceMesh m = MeshOf(points, faces, &accepted);
  EXPECT_EQ(accepted, std::vector<bool>({true, true, true, true, true, true, false}));
  ExpectConsistent(m);
  EXPECT_FALSE(m.IsBoundary(Vertex(0)));
  EXPECT_EQ(OutgoingOf(m, Vertex(0)).size(), 6u);
  // Vertex 7 occurs only in the refused face, so it must be as unconnected as before the attempt.
  EXPECT_TRUE(m.IsIsolated(Vertex(7)));
}

// Face (0, 2, 1) uses the three free opposite halfedges of the first face, so no taken edge stands
// in its way; only the second fan at vertex 0 does. The walk must give four halfedges, to 1, 2, 3
// and 4.
TEST(SurfaceMeshTest, BowtieVertexWalksBothFansAndRefusesClosingOne) {
  // Two fans touch at vertex 0; a face closing the first fan would leave the
  // second unreachable, so it is refused.
  const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 1, 0}};
  std::vector<bool> accepted;
  const SurfaceMesh m = MeshOf(points, {{0, 1, 2}, {0, 3, 4}, {0, 2, 1}}, &accepted);
  EXPECT_EQ(accepted, std::vector<bool>({true, true, false}));
  ExpectConsistent(m);
  EXPECT_EQ(OutgoingOf(m, Vertex(0)).size(), 4u);
}

TEST(SurfaceMeshTest, RandomTriangleSoupsStayConsistent) {
  // Few vertices and many random triangles force every refusal and every
  // relinking case; whatever is accepted must remain a valid halfedge mesh.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<uint32_t> pick(0, 8);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    SurfaceMesh m;
    for (uint32_t i = 0; i < 8; ++i) m.AddVertex(Eigen::Vector3d(double(i), double(i * i % 5), double(i % 3)));
    std::vector<std::array<uint32_t, 3>> accepted;
    for (size_t k = 0; k < 24; ++k) {
      const std::array<uint32_t, 3> f = {pick(rng), pick(rng), pick(rng)};  // 8 is out of range
      const Face face = m.AddTriangle(Vertex(f[0]), Vertex(f[1]), Vertex(f[2]));
      if (face.IsValid()) accepted.push_back(f);
    }
    // Refused triangles use up no face index, so the k-th accepted triangle is face k. The loop
    // below relies on this and checks that each directed edge still leads to its own face after
    // later relinking.
    ASSERT_EQ(m.FaceCount(), accepted.size());
    ExpectConsistent(m);
    for (size_t k = 0; k < accepted.size(); ++k) {
      for (size_t c = 0; c < 3; ++c) {
        const Halfedge h = m.FindHalfedge(Vertex(accepted[k][c]), Vertex(accepted[k][(c + 1) % 3]));
        ASSERT_TRUE(h.IsValid());
        EXPECT_EQ(m.FaceOf(h), Face(uint32_t(k)));
      }
    }
  }
}

// The four faces name 12 directed edges, all different, which pair up into 6 edges with a face on
// both sides. Nothing is left on the boundary.
TEST(SurfaceMeshTest, TetrahedronIsClosed) {
  const SurfaceMesh m =
      MeshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
  EXPECT_EQ(m.FaceCount(), 4u);
  EXPECT_EQ(m.EdgeCount(), 6u);
  ExpectConsistent(m);
  for (uint32_t v = 0; v < 4; ++v) EXPECT_FALSE(m.IsBoundary(Vertex(v)));
  for (uint32_t e = 0; e < 6; ++e) EXPECT_FALSE(m.IsBoundary(Edge(e)));
}

// A 5 x 4 grid has 12 cells and so 24 triangles. Vertex (2, 1) is surrounded by faces, while (0,
// 1) lies on the left side.
TEST(SurfaceMeshTest, GridBuiltThroughTheTransferHelper) {
  const dt_test::Grid g = dt_test::MakeGrid(5, 4);
  const auto m = dt::BuildSurfaceMesh(g.points, g.triangles);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->VertexCount(), 20u);
  EXPECT_EQ(m->FaceCount(), g.triangles.size() / 3);
  ExpectConsistent(*m);
  EXPECT_FALSE(m->IsBoundary(Vertex(g.At(2, 1))));
  EXPECT_TRUE(m->IsBoundary(Vertex(g.At(0, 1))));
}

// One triangle with its expected results by corner. The three Voronoi shares must add up to the
// area of the triangle.
struct TriangleCase {
  const char* name;
  std::array<Eigen::Vector3d, 3> p;
  std::array<double, 3> cotOpposite;  // cotangent of the angle at corner i, clamped
  std::array<double, 3> voronoi;
};

double Area(const std::array<Eigen::Vector3d, 3>& p) { return 0.5 * (p[1] - p[0]).cross(p[2] - p[0]).norm(); }

// In a mesh of one triangle each edge has a single opposite angle, so the weight is just that
// cotangent, limited to the range -19.1 to 19.1. An obtuse triangle gives half its area to the
// obtuse corner and a quarter to each other corner, in place of the Voronoi split.
TEST(MeshGeometryTest, CotanWeightsAndVoronoiAreasOfSingleTriangles) {
  const double s3 = std::sqrt(3.0);
  std::vector<TriangleCase> cases;
  {
    TriangleCase c{"equilateral", {{{0, 0, 0}, {2, 0, 0}, {1, s3, 0}}}, {}, {}};
    const double third = Area(c.p) / 3.0;
    c.cotOpposite = {1 / s3, 1 / s3, 1 / s3};
    c.voronoi = {third, third, third};
    cases.push_back(c);
  }
  // Right angle at corner 0: the Voronoi split still applies (not obtuse).
  cases.push_back({"right", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {0.0, 1.0, 1.0}, {0.25, 0.125, 0.125}});
  {
    TriangleCase c{"obtuse at corner 0", {{{0, 0, 0}, {1, 0, 0}, {-1, 0.1, 0}}}, {}, {}};
    const double a = Area(c.p);
    // Corner 0: cot = -1 / 0.1; corners 1 and 2: 2 / 0.1 and 2.01 / 0.1, both clamped.
    c.cotOpposite = {-10.0, 19.1, 19.1};
    c.voronoi = {a / 2, a / 4, a / 4};
    cases.push_back(c);
  }
  {
    // The apex is only 0.001 high, so its cotangent is about -250 and those at the base are 500;
    // all three reach the limits.
    TriangleCase c{"near-degenerate", {{{0, 0, 0}, {1, 0, 0}, {0.5, 1e-3, 0}}}, {19.1, 19.1, -19.1}, {}};
    const double a = Area(c.p);
    c.voronoi = {a / 4, a / 4, a / 2};
    cases.push_back(c);
  }
  // A triangle without area must yield plain zeros, not the infinities or NaNs of a division by
  // zero.
  cases.push_back({"collinear", {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}}, {0, 0, 0}, {0, 0, 0}});

  for (const TriangleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceMesh m;
    for (const auto& p : c.p) m.AddVertex(p);
    ASSERT_TRUE(m.AddTriangle(Vertex(0), Vertex(1), Vertex(2)).IsValid());
    double total = 0.0;
    for (uint32_t i = 0; i < 3; ++i) {
      // The edge opposite corner i joins the other two corners; for i = 2 these are 0 and 1. Taken
      // in this order they follow the triangle's winding, so the halfedge belongs to the face.
      const Vertex a((i + 1) % 3), b((i + 2) % 3);
      const Halfedge h = m.FindHalfedge(a, b);
      ASSERT_TRUE(h.IsValid());
      EXPECT_NEAR(dt::mesh::CotanWeight(m, SurfaceMesh::EdgeOf(h)), c.cotOpposite[i], 1e-9) << "edge opposite " << i;
      const double area = dt::mesh::VoronoiArea(m, Vertex(i));
      EXPECT_NEAR(area, c.voronoi[i], 1e-12) << "vertex " << i;
      total += area;
    }
    EXPECT_NEAR(total, Area(c.p), 1e-12);
  }
}

// The weight is the plain sum of the opposite cotangents, without a factor of one half: 0 + 0 for
// the diagonal and 1 for a side, which has one face only.
TEST(MeshGeometryTest, InteriorEdgeSumsBothOppositeAngles) {
  // Square split along its diagonal: both angles opposite the diagonal are 90 degrees,
  // both opposite a side are 45 degrees.
  const SurfaceMesh m = MeshOf({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
  EXPECT_NEAR(dt::mesh::CotanWeight(m, SurfaceMesh::EdgeOf(m.FindHalfedge(Vertex(0), Vertex(2)))), 0.0, 1e-12);
  EXPECT_NEAR(dt::mesh::CotanWeight(m, SurfaceMesh::EdgeOf(m.FindHalfedge(Vertex(0), Vertex(1)))), 1.0, 1e-12);
  // An invalid edge and a vertex index beyond the mesh give 0 instead of an out-of-range access.
  EXPECT_DOUBLE_EQ(dt::mesh::CotanWeight(m, Edge()), 0.0);
  EXPECT_DOUBLE_EQ(dt::mesh::VoronoiArea(m, Vertex(99)), 0.0);
  EXPECT_NEAR(dt::mesh::VoronoiArea(m, Vertex(0)), 0.125 + 0.125, 1e-12);
}

TEST(CotanLaplacianTest, PlanarInteriorRowsVanish) {
  // A jittered grid on a tilted plane: the cotangent Laplacian of any planar
  // triangulation is zero at interior vertices, and not at the boundary.
  dt_test::Grid g = dt_test::MakeGrid(7, 6);
  const Eigen::Vector3f u = Eigen::Vector3f(1.0f, 0.0f, 0.5f).normalized();
  const Eigen::Vector3f v = Eigen::Vector3f(0.0f, 1.0f, -0.3f).normalized();
  for (uint32_t r = 0; r < g.rows; ++r) {
    for (uint32_t c = 0; c < g.cols; ++c) {
      // The jitter stays within 0.15 per direction, so neighbours shift by at most 0.3 against
      // each other at a spacing of 1. That makes the triangles irregular without flipping one
      // over.
      const float jx = 0.15f * std::sin(1.7f * float(c * 3 + r)), jy = 0.15f * std::cos(2.3f * float(r * 5 + c));
      g.points.segment<3>(3 * g.At(c, r)) = (float(c) + jx) * u + (float(r) + jy) * v;
    }
  }
  const auto m = dt::BuildSurfaceMesh(g.points, g.triangles);
  ASSERT_NE(m, nullptr);
  dt::SparseMatrix L;
  ASSERT_TRUE(dt::BuildCotanLaplacian(*m, L));
  ASSERT_EQ(L.rows(), Eigen::Index(g.cols * g.rows));
  // Row v of the product is the Laplacian vector of vertex v, which should vanish wherever its
  // triangles surround it in the plane.
  const Eigen::MatrixXf lp = L * dt_test::AsRows(g.points);
  // Guards against an empty success: a matrix of zeros would pass the interior check, so at least
  // one boundary row has to be clearly non-zero.
  bool boundaryNonZero = false;
  for (uint32_t r = 0; r < g.rows; ++r) {
    for (uint32_t c = 0; c < g.cols; ++c) {
      const bool interior = r > 0 && c > 0 && r + 1 < g.rows && c + 1 < g.cols;
      const float norm = lp.row(g.At(c, r)).norm();
      if (interior) {
        EXPECT_LT(norm, 1e-4f) << "vertex " << c << "," << r;
      } else if (norm > 1e-2f) {
        boundaryNonZero = true;
      }
    }
  }
  EXPECT_TRUE(boundaryNonZero);
  // Each row sums to zero: a common translation has no Laplacian.
  const Eigen::VectorXf rowSums = L * Eigen::VectorXf::Ones(L.cols());
  EXPECT_LT(rowSums.cwiseAbs().maxCoeff(), 1e-4f);
}

TEST(CotanLaplacianTest, RowsForASubsetAndNoRowWithoutArea) {
  // Vertices 0..3: a unit square; 4..6: a collinear (zero-area) triangle; 7: isolated.
  Eigen::VectorXf points(8 * 3);
  points << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 5, 0, 0, 6, 0, 0, 7, 0, 0, 9, 9, 9;
  const std::vector<uint32_t> triangles = {0, 1, 2, 0, 2, 3, 4, 5, 6};
  const auto m = dt::BuildSurfaceMesh(points, triangles);
  ASSERT_NE(m, nullptr);
  dt::SparseMatrix all;
  ASSERT_TRUE(dt::BuildCotanLaplacian(*m, all));
  // Only the square's corners have area and get a row. The columns still cover all 8 vertices, so
  // the matrix can be multiplied with the full point list.
  EXPECT_EQ(all.rows(), 4);
  EXPECT_EQ(all.cols(), 8);
  EXPECT_TRUE(Eigen::MatrixXf(all).allFinite());

  dt::SparseMatrix rows;
  // Rows follow the order of the request, not of the vertex numbers, and vertices 5 and 7 are
  // skipped for lack of area.
  ASSERT_TRUE(dt::BuildCotanLaplacianRows(*m, {2, 5, 0, 7}, rows));
  ASSERT_EQ(rows.rows(), 2);
  // Row 0 belongs to vertex 2, row 1 to vertex 0; the scale is the mean of 2A
  // over the four listed vertices, the area-less ones counting as 0.
  const double a2 = 2.0 * dt::mesh::VoronoiArea(*m, Vertex(2));
  const double a0 = 2.0 * dt::mesh::VoronoiArea(*m, Vertex(0));
  // Each square corner has area 0.25, so a2 and a0 are 0.5 and the scale is 1 / 4 = 0.25. The
  // diagonal entries become -2 / 0.5 * 0.25 = -1, and the neighbour entry 1 / 0.5 * 0.25 = 0.5.
  const double scale = (a2 + a0) / 4.0;
  const Eigen::MatrixXf dense(rows);
  EXPECT_NEAR(dense(0, 2), -(1.0 + 1.0) / a2 * scale, 1e-6);  // two sides of 45-degree opposite angles
  // The third term is the square's diagonal from 0 to 2, whose opposite angles are both 90 degrees
  // and so add nothing.
  EXPECT_NEAR(dense(1, 0), -(1.0 + 1.0 + 0.0) / a0 * scale, 1e-6);
  EXPECT_NEAR(dense(1, 1), 1.0 / a0 * scale, 1e-6);
}

}  // namespace
