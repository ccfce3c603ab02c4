#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "deformation_transfer/dt_types.h"
#include "deformation_transfer/surface_mesh/surface_mesh.h"

namespace dt {

// One vertex per point (in order), one face per index triple (in order);
// triples the mesh cannot take are left out. Null when memory is short.
std::shared_ptr<mesh::SurfaceMesh> BuildSurfaceMesh(const Eigen::VectorXf& points,
                                                    const std::vector<uint32_t>& triangles);

// Cotangent Laplacian, row v = sum_j w_vj (p_j - p_v) / (2 A_v), scaled by the
// mean of 2 A_v so its magnitude does not depend on the mesh's size. Vertices
// without faces, and vertices whose Voronoi area is 0 (every face degenerate),
// get no row. False when memory is short (L is then empty).
bool BuildCotanLaplacian(const mesh::SurfaceMesh& mesh, SparseMatrix& L);
// The same over the listed vertices only, in list order; the mean is over the
// listed vertices. Indices that are not vertices of the mesh are ignored.
bool BuildCotanLaplacianRows(const mesh::SurfaceMesh& mesh, const std::vector<uint32_t>& subset, SparseMatrix& L);

}  // namespace dt
