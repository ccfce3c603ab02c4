#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCholesky>

#include "deformation_transfer/dt_constraint.h"
#include "deformation_transfer/dt_types.h"

namespace dt {

// Transfers the deformation of a source triangle mesh onto a target mesh of
// the same connectivity: X minimises |D X - G|^2 + sum weight |A X - b|^2,
// where D maps target positions to per-triangle deformation gradients and G
// holds the gradients of the deformed source. Point lists hold x, y, z of
// vertex i at 3i .. 3i + 2.
//
// Usage: SetSource once; per target shape Build; per transfer Factorize and
// Solve with the same constraint list. Every failure is a result code; a
// failed Build, Factorize or Solve keeps the previous state usable.
class DeformationTransfer {
 public:
  using Solver = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;

  DeformationTransfer();
  virtual ~DeformationTransfer();
  DeformationTransfer(const DeformationTransfer&) = delete;
  DeformationTransfer& operator=(const DeformationTransfer&) = delete;

  // 0; 4 when the lists are not whole points or triangles (or too large to
  // index); 5 for a triangle index that is not a vertex. Any failure leaves
  // the transfer reset, without a source.
  int SetSource(const Eigen::VectorXf& points, const std::vector<uint32_t>& triangles);
  // 0, 1, 4 (size mismatch, no usable triangle), 7 (degenerate target triangle).
  int Build(const Eigen::VectorXf& targetPoints);
  // 0, 1, 2, 7 (a constraint failed or the factorisation did).
  int Factorize(const std::vector<std::shared_ptr<DTConstraint>>& constraints);
  // 0, 1, 2, 3, 4, 7 (degenerate deformed triangle, a constraint failed, or a
  // non-finite solution). out (n x 3) is written only on success.
  int Solve(const Eigen::VectorXf& deformedSourcePoints, const std::vector<std::shared_ptr<DTConstraint>>& constraints,
            Eigen::MatrixXf& out);
  void Reset();

  // system += weight A^T A; 4 when A does not have n columns.
  int AddConstraintMatrix(const SparseMatrix& A, float weight);
  // right-hand side += weight A^T b; 4 when A, b and the system do not fit.
  int AddConstraintRightHandSide(const SparseMatrix& A, const Eigen::MatrixXf& b, float weight);

  uint32_t VertexCount() const { return vertexCount_; }
  const std::vector<uint32_t>& Triangles() const { return triangles_; }
  const std::vector<uint32_t>& ValidTriangles() const { return validTriangles_; }
  bool IsSourceSet() const { return sourceSet_ != 0; }
  bool IsBuilt() const { return built_ != 0; }
  bool IsFactorized() const { return factorized_ != 0; }
  const Eigen::MatrixXf& RightHandSide() const { return rightHandSide_; }
  const SparseMatrix& System() const { return system_; }
  const SparseMatrix& NormalMatrix() const { return normalMatrix_; }
  // D^T, n x 3T.
  const SparseMatrix& OperatorTranspose() const { return operatorTranspose_; }

 private:
  int BuildImpl(const Eigen::VectorXf& targetPoints);
  int FactorizeImpl(const std::vector<std::shared_ptr<DTConstraint>>& constraints);
  int SolveImpl(const Eigen::VectorXf& deformed, const std::vector<std::shared_ptr<DTConstraint>>& constraints,
                Eigen::MatrixXf& out);

  uint32_t vertexCount_ = 0;
  std::vector<uint32_t> triangles_;
  std::vector<uint32_t> validTriangles_;  // triangles with a usable source frame, ascending
  uint8_t sourceSet_ = 0;
  uint8_t built_ = 0;
  uint8_t factorized_ = 0;
  Eigen::MatrixXf rightHandSide_;
  SparseMatrix system_;
  SparseMatrix normalMatrix_;
  SparseMatrix operatorTranspose_;
  std::vector<Eigen::Matrix3f> inverseFrames_;  // one per valid triangle
  // Swapped in only after a successful factorisation, so a failed Factorize
  // leaves the previous factorisation in place for Solve.
  std::unique_ptr<Solver> solver_;
};

}  // namespace dt
