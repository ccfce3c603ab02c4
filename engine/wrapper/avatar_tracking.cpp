// Tracking data on the active models: head pose on the bound bones, eye
// rotations, and the rest-pose reset.

#include <algorithm>

#include "engine/components/animation_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/components/spring_skeleton_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/math/mat4.h"
#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

// Gives later steps a fixed starting point instead of the result of the previous update. Nodes
// outside the saved set keep their current transform.
void AvatarSimpleRenderer::RestoreSavedTransforms(AvatarParam& model) {
  for (auto& [node, transform] : model.savedTransforms) {
    if (node) node->SetLocalTransform(transform);
  }
}

// local = B x H x inverse(B) x rest: the host's head rotation expressed in
// the bone's configured frame, on top of the bone's rest matrix.
void AvatarSimpleRenderer::ApplyHeadPose(AvatarParam& model) {
  // Without any head pose the bones stay as the restore left them.
  if (viewState.headPose.empty() || !model.loader) return;
  auto& nodes = model.loader->GetNodeCache();
  for (const BoneConfig& bone : model.config.boneConfigSet) {
    // Negative ids are skipped before the cast; -1 would otherwise become the key 4294967295.
    if (bone.semanticId < 0) continue;
    auto pose = viewState.headPose.find(static_cast<uint32_t>(bone.semanticId));
    if (pose == viewState.headPose.end() || bone.nodeIndex < 0) continue;
    auto node = nodes.find(static_cast<uint32_t>(bone.nodeIndex));
    if (node == nodes.end() || !node->second) continue;
    const Mat4& b = bone.transform.GetMatrix();
    // Starting from the bound matrix, not the node's current one, keeps repeated calls from adding
    // up. With an identity pose, B and its inverse cancel and the bone gets exactly its bound
    // matrix.
    const Mat4 local = Mat4Multiply(Mat4Multiply(Mat4Multiply(b, pose->second), Mat4Inverse(b)), bone.boundMatrix);
    node->second->SetLocalMatrix(local);
  }
}

uint32_t AvatarSimpleRenderer::ApplyTrackingToModel(const std::shared_ptr<AvatarParam>& model) {
  // The restore has to come first: run after the head pose, it would undo the pose on every bone
  // that is also in the saved set. The model must not be null, as it is dereferenced unchecked.
  RestoreSavedTransforms(*model);
  ApplyHeadPose(*model);
  ApplyChannelWeights(model, viewState.channelWeights, audioOnly.load(std::memory_order_relaxed),
                      blendshapeMode.load(std::memory_order_relaxed) != 0);
  ApplyEyeRotations(model, viewState.leftEye, viewState.rightEye);
  UpdateAnimationSections(model, viewState.animationCommands, thumbnailMode != 0);
  return 0;
}

uint32_t AvatarSimpleRenderer::ApplyEyeRotations(const std::shared_ptr<AvatarParam>& param, const Mat4& left,
                                                 const Mat4& right) {
  if (!param->loader) return 0;
  auto& meshes = param->loader->GetMeshInstances();
  // Serves both eyes; the rest matrices are looked up by the same mesh index as the instances, and
  // an eye missing from either map is left alone.
  auto rotate = [&](const std::vector<EyeConfig>& eyes, const std::map<uint32_t, std::vector<Mat4>>& rest,
                    const Mat4& eyeMatrix) {
    for (const EyeConfig& eye : eyes) {
      auto instances = meshes.find(eye.meshIndex);
      auto restList = rest.find(eye.meshIndex);
      if (instances == meshes.end() || restList == rest.end()) continue;
      const Mat4& e = eye.transform.GetMatrix();
      // The eye matrix is applied in the eye's configured frame, as for the head bones, so an
      // identity input leaves the rest pose.
      const Mat4 turn = Mat4Multiply(Mat4Multiply(e, eyeMatrix), Mat4Inverse(e));
      // Each instance of the eye's mesh turns about its own rest pose.
      const size_t n = std::min(instances->second.size(), restList->second.size());
      // Stops at the shorter list: with three instances and two rest matrices, the third instance
      // is not turned.
      for (size_t k = 0; k < n; ++k) {
        if (instances->second[k]) instances->second[k]->SetLocalMatrix(Mat4Multiply(turn, restList->second[k]));
      }
    }
  };
  rotate(param->config.leftEye, param->leftEyeRest, left);
  rotate(param->config.rightEye, param->rightEyeRest, right);
  return 0;
}

uint32_t AvatarSimpleRenderer::ResetPose() {
  const HostCall call(hostMutex);
  // On failure this returns before any model has been touched.
  if (!call) return kErrHostCallLock;
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached) continue;
    RestoreSavedTransforms(*model);
    // The current head pose goes back on top of the restored transforms, so the reset keeps the
    // head where tracking has it. Eye rotations and channel weights are not reapplied here.
    ApplyHeadPose(*model);
    for (const AnimationSection& section : model->config.animationConfigSet) {
      // The sign is tested before the cast, so the size comparison only sees real indices.
      if (!section.active || section.animationIndex < 0 ||
          static_cast<size_t>(section.animationIndex) >= model->animationComponents.size()) {
        continue;
      }
      if (AnimationComponent* animation =
              model->animationComponents[static_cast<size_t>(section.animationIndex)].get()) {
        animation->StopClip(static_cast<uint32_t>(section.clipIndex));
      }
    }
  }
  // Spring resets are requested only after every attached model has its transforms back and its
  // active sections' clips have been told to stop.
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached) continue;
    for (const auto& spring : model->springComponents) {
      if (spring) spring->resetRequest = 1;
    }
  }
  return 0;
}

}  // namespace brx
