/*
 * Builds one selector row per listed vertex and copies the given targets as b; row j of both
 * belongs to indices[j].
 */
#include "deformation_transfer/point_constraint.h"

#include <exception>

#include "deformation_transfer/deformation_transfer.h"

namespace dt {

int PointConstraint::Build(const std::vector<uint32_t>& indices, const Eigen::MatrixXf& targets) {
  if (owner_ == nullptr) return kDTNotInitialized;
  const Eigen::Index n = Eigen::Index(owner_->VertexCount());
  const Eigen::Index k = Eigen::Index(indices.size());
  // An empty list needs a 0 x 3 target matrix and then succeeds without rows.
  if (targets.rows() != k || targets.cols() != 3) {
    Empty(k, n);
    return kDTSizeMismatch;
  }
  for (uint32_t index : indices) {
    if (Eigen::Index(index) >= n) {
      Empty(k, n);
      return kDTIndexOutOfRange;
    }
  }
  try {
    std::vector<Eigen::Triplet<float>> triplets;
    triplets.reserve(indices.size());
    for (size_t j = 0; j < indices.size(); ++j) triplets.emplace_back(int(j), int(indices[j]), 1.0f);
    SparseMatrix a(k, n);
    a.setFromTriplets(triplets.begin(), triplets.end());
    Eigen::MatrixXf b = targets;
    // Both parts are complete before either member changes, and neither swap allocates.
    a_.swap(a);
    b_.swap(b);
  } catch (const std::exception&) {
    Empty(k, n);
    return kDTSizeMismatch;
  }
  return kDTOk;
}

}  // namespace dt
