#include "deformation_transfer/cotan_laplacian.h"

#include <exception>

#include "deformation_transfer/surface_mesh/mesh_geometry.h"

namespace dt {

std::shared_ptr<mesh::SurfaceMesh> BuildSurfaceMesh(const Eigen::VectorXf& points,
                                                    const std::vector<uint32_t>& triangles) {
  std::shared_ptr<mesh::SurfaceMesh> m;
  try {
    m = std::make_shared<mesh::SurfaceMesh>();
  } catch (const std::exception&) {
    return nullptr;
  }
  const size_t n = size_t(points.size()) / 3;
  const size_t count = triangles.size() / 3;
  // Reserving the upper bounds up front keeps the adds below from allocating,
  // so a short memory shows up here and not as silently missing faces.
  if (!m->Reserve(n, 3 * count, count)) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d p = points.segment<3>(Eigen::Index(3 * i)).cast<double>();
    if (!m->AddVertex(p).IsValid()) return nullptr;
  }
  for (size_t t = 0; t < count; ++t) {
    m->AddTriangle(mesh::Vertex(triangles[3 * t]), mesh::Vertex(triangles[3 * t + 1]),
                   mesh::Vertex(triangles[3 * t + 2]));
  }
  return m;
}

namespace {

// Appends the row of vertex v when it has one; meanScale accumulates 2A / count.
void AppendRow(const mesh::SurfaceMesh& m, mesh::Vertex v, double count, int& row,
               std::vector<Eigen::Triplet<float>>& triplets, double& meanScale) {
  const double d = 2.0 * mesh::VoronoiArea(m, v);
  meanScale += d / count;
  // No row for a vertex without faces, nor for one whose faces are all
  // degenerate: its Voronoi area is 0 and the row would divide by it.
  if (m.IsIsolated(v) || !(d > 0.0)) return;
  double sum = 0.0;
  for (mesh::Halfedge h : m.Outgoing(v)) {
    const double w = mesh::CotanWeight(m, mesh::SurfaceMesh::EdgeOf(h));
    triplets.emplace_back(row, int(m.ToVertex(h).idx), float(w / d));
    sum += w;
  }
  triplets.emplace_back(row, int(v.idx), float(-sum / d));
  ++row;
}

bool Assemble(const mesh::SurfaceMesh& m, int rows, const std::vector<Eigen::Triplet<float>>& triplets,
              double meanScale, SparseMatrix& L) {
  SparseMatrix result(rows, Eigen::Index(m.VertexCount()));
  result.setFromTriplets(triplets.begin(), triplets.end());
  result *= float(meanScale);
  L.swap(result);
  return true;
}

}  // namespace

bool BuildCotanLaplacian(const mesh::SurfaceMesh& m, SparseMatrix& L) {
  try {
    std::vector<Eigen::Triplet<float>> triplets;
    triplets.reserve(m.HalfedgeCount() + m.VertexCount());
    const double count = double(m.VertexCount());
    int row = 0;
    double meanScale = 0.0;
    for (size_t i = 0; i < m.VertexCount(); ++i)
      AppendRow(m, mesh::Vertex(uint32_t(i)), count, row, triplets, meanScale);
    return Assemble(m, row, triplets, meanScale, L);
  } catch (const std::exception&) {
    L = SparseMatrix();
    return false;
  }
}

bool BuildCotanLaplacianRows(const mesh::SurfaceMesh& m, const std::vector<uint32_t>& subset, SparseMatrix& L) {
  try {
    size_t listed = 0;
    for (uint32_t index : subset) listed += index < m.VertexCount() ? 1u : 0u;
    std::vector<Eigen::Triplet<float>> triplets;
    const double count = double(listed);
    int row = 0;
    double meanScale = 0.0;
    for (uint32_t index : subset) {
      if (index < m.VertexCount()) AppendRow(m, mesh::Vertex(index), count, row, triplets, meanScale);
    }
    return Assemble(m, row, triplets, meanScale, L);
  } catch (const std::exception&) {
    L = SparseMatrix();
    return false;
  }
}

}  // namespace dt
