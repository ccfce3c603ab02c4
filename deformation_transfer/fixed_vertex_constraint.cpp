/*
 * Builds A as a row selector and b as the picked points, so the term is zero when each listed
 * vertex sits at its given position.
 */
#include "deformation_transfer/fixed_vertex_constraint.h"

#include <exception>

#include "deformation_transfer/deformation_transfer.h"

namespace dt {

namespace {

// One row per index with 1 in that vertex's column.
void SelectionMatrix(const std::vector<uint32_t>& indices, Eigen::Index n, SparseMatrix& a) {
  // For indices {4, 1} and n = 6 this gives a 2 x 6 matrix with ones at (0,4) and (1,1); a
  // repeated index gets a row each time and so pulls twice.
  std::vector<Eigen::Triplet<float>> triplets;
  triplets.reserve(indices.size());
  for (size_t j = 0; j < indices.size(); ++j) triplets.emplace_back(int(j), int(indices[j]), 1.0f);
  SparseMatrix m(Eigen::Index(indices.size()), n);
  m.setFromTriplets(triplets.begin(), triplets.end());
  a.swap(m);
}

}  // namespace

int FixedVertexConstraint::Build(const Eigen::VectorXf& points, const std::vector<uint32_t>& indices) {
  if (owner_ == nullptr) return kDTNotInitialized;
  const Eigen::Index n = Eigen::Index(owner_->VertexCount());
  const Eigen::Index k = Eigen::Index(indices.size());
  // Indices are checked before points is read, as an index of n or more would read past its end.
  for (uint32_t index : indices) {
    if (Eigen::Index(index) >= n) {
      Empty(k, n);
      return kDTIndexOutOfRange;
    }
  }
  if (points.size() != 3 * n) {
    Empty(k, n);
    return kDTSizeMismatch;
  }
  try {
    SelectionMatrix(indices, n, a_);
    b_.resize(k, 3);
    for (Eigen::Index j = 0; j < k; ++j)
      b_.row(j) = points.segment<3>(3 * Eigen::Index(indices[static_cast<size_t>(j)])).transpose();
  } catch (const std::exception&) {
    Empty(k, n);
    return kDTSizeMismatch;
  }
  return kDTOk;
}

}  // namespace dt
