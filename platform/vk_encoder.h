#pragma once

// Internal to the platform layer: what the render, compute and blit encoders
// share. Every image stays in the general layout; a full memory barrier
// opens each encoder and each blit, which resolves the hazards the macOS API
// tracks by itself.

#include "platform/vk_command_buffer.h"

namespace mtl::vk {

struct BufferSlot {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct StageSlots {
  std::array<BufferSlot, kMaxVertexBufferIndex> buffers{};
  std::array<TextureImpl*, kMaxTextureIndex> textures{};
  std::array<SamplerImpl*, kMaxSamplerIndex> samplers{};
};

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
    label_.Set(label);
    if (!ended_) cb_->InsertLabel(label);
  }
  std::string label() const override { return label_.Get(); }
  void pushDebugGroup(const std::string& name) override {
    if (ended_) return;
    cb_->Label(true, name);
    ++depth_;
  }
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
  InlineLabel label_;
  uint32_t depth_ = 0;
  bool ended_ = false;
};

// The render and compute encoders: bindings recorded into per-stage slots,
// pushed as descriptors at the next draw or dispatch after any change.
template <class Iface>
class SlotEncoder : public EncoderBase<Iface> {
 public:
  using EncoderBase<Iface>::EncoderBase;

 protected:
  using EncoderBase<Iface>::cb_;
  using EncoderBase<Iface>::live;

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

  bool descDirty_ = true;
};

// Pushes one write per binding the pipeline uses; unset slots get a null
// descriptor (or the device's zero stand-ins), never a stale one.
bool PushDescriptors(CommandBufferImpl& cb, VkPipelineBindPoint point, const PipelineLayout& layout,
                     const StageSlots* vertexOrCompute, const StageSlots* fragment);

}  // namespace mtl::vk
