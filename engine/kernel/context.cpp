/*
 * Builds the engine's subsystems, drives each frame through them and tears them down. Init creates
 * the render context first, because the later steps query it, then the resource manager, scene,
 * effect system and renderers. In a frame, BeginFrame passes a changed viewport on, Update
 * advances the scene by the elapsed time, Render runs whichever renderer has stages, and EndFrame
 * finishes and presents. Failures travel up as non-zero codes, with 0 for success.
 */
#include "engine/kernel/context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/components/context_link.h"
#include "engine/components/mesh_component.h"
#include "engine/effect/effect.h"
#include "engine/effect/forward_shading_renderer.h"
#include "engine/effect/sprite2d_renderer.h"
#include "engine/effect/technique.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/rendering_metal/metal_render_context.h"
#include "engine/resource/resource_mgr.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

constexpr uint32_t kErrInitTwice = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kKernelContext, 57);
constexpr uint32_t kErrRenderApi = MakeError(BRX_ERR_NOT_SUPPORT, src::kKernelContext, 145);
constexpr uint32_t kErrNoMemory = MakeError(BRX_ERR_NO_MEM, src::kKernelContext, 150);
constexpr uint32_t kErrBothRenderers = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kKernelContext, 278);
constexpr uint32_t kErrStageResult = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kKernelContext, 282);

constexpr uint32_t kRenderApiMetal = 3;

// What the scene's components need from the context and the effect system;
// installed before the first Context exists and never changed afterwards.
void InstallContextLink() {
  // Each hook accepts a null context or variant and then does nothing or returns a neutral value.
  // The hooks query the context on each call, so a later change of light mode or vertex path is
  // seen.
  ContextLink link;
  link.sceneManager = [](Context* c) { return c ? c->GetSceneManager() : nullptr; };
  link.renderContext = [](Context* c) { return c ? c->GetRenderContext() : nullptr; };
  link.lightMode = [](Context* c) { return c ? c->GetLightMode() : 0u; };
  link.occlusionEnabled = [](Context* c) { return c && c->IsOcclusionEnabled(); };
  link.vertexPath = [](Context* c) { return c ? c->GetVertexPath() : VERTEX_PATH_GPU; };
  link.forwardPassState = [](Context* c) -> uint32_t {
    return c && c->GetForwardRenderer() ? c->GetForwardRenderer()->GetPassState() : 0u;
  };
  // Without a forward renderer this returns 0 with a null variant, so callers must check the
  // variant as well as the code.
  link.selectVariant = [](Context* c, MeshComponent*, const std::shared_ptr<Mesh>& mesh,
                          TechniqueVariant** out) -> uint32_t {
    ForwardShadingRenderer* r = c ? c->GetForwardRenderer() : nullptr;
    if (!r) {
      if (out) *out = nullptr;
      return 0;
    }
    return r->SelectProgram(mesh, out);
  };
  link.iblTextures = [](Context* c, std::shared_ptr<Texture>* irradiance, std::shared_ptr<Texture>* prefilter,
                        std::shared_ptr<Texture>* brdfLut) {
    if (!c) return;
    if (irradiance) *irradiance = c->GetIrradianceTexture();
    if (prefilter) *prefilter = c->GetPrefilterTexture();
    if (brdfLut) *brdfLut = c->GetBrdfLutTexture();
  };
  link.variantHasParameter = [](TechniqueVariant* v, const char* name) { return v && name && v->HasParameter(name); };
  link.variantSetBuffer = [](TechniqueVariant* v, const char* name, const std::shared_ptr<RenderBuffer>& b) {
    if (v && name) v->SetBuffer(name, b);
  };
  link.variantSetTexture = [](TechniqueVariant* v, const char* name, const std::shared_ptr<Texture>& t) {
    if (v && name) v->SetTexture(name, t);
  };
  link.variantDraw = [](TechniqueVariant* v, const std::shared_ptr<Mesh>& mesh) -> uint32_t {
    return v ? v->Draw(mesh) : 0u;
  };
  SetContextLink(link);
}

}  // namespace

Context::Context() {
  // A function-local static is initialised once, even if two threads construct contexts together;
  // the comma expression runs the installer and yields true.
  static const bool linked = (InstallContextLink(), true);
  (void)linked;
  // The first Update therefore measures from construction, including time spent in Init and
  // loading.
  lastUpdate_ = NowSeconds();
}

Context::~Context() {
  // This also serves a failed Init and leaves the three textures and the resource manager alone,
  // so they are released here.
  ReleaseSubsystems();
  prefilter_.reset();
  irradiance_.reset();
  brdfLut_.reset();
  effect_.reset();
  resourceMgr_.reset();
}

uint32_t Context::Init(const InitInfo& info) {
  if (initialized_) return kErrInitTwice;
  info_ = info;
  if (info_.renderApi == 0) info_.renderApi = kRenderApiMetal;
  lightMode_.store(info_.lightMode, std::memory_order_relaxed);
  perMaterialPipeline_.store(info_.perMaterialPipeline, std::memory_order_relaxed);
  uint32_t err = CreateRenderContext();
  if (err == 0) err = CreateSubsystems();
  if (err != 0) {
    // Drops whatever was built before the error. initialized_ is still 0, so Init may be called
    // again; the resource manager survives and is reused.
    ReleaseSubsystems();
    return err;
  }
  initialized_ = 1;
  return 0;
}

uint32_t Context::CreateRenderContext() {
  if (info_.renderApi != kRenderApiMetal) return kErrRenderApi;
  CreateMetalRenderContext(this, renderContext_);
  if (!renderContext_) return kErrNoMemory;
  // The device choice must be handed over before renderContext_->Init below. Without a given
  // device, an empty DevicePtr goes along with the index.
  if (auto* metal = dynamic_cast<MetalRenderContext*>(renderContext_.get())) {
    const mtl::DevicePtr* device = static_cast<const mtl::DevicePtr*>(info_.device);
    metal->SetDeviceSelection(info_.deviceIndex, device ? *device : mtl::DevicePtr());
  }
  if (uint32_t err = renderContext_->Init()) {
    renderContext_.reset();
    return err;
  }
  vertexPath_.store(DefaultVertexPath(renderContext_->IsCpuDevice(), std::getenv("BRX_VERTEX_PATH")),
                    std::memory_order_relaxed);
  const char* shift = std::getenv("BRX_TILE_SHIFT");
  // Only the exact text "off" disables the shift; an unset variable or any other value keeps the
  // device's tile size.
  shiftTile_.store(shift && std::strcmp(shift, "off") == 0 ? 0 : renderContext_->GetRasterTileSize(),
                   std::memory_order_relaxed);
  // Takes the highest supported count not above the request or 16: asking for 8 on a device that
  // supports 1, 2 and 4 steps down to 4. A request of 0 skips the loop and becomes 1.
  uint32_t n = std::min<uint32_t>(info_.sampleCount, 16);
  while (n > 0 && !renderContext_->IsSampleCountSupported(n)) --n;
  info_.sampleCount = n > 0 ? n : 1;
  return 0;
}

uint32_t Context::CreateSubsystems() {
  try {
    if (!resourceMgr_) resourceMgr_ = std::make_unique<ResourceMgr>(this);
    // Tone mapping needs a half- or full-float render target. If neither format can be one, tone
    // mapping and light mode are turned off before the renderers are built, in both info_ and the
    // atomic copy.
    if (info_.toneMapping && !renderContext_->GetFormatCap(PIXEL_FORMAT_RGBA16_FLOAT, FORMAT_CAP_RENDER_TARGET) &&
        !renderContext_->GetFormatCap(PIXEL_FORMAT_RGBA32_FLOAT, FORMAT_CAP_RENDER_TARGET)) {
      info_.toneMapping = 0;
      info_.lightMode = 0;
      lightMode_.store(0, std::memory_order_relaxed);
    }
    if (!sceneManager_) sceneManager_ = std::make_unique<SceneManager>(this);
    if (!forwardRenderer_) forwardRenderer_ = std::make_unique<ForwardShadingRenderer>(this);
    // The forward renderer is constructed before the effect system but initialised only after
    // effect_->Init has succeeded.
    if (!effect_) {
      effect_ = std::make_unique<Effect>(this);
      if (uint32_t err = effect_->Init()) {
        forwardRenderer_.reset();
        return err;
      }
    }
    if (uint32_t err = forwardRenderer_->Init()) {
      forwardRenderer_.reset();
      return err;
    }
    if (!spriteRenderer_) {
      spriteRenderer_ = std::make_unique<Sprite2DRenderer>(this);
      if (uint32_t err = spriteRenderer_->Init()) {
        spriteRenderer_.reset();
        return err;
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    // Members built before the throw stay set here; Init releases them when it sees the code.
    return kErrNoMemory;
  }
}

VertexPath Context::DefaultVertexPath(bool cpuDevice, const char* override) {
  if (override && std::strcmp(override, "cpu") == 0) return VERTEX_PATH_CPU;
  if (override && std::strcmp(override, "gpu") == 0) return VERTEX_PATH_GPU;
  // A software rasteriser runs a draw's whole vertex stage on one thread;
  // morphing and skinning on the CPU beforehand takes that work off it.
  return cpuDevice ? VERTEX_PATH_CPU : VERTEX_PATH_GPU;
}

void Context::ReleaseSubsystems() {
  // Users go before what they use, with the render context last. Resetting an empty pointer does
  // nothing, so this also works on a half-built set.
  forwardRenderer_.reset();
  spriteRenderer_.reset();
  sceneManager_.reset();
  // Shaders and programs cached by the techniques belong to the render
  // context's device; the registry goes with it.
  effect_.reset();
  renderContext_.reset();
}

void Context::SetViewport(uint64_t xy, uint64_t size) {
  // Each argument packs two values, low half first: xy = (20 << 32) | 10 gives 10 and 20 as the
  // first two entries.
  const uint32_t next[4] = {static_cast<uint32_t>(xy), static_cast<uint32_t>(xy >> 32), static_cast<uint32_t>(size),
                            static_cast<uint32_t>(size >> 32)};
  // An unchanged rectangle leaves the flag alone, so the renderers are not told again.
  if (std::equal(next, next + 4, viewport_)) return;
  std::copy(next, next + 4, viewport_);
  viewportChanged_ = 1;
}

uint32_t Context::BeginFrame() {
  if (!renderContext_) return 0;
  // A viewport set in the middle of a frame waits here until the next BeginFrame.
  if (viewportChanged_) {
    if (forwardRenderer_) forwardRenderer_->SetViewport(viewport_);
    if (spriteRenderer_) spriteRenderer_->SetViewport(viewport_);
    viewportChanged_ = 0;
  }
  if (info_.gpuCapture) renderContext_->BeginCapture();
  return renderContext_->BeginFrame();
}

uint32_t Context::Update() {
  const double now = NowSeconds();
  // Kept as a double and narrowed to float only for the scene.
  lastDelta_ = now - lastUpdate_;
  lastUpdate_ = now;
  return sceneManager_ ? sceneManager_->Update(static_cast<float>(lastDelta_)) : 0;
}

uint32_t Context::Render() {
  if (forwardRenderer_) forwardRenderer_->BuildStages();
  if (spriteRenderer_) spriteRenderer_->BuildStages();
  const bool forward = forwardRenderer_ && forwardRenderer_->HasStages();
  const bool sprite = spriteRenderer_ && spriteRenderer_->HasStages();
  // Both stage lists are built before this check, and a frame refused here runs no stage and is
  // not counted.
  if (forward && sprite) return kErrBothRenderers;
  SceneRenderer* renderers[2] = {forward ? forwardRenderer_.get() : nullptr, sprite ? spriteRenderer_.get() : nullptr};
  for (SceneRenderer* r : renderers) {
    if (!r) continue;
    if (uint32_t err = RunRenderer(*r)) return err;
  }
  ++frameCount_;
  return 0;
}

uint32_t Context::GetDrawError() const { return forwardRenderer_ ? forwardRenderer_->GetDrawError() : 0; }

uint32_t Context::RunRenderer(SceneRenderer& renderer) {
  // Every stage list ends with a stage returning 2; a stage that returns
  // neither 1 nor 2 would otherwise repeat the list forever.
  for (;;) {
    // Finished is tested as a bit but continue must match exactly, so a result of 0 is an error
    // instead of another pass.
    const uint32_t result = renderer.RunStages();
    if (result & RENDERER_FINISHED) return 0;
    if (result != RENDERER_CONTINUE) return kErrStageResult;
  }
}

uint32_t Context::EndFrame() {
  if (!renderContext_) return 0;
  // The frame is ended before the screen buffers are swapped; with no screen framebuffer there is
  // nothing to present.
  if (uint32_t err = renderContext_->EndFrame()) return err;
  if (const std::shared_ptr<FrameBuffer>& screen = renderContext_->GetScreenFrameBuffer()) {
    if (uint32_t err = screen->SwapBuffers()) return err;
  }
  // Ends after the swap, so the capture begun in BeginFrame covers presentation too.
  if (info_.gpuCapture) renderContext_->EndCapture();
  return 0;
}

}  // namespace brx
