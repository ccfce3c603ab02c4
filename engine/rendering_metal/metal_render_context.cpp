/*
 * Drives one Metal device and its queue: it makes the engine's GPU resources, records passes and
 * blits into a single command buffer made on demand, and submits it. After Init, a frame runs from
 * BeginFrame through passes and draws to EndFrame, which commits and blocks until the GPU is done.
 * Opening a pass or a blit first closes the pass that is open, as Metal allows one active encoder
 * per command buffer. Pipelines for planned draws can be built on helper threads, which are joined
 * before the next draw or the end of the pass. Handlers on the command buffer report into shared
 * stats.
 */
#include "engine/rendering_metal/metal_render_context.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/rendering/mesh.h"
#include "engine/rendering_metal/metal_framebuffer.h"
#include "engine/rendering_metal/metal_mesh.h"
#include "engine/rendering_metal/metal_program.h"
#include "engine/rendering_metal/metal_render_buffer.h"
#include "engine/rendering_metal/metal_render_state.h"
#include "engine/rendering_metal/metal_shader.h"
#include "engine/rendering_metal/metal_texture.h"
#include "engine/util/error_code.h"
#include "engine/util/parallel_for.h"
#include "engine/util/timer.h"

namespace brx {

namespace {
// Threads that build the pipelines a pass is about to draw with; the
// driver compiles each on the thread that asks for it.
constexpr size_t kMaxPipelineThreads = 8;

// Each constant passes its own last number to MakeError, so callers can tell failures of the same
// category apart. Keep the numbers distinct when adding one.
constexpr uint32_t kErrNoDevice = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderContext, 106);
constexpr uint32_t kErrNoQueue = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderContext, 115);
constexpr uint32_t kErrAttachNullLayer = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 160);
// There is no window system to present to on this platform.
constexpr uint32_t kErrAttachLayerNotSupported = MakeError(BRX_ERR_NOT_SUPPORT, src::kMetalRenderContext, 161);
constexpr uint32_t kErrSyncNullTexture = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 447);
constexpr uint32_t kErrSyncNoCommandBuffer = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderContext, 449);
constexpr uint32_t kErrCopyNullTexture = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 470);
constexpr uint32_t kErrCopyNoCommandBuffer = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderContext, 472);
constexpr uint32_t kErrBeginFrameNotInit = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderContext, 510);
constexpr uint32_t kErrBeginFrameNoCommandBuffer = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderContext, 515);
constexpr uint32_t kErrEndFrameNoCommandBuffer = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderContext, 548);
constexpr uint32_t kErrFrameFailed = MakeError(BRX_ERR_SYSTEM_ERROR, src::kMetalRenderContext, 587);
constexpr uint32_t kErrPassNoFrameBuffer = MakeError(BRX_ERR_INVALID_DATA, src::kMetalRenderContext, 599);
constexpr uint32_t kErrPassNoDescriptor = MakeError(BRX_ERR_INVALID_DATA, src::kMetalRenderContext, 608);
constexpr uint32_t kErrPassNoEncoder = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderContext, 614);
constexpr uint32_t kErrDrawOutsidePass = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderContext, 640);
constexpr uint32_t kErrDrawNullArgument = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 642);
// The technique gave the mesh no render state for this draw.
constexpr uint32_t kErrDrawNoRenderState = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderContext, 652);
constexpr uint32_t kErrDispatchNullProgram = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 714);
constexpr uint32_t kErrDispatchNoComputeShader = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 737);

bool Contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// The downcast is unchecked: the buffer must be non-null and made by this backend. The returned
// reference points into the buffer object and must not outlive it.
const mtl::BufferPtr& PlatformBuffer(RenderBuffer* buffer) {
  return static_cast<MetalRenderBuffer*>(buffer)->GetMTLBuffer();
}
// Bindings and the source side of blits go through here; the destination of a copy takes
// GetMTLTexture instead.
const mtl::TexturePtr& PlatformTexture(Texture* texture) {
  return static_cast<MetalTexture*>(texture)->GetReadableTexture();
}
}  // namespace

// An index within range wins outright. Otherwise each word is searched over the whole list before
// the next word is tried, so the word matters more than the position: {"Intel X", "Apple Y"} with
// index -1 gives 1. With no match the result is -1, and Init turns to the system default device.
int SelectDeviceIndex(const std::vector<std::string>& names, int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < names.size()) return index;
  for (const char* word : {"Apple", "Intel"}) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (Contains(names[i], word)) return static_cast<int>(i);
    }
  }
  return -1;
}

MetalRenderContext::MetalRenderContext(Context* owner) : RenderContext(owner), stats_(std::make_shared<FrameStats>()) {}

// The order matters. Builder threads work on entries of preparing_, so they are joined first. The
// wait then lets the handlers finish with their plain pointer to the stats. Encoders go before the
// command buffer, queue and device they came from.
MetalRenderContext::~MetalRenderContext() {
  FinishPreparedPipelines();
  // A buffer committed without waiting still reports into stats_.
  if (unfinished_) unfinished_->waitUntilCompleted();
  encoderState_.Reset();
  computeEncoder_.reset();
  commandBuffer_.reset();
  queue_.reset();
  device_.reset();
}

// Completed handlers write the error from a thread of Metal's own, so it is copied out under the
// lock. Every completed buffer that BeginFrame set up overwrites it, so it describes the latest
// buffer and not the first failure.
mtl::Error MetalRenderContext::GetLastError() const {
  std::lock_guard<std::mutex> lock(stats_->errorMutex);
  return stats_->error;
}

// A preset device overrides the one picked from the list, and the system default is asked for when
// neither exists. The members are assigned once the queue has been made, so a failure up to that
// point leaves any earlier device and queue in place.
uint32_t MetalRenderContext::Init() {
  std::vector<mtl::DevicePtr> devices = mtl::CopyAllDevices();
  std::vector<std::string> names;
  // A null device still adds an empty name, which keeps positions in names equal to positions in
  // devices.
  for (const auto& d : devices) names.push_back(d ? d->name() : std::string());
  const int chosen = SelectDeviceIndex(names, deviceIndex_);
  mtl::DevicePtr device = chosen >= 0 ? devices[static_cast<size_t>(chosen)] : nullptr;
  if (presetDevice_) device = presetDevice_;
  if (!device) device = mtl::CreateSystemDefaultDevice();
  if (!device) return kErrNoDevice;
  mtl::CommandQueuePtr queue = device->newCommandQueue();
  if (!queue) return kErrNoQueue;
  device_ = std::move(device);
  queue_ = std::move(queue);
  return QueryCaps();
}

// Also works without a device: no sample count is then supported, and the format capabilities come
// from the engine's table alone.
uint32_t MetalRenderContext::QueryCaps() {
  for (bool& s : sampleCountSupport_) s = false;
  if (device_) {
    // Indexed by the sample count itself, so the array must reach index 16; counts in between,
    // such as 3, stay false.
    for (uint32_t n : {1u, 2u, 4u, 8u, 16u}) sampleCountSupport_[n] = device_->supportsTextureSampleCount(n);
  }
  maxColorAttachments_ = 8;
  cpuDevice_ = device_ && device_->isCpuDevice();
  rasterTileSize_ = device_ ? device_->rasterTileSize() : 0;
  for (uint32_t format = 0; format < 28; ++format) {
    // The table says what the engine may use a format for; a device that
    // cannot do it on this platform takes the capability away.
    mtl::PixelFormatSupport support;
    const mtl::PixelFormat pf = ToMTLPixelFormat(format);
    if (device_ && pf != mtl::PixelFormat::Invalid) support = device_->pixelFormatSupport(pf);
    // The order must match the cap index given to GetPixelFormatCaps: 0 filter, 1 shader write, 2
    // render target, 3 multisample. Each entry also requires that the format is supported at all.
    const bool device[4] = {support.supported && support.filter, support.supported && support.shaderWrite,
                            support.supported && support.renderTarget, support.supported && support.msaa};
    for (uint32_t cap = 0; cap < 4; ++cap) {
      formatCaps_[format][cap] = GetPixelFormatCaps(format, cap) && (!device_ || device[cap]);
    }
  }
  return 0;
}

uint32_t MetalRenderContext::AttachLayer(LayerHandle layer) {
  if (!layer) return kErrAttachNullLayer;
  return kErrAttachLayerNotSupported;
}

// Running out of memory becomes a null result here and in the other single-object creators, so
// callers test for null instead of catching bad_alloc. Other exceptions pass through.
std::shared_ptr<Mesh> MetalRenderContext::CreateMesh() {
  try {
    return std::make_shared<MetalMesh>(owner_, this);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<Shader> MetalRenderContext::CreateShader(uint8_t stage, const std::string& name,
                                                         const std::string& entryPoint, const std::string& source) {
  try {
    auto shader = std::make_shared<MetalShader>(owner_, this, stage, name, entryPoint);
    // An empty source skips this step and the shader object is still returned, without text.
    if (!source.empty()) shader->SetSource(source.data(), static_cast<int64_t>(source.size()));
    return shader;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Wraps the textures the device makes over the pixel buffer, one wrapper per texture returned. If
// memory runs out midway, the wrappers made so far are dropped, so the caller gets an empty list
// and not part of one.
std::vector<std::shared_ptr<Texture>> MetalRenderContext::CreateTexturesFromPixelBuffer(
    PixelBufferHandle buffer, const std::vector<uint32_t>& formats) {
  std::vector<std::shared_ptr<Texture>> out;
  if (!buffer || !device_) return out;
  try {
    std::vector<mtl::PixelFormat> pfs;
    for (uint32_t f : formats) pfs.push_back(ToMTLPixelFormat(f));
    mtl::Error error;
    for (const mtl::TexturePtr& t :
         device_->newTexturesFromPixelBuffer(static_cast<mtl::PixelBufferRef>(buffer), pfs, &error)) {
      out.push_back(std::make_shared<MetalTexture>(owner_, this, t));
    }
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  return out;
}

std::shared_ptr<Texture> MetalRenderContext::CreateTexture(const TextureDesc* desc, const ResourceData* data,
                                                           uint32_t count) {
  if (!desc) return nullptr;
  try {
    auto texture = std::make_shared<MetalTexture>(owner_, this, *desc);
    // A texture that fails to initialise is released here, so the caller never holds a half-made
    // one.
    if (texture->Init(data, count) != 0) return nullptr;
    return texture;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Gives the same storage a second pixel format. A texture with a separate resolve texture is
// refused, because the wrapper receives just one platform texture and would have no resolve
// counterpart.
std::shared_ptr<Texture> MetalRenderContext::CreateTextureView(const std::shared_ptr<Texture>& texture,
                                                               uint32_t format) {
  auto* source = static_cast<MetalTexture*>(texture.get());
  if (!source || !source->GetMTLTexture() || source->GetResolveTexture()) return nullptr;
  try {
    mtl::TexturePtr view = source->GetMTLTexture()->newTextureViewWithPixelFormat(ToMTLPixelFormat(format));
    if (!view) return nullptr;
    TextureDesc desc = texture->GetDesc();
    desc.format = format;
    // Init is not called on the wrapper: the storage already exists, and the view is simply handed
    // over. The copied description differs from the source's in format alone.
    auto wrapped = std::make_shared<MetalTexture>(owner_, this, desc);
    wrapped->SetMTLTexture(view);
    return wrapped;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Shared path of the buffer creators below: construct, initialise, and return null if either step
// fails. They all use MetalRenderBuffer, so the usage flags from the caller are what tells one
// kind from another.
template <typename T>
std::shared_ptr<RenderBuffer> MetalRenderContext::MakeBuffer(uint32_t size, uint32_t usage, const ResourceData* data) {
  try {
    auto buffer = std::make_shared<T>(owner_, this, size, usage);
    if (buffer->Init(data) != 0) return nullptr;
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<RenderBuffer> MetalRenderContext::CreateBuffer(uint32_t size, uint32_t usage,
                                                               const ResourceData* data) {
  return MakeBuffer<MetalRenderBuffer>(size, usage, data);
}
std::shared_ptr<RenderBuffer> MetalRenderContext::CreateConstantBuffer(uint32_t size, uint32_t usage) {
  // There is no initial data for a constant buffer; its contents arrive later through Update.
  return MakeBuffer<MetalRenderBuffer>(size, usage, nullptr);
}
std::shared_ptr<RenderBuffer> MetalRenderContext::CreateStructuredBuffer(uint32_t size, uint32_t usage,
                                                                         const ResourceData* data) {
  return MakeBuffer<MetalRenderBuffer>(size, usage, data);
}
std::shared_ptr<RenderBuffer> MetalRenderContext::CreateReadWriteBuffer(uint32_t size, uint32_t usage,
                                                                        const ResourceData* data) {
  return MakeBuffer<MetalRenderBuffer>(size, usage, data);
}
std::shared_ptr<RenderBuffer> MetalRenderContext::CreateMorphTargetBuffer(uint32_t size, uint32_t usage,
                                                                          const ResourceData* data) {
  return MakeBuffer<MetalRenderBuffer>(size, usage, data);
}
std::shared_ptr<RenderBuffer> MetalRenderContext::CreateVertexBuffer(uint32_t size, uint32_t usage,
                                                                     const ResourceData* data) {
  return MakeBuffer<MetalRenderBuffer>(size, usage, data);
}
std::shared_ptr<RenderBuffer> MetalRenderContext::CreateIndexBuffer(uint32_t size, uint32_t usage,
                                                                    const ResourceData* data) {
  return MakeBuffer<MetalRenderBuffer>(size, usage, data);
}

std::shared_ptr<RenderView> MetalRenderContext::CreateRenderViewOfLevel(std::shared_ptr<Texture> texture,
                                                                        uint32_t level) {
  // A description with 0 mip levels counts as having 1. So with mipLevels 0 or 1, level 0 is
  // accepted and level 1 gives null; with 4, levels 0 to 3 are accepted.
  if (!texture || level >= std::max<uint32_t>(texture->GetDesc().mipLevels, 1)) return nullptr;
  try {
    return std::make_shared<MetalRenderView>(owner_, texture, level);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<RenderView> MetalRenderContext::CreateRenderView(std::shared_ptr<Texture> texture) {
  return CreateRenderViewOfLevel(std::move(texture), 0);
}

std::shared_ptr<FrameBuffer> MetalRenderContext::CreateFrameBuffer() {
  try {
    return std::make_shared<MetalFrameBuffer>(owner_, this);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<Program> MetalRenderContext::CreateProgram() {
  try {
    return std::make_shared<MetalProgram>(owner_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<TimerQuery> MetalRenderContext::CreateTimerQuery() {
  try {
    return std::make_shared<MetalTimerQuery>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<Sampler> MetalRenderContext::CreateSampler(const SamplerDesc& desc) {
  try {
    auto sampler = std::make_shared<MetalSampler>(owner_, this, desc);
    // The constructor cannot return an error, so a missing platform sampler is checked for
    // afterwards and turned into null.
    if (!sampler->GetMTLSampler()) return nullptr;
    return sampler;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<RenderState> MetalRenderContext::CreateRenderState(const RenderStateDesc& desc) {
  try {
    return std::make_shared<MetalRenderState>(owner_, this, desc);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Makes the command buffer on first need, so recording also works outside BeginFrame and after
// CommitPending has taken the previous buffer. A buffer made that way has neither the label nor
// the stats handlers. The result is null before Init has set the queue.
mtl::CommandBufferPtr MetalRenderContext::GetCommandBuffer() {
  if (!commandBuffer_ && queue_) commandBuffer_ = queue_->commandBuffer();
  return commandBuffer_;
}

// If a command buffer is already pending it is reused, so work recorded before this call belongs
// to the frame. The handlers are added here because Metal accepts them only before commit.
uint32_t MetalRenderContext::BeginFrame() {
  if (!device_ || !queue_) return kErrBeginFrameNotInit;
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!cb) return kErrBeginFrameNoCommandBuffer;
  static const std::string kLabel = "brx.CommandBuffer";
  cb->setLabel(kLabel);
  // A plain pointer keeps the handlers small enough to be stored without
  // allocating; the stats outlive every buffer that reports into them (see
  // the destructor).
  FrameStats* stats = stats_.get();
  // Handlers run on threads of Metal's own, which is why the times go through atomic stores. On
  // systems older than 10.15 the times are not read and the stats keep their earlier values.
  cb->addScheduledHandler([stats](mtl::CommandBuffer& buffer) {
    if (mtl::IsOperatingSystemAtLeastVersion({10, 15, 0})) {
      stats->kernelTime.store(buffer.kernelEndTime() - buffer.kernelStartTime());
    }
  });
  cb->addCompletedHandler([stats](mtl::CommandBuffer& buffer) {
    stats->status.store(buffer.status());
    {
      // The error is an object and not an atomic like its neighbours, so it shares a mutex with
      // GetLastError and EndFrame.
      std::lock_guard<std::mutex> lock(stats->errorMutex);
      stats->error = buffer.error();
    }
    if (mtl::IsOperatingSystemAtLeastVersion({10, 15, 0})) {
      stats->gpuTime.store(buffer.GPUEndTime() - buffer.GPUStartTime());
      // Measured from the start of the kernel's work, so it includes any gap before the GPU
      // begins. With kernel start 1.000, GPU start 1.004 and GPU end 1.010, gpuTime is 0.006 and
      // this is 0.010.
      stats->gpuFromKernelTime.store(buffer.GPUEndTime() - buffer.kernelStartTime());
    }
  });
  return 0;
}

// Closes open passes, presents or synchronises the screen, commits and waits. The CPU therefore
// stalls for the GPU each frame, and in return results can be read back as soon as this returns 0.
uint32_t MetalRenderContext::EndFrame() {
  FinishPreparedPipelines();
  // A pass left open is closed here, so its work is part of this frame.
  if (encoderState_.encoder || passFrameBuffer_) EndRenderPass();
  if (computeEncoder_) EndComputePass();
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!cb) return kErrEndFrameNoCommandBuffer;
  auto* layerFb = static_cast<MetalFrameBuffer*>(layerFrameBuffer_.get());
  // A drawable has to be scheduled for presentation before the commit. Without one, the screen
  // framebuffer's first color texture is synchronised instead, if it was created for CPU reading.
  if (layerFb && layerFb->GetDrawable()) {
    cb->presentDrawable(layerFb->GetDrawable());
  } else if (screenFrameBuffer_) {
    std::shared_ptr<RenderView> view = screenFrameBuffer_->GetColorAttachment(0);
    const std::shared_ptr<Texture> texture = view ? view->GetTexture() : nullptr;
    if (texture && (texture->GetDesc().usage & USAGE_CPU_READ)) {
      // This records into the same buffer as cb, since GetCommandBuffer keeps returning it until
      // the member is cleared below. It must therefore come before the commit.
      if (uint32_t err = SynchronizeTexture(texture)) return err;
    }
  }
  cb->commit();
  cb->waitUntilCompleted();
  if (unfinished_) {
    unfinished_->waitUntilCompleted();  // committed before this one: already done
    unfinished_.reset();
  }
  const mtl::CommandBufferStatus status = cb->status();
  // A committed buffer cannot be recorded into again; clearing the member makes the next
  // GetCommandBuffer start a new one. The local cb keeps the old one alive for the error below.
  commandBuffer_.reset();
  if (status == mtl::CommandBufferStatus::Error) {
    std::lock_guard<std::mutex> lock(stats_->errorMutex);
    // Stored here as well because a buffer created after a commit in mid-frame has no completed
    // handler to do it.
    stats_->error = cb->error();
    return kErrFrameFailed;
  }
  return 0;
}

// Closes any open pass, then checks everything before touching the pass members, so a failed call
// leaves no pass open. On success Draw and the render-stage setters work on the new encoder until
// EndRenderPass.
uint32_t MetalRenderContext::BeginRenderPass(const RenderPassInfo& info) {
  if (encoderState_.encoder || passFrameBuffer_) EndRenderPass();
  if (computeEncoder_) EndComputePass();
  if (!info.frameBuffer) return kErrPassNoFrameBuffer;
  FrameBuffer* fb = info.frameBuffer.get();
  // Done before the descriptor is fetched, so the descriptor is taken from a framebuffer whose
  // multisample textures are up to date.
  if (uint32_t err = fb->UpdateMultisampleTextures()) return err;
  const mtl::RenderPassDescriptor* desc = static_cast<MetalFrameBuffer*>(fb)->GetRenderPassDescriptor();
  if (!desc) return kErrPassNoDescriptor;
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  mtl::RenderCommandEncoderPtr encoder = cb ? cb->renderCommandEncoderWithDescriptor(*desc) : nullptr;
  if (!encoder) {
    // EndRenderPass normally does this, but the pass has not been recorded as open yet, so nothing
    // else would unbind the framebuffer.
    fb->Unbind();
    return kErrPassNoEncoder;
  }
  encoder->setLabel(info.name);
  // An unset viewport covers the whole target rather than nothing.
  const Viewport effective = fb->GetEffectiveViewport();
  mtl::Viewport vp;
  vp.originX = effective.x;
  vp.originY = effective.y;
  vp.width = effective.width;
  vp.height = effective.height;
  vp.znear = 0.0;
  vp.zfar = 1.0;
  // A viewport with no area is not passed on; the encoder then keeps Metal's default, which covers
  // the whole target.
  if (vp.width > 0 && vp.height > 0) encoder->setViewport(vp);
  // A new encoder has nothing bound. If the cached bindings of the last pass survived, the setters
  // would take an equal resource as already bound and skip a call this encoder needs.
  encoderState_.Reset();
  encoderState_.encoder = std::move(encoder);
  passFrameBuffer_ = fb;
  // Keeps the framebuffer alive until the pass ends; passFrameBuffer_ is a plain pointer to the
  // same object.
  passFrameBufferRef_ = info.frameBuffer;
  return 0;
}

// Runs in a fixed order: compile the program, apply the render state, bind the resources, draw the
// mesh. The first step that fails supplies the result and the later ones are skipped. The mesh
// must already carry its current render state.
uint32_t MetalRenderContext::Draw(Program* program, const std::shared_ptr<Mesh>& mesh) {
  // Testing the list alone is enough, because builders are started only for listed pipelines.
  // After the first draw the list is empty and this costs almost nothing.
  if (!preparing_.empty()) FinishPreparedPipelines();
  if (!encoderState_.encoder) return kErrDrawOutsidePass;
  if (!program || !mesh) return kErrDrawNullArgument;
  encoderState_.encoder->pushDebugGroup("brxRender");
  uint32_t err = 0;
  auto* metalProgram = static_cast<MetalProgram*>(program);
  auto* metalMesh = static_cast<MetalMesh*>(mesh.get());
  auto* state = static_cast<MetalRenderState*>(mesh->GetCurrentRenderState().get());
  if ((err = metalProgram->Compile()) == 0) {
    if (!state) {
      err = kErrDrawNoRenderState;
    } else if ((err = state->Apply(encoderState_, program, metalMesh, passFrameBuffer_)) == 0 &&
               (err = metalProgram->BindGraphics(&encoderState_)) == 0) {
      err = metalMesh->Draw(encoderState_.encoder, metalProgram->GetShader(SHADER_STAGE_VS));
    }
  }
  // Reached whether or not a step failed, so each pushed debug group is popped.
  encoderState_.encoder->popDebugGroup();
  return err;
}

// Compiles the vertex and pixel shaders of the planned draws in parallel and returns when
// ParallelFor does. PreparePipelines then calls Compile on each program one after another, with
// the shaders already compiled where that succeeded.
void MetalRenderContext::CompileSideBySide(const std::vector<PlannedDraw>& draws) {
  // Gives null for a missing program, a missing stage or a shader that is already compiled, so
  // callers need one test for all three.
  auto uncompiled = [](const PlannedDraw& draw, uint8_t stage) -> MetalShader* {
    MetalShader* shader = draw.program ? static_cast<MetalProgram*>(draw.program)->GetMetalShader(stage) : nullptr;
    return shader && !shader->IsCompiled() ? shader : nullptr;
  };
  // Once every shader is compiled (every frame after the first) this is a
  // look at each draw and nothing more.
  const bool any = std::any_of(draws.begin(), draws.end(), [&](const PlannedDraw& draw) {
    return uncompiled(draw, SHADER_STAGE_VS) || uncompiled(draw, SHADER_STAGE_PS);
  });
  if (!any) return;
  std::vector<MetalShader*> shaders;
  for (const PlannedDraw& draw : draws) {
    for (const uint8_t stage : {SHADER_STAGE_VS, SHADER_STAGE_PS}) {
      MetalShader* shader = uncompiled(draw, stage);
      // Draws often share shaders, and two threads must not compile the same object at once, so
      // duplicates are dropped. Three draws with one common vertex shader and three pixel shaders
      // give 4 entries.
      if (shader && std::find(shaders.begin(), shaders.end(), shader) == shaders.end()) shaders.push_back(shader);
    }
  }
  // Each shader is compiled on one thread; one that fails stays uncompiled,
  // and its draw compiles it again and fails there, as it always has.
  ParallelFor(shaders.size(), kMaxPipelineThreads, [&](size_t i) {
    try {
      shaders[i]->Compile();
    } catch (...) {
    }
  });
}

// Lists the distinct pipelines the draws will need, starts threads to build them and returns
// without waiting. The builders read preparing_ without a lock, so the list must not change while
// they run; that is why the previous batch is finished first.
void MetalRenderContext::PreparePipelines(const std::vector<PlannedDraw>& draws, FrameBuffer* frameBuffer) {
  FinishPreparedPipelines();
  try {
    CompileSideBySide(draws);
    for (const PlannedDraw& draw : draws) {
      if (!draw.program || !draw.mesh || !draw.state) continue;
      // The draw compiles the program first as well; one that does not
      // compile now is compiled (and fails) again there.
      if (static_cast<MetalProgram*>(draw.program)->Compile() != 0) continue;
      auto* state = static_cast<MetalRenderState*>(draw.state);
      MetalRenderState::PendingPipeline planned;
      if (!state->Prepare(draw.program, draw.mesh, frameBuffer, planned)) continue;
      // An entry repeats another only if both the state object and the pipeline match. Two states
      // that want equal pipelines keep an entry each, since each state adopts its own result.
      const bool again = std::any_of(preparing_.begin(), preparing_.end(), [&](const auto& p) {
        return p.first == state && MetalRenderState::SamePipeline(p.second, planned);
      });
      if (!again) preparing_.emplace_back(state, std::move(planned));
    }
    // Built while the pass begins (its targets are made then); the first
    // draw waits for them.
    nextBuild_.store(0);
    // Never more threads than pipelines. On a machine with 12 hardware threads, 3 pipelines get 3
    // threads and 20 get 8; an empty list starts none.
    const size_t threads = std::min({preparing_.size(), kMaxPipelineThreads, HardwareThreads()});
    builders_.reserve(threads);
    // If a thread cannot be started, those already running stay in builders_ and are joined later,
    // and the thread that finishes the batch builds what they leave.
    while (builders_.size() < threads) {
      builders_.emplace_back([this] { BuildPreparedPipelines(); });
    }
  } catch (const std::bad_alloc&) {
    // What was listed is built by FinishPreparedPipelines; the draws build
    // the rest.
  } catch (const std::system_error&) {
  }
}

// Run by the builder threads and by the finishing thread alike. The atomic increment gives each
// index to one thread only. With 3 entries and 2 threads, they take 0 and 1, whichever is free
// first takes 2, and the next indices, 3 and 4, end both loops.
void MetalRenderContext::BuildPreparedPipelines() {
  for (size_t i = nextBuild_++; i < preparing_.size(); i = nextBuild_++) MetalRenderState::Build(preparing_[i].second);
}

// Helps with the remaining builds, waits for the threads and hands each result to its render
// state. With nothing pending it returns at once, so it can be called wherever a batch might be
// open.
void MetalRenderContext::FinishPreparedPipelines() {
  if (preparing_.empty() && builders_.empty()) return;
  // This thread builds whatever no builder has taken yet.
  BuildPreparedPipelines();
  // The index counter running out does not mean the work is done: a builder may still be filling
  // its last entry. Joining must come before Adopt reads the entries.
  for (std::thread& builder : builders_) builder.join();
  builders_.clear();
  for (auto& [state, planned] : preparing_) state->Adopt(planned);
  preparing_.clear();
}

// Each step checks for itself, so this also works when only part of a pass is open or none is.
// Prepared pipelines that no draw asked for are still finished and adopted here, and encoding ends
// before the framebuffer is unbound.
uint32_t MetalRenderContext::EndRenderPass() {
  FinishPreparedPipelines();
  if (encoderState_.encoder) encoderState_.encoder->endEncoding();
  encoderState_.Reset();
  if (passFrameBuffer_) passFrameBuffer_->Unbind();
  passFrameBuffer_ = nullptr;
  passFrameBufferRef_.reset();
  return 0;
}

// Reports no error: if no encoder can be made, computeEncoder_ stays null, and the setters ignore
// bindings for the compute stage.
void MetalRenderContext::BeginComputePass(const RenderPassInfo& info) {
  if (encoderState_.encoder || passFrameBuffer_) EndRenderPass();
  if (computeEncoder_) EndComputePass();
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!cb) return;
  computeEncoder_ = cb->computeCommandEncoder();
  if (computeEncoder_) computeEncoder_->setLabel(info.name);
}

// The arguments count threadgroups, not threads. With 4, 4, 1 and a group size of 8, 8, 1, the
// kernel runs over a grid of 32 by 32 by 1 threads. As in Draw, the first error skips the dispatch
// and the debug group is still popped.
uint32_t MetalRenderContext::Dispatch(Program* program, uint32_t x, uint32_t y, uint32_t z) {
  if (!program) return kErrDispatchNullProgram;
  const mtl::ComputeCommandEncoderPtr encoder = computeEncoder_;
  if (encoder) encoder->pushDebugGroup("brxCompute");
  auto* metalProgram = static_cast<MetalProgram*>(program);
  uint32_t err = metalProgram->Compile();
  if (!err) err = metalProgram->BindCompute(encoder);
  MetalShader* cs = metalProgram->GetMetalShader(SHADER_STAGE_CS);
  if (!err && !cs) err = kErrDispatchNoComputeShader;
  if (!err) {
    uint32_t tx = 0, ty = 0, tz = 0;
    cs->GetThreadGroupSize(tx, ty, tz);
    mtl::Size threads{tx, ty, tz};
    // A single zero dimension is enough to discard the technique's size; the two sources are not
    // mixed.
    if (tx == 0 || ty == 0 || tz == 0) {
      // Not given by the technique: the size the kernel declares.
      threads = cs->GetComputePipeline()->threadgroupSize();
    }
    encoder->dispatchThreadgroups(mtl::Size{x, y, z}, threads);
  }
  if (encoder) encoder->popDebugGroup();
  return err;
}

void MetalRenderContext::EndComputePass() {
  if (computeEncoder_) computeEncoder_->endEncoding();
  computeEncoder_.reset();
}

// Records the copy from GPU to CPU but does not run it. The CPU sees the new contents only after
// the command buffer has completed, for example when EndFrame returns. Textures without CPU read
// usage count as success with nothing recorded.
uint32_t MetalRenderContext::SynchronizeTexture(const std::shared_ptr<Texture>& texture) {
  if (!texture) return kErrSyncNullTexture;
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!cb) return kErrSyncNoCommandBuffer;
  if (!(texture->GetDesc().usage & USAGE_CPU_READ)) return 0;
  const mtl::TexturePtr& source = PlatformTexture(texture.get());
  // Only managed textures have a CPU copy to bring up to date; private ones
  // cannot be synchronised and shared ones need not be.
  if (!source || source->storageMode() != mtl::StorageMode::Managed) return 0;
  // A blit ends whatever encoder is open; close passes first so their state
  // here stays true.
  if (encoderState_.encoder || passFrameBuffer_) EndRenderPass();
  if (computeEncoder_) EndComputePass();
  mtl::BlitCommandEncoderPtr blit = cb->blitCommandEncoder();
  if (!blit) return kErrSyncNoCommandBuffer;
  // Covers slice 0 and mip level 0; other levels of the CPU copy are left as they were.
  blit->synchronizeTexture(source, 0, 0);
  blit->endEncoding();
  return 0;
}

// Only records the copy, so both textures change hands with the GPU in command order: work
// recorded before this call is seen by the copy, and work after it sees the result. An open pass
// is ended and is not reopened.
uint32_t MetalRenderContext::CopyTexture(const std::shared_ptr<Texture>& source,
                                         const std::shared_ptr<Texture>& destination) {
  if (!source || !destination) return kErrCopyNullTexture;
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!cb) return kErrCopyNoCommandBuffer;
  if (encoderState_.encoder || passFrameBuffer_) EndRenderPass();
  if (computeEncoder_) EndComputePass();
  mtl::BlitCommandEncoderPtr blit = cb->blitCommandEncoder();
  if (!blit) return kErrCopyNoCommandBuffer;
  const mtl::TexturePtr& src = PlatformTexture(source.get());
  const mtl::TexturePtr& dst = static_cast<MetalTexture*>(destination.get())->GetMTLTexture();
  // The call for whole textures needs 10.15. The older path names its region and copies slice 0 at
  // mip level 0, in the size of the source, so the destination must be at least that large.
  if (mtl::IsOperatingSystemAtLeastVersion({10, 15, 0})) {
    blit->copyFromTexture(src, dst);
  } else {
    blit->copyFromTexture(src, 0, 0, mtl::Origin{0, 0, 0}, mtl::Size{src->width(), src->height(), src->depth()}, dst, 0,
                          0, mtl::Origin{0, 0, 0});
  }
  blit->endEncoding();
  return 0;
}

void MetalRenderContext::CommitWithoutWaiting() { CommitPending(); }

// Submits what has been recorded so far and returns without waiting; with no command buffer it
// does nothing. Passes are closed first because Metal does not accept a commit while an encoder is
// open.
void MetalRenderContext::CommitPending() {
  if (!commandBuffer_) return;
  if (encoderState_.encoder || passFrameBuffer_) EndRenderPass();
  if (computeEncoder_) EndComputePass();
  commandBuffer_->commit();
  // The move empties commandBuffer_, so later recording starts a new buffer. Only the newest
  // commit is kept for EndFrame or the destructor to wait on; buffers of one queue run in the
  // order they were committed.
  unfinished_ = std::move(commandBuffer_);
}

void MetalRenderContext::BeginCapture() {
  // Work recorded earlier goes out first, so the capture begins with a fresh command buffer.
  CommitPending();
  mtl::CaptureManager::sharedCaptureManager().startCaptureWithDevice(device_);
}

void MetalRenderContext::EndCapture() {
  // Committed before the capture stops, so that the work recorded during it is included.
  CommitPending();
  mtl::CaptureManager::sharedCaptureManager().stopCapture();
}

// The start time is taken from the CPU clock when the command buffer is scheduled, not at the
// point of this call among the commands. A query therefore measures at least a whole command
// buffer, and two if a commit falls between begin and end.
void MetalRenderContext::BeginTimerQuery(const std::shared_ptr<TimerQuery>& query) {
  auto metalQuery = std::dynamic_pointer_cast<MetalTimerQuery>(query);
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!metalQuery || !cb) return;
  // A weak reference lets the caller drop the query before the handler runs; the handler then does
  // nothing.
  std::weak_ptr<MetalTimerQuery> weak = metalQuery;
  cb->addScheduledHandler([weak](mtl::CommandBuffer&) {
    if (auto q = weak.lock()) q->start.store(NowSeconds(), std::memory_order_release);
  });
}

void MetalRenderContext::EndTimerQuery(const std::shared_ptr<TimerQuery>& query) {
  auto metalQuery = std::dynamic_pointer_cast<MetalTimerQuery>(query);
  mtl::CommandBufferPtr cb = GetCommandBuffer();
  if (!metalQuery || !cb) return;
  std::weak_ptr<MetalTimerQuery> weak = metalQuery;
  cb->addCompletedHandler([weak](mtl::CommandBuffer&) {
    if (auto q = weak.lock()) {
      const double end = NowSeconds();
      q->end.store(end, std::memory_order_release);
      // A start of 5.000 and an end of 5.016 give 0.016 seconds.
      q->elapsed.store(end - q->start.load(std::memory_order_acquire), std::memory_order_release);
      // Stored last and with release order, so a reader that sees 1 through an acquire load also
      // sees the end and elapsed times.
      q->ready.store(1, std::memory_order_release);
    }
  });
}

// Constant and read-write buffers share Metal's one buffer table per stage, so setting either kind
// at an index replaces the other there.
void MetalRenderContext::SetConstantBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) {
  SetBuffer(stage, index, buffer, name);
}

void MetalRenderContext::SetRWBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char* name) {
  SetBuffer(stage, index, buffer, name);
}

// A null buffer is ignored and the earlier binding stays. Vertex and pixel bindings need an open
// render pass and are cached for its length; compute bindings go to the compute encoder every
// time. A binding with no matching encoder is dropped, so begin the pass first.
void MetalRenderContext::SetBuffer(uint8_t stage, uint32_t index, RenderBuffer* buffer, const char*) {
  if (!buffer) return;
  const mtl::BufferPtr& b = PlatformBuffer(buffer);
  if (stage == SHADER_STAGE_VS || stage == SHADER_STAGE_PS) {
    if (!encoderState_.encoder) return;
    mtl::BufferPtr& cached = encoderState_.buffers[stage][index];
    // Platform buffers are compared, not their wrappers, so a render buffer that has been given a
    // new platform buffer is bound again.
    if (cached == b) return;
    if (stage == SHADER_STAGE_VS) {
      encoderState_.encoder->setVertexBuffer(b, 0, index);
    } else {
      encoderState_.encoder->setFragmentBuffer(b, 0, index);
    }
    cached = b;
  } else if (stage == SHADER_STAGE_CS && computeEncoder_) {
    computeEncoder_->setBuffer(b, 0, index);
  }
}

// Read-write textures use the same index range as sampled ones, so the two must not share an index
// within a stage.
void MetalRenderContext::SetRWTexture(uint8_t stage, uint32_t index, Texture* texture, const char* name) {
  SetTexture(stage, index, texture, name);
}

// Follows the rules of SetBuffer with a cache of its own.
void MetalRenderContext::SetTexture(uint8_t stage, uint32_t index, Texture* texture, const char*) {
  if (!texture) return;
  const mtl::TexturePtr& t = PlatformTexture(texture);
  if (stage == SHADER_STAGE_VS || stage == SHADER_STAGE_PS) {
    if (!encoderState_.encoder) return;
    mtl::TexturePtr& cached = encoderState_.textures[stage][index];
    // Compares the readable texture, which is also what gets bound, so cache and encoder agree.
    if (cached == t) return;
    if (stage == SHADER_STAGE_VS) {
      encoderState_.encoder->setVertexTexture(t, index);
    } else {
      encoderState_.encoder->setFragmentTexture(t, index);
    }
    cached = t;
  } else if (stage == SHADER_STAGE_CS && computeEncoder_) {
    computeEncoder_->setTexture(t, index);
  }
}

// Samplers have their own index range and cache, so a sampler and a texture may both use index 0.
void MetalRenderContext::SetSampler(uint8_t stage, uint32_t index, Sampler* sampler, const char*) {
  if (!sampler) return;
  const mtl::SamplerStatePtr& s = static_cast<MetalSampler*>(sampler)->GetMTLSampler();
  if (stage == SHADER_STAGE_VS || stage == SHADER_STAGE_PS) {
    if (!encoderState_.encoder) return;
    mtl::SamplerStatePtr& cached = encoderState_.samplers[stage][index];
    if (cached == s) return;
    if (stage == SHADER_STAGE_VS) {
      encoderState_.encoder->setVertexSamplerState(s, index);
    } else {
      encoderState_.encoder->setFragmentSamplerState(s, index);
    }
    cached = s;
  } else if (stage == SHADER_STAGE_CS && computeEncoder_) {
    computeEncoder_->setSamplerState(s, index);
  }
}

// On failure out is emptied, which also releases a context it held before. The new context has no
// device yet: Init must succeed before BeginFrame will.
void CreateMetalRenderContext(Context* owner, std::unique_ptr<RenderContext>& out) {
  try {
    out = std::make_unique<MetalRenderContext>(owner);
  } catch (const std::bad_alloc&) {
    out.reset();
  }
}

}  // namespace brx
