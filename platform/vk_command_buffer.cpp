// Command queues and command buffers: commit, completion and the queue's
// list of buffers in flight.

#include "platform/vk_command_buffer.h"

namespace mtl::vk {

// Submits recorded command buffers, notices when the GPU has finished them and hands their Vulkan
// objects on. commit() submits a buffer and puts it on the queue's inFlight list; Retire, run at
// each new buffer and each successful commit, polls those fences through status(). Complete then
// runs the handlers, drops the references and takes the buffer off the list. Each buffer shares
// ownership of QueueCore, so the core and its spares outlive the queue object while buffers
// remain.
QueueCore::~QueueCore() {
  for (Spare& spare : spares) {
    // Destroying the pool also frees the command buffer allocated from it, so spare.cb needs no
    // call of its own.
    vkDestroyCommandPool(device->vk(), spare.pool, nullptr);
    vkDestroyFence(device->vk(), spare.fence, nullptr);
  }
}

bool QueueCore::TakeSpare(Spare* out) {
  std::lock_guard<std::mutex> lock(spareMutex);
  if (spares.empty()) return false;
  *out = std::move(spares.back());
  spares.pop_back();
  return true;
}

// Runs from the command buffer's destructor, so a failed push_back must not escape. With eight
// spares kept, a ninth is destroyed, outside the lock.
void QueueCore::PutSpare(Spare&& spare) {
  {
    std::lock_guard<std::mutex> lock(spareMutex);
    if (spares.size() < kMaxSpares) {
      try {
        spares.push_back(std::move(spare));
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: destroyed below.
      }
    }
  }
  vkDestroyCommandPool(device->vk(), spare.pool, nullptr);
  vkDestroyFence(device->vk(), spare.fence, nullptr);
}

void QueueCore::Retire() {
  // The kept storage is taken out for the call, so no lock is held while
  // completion handlers run (a nested or concurrent call just gets none).
  std::vector<std::shared_ptr<CommandBufferImpl>> done;
  {
    std::lock_guard<std::mutex> lock(retireMutex);
    done.swap(retiring);
  }
  {
    // Only the copy is made under the lock: status() can reach Complete and then Remove, which
    // locks this same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    done.assign(inFlight.begin(), inFlight.end());
  }
  for (auto& cb : done) cb->status();  // completes the ones whose fence signalled
  // Dropping the references can destroy buffers, which calls PutSpare, so it happens before
  // retireMutex is taken; only empty storage goes back.
  done.clear();
  std::lock_guard<std::mutex> lock(retireMutex);
  if (done.capacity() > retiring.capacity()) retiring.swap(done);
}

// Waits on a copy of the list, because each completion erases its own entry.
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

void CommandBufferImpl::commit() {
  if (committed_) return;
  // Must precede committed_, since recording() turns false with it.
  EndOpenEncoder();
  committed_ = true;
  status_ = CommandBufferStatus::Committed;
  if (!recordError_ && !AheadClearsHold())
    recordError_ = {ErrorCode::InvalidState,
                    "a multisample attachment this buffer loads was changed by a command buffer committed since"};
  // Nothing was submitted, so the uses are released as uncommitted. The error is set before
  // Complete, which derives the final status from it.
  if (recordError_) {
    ReleaseUses(false);
    SetError(recordError_.code, recordError_.message);
    Complete(VK_SUCCESS);
    return;
  }
  // The copies go last, behind a barrier, so they read what the buffer's commands wrote; the host
  // barrier below then covers their writes too.
  if (!syncList_.empty()) {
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
  if (r != VK_SUCCESS) {
    ReleaseUses(false);
    SetError(r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal, "submission failed");
    Complete(r);
    return;
  }
  // Set only after a successful submit: waiting without a timeout on a fence that was never
  // submitted would not return.
  submitted_ = true;
  ReleaseUses(true);
  SubmitAheadClears();
  {
    // This reference keeps the buffer alive until Complete removes it, even if the caller drops
    // its own.
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->inFlight.push_back(shared_from_this());
  }
  // status() polls the fence only in this state, so a concurrent Retire passes over the buffer
  // until now.
  status_ = CommandBufferStatus::Scheduled;
  scheduled_.RunAndClear(*this);
  if (!queue_->alive) {
    waitUntilCompleted();
    return;
  }
  queue_->Retire();
}

// Index kMaxColorAttachments is the depth slot, hence <=. Cancelled entries count too, as their
// loads are already recorded: with commitsSeen 5 and a current count of 6, the commit fails.
bool CommandBufferImpl::AheadClearsHold() const {
  for (uint32_t i = 0; i < aheadCount_; ++i) {
    const AheadClear& a = ahead_[i];
    for (uint32_t k = 0; k <= kMaxColorAttachments; ++k) {
      if (a.loaded[k] && a.textures[k]->heldClear().commits != a.commitsSeen[k]) return false;
    }
  }
  return true;
}

void CommandBufferImpl::SubmitAheadClears() {
  uint32_t live = 0;
  for (uint32_t i = 0; i < aheadCount_; ++i) live += ahead_[i].cancelled ? 0 : 1;
  if (live == 0) {
    aheadCount_ = 0;
    return;
  }
  uint64_t ticket = 0;
  const Error e = device_->SubmitOneShot(
      [this](VkCommandBuffer c) {
        for (uint32_t i = 0; i < aheadCount_; ++i) {
          const AheadClear& a = ahead_[i];
          if (a.cancelled) continue;
          VkRenderingAttachmentInfo colors[kMaxColorAttachments]{};
          VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
          // A slot without a view still gets a valid structure, so the colour indices after it
          // stay in place.
          auto fill = [&](VkRenderingAttachmentInfo& info, uint32_t k) {
            info.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            info.imageView = a.views[k];
            info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            info.loadOp = a.views[k] ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            info.storeOp = a.views[k] ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
            info.clearValue = a.values[k];
          };
          for (uint32_t k = 0; k < a.colorCount; ++k) fill(colors[k], k);
          fill(depth, kMaxColorAttachments);
          VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
          ri.renderArea = a.area;
          ri.layerCount = 1;
          ri.colorAttachmentCount = a.colorCount;
          ri.pColorAttachments = colors;
          ri.pDepthAttachment = a.views[kMaxColorAttachments] ? &depth : nullptr;
          // No draw is needed: the load op clears the area and the store op keeps the result.
          vkCmdBeginRendering(c, &ri);
          vkCmdEndRendering(c);
        }
      },
      &ticket);
  // Textures learn of the held value only if the clears were submitted.
  if (!e) {
    for (uint32_t i = 0; i < aheadCount_; ++i) {
      const AheadClear& a = ahead_[i];
      if (a.cancelled) continue;
      for (uint32_t k = 0; k <= kMaxColorAttachments; ++k) {
        if (a.textures[k]) a.textures[k]->SetHeldClear(a.values[k], ticket);
      }
    }
  }
  aheadCount_ = 0;
}

void CommandBufferImpl::waitUntilCompleted() {
  if (!committed_) return;
  if (submitted_ && !completeStarted_) {
    VkResult r = vkWaitForFences(device_->vk(), 1, &fence_, VK_TRUE, UINT64_MAX);
    Complete(r);
  }
  // The fence alone is not enough: finished_ is set after the completed handlers return. A handler
  // must therefore not wait on its own buffer.
  std::unique_lock<std::mutex> lock(finishMutex_);
  finishCv_.wait(lock, [&] { return finished_; });
}

void CommandBufferImpl::Complete(VkResult fenceResult) {
  bool expected = false;
  // Pollers and waiters may arrive together; the exchange lets one through.
  if (!completeStarted_.compare_exchange_strong(expected, true)) return;
  // Remove may drop the last other reference while this method still runs.
  auto keep = shared_from_this();
  // Both times are CPU clock readings, so the end includes any delay before completion was
  // noticed.
  gpuStart_ = kernelEnd_.load();
  gpuEnd_ = NowSeconds();
  bool failed = static_cast<bool>(error());
  if (!failed && fenceResult != VK_SUCCESS) {
    SetError(fenceResult == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal,
             "waiting for the GPU failed");
    failed = true;
  }
  status_ = failed ? CommandBufferStatus::Error : CommandBufferStatus::Completed;
  completed_.RunAndClear(*this);
  // The GPU is done with everything this buffer referenced. A buffer whose
  // fence signalled keeps its pool and fence for a later buffer (handed on
  // when it is destroyed, when nothing can wait on them any more).
  keepAlive_.clear();
  tracked_.clear();
  syncList_.clear();
  chunk_.reset();
  recyclable_ = !failed && submitted_;
  // Frees the pool but leaves the fence to the destructor, as another thread may still be waiting
  // on it.
  if (!recyclable_) ReleaseVulkan();
  if (submitted_) queue_->Remove(this);
  {
    // Changed under the mutex so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard<std::mutex> lock(finishMutex_);
    finished_ = true;
  }
  finishCv_.notify_all();
}

namespace {

class CommandQueueImpl final : public CommandQueue {
 public:
  CommandQueueImpl(DeviceImplPtr device) : core_(std::make_shared<QueueCore>()) { core_->device = std::move(device); }
  ~CommandQueueImpl() override {
    // Cleared before Drain copies the list: a buffer pushed too late for that copy sees false in
    // commit and waits for itself.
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
  CommandBufferPtr commandBuffer() override {
    try {
      // Retiring first lets finished buffers return their blocks and spares for the new one to
      // take.
      core_->Retire();
      auto cb = std::allocate_shared<CommandBufferImpl>(RecyclingAllocator<CommandBufferImpl>(core_->blocks), core_);
      // On failure the buffer's destructor frees whatever Init had created.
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

}  // namespace

CommandQueuePtr DeviceImpl::newCommandQueue() {
  try {
    return std::make_shared<CommandQueueImpl>(shared_from_this());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace mtl::vk
