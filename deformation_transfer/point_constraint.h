#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "deformation_transfer/dt_constraint.h"

namespace dt {

// Pulls the listed vertices towards given target positions.
class PointConstraint final : public DTConstraint {
 public:
  using DTConstraint::DTConstraint;

  // 0; 1 without an owner; 4 when targets is not indices.size() x 3;
  // 5 for an index not below the owner's vertex count.
  int Build(const std::vector<uint32_t>& indices, const Eigen::MatrixXf& targets);
};

}  // namespace dt
