/*
 * Builds a skinning palette from the joints' world transforms and hands it to whichever path draws
 * the mesh. UpdateJointMatrices fills jointMatrices_ and their transposed copy, uploadBlock_;
 * BindRenderParams uploads that copy to a constant buffer, while CpuSkin lends it to the CPU
 * deformer. Neither of those two recomputes the palette, so UpdateJointMatrices has to run after
 * the joints move and before the draw.
 */
#include "engine/components/skeletal_mesh_component.h"

#include <algorithm>

#include "engine/components/context_link.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrSkeletalBindNullMesh =
    MakeError(BRX_ERR_INVALID_ARG, src::kComponentsSkeletalMeshComponent, 107);
constexpr uint32_t kErrSkeletalTooManyJoints =
    MakeError(BRX_ERR_NOT_SUPPORT, src::kComponentsSkeletalMeshComponent, 116);

const Mat4 kZeroMatrix(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}  // namespace

// The block has its full 600 entries from the start, because each upload reads all 38400 bytes
// (600 * 64) however few joints there are.
SkeletalMeshComponent::SkeletalMeshComponent(Context* context)
    : MeshComponent(context, "SkeletalMeshComponent", BRX_COMPONENT_SKELETAL_MESH),
      uploadBlock_(kMaxJoints, kZeroMatrix) {}

void SkeletalMeshComponent::SetJoints(const std::vector<std::shared_ptr<SceneComponent>>& joints) {
  joints_.assign(joints.begin(), joints.end());
}

std::vector<std::shared_ptr<SceneComponent>> SkeletalMeshComponent::GetJoints() const {
  std::vector<std::shared_ptr<SceneComponent>> out;
  out.reserve(joints_.size());
  for (const auto& joint : joints_) out.push_back(joint.lock());
  return out;
}

void SkeletalMeshComponent::SetJoint(uint32_t index, const std::shared_ptr<SceneComponent>& joint) {
  if (index < joints_.size()) joints_[index] = joint;
}

std::shared_ptr<SceneComponent> SkeletalMeshComponent::GetJoint(uint32_t index) const {
  if (index >= joints_.size()) return nullptr;
  return joints_[index].lock();
}

void SkeletalMeshComponent::UpdateJointMatrices() {
  const size_t n = std::min({inverseBindMatrices_.size(), joints_.size(), static_cast<size_t>(kMaxJoints)});
  // With nothing to pair up, matrices already in jointMatrices_ are kept and only transposed
  // again.
  if (n == 0) {
    const size_t existing = std::min(jointMatrices_.size(), static_cast<size_t>(kMaxJoints));
    for (size_t i = 0; i < existing; ++i) uploadBlock_[i] = Mat4Transpose(jointMatrices_[i]);
    return;
  }
  jointMatrices_.resize(n);
  const Mat4 toComponent = GetWorldInverseMatrix();
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<SceneComponent> joint = joints_[i].lock();
    Mat4 m = joint ? Mat4Multiply(inverseBindMatrices_[i], joint->GetWorldMatrix()) : inverseBindMatrices_[i];
    // Example with translations along x: a joint bound at 2 and now at 5, with the component at 1,
    // gives -2 + 5 - 1 = 2. A vertex stored at 2 lands at 4 here, and the model matrix takes it to
    // 5.
    m = Mat4Multiply(m, toComponent);
    // As the left factor, the override acts on a vertex before the inverse bind matrix does.
    if (overrideEnabled) m = Mat4Multiply(overrideMatrix, m);
    jointMatrices_[i] = m;
    uploadBlock_[i] = Mat4Transpose(m);
  }
}

uint32_t SkeletalMeshComponent::BindRenderParams(TechniqueVariant* variant, const std::shared_ptr<Mesh>& mesh) {
  if (!mesh) return kErrSkeletalBindNullMesh;
  if (uint32_t err = MeshComponent::BindRenderParams(variant, mesh)) return err;
  if (inverseBindMatrices_.empty() && jointMatrices_.empty()) return 0;
  // UpdateJointMatrices cuts the palette at 600, but a draw with more inverse bind matrices than
  // that fails instead of showing a partly skinned mesh.
  if (inverseBindMatrices_.size() > kMaxJoints) return kErrSkeletalTooManyJoints;
  if (ForwardPassStateOf(context_) != 1) return 0;
  // A program without the block (the plain one a deformed mesh is drawn
  // with on the CPU vertex path) reads no palette: nothing to upload.
  const ContextLink& link = GetContextLink();
  // When the link has no variantHasParameter hook, the program cannot be asked and the upload goes
  // ahead.
  if (variant && link.variantHasParameter && !link.variantHasParameter(variant, "joints")) return 0;
  if (!jointsBuffer_) {
    if (RenderContext* rc = RenderContextOf(context_)) {
      jointsBuffer_ = rc->CreateConstantBuffer(kJointsBlockSize, USAGE_CPU_WRITE);
    }
  }
  if (jointsBuffer_) {
    ResourceData data{uploadBlock_.data(), kJointsBlockSize, 0};
    jointsBuffer_->Update(&data);
  }
  if (variant && link.variantSetBuffer) link.variantSetBuffer(variant, "joints", jointsBuffer_);
  return 0;
}

CpuVertexDeformer::Skin SkeletalMeshComponent::CpuSkin(const Mat4& world) const {
  CpuVertexDeformer::Skin skin = MeshComponent::CpuSkin(world);
  static_assert(CpuVertexDeformer::kPaletteSize == kMaxJoints);
  // Repeats the palette and pass-state conditions of BindRenderParams; change them together, or
  // the two vertex paths will skin differently.
  const bool bound = !(inverseBindMatrices_.empty() && jointMatrices_.empty()) && ForwardPassStateOf(context_) == 1;
  // Points into uploadBlock_ without copying, so the skin must not outlive this component, and the
  // next UpdateJointMatrices changes what it sees.
  if (bound) skin.transposedPalette = uploadBlock_.data();
  return skin;
}

uint32_t SkeletalMeshComponent::PostDraw() { return MeshComponent::PostDraw(); }

}  // namespace brx
