// Resolves a model's avatar configuration against the model that was just
// loaded (worker thread, before the model is visible to the host).

#include <Eigen/Core>

#include <algorithm>
#include <cstring>

#include "deformation_transfer/eye_dt_service.h"
#include "engine/components/animation_component.h"
#include "engine/components/animation_impl.h"
#include "engine/components/entity.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/config/channel_names.h"

namespace brx {

namespace {

// Linear search for the first exact match, so duplicate names resolve to the lowest position. An
// absent name gives -1, which callers test before using the result as an index.
int32_t PositionOf(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int32_t>(it - names.begin());
}

// The rest positions of the listed vertices, 3 floats each; false when the
// mesh has no float position stream or a vertex lies outside it.
bool GatherPositions(Mesh& mesh, const std::vector<uint32_t>& vertices, std::vector<float>& out) {
  VertexAttributeResource& res = mesh.GetVertexAttributeResource();
  for (size_t s = 0; s < res.streams.size() && s < res.buffers.size(); ++s) {
    const VertexStream& stream = res.streams[s];
    const std::shared_ptr<BufferResource>& bytes = res.buffers[s];
    for (const VertexAttribute& a : stream.attributes) {
      // The first position attribute found decides the result. If its format or buffer is
      // unusable, the search ends there and later streams are not tried.
      if (a.semantic != VERTEX_SEMANTIC_POSITION) continue;
      if (a.format != VERTEX_FORMAT_FLOAT3 || !bytes || !bytes->data) return false;
      out.clear();
      out.reserve(vertices.size() * 3);
      for (uint32_t v : vertices) {
        // The 64-bit product cannot wrap for a large vertex index. With stride 16 and offset 4,
        // vertex 2 starts at byte 36 and needs a buffer of at least 48 bytes. A failure here can
        // leave out partly filled, so callers use it only on true.
        const uint64_t at = static_cast<uint64_t>(v) * stream.stride + a.offset;
        if (at + 12 > bytes->size) return false;
        float p[3];
        std::memcpy(p, bytes->data + at, sizeof(p));
        out.insert(out.end(), p, p + 3);
      }
      return true;
    }
  }
  return false;
}

// The displacements of target t at the listed vertices, 3 floats each, from
// the packed stream; vertices outside the stream get no displacement.
std::vector<float> GatherDeltas(const MorphTargetResource& morph, uint32_t t, const std::vector<uint32_t>& vertices) {
  // Starting from zeros keeps the result aligned with the vertex list even where the stream has no
  // entry: vertex i always owns floats 3*i to 3*i+2.
  std::vector<float> out(vertices.size() * 3, 0.0f);
  for (size_t i = 0; i < vertices.size(); ++i) {
    if (const float* entry = morph.Entry(vertices[i], t)) std::memcpy(&out[i * 3], entry, 12);
  }
  return out;
}

using Model = AvatarSimpleRenderer::AvatarParam;
using MeshCache = std::map<uint32_t, std::shared_ptr<MeshComponent>>;

// Returns a borrowed pointer that the cache keeps alive. An index missing from the cache and one
// cached with a null component both give null.
MeshComponent* FindMeshComponent(MeshCache& meshes, uint32_t index) {
  auto it = meshes.find(index);
  return it == meshes.end() ? nullptr : it->second.get();
}

// Eye rest matrices, one per instance of the eye's mesh.
void BindEyes(glTF2_Loader& loader, const std::vector<EyeConfig>& eyes, std::map<uint32_t, std::vector<Mat4>>& rest) {
  for (const EyeConfig& eye : eyes) {
    if (!FindMeshComponent(loader.GetMeshCache(), eye.meshIndex)) continue;
    std::vector<Mat4>& matrices = rest[eye.meshIndex];
    // Starting afresh means two eye entries naming the same mesh leave one set of matrices, not
    // two appended ones.
    matrices.clear();
    for (const auto& instance : loader.GetMeshInstances().at(eye.meshIndex)) {
      matrices.push_back(instance->GetLocalMatrix());
    }
  }
}

// Head-pose bones.
void BindHeadPoseBones(glTF2_Loader& loader, AvatarConfig& config) {
  auto& nodes = loader.GetNodeCache();
  for (BoneConfig& bone : config.boneConfigSet) {
    // SpineBone maps to 2 and NeckBone to 1. Any other semantic gets -1 and is skipped by the next
    // check, as is a negative node index.
    bone.semanticId = bone.semantic == "SpineBone" ? 2 : bone.semantic == "NeckBone" ? 1 : -1;
    if (bone.semanticId < 0 || bone.nodeIndex < 0) continue;
    auto node = nodes.find(static_cast<uint32_t>(bone.nodeIndex));
    // The matrix is captured once, at load. A node that is not found leaves boundMatrix as it was.
    if (node != nodes.end() && node->second) bone.boundMatrix = node->second->GetLocalMatrix();
  }
}

// Blendshape mapping: each set binds against the first of its meshes that
// has a mesh; the others only learn which set drives them.
void BindBlendshapeMapping(MeshCache& meshes, Model& model) {
  AvatarConfig& config = model.config;
  std::vector<bool> resolved(config.bsConfigSet.size(), false);
  // The map iterates in ascending mesh index, so the order inside a set's meshIndex list does not
  // matter. If one set lists 7 and 3, mesh 3 binds it and mesh 7 is only recorded in
  // meshToBsConfig.
  for (auto& [m, component] : meshes) {
    // A component without meshes has no weights to drive.
    if (!component || component->GetMeshCount() == 0) continue;
    for (size_t k = 0; k < config.bsConfigSet.size(); ++k) {
      BsConfigSet& set = config.bsConfigSet[k];
      if (std::find(set.meshIndex.begin(), set.meshIndex.end(), m) == set.meshIndex.end()) continue;
      model.meshToBsConfig[m] = k;
      // The mesh is already recorded above. Leaving the loop also means a mesh belongs to the
      // first set that lists it, even if a later set lists it too.
      if (resolved[k]) break;
      const std::vector<std::string> targetNames = component->GetMesh(0)->GetMorphTargetBuffer().targetNames;
      for (BsMapEntry& record : set.bsMap) {
        const int32_t j = PositionOf(targetNames, record.name);
        if (j < 0) continue;
        record.boundIndex = j;
        record.boundChannels.clear();
        for (const std::string& track : record.trackName) {
          // Unknown tracks are stored as -1 and not dropped, so boundChannels stays parallel to
          // trackName. Two tracks of which only the second is known, at position 5, give -1, 5.
          record.boundChannels.push_back(PositionOf(model.channelNames, track));
        }
      }
      resolved[k] = true;
      break;
    }
  }
}

// Animation sections: each active one owns a clip appended to its
// animation component.
void BindAnimationSections(Model& model) {
  AvatarConfig& config = model.config;
  for (AnimationSection& section : config.animationConfigSet) {
    // Cleared first, so a section that fails any later step stays inactive. An unknown track name
    // ends the work before the animation is looked up.
    section.active = false;
    section.channelIndex = PositionOf(AnimationChannelNames, section.trackName);
    if (section.channelIndex < 0) continue;
    const auto& animations = model.animationComponents;
    // A name that matches overrides the configured animationIndex. Without a match the configured
    // index is kept and still has to pass the range and null check below.
    if (!section.animationName.empty() && !animations.empty()) {
      for (size_t i = 0; i < animations.size(); ++i) {
        if (animations[i] && animations[i]->GetName() == section.animationName) {
          section.animationIndex = static_cast<int32_t>(i);
          break;
        }
      }
    }
    if (section.animationIndex >= 0 && static_cast<size_t>(section.animationIndex) < animations.size() &&
        animations[static_cast<size_t>(section.animationIndex)]) {
      AnimationComponent& animation = *animations[static_cast<size_t>(section.animationIndex)];
      // Taken before the push, so it is the index the new clip will get: with two clips already
      // present it is 2. It holds only while earlier clips keep their places.
      section.clipIndex = static_cast<int32_t>(animation.clips.size());
      ClipState clip;
      clip.start = section.startTime;
      clip.end = section.endTime;
      // The clip is stopped and positioned at its own start time, so binding alone does not start
      // playback.
      clip.current = section.startTime;
      clip.loop = 0;
      clip.state = BRX_CLIP_STOPPED;
      clip.morphBlendMode = section.morphTargetWeightFusionMode;
      clip.transformBlendMode = section.jointFusionMode;
      animation.clips.push_back(clip);
      section.active = true;
      section.idleFrameCount = 0;
      // For this fusion mode the local transform of each animated target is saved now. Sections
      // sharing a target store it under the same key, so there is one entry per target.
      if (section.jointFusionMode == 1) {
        for (const auto& track : animation.transformTracks) {
          if (!track || !track->GetTarget()) continue;
          model.savedTransforms[track->GetTarget()] = track->GetTarget()->GetLocalTransform();
        }
      }
    } else {
      section.animationIndex = -1;
    }
  }
}

// Consistency of the per-primitive lists.
bool PrimitiveListsAgree(const AvatarConfig& config) {
  // A mesh list and a primitive list of different lengths cannot be paired entry by entry. Two
  // meshes against three primitives in a single texture entry are enough to fail the whole bind.
  for (const TextureConfig& texture : config.textureConfig) {
    if (texture.meshIndex.size() != texture.primitiveIndex.size()) return false;
  }
  if (config.colorReplacing.meshIndex.size() != config.colorReplacing.primitiveIndex.size()) return false;
  for (const StyleConfig& style : config.style) {
    if (style.requiredResourceType.size() != style.requiredStyleIndex.size()) return false;
  }
  return true;
}

// Eyelid deformation services: one per entry, initialised where the entry
// resolves.
void BindEyelidServices(MeshCache& meshes, AvatarConfig& config) {
  for (BsDTConfig& dt : config.bsDTConfig) {
    // The service is added before anything can skip the entry, so eyeDTServices[i] belongs to
    // bsDTConfig[i]. UpdateEyelidDeformation pairs the two lists by that index.
    config.eyeDTServices.push_back(std::make_unique<dt::EyeDTService>());
    dt::EyeDTService& service = *config.eyeDTServices.back();
    MeshComponent* component = FindMeshComponent(meshes, dt.meshIndex);
    if (!component || dt.primitiveIndex >= component->GetMeshCount()) continue;
    std::shared_ptr<Mesh> mesh = component->GetMesh(dt.primitiveIndex);
    if (!mesh) continue;
    const std::vector<uint32_t>& vertices = dt.subMeshInfo.vertexIndices;
    if (!GatherPositions(*mesh, vertices, dt.sourcePoints)) continue;
    // The flat list of 3 floats per vertex is copied into an Eigen vector in the same order, as
    // the rest shape for the service.
    const Eigen::VectorXf source =
        Eigen::Map<const Eigen::VectorXf>(dt.sourcePoints.data(), static_cast<Eigen::Index>(dt.sourcePoints.size()));
    if (service.Init(dt.subMeshInfo, source) != 0) continue;

    const size_t n = dt.dtBSName.size();
    dt.dtAvailable.assign(n, false);
    // The per-blendshape lists all get length n, so index i is valid in each of them in the loop
    // below, even when fewer mirror names were configured.
    dt.mirrorDTBSName.resize(n);
    dt.dtTargetIndex.assign(n, -1);
    dt.mirrorTargetIndex.assign(n, -1);
    dt.dtTargetDeltas.assign(n, {});
    dt.dtTargetPoints.assign(n, {});
    const MorphTargetResource& morph = mesh->GetMorphTargetResource();
    const std::vector<std::string>& targetNames = morph.targetNames;
    if (targetNames.empty()) continue;
    for (size_t i = 0; i < n; ++i) {
      const int32_t j = PositionOf(targetNames, dt.dtBSName[i]);
      // The slot keeps -1 and stays unavailable, which makes RefitEyelids pass over it while the
      // other slots keep their indices.
      if (j < 0) continue;
      dt.dtTargetIndex[i] = j;
      dt.dtTargetDeltas[i] = GatherDeltas(morph, static_cast<uint32_t>(j), vertices);
      dt.dtTargetPoints[i] = dt.sourcePoints;
      // Turns displacements into absolute positions: a rest coordinate of 1.0 with a delta of 0.25
      // becomes 1.25. Both forms are kept because the refit writes the deltas back when all shape
      // weights are zero and transfers from the points otherwise.
      for (size_t c = 0; c < dt.dtTargetPoints[i].size(); ++c) dt.dtTargetPoints[i][c] += dt.dtTargetDeltas[i][c];
      // May be -1, in which case the refit writes only the unmirrored target.
      dt.mirrorTargetIndex[i] = PositionOf(targetNames, dt.mirrorDTBSName[i]);
      dt.dtAvailable[i] = true;
    }
    dt.shapeTargetIndex.clear();
    dt.shapeDeltas.clear();
    for (const std::string& name : dt.shapesBSName) {
      const int32_t j = PositionOf(targetNames, name);
      // Unlike the lists above, these are compacted: a missing name is left out of both, so
      // shapeTargetIndex[j] and shapeDeltas[j] still describe the same shape.
      if (j < 0) continue;
      dt.shapeTargetIndex.push_back(static_cast<uint32_t>(j));
      dt.shapeDeltas.push_back(GatherDeltas(morph, static_cast<uint32_t>(j), vertices));
    }
    // The remembered weights start at zero, so the first refit waits until some shape weight
    // differs from zero by more than the refit threshold.
    dt.shapeWeights.assign(dt.shapeTargetIndex.size(), 0.0f);
  }
}

// Weight-process rules.
void BindWeightProcessRules(MeshCache& meshes, Model& model) {
  AvatarConfig& config = model.config;
  for (const BsWeightProcessConfig& process : config.bsWeightProcess) {
    for (int32_t index : process.meshIndex) {
      if (index < 0) continue;
      auto it = meshes.find(static_cast<uint32_t>(index));
      if (it == meshes.end() || !it->second) continue;
      it->second->SetMorphRules(process.bsConfig);
      // Created on first need and shared by all rules of the model, so a model with no matching
      // mesh has no such entity.
      if (!model.weightProcessEntity) model.weightProcessEntity = std::make_shared<Entity>(model.context.get());
      model.weightProcessEntity->AddComponent(it->second);
    }
  }
}

}  // namespace

// Picks the configuration member and channel list for the blendshape mode, parses the member into
// model.config, then resolves its names and indices against the loaded model. False means an
// unknown mode, a missing member, a parse failure or unequal list lengths. The last is found after
// several binding steps have run, so a failed model may already be partly bound.
bool AvatarSimpleRenderer::BindAvatarConfig(const std::shared_ptr<AvatarParam>& param, const BindFlags& flags) {
  AvatarParam& model = *param;
  glTF2_Loader& loader = *model.loader;
  const uint32_t mode = flags.blendshapeMode;
  const bool audio = flags.audioOnly;
  const bool build = flags.buildAvatar;

  const char* member = nullptr;
  if (mode == 0) {
    member = "avatarConfig";
    // Must be set before BindBlendshapeMapping, which stores positions in this list as the bound
    // channels.
    model.channelNames = FaceChannelNames;
  } else if (mode == 1) {
    member = "avatarConfigForARKit";
    model.channelNames = ArkitChannelNames;
  } else {
    return false;
  }
  const rapidjson::Value* found = json::Member(loader.GetDocument(), member);
  if (!found) return false;
  if (ParseAvatarConfig(*found, &model.config, audio, build) != kConfigOk) return false;
  AvatarConfig& config = model.config;

  MeshCache& meshes = loader.GetMeshCache();
  BindEyes(loader, config.leftEye, model.leftEyeRest);
  BindEyes(loader, config.rightEye, model.rightEyeRest);
  BindHeadPoseBones(loader, config);
  BindBlendshapeMapping(meshes, model);
  BindAnimationSections(model);
  // Checked before the eyelid services are created and the weight rules are attached, so a
  // rejected configuration gets neither.
  if (!PrimitiveListsAgree(config)) return false;
  BindEyelidServices(meshes, config);
  BindWeightProcessRules(meshes, model);
  return true;
}

}  // namespace brx
