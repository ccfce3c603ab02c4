/*
 * Turns a deformed source eye region into a matching deformation of the target face by gathering
 * soft constraints and letting the transfer solver fit them. Init stores the sub-mesh and rest
 * points, SetTarget builds the solver for a face, SetConstraints records types and weights, and
 * Transfer makes the constraint objects anew from those records. Three flags gate the calls.
 * Vertices are sorted into still or moving by their displacement, not by the index lists in the
 * configuration. The calls that copy or build data catch exceptions and return a result code.
 */
#include "deformation_transfer/eye_dt_service.h"

#include <exception>
#include <memory>

#include "deformation_transfer/eyelid_curve.h"
#include "deformation_transfer/fixed_vertex_constraint.h"
#include "deformation_transfer/laplacian_constraint.h"
#include "deformation_transfer/point_constraint.h"

namespace dt {

namespace {

// DTResult uses the same small numbers with other meanings, so solver results are only compared
// with kDTOk and then replaced by one of these.
constexpr int kServiceOk = 0;
constexpr int kServiceWrongState = 1;
constexpr int kServiceBadList = 2;
constexpr int kServiceUnknownType = 3;
constexpr int kServiceFailedStep = 4;

constexpr float kDefaultFixedWeight = 100.0f;
constexpr float kDefaultFixedTolerance = 0.001f;

const char kTypeFixed[] = "fixed";
const char kTypeLaplacian[] = "laplacian";
const char kTypeEyeLidPoint[] = "eyeLidPoint";

// True for an empty list. Before Init the count is 0, so then a list with even one index fails.
bool AllBelow(const std::vector<uint32_t>& indices, uint32_t count) {
  for (uint32_t index : indices) {
    if (index >= count) return false;
  }
  return true;
}

Eigen::Vector3f PointAt(const Eigen::VectorXf& points, uint32_t i) { return points.segment<3>(3 * Eigen::Index(i)); }

}  // namespace

EyeDTService::EyeDTService() {
  // 1.0 is also the library's default, so a failure here loses nothing.
  try {
    specs_.max_load_factor(1.0f);
  } catch (const std::exception&) {
  }
}

EyeDTService::~EyeDTService() = default;

void EyeDTService::Reset() {
  // fixedTolerance_ is left as it is, because a successful SetConstraints writes it either way,
  // from the group or from the default.
  initialized_ = targetSet_ = constraintsSet_ = 0;
  corners_ = {0, 0};
  vertexCount_ = 0;
  transfer_.Reset();
  sourcePoints_ = Eigen::VectorXf();
  targetPoints_ = Eigen::VectorXf();
  mappedCurve_ = Eigen::MatrixXf();
  triangles_ = std::vector<uint32_t>();
  vertexIndices_ = std::vector<uint32_t>();
  mirrorVertexIndices_ = std::vector<uint32_t>();
  curveIndices_ = std::vector<uint32_t>();
  specs_.clear();
}

int EyeDTService::Init(const brx::SubMeshInfo& info, const Eigen::VectorXf& sourcePoints) {
  try {
    return InitImpl(info, sourcePoints);
  } catch (const std::exception&) {
    return kServiceBadList;
  }
}

int EyeDTService::InitImpl(const brx::SubMeshInfo& info, const Eigen::VectorXf& sourcePoints) {
  if (info.triangles.size() % 3 != 0) return kServiceBadList;
  // Keeps 3 * count within 32 bits; a larger list is refused before the count is narrowed.
  if (info.vertexIndices.size() > UINT32_MAX / 3) return kServiceBadList;
  const uint32_t count = uint32_t(info.vertexIndices.size());
  if (!AllBelow(info.triangles, count)) return kServiceBadList;
  // The solver and the write-back both index the points per sub-mesh vertex.
  if (sourcePoints.size() != 3 * Eigen::Index(count)) return kServiceBadList;

  // Copies are made before anything is replaced, so a short memory leaves the
  // previous state whole.
  std::vector<uint32_t> triangles = info.triangles;
  std::vector<uint32_t> vertexIndices = info.vertexIndices;
  std::vector<uint32_t> mirror;
  // The mirror list is optional: one of another length is dropped and leaves mirrorVertexIndices_
  // empty, without failing the call.
  if (info.mirrorVertexIndices.size() == info.vertexIndices.size()) mirror = info.mirrorVertexIndices;
  Eigen::VectorXf source = sourcePoints;
  // The solver must accept the data before any member below changes; the swaps after it cannot
  // throw.
  if (transfer_.SetSource(source, triangles) != kDTOk) return kServiceBadList;

  vertexCount_ = count;
  triangles_.swap(triangles);
  vertexIndices_.swap(vertexIndices);
  mirrorVertexIndices_.swap(mirror);
  sourcePoints_.swap(source);
  initialized_ = 1;
  return kServiceOk;
}

int EyeDTService::SetTarget(const Eigen::VectorXf& targetPoints) {
  if (!initialized_) return kServiceWrongState;
  if (targetPoints.size() != 3 * Eigen::Index(vertexCount_)) return kServiceFailedStep;
  try {
    // targetPoints_ is replaced only once Build has accepted the copy, so a refused target leaves
    // the stored points as they were.
    Eigen::VectorXf target = targetPoints;
    if (transfer_.Build(target) != kDTOk) return kServiceFailedStep;
    targetPoints_.swap(target);
  } catch (const std::exception&) {
    return kServiceFailedStep;
  }
  targetSet_ = 1;
  return kServiceOk;
}

int EyeDTService::SetConstraints(const std::vector<brx::DTConstraintSpec>& group) {
  try {
    return SetConstraintsImpl(group);
  } catch (const std::exception&) {
    return kServiceBadList;
  }
}

int EyeDTService::SetConstraintsImpl(const std::vector<brx::DTConstraintSpec>& group) {
  corners_ = {0, 0};
  mappedCurve_ = Eigen::MatrixXf();
  curveIndices_.clear();
  specs_.clear();
  for (const brx::DTConstraintSpec& spec : group) {
    if (!AllBelow(spec.indices, vertexCount_)) return kServiceBadList;
    // One entry per type is kept. An eyeLidPoint entry skipped below is not recorded, so a later
    // complete one in the same group is still accepted.
    if (specs_.count(spec.type) != 0) return kServiceBadList;
    if (spec.type == kTypeFixed) {
      fixedTolerance_ = spec.fixedVertexTolerance;
    } else if (spec.type == kTypeEyeLidPoint) {
      // An incomplete curve description is left out rather than failing the group.
      if (spec.cornersIndices.size() < 2 || !AllBelow(spec.cornersIndices, vertexCount_) ||
          !AllBelow(spec.curveIndices, vertexCount_))
        continue;
      corners_ = {spec.cornersIndices[0], spec.cornersIndices[1]};
      curveIndices_ = spec.curveIndices;
    }
    // Types are stored unchecked here; one that TransferImpl does not know makes that call return
    // kServiceUnknownType.
    specs_[spec.type] = SpecEntry{spec.indices, spec.weight};
  }
  // Guarantees a fixed entry, so vertices that hardly move in the source are held even when the
  // group does not ask for it.
  if (specs_.count(kTypeFixed) == 0) {
    specs_[kTypeFixed] = SpecEntry{{}, kDefaultFixedWeight};
    fixedTolerance_ = kDefaultFixedTolerance;
  }
  constraintsSet_ = 1;
  return kServiceOk;
}

int EyeDTService::Transfer(const Eigen::VectorXf& deformedSourcePoints, Eigen::MatrixXf& out) {
  try {
    return TransferImpl(deformedSourcePoints, out);
  } catch (const std::exception&) {
    return kServiceFailedStep;
  }
}

int EyeDTService::AddCurveConstraint(const Eigen::VectorXf& deformed, float weight,
                                     std::vector<std::shared_ptr<DTConstraint>>& constraints) {
  // The corners come from the undeformed source while the curve comes from the deformed one, so
  // the offsets measure the lid against the resting eye axis.
  const Eigen::Vector3f c0 = PointAt(sourcePoints_, corners_[0]);
  const Eigen::Vector3f c1 = PointAt(sourcePoints_, corners_[1]);
  Eigen::MatrixXf curve(Eigen::Index(curveIndices_.size()), 3);
  for (size_t i = 0; i < curveIndices_.size(); ++i) curve.row(Eigen::Index(i)) = PointAt(deformed, curveIndices_[i]);
  std::vector<float> t;
  std::vector<Eigen::Vector3f> offsets;
  // With coincident source corners t stays empty and the size check of the
  // point constraint refuses the curve.
  ParameterizeEyelidCurve(c0, c1, curve, t, offsets);
  const Eigen::Vector3f d0 = PointAt(targetPoints_, corners_[0]);
  const Eigen::Vector3f d1 = PointAt(targetPoints_, corners_[1]);
  // Coincident target corners give no direction to turn towards; the rotation
  // would be NaN and poison the whole solve.
  if (!curveIndices_.empty() && !((d1 - d0).norm() > 0.0f)) return kServiceFailedStep;
  MapEyelidCurve(c0, c1, d0, d1, t, offsets, mappedCurve_);
  auto constraint = std::make_shared<PointConstraint>(&transfer_, weight);
  // An empty curve passes with zero rows and adds no pull.
  if (constraint->Build(curveIndices_, mappedCurve_) != kDTOk) return kServiceFailedStep;
  constraints.push_back(std::move(constraint));
  return kServiceOk;
}

int EyeDTService::TransferImpl(const Eigen::VectorXf& deformed, Eigen::MatrixXf& out) {
  if (!targetSet_ || !initialized_ || !constraintsSet_) return kServiceWrongState;
  // A later Init may have changed the sub-mesh after the target was set; the
  // old target does not describe the new vertices.
  if (sourcePoints_.size() != 3 * Eigen::Index(vertexCount_) || targetPoints_.size() != sourcePoints_.size())
    return kServiceWrongState;
  if (deformed.size() != 3 * Eigen::Index(vertexCount_)) return kServiceFailedStep;

  std::vector<uint32_t> still;
  std::vector<uint32_t> moving;
  // A vertex exactly at the tolerance counts as moving: with 0.001, a displacement of 0.0005 is
  // still and one of 0.001 is moving.
  SplitVerticesByDisplacement(sourcePoints_, deformed, still, moving, fixedTolerance_);

  // The constraints live only for this call; the map order only changes
  // float rounding of the summed system.
  std::vector<std::shared_ptr<DTConstraint>> constraints;
  for (const auto& [type, entry] : specs_) {
    if (type == kTypeFixed) {
      auto constraint = std::make_shared<FixedVertexConstraint>(&transfer_, entry.weight);
      // Still vertices are held at the target face's own positions, not at the source's.
      if (constraint->Build(targetPoints_, still) != kDTOk) return kServiceFailedStep;
      constraints.push_back(std::move(constraint));
    } else if (type == kTypeLaplacian) {
      // No vertex moved: there is no detail to keep, and an empty subset
      // would mean every vertex.
      if (moving.empty()) continue;
      auto constraint = std::make_shared<LaplacianConstraint>(&transfer_, entry.weight);
      // Detail is taken from the deformed source at the moving vertices only, so the target is
      // drawn to the shape of the moved region there.
      if (constraint->Build(deformed, triangles_, moving) != kDTOk) return kServiceFailedStep;
      constraints.push_back(std::move(constraint));
    } else if (type == kTypeEyeLidPoint) {
      const int result = AddCurveConstraint(deformed, entry.weight, constraints);
      if (result != kServiceOk) return result;
    } else {
      return kServiceUnknownType;
    }
  }
  // Both steps get the same list, because A and the weight enter the matrix as well as the
  // right-hand side.
  if (transfer_.Factorize(constraints) != kDTOk) return kServiceFailedStep;
  if (transfer_.Solve(deformed, constraints, out) != kDTOk) return kServiceFailedStep;
  return kServiceOk;
}

}  // namespace dt
