#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "deformation_transfer/deformation_transfer.h"
#include "deformation_transfer/dt_constraint_config.h"
#include "deformation_transfer/sub_mesh_info.h"

namespace dt {

// Transfers eyelid blendshapes onto one eye region of a face mesh. Results:
// 0 success, 1 wrong state, 2 bad input list, 3 unknown constraint type,
// 4 size mismatch or a failed step. Nothing throws; allocation failure comes
// back as the call's failure code.
//
// Calling order: Init once; SetTarget whenever the face shape changes; then per
// blendshape SetConstraints and Transfer. Created on the loading thread, used
// afterwards by the rendering thread only, never by two at once.
class EyeDTService {
 public:
  struct SpecEntry {
    std::vector<uint32_t> indices;
    float weight = 0.0f;
  };
  using SpecMap = std::unordered_map<std::string, SpecEntry>;

  EyeDTService();
  virtual ~EyeDTService();
  EyeDTService(const EyeDTService&) = delete;
  EyeDTService& operator=(const EyeDTService&) = delete;

  // 0, or 2 for a triangle list that is not whole triangles, an index that is
  // not a sub-mesh vertex, or source points that are not 3 per vertex. A
  // failed Init changes nothing.
  int Init(const brx::SubMeshInfo& info, const Eigen::VectorXf& sourcePoints);
  // 0, 1 before Init, 4 for a wrong length or a target the solver cannot use.
  int SetTarget(const Eigen::VectorXf& targetPoints);
  // 0, or 2 for an index that is not a sub-mesh vertex or a repeated type.
  int SetConstraints(const std::vector<brx::DTConstraintSpec>& group);
  // 0, 1 (a step missing, or the target was set for an earlier sub-mesh),
  // 3 (unknown constraint type), 4 (wrong length or a failed solve).
  // out (vertex count x 3) is written only on success.
  int Transfer(const Eigen::VectorXf& deformedSourcePoints, Eigen::MatrixXf& out);
  void Reset();

  bool IsInitialized() const { return initialized_ != 0; }
  bool IsTargetSet() const { return targetSet_ != 0; }
  bool AreConstraintsSet() const { return constraintsSet_ != 0; }
  uint32_t VertexCount() const { return vertexCount_; }
  float FixedTolerance() const { return fixedTolerance_; }
  const std::vector<uint32_t>& VertexIndices() const { return vertexIndices_; }
  const std::vector<uint32_t>& MirrorVertexIndices() const { return mirrorVertexIndices_; }
  const std::vector<uint32_t>& Triangles() const { return triangles_; }
  const SpecMap& Specs() const { return specs_; }
  const std::array<uint32_t, 2>& Corners() const { return corners_; }
  const std::vector<uint32_t>& CurveIndices() const { return curveIndices_; }
  // Target eyelid-curve positions of the last transfer.
  const Eigen::MatrixXf& MappedCurve() const { return mappedCurve_; }

 private:
  int InitImpl(const brx::SubMeshInfo& info, const Eigen::VectorXf& sourcePoints);
  int SetConstraintsImpl(const std::vector<brx::DTConstraintSpec>& group);
  int TransferImpl(const Eigen::VectorXf& deformed, Eigen::MatrixXf& out);
  int AddCurveConstraint(const Eigen::VectorXf& deformed, float weight,
                         std::vector<std::shared_ptr<DTConstraint>>& constraints);

  DeformationTransfer transfer_;
  SpecMap specs_;
  std::array<uint32_t, 2> corners_{};
  std::vector<uint32_t> curveIndices_;
  Eigen::VectorXf sourcePoints_;
  Eigen::VectorXf targetPoints_;
  std::vector<uint32_t> triangles_;
  std::vector<uint32_t> vertexIndices_;
  std::vector<uint32_t> mirrorVertexIndices_;
  Eigen::MatrixXf mappedCurve_;
  uint8_t initialized_ = 0;
  uint8_t targetSet_ = 0;
  uint8_t constraintsSet_ = 0;
  uint32_t vertexCount_ = 0;
  float fixedTolerance_ = 0.001f;
};

}  // namespace dt
