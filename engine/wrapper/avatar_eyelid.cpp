// The last per-model passes of a frame, after every morph weight is set:
// eyelid shapes refitted to the face, style visibility, animation linkages
// across models and the mesh-transform overrides of skinned meshes. None of
// them can fail a frame: whatever is missing is skipped and tried again on
// the next one.

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "deformation_transfer/eye_dt_service.h"
#include "engine/components/animation_component.h"
#include "engine/components/animation_impl.h"
#include "engine/components/component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/avatar_style_rules.h"

namespace brx {

namespace {

// A shape weight must move by more than this since the last transfer before
// the eyelids are refitted; smaller drifts keep the last result.
constexpr float kShapeWeightEpsilon = 0.01f;

MeshComponent* FindMeshComponent(glTF2_Loader& loader, uint32_t index) {
  auto& meshes = loader.GetMeshCache();
  auto it = meshes.find(index);
  return it == meshes.end() ? nullptr : it->second.get();
}

// Writes one eyelid target's displacements (3 floats per sub-mesh vertex)
// into the packed stream, x negated for the mirrored eye. Positions that
// fall outside the stream are left alone: the vertex lists come from the
// model file and are not trusted to fit the mesh.
void WriteTarget(MorphTargetResource& morph, uint64_t target, const std::vector<uint32_t>& vertices,
                 const std::vector<float>& deltas, bool mirror) {
  const size_t n = std::min(vertices.size(), deltas.size() / 3);
  for (size_t v = 0; v < n; ++v) {
    float* entry = morph.WritableEntry(vertices[v], target);
    if (!entry) continue;
    entry[0] = mirror ? -deltas[3 * v] : deltas[3 * v];
    entry[1] = deltas[3 * v + 1];
    entry[2] = deltas[3 * v + 2];
  }
}

Eigen::VectorXf AsVector(const std::vector<float>& values) {
  return Eigen::Map<const Eigen::VectorXf>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// One eyelid entry on one frame.
void RefitEyelids(BsDTConfig& d, dt::EyeDTService& service, Mesh& mesh) {
  const std::vector<float>& w = mesh.GetMorphTargetBuffer().weights;
  if (w.empty() || d.shapeTargetIndex.empty()) return;
  d.shapeWeights.resize(d.shapeTargetIndex.size(), 0.0f);
  auto weightOf = [&](size_t j) {
    const uint32_t t = d.shapeTargetIndex[j];
    return t < w.size() ? w[t] : 0.0f;
  };
  bool changed = false;
  for (size_t j = 0; j < d.shapeTargetIndex.size(); ++j) {
    if (std::fabs(d.shapeWeights[j] - weightOf(j)) > kShapeWeightEpsilon) changed = true;
  }
  if (!changed) return;
  bool allZero = true;
  for (size_t j = 0; j < d.shapeTargetIndex.size(); ++j) {
    if (weightOf(j) != 0.0f) allZero = false;
  }

  std::vector<float> target = d.sourcePoints;
  if (!allZero) {
    for (size_t j = 0; j < d.shapeTargetIndex.size() && j < d.shapeDeltas.size(); ++j) {
      const float weight = weightOf(j);
      if (weight == 0.0f) continue;
      const std::vector<float>& delta = d.shapeDeltas[j];
      const size_t n = std::min(target.size(), delta.size());
      for (size_t c = 0; c < n; ++c) target[c] += weight * delta[c];
    }
    if (service.SetTarget(AsVector(target)) != 0) return;
  }

  // The resource's own index: the live weight list may be shorter when the
  // mesh has more targets than a draw can use.
  MorphTargetResource& morph = mesh.GetMorphTargetResource();
  const std::vector<uint32_t>& vertices = service.VertexIndices();
  const std::vector<uint32_t>& mirrors = service.MirrorVertexIndices();
  std::vector<float> deltas;
  Eigen::MatrixXf result;
  // The weights are remembered only once every eyelid shape has been
  // refitted to them, so that a failed refit is tried again.
  bool refitted = true;
  for (size_t k = 0; k < d.dtAvailable.size(); ++k) {
    if (!d.dtAvailable[k] || k >= d.dtTargetIndex.size() || d.dtTargetIndex[k] < 0) continue;
    if (allZero) {
      if (k >= d.dtTargetDeltas.size() || d.dtTargetDeltas[k].empty()) continue;
      deltas = d.dtTargetDeltas[k];
    } else {
      // A blendshape without its own constraint group cannot be refitted;
      // it keeps its previous displacements.
      if (k >= d.constraintsList.size() || k >= d.dtTargetPoints.size()) continue;
      if (service.SetConstraints(d.constraintsList[k]) != 0 ||
          service.Transfer(AsVector(d.dtTargetPoints[k]), result) != 0 || result.cols() != 3 ||
          static_cast<size_t>(result.rows()) < vertices.size()) {
        refitted = false;
        continue;
      }
      deltas.assign(vertices.size() * 3, 0.0f);
      for (size_t v = 0; v < vertices.size(); ++v) {
        for (int c = 0; c < 3; ++c) {
          const size_t at = 3 * v + static_cast<size_t>(c);
          deltas[at] = result(static_cast<Eigen::Index>(v), c) - (at < target.size() ? target[at] : 0.0f);
        }
      }
    }
    WriteTarget(morph, static_cast<uint64_t>(d.dtTargetIndex[k]), vertices, deltas, false);
    if (k < d.mirrorTargetIndex.size() && d.mirrorTargetIndex[k] >= 0) {
      WriteTarget(morph, static_cast<uint64_t>(d.mirrorTargetIndex[k]), mirrors, deltas, true);
    }
    morph.dirty = 1;
  }
  if (refitted) {
    for (size_t j = 0; j < d.shapeTargetIndex.size(); ++j) d.shapeWeights[j] = weightOf(j);
  }
}

SkeletalMeshComponent* SkinnedMeshOf(AvatarSimpleRenderer::AvatarParam& model, int32_t index) {
  if (!model.loader || index < 0) return nullptr;
  auto& meshes = model.loader->GetMeshCache();
  if (static_cast<size_t>(index) >= meshes.size()) return nullptr;
  auto it = meshes.find(static_cast<uint32_t>(index));
  if (it == meshes.end() || !it->second || !it->second->IsType(BRX_COMPONENT_SKELETAL_MESH)) return nullptr;
  return static_cast<SkeletalMeshComponent*>(it->second.get());
}

void UnlinkLinkage(MorphTargetAnimationLinkage& linkage) {
  for (const auto& track : linkage.boundTracks) {
    if (!track) continue;
    for (const auto& mesh : linkage.boundMeshes) track->RemoveLinkedMesh(mesh);
  }
  linkage.boundTracks.clear();
  linkage.boundMeshes.clear();
  linkage.boundAnimation.reset();
}

// Whether the source model still holds the animation the linkage is bound to.
bool HoldsAnimation(const AvatarSimpleRenderer::AvatarParam& source, const std::weak_ptr<AnimationComponent>& bound) {
  const std::shared_ptr<AnimationComponent> animation = bound.lock();
  if (!animation) return false;
  return std::find(source.animationComponents.begin(), source.animationComponents.end(), animation) !=
         source.animationComponents.end();
}

}  // namespace

void AvatarSimpleRenderer::UnlinkMorphTargetAnimations(AvatarConfig& config) {
  for (MorphTargetAnimationLinkage& linkage : config.morphTargetAnimationLinkages) UnlinkLinkage(linkage);
}

uint32_t AvatarSimpleRenderer::UpdateEyelidDeformation() {
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached || !model->loader) continue;
    AvatarConfig& config = model->config;
    for (size_t i = 0; i < config.bsDTConfig.size() && i < config.eyeDTServices.size(); ++i) {
      dt::EyeDTService* service = config.eyeDTServices[i].get();
      if (!service || !service->IsInitialized()) continue;
      BsDTConfig& d = config.bsDTConfig[i];
      MeshComponent* component = FindMeshComponent(*model->loader, d.meshIndex);
      if (!component) continue;
      std::shared_ptr<Mesh> mesh = component->GetMesh(d.primitiveIndex);
      if (!mesh) continue;
      RefitEyelids(d, *service, *mesh);
    }
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::UpdateVisibilityRules() {
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached || !model->loader || model->config.style.empty()) continue;
    AvatarConfig& config = model->config;
    EvaluateStyleRules(config, activeModels);
    for (size_t k = 0; k < config.styleMeshes.size(); ++k) {
      if (MeshComponent* component = FindMeshComponent(*model->loader, config.styleMeshes[k])) {
        component->SetVisible(config.styleMeshShown[k] != 0);
      }
    }
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::BindMorphTargetAnimationLinkages() {
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached || !model->loader) continue;
    auto& meshes = model->loader->GetMeshCache();
    for (MorphTargetAnimationLinkage& l : model->config.morphTargetAnimationLinkages) {
      if (l.animationChannels.empty() || l.meshIndex.empty()) continue;
      auto source = activeModels.find(l.resourceType);
      const bool present = source != activeModels.end() && source->second;
      if (!l.boundTracks.empty()) {
        if (present && HoldsAnimation(*source->second, l.boundAnimation)) continue;
        // The source model was loaded again or removed: its tracks no longer
        // drive these meshes, and a new source is bound below.
        UnlinkLinkage(l);
      }
      l.boundMeshes.clear();
      if (!present) continue;
      std::shared_ptr<AnimationComponent> animation;
      for (const auto& a : source->second->animationComponents) {
        if (a && a->GetName() == l.animationName) {
          animation = a;
          break;
        }
      }
      if (!animation) continue;
      l.boundAnimation = animation;
      for (uint32_t c : l.animationChannels) {
        if (c >= animation->morphTracks.size() || !animation->morphTracks[c]) continue;
        const std::shared_ptr<MorphTargetAnimationTrack>& track = animation->morphTracks[c];
        l.boundTracks.push_back(track);
        for (uint32_t m : l.meshIndex) {
          auto it = meshes.find(m);
          if (it == meshes.end() || !it->second) continue;
          l.boundMeshes.push_back(it->second);
          track->AddLinkedMesh(it->second);
        }
      }
    }
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::ApplyMeshTransforms() {
  // Every frame starts from no overrides, for all models, before any is set:
  // a model that chose another's transforms and is gone leaves none behind.
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached) continue;
    for (const MeshTransformConfig& e : model->config.meshTransform) {
      if (SkeletalMeshComponent* skinned = SkinnedMeshOf(*model, e.meshIndex)) skinned->overrideEnabled = 0;
    }
  }
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached) continue;
    for (const MeshTransformConfig& e : model->config.meshTransform) {
      if (e.chooseTransformIndex.empty() || e.associatedResourceType.empty()) continue;
      auto other = activeModels.find(e.associatedResourceType);
      if (other == activeModels.end() || !other->second) continue;
      AvatarParam& a = *other->second;
      for (int32_t c : e.chooseTransformIndex) {
        const auto& list = a.config.meshTransform;
        auto u =
            std::find_if(list.begin(), list.end(), [c](const MeshTransformConfig& t) { return t.transformIndex == c; });
        if (u == list.end()) continue;
        if (SkeletalMeshComponent* skinned = SkinnedMeshOf(a, u->meshIndex)) {
          skinned->overrideEnabled = 1;
          skinned->overrideMatrix = u->transform.GetMatrix();
        }
      }
    }
  }
  return 0;
}

}  // namespace brx
