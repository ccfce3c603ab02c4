/*
 * Solves a sparse least-squares problem that carries per-triangle deformation gradients from one
 * mesh to another. SetSource keeps the inverse frames of the usable source triangles, Build turns
 * a target shape into D^T and D^T D, Factorize factors D^T D plus the constraint terms, and Solve
 * applies that factorisation to D^T G plus the constraints' right-hand sides. The flags
 * sourceSet_, built_ and factorized_ enforce this order. Entry k of validTriangles_ owns rows 3k
 * to 3k + 2 of D and G, so both must walk that list alike.
 */
#include "deformation_transfer/deformation_transfer.h"

#include <climits>
#include <cmath>
#include <exception>
#include <new>

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace dt {

namespace {

// Compared with the length of the cross product, which is twice the area, so the limit depends on
// the mesh's units. A right triangle with legs of 1e-4 gives 1e-8 and passes; legs of 1e-5 give
// 1e-10 and fail.
constexpr float kDegenerateArea = 1e-9f;

using PointRows = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>>;

// Columns e0 = p0 - p2, e1 = p1 - p2 and the unit normal. False for a
// degenerate triangle; a non-finite one counts as degenerate too, so NaN
// input cannot pass as a frame.
bool TriangleFrame(const Eigen::VectorXf& points, const uint32_t* tri, Eigen::Matrix3f& frame) {
  const Eigen::Vector3f p0 = points.segment<3>(3 * Eigen::Index(tri[0]));
  const Eigen::Vector3f p1 = points.segment<3>(3 * Eigen::Index(tri[1]));
  const Eigen::Vector3f p2 = points.segment<3>(3 * Eigen::Index(tri[2]));
  const Eigen::Vector3f e0 = p0 - p2;
  const Eigen::Vector3f e1 = p1 - p2;
  const Eigen::Vector3f c = e0.cross(e1);
  const float length = c.norm();
  // The negated comparison also catches NaN, for which every ordered comparison is false; isfinite
  // catches an overflow to infinity.
  if (!(length >= kDegenerateArea) || !std::isfinite(length)) return false;
  frame.col(0) = e0;
  frame.col(1) = e1;
  // With a unit normal the frame's determinant equals length, so a frame that passes the test
  // above can be inverted.
  frame.col(2) = c / length;
  return true;
}

bool UsableConstraint(const std::shared_ptr<DTConstraint>& c, const DeformationTransfer* self) {
  // A constraint of another transfer would write into that transfer's system.
  return c != nullptr && c->Owner() == self;
}

}  // namespace

DeformationTransfer::DeformationTransfer() = default;
DeformationTransfer::~DeformationTransfer() = default;

void DeformationTransfer::Reset() {
  // Assigning fresh objects releases memory without allocating, so Reset
  // cannot fail.
  triangles_ = std::vector<uint32_t>();
  validTriangles_ = std::vector<uint32_t>();
  inverseFrames_ = std::vector<Eigen::Matrix3f>();
  rightHandSide_ = Eigen::MatrixXf();
  system_ = SparseMatrix();
  normalMatrix_ = SparseMatrix();
  operatorTranspose_ = SparseMatrix();
  solver_.reset();
  sourceSet_ = built_ = factorized_ = 0;
  vertexCount_ = 0;
}

int DeformationTransfer::SetSource(const Eigen::VectorXf& points, const std::vector<uint32_t>& triangles) {
  // Resetting before the checks means that rejected input also drops the earlier source.
  Reset();
  const size_t pointValues = static_cast<size_t>(points.size());
  // Eigen indexes with int: n and 3T must fit.
  if (pointValues % 3 != 0 || triangles.size() % 3 != 0 || pointValues / 3 > INT_MAX || triangles.size() > INT_MAX)
    return kDTSizeMismatch;
  const uint32_t n = static_cast<uint32_t>(pointValues / 3);
  for (uint32_t index : triangles) {
    // Later steps read points through these indices without checking them again, relying on this
    // test and on point lists of exactly vertexCount_ points.
    if (index >= n) return kDTIndexOutOfRange;
  }
  try {
    triangles_ = triangles;
    const size_t count = triangles.size() / 3;
    for (size_t t = 0; t < count; ++t) {
      Eigen::Matrix3f frame;
      // A skipped triangle adds to neither list, which keeps them in step. If triangle 1 of three
      // is degenerate, validTriangles_ is {0, 2} and inverseFrames_[1] belongs to triangle 2.
      if (!TriangleFrame(points, &triangles[3 * t], frame)) continue;
      inverseFrames_.push_back(frame.inverse());
      validTriangles_.push_back(static_cast<uint32_t>(t));
    }
  } catch (const std::exception&) {
    Reset();
    return kDTSizeMismatch;
  }
  vertexCount_ = n;
  sourceSet_ = 1;
  return kDTOk;
}

int DeformationTransfer::Build(const Eigen::VectorXf& targetPoints) {
  try {
    return BuildImpl(targetPoints);
  } catch (const std::exception&) {
    return kDTSizeMismatch;
  }
}

int DeformationTransfer::BuildImpl(const Eigen::VectorXf& targetPoints) {
  if (!sourceSet_) return kDTNotInitialized;
  if (targetPoints.size() != 3 * Eigen::Index(vertexCount_)) return kDTSizeMismatch;
  if (validTriangles_.empty()) return kDTSizeMismatch;

  // Rows (1, 0, -1), (0, 1, -1), (0, 0, 0): corner differences e0, e1.
  Eigen::Matrix3f corners;
  corners << 1, 0, -1, 0, 1, -1, 0, 0, 0;
  std::vector<Eigen::Triplet<float>> triplets;
  triplets.reserve(validTriangles_.size() * 9);
  for (size_t k = 0; k < validTriangles_.size(); ++k) {
    const uint32_t* tri = &triangles_[3 * size_t(validTriangles_[k])];
    Eigen::Matrix3f frame;
    if (!TriangleFrame(targetPoints, tri, frame)) return kDTDegenerate;
    // Column c is the gradient of corner c's hat function.
    const Eigen::Matrix3f q = frame.inverse().transpose() * corners;
    // For k = 2, corner 1 and r = 0 the value goes to row 6, column tri[1]. With p2 at the origin
    // and p0, p1 one unit along x and y, the columns of q are (1, 0, 0), (0, 1, 0) and (-1, -1,
    // 0).
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) triplets.emplace_back(int(3 * k) + r, int(tri[c]), q(r, c));
    }
  }
  SparseMatrix d(Eigen::Index(3 * validTriangles_.size()), Eigen::Index(vertexCount_));
  d.setFromTriplets(triplets.begin(), triplets.end());
  SparseMatrix dt = d.transpose();
  // The columns of each q sum to zero, so moving the whole mesh leaves D X unchanged. D^T D alone
  // is therefore singular, and constraints have to fix the position.
  SparseMatrix normal = dt * d;
  Eigen::MatrixXf rhs = Eigen::MatrixXf::Zero(vertexCount_, 3);

  // Everything that can fail is done by now; the swaps only exchange storage, so an earlier return
  // leaves the previous operator whole.
  operatorTranspose_.swap(dt);
  normalMatrix_.swap(normal);
  rightHandSide_.swap(rhs);
  built_ = 1;
  // The factorisation belongs to the previous operator.
  factorized_ = 0;
  return kDTOk;
}

int DeformationTransfer::Factorize(const std::vector<std::shared_ptr<DTConstraint>>& constraints) {
  try {
    return FactorizeImpl(constraints);
  } catch (const std::exception&) {
    return kDTDegenerate;
  }
}

int DeformationTransfer::FactorizeImpl(const std::vector<std::shared_ptr<DTConstraint>>& constraints) {
  if (!sourceSet_) return kDTNotInitialized;
  if (!built_) return kDTNotBuilt;
  // Starting again from the plain normal matrix keeps the constraints of an earlier call from
  // piling up.
  system_ = normalMatrix_;
  for (const auto& c : constraints) {
    if (!UsableConstraint(c, this) || c->AddToSystemMatrix() != kDTOk) return kDTDegenerate;
  }
  auto solver = std::make_unique<Solver>();
  // The pattern is analysed after the constraints are added, because they can bring in new nonzero
  // entries.
  solver->analyzePattern(system_);
  if (solver->info() != Eigen::Success) return kDTDegenerate;
  solver->factorize(system_);
  if (solver->info() != Eigen::Success) return kDTDegenerate;
  solver_ = std::move(solver);
  factorized_ = 1;
  return kDTOk;
}

int DeformationTransfer::Solve(const Eigen::VectorXf& deformedSourcePoints,
                               const std::vector<std::shared_ptr<DTConstraint>>& constraints, Eigen::MatrixXf& out) {
  try {
    return SolveImpl(deformedSourcePoints, constraints, out);
  } catch (const std::exception&) {
    return kDTSizeMismatch;
  }
}

int DeformationTransfer::SolveImpl(const Eigen::VectorXf& deformed,
                                   const std::vector<std::shared_ptr<DTConstraint>>& constraints,
                                   Eigen::MatrixXf& out) {
  if (!sourceSet_) return kDTNotInitialized;
  if (!built_) return kDTNotBuilt;
  if (!factorized_ || solver_ == nullptr) return kDTNotFactorized;
  if (deformed.size() != 3 * Eigen::Index(vertexCount_)) return kDTSizeMismatch;

  Eigen::MatrixXf g(Eigen::Index(3 * validTriangles_.size()), 3);
  for (size_t k = 0; k < validTriangles_.size(); ++k) {
    Eigen::Matrix3f frame;
    if (!TriangleFrame(deformed, &triangles_[3 * size_t(validTriangles_[k])], frame)) return kDTDegenerate;
    // This is the matrix that takes the source frame to the deformed one. With an identity source
    // frame and both edges doubled it is diag(2, 2, 1), as the normal stays at unit length.
    const Eigen::Matrix3f gradient = frame * inverseFrames_[k];
    // X holds one position per row, so D X yields transposed gradients and G has to store them the
    // same way.
    g.block<3, 3>(Eigen::Index(3 * k), 0) = gradient.transpose();
  }
  // This overwrites the previous right-hand side, so the constraints must add theirs afterwards,
  // on every Solve.
  rightHandSide_ = operatorTranspose_ * g;
  for (const auto& c : constraints) {
    if (!UsableConstraint(c, this) || c->AddToRightHandSide() != kDTOk) return kDTDegenerate;
  }
  Eigen::MatrixXf x = solver_->solve(rightHandSide_);
  // A factorisation can succeed and still give infinite or NaN values, so the result is tested
  // before out is touched.
  if (solver_->info() != Eigen::Success || !x.allFinite()) return kDTDegenerate;
  out.swap(x);
  return kDTOk;
}

int DeformationTransfer::AddConstraintMatrix(const SparseMatrix& A, float weight) {
  const Eigen::Index n = Eigen::Index(vertexCount_);
  // system_ gets its n x n size in Factorize, so with a nonempty source a call before that is
  // refused. A call after Factorize does not reach the stored solver_, and the next Factorize
  // discards it.
  if (A.cols() != n || system_.rows() != n || system_.cols() != n) return kDTSizeMismatch;
  try {
    const SparseMatrix ata = SparseMatrix(A.transpose()) * A;
    system_ = system_ + weight * ata;
  } catch (const std::exception&) {
    return kDTSizeMismatch;
  }
  return kDTOk;
}

int DeformationTransfer::AddConstraintRightHandSide(const SparseMatrix& A, const Eigen::MatrixXf& b, float weight) {
  const Eigen::Index n = Eigen::Index(vertexCount_);
  if (A.cols() != n || b.rows() != A.rows() || b.cols() != 3 || rightHandSide_.rows() != n ||
      rightHandSide_.cols() != 3)
    return kDTSizeMismatch;
  try {
    // The weight must equal the one given for the matrix. A single 1 in column v, b = (1, 2, 3)
    // and weight 10 add 10 to the system's diagonal at v and (10, 20, 30) to row v here.
    rightHandSide_ += weight * (A.transpose() * b);
  } catch (const std::exception&) {
    return kDTSizeMismatch;
  }
  return kDTOk;
}

}  // namespace dt
