#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "deformation_transfer/dt_constraint.h"

namespace dt {

// Holds the listed vertices at the positions they have in a point list.
class FixedVertexConstraint final : public DTConstraint {
 public:
  using DTConstraint::DTConstraint;

  // 0; 1 without an owner; 5 for an index not below the owner's vertex count;
  // 4 when the point list does not hold exactly the owner's vertices.
  int Build(const Eigen::VectorXf& points, const std::vector<uint32_t>& indices);
};

}  // namespace dt
