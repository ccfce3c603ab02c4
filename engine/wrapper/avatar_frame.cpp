// One frame on the host thread: commit finished loads, put new models into
// the scene, drive every active model, render, convert and read back.

#include "engine/components/camera_component.h"
#include "engine/components/component.h"
#include "engine/components/entity.h"
#include "engine/components/scene_component.h"
#include "engine/components/spring_skeleton_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/effect/forward_shading_renderer.h"
#include "engine/kernel/context.h"
#include "engine/math/interpolation.h"
#include "engine/math/mat4.h"
#include "engine/rendering/render_context.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/view_preset.h"

namespace brx {

// Draws one avatar frame per call to Render, on the host's thread and under the host lock.
// RenderFrame takes over a finished engine and finished loads, then resets the camera's per-frame
// flags, lets the active models write their views and projections, places the camera from the
// result and draws. FrameModels carries what the models found out during one frame, while the view
// state keeps what must outlast it, such as preset progress and the saved live projection. The
// order matters: the flags must be cleared before the models set them, and the camera reads them
// last. Failures travel back as non-zero codes.
Transform BlendTransforms(const Transform& a, const Transform& b, float t) {
  Transform out;
  out.SetTranslation(Vec3Lerp(a.translation, b.translation, t));
  out.SetScale(Vec3Lerp(a.scale, b.scale, t));
  out.SetRotation(QuatSlerp(a.rotation, b.rotation, t));
  return out;
}

void AvatarSimpleRenderer::UpdateViewPreset(ViewPreset& preset) {
  const float p = preset.progress;
  // Progress below zero means no transition, so the camera follows the base that ApplyModelViews
  // rewrites. Each call makes one step, so the speed depends on frames and not on time. With
  // progress 0 and step 0.25, the first call only records the start, the next three blend at 0.25,
  // 0.5 and 0.75, and the fifth shows the target.
  if (p < -0.001f) {
    preset.current = preset.base;
  } else if (p >= 0.999f) {
    preset.current = preset.target;
  } else if (!(preset.step > 0.0f)) {
    // A transition that would never advance: the camera goes straight to
    // the target and the transition is finished.
    if (p < 0.001f) preset.start = preset.current;
    preset.current = preset.target;
    // Puts the next call into the finished branch above, so the start is not captured again.
    preset.progress = 1.0f;
  } else if (p < 0.001f) {
    preset.start = preset.current;
    preset.progress += preset.step;
  } else {
    preset.current = BlendTransforms(preset.start, preset.target, p);
    preset.progress += preset.step;
  }
}

uint32_t AvatarSimpleRenderer::Render(uint32_t viewportMode) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  if (!engineHandover.HasResult()) return kErrRenderNotReady;
  // A failed initialisation is reported here, before any engine object is touched.
  if (const uint32_t error = engineHandover.Result()) return error;
  // Exceptions from the frame become error codes here and do not reach the caller.
  try {
    return RenderFrame(viewportMode);
  } catch (const std::bad_alloc&) {
    return kErrRenderNoMem;
  } catch (...) {
    return kErrRenderUnknown;
  }
}

uint32_t AvatarSimpleRenderer::RenderFrame(uint32_t viewportMode) {
  if (!EngineReady() || !renderContext) return kErrRenderNotReady;
  AvatarViewState& vs = viewState;
  AdoptRequestedSize();
  // The flag stays set on this return, so later calls keep refusing to draw until the loads are
  // done. The requested size has already been adopted by then.
  if (vs.modelIndexChanged && !IsIdle()) return kErrRenderAssembling;
  if (uint32_t err = renderContext->MakeCurrent()) return err;
  if (vs.modelIndexChanged) {
    if (vs.animationCommands.size() >= 8) vs.animationCommands[7] = 1;
    vs.modelIndexChanged = 0;
  }
  // Replacing or removing a model here can drop its last reference and run its destructor on this
  // thread, which is why the context is made current first.
  CommitLoadedModels();
  if (activeModels.empty()) {
    if (uint32_t err = renderContext->DoneCurrent()) return err;
    return kErrRenderNoModel;
  }
  FrameModels frame;
  frame.camera = BeginFrameCamera();
  if (uint32_t err = DriveActiveModels(frame)) return err;
  if (frame.camera) PlaceCamera(*frame.camera, frame);
  return DrawFrame(viewportMode);
}

void AvatarSimpleRenderer::AdoptRequestedSize() {
  AvatarViewState& vs = viewState;
  if (vs.requestedWidth == vs.outputWidth && vs.requestedHeight == vs.outputHeight) return;
  // Targets of the old size are dropped now; DrawFrame prepares them again with the new size.
  outputTargets.Reset();
  vs.outputWidth = vs.requestedWidth;
  vs.outputHeight = vs.requestedHeight;
}

CameraComponent* AvatarSimpleRenderer::BeginFrameCamera() {
  AvatarViewState& vs = viewState;
  // Cleared on every frame so that a view or thumbnail camera from a model that has since gone
  // does not linger.
  vs.useViewPresets = 0;
  vs.thumbnailCameraSet = 0;
  auto* camera = vs.cameraEntity ? static_cast<CameraComponent*>(vs.cameraEntity->GetComponent(BRX_COMPONENT_CAMERA))
                                 : nullptr;
  // A thumbnail projection lasts one frame: every frame starts from the
  // projection the live frames use, which the models may then set.
  if (camera && vs.thumbnailProjectionSet) camera->SetProjectionMatrix(vs.liveProjection);
  vs.thumbnailProjectionSet = 0;
  return camera;
}

uint32_t AvatarSimpleRenderer::DriveActiveModels(FrameModels& frame) {
  for (auto& [type, held] : activeModels) {
    (void)type;
    const std::shared_ptr<AvatarParam> model = held;  // kept for the whole step
    if (!model) continue;
    const bool loaded = model->loaded.load(std::memory_order_acquire) != 0;
    if (!loaded && !model->attached) continue;
    if (!model->attached) {
      bool placed = false;
      if (uint32_t err = AttachModel(model, placed)) return err;
      // The model waits for its merge target. It stays unattached, so the next frame tries again.
      if (!placed) continue;
      frame.attachedThisFrame = true;
    }
    ApplyModelViews(*model, frame);
    ApplyTrackingToModel(model);
    ApplyThumbnailSettings(*model);
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::AttachModel(const std::shared_ptr<AvatarParam>& model, bool& placed) {
  placed = false;
  // The model stays active and unattached after a failed load, so each frame that reaches it
  // returns this code again.
  if (model->loadError != 0) return model->loadError;
  const AvatarConfig& config = model->config;
  if (!config.mergeTargetResourceType.empty()) {
    auto target = activeModels.find(config.mergeTargetResourceType);
    if (target == activeModels.end() || !target->second) return 0;
    // The meshes move under the target's nodes, so the accessory's own root is not put into the
    // scene. The springs then look up their joints among the target's nodes too.
    MergeIntoTargetModel(model, target->second);
    SetupSpringSkeletons(model, target->second);
  } else {
    if (model->rootEntity) {
      if (uint32_t err = model->rootEntity->AttachToScene()) return err;
    }
    SetupSpringSkeletons(model, nullptr);
  }
  // The spring entity is created by SetupSpringSkeletons, so it can be attached only after that
  // call.
  if (model->springEntity) model->springEntity->AttachToScene();
  if (model->animationEntity) model->animationEntity->AttachToScene();
  if (model->weightProcessEntity) model->weightProcessEntity->AttachToScene();
  for (const auto& light : model->lightEntities) {
    if (light) light->AttachToScene();
  }
  // ReleaseMergedAccessories clears this again when the merge target is replaced or removed, which
  // makes the accessory merge anew.
  model->attached = 1;
  placed = true;
  return 0;
}

void AvatarSimpleRenderer::ApplyModelViews(AvatarParam& model, FrameModels& frame) {
  AvatarViewState& vs = viewState;
  const AvatarConfig& config = model.config;
  if (config.hasModelTransform && model.rootEntity) {
    if (Component* root = model.rootEntity->GetComponent(BRX_COMPONENT_SCENE)) {
      static_cast<SceneComponent*>(root)->SetLocalMatrix(config.modelTransform.GetMatrix());
    }
  }
  if (config.hasViewTransform) {
    vs.useViewPresets = 1;
    vs.horizontalPreset.base = config.viewTransformHorizontal;
    vs.verticalPreset.base = config.viewTransformVertical;
    // One matching effect is enough, and the result holds for the models driven later in this
    // frame as well. The two lists run in parallel: with types A and B and the single exclusion
    // "3", an effect on A counts unless its index is "3".
    for (size_t i = 0; i < config.bodyResourceType.size() && !frame.bodyView; ++i) {
      auto effect = requests.Effects().find(config.bodyResourceType[i]);
      static const std::string kNoExclusion;
      const std::string& exclusion = i < config.bodyExclusionIndex.size() ? config.bodyExclusionIndex[i] : kNoExclusion;
      if (effect != requests.Effects().end() && effect->second.index != exclusion) frame.bodyView = true;
    }
    if (frame.bodyView) {
      vs.horizontalPreset.base = config.viewTransformHorizontalForBody;
      vs.verticalPreset.base = config.viewTransformVerticalForBody;
    }
  }
  // With several models that set a projection, the last one in map order wins.
  if (config.hasProjTransform && frame.camera) frame.camera->SetProjectionMatrix(config.projTransform.GetMatrix());
}

void AvatarSimpleRenderer::ApplyThumbnailSettings(AvatarParam& model) {
  AvatarViewState& vs = viewState;
  const AvatarConfig& config = model.config;
  for (const auto& spring : model.springComponents) {
    // Written on each frame, so the springs resume as soon as the thumbnail mode returns to 0.
    if (spring) spring->disabled = thumbnailMode != 0 ? 1 : 0;
  }
  if (thumbnailMode == 1 && config.hasThumbnailCamera) {
    vs.thumbnailCameraSet = 1;
    vs.thumbnailView = config.viewTransformForThumbnail.GetMatrix();
    vs.thumbnailProjection = config.projTransformForThumbnail.GetMatrix();
  } else if (thumbnailMode == 2 && config.hasThumbnailCamera2) {
    vs.thumbnailCameraSet = 1;
    vs.thumbnailView = config.viewTransformForThumbnail2.GetMatrix();
    vs.thumbnailProjection = config.projTransformForThumbnail2.GetMatrix();
  }
}

void AvatarSimpleRenderer::PlaceCamera(CameraComponent& camera, const FrameModels& frame) {
  AvatarViewState& vs = viewState;
  if (vs.useViewPresets) {
    // Both presets advance although only one is shown, so a change of rotation in mid-transition
    // finds the other at its proper place.
    UpdateViewPreset(vs.horizontalPreset);
    UpdateViewPreset(vs.verticalPreset);
    const bool vertical = vs.rotation == 90 || vs.rotation == 270;
    Mat4 m = vertical ? vs.verticalPreset.current.GetMatrix() : vs.horizontalPreset.current.GetMatrix();
    // Rotation 90 uses the vertical preset as it is, 270 the vertical one with a half turn, and
    // 180 the horizontal one with a half turn.
    if (vs.rotation == 180 || vs.rotation == 270) {
      Transform halfTurn;
      halfTurn.SetRotation(Quat(0.0f, 0.0f, 1.0f, 0.0f));
      m = Mat4Multiply(m, halfTurn.GetMatrix());
    }
    camera.SetLocalMatrix(Mat4Inverse(m));
    if (frame.attachedThisFrame) SelectActivePreset();
    // Remembering the last value makes this fire once per change between body and normal view, not
    // on each frame.
    if (static_cast<uint8_t>(frame.bodyView) != vs.lastBodyView) {
      SelectActivePreset();
      vs.lastBodyView = frame.bodyView ? 1 : 0;
    }
  } else {
    camera.SetLocalMatrix(Mat4Inverse(vs.cameraView));
  }
  if (thumbnailMode != 0 && vs.thumbnailCameraSet) {
    camera.SetLocalMatrix(Mat4Inverse(vs.thumbnailView));
    // Must be read before the thumbnail projection overwrites it. The models have already set
    // theirs, so this is the projection BeginFrameCamera puts back next frame.
    vs.liveProjection = camera.GetProjectionMatrix();
    vs.thumbnailProjectionSet = 1;
    camera.SetProjectionMatrix(vs.thumbnailProjection);
  }
}

void AvatarSimpleRenderer::SetFrameViewport(uint32_t viewportMode, uint32_t width, uint32_t height) {
  uint64_t origin = 0;
  // Both values pack x or width into the low 32 bits and y or height into the high 32 bits.
  uint64_t size = static_cast<uint64_t>(width) | (static_cast<uint64_t>(height) << 32);
  if (viewportMode == 1) {
    // Mode 1 draws into the middle two thirds. For 720 by 1280 the origin is 120, 213 and the size
    // 480 by 853, as the divisions round down. The multiplication by 4 is done in 64 bits so that
    // it cannot overflow.
    origin = static_cast<uint64_t>(width / 6) | (static_cast<uint64_t>(height / 6) << 32);
    const uint64_t w = static_cast<uint64_t>(4) * width / 6;
    const uint64_t h = static_cast<uint64_t>(4) * height / 6;
    size = (w & 0xFFFFFFFFu) | ((h & 0xFFFFFFFFu) << 32);
  }
  context->SetViewport(origin, size);
}

uint32_t AvatarSimpleRenderer::RunModelPasses() {
  // An error from either of the first two passes skips the remaining ones, and DrawFrame's guard
  // then ends the begun frame.
  if (uint32_t err = PrepareTextures()) return err;
  if (uint32_t err = ApplyColorReplacement()) return err;
  UpdateBlendedTextures();
  ApplyPresetsAndAttributes();
  ApplyVariantTextures();
  ApplyVariantMorphWeights();
  SyncMorphWeights();
  UpdateEyelidDeformation();
  UpdateVisibilityRules();
  BindMorphTargetAnimationLinkages();
  ApplyMeshTransforms();
  return 0;
}

uint32_t AvatarSimpleRenderer::DrawFrame(uint32_t viewportMode) {
  AvatarViewState& vs = viewState;
  const uint32_t width = vs.outputWidth;
  const uint32_t height = vs.outputHeight;
  if (uint32_t err = PrepareOutputTargets(width, height)) return err;
  SetFrameViewport(viewportMode, width, height);
  if (uint32_t err = context->BeginFrame()) return err;
  // A frame that fails once begun is still ended, so that nothing it
  // recorded is carried into the next frame's command buffer.
  struct OpenFrame {
    // Doubles as the guard's switch: while it is set, leaving the function ends the frame.
    Context* context;
    ~OpenFrame() {
      if (context) context->EndFrame();
    }
  } open{context.get()};

  if (uint32_t err = RunModelPasses()) return err;
  if (uint32_t err = context->Update()) return err;
  if (uint32_t err = context->Render()) return err;
  vs.outputRect = {0, width, 0, height};
  const ForwardShadingRenderer* forward = context->GetForwardRenderer();
  vs.outputShiftX = forward ? forward->GetLastFrameShift().x : 0;
  vs.outputShiftY = forward ? forward->GetLastFrameShift().y : 0;
  // Thumbnail frames skip the colour conversion. For live frames it runs before EndFrame and so
  // belongs to the same frame.
  if (thumbnailMode == 0) {
    uint32_t rect[4];
    vs.TargetBox(rect);
    if (uint32_t err = colorConverter->Convert(outputTargets.Color(), rect, true)) return err;
  }
  // Disarmed first so that the frame is not ended twice; the explicit call is needed because the
  // guard discards the error code.
  open.context = nullptr;
  if (uint32_t err = context->EndFrame()) return err;
  if (uint32_t err = PresentOutput()) return err;
  if (uint32_t err = renderContext->DoneCurrent()) return err;
  // A mesh whose draw failed is missing from an otherwise complete frame.
  return context->GetDrawError();
}

}  // namespace brx
