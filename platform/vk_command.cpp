// Command queues, command buffers and the render, compute and blit encoders.
//
// One VkCommandBuffer (with a command pool of its own, so recording needs no
// lock) per mtl command buffer. Every image stays in the general layout;
// a full memory barrier opens each encoder and each blit, which resolves the
// hazards the macOS API tracks by itself. A committed command buffer holds a
// reference to everything recorded into it until its fence has signalled.

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "platform/vk_internal.h"

namespace mtl::vk {

namespace {

class CommandBufferImpl;

// State shared by a queue and its command buffers. Buffers hold it by shared pointer, so one
// committed after the queue object is gone still has a device, a mutex and a list to use. A buffer
// in inFlight and this struct own each other until Remove, called from Complete, breaks the cycle.
struct QueueCore {
  DeviceImplPtr device;
  std::mutex mutex;
  // Buffers submitted but not yet completed. The reference held here keeps a buffer alive while
  // the GPU runs it, even if the caller has dropped its own pointer. Guarded by mutex.
  std::list<std::shared_ptr<CommandBufferImpl>> inFlight;
  std::atomic<bool> alive{true};

  void Retire();
  void Drain();
  void Remove(CommandBufferImpl* cb);
};

// Lets a command buffer end its open encoder without knowing which encoder interface EncoderBase
// was instantiated with.
class EncoderHook {
 public:
  virtual ~EncoderHook() = default;
  virtual void EndFromCommandBuffer() = 0;
};

// Goes from recording to committed to finished, once. Encoders write into cb_ and register what
// they use through Track; commit submits; Complete runs the handlers and lets go of the
// references. No thread watches the fence: completion is noticed when somebody calls status or
// waitUntilCompleted, or when the queue's Retire polls, and the completed handlers then run on
// that thread.
class CommandBufferImpl final : public CommandBuffer, public std::enable_shared_from_this<CommandBufferImpl> {
 public:
  CommandBufferImpl(std::shared_ptr<QueueCore> queue) : queue_(std::move(queue)), device_(queue_->device) {}
  // A submitted buffer does not get here before Complete, because inFlight holds a reference.
  // ReleaseVulkan still has work to do for a buffer that was not committed or whose Init failed
  // halfway. The fence lives until here, since another thread may be waiting on it while Complete
  // runs.
  ~CommandBufferImpl() override {
    ReleaseVulkan();
    if (fence_) vkDestroyFence(device_->vk(), fence_, nullptr);
  }

  // Creates the pool, command buffer and fence and starts recording. On false the object is half
  // built and the owner just drops it; the destructor releases what exists. The fence starts
  // unsignalled, which the poll in status relies on.
  bool Init() {
    VkDevice d = device_->vk();
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = device_->queueFamily();
    if (vkCreateCommandPool(d, &pci, nullptr, &pool_) != VK_SUCCESS) {
      pool_ = VK_NULL_HANDLE;
      return false;
    }
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkAllocateCommandBuffers(d, &ai, &cb_) != VK_SUCCESS || vkCreateFence(d, &fci, nullptr, &fence_) != VK_SUCCESS)
      return false;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkBeginCommandBuffer(cb_, &bi) == VK_SUCCESS;
  }

  // --- CommandBuffer
  DevicePtr device() const override { return device_; }
  void setLabel(const std::string& label) override {
    std::lock_guard<std::mutex> lock(stateMutex_);
    label_ = label;
  }
  std::string label() const override {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return label_;
  }
  // Handlers added after commit are silently dropped, because commit swaps out the scheduled list
  // and Complete the completed list, each to run once.
  void addScheduledHandler(CommandBufferHandler h) override {
    if (!committed_) scheduled_.push_back(std::move(h));
  }
  void addCompletedHandler(CommandBufferHandler h) override {
    if (!committed_) completed_.push_back(std::move(h));
  }
  RenderCommandEncoderPtr renderCommandEncoderWithDescriptor(const RenderPassDescriptor& desc) override;
  ComputeCommandEncoderPtr computeCommandEncoder() override;
  BlitCommandEncoderPtr blitCommandEncoder() override;
  Error presentDrawable(const DrawablePtr&) override {
    return {ErrorCode::NotSupported, "no drawable layer to present to on this platform"};
  }
  void commit() override;
  void waitUntilScheduled() override {}
  void waitUntilCompleted() override;
  // Polls the fence and, if it has signalled, finishes the buffer on the calling thread, handlers
  // included. Testing for Scheduled first keeps the fence from being queried before submission;
  // completeStarted_ skips the query when completion is already under way.
  CommandBufferStatus status() const override {
    auto* self = const_cast<CommandBufferImpl*>(this);
    if (status_ == CommandBufferStatus::Scheduled && !completeStarted_ &&
        vkGetFenceStatus(device_->vk(), fence_) == VK_SUCCESS)
      self->Complete(VK_SUCCESS);
    return status_.load();
  }
  Error error() const override {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return error_;
  }
  double kernelStartTime() const override { return kernelStart_; }
  double kernelEndTime() const override { return kernelEnd_; }
  double GPUStartTime() const override { return gpuStart_; }
  double GPUEndTime() const override { return gpuEnd_; }

  // --- recording helpers
  VkCommandBuffer vk() const { return cb_; }
  DeviceImpl& dev() { return *device_; }
  bool recording() const { return !committed_; }
  // Keeps the first recording error and ignores later ones. Recording may go on after it, but
  // commit then submits nothing and the buffer ends with status Error.
  void Fail(const std::string& message) {
    if (!recordError_) recordError_ = {ErrorCode::InvalidState, message};
  }
  // Holds a reference until Complete. The set filters repeats, so a buffer bound for a thousand
  // draws is stored once. An address in tracked_ cannot be reused by another object, because
  // keepAlive_ holds the first one. Null is ignored, which lets setters pass the result of a
  // failed cast straight in.
  void Track(const std::shared_ptr<void>& object) {
    if (object && tracked_.insert(object.get()).second) keepAlive_.push_back(object);
  }
  // A texture that asks for automatic syncing is also queued for the copy to CPU memory that
  // commit records, even if it is only read. syncList_ can hold raw pointers because Track has
  // taken a reference.
  void TrackTexture(const std::shared_ptr<TextureImpl>& t) {
    if (!t) return;
    Track(t);
    if (t->autoSync() && synced_.insert(t.get()).second) syncList_.push_back(t.get());
  }
  void SetOpen(EncoderHook* e) { open_ = e; }
  void ClearOpen(EncoderHook* e) {
    if (open_ == e) open_ = nullptr;
  }
  // Has to run before a new encoder starts and before commit goes on: the open encoder may still
  // need to record closing commands such as vkCmdEndRendering, and those must come ahead of
  // anything that follows.
  void EndOpenEncoder() {
    if (open_) open_->EndFromCommandBuffer();
    open_ = nullptr;
  }
  // Copies bytes into memory owned by this command buffer.
  bool Transient(const void* bytes, uint64_t length, VkBuffer* buffer, uint64_t* offset) {
    constexpr uint64_t kChunk = 65536;
    const auto& lim = device_->properties().limits;
    // One alignment that suits both uniform and storage bindings, so the offset handed out passes
    // the checks in PushDescriptors for either kind.
    const uint64_t align = std::max<uint64_t>({256, lim.minUniformBufferOffsetAlignment,
                                               lim.minStorageBufferOffsetAlignment});
    if (length == 0 || length > kChunk) return false;
    // Rounds the used size up to the alignment: with 100 bytes used and an alignment of 256, (100
    // + 255) / 256 * 256 gives 256. With 65300 used the result is 65536, no request fits behind
    // it, and a new chunk is started.
    uint64_t at = (chunkUsed_ + align - 1) / align * align;
    if (!chunk_ || at + length > chunk_->length()) {
      BufferPtr b = device_->newBufferWithLength(kChunk, kResourceStorageModeShared);
      if (!b) return false;
      // The chunk replaced here stays alive through Track, because commands already recorded may
      // still read from it.
      chunk_ = std::static_pointer_cast<BufferImpl>(b);
      Track(chunk_);
      at = 0;
    }
    std::memcpy(static_cast<uint8_t*>(chunk_->contents()) + at, bytes, length);
    chunkUsed_ = at + length;
    *buffer = chunk_->vk();
    *offset = at;
    return true;
  }
  void Label(bool push, const std::string& name) {
    const Instance& inst = device_->instance();
    if (!inst.cmdBeginLabel) return;
    if (push) {
      VkDebugUtilsLabelEXT l{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
      l.pLabelName = name.c_str();
      inst.cmdBeginLabel(cb_, &l);
    } else {
      inst.cmdEndLabel(cb_);
    }
  }
  void InsertLabel(const std::string& name) {
    const Instance& inst = device_->instance();
    if (!inst.cmdInsertLabel) return;
    VkDebugUtilsLabelEXT l{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    l.pLabelName = name.c_str();
    inst.cmdInsertLabel(cb_, &l);
  }

  void Complete(VkResult fenceResult);
  bool finishedFlag() {
    std::lock_guard<std::mutex> lock(finishMutex_);
    return finished_;
  }

 private:
  void ReleaseVulkan() {
    if (pool_) vkDestroyCommandPool(device_->vk(), pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
    cb_ = VK_NULL_HANDLE;
  }
  void SetError(ErrorCode code, const std::string& message) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    error_ = {code, message};
  }

  std::shared_ptr<QueueCore> queue_;
  DeviceImplPtr device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  mutable std::mutex stateMutex_;
  std::string label_;
  Error error_;
  Error recordError_;
  std::vector<CommandBufferHandler> scheduled_, completed_;
  std::vector<std::shared_ptr<void>> keepAlive_;
  std::unordered_set<const void*> tracked_;
  std::vector<TextureImpl*> syncList_;
  std::unordered_set<const TextureImpl*> synced_;
  std::shared_ptr<BufferImpl> chunk_;
  uint64_t chunkUsed_ = 0;
  // Not owning: the encoder holds a shared pointer to this command buffer, and owning it back
  // would make a cycle.
  EncoderHook* open_ = nullptr;
  std::atomic<bool> committed_{false};
  std::atomic<bool> submitted_{false};
  std::atomic<bool> completeStarted_{false};
  std::atomic<CommandBufferStatus> status_{CommandBufferStatus::NotEnqueued};
  // Host clock seconds, zero until set. The GPU pair is an estimate: start is the moment the
  // submission call returned, end the moment Complete ran, so a buffer polled late shows a late
  // end.
  std::atomic<double> kernelStart_{0}, kernelEnd_{0}, gpuStart_{0}, gpuEnd_{0};
  std::mutex finishMutex_;
  std::condition_variable finishCv_;
  bool finished_ = false;
};

// Copies the list out so that no lock is held while status runs. Completing a buffer calls Remove,
// which takes the same non-recursive mutex, and user handlers may call back into the queue.
void QueueCore::Retire() {
  std::vector<std::shared_ptr<CommandBufferImpl>> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& cb : inFlight) done.push_back(cb);
  }
  for (auto& cb : done) cb->status();  // completes the ones whose fence signalled
}

void QueueCore::Drain() {
  std::vector<std::shared_ptr<CommandBufferImpl>> all;
  {
    std::lock_guard<std::mutex> lock(mutex);
    all.assign(inFlight.begin(), inFlight.end());
  }
  for (auto& cb : all) cb->waitUntilCompleted();
}

void QueueCore::Remove(CommandBufferImpl* cb) {
  std::shared_ptr<CommandBufferImpl> last;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = inFlight.begin(); it != inFlight.end(); ++it) {
    if (it->get() == cb) {
      last = std::move(*it);
      inFlight.erase(it);
      break;
    }
  }
}

// A second call does nothing. The order matters: the open encoder closes first, so that nothing
// recorded here lands inside its render pass, the copies for the CPU follow all GPU work, and the
// host barrier comes last so that it covers those copies too.
void CommandBufferImpl::commit() {
  if (committed_) return;
  EndOpenEncoder();
  committed_ = true;
  status_ = CommandBufferStatus::Committed;
  // A recording error discards the whole buffer: nothing reaches the GPU and the scheduled
  // handlers are not run. Complete gets VK_SUCCESS because the error already stored is enough to
  // make it end in Error.
  if (recordError_) {
    SetError(recordError_.code, recordError_.message);
    Complete(VK_SUCCESS);
    return;
  }
  if (!syncList_.empty()) {
    // The copies read what the encoders wrote, so those writes must be finished and visible first.
    // One barrier serves all the textures, as each appears in the list once.
    FullBarrier(cb_);
    for (TextureImpl* t : syncList_) t->RecordToCpuCopy(cb_, -1, -1);
  }
  // The fence alone does not make device writes visible to the host.
  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_HOST_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cb_, &dep);
  kernelStart_ = NowSeconds();
  VkResult r = vkEndCommandBuffer(cb_);
  if (r == VK_SUCCESS) r = device_->Submit(cb_, fence_);
  kernelEnd_ = NowSeconds();
  // submitted_ is still false here, so Complete does not look for the buffer in inFlight, and
  // waitUntilCompleted does not wait on a fence that will not signal.
  if (r != VK_SUCCESS) {
    SetError(r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal, "submission failed");
    Complete(r);
    return;
  }
  submitted_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->inFlight.push_back(shared_from_this());
  }
  status_ = CommandBufferStatus::Scheduled;
  std::vector<CommandBufferHandler> handlers;
  handlers.swap(scheduled_);
  for (auto& h : handlers) h(*this);
  // Tested after the push to inFlight. The queue's destructor clears alive before Drain copies the
  // list, so either Drain sees this buffer or this test sees false and the wait happens here; no
  // buffer slips between the two.
  if (!queue_->alive) {
    waitUntilCompleted();
    return;
  }
  // Polls the other buffers as well, so a caller that only commits still gets its completed
  // handlers run and memory released.
  queue_->Retire();
}

// Before commit this returns at once. Several threads may wait: each can see the fence signal, one
// wins in Complete, and the rest block on finishCv_ until that one has run the handlers.
void CommandBufferImpl::waitUntilCompleted() {
  if (!committed_) return;
  if (submitted_ && !completeStarted_) {
    VkResult r = vkWaitForFences(device_->vk(), 1, &fence_, VK_TRUE, UINT64_MAX);
    Complete(r);
  }
  std::unique_lock<std::mutex> lock(finishMutex_);
  finishCv_.wait(lock, [&] { return finished_; });
}

// Reached from a poll, a wait or a failed commit. The exchange lets one caller through; the rest
// return at once, possibly before the work below is done, which is why waitUntilCompleted waits
// for finished_ afterwards.
void CommandBufferImpl::Complete(VkResult fenceResult) {
  bool expected = false;
  if (!completeStarted_.compare_exchange_strong(expected, true)) return;
  // Remove may drop the last other reference. Without this one the object would be destroyed while
  // its own method still uses finishMutex_ and finishCv_.
  auto keep = shared_from_this();
  gpuStart_ = kernelEnd_.load();
  gpuEnd_ = NowSeconds();
  bool failed = static_cast<bool>(error());
  if (!failed && fenceResult != VK_SUCCESS) {
    SetError(fenceResult == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal,
             "waiting for the GPU failed");
    failed = true;
  }
  // Set ahead of the handlers, so that a handler asking for the status or the error sees the final
  // one.
  status_ = failed ? CommandBufferStatus::Error : CommandBufferStatus::Completed;
  std::vector<CommandBufferHandler> handlers;
  // Moving the handlers into a local frees them, and whatever they captured, when this function
  // returns. A capture that points back to the command buffer thus does not keep it alive for
  // good.
  handlers.swap(completed_);
  for (auto& h : handlers) h(*this);
  // The GPU is done with everything this buffer referenced.
  ReleaseVulkan();
  keepAlive_.clear();
  tracked_.clear();
  syncList_.clear();
  synced_.clear();
  chunk_.reset();
  if (submitted_) queue_->Remove(this);
  {
    // Set under the mutex, so that a waiter between its test of finished_ and its sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(finishMutex_);
    finished_ = true;
  }
  finishCv_.notify_all();
}

class CommandQueueImpl final : public CommandQueue {
 public:
  CommandQueueImpl(DeviceImplPtr device) : core_(std::make_shared<QueueCore>()) { core_->device = std::move(device); }
  // Blocks until the work in flight has finished. alive has to be cleared before Drain; commit's
  // test of it covers a buffer that is pushed after Drain has copied the list.
  ~CommandQueueImpl() override {
    core_->alive = false;
    core_->Drain();
  }
  DevicePtr device() const override { return core_->device; }
  void setLabel(const std::string& label) override {
    std::lock_guard<std::mutex> lock(labelMutex_);
    label_ = label;
  }
  std::string label() const override {
    std::lock_guard<std::mutex> lock(labelMutex_);
    return label_;
  }
  // Polls for finished buffers first, which releases their memory and runs their completed
  // handlers on this thread before the new buffer is made.
  CommandBufferPtr commandBuffer() override {
    try {
      core_->Retire();
      auto cb = std::make_shared<CommandBufferImpl>(core_);
      if (!cb->Init()) return nullptr;
      return cb;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  std::shared_ptr<QueueCore> core_;
  mutable std::mutex labelMutex_;
  std::string label_;
};

// ---------------------------------------------------------------------------
// Encoders

template <class Iface>
class EncoderBase : public Iface, public EncoderHook {
 public:
  explicit EncoderBase(std::shared_ptr<CommandBufferImpl> cb) : cb_(std::move(cb)) { cb_->SetOpen(this); }
  ~EncoderBase() override {
    // An encoder dropped without endEncoding is ended here, so the command
    // buffer never holds a dangling open encoder.
    if (!ended_) FinishEncoding();
  }
  DevicePtr device() const override { return cb_->device(); }
  void setLabel(const std::string& label) override {
    label_ = label;
    if (!ended_) cb_->InsertLabel(label);
  }
  std::string label() const override { return label_; }
  void pushDebugGroup(const std::string& name) override {
    if (ended_) return;
    cb_->Label(true, name);
    ++depth_;
  }
  // A pop without a matching push is ignored; otherwise it would close a label that this encoder
  // did not open.
  void popDebugGroup() override {
    if (ended_ || depth_ == 0) return;
    cb_->Label(false, {});
    --depth_;
  }
  void insertDebugSignpost(const std::string& name) override {
    if (!ended_) cb_->InsertLabel(name);
  }
  void endEncoding() override {
    if (ended_) return;
    FinishEncoding();
  }
  void EndFromCommandBuffer() override { endEncoding(); }

 protected:
  virtual void OnEnd() {}
  bool live() const { return !ended_; }
  // Closes the debug groups left open, so that begin and end labels stay balanced within the
  // command buffer. ended_ guards against running twice: endEncoding tests it, and so does the
  // destructor.
  void FinishEncoding() {
    ended_ = true;
    while (depth_ > 0) {
      cb_->Label(false, {});
      --depth_;
    }
    OnEnd();
    cb_->ClearOpen(this);
  }

  std::shared_ptr<CommandBufferImpl> cb_;
  std::string label_;
  uint32_t depth_ = 0;
  bool ended_ = false;
};

// length is the end of the usable range counted from the start of the VkBuffer, not from offset;
// PushDescriptors subtracts offset to get the size. For 16 bytes placed at offset 512, setBytes
// stores 528. A null buffer marks an unset slot.
struct BufferSlot {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Raw handles and pointers without ownership. The setters call Track or TrackTexture for what they
// store, which keeps it valid until the command buffer completes.
struct StageSlots {
  std::array<BufferSlot, kMaxVertexBufferIndex> buffers{};
  std::array<TextureImpl*, kMaxTextureIndex> textures{};
  std::array<SamplerImpl*, kMaxSamplerIndex> samplers{};
};

// Pushes one write per binding the pipeline uses; unset slots get a null
// descriptor (or the device's zero stand-ins), never a stale one.
bool PushDescriptors(CommandBufferImpl& cb, VkPipelineBindPoint point, const PipelineLayout& layout,
                     const StageSlots* vertexOrCompute, const StageSlots* fragment) {
  // No bindings means nothing to push. A false result further down has stored an error with Fail
  // and pushed nothing, and the caller must then skip its draw or dispatch.
  if (layout.bindings.empty()) return true;
  DeviceImpl& dev = cb.dev();
  const auto& lim = dev.properties().limits;
  // Sized once and not grown afterwards: the writes keep pointers into bufferInfos and imageInfos
  // until the push at the end, and a reallocation would leave them dangling.
  std::vector<VkWriteDescriptorSet> writes(layout.bindings.size());
  std::vector<VkDescriptorBufferInfo> bufferInfos(layout.bindings.size());
  std::vector<VkDescriptorImageInfo> imageInfos(layout.bindings.size());
  for (size_t i = 0; i < layout.bindings.size(); ++i) {
    const PipelineBinding& b = layout.bindings[i];
    const StageSlots& slots = (b.stage == ShaderStage::Fragment) ? *fragment : *vertexOrCompute;
    VkWriteDescriptorSet& w = writes[i];
    w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = b.binding;
    w.descriptorCount = 1;
    w.descriptorType = b.type;
    switch (b.type) {
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
      case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER: {
        const bool uniform = b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        const uint64_t maxRange = uniform ? lim.maxUniformBufferRange : lim.maxStorageBufferRange;
        const uint64_t align = uniform ? lim.minUniformBufferOffsetAlignment : lim.minStorageBufferOffsetAlignment;
        const BufferSlot& s = slots.buffers[b.index];
        VkDescriptorBufferInfo& bi = bufferInfos[i];
        if (s.buffer) {
          // Vulkan requires the offset to be aligned for the descriptor type. With an alignment of
          // 64, offset 100 leaves 36 and fails, while 128 passes.
          if (s.offset % align != 0) {
            cb.Fail("buffer offset " + std::to_string(s.offset) + " is not a multiple of " + std::to_string(align));
            return false;
          }
          // Binds from the offset to the end of the slot, cut to the device limit: offset 256 in a
          // 1024-byte buffer gives a range of 768. With a uniform limit of 65536, a 1 MiB buffer
          // at offset 0 gives 65536.
          bi = {s.buffer, s.offset, std::min(s.length - s.offset, maxRange)};
        } else if (dev.nullDescriptor()) {
          bi = {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
        } else {
          bi = {dev.zeroBuffer(), 0, std::min(dev.zeroBufferSize(), maxRange)};
        }
        w.pBufferInfo = &bi;
        break;
      }
      case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
      case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
      case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER: {
        VkDescriptorImageInfo& ii = imageInfos[i];
        ii.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        TextureImpl* t = slots.textures[b.index];
        if (t) {
          ii.imageView = b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ? t->storageView() : t->sampledView();
          if (!ii.imageView) {
            cb.Fail(b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                        ? "texture bound for writing lacks ShaderWrite usage or its format cannot be written"
                        : "texture cannot be sampled");
            return false;
          }
        } else {
          ii.imageView = dev.nullDescriptor() ? VK_NULL_HANDLE : dev.dummyImageView();
        }
        if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
          // A combined binding uses one index for both the texture and the sampler array, so the
          // index is checked against the sampler array's own size.
          SamplerImpl* s = b.index < kMaxSamplerIndex ? slots.samplers[b.index] : nullptr;
          ii.sampler = s ? s->vk() : dev.defaultSampler();
        }
        w.pImageInfo = &ii;
        break;
      }
      case VK_DESCRIPTOR_TYPE_SAMPLER: {
        VkDescriptorImageInfo& ii = imageInfos[i];
        SamplerImpl* s = slots.samplers[b.index];
        ii.sampler = s ? s->vk() : dev.defaultSampler();
        w.pImageInfo = &ii;
        break;
      }
      default:
        break;
    }
  }
  dev.pushDescriptorSet(cb.vk(), point, layout.layout, 0, static_cast<uint32_t>(writes.size()), writes.data());
  return true;
}

// The state setters store values and mark them dirty; Prepare turns them into commands before a
// draw. Their order among themselves therefore does not matter, as long as they come before the
// draw that needs them.
class RenderEncoderImpl final : public EncoderBase<RenderCommandEncoder> {
 public:
  using EncoderBase::EncoderBase;

  // Validates all attachments before it records anything, so a false return leaves the command
  // stream untouched. The sample count and formats gathered here are what pipelines are checked
  // against later, and the extent is what scissors are clamped to. samples_ is 0 until an
  // attachment has been seen.
  bool Begin(const RenderPassDescriptor& desc, std::string* why) {
    VkRenderingAttachmentInfo colors[kMaxColorAttachments]{};
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    uint32_t colorCount = 0;
    uint64_t width = UINT64_MAX, height = UINT64_MAX;
    samples_ = 0;
    auto take = [&](const TexturePtr& tp, uint64_t level, uint64_t slice, std::shared_ptr<TextureImpl>* out,
                    VkImageView* view) -> bool {
      auto t = std::dynamic_pointer_cast<TextureImpl>(tp);
      if (!t || t->device().get() != cb_->device().get()) return (*why = "attachment of another device"), false;
      if (!t->isAttachmentCapable()) return (*why = "attachment texture lacks RenderTarget usage"), false;
      *view = t->attachmentView(static_cast<uint32_t>(level), static_cast<uint32_t>(slice));
      if (!*view) return (*why = "attachment level or slice out of range"), false;
      *out = t;
      return true;
    };
    auto load = [](LoadAction a) {
      return a == LoadAction::Load    ? VK_ATTACHMENT_LOAD_OP_LOAD
             : a == LoadAction::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                      : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    };
    // Unknown is stored, so contents are not lost when the action was left undecided.
    // MultisampleResolve alone discards the samples, since the result goes to the resolve view.
    auto store = [](StoreAction a) {
      return (a == StoreAction::Store || a == StoreAction::StoreAndMultisampleResolve || a == StoreAction::Unknown)
                 ? VK_ATTACHMENT_STORE_OP_STORE
                 : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    };
    auto resolves = [](StoreAction a) {
      return a == StoreAction::MultisampleResolve || a == StoreAction::StoreAndMultisampleResolve;
    };
    auto resolveInto = [&](const TexturePtr& rp, uint64_t level, uint64_t slice, const TextureImpl& src,
                           VkRenderingAttachmentInfo* info, bool isDepth) -> bool {
      std::shared_ptr<TextureImpl> r;
      VkImageView view;
      if (!rp) return (*why = "resolve store action without a resolve texture"), false;
      if (!take(rp, level, slice, &r, &view)) return false;
      if (r->sampleCount() != 1 || src.sampleCount() < 2 || r->vkFormat() != src.vkFormat())
        return (*why = "resolve texture must be single-sampled, of the multisample texture's format"), false;
      info->resolveImageView = view;
      info->resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
      // Averaging suits colour formats that hold fractions; integer and depth attachments take the
      // value of sample 0 instead.
      info->resolveMode = (isDepth || src.formatInfo().integer) ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT
                                                                : VK_RESOLVE_MODE_AVERAGE_BIT;
      cb_->TrackTexture(r);
      return true;
    };
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
      const auto& a = desc.colorAttachments[i];
      // Entries without a texture keep a null view and an undefined format, so attachment indices
      // stay as the caller numbered them. With textures at 0 and 2, colorCount ends as 3 and entry
      // 1 is unused.
      colors[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      colorFormats_[i] = VK_FORMAT_UNDEFINED;
      if (!a.texture) continue;
      std::shared_ptr<TextureImpl> t;
      VkImageView view;
      if (!take(a.texture, a.level, a.slice, &t, &view)) return false;
      if (t->formatInfo().aspect != VK_IMAGE_ASPECT_COLOR_BIT) return (*why = "depth texture as colour attachment"), false;
      colors[i].imageView = view;
      colors[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      colors[i].loadOp = load(a.loadAction);
      colors[i].storeOp = store(a.storeAction);
      VkClearColorValue& cv = colors[i].clearValue.color;
      // The clear value is a union read according to the format. For an integer target 3.0 has to
      // be stored as the integer 3; writing it through float32 would put the bits 0x40400000
      // there.
      if (t->formatInfo().integer) {
        cv.uint32[0] = static_cast<uint32_t>(a.clearColor.red);
        cv.uint32[1] = static_cast<uint32_t>(a.clearColor.green);
        cv.uint32[2] = static_cast<uint32_t>(a.clearColor.blue);
        cv.uint32[3] = static_cast<uint32_t>(a.clearColor.alpha);
      } else {
        cv.float32[0] = static_cast<float>(a.clearColor.red);
        cv.float32[1] = static_cast<float>(a.clearColor.green);
        cv.float32[2] = static_cast<float>(a.clearColor.blue);
        cv.float32[3] = static_cast<float>(a.clearColor.alpha);
      }
      if (resolves(a.storeAction) && !resolveInto(a.resolveTexture, a.resolveLevel, a.resolveSlice, *t, &colors[i], false))
        return false;
      if (samples_ && samples_ != t->sampleCount()) return (*why = "attachments differ in sample count"), false;
      samples_ = t->sampleCount();
      // The render area is the smallest of the attachment sizes at their levels: a 512-wide and a
      // 256-wide attachment render 256 wide.
      width = std::min(width, t->levelWidth(static_cast<uint32_t>(a.level)));
      height = std::min(height, t->levelHeight(static_cast<uint32_t>(a.level)));
      colorFormats_[i] = t->vkFormat();
      colorCount = i + 1;
      cb_->TrackTexture(t);
    }
    depthFormat_ = VK_FORMAT_UNDEFINED;
    if (desc.depthAttachment.texture) {
      const auto& a = desc.depthAttachment;
      std::shared_ptr<TextureImpl> t;
      VkImageView view;
      if (!take(a.texture, a.level, a.slice, &t, &view)) return false;
      if (!(t->formatInfo().aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return (*why = "depth attachment is not a depth format"), false;
      depth.imageView = view;
      depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      depth.loadOp = load(a.loadAction);
      depth.storeOp = store(a.storeAction);
      depth.clearValue.depthStencil = {static_cast<float>(a.clearDepth), 0};
      if (resolves(a.storeAction) && !resolveInto(a.resolveTexture, a.resolveLevel, a.resolveSlice, *t, &depth, true))
        return false;
      if (samples_ && samples_ != t->sampleCount()) return (*why = "attachments differ in sample count"), false;
      samples_ = t->sampleCount();
      width = std::min(width, t->levelWidth(static_cast<uint32_t>(a.level)));
      height = std::min(height, t->levelHeight(static_cast<uint32_t>(a.level)));
      depthFormat_ = t->vkFormat();
      cb_->TrackTexture(t);
    }
    // Without attachments there is nothing to take a size from, so the descriptor must supply one,
    // and one sample per pixel is assumed.
    if (!samples_) {
      samples_ = 1;
      width = desc.renderTargetWidth;
      height = desc.renderTargetHeight;
      if (!width || !height) return (*why = "render pass without attachments or size"), false;
    }
    width_ = width;
    height_ = height;
    viewport_ = {0, 0, static_cast<double>(width), static_cast<double>(height), 0, 1};
    scissor_ = {0, 0, width, height};

    VkCommandBuffer cb = cb_->vk();
    // Has to precede vkCmdBeginRendering, because a general barrier like this does not belong
    // inside a render pass.
    FullBarrier(cb);
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = colorCount;
    ri.pColorAttachments = colors;
    ri.pDepthAttachment = depthFormat_ != VK_FORMAT_UNDEFINED ? &depth : nullptr;
    vkCmdBeginRendering(cb, &ri);
    return true;
  }

  void setRenderPipelineState(const RenderPipelineStatePtr& state) override {
    if (!live()) return;
    auto p = std::dynamic_pointer_cast<RenderPipelineImpl>(state);
    if (!p) return;
    cb_->Track(p);
    if (p.get() == pipeline_) return;
    pipeline_ = p.get();
    // The attachments are fixed for the life of the encoder, so one check per pipeline change is
    // enough. A mismatch is not reported until a draw tries to use the pipeline.
    compatible_ = CheckCompatible();
    descDirty_ = true;
  }
  // Copies the two values out, so the state object needs no tracking. Null restores the default:
  // compare Always, no writes.
  void setDepthStencilState(const DepthStencilStatePtr& state) override {
    auto d = std::dynamic_pointer_cast<DepthStencilImpl>(state);
    depthCompare_ = d ? d->desc().depthCompareFunction : CompareFunction::Always;
    depthWrite_ = d ? d->desc().depthWriteEnabled : false;
    dynDirty_ = true;
  }
  void setViewport(const Viewport& v) override {
    viewport_ = v;
    dynDirty_ = true;
  }
  void setScissorRect(const ScissorRect& r) override {
    scissor_ = r;
    dynDirty_ = true;
  }
  void setCullMode(CullMode m) override {
    cull_ = m;
    dynDirty_ = true;
  }
  void setFrontFacingWinding(Winding w) override {
    winding_ = w;
    dynDirty_ = true;
  }
  void setBlendColor(float r, float g, float b, float a) override {
    blend_ = {r, g, b, a};
    dynDirty_ = true;
  }
  void setVertexBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) override {
    SetBuffer(vertex_, buffer, offset, index, kMaxVertexBufferIndex);
  }
  void setVertexBufferOffset(uint64_t offset, uint64_t index) override {
    if (index < kMaxVertexBufferIndex && vertex_.buffers[index].buffer) {
      vertex_.buffers[index].offset = offset;
      descDirty_ = true;
    }
  }
  void setVertexBytes(const void* bytes, uint64_t length, uint64_t index) override {
    SetBytes(vertex_, bytes, length, index, kMaxVertexBufferIndex);
  }
  // Fragment buffers stop at kMaxBufferIndex although the slot array is sized by
  // kMaxVertexBufferIndex, so the fragment limit must not exceed that size.
  void setFragmentBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) override {
    SetBuffer(fragment_, buffer, offset, index, kMaxBufferIndex);
  }
  void setFragmentBytes(const void* bytes, uint64_t length, uint64_t index) override {
    SetBytes(fragment_, bytes, length, index, kMaxBufferIndex);
  }
  void setVertexTexture(const TexturePtr& t, uint64_t index) override { SetTexture(vertex_, t, index); }
  void setFragmentTexture(const TexturePtr& t, uint64_t index) override { SetTexture(fragment_, t, index); }
  void setVertexSamplerState(const SamplerStatePtr& s, uint64_t index) override { SetSampler(vertex_, s, index); }
  void setFragmentSamplerState(const SamplerStatePtr& s, uint64_t index) override { SetSampler(fragment_, s, index); }

  void drawPrimitives(PrimitiveType type, uint64_t start, uint64_t count, uint64_t instances) override {
    // Prepare comes first in the test, so a missing or mismatched pipeline is reported even for an
    // empty draw.
    if (!Prepare(type) || count == 0 || instances == 0) return;
    vkCmdDraw(cb_->vk(), static_cast<uint32_t>(count), static_cast<uint32_t>(instances), static_cast<uint32_t>(start),
              0);
  }
  void drawIndexedPrimitives(PrimitiveType type, uint64_t indexCount, IndexType indexType,
                             const BufferPtr& indexBuffer, uint64_t offset, uint64_t instances) override {
    if (!live()) return;
    auto ib = std::dynamic_pointer_cast<BufferImpl>(indexBuffer);
    const uint64_t size = indexType == IndexType::UInt32 ? 4 : 2;
    if (!ib) return cb_->Fail("indexed draw without an index buffer");
    if (offset % size != 0) return cb_->Fail("index buffer offset not aligned to the index size");
    // Six 16-bit indices at offset 4 need 4 + 6 * 2 = 16 bytes. This covers the index data only;
    // the vertices that the indices point to are not checked.
    if (offset + indexCount * size > ib->length()) return cb_->Fail("indexed draw reads past the index buffer");
    if (!Prepare(type) || indexCount == 0 || instances == 0) return;
    cb_->Track(ib);
    vkCmdBindIndexBuffer(cb_->vk(), ib->vk(), offset,
                         indexType == IndexType::UInt32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(cb_->vk(), static_cast<uint32_t>(indexCount), static_cast<uint32_t>(instances), 0, 0, 0);
  }

  // For a failed Begin. Skips OnEnd, since vkCmdEndRendering without a matching begin is invalid,
  // and sets ended_ so that the destructor does not try to finish the encoder.
  void MarkEndedWithoutRecording() {
    ended_ = true;
    cb_->ClearOpen(this);
  }

 protected:
  void OnEnd() override { vkCmdEndRendering(cb_->vk()); }

 private:
  // A null or foreign buffer clears the slot. An offset at or past the end leaves the slot as it
  // was, but the error makes the whole command buffer fail at commit.
  void SetBuffer(StageSlots& s, const BufferPtr& buffer, uint64_t offset, uint64_t index, uint64_t limit) {
    if (!live() || index >= limit) return;
    auto b = std::dynamic_pointer_cast<BufferImpl>(buffer);
    if (b) {
      cb_->Track(b);
      if (offset >= b->length()) return cb_->Fail("buffer offset beyond the buffer's length");
      s.buffers[index] = {b->vk(), offset, b->length()};
    } else {
      s.buffers[index] = {};
    }
    descDirty_ = true;
  }
  void SetBytes(StageSlots& s, const void* bytes, uint64_t length, uint64_t index, uint64_t limit) {
    if (!live() || index >= limit || !bytes) return;
    VkBuffer buffer;
    uint64_t offset;
    if (!cb_->Transient(bytes, length, &buffer, &offset)) return cb_->Fail("setBytes: up to 64 KiB");
    // The end of the data goes into the slot, so the descriptor range comes out as length rather
    // than as the rest of the 64 KiB chunk.
    s.buffers[index] = {buffer, offset, offset + length};
    descDirty_ = true;
  }
  void SetTexture(StageSlots& s, const TexturePtr& texture, uint64_t index) {
    if (!live() || index >= kMaxTextureIndex) return;
    auto t = std::dynamic_pointer_cast<TextureImpl>(texture);
    cb_->TrackTexture(t);
    s.textures[index] = t.get();
    descDirty_ = true;
  }
  void SetSampler(StageSlots& s, const SamplerStatePtr& sampler, uint64_t index) {
    if (!live() || index >= kMaxSamplerIndex) return;
    auto p = std::dynamic_pointer_cast<SamplerImpl>(sampler);
    cb_->Track(p);
    s.samplers[index] = p.get();
    descDirty_ = true;
  }

  // Formats and sample count of pipeline and render pass must match. Slots beyond the pipeline's
  // count are taken as undefined, so a pass with two colour targets and a pipeline with one fail
  // at slot 1.
  bool CheckCompatible() {
    if (pipeline_->desc_.rasterSampleCount != samples_) {
      why_ = "pipeline sample count differs from the render pass's";
      return false;
    }
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
      VkFormat want = i < pipeline_->colorCount_ ? pipeline_->colorFormats_[i] : VK_FORMAT_UNDEFINED;
      if (want != colorFormats_[i]) {
        why_ = "pipeline colour format " + std::to_string(i) + " differs from the render pass's";
        return false;
      }
    }
    if (pipeline_->depthFormat_ != depthFormat_) {
      why_ = "pipeline depth format differs from the render pass's";
      return false;
    }
    return true;
  }

  // Brings the command buffer up to date with the stored state; false means that the draw must be
  // skipped. Failures other than an ended encoder are recorded with Fail. The dirty flags are
  // cleared only after the matching commands were recorded, so a failed descriptor push is tried
  // again by the next draw.
  bool Prepare(PrimitiveType type) {
    if (!live()) return false;
    if (!pipeline_) {
      cb_->Fail("draw without a render pipeline state");
      return false;
    }
    if (!compatible_) {
      cb_->Fail(why_);
      return false;
    }
    VkCommandBuffer cb = cb_->vk();
    Error e;
    // The result may differ between primitive types, so a change of type alone can cause a new
    // bind, and a new bind pushes the descriptors again.
    VkPipeline p = pipeline_->PipelineFor(type, &e);
    if (!p) {
      cb_->Fail(e.message);
      return false;
    }
    if (p != bound_) {
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
      bound_ = p;
      descDirty_ = true;
    }
    // These states are written together when one of them has changed. The viewport starts at its
    // bottom edge and runs upwards: origin 10 and height 100 become y = 110 and height -100.
    if (dynDirty_) {
      // Negative height: clip-space y up, framebuffer row 0 at the top.
      VkViewport vp{static_cast<float>(viewport_.originX), static_cast<float>(viewport_.originY + viewport_.height),
                    static_cast<float>(viewport_.width), -static_cast<float>(viewport_.height),
                    static_cast<float>(viewport_.znear), static_cast<float>(viewport_.zfar)};
      vkCmdSetViewport(cb, 0, 1, &vp);
      // Clamped to the target: x = 900 with width 300 on a 1024-wide target keeps 900 and gets
      // min(300, 124) = 124. An x beyond the target is cut first, so width_ - x gives 0 and cannot
      // wrap around.
      uint64_t x = std::min(scissor_.x, width_), y = std::min(scissor_.y, height_);
      VkRect2D sc{{static_cast<int32_t>(x), static_cast<int32_t>(y)},
                  {static_cast<uint32_t>(std::min(scissor_.width, width_ - x)),
                   static_cast<uint32_t>(std::min(scissor_.height, height_ - y))}};
      vkCmdSetScissor(cb, 0, 1, &sc);
      vkCmdSetCullMode(cb, ToVk(cull_));
      vkCmdSetFrontFace(cb, ToVk(winding_));
      // Enabled whenever a depth attachment exists, even with compare Always, because Vulkan
      // performs no depth writes while the depth test is off.
      vkCmdSetDepthTestEnable(cb, depthFormat_ != VK_FORMAT_UNDEFINED);
      vkCmdSetDepthWriteEnable(cb, depthWrite_);
      vkCmdSetDepthCompareOp(cb, ToVk(depthCompare_));
      vkCmdSetBlendConstants(cb, blend_.data());
      dynDirty_ = false;
    }
    if (type != topology_) {
      vkCmdSetPrimitiveTopology(cb, ToVk(type));
      // Strips restart at the all-ones index, as on macOS.
      vkCmdSetPrimitiveRestartEnable(cb, type == PrimitiveType::TriangleStrip || type == PrimitiveType::LineStrip);
      topology_ = type;
    }
    // Vertex buffers are bound again for each draw, so a changed slot needs no flag of its own
    // here. An unset slot, or an offset at or past the end, such as 64 + 16 in an 80-byte buffer,
    // falls back to the zero buffer at offset 0.
    for (const VertexBinding& vb : pipeline_->vertexBindings_) {
      const BufferSlot& s = vertex_.buffers[vb.bufferIndex];
      VkBuffer buffer = s.buffer ? s.buffer : cb_->dev().zeroBuffer();
      VkDeviceSize offset = s.buffer ? s.offset + vb.extraOffset : 0;
      if (s.buffer && offset >= s.length) {
        buffer = cb_->dev().zeroBuffer();
        offset = 0;
      }
      vkCmdBindVertexBuffers(cb, vb.vkBinding, 1, &buffer, &offset);
    }
    if (descDirty_) {
      if (!PushDescriptors(*cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_->layout_, &vertex_, &fragment_))
        return false;
      descDirty_ = false;
    }
    return true;
  }

  StageSlots vertex_, fragment_;
  RenderPipelineImpl* pipeline_ = nullptr;
  VkPipeline bound_ = VK_NULL_HANDLE;
  bool compatible_ = false;
  std::string why_;
  bool descDirty_ = true;
  bool dynDirty_ = true;
  // Starts at a value no draw is expected to pass, so that the first Prepare sets the topology.
  PrimitiveType topology_ = static_cast<PrimitiveType>(~0u);
  Viewport viewport_;
  ScissorRect scissor_;
  CullMode cull_ = CullMode::None;
  Winding winding_ = Winding::Clockwise;
  CompareFunction depthCompare_ = CompareFunction::Always;
  bool depthWrite_ = false;
  std::array<float, 4> blend_{0, 0, 0, 0};
  uint64_t samples_ = 1, width_ = 0, height_ = 0;
  std::array<VkFormat, kMaxColorAttachments> colorFormats_{};
  VkFormat depthFormat_ = VK_FORMAT_UNDEFINED;
};

class ComputeEncoderImpl final : public EncoderBase<ComputeCommandEncoder> {
 public:
  // The first dispatch relies on this barrier; later ones add their own. The parameter has been
  // moved from by now, so the body must use the member cb_.
  explicit ComputeEncoderImpl(std::shared_ptr<CommandBufferImpl> cb) : EncoderBase(std::move(cb)) {
    FullBarrier(cb_->vk());
  }
  void setComputePipelineState(const ComputePipelineStatePtr& state) override {
    if (!live()) return;
    auto p = std::dynamic_pointer_cast<ComputePipelineImpl>(state);
    if (!p) return;
    cb_->Track(p);
    if (p.get() == pipeline_) return;
    pipeline_ = p.get();
    // Can be bound at once, unlike a render pipeline, because there is no primitive type to pick a
    // variant by.
    vkCmdBindPipeline(cb_->vk(), VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline_);
    descDirty_ = true;
  }
  void setBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) override {
    if (!live() || index >= kMaxBufferIndex) return;
    auto b = std::dynamic_pointer_cast<BufferImpl>(buffer);
    if (b) {
      cb_->Track(b);
      if (offset >= b->length()) return cb_->Fail("buffer offset beyond the buffer's length");
      slots_.buffers[index] = {b->vk(), offset, b->length()};
    } else {
      slots_.buffers[index] = {};
    }
    descDirty_ = true;
  }
  void setBytes(const void* bytes, uint64_t length, uint64_t index) override {
    if (!live() || index >= kMaxBufferIndex || !bytes) return;
    VkBuffer buffer;
    uint64_t offset;
    if (!cb_->Transient(bytes, length, &buffer, &offset)) return cb_->Fail("setBytes: up to 64 KiB");
    slots_.buffers[index] = {buffer, offset, offset + length};
    descDirty_ = true;
  }
  void setTexture(const TexturePtr& texture, uint64_t index) override {
    if (!live() || index >= kMaxTextureIndex) return;
    auto t = std::dynamic_pointer_cast<TextureImpl>(texture);
    cb_->TrackTexture(t);
    slots_.textures[index] = t.get();
    descDirty_ = true;
  }
  void setSamplerState(const SamplerStatePtr& sampler, uint64_t index) override {
    if (!live() || index >= kMaxSamplerIndex) return;
    auto s = std::dynamic_pointer_cast<SamplerImpl>(sampler);
    cb_->Track(s);
    slots_.samplers[index] = s.get();
    descDirty_ = true;
  }
  void dispatchThreadgroups(Size groups, Size threads) override {
    if (!live()) return;
    if (!pipeline_) return cb_->Fail("dispatch without a compute pipeline state");
    // The local size belongs to the pipeline, so the caller's value can only confirm it. A kernel
    // with size (8, 8, 1) fails if the caller passes (16, 16, 1).
    Size local = pipeline_->threadgroupSize();
    if (threads.width != local.width || threads.height != local.height || threads.depth != local.depth)
      return cb_->Fail("threads per thread group (" + std::to_string(threads.width) + ", " +
                       std::to_string(threads.height) + ", " + std::to_string(threads.depth) +
                       ") differ from the kernel's local size (" + std::to_string(local.width) + ", " +
                       std::to_string(local.height) + ", " + std::to_string(local.depth) + ")");
    if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return;
    const auto& lim = cb_->dev().properties().limits;
    if (groups.width > lim.maxComputeWorkGroupCount[0] || groups.height > lim.maxComputeWorkGroupCount[1] ||
        groups.depth > lim.maxComputeWorkGroupCount[2])
      return cb_->Fail("thread-group count beyond the device limit");
    // Dispatches of one encoder see each other's writes, as on macOS.
    if (dispatched_) FullBarrier(cb_->vk());
    if (descDirty_) {
      // Compute has one set of slots; it is passed for both stages so that PushDescriptors has a
      // valid reference whichever it selects.
      if (!PushDescriptors(*cb_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_->layout_, &slots_, &slots_)) return;
      descDirty_ = false;
    }
    vkCmdDispatch(cb_->vk(), static_cast<uint32_t>(groups.width), static_cast<uint32_t>(groups.height),
                  static_cast<uint32_t>(groups.depth));
    dispatched_ = true;
  }

 private:
  StageSlots slots_;
  ComputePipelineImpl* pipeline_ = nullptr;
  bool descDirty_ = true;
  bool dispatched_ = false;
};

// Records no barrier at creation. Each command that is recorded puts its own barrier just ahead of
// it, so commands in one encoder see the results of earlier ones.
class BlitEncoderImpl final : public EncoderBase<BlitCommandEncoder> {
 public:
  using EncoderBase::EncoderBase;

  void synchronizeTexture(const TexturePtr& texture, uint64_t slice, uint64_t level) override {
    auto t = Tex(texture);
    if (!t || !t->hasCpuCopy()) return;  // private and multisample textures have no CPU copy to refresh
    if (slice >= t->layers() || level >= t->mipmapLevelCount()) return cb_->Fail("synchronize: slice or level");
    FullBarrier(cb_->vk());
    t->RecordToCpuCopy(cb_->vk(), static_cast<int>(slice), static_cast<int>(level));
  }
  void synchronizeResource(const TexturePtr& texture) override {
    auto t = Tex(texture);
    if (!t || !t->hasCpuCopy()) return;
    FullBarrier(cb_->vk());
    t->RecordToCpuCopy(cb_->vk(), -1, -1);
  }
  void copyFromTexture(const TexturePtr& source, const TexturePtr& destination) override {
    auto s = Tex(source), d = Tex(destination);
    if (!s || !d) return;
    if (s->width() != d->width() || s->height() != d->height() || s->depth() != d->depth() ||
        s->vkFormat() != d->vkFormat() || s->sampleCount() != d->sampleCount() ||
        s->mipmapLevelCount() != d->mipmapLevelCount() || s->layers() != d->layers())
      return cb_->Fail("whole-texture copy between textures of different descriptions");
    std::vector<VkImageCopy> regions;
    // One region per mip level, each covering all layers. The formats are equal, so the source
    // subresource description serves for the destination too.
    for (uint32_t l = 0; l < s->mipmapLevelCount(); ++l) {
      VkImageCopy r{};
      r.srcSubresource = {s->aspect(), l, 0, s->layers()};
      r.dstSubresource = r.srcSubresource;
      r.extent = {static_cast<uint32_t>(s->levelWidth(l)), static_cast<uint32_t>(s->levelHeight(l)),
                  static_cast<uint32_t>(s->levelDepth(l))};
      regions.push_back(r);
    }
    FullBarrier(cb_->vk());
    vkCmdCopyImage(cb_->vk(), s->image(), VK_IMAGE_LAYOUT_GENERAL, d->image(), VK_IMAGE_LAYOUT_GENERAL,
                   static_cast<uint32_t>(regions.size()), regions.data());
  }
  void copyFromTexture(const TexturePtr& source, uint64_t srcSlice, uint64_t srcLevel, Origin srcOrigin, Size size,
                       const TexturePtr& destination, uint64_t dstSlice, uint64_t dstLevel, Origin dstOrigin) override {
    auto s = Tex(source), d = Tex(destination);
    if (!s || !d) return;
    // Origin plus size must stay within the chosen level, not the base level: x 100 with width 50
    // fits a 256-wide base but not its 128-wide level 1.
    auto inside = [](TextureImpl& t, uint64_t slice, uint64_t level, Origin o, Size sz) {
      if (slice >= t.layers() || level >= t.mipmapLevelCount()) return false;
      uint32_t l = static_cast<uint32_t>(level);
      return o.x + sz.width <= t.levelWidth(l) && o.y + sz.height <= t.levelHeight(l) &&
             o.z + sz.depth <= t.levelDepth(l);
    };
    if (s->vkFormat() != d->vkFormat() || s->sampleCount() != d->sampleCount() ||
        !inside(*s, srcSlice, srcLevel, srcOrigin, size) || !inside(*d, dstSlice, dstLevel, dstOrigin, size))
      return cb_->Fail("texture copy outside the textures or between different formats");
    // Tested after the bounds, so a bad slice or level is reported even for an empty copy.
    if (size.width == 0 || size.height == 0 || size.depth == 0) return;
    VkImageCopy r{};
    r.srcSubresource = {s->aspect(), static_cast<uint32_t>(srcLevel), static_cast<uint32_t>(srcSlice), 1};
    r.dstSubresource = {d->aspect(), static_cast<uint32_t>(dstLevel), static_cast<uint32_t>(dstSlice), 1};
    r.srcOffset = {static_cast<int32_t>(srcOrigin.x), static_cast<int32_t>(srcOrigin.y),
                   static_cast<int32_t>(srcOrigin.z)};
    r.dstOffset = {static_cast<int32_t>(dstOrigin.x), static_cast<int32_t>(dstOrigin.y),
                   static_cast<int32_t>(dstOrigin.z)};
    r.extent = {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                static_cast<uint32_t>(size.depth)};
    FullBarrier(cb_->vk());
    vkCmdCopyImage(cb_->vk(), s->image(), VK_IMAGE_LAYOUT_GENERAL, d->image(), VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  }
  void copyFromBuffer(const BufferPtr& source, uint64_t srcOffset, const BufferPtr& destination, uint64_t dstOffset,
                      uint64_t size) override {
    if (!live()) return;
    auto s = std::dynamic_pointer_cast<BufferImpl>(source), d = std::dynamic_pointer_cast<BufferImpl>(destination);
    if (!s || !d) return;
    if (srcOffset + size > s->length() || dstOffset + size > d->length())
      return cb_->Fail("buffer copy outside the buffers");
    if (size == 0) return;
    cb_->Track(s);
    cb_->Track(d);
    VkBufferCopy r{srcOffset, dstOffset, size};
    FullBarrier(cb_->vk());
    vkCmdCopyBuffer(cb_->vk(), s->vk(), d->vk(), 1, &r);
  }
  void fillBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t length, uint8_t value) override {
    if (!live()) return;
    auto b = std::dynamic_pointer_cast<BufferImpl>(buffer);
    if (!b) return;
    if (offset + length > b->length()) return cb_->Fail("fill outside the buffer");
    // vkCmdFillBuffer takes only multiples of 4 for offset and size.
    if (offset % 4 || length % 4) return cb_->Fail("fill offset and length must be multiples of 4 here");
    if (length == 0) return;
    cb_->Track(b);
    FullBarrier(cb_->vk());
    // The command writes 32-bit words, so the byte is repeated four times: 0xAB times 0x01010101
    // is 0xABABABAB.
    vkCmdFillBuffer(cb_->vk(), b->vk(), offset, length, 0x01010101u * value);
  }
  void generateMipmapsForTexture(const TexturePtr& texture) override {
    auto t = Tex(texture);
    if (!t) return;
    VkFormatFeatureFlags f = cb_->dev().FormatFeatures(t->vkFormat());
    if (!(f & VK_FORMAT_FEATURE_BLIT_SRC_BIT) || !(f & VK_FORMAT_FEATURE_BLIT_DST_BIT) ||
        !(f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) || t->sampleCount() != 1)
      return cb_->Fail("mipmaps cannot be generated for this format");
    for (uint32_t l = 1; l < t->mipmapLevelCount(); ++l) {
      // Each level is made from the one above it, for example 256 to 128 to 64, so the barrier has
      // to be inside the loop: level 2 may read level 1 only when that blit is finished. A texture
      // with one level records nothing.
      FullBarrier(cb_->vk());
      VkImageBlit b{};
      b.srcSubresource = {t->aspect(), l - 1, 0, t->layers()};
      b.dstSubresource = {t->aspect(), l, 0, t->layers()};
      b.srcOffsets[1] = {static_cast<int32_t>(t->levelWidth(l - 1)), static_cast<int32_t>(t->levelHeight(l - 1)),
                         static_cast<int32_t>(t->levelDepth(l - 1))};
      b.dstOffsets[1] = {static_cast<int32_t>(t->levelWidth(l)), static_cast<int32_t>(t->levelHeight(l)),
                         static_cast<int32_t>(t->levelDepth(l))};
      vkCmdBlitImage(cb_->vk(), t->image(), VK_IMAGE_LAYOUT_GENERAL, t->image(), VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                     VK_FILTER_LINEAR);
    }
  }

 private:
  // Gives null for an ended encoder or a foreign object and otherwise tracks the texture, so that
  // a destination changed by a blit is also copied back at commit if it syncs automatically.
  std::shared_ptr<TextureImpl> Tex(const TexturePtr& texture) {
    if (!live()) return nullptr;
    auto t = std::dynamic_pointer_cast<TextureImpl>(texture);
    cb_->TrackTexture(t);
    return t;
  }
};

// Ends the previous encoder even if the new one then fails to start. Begin is separate from
// construction so that it can report failure by its return value.
RenderCommandEncoderPtr CommandBufferImpl::renderCommandEncoderWithDescriptor(const RenderPassDescriptor& desc) {
  if (committed_) return nullptr;
  EndOpenEncoder();
  try {
    auto e = std::make_shared<RenderEncoderImpl>(shared_from_this());
    std::string why;
    if (!e->Begin(desc, &why)) {
      // Nothing was recorded; the frame stays usable.
      e->MarkEndedWithoutRecording();
      return nullptr;
    }
    return e;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ComputeCommandEncoderPtr CommandBufferImpl::computeCommandEncoder() {
  if (committed_) return nullptr;
  EndOpenEncoder();
  try {
    return std::make_shared<ComputeEncoderImpl>(shared_from_this());
  } catch (const std::exception&) {
    return nullptr;
  }
}

BlitCommandEncoderPtr CommandBufferImpl::blitCommandEncoder() {
  if (committed_) return nullptr;
  EndOpenEncoder();
  try {
    return std::make_shared<BlitEncoderImpl>(shared_from_this());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Queues of one device have separate cores and in-flight lists, but hand their work to the same
// device's Submit.
CommandQueuePtr DeviceImpl::newCommandQueue() {
  try {
    return std::make_shared<CommandQueueImpl>(shared_from_this());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace mtl::vk
