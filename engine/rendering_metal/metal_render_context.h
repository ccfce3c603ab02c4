#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/rendering/render_context.h"
#include "engine/rendering/timer_query.h"
#include "engine/rendering_metal/metal_render_state.h"
#include "engine/rendering_metal/metal_types.h"
#include "platform/mtl.h"

namespace brx {

// What the render state and the program need to configure a draw on the open
// render encoder. The binding caches hold the objects they last bound, so an
// object cannot be freed and its address reused while it counts as bound.
// The implicit copy of the arrays below names its loop index __i0.
struct RenderEncoderState {  // NOLINT(bugprone-reserved-identifier)
  mtl::RenderCommandEncoderPtr encoder;
  mtl::RenderPipelineStatePtr lastPipeline;
  mtl::DepthStencilStatePtr lastDepthStencil;
  std::map<uint32_t, mtl::SamplerStatePtr> samplers[kShaderStageSlotCount];
  std::map<uint32_t, mtl::TexturePtr> textures[kShaderStageSlotCount];
  std::map<uint32_t, mtl::BufferPtr> buffers[kShaderStageSlotCount];

  // Forgets every binding. The cache entries stay, emptied (an empty entry
  // counts as unbound, as a missing one does), so the next pass binds the
  // same slots without allocating.
  void Reset() {
    encoder.reset();
    lastPipeline.reset();
    lastDepthStencil.reset();
    for (auto& stage : samplers) {
      for (auto& entry : stage) entry.second.reset();
    }
    for (auto& stage : textures) {
      for (auto& entry : stage) entry.second.reset();
    }
    for (auto& stage : buffers) {
      for (auto& entry : stage) entry.second.reset();
    }
  }
};

class MetalTimerQuery : public TimerQuery {
 public:
  bool IsReady() const override { return ready.load(std::memory_order_acquire) != 0; }
  double GetElapsedSeconds() const override { return elapsed.load(std::memory_order_acquire); }

  // Written by command-buffer handlers on platform threads.
  std::atomic<uint8_t> ready{0};
  std::atomic<double> start{0.0};
  std::atomic<double> end{0.0};
  std::atomic<double> elapsed{0.0};
};

// Device selection: the device at `index` when it names one, else the first
// whose name contains "Apple", else the first containing "Intel"; -1 when
// none applies (the caller then takes the system default).
int SelectDeviceIndex(const std::vector<std::string>& names, int32_t index);

class MetalRenderContext : public RenderContext {
 public:
  explicit MetalRenderContext(Context* owner);
  ~MetalRenderContext() override;

  // Set by the engine context from its init record before Init: a device
  // index (-1 lets the context choose) and an optional device to use instead.
  void SetDeviceSelection(int32_t index, const mtl::DevicePtr& device) {
    deviceIndex_ = index;
    presetDevice_ = device;
  }
  // Non-zero asks shaders to keep the vertex position invariant; taken at
  // each compilation.
  void SetInvariancePosition(uint8_t flag) { invariance_.store(flag, std::memory_order_relaxed); }
  uint8_t GetInvariancePosition() const { return invariance_.load(std::memory_order_relaxed); }

  uint32_t Init() override;
  uint32_t QueryCaps() override;
  void Uninit() override {}
  uint32_t AttachLayer(LayerHandle layer) override;
  std::shared_ptr<Mesh> CreateMesh() override;
  std::shared_ptr<Shader> CreateShader(uint8_t stage, const std::string& name, const std::string& entryPoint,
                                       const std::string& source) override;
  std::vector<std::shared_ptr<Texture>> CreateTexturesFromPixelBuffer(PixelBufferHandle buffer,
                                                                      const std::vector<uint32_t>& formats) override;
  std::shared_ptr<Texture> CreateTexture(const TextureDesc* desc, const ResourceData* data, uint32_t count) override;
  std::shared_ptr<RenderBuffer> CreateBuffer(uint32_t size, uint32_t usage, const ResourceData* data) override;
  std::shared_ptr<RenderBuffer> CreateConstantBuffer(uint32_t size, uint32_t usage) override;
  std::shared_ptr<RenderBuffer> CreateStructuredBuffer(uint32_t size, uint32_t usage,
                                                       const ResourceData* data) override;
  std::shared_ptr<RenderBuffer> CreateReadWriteBuffer(uint32_t size, uint32_t usage, const ResourceData* data) override;
  std::shared_ptr<RenderBuffer> CreateMorphTargetBuffer(uint32_t size, uint32_t usage,
                                                        const ResourceData* data) override;
  std::shared_ptr<RenderBuffer> CreateVertexBuffer(uint32_t size, uint32_t usage, const ResourceData* data) override;
  std::shared_ptr<RenderBuffer> CreateIndexBuffer(uint32_t size, uint32_t usage, const ResourceData* data) override;
  std::shared_ptr<RenderView> CreateRenderViewOfLevel(std::shared_ptr<Texture> texture, uint32_t level) override;
  std::shared_ptr<RenderView> CreateRenderView(std::shared_ptr<Texture> texture) override;
  std::shared_ptr<FrameBuffer> CreateFrameBuffer() override;
  std::shared_ptr<Program> CreateProgram() override;
  std::shared_ptr<TimerQuery> CreateTimerQuery() override;
  uint32_t BeginFrame() override;
  uint32_t EndFrame() override;
  uint32_t BeginRenderPass(const RenderPassInfo& info) override;
  uint32_t Draw(Program* program, const std::shared_ptr<Mesh>& mesh) override;
  void PreparePipelines(const std::vector<PlannedDraw>& draws, FrameBuffer* frameBuffer) override;
  std::shared_ptr<Texture> CreateTextureView(const std::shared_ptr<Texture>& texture, uint32_t format) override;
  // Waits for the pipelines PreparePipelines set building (building here
  // what no thread took) and keeps them in their states; the next draw, the
  // end of the pass or frame and the destructor call it first.
  void FinishPreparedPipelines();
  uint32_t EndRenderPass() override;
  void BeginComputePass(const RenderPassInfo& info) override;
  uint32_t Dispatch(Program* program, uint32_t x, uint32_t y, uint32_t z) override;
  void EndComputePass() override;
  uint32_t SynchronizeTexture(const std::shared_ptr<Texture>& texture) override;
  uint32_t CopyTexture(const std::shared_ptr<Texture>& source, const std::shared_ptr<Texture>& destination) override;
  void CommitWithoutWaiting() override;
  void BeginCapture() override;
  void EndCapture() override;
  void BeginTimerQuery(const std::shared_ptr<TimerQuery>& query) override;
  void EndTimerQuery(const std::shared_ptr<TimerQuery>& query) override;
  void SetConstantBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) override;
  void SetBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) override;
  void SetRWBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) override;
  void SetTexture(uint8_t stage, uint32_t index, Texture* texture, const char* name) override;
  void SetRWTexture(uint8_t stage, uint32_t index, Texture* texture, const char* name) override;
  void SetSampler(uint8_t stage, uint32_t index, Sampler* sampler, const char* name) override;
  std::shared_ptr<Sampler> CreateSampler(const SamplerDesc& desc) override;
  std::shared_ptr<RenderState> CreateRenderState(const RenderStateDesc& desc) override;

  mtl::CommandBufferPtr GetCommandBuffer();
  const mtl::DevicePtr& GetDevice() const { return device_; }
  RenderEncoderState& GetRenderEncoderState() { return encoderState_; }
  const mtl::ComputeCommandEncoderPtr& GetComputeEncoder() const { return computeEncoder_; }

  // Timings of the last frame (seconds) and status of the last completed
  // command buffer, written by the command-buffer handlers.
  double GetGpuTime() const { return stats_->gpuTime.load(); }
  double GetGpuFromKernelTime() const { return stats_->gpuFromKernelTime.load(); }
  double GetKernelTime() const { return stats_->kernelTime.load(); }
  mtl::CommandBufferStatus GetLastStatus() const { return stats_->status.load(); }
  mtl::Error GetLastError() const;

 private:
  // The vertex and pixel shaders of the draws that are not compiled yet,
  // compiled side by side (PreparePipelines' first step).
  // Builds prepared pipelines no thread has taken yet; run by the builders
  // and by FinishPreparedPipelines.
  void BuildPreparedPipelines();
  void CompileSideBySide(const std::vector<PlannedDraw>& draws);
  struct FrameStats {
    std::atomic<double> gpuTime{0.0};
    std::atomic<double> gpuFromKernelTime{0.0};
    std::atomic<double> kernelTime{0.0};
    std::atomic<mtl::CommandBufferStatus> status{mtl::CommandBufferStatus::NotEnqueued};
    std::mutex errorMutex;
    mtl::Error error;
  };

  template <typename T>
  std::shared_ptr<RenderBuffer> MakeBuffer(uint32_t size, uint32_t usage, const ResourceData* data);
  void CommitPending();

  int32_t deviceIndex_ = -1;
  mtl::DevicePtr presetDevice_;
  std::atomic<uint8_t> invariance_{0};
  mtl::DevicePtr device_;
  mtl::CommandQueuePtr queue_;
  mtl::CommandBufferPtr commandBuffer_;
  RenderEncoderState encoderState_;
  mtl::ComputeCommandEncoderPtr computeEncoder_;
  // Shared with the handlers, which may run after this context is gone.
  std::shared_ptr<FrameStats> stats_;
  // The last buffer committed without waiting for it, until a later frame's
  // wait covers it.
  mtl::CommandBufferPtr unfinished_;
  FrameBuffer* passFrameBuffer_ = nullptr;
  // Keeps the open pass's frame buffer alive while the pass is open.
  std::shared_ptr<FrameBuffer> passFrameBufferRef_;
  // Pipelines being built for the pass about to be drawn: the list is
  // filled before the builders start and not changed until they are joined;
  // each builder takes the next index.
  std::vector<std::pair<MetalRenderState*, MetalRenderState::PendingPipeline>> preparing_;
  std::vector<std::thread> builders_;
  std::atomic<size_t> nextBuild_{0};
};

}  // namespace brx
