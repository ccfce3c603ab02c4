// Pose presets, controller values, "ecTF" shape schemes and weight sync:
// the frame passes that shape an assembled avatar from the request state.
// Presets and controllers are undone before they are redone, so that
// applying them again after a change never adds up.

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/importer/ectf_loader.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/math/euler.h"
#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

namespace {

using Model = AvatarSimpleRenderer::AvatarParam;

// Gives a borrowed pointer that the loader's name map owns, or null when the model has no loader
// or no node of that name. Callers skip a null, so a preset may name joints this model lacks.
SceneComponent* FindNode(Model& model, const std::string& name) {
  if (!model.loader) return nullptr;
  auto& nodes = model.loader->GetNodesByName();
  auto found = nodes.find(name);
  return found != nodes.end() ? found->second.get() : nullptr;
}

// The first position of `name` in `names`, or -1.
int64_t PositionOf(const std::vector<std::string>& names, const std::string& name) {
  auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? -1 : static_cast<int64_t>(found - names.begin());
}

// Calls visit(weight) for the weight of `targetName` in every mesh of the
// model that holds it, in glTF mesh order; meshes whose name and weight
// lists disagree take no part.
template <typename Visit>
void ForEachTargetWeight(Model& model, const std::string& targetName, Visit&& visit) {
  if (!model.loader) return;
  for (auto& [index, component] : model.loader->GetMeshCache()) {
    (void)index;
    if (!component) continue;
    for (const std::shared_ptr<Mesh>& mesh : component->GetMeshes()) {
      if (!mesh) continue;
      MorphTargetData& morph = mesh->GetMorphTargetBuffer();
      // Equal lengths are what let a position found in the name list index the weight list without
      // a further check.
      if (morph.weights.empty() || morph.weights.size() != morph.targetNames.size()) continue;
      const int64_t t = PositionOf(morph.targetNames, targetName);
      if (t >= 0) visit(morph.weights[static_cast<size_t>(t)]);
    }
  }
}

MeshComponent* FindMeshComponent(Model& model, int64_t meshIndex) {
  // The range is checked before the cast to the unsigned key: -1 would otherwise turn into
  // 4294967295 and be looked up as a mesh of that index.
  if (!model.loader || meshIndex < 0 || meshIndex > UINT32_MAX) return nullptr;
  auto& cache = model.loader->GetMeshCache();
  auto found = cache.find(static_cast<uint32_t>(meshIndex));
  return found != cache.end() ? found->second.get() : nullptr;
}

}  // namespace

// With `save` set, writes the preset's values and records in `saved` what they replace; without
// it, writes a recorded preset back and leaves `saved` untouched. Recording works slot by slot: if
// a preset names one target twice, with 0.5 and then 0.8, over a weight of 0.2, the slots record
// 0.2 and 0.5, and the undo writes 0.5 and then 0.2.
uint32_t ApplyPreset(Model& model, const PosePreset& preset, bool save, PosePreset& saved) {
  // Starting from a full copy gives `saved` the same slots in the same order, so index i below
  // fits both. It also carries over presetIndex, by which ApplyPresetsAndAttributes later tells
  // which preset is in force.
  if (save) saved = preset;
  const size_t jointCount = preset.joints.size();
  // An undo runs backwards, so that a joint or target named twice in a
  // preset ends at the value it had before the first of them.
  for (size_t n = 0; n < jointCount; ++n) {
    const size_t i = save ? n : jointCount - 1 - n;
    const PoseJoint& joint = preset.joints[i];
    SceneComponent* node = FindNode(model, joint.name);
    if (!node) continue;
    if (save) saved.joints[i].transform = node->GetLocalTransform();
    node->SetLocalTransform(joint.transform);
  }
  const size_t shapeCount = preset.blendshapes.size();
  for (size_t n = 0; n < shapeCount; ++n) {
    const size_t i = save ? n : shapeCount - 1 - n;
    const PoseBlendshape& shape = preset.blendshapes[i];
    ForEachTargetWeight(model, shape.targetName, [&](float& weight) {
      if (save) saved.blendshapes[i].weight = weight;
      weight = shape.weight;
    });
  }
  return 0;
}

// Adds each named controller's offsets, scaled by its value, to the pose as it stands. It is not
// repeatable by itself: a second call would add the offsets again, so the caller first restores
// the rest pose.
uint32_t ApplyAttributes(Model& model, const std::map<std::string, float>& values, bool save, PosePreset& saved) {
  if (save) {
    saved.joints.clear();
    saved.blendshapes.clear();
  }
  // Controllers run in configured order, each on the result of the one before. Because weights are
  // clamped at every step, that order can matter: 0.8 moved by +0.5 and then -0.4 ends at 0.6, but
  // the other way round at 0.9.
  for (const ControllerMapConfig& controller : model.config.controllerMapConfig) {
    auto value = values.find(controller.name);
    if (value == values.end()) continue;
    const float v = value->second;
    // The offset is multiplied by the signed value, not its magnitude: at -0.5, an offset of 2 in
    // the negative set moves the joint by -1. Zero takes the positive set and adds nothing, yet
    // its joints are still recorded.
    const PosePreset& set = v < 0.0f ? controller.negative : controller.positive;
    for (const PoseJoint& joint : set.joints) {
      SceneComponent* node = FindNode(model, joint.name);
      if (!node) continue;
      const Transform current = node->GetLocalTransform();
      // Only the first sighting of a joint is recorded. When a second controller reaches the same
      // joint, `current` already contains the first one's offset and is no longer the value to
      // return to.
      if (save && std::none_of(saved.joints.begin(), saved.joints.end(),
                               [&](const PoseJoint& j) { return j.name == joint.name; })) {
        // The whole transform is kept, whichever parts the offset changes. The kind of 0 does no
        // harm, since ApplyPreset writes the transform back without looking at it.
        saved.joints.push_back(PoseJoint{joint.name, current, 0});
      }
      const Transform& offset = joint.transform;
      if (joint.kind & kTransformKindTranslation) {
        node->SetTranslation(Vec3(current.translation.x + v * offset.translation.x,
                                  current.translation.y + v * offset.translation.y,
                                  current.translation.z + v * offset.translation.z));
      }
      if (joint.kind & kTransformKindScale) {
        // Scale offsets are added, not multiplied: a scale of 1 with an offset of 0.2 at value 0.5
        // becomes 1.1.
        node->SetScale(Vec3(current.scale.x + v * offset.scale.x, current.scale.y + v * offset.scale.y,
                            current.scale.z + v * offset.scale.z));
      }
      if (joint.kind & kTransformKindRotation) {
        float x = 0.0f, y = 0.0f, z = 0.0f;
        QuatToEuler(&x, &y, &z, current.rotation);
        // The offset's x, y and z are added as Euler angles to those of the current rotation, so
        // they are not read as quaternion components here. The sum is then turned back into a
        // quaternion.
        node->SetRotation(EulerToQuat(x + v * offset.rotation.x, y + v * offset.rotation.y, z + v * offset.rotation.z));
      }
    }
    for (const PoseBlendshape& shape : set.blendshapes) {
      ForEachTargetWeight(model, shape.targetName, [&](float& weight) {
        if (save && std::none_of(saved.blendshapes.begin(), saved.blendshapes.end(),
                                 [&](const PoseBlendshape& b) { return b.targetName == shape.targetName; })) {
          saved.blendshapes.push_back(PoseBlendshape{shape.targetName, weight});
        }
        const float moved = shape.weight * v + weight;
        // inf * 0 from an extreme configured weight must not reach the GPU.
        if (!std::isnan(moved)) weight = std::clamp(moved, 0.0f, 1.0f);
      });
    }
  }
  return 0;
}

// Controllers form the lower layer and presets lie on top. A change of controller values therefore
// lifts the presets, restores the rest pose, applies the new values and lets the last loop put the
// presets back. With unchanged values only the presets that differ are touched.
uint32_t AvatarSimpleRenderer::ApplyPresetsAndAttributes() {
  for (auto& [type, held] : activeModels) {
    (void)type;
    // This copy of the pointer keeps the model alive for the whole pass over it.
    const std::shared_ptr<AvatarParam> model = held;
    if (!model || !model->attached) continue;
    AvatarShapeConfig& sc = model->config.shapeConfig;
    if (sc.resourceType.empty()) continue;

    if (sc.appliedControllerValues != requests.ControllerValues() && !model->config.controllerMapConfig.empty()) {
      PosePreset scratch;
      for (const auto& [presetType, saved] : sc.appliedPresets) {
        (void)presetType;
        ApplyPreset(*model, saved, false, scratch);
      }
      // Emptying the map makes the last loop treat every requested preset as new, so that each
      // records the values it replaces from the new controller pose and not from the old one.
      sc.appliedPresets.clear();
      if (!sc.attributeRest.presetIndex.empty()) ApplyPreset(*model, sc.attributeRest, false, scratch);
      // What the controllers replace is recorded every time: a controller
      // that the first values did not name adds its joints and weights to
      // the rest pose, so that it too is undone instead of adding up.
      PosePreset replaced;
      ApplyAttributes(*model, requests.ControllerValues(), true, replaced);
      for (PoseJoint& joint : replaced.joints) {
        // A joint already in the rest pose keeps its first recorded value; only joints that are
        // new to it are added.
        if (std::none_of(sc.attributeRest.joints.begin(), sc.attributeRest.joints.end(),
                         [&](const PoseJoint& j) { return j.name == joint.name; })) {
          sc.attributeRest.joints.push_back(std::move(joint));
        }
      }
      for (PoseBlendshape& shape : replaced.blendshapes) {
        if (std::none_of(sc.attributeRest.blendshapes.begin(), sc.attributeRest.blendshapes.end(),
                         [&](const PoseBlendshape& b) { return b.targetName == shape.targetName; })) {
          sc.attributeRest.blendshapes.push_back(std::move(shape));
        }
      }
      // Marks the rest pose as filled, which is what the emptiness test before the undo looks at.
      sc.attributeRest.presetIndex.assign(1, '1');
      sc.appliedControllerValues = requests.ControllerValues();
    }

    for (auto it = sc.appliedPresets.begin(); it != sc.appliedPresets.end();) {
      PosePreset scratch;
      auto requested = requests.PosePresets().find(it->first);
      if (requested == requests.PosePresets().end()) {
        ApplyPreset(*model, it->second, false, scratch);
        it = sc.appliedPresets.erase(it);
        continue;
      }
      // The saved preset carries the index of the preset that replaced it, so this compares the
      // requested preset with the one in force. Equal indices leave the pose alone.
      if (requested->second.presetIndex != it->second.presetIndex) {
        // The old preset is undone before the new one records. With a weight of 0.1, an old preset
        // at 0.7 and a new one at 0.4, the record must hold 0.1; without this step it would hold
        // 0.7, and the old preset would outlive its removal.
        ApplyPreset(*model, it->second, false, scratch);
        PosePreset replaced;
        ApplyPreset(*model, requested->second, true, replaced);
        it->second = std::move(replaced);
      }
      ++it;
    }

    for (const std::string& presetType : sc.resourceType) {
      auto requested = requests.PosePresets().find(presetType);
      // A type already applied is passed over, because applying it again would record the preset's
      // own values as the ones to restore.
      if (requested == requests.PosePresets().end() || sc.appliedPresets.count(presetType)) continue;
      PosePreset replaced;
      ApplyPreset(*model, requested->second, true, replaced);
      sc.appliedPresets[presetType] = std::move(replaced);
    }
  }
  return 0;
}

// Picks for every valid shape config the scheme whose index matches the effect requested for its
// associated type, and writes that scheme's weights into the listed meshes. The weights are set
// outright and nothing is recorded, so repeating the pass does not add up; where two configs name
// the same target, the later one wins.
uint32_t AvatarSimpleRenderer::ApplyVariantMorphWeights() {
  for (const auto& [loaderType, loader] : requests.EctfLoaders()) {
    (void)loaderType;
    if (!loader) continue;
    for (const ShapeConfig& sc : loader->shapeConfigs) {
      if (!sc.valid || sc.scheme.empty()) continue;
      auto target = activeModels.find(sc.appliedResourceType);
      if (target == activeModels.end() || !target->second || !target->second->loader) continue;
      AvatarParam& model = *target->second;
      static const std::string kDefaultIndex = "0";
      auto effect = requests.Effects().find(sc.associatedResourceType);
      // Without an effect request for the associated type, scheme "0" is chosen. If the config has
      // no scheme of the selected index, the weights stay as they are.
      const std::string& selected = effect != requests.Effects().end() ? effect->second.index : kDefaultIndex;
      auto scheme =
          std::find_if(sc.scheme.begin(), sc.scheme.end(), [&](const ShapeScheme& s) { return s.index == selected; });
      if (scheme == sc.scheme.end()) continue;
      const size_t meshCount = model.loader->GetMeshCache().size();
      for (size_t k = 0; k < sc.meshIndex.size(); ++k) {
        // meshIndex and primitiveIndex are read in pairs, so a mesh entry without a matching
        // primitive entry is skipped.
        if (sc.meshIndex[k] >= meshCount || k >= sc.primitiveIndex.size()) continue;
        MeshComponent* component = FindMeshComponent(model, sc.meshIndex[k]);
        if (!component) continue;
        std::shared_ptr<Mesh> mesh = component->GetMesh(sc.primitiveIndex[k]);
        if (!mesh) continue;
        MorphTargetData& morph = mesh->GetMorphTargetBuffer();
        for (const BlendshapeWeight& e : scheme->blendshapes) {
          const int64_t t = PositionOf(morph.targetNames, e.targetName);
          // The name and weight lists may differ in length here, so the position is checked
          // against the weights before it is used.
          if (t >= 0 && static_cast<size_t>(t) < morph.weights.size()) {
            morph.weights[static_cast<size_t>(t)] = e.weight;
          }
        }
      }
    }
  }
  return 0;
}

// Copies weights by target name from the configured source meshes into this model's meshes. It is
// a single pass in the order of activeModels: a source that is itself synced later in the pass
// hands on the weights it had before that.
uint32_t AvatarSimpleRenderer::SyncMorphWeights() {
  for (auto& [type, held] : activeModels) {
    (void)type;
    const std::shared_ptr<AvatarParam> model = held;
    if (!model || !model->attached) continue;
    const BsWeightSyncConfig& sync = model->config.bsWeightSync;
    for (int32_t m : sync.meshIndex) {
      MeshComponent* component = FindMeshComponent(*model, m);
      if (!component) continue;
      for (const std::shared_ptr<Mesh>& destination : component->GetMeshes()) {
        if (!destination) continue;
        // Sources are type and mesh index pairs, cut to the shorter list. They are copied in turn,
        // so a later source overwrites an earlier one for the targets both hold.
        for (size_t s = 0; s < sync.syncResourceType.size() && s < sync.syncMeshIndex.size(); ++s) {
          auto source = activeModels.find(sync.syncResourceType[s]);
          if (source == activeModels.end() || !source->second) continue;
          MeshComponent* sourceComponent = FindMeshComponent(*source->second, sync.syncMeshIndex[s]);
          if (!sourceComponent || sourceComponent->GetMeshCount() == 0) continue;
          // Only the first mesh of the source component supplies weights, while every mesh of the
          // destination component receives them.
          std::shared_ptr<Mesh> first = sourceComponent->GetMesh(0);
          if (!first || first == destination) continue;
          const MorphTargetData& from = first->GetMorphTargetBuffer();
          MorphTargetData& to = destination->GetMorphTargetBuffer();
          // Matching by name lets the two lists differ in order and length. For destination
          // targets a, b, c and source targets c, a with weights 0.3 and 0.9, a becomes 0.9, c
          // becomes 0.3 and b keeps its weight.
          for (size_t i = 0; i < to.targetNames.size() && i < to.weights.size(); ++i) {
            const int64_t j = PositionOf(from.targetNames, to.targetNames[i]);
            if (j >= 0 && static_cast<size_t>(j) < from.weights.size()) {
              to.weights[i] = from.weights[static_cast<size_t>(j)];
            }
          }
        }
      }
    }
  }
  return 0;
}

}  // namespace brx
