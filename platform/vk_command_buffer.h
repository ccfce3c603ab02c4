#pragma once

// Internal to the platform layer: the command buffer every encoder records
// into, and the queue state its in-flight buffers share.
//
// One VkCommandBuffer (with a command pool of its own, so recording needs no
// lock) per mtl command buffer. A committed command buffer holds a
// reference to everything recorded into it until its fence has signalled.

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "platform/vk_internal.h"

namespace mtl::vk {

class CommandBufferImpl;

// Memory blocks handed back for reuse, so that the objects a frame makes
// and drops (its command buffer and encoders) take the blocks of an earlier
// frame's instead of new memory. Up to `keep` blocks are kept.
class BlockRecycler {
 public:
  explicit BlockRecycler(size_t keep) : keep_(keep) { free_.reserve(keep); }
  ~BlockRecycler() {
    for (const Block& b : free_) ::operator delete(b.memory);
  }
  BlockRecycler(const BlockRecycler&) = delete;
  BlockRecycler& operator=(const BlockRecycler&) = delete;

  void* Take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].bytes != bytes) continue;
        void* memory = free_[i].memory;
        free_[i] = free_.back();
        free_.pop_back();
        return memory;
      }
    }
    return ::operator new(bytes);
  }
  void Give(void* memory, size_t bytes) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < keep_) {
        free_.push_back(Block{memory, bytes});  // within the reserved storage
        return;
      }
    }
    ::operator delete(memory);
  }

 private:
  struct Block {
    void* memory;
    size_t bytes;
  };
  std::mutex mutex_;
  std::vector<Block> free_;
  size_t keep_;
};

// An allocator over a BlockRecycler, for std::allocate_shared.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  explicit RecyclingAllocator(std::shared_ptr<BlockRecycler> b) : blocks(std::move(b)) {}
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>& other)
      : blocks(other.blocks) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(blocks->Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { blocks->Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RecyclingAllocator<U>& other) const {
    return blocks == other.blocks;
  }
  std::shared_ptr<BlockRecycler> blocks;
};

// A label kept in place when it is short, as labels are: setting one on a
// new object takes no memory.
class InlineLabel {
 public:
  void Set(const std::string& text) {
    if (text.size() < sizeof(inline_)) {
      std::memcpy(inline_, text.data(), text.size());
      inline_[text.size()] = '\0';
      size_ = text.size();
      long_.clear();
      isLong_ = false;
    } else {
      long_ = text;
      isLong_ = true;
    }
  }
  std::string Get() const { return isLong_ ? long_ : std::string(inline_, size_); }

 private:
  char inline_[64] = {};
  size_t size_ = 0;
  std::string long_;
  bool isLong_ = false;
};

// The handlers of one kind on a command buffer: the first few in place, the
// rest in a vector.
class HandlerList {
 public:
  void Add(CommandBufferHandler h) {
    if (count_ < kInline) {
      inline_[count_++] = std::move(h);
    } else {
      more_.push_back(std::move(h));
    }
  }
  // Runs every handler once, in the order added, and forgets them.
  void RunAndClear(CommandBuffer& cb) {
    for (size_t i = 0; i < count_; ++i) {
      CommandBufferHandler h = std::move(inline_[i]);
      inline_[i] = nullptr;
      if (h) h(cb);
    }
    count_ = 0;
    std::vector<CommandBufferHandler> more;
    more.swap(more_);
    for (auto& h : more) {
      if (h) h(cb);
    }
  }

 private:
  static constexpr size_t kInline = 4;
  CommandBufferHandler inline_[kInline];
  size_t count_ = 0;
  std::vector<CommandBufferHandler> more_;
};

struct QueueCore {
  DeviceImplPtr device;
  std::mutex mutex;
  // Storage kept across frames: pushing and erasing takes no memory once it
  // has grown to the buffers a frame has in flight.
  std::vector<std::shared_ptr<CommandBufferImpl>> inFlight;
  std::atomic<bool> alive{true};
  // Where command buffers and their encoders are made.
  std::shared_ptr<BlockRecycler> blocks = std::make_shared<BlockRecycler>(16);
  // The storage of Retire's copy of inFlight, kept between calls.
  std::mutex retireMutex;
  std::vector<std::shared_ptr<CommandBufferImpl>> retiring;

  // What a command buffer that completed cleanly leaves to a later one: its
  // reset command pool, command buffer and fence, and the (emptied) storage
  // of its bookkeeping. A steady frame so creates no Vulkan object and takes
  // no memory for them.
  struct Spare {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<void>> keepAlive;
    std::vector<const void*> tracked;
    std::vector<TextureImpl*> syncList;
    std::vector<TextureImpl*> uses;
  };
  static constexpr size_t kMaxSpares = 8;
  std::mutex spareMutex;
  std::vector<Spare> spares;

  ~QueueCore();
  void Retire();
  void Drain();
  void Remove(CommandBufferImpl* cb);
  bool TakeSpare(Spare* out);
  // Keeps it for a later buffer, or destroys its objects when enough are kept.
  void PutSpare(Spare&& spare);
};

class EncoderHook {
 public:
  virtual ~EncoderHook() = default;
  virtual void EndFromCommandBuffer() = 0;
};

class CommandBufferImpl final : public CommandBuffer, public std::enable_shared_from_this<CommandBufferImpl> {
 public:
  CommandBufferImpl(std::shared_ptr<QueueCore> queue) : queue_(std::move(queue)), device_(queue_->device) {}
  ~CommandBufferImpl() override {
    // Recorded and never committed: nothing of it reached the images.
    ReleaseUses(false);
    if (recyclable_ && pool_ && fence_ && vkResetCommandPool(device_->vk(), pool_, 0) == VK_SUCCESS &&
        vkResetFences(device_->vk(), 1, &fence_) == VK_SUCCESS) {
      QueueCore::Spare spare;
      spare.pool = pool_;
      spare.cb = cb_;
      spare.fence = fence_;
      spare.keepAlive.swap(keepAlive_);
      spare.tracked.swap(tracked_);
      spare.syncList.swap(syncList_);
      spare.uses.swap(uses_);
      queue_->PutSpare(std::move(spare));
      return;
    }
    ReleaseUses(false);
    ReleaseVulkan();
    if (fence_) vkDestroyFence(device_->vk(), fence_, nullptr);
  }

  bool Init() {
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    QueueCore::Spare spare;
    if (queue_->TakeSpare(&spare)) {
      pool_ = spare.pool;
      cb_ = spare.cb;
      fence_ = spare.fence;
      keepAlive_.swap(spare.keepAlive);
      tracked_.swap(spare.tracked);
      syncList_.swap(spare.syncList);
      uses_.swap(spare.uses);
      return vkBeginCommandBuffer(cb_, &bi) == VK_SUCCESS;
    }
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
    return vkBeginCommandBuffer(cb_, &bi) == VK_SUCCESS;
  }

  // --- CommandBuffer
  DevicePtr device() const override { return device_; }
  void setLabel(const std::string& label) override {
    std::lock_guard<std::mutex> lock(stateMutex_);
    label_.Set(label);
  }
  std::string label() const override {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return label_.Get();
  }
  void addScheduledHandler(CommandBufferHandler h) override {
    if (!committed_) scheduled_.Add(std::move(h));
  }
  void addCompletedHandler(CommandBufferHandler h) override {
    if (!committed_) completed_.Add(std::move(h));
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
  void Fail(const std::string& message) {
    if (!recordError_) recordError_ = {ErrorCode::InvalidState, message};
  }
  // tracked_ is kept sorted: one lookup per binding, no memory once its
  // storage has grown to a frame's objects.
  void Track(const std::shared_ptr<void>& object) {
    if (!object) return;
    auto it = std::lower_bound(tracked_.begin(), tracked_.end(), static_cast<const void*>(object.get()));
    if (it != tracked_.end() && *it == object.get()) return;
    tracked_.insert(it, object.get());
    keepAlive_.push_back(object);
  }
  void TrackTexture(const std::shared_ptr<TextureImpl>& t) {
    if (!t) return;
    Track(t);
    // A view's texels are its parent's, kept alive by the view: the parent's
    // CPU copy is the one to bring up to date.
    TextureImpl* owner = &t->owner();
    // Whatever a later use of an image writes stays: no clear goes ahead.
    if (aheadCount_) CancelAheadClears(owner);
    if (std::find(uses_.begin(), uses_.end(), owner) == uses_.end()) {
      uses_.push_back(owner);
      owner->NoteUse();
    }
    if (owner->autoSync() && std::find(syncList_.begin(), syncList_.end(), owner) == syncList_.end())
      syncList_.push_back(owner);
  }
  // A pass over part of its multisample attachments that cleared them and
  // keeps nothing: once this buffer is committed the same clear is submitted
  // behind it, over `area` (the pass's, or the whole image where the rest of
  // it was not known to hold the value already); the next such pass may
  // then load instead of clearing. `loaded` marks the attachments this pass
  // loads on that promise, with the commit count it was given under.
  struct AheadClear {
    VkRect2D area{};
    bool cancelled = false;  // a later use of one of its images in this buffer
    uint32_t colorCount = 0;
    TextureImpl* textures[kMaxColorAttachments + 1] = {};  // the depth last
    VkImageView views[kMaxColorAttachments + 1] = {};
    VkClearValue values[kMaxColorAttachments + 1] = {};
    bool loaded[kMaxColorAttachments + 1] = {};
    uint64_t commitsSeen[kMaxColorAttachments + 1] = {};
  };
  static constexpr uint32_t kMaxAheadClears = 4;
  // False when no room is left (the pass then clears as usual and nothing
  // goes ahead).
  bool AddAheadClear(const AheadClear& clear) {
    if (aheadCount_ == kMaxAheadClears) return false;
    ahead_[aheadCount_++] = clear;
    return true;
  }
  void SetOpen(EncoderHook* e) { open_ = e; }
  void ClearOpen(EncoderHook* e) {
    if (open_ == e) open_ = nullptr;
  }
  void EndOpenEncoder() {
    if (open_) open_->EndFromCommandBuffer();
    open_ = nullptr;
  }
  // Copies bytes into memory owned by this command buffer.
  bool Transient(const void* bytes, uint64_t length, VkBuffer* buffer, uint64_t* offset) {
    constexpr uint64_t kChunk = 65536;
    const auto& lim = device_->properties().limits;
    const uint64_t align =
        std::max<uint64_t>({256, lim.minUniformBufferOffsetAlignment, lim.minStorageBufferOffsetAlignment});
    if (length == 0 || length > kChunk) return false;
    uint64_t at = (chunkUsed_ + align - 1) / align * align;
    if (!chunk_ || at + length > chunk_->length()) {
      BufferPtr b = device_->newBufferWithLength(kChunk, kResourceStorageModeShared);
      if (!b) return false;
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
  // The entry stays for its loaded attachments' check at commit.
  void CancelAheadClears(const TextureImpl* texture) {
    for (uint32_t i = 0; i < aheadCount_; ++i) {
      AheadClear& a = ahead_[i];
      if (std::find(std::begin(a.textures), std::end(a.textures), texture) != std::end(a.textures)) a.cancelled = true;
    }
  }
  void ReleaseUses(bool committed) {
    for (TextureImpl* t : uses_) t->NoteRelease(committed);
    uses_.clear();
  }
  // Commit's part for the clears that go ahead: false when a pass loaded an
  // attachment that another command buffer has changed since.
  bool AheadClearsHold() const;
  void SubmitAheadClears();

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
  InlineLabel label_;
  Error error_;
  Error recordError_;
  HandlerList scheduled_, completed_;
  std::vector<std::shared_ptr<void>> keepAlive_;
  std::vector<const void*> tracked_;
  std::vector<TextureImpl*> syncList_;
  // Images this buffer holds in use (TextureImpl::NoteUse), let go at commit.
  std::vector<TextureImpl*> uses_;
  AheadClear ahead_[kMaxAheadClears];
  uint32_t aheadCount_ = 0;
  std::shared_ptr<BufferImpl> chunk_;
  uint64_t chunkUsed_ = 0;
  EncoderHook* open_ = nullptr;
  std::atomic<bool> committed_{false};
  std::atomic<bool> submitted_{false};
  std::atomic<bool> completeStarted_{false};
  std::atomic<CommandBufferStatus> status_{CommandBufferStatus::NotEnqueued};
  std::atomic<double> kernelStart_{0}, kernelEnd_{0}, gpuStart_{0}, gpuEnd_{0};
  std::mutex finishMutex_;
  std::condition_variable finishCv_;
  bool finished_ = false;
  // Completed with its fence signalled: its Vulkan objects may serve again.
  bool recyclable_ = false;
};

}  // namespace mtl::vk
