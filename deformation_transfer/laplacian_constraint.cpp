/*
 * Builds the Laplacian rows of a mesh made from the given points and uses their product with those
 * same points as b, so the solve is drawn to the same local shape rather than to the same
 * positions.
 */
#include "deformation_transfer/laplacian_constraint.h"

#include <exception>

#include "deformation_transfer/cotan_laplacian.h"
#include "deformation_transfer/deformation_transfer.h"

namespace dt {

int LaplacianConstraint::Build(const Eigen::VectorXf& points, const std::vector<uint32_t>& triangles,
                               const std::vector<uint32_t>& subset) {
  const Eigen::Index n = points.size() / 3;
  const Eigen::Index rows = subset.empty() ? n : Eigen::Index(subset.size());
  // n was rounded down by the division, so leftover floats are refused here; the owner is
  // optional.
  if (points.size() % 3 != 0 || (owner_ != nullptr && n != Eigen::Index(owner_->VertexCount()))) {
    Empty(rows, n);
    return kDTSizeMismatch;
  }
  for (uint32_t index : subset) {
    if (Eigen::Index(index) >= n) {
      Empty(rows, n);
      return kDTIndexOutOfRange;
    }
  }
  try {
    const auto mesh = BuildSurfaceMesh(points, triangles);
    SparseMatrix a;
    const bool built = mesh != nullptr &&
                       (subset.empty() ? BuildCotanLaplacian(*mesh, a) : BuildCotanLaplacianRows(*mesh, subset, a));
    if (!built) {
      Empty(rows, n);
      return kDTSizeMismatch;
    }
    const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>> p(points.data(), n, 3);
    // b is computed before the swap, which leaves a holding the old matrix.
    Eigen::MatrixXf b = a * p;
    a_.swap(a);
    b_.swap(b);
  } catch (const std::exception&) {
    Empty(rows, n);
    return kDTSizeMismatch;
  }
  return kDTOk;
}

}  // namespace dt
