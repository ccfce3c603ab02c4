#pragma once

#include <Eigen/Core>

#include "deformation_transfer/dt_types.h"

namespace dt {

class DeformationTransfer;

// A soft constraint weight * |A X - b|^2 on the n x 3 unknown positions X.
// Constraints are held by shared_ptr made for the concrete class, so the
// destructor is protected and non-virtual: deleting through this base is not
// allowed.
class DTConstraint {
 public:
  DTConstraint(DeformationTransfer* owner, float weight) : owner_(owner), weight_(weight) {}

  // 1 without an owner, 4 when A or b do not fit the owner's system, else 0.
  virtual int AddToSystemMatrix();
  virtual int AddToRightHandSide();
  virtual void Clear();

  DeformationTransfer* Owner() const { return owner_; }
  float Weight() const { return weight_; }
  const SparseMatrix& A() const { return a_; }
  const Eigen::MatrixXf& B() const { return b_; }

 protected:
  ~DTConstraint() = default;
  DTConstraint(const DTConstraint&) = default;
  DTConstraint& operator=(const DTConstraint&) = default;

  // A failed builder leaves A as k x n without entries and b empty, so the
  // constraint cannot be used by mistake.
  void Empty(Eigen::Index rows, Eigen::Index cols);

  DeformationTransfer* owner_;  // not owned; the transfer outlives its constraints
  float weight_;
  SparseMatrix a_;
  Eigen::MatrixXf b_;
};

}  // namespace dt
