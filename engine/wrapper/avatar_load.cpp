// Initialisation and model loading on the worker, and the host thread's
// hand-over of what they produced.

#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/components/animation_component.h"
#include "engine/components/animation_impl.h"
#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/components/spring_skeleton_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/math/color.h"
#include "engine/math/mat4.h"
#include "engine/math/vec4.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/parallel_for.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/output_targets.h"

namespace brx {

namespace {

// Takes an entity's root out of the scene only when it hangs there: a state
// that never reached the scene may be released on the worker, which must
// not touch the scene the host is drawing.
void DetachIfAttached(const std::shared_ptr<Entity>& entity) {
  if (entity && entity->GetRoot() && entity->GetRoot()->GetParent()) entity->DetachFromScene();
}

// Threads that make a loaded model's material textures; each texture is an
// upload of its own, so they go side by side.
constexpr size_t kMaxMaterialTextureThreads = 8;

// Gives every mesh of the loaded model its GPU material now, on the worker,
// with the textures made side by side: the first frame then finds them and
// does not upload a dozen images on the host thread. The meshes are not
// drawn yet, so nothing else touches them. Should the lists find no memory,
// the meshes build their materials when first drawn, as they otherwise would.
void BuildMaterialsAhead(RenderContext& renderContext, const glTF2_Loader& loader) noexcept try {
  std::vector<Mesh*> meshes;
  std::unordered_set<Mesh*> seen;
  for (const auto& [index, instances] : loader.GetMeshInstances()) {
    (void)index;
    for (const auto& component : instances) {
      if (!component) continue;
      for (const std::shared_ptr<Mesh>& mesh : component->GetMeshes()) {
        if (mesh && seen.insert(mesh.get()).second) meshes.push_back(mesh.get());
      }
    }
  }
  std::vector<std::vector<Mesh::MaterialTexture>> plans;
  plans.reserve(meshes.size());
  std::vector<Mesh::MaterialTexture*> textures;
  for (Mesh* mesh : meshes) {
    plans.push_back(mesh->PlanMaterialTextures());
    for (Mesh::MaterialTexture& t : plans.back()) {
      if (t.Makes()) textures.push_back(&t);
    }
  }
  ParallelFor(textures.size(), kMaxMaterialTextureThreads, [&](size_t i) {
    Mesh::MaterialTexture& t = *textures[i];
    try {
      t.texture = renderContext.CreateTexture(&t.desc, &t.data, 1);
    } catch (...) {
      t.texture.reset();  // the mesh is drawn without it, as when the upload fails
    }
  });
  for (size_t m = 0; m < meshes.size(); ++m) meshes[m]->BuildMaterial(plans[m]);
} catch (...) {
}

// A side of the small targets the resolve is first run on: the device's
// program differs for sides that are and are not powers of two, so each
// side is one exactly when the frame's is.
uint32_t PrimedTargetSide(uint32_t frameSide) {
  const bool powerOfTwo = frameSide != 0 && (frameSide & (frameSide - 1)) == 0;
  return powerOfTwo ? 8 : 6;
}

// A frame's multisample resolve runs a program of the device's own, which a
// software device builds the first time a resolve runs and keeps in no cache
// across processes. One pass over small targets of the frame's formats and
// sample count, cleared and resolved as a frame's are and sent without
// waiting, has it built while the model loads instead of in the first frame.
// Nothing of it is kept but the device's program; a step that fails leaves
// the build to the first frame, as before.
void PrimeMultisampleResolve(Context& context, uint32_t width, uint32_t height) noexcept try {
  RenderContext* rc = context.GetRenderContext();
  const uint32_t samples = context.GetSampleCount();
  if (!rc || samples < 2) return;
  std::shared_ptr<FrameBuffer> frameBuffer = rc->CreateFrameBuffer();
  OutputTargets targets;
  if (!frameBuffer || !targets.Prepare(rc, frameBuffer.get(), PrimedTargetSide(width), PrimedTargetSide(height), false))
    return;
  frameBuffer->SetSceneClears(context.GetClearColor());
  frameBuffer->sampleCount = samples;
  if (rc->BeginFrame() != 0) return;
  RenderPassInfo info;
  info.name = "PrimeResolve";
  info.frameBuffer = frameBuffer;
  if (rc->BeginRenderPass(info) == 0) rc->EndRenderPass();
  rc->CommitWithoutWaiting();
} catch (...) {
}

}  // namespace

AvatarSimpleRenderer::AvatarParam::~AvatarParam() {
  if (loader) {
    // Undoes a merge: meshes that hang under another model's nodes leave them.
    for (auto& [index, instances] : loader->GetMeshInstances()) {
      (void)index;
      for (const auto& component : instances) {
        if (!component) continue;
        if (SceneComponent* parent = component->GetParent()) parent->RemoveChild(component);
      }
    }
  }
  for (const auto& spring : springComponents) {
    if (spring) spring->ResetSimulation();
  }
  DetachIfAttached(springEntity);
  DetachIfAttached(animationEntity);
  DetachIfAttached(weightProcessEntity);
  UnlinkMorphTargetAnimations(config);
  DetachIfAttached(rootEntity);
  for (const auto& light : lightEntities) DetachIfAttached(light);
  // The members go in reverse order; the context, declared first, goes last.
}

// ---------------------------------------------------------------------------
// Initialisation (worker).

uint32_t AvatarSimpleRenderer::CreateEngineObjects(const InitInfo& info, EngineObjects& out) {
  auto created = std::make_shared<Context>();
  Context::InitInfo record;
  record.renderApi = 0;
  record.sampleCount = 4;
  record.deviceIndex = -1;
  record.lightMode = 0;
  record.toneMapping = 0;
  record.device = nullptr;
  record.reportCallback = info.report;
  record.perMaterialPipeline = 0;
  record.occlusion = 0;
  record.gpuCapture = 0;
  if (uint32_t err = created->Init(record)) return err;
  PrimeMultisampleResolve(*created, info.width, info.height);
  RenderContext* rc = created->GetRenderContext();

  EngineObjects objects;
  objects.context = created;
  objects.screenFrameBuffer = rc->CreateFrameBuffer();
  rc->SetScreenFrameBuffer(objects.screenFrameBuffer);

  objects.cameraEntity = std::make_shared<Entity>(created.get());
  objects.cameraEntity->SetComponent(std::make_shared<CameraComponent>(created.get()));
  if (uint32_t err = objects.cameraEntity->AttachToScene()) return err;

  objects.colorConverter = std::make_shared<ColorCvtRGBA2AYUVI420>(created.get());
  if (uint32_t err = objects.colorConverter->Init(true)) return err;
  // Built while the model loads, so that the first live frame does not wait
  // for the conversion's pipeline.
  objects.colorConverter->Prepare(OutputTargets::kColorFormat);
  out = std::move(objects);
  return 0;
}

void AvatarSimpleRenderer::InitTask(const InitInfo& info, uint64_t number) {
  engineHandover.Begin();
  // Models loaded from here on belong to the new context; the earlier one
  // stays with whatever the host still draws until the host takes the new
  // objects over.
  workerContext.reset();
  workerRenderContext = nullptr;
  EngineObjects objects;
  const uint32_t code = CodeOfTaskBody(kErrInitTaskNoMem, kErrInitTaskUnknown,
                                       [&]() -> uint32_t { return CreateEngineObjects(info, objects); });
  if (code == 0) {
    workerContext = objects.context;
    workerRenderContext = objects.context->GetRenderContext();
  }
  engineHandover.Publish(std::move(objects), code);
  publishedInit.store(number, std::memory_order_release);
}

bool AvatarSimpleRenderer::EngineReady() {
  if (!engineHandover.HasResult() || engineHandover.Result() != 0) return false;
  // Only the engine of the last Init is taken into use: the requests made
  // since that Init are for it, and an engine it replaces would only be
  // released again. Until then the engine in use goes on serving.
  EngineObjects objects;
  if (publishedInit.load(std::memory_order_acquire) == initCount && engineHandover.Take(objects)) {
    AdoptEngineObjects(std::move(objects));
  }
  return context != nullptr;
}

void AvatarSimpleRenderer::AdoptEngineObjects(EngineObjects&& objects) {
  // Everything built for an earlier context goes before that context: the
  // active models, loads still pending for it, and the output objects.
  {
    std::lock_guard<std::mutex> modelLock(modelMutex);
    for (auto it = pendingModels.begin(); it != pendingModels.end();) {
      // A load that found no context at all holds no engine object: it stays
      // and reports its failure once the new objects are in use.
      const bool stale = it->second && it->second->loaded.load(std::memory_order_acquire) &&
                         !it->second->path.empty() && it->second->context && it->second->context != objects.context;
      it = stale ? pendingModels.erase(it) : std::next(it);
    }
    for (auto it = activeModels.begin(); it != activeModels.end();) {
      it = (it->second && it->second->hostsMergedMeshes) ? std::next(it) : activeModels.erase(it);
    }
    activeModels.clear();
  }
  ReleaseHostEngineObjects();
  // The frame the host was handed came from the objects just released; the
  // bitmaps stay readable, but there is no frame of the new objects yet.
  viewState.presented = AvatarViewState::PresentedFrame{};
  context = std::move(objects.context);
  renderContext = context->GetRenderContext();
  screenFrameBuffer = std::move(objects.screenFrameBuffer);
  viewState.cameraEntity = std::move(objects.cameraEntity);
  viewState.thumbnailProjectionSet = 0;
  colorConverter = std::move(objects.colorConverter);
}

void AvatarSimpleRenderer::ReleaseHostEngineObjects() {
  // The request parts asked for before the Init that replaces this context
  // hold its GPU images, and the models they dressed go with it; the parts
  // asked for since are for the next context and stay.
  requests.ReleaseRetired();
  // The texture passes were made for this context as well.
  texturePasses.Release();
  outputTargets.Reset();
  colorConverter.reset();
  viewState.cameraEntity.reset();
  screenFrameBuffer.reset();
  renderContext = nullptr;
  context.reset();
}

// ---------------------------------------------------------------------------
// Model loading (worker).

void AvatarSimpleRenderer::LoadTask(const std::string& type, const std::string& path, const BindFlags& flags) {
  std::shared_ptr<AvatarParam> param;
  const uint32_t code = CodeOfTaskBody(kErrLoadTaskNoMem, kErrLoadTaskUnknown, [&]() -> uint32_t {
    auto created = std::make_shared<AvatarParam>();
    created->name = type;
    const bool removal = path.empty() || path == "0";
    if (!removal) created->path = path;
    {
      std::lock_guard<std::mutex> modelLock(modelMutex);
      pendingModels[type] = created;
    }
    param = created;
    return removal ? 0 : LoadModelTask(param, flags);
  });
  if (!param) return;  // nothing was handed over, so there is nowhere to report
  param->loadError = code;
  param->loaded.store(1, std::memory_order_release);
}

uint32_t AvatarSimpleRenderer::LoadModelTask(const std::shared_ptr<AvatarParam>& param, const BindFlags& flags) {
  Context* ctx = workerContext.get();
  if (!ctx || !workerRenderContext) return kErrLoadNoContext;
  if (uint32_t err = workerRenderContext->MakeCurrent()) return err;
  param->loaded.store(0, std::memory_order_relaxed);
  param->context = workerContext;

  param->loader = std::make_shared<glTF2_Loader>(ctx);
  std::shared_ptr<SceneComponent> root;
  if (uint32_t err = param->loader->LoadSceneFromFile(param->path, root, param->animationComponents)) {
    return err;
  }
  if (!root) return 0;  // a file without a scene is an empty model
  BuildMaterialsAhead(*workerRenderContext, *param->loader);

  if (!BindAvatarConfig(param, flags)) return kErrLoadBadConfig;
  Transform placed = param->config.sceneTransform;
  placed.Combine(param->config.sceneTransform2);
  root->SetLocalTransform(placed);

  param->rootEntity = std::make_shared<Entity>(ctx, "Entity" + param->name);
  param->rootEntity->SetComponent(root);

  if (!param->animationComponents.empty()) {
    param->animationEntity = std::make_shared<Entity>(ctx);
    for (const auto& animation : param->animationComponents) {
      if (animation) param->animationEntity->AddComponent(animation);
    }
  }

  for (const SceneLightConfig& record : param->config.sceneLights) {
    if (record.type > kConfigLightPoint) continue;
    std::shared_ptr<LightComponent> light = CreateLight(ctx, record.type, record.name);
    if (!light) continue;
    auto entity = std::make_shared<Entity>(ctx, record.name);
    entity->SetComponent(light);
    light->color = Color(record.color);
    // A spot light's intensity is spread over its cone, so the cone comes
    // first.
    if (record.type == kConfigLightSpot) light->SetConeAngles({record.innerConeAngle, record.outerConeAngle});
    light->SetIntensity(0, record.intensity);
    light->range = record.range;
    light->SetLocalTransform(record.transform);
    param->lightEntities.push_back(entity);
  }

  auto& nodesByName = param->loader->GetNodesByName();
  for (SpringSkeletonConfig& skeleton : param->config.springSkeletons) {
    if (skeleton.name != "humanAvatarHair") continue;
    for (SphereColliderConfig& collider : skeleton.sphereColliders) {
      auto node = nodesByName.find(collider.bindJointName);
      if (node == nodesByName.end() || !node->second) continue;
      collider.bindJoint = node->second;
      const Vec4 local =
          Vec4Transform(node->second->GetWorldInverseMatrix(),
                        Vec4(collider.centerPosition.x, collider.centerPosition.y, collider.centerPosition.z, 1.0f));
      collider.localCenter = Vec3(local.x, local.y, local.z);
    }
  }

  const bool background = param->name == "10";
  ctx->SetLightMode(background ? 0 : 1);
  ctx->SetPerMaterialPipeline(!background);
  return 0;
}

// ---------------------------------------------------------------------------
// Hand-over to the host thread.

AvatarSimpleRenderer::ModelMap AvatarSimpleRenderer::PendingModels() {
  std::lock_guard<std::mutex> modelLock(modelMutex);
  return pendingModels;
}

void AvatarSimpleRenderer::CommitLoadedModels() {
  std::lock_guard<std::mutex> modelLock(modelMutex);
  if (pendingModels.empty()) return;
  for (auto it = pendingModels.begin(); it != pendingModels.end();) {
    const std::shared_ptr<AvatarParam>& param = it->second;
    if (!param || !param->loaded.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    // A model loaded for a context the host no longer uses (or does not use
    // yet) cannot be drawn; it waits for the context or is dropped with it.
    if (!param->path.empty() && param->context && param->context != context) {
      ++it;
      continue;
    }
    ReleaseMergedAccessories(it->first);
    if (param->path.empty()) {
      activeModels.erase(it->first);
    } else {
      activeModels[it->first] = param;
    }
    it = pendingModels.erase(it);
  }
}

void AvatarSimpleRenderer::ReleaseMergedAccessories(const std::string& type) {
  auto target = activeModels.find(type);
  if (target == activeModels.end() || !target->second || !target->second->hostsMergedMeshes) return;
  for (auto& [other, model] : activeModels) {
    (void)other;
    if (!model || !model->attached || model->config.mergeTargetResourceType != type) continue;
    AvatarParam& accessory = *model;
    for (AvatarParam::MergedMesh& merged : accessory.mergedMeshes) {
      if (merged.parent) {
        merged.parent->AddChild(merged.component);
      } else if (SceneComponent* parent = merged.component->GetParent()) {
        parent->RemoveChild(merged.component);
      }
      if (!merged.joints.empty() && merged.component->IsType(BRX_COMPONENT_SKELETAL_MESH)) {
        static_cast<SkeletalMeshComponent*>(merged.component.get())->SetJoints(merged.joints);
      }
    }
    accessory.mergedMeshes.clear();
    // The springs hang on the target's joints; the next merge makes new ones.
    for (const auto& spring : accessory.springComponents) {
      if (spring) spring->ResetSimulation();
    }
    DetachIfAttached(accessory.springEntity);
    accessory.springEntity.reset();
    accessory.springComponents.clear();
    DetachIfAttached(accessory.animationEntity);
    DetachIfAttached(accessory.weightProcessEntity);
    for (const auto& light : accessory.lightEntities) DetachIfAttached(light);
    accessory.attached = 0;
  }
}

uint32_t AvatarSimpleRenderer::MergeIntoTargetModel(const std::shared_ptr<AvatarParam>& accessory,
                                                    const std::shared_ptr<AvatarParam>& target) {
  if (accessory->loader && target->loader) {
    auto& targetNodes = target->loader->GetNodesByName();
    auto& ownNodes = accessory->loader->GetNodeCache();
    accessory->mergedMeshes.clear();
    for (auto& [index, instances] : accessory->loader->GetMeshInstances()) {
      (void)index;
      for (const auto& component : instances) {
        if (!component) continue;
        SceneComponent* parent = component->GetParent();
        // What the merge changes is remembered, so that the meshes can be
        // given back when the target goes.
        AvatarParam::MergedMesh merged;
        merged.component = component;
        for (const auto& [node, scene] : ownNodes) {
          (void)node;
          if (scene.get() == parent) merged.parent = scene;
        }
        if (accessory->rootEntity && parent && accessory->rootEntity->GetRoot().get() == parent) {
          merged.parent = accessory->rootEntity->GetRoot();
        }
        if (component->IsType(BRX_COMPONENT_SKELETAL_MESH)) {
          merged.joints = static_cast<SkeletalMeshComponent*>(component.get())->GetJoints();
        }
        accessory->mergedMeshes.push_back(std::move(merged));
        if (parent) {
          auto node = targetNodes.find(parent->GetName());
          if (node != targetNodes.end() && node->second) node->second->AddChild(component);
        }
        if (component->IsType(BRX_COMPONENT_SKELETAL_MESH)) {
          auto* skinned = static_cast<SkeletalMeshComponent*>(component.get());
          const auto joints = skinned->GetJoints();
          for (uint32_t j = 0; j < joints.size(); ++j) {
            if (!joints[j]) continue;
            auto node = targetNodes.find(joints[j]->GetName());
            if (node != targetNodes.end() && node->second) skinned->SetJoint(j, node->second);
          }
        }
      }
    }
  }
  target->hostsMergedMeshes = 1;
  return 0;
}

uint32_t AvatarSimpleRenderer::SetupSpringSkeletons(const std::shared_ptr<AvatarParam>& model,
                                                    const std::shared_ptr<AvatarParam>& mergeTarget) {
  if (model->config.springSkeletons.empty()) return 0;
  const std::shared_ptr<AvatarParam>& source = mergeTarget ? mergeTarget : model;
  if (!source->loader) return 0;
  auto& nodes = source->loader->GetNodesByName();
  auto lookUp = [&](const std::string& name) -> std::shared_ptr<SceneComponent> {
    auto it = nodes.find(name);
    return it == nodes.end() ? nullptr : it->second;
  };
  for (SpringSkeletonConfig& record : model->config.springSkeletons) {
    if (record.name != "humanAvatarHair") continue;
    record.rootJoint = lookUp(record.rootJointName);
    if (!record.rootJoint) continue;
    bool complete = true;
    for (SpringJointConfig& joint : record.jointMasses) {
      joint.joint = lookUp(joint.jointName);
      if (!joint.joint) complete = false;
    }
    if (!complete) {
      record.rootJoint.reset();
      continue;
    }
    auto spring = std::make_shared<SpringSkeletonComponent>(model->context.get(), record.name);
    spring->root = record.rootJoint;
    spring->gravity = record.gravityAcceleration;
    if (record.intervalLength > 0) spring->frameTime = record.intervalLength;
    if (record.scaleMappingFactor > 0) spring->scale = record.scaleMappingFactor;
    for (const SpringJointConfig& joint : record.jointMasses) {
      spring->AddSpringBone(joint.jointName, joint.joint, joint.pinned ? 1 : 0, record.globalRestCoefficient,
                            record.globalDampingCoefficient);
    }
    for (const SpringPairConfig& pair : record.springs) {
      spring->AddDistanceSpring(pair.jointNameA, pair.jointNameB, record.globalSpringCoefficient);
    }
    if (!model->springEntity) model->springEntity = std::make_shared<Entity>(model->context.get());
    model->springComponents.push_back(spring);
    model->springEntity->AddComponent(spring);
    spring->resetRequest = 1;
    for (SphereColliderConfig& collider : record.sphereColliders) {
      collider.bindJoint = lookUp(collider.bindJointName);
      if (!collider.bindJoint) continue;
      SpringCollider added;
      added.centre = collider.centerPosition;
      added.radius = collider.radius;
      added.bone = collider.bindJoint;
      added.offset = collider.localCenter;
      spring->AddCollider(added);
    }
  }
  return 0;
}

}  // namespace brx
