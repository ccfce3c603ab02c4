#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "deformation_transfer/dt_constraint.h"

namespace dt {

// Keeps the cotangent-Laplacian detail that a point list has at all vertices,
// or at the vertices of a subset.
class LaplacianConstraint final : public DTConstraint {
 public:
  using DTConstraint::DTConstraint;

  // An empty subset means every vertex. 0; 4 when the point list is not whole
  // points (or, with an owner, not exactly its vertices) or memory is short;
  // 5 for a subset index that is not a vertex. Triangles the surface mesh
  // cannot take are left out of the Laplacian.
  int Build(const Eigen::VectorXf& points, const std::vector<uint32_t>& triangles, const std::vector<uint32_t>& subset);
};

}  // namespace dt
