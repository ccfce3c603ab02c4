#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/math/mat4.h"

namespace brx {

inline constexpr uint32_t kMaxJoints = 600;
inline constexpr uint32_t kJointsBlockSize = kMaxJoints * 64;  // "joints"

// A mesh component skinned by a palette of at most 600 joint matrices.
class SkeletalMeshComponent : public MeshComponent {
 public:
  // Named "SkeletalMeshComponent".
  explicit SkeletalMeshComponent(Context* context);

  void SetInverseBindMatrices(const std::vector<Mat4>& matrices) { inverseBindMatrices_ = matrices; }
  const std::vector<Mat4>& GetInverseBindMatrices() const { return inverseBindMatrices_; }
  void SetJoints(const std::vector<std::shared_ptr<SceneComponent>>& joints);
  std::vector<std::shared_ptr<SceneComponent>> GetJoints() const;
  uint32_t GetJointCount() const { return static_cast<uint32_t>(joints_.size()); }
  // Ignored when out of range.
  void SetJoint(uint32_t index, const std::shared_ptr<SceneComponent>& joint);
  // Empty when out of range.
  std::shared_ptr<SceneComponent> GetJoint(uint32_t index) const;

  // The palette of this frame: joint i maps bind space through the joint to
  // world space and back into this component's space. Covers
  // min(inverse-bind matrices, joints, 600) joints; a null joint counts as
  // the identity.
  void UpdateJointMatrices();
  const std::vector<Mat4>& GetJointMatrices() const { return jointMatrices_; }
  // 600 transposed matrices, the "joints" buffer's contents.
  const Mat4* GetUploadBlock() const { return uploadBlock_.data(); }

  uint32_t BindRenderParams(TechniqueVariant* variant, const std::shared_ptr<Mesh>& mesh) override;
  uint32_t PostDraw() override;

  // Set by the loader, not read here. Held weakly like the joints.
  std::weak_ptr<SceneComponent> skeletonRoot;
  uint8_t overrideEnabled = 0;
  Mat4 overrideMatrix;

 protected:
  // The "joints" block as a skinned draw in the scene pass binds it.
  CpuVertexDeformer::Skin CpuSkin(const Mat4& world) const override;

  std::vector<Mat4> inverseBindMatrices_;
  // The joints belong to the hierarchy, which often holds this component
  // under one of them; owning them here would make the model a cycle that
  // is never released. A joint that is gone counts as missing.
  std::vector<std::weak_ptr<SceneComponent>> joints_;
  std::vector<Mat4> jointMatrices_;
  std::vector<Mat4> uploadBlock_;
  std::shared_ptr<RenderBuffer> jointsBuffer_;
};

}  // namespace brx
