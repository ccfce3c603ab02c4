/*
 * Passes a constraint's A, b and weight on to the owner's two assembly calls; the matrix call
 * takes no b, so only the right-hand side depends on the targets.
 */
#include "deformation_transfer/dt_constraint.h"

#include "deformation_transfer/deformation_transfer.h"

namespace dt {

int DTConstraint::AddToSystemMatrix() {
  if (owner_ == nullptr) return kDTNotInitialized;
  return owner_->AddConstraintMatrix(a_, weight_);
}

int DTConstraint::AddToRightHandSide() {
  if (owner_ == nullptr) return kDTNotInitialized;
  return owner_->AddConstraintRightHandSide(a_, b_, weight_);
}

void DTConstraint::Clear() {
  a_ = SparseMatrix();
  b_ = Eigen::MatrixXf();
}

void DTConstraint::Empty(Eigen::Index rows, Eigen::Index cols) {
  a_ = SparseMatrix();
  // For rows above zero, b now has fewer rows than A, so the pair no longer fits together.
  b_ = Eigen::MatrixXf(0, 3);
  // Sizing an empty sparse matrix allocates only its outer index.
  try {
    a_.resize(rows, cols);
  } catch (const std::exception&) {
    a_ = SparseMatrix();
  }
}

}  // namespace dt
