#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace dt {

// Column-major float sparse matrix, the one kind the solver assembles.
using SparseMatrix = Eigen::SparseMatrix<float>;

// Result codes of the deformation-transfer classes. They are small integers of
// their own, not engine error codes; the eyelid service gives 1 to 4 its own
// readings (wrong state, bad input list, unknown constraint type, failed step).
enum DTResult : int {
  kDTOk = 0,
  kDTNotInitialized = 1,
  kDTNotBuilt = 2,
  kDTNotFactorized = 3,
  kDTSizeMismatch = 4,
  kDTIndexOutOfRange = 5,
  kDTDegenerate = 7,
};

}  // namespace dt
