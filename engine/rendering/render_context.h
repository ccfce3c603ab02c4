#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/rendering/render_types.h"

namespace brx {

class BitmapBuffer;
class Context;
class FrameBuffer;
class Mesh;
class Program;
class RenderBuffer;
class RenderState;
class RenderView;
class Sampler;
class Shader;
class Texture;
class TimerQuery;

// Platform objects the interface passes through without looking inside: a
// drawable layer and a CPU pixel buffer.
using LayerHandle = void*;
using PixelBufferHandle = void*;

// The device-independent GPU interface. Every GPU object is made by one of
// its factories; factories return null on failure. Used from one thread at a
// time, except that the buffer and texture factories may also be called from
// the loader's worker thread (they touch no state of the context).
class RenderContext {
 public:
  explicit RenderContext(Context* owner);
  virtual ~RenderContext();

  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  virtual bool IsSupported() { return true; }
  virtual uint32_t Init() = 0;
  virtual uint32_t QueryCaps() = 0;
  virtual void Uninit() = 0;
  virtual uint32_t AttachLayer(LayerHandle layer) = 0;
  virtual std::shared_ptr<Mesh> CreateMesh() = 0;
  virtual std::shared_ptr<Shader> CreateShader(uint8_t stage, const std::string& name, const std::string& entryPoint,
                                               const std::string& source) = 0;
  virtual std::vector<std::shared_ptr<Texture>> CreateTexturesFromPixelBuffer(PixelBufferHandle buffer,
                                                                              const std::vector<uint32_t>& formats);
  virtual std::shared_ptr<Texture> CreateTexture(const TextureDesc* desc, const ResourceData* data, uint32_t count) = 0;
  virtual std::shared_ptr<RenderBuffer> CreateBuffer(uint32_t size, uint32_t usage, const ResourceData* data) = 0;
  virtual std::shared_ptr<RenderBuffer> CreateConstantBuffer(uint32_t size, uint32_t usage) = 0;
  virtual std::shared_ptr<RenderBuffer> CreateStructuredBuffer(uint32_t size, uint32_t usage,
                                                               const ResourceData* data) = 0;
  virtual std::shared_ptr<RenderBuffer> CreateReadWriteBuffer(uint32_t size, uint32_t usage,
                                                              const ResourceData* data) = 0;
  virtual std::shared_ptr<RenderBuffer> CreateMorphTargetBuffer(uint32_t size, uint32_t usage,
                                                                const ResourceData* data);
  virtual std::shared_ptr<RenderBuffer> CreateReserved16() { return nullptr; }
  virtual std::shared_ptr<RenderBuffer> CreateVertexBuffer(uint32_t size, uint32_t usage, const ResourceData* data) = 0;
  virtual std::shared_ptr<RenderBuffer> CreateIndexBuffer(uint32_t size, uint32_t usage, const ResourceData* data) = 0;
  virtual std::shared_ptr<RenderView> CreateRenderViewOfLevel(std::shared_ptr<Texture> texture, uint32_t level) = 0;
  virtual std::shared_ptr<RenderView> CreateReserved20() { return nullptr; }
  virtual std::shared_ptr<RenderView> CreateRenderView(std::shared_ptr<Texture> texture) = 0;
  virtual std::shared_ptr<RenderView> CreateReserved22() { return nullptr; }
  virtual std::shared_ptr<FrameBuffer> CreateFrameBuffer() = 0;
  virtual std::shared_ptr<Program> CreateProgram() = 0;
  virtual std::shared_ptr<TimerQuery> CreateTimerQuery() = 0;
  virtual void BindProgram(Program* /*program*/) {}
  virtual uint32_t BeginFrame() = 0;
  virtual uint32_t EndFrame() = 0;
  // Hands what the frame begun by BeginFrame has recorded to the device
  // without waiting for it, and leaves no frame open; the next EndFrame
  // waits for it as well. Nothing recorded: nothing happens.
  virtual void CommitWithoutWaiting() {}
  virtual uint32_t BeginRenderPass(const RenderPassInfo& info) = 0;
  virtual uint32_t Draw(Program* program, const std::shared_ptr<Mesh>& mesh) = 0;
  virtual uint32_t EndRenderPass() = 0;
  virtual void BeginComputePass(const RenderPassInfo& info) = 0;
  virtual uint32_t Dispatch(Program* program, uint32_t x, uint32_t y, uint32_t z) = 0;
  virtual void EndComputePass() = 0;
  virtual uint32_t SynchronizeTexture(const std::shared_ptr<Texture>& texture);
  virtual uint32_t CopyTexture(const std::shared_ptr<Texture>& source, const std::shared_ptr<Texture>& destination);
  virtual uint32_t MakeCurrent() { return 0; }
  virtual uint32_t DoneCurrent() { return 0; }
  virtual void BeginCapture() {}
  virtual void EndCapture() {}
  virtual void BeginTimerQuery(const std::shared_ptr<TimerQuery>& query) = 0;
  virtual void EndTimerQuery(const std::shared_ptr<TimerQuery>& query) = 0;
  // Binding slots: stage is a ShaderStage, index the reflected binding slot,
  // the object never null; the name is informational.
  virtual void SetConstantBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) = 0;
  virtual void SetBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) = 0;
  virtual void SetRWBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) = 0;
  virtual void SetTexture(uint8_t stage, uint32_t index, Texture* texture, const char* name) = 0;
  virtual void SetRWTexture(uint8_t stage, uint32_t index, Texture* texture, const char* name) = 0;
  virtual void SetSampler(uint8_t stage, uint32_t index, Sampler* sampler, const char* name) = 0;
  virtual std::shared_ptr<Sampler> CreateSampler(const SamplerDesc& desc) = 0;
  virtual std::shared_ptr<RenderState> CreateRenderState(const RenderStateDesc& desc) = 0;
  // The draws a pass is about to make, each with the state it will draw
  // with, into `frameBuffer`: the pipelines those draws would build are
  // built now, side by side, and kept where the draws look for them. What
  // cannot be built is left to the draw, which then fails as it would have.
  struct PlannedDraw {
    Program* program = nullptr;
    Mesh* mesh = nullptr;
    RenderState* state = nullptr;
  };
  virtual void PreparePipelines(const std::vector<PlannedDraw>& /*draws*/, FrameBuffer* /*frameBuffer*/) {}
  // A texture on the texels of a single-sample `texture`, seen by shaders,
  // passes and copies in `format`: its sRGB or linear form (PIXEL_FORMAT_RGBA8_UNORM
  // for PIXEL_FORMAT_RGBA8_UNORM_SRGB, ...). It keeps the texels alive and
  // has the texture's description but for the format. Null when the device
  // cannot make it.
  virtual std::shared_ptr<Texture> CreateTextureView(const std::shared_ptr<Texture>& /*texture*/, uint32_t /*format*/) {
    return nullptr;
  }

  std::shared_ptr<FrameBuffer>& GetScreenFrameBuffer() { return screenFrameBuffer_; }
  void SetScreenFrameBuffer(const std::shared_ptr<FrameBuffer>& frameBuffer) { screenFrameBuffer_ = frameBuffer; }
  const std::shared_ptr<FrameBuffer>& GetLayerFrameBuffer() const { return layerFrameBuffer_; }

  std::shared_ptr<Mesh> GetCubeMesh();
  const std::shared_ptr<Mesh>& GetConeMesh() const { return coneMesh_; }
  void CreateBuiltinMeshes();

  std::shared_ptr<Texture> CreateTextureFromBitmap(const std::shared_ptr<BitmapBuffer>& bitmap);

  // Cached by the whole description; a failed creation is not cached.
  std::shared_ptr<Sampler> GetSampler(const SamplerDesc& desc);
  std::shared_ptr<RenderState> GetRenderState(const RenderStateDesc& desc);

  bool IsSampleCountSupported(uint32_t count) const { return count < 17 && sampleCountSupport_[count]; }
  uint8_t GetMaxColorAttachments() const { return maxColorAttachments_; }
  bool GetFormatCap(uint32_t format, uint32_t cap) const { return format < 28 && cap < 4 && formatCaps_[format][cap]; }
  // Whether the device runs on the CPU (a software rasteriser), as found
  // by QueryCaps.
  bool IsCpuDevice() const { return cpuDevice_; }
  // The side of the screen tiles the device rasterises each on one thread
  // (0: none), as found by QueryCaps. A frame drawn so that its densest
  // part does not fall into one such tile spreads over more threads.
  uint32_t GetRasterTileSize() const { return rasterTileSize_; }
  Context* GetOwner() const { return owner_; }

 protected:
  Context* owner_;
  std::shared_ptr<FrameBuffer> layerFrameBuffer_;
  std::shared_ptr<FrameBuffer> screenFrameBuffer_;
  bool sampleCountSupport_[17] = {};
  uint8_t maxColorAttachments_ = 8;
  bool formatCaps_[28][4] = {};
  bool cpuDevice_ = false;
  uint32_t rasterTileSize_ = 0;
  std::shared_ptr<Mesh> cubeMesh_;
  std::shared_ptr<Mesh> coneMesh_;
  std::map<SamplerDesc, std::shared_ptr<Sampler>, SamplerDescCompare> samplerCache_;
  std::map<RenderStateDesc, std::shared_ptr<RenderState>, RenderStateDescCompare> renderStateCache_;
};

// Constructs the Metal render context for `owner` into `out` (replacing what
// it held). Does not initialise it.
void CreateMetalRenderContext(Context* owner, std::unique_ptr<RenderContext>& out);

// Four vertices (x, y, z, u, v) of a rectangle given in normalised window
// coordinates (0 to 1, y down), as a triangle strip at depth 1.
std::vector<float> BuildScreenQuadVertices(float left, float right, float top, float bottom);
// A strip mesh over `vertices`, or over the full-window quad when null.
std::shared_ptr<Mesh> CreateScreenQuadMesh(RenderContext* context, const std::vector<float>* vertices);

}  // namespace brx
