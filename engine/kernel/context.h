#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/components/context_link.h"
#include "engine/util/timer.h"

namespace brx {

class Effect;
class ForwardShadingRenderer;
class RenderContext;
class ResourceMgr;
class SceneManager;
class SceneRenderer;
class Sprite2DRenderer;
class Texture;

// The root of the engine: owns the render context, the shader resources, the
// scene, the technique registry and the two renderers, and runs a frame in
// BeginFrame, Update, Render, EndFrame. Every object it creates keeps a raw
// pointer back to it, so it outlives them all. Not safe for concurrent calls,
// except for the two atomic switches the model loader writes.
class Context {
 public:
  struct InitInfo {
    uint32_t renderApi = 0;  // 0 means 3 (Metal)
    uint32_t sampleCount = 1;
    int32_t deviceIndex = -1;
    uint32_t lightMode = 0;
    uint8_t toneMapping = 1;
    // A platform device to use instead of choosing one: null, or a pointer to
    // an mtl::DevicePtr that stays valid during Init.
    void* device = nullptr;
    void (*reportCallback)(const char*) = nullptr;
    uint8_t perMaterialPipeline = 0;
    uint8_t occlusion = 0;
    uint8_t gpuCapture = 0;
  };

  Context();
  ~Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  uint32_t Init(const InitInfo& info);
  void SetViewport(uint64_t xy, uint64_t size);
  uint32_t BeginFrame();
  uint32_t Update();
  uint32_t Render();
  // The first code a mesh draw of the last Render returned (0 when all
  // succeeded). Render itself still draws the rest of the frame.
  uint32_t GetDrawError() const;
  uint32_t EndFrame();

  // Runs a renderer's stage list until a stage reports the frame finished;
  // a stage result that is neither "continue" nor "finished" is an error.
  static uint32_t RunRenderer(SceneRenderer& renderer);

  RenderContext* GetRenderContext() const { return renderContext_.get(); }
  ResourceMgr* GetResourceMgr() const { return resourceMgr_.get(); }
  SceneManager* GetSceneManager() const { return sceneManager_.get(); }
  Effect* GetEffect() const { return effect_.get(); }
  ForwardShadingRenderer* GetForwardRenderer() const { return forwardRenderer_.get(); }
  Sprite2DRenderer* GetSprite2DRenderer() const { return spriteRenderer_.get(); }

  bool IsInitialized() const { return initialized_ != 0; }
  uint32_t GetRenderApi() const { return info_.renderApi; }
  uint32_t GetSampleCount() const { return info_.sampleCount; }
  int32_t GetDeviceIndex() const { return info_.deviceIndex; }
  void* GetDevice() const { return info_.device; }
  uint32_t GetLightMode() const { return lightMode_.load(std::memory_order_relaxed); }
  void SetLightMode(uint32_t mode) { lightMode_.store(mode, std::memory_order_relaxed); }
  bool IsToneMapping() const { return info_.toneMapping != 0; }
  bool IsPerMaterialPipeline() const { return perMaterialPipeline_.load(std::memory_order_relaxed) != 0; }
  void SetPerMaterialPipeline(bool on) { perMaterialPipeline_.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool IsOcclusionEnabled() const { return info_.occlusion != 0; }
  // Where morph targets and skinning are applied. Init chooses by the
  // device; the owner may change it between frames.
  VertexPath GetVertexPath() const { return vertexPath_.load(std::memory_order_relaxed); }
  void SetVertexPath(VertexPath path) { vertexPath_.store(path, std::memory_order_relaxed); }
  // The path Init chooses: BRX_VERTEX_PATH's value when it is "cpu" or
  // "gpu" (for measurements and tests), otherwise the CPU path on a CPU
  // device and the GPU path on a GPU.
  static VertexPath DefaultVertexPath(bool cpuDevice, const char* override);
  // The side of the screen tiles frames are moved against inside their
  // targets (see TileShift), 0 when frames stay where they are. Init takes
  // the device's tile (RenderContext::GetRasterTileSize), or 0 when
  // BRX_TILE_SHIFT is "off" (for measurements); the owner may change it
  // between frames.
  uint32_t GetShiftTile() const { return shiftTile_.load(std::memory_order_relaxed); }
  void SetShiftTile(uint32_t tile) { shiftTile_.store(tile, std::memory_order_relaxed); }
  bool IsGpuCapture() const { return info_.gpuCapture != 0; }
  const InitInfo& GetInitInfo() const { return info_; }

  uint32_t GetFrameCount() const { return frameCount_; }
  const float* GetClearColor() const { return clearColor_; }
  void SetClearColor(float r, float g, float b, float a) {
    clearColor_[0] = r;
    clearColor_[1] = g;
    clearColor_[2] = b;
    clearColor_[3] = a;
  }
  double GetLastDelta() const { return lastDelta_; }
  bool IsViewportChanged() const { return viewportChanged_ != 0; }

  std::shared_ptr<Texture>& GetPrefilterTexture() { return prefilter_; }
  std::shared_ptr<Texture>& GetIrradianceTexture() { return irradiance_; }
  std::shared_ptr<Texture>& GetBrdfLutTexture() { return brdfLut_; }
  bool HasIbl() const { return prefilter_ && irradiance_ && brdfLut_; }

 private:
  uint32_t CreateRenderContext();
  uint32_t CreateSubsystems();
  void ReleaseSubsystems();

  InitInfo info_;
  // The two switches a model load on the worker thread changes while the
  // host renders; the copies in info_ hold their values at Init.
  std::atomic<uint32_t> lightMode_{0};
  std::atomic<uint8_t> perMaterialPipeline_{0};
  std::atomic<VertexPath> vertexPath_{VERTEX_PATH_GPU};
  std::atomic<uint32_t> shiftTile_{0};
  uint8_t initialized_ = 0;
  std::unique_ptr<RenderContext> renderContext_;
  std::unique_ptr<ForwardShadingRenderer> forwardRenderer_;
  std::unique_ptr<Sprite2DRenderer> spriteRenderer_;
  std::unique_ptr<SceneManager> sceneManager_;
  std::unique_ptr<ResourceMgr> resourceMgr_;
  uint32_t frameCount_ = 1;
  float clearColor_[4] = {0, 0, 0, 0};
  Timer clock_;
  double lastUpdate_ = 0.0;
  double lastDelta_ = 0.0;
  std::unique_ptr<Effect> effect_;
  uint32_t viewport_[4] = {0, 0, 0, 0};
  uint8_t viewportChanged_ = 0;
  std::shared_ptr<Texture> prefilter_;
  std::shared_ptr<Texture> irradiance_;
  std::shared_ptr<Texture> brdfLut_;
};

}  // namespace brx
