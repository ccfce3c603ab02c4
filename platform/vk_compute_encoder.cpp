// The compute command encoder.

#include "platform/vk_encoder.h"
#include "platform/vk_validation.h"

namespace mtl::vk {

namespace {

// Records compute work into a command buffer: callers bind a pipeline and fill one set of slots,
// and dispatchThreadgroups turns both into Vulkan commands. A pipeline change is recorded at once,
// while descriptors wait behind descDirty_ and are pushed just before a dispatch. A pipeline must
// be set before the first dispatch, or the command buffer is failed.
class ComputeEncoderImpl final : public SlotEncoder<ComputeCommandEncoder> {
 public:
  explicit ComputeEncoderImpl(std::shared_ptr<CommandBufferImpl> cb) : SlotEncoder(std::move(cb)) {
    // cb has been moved into the base by now, so only cb_ can be used here.
    FullBarrier(cb_->vk());
  }
  void setComputePipelineState(const ComputePipelineStatePtr& state) override {
    if (!live()) return;
    auto p = std::dynamic_pointer_cast<ComputePipelineImpl>(state);
    if (!p) return;
    cb_->Track(p);
    if (p.get() == pipeline_) return;
    pipeline_ = p.get();
    vkCmdBindPipeline(cb_->vk(), VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline_);
    // Descriptors are pushed against the pipeline's layout, so a new pipeline needs them pushed
    // again.
    descDirty_ = true;
  }
  void setBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) override {
    SetBuffer(slots_, buffer, offset, index, kMaxBufferIndex);
  }
  void setBytes(const void* bytes, uint64_t length, uint64_t index) override {
    SetBytes(slots_, bytes, length, index, kMaxBufferIndex);
  }
  void setTexture(const TexturePtr& texture, uint64_t index) override { SetTexture(slots_, texture, index); }
  void setSamplerState(const SamplerStatePtr& sampler, uint64_t index) override { SetSampler(slots_, sampler, index); }
  void dispatchThreadgroups(Size groups, Size threads) override {
    if (!live()) return;
    if (!pipeline_) return cb_->Fail("dispatch without a compute pipeline state");
    const auto& lim = cb_->dev().properties().limits;
    if (std::string why = CheckDispatch(groups, threads, pipeline_->threadgroupSize(), lim.maxComputeWorkGroupCount);
        !why.empty())
      return cb_->Fail(why);
    // A grid such as 8 x 0 x 1 records nothing and leaves dispatched_ as it was, so it causes no
    // barrier later.
    if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return;
    // Dispatches of one encoder see each other's writes, as on macOS.
    if (dispatched_) FullBarrier(cb_->vk());
    if (descDirty_) {
      // On failure descDirty_ stays set, so a later dispatch tries the push again.
      if (!PushDescriptors(*cb_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_->layout_, &slots_, &slots_)) return;
      descDirty_ = false;
    }
    vkCmdDispatch(cb_->vk(), static_cast<uint32_t>(groups.width), static_cast<uint32_t>(groups.height),
                  static_cast<uint32_t>(groups.depth));
    dispatched_ = true;
  }

 private:
  StageSlots slots_;
  // Not owning: the shared pointer is handed to cb_->Track before this is set.
  ComputePipelineImpl* pipeline_ = nullptr;
  bool dispatched_ = false;
};

}  // namespace

ComputeCommandEncoderPtr CommandBufferImpl::computeCommandEncoder() {
  if (committed_) return nullptr;
  EndOpenEncoder();
  try {
    return std::allocate_shared<ComputeEncoderImpl>(RecyclingAllocator<ComputeEncoderImpl>(queue_->blocks),
                                                    shared_from_this());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace mtl::vk
