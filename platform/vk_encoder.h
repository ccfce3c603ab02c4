#pragma once

// Internal to the platform layer: what the render, compute and blit encoders
// share. Every image stays in the general layout; a full memory barrier
// opens each encoder and each blit, which resolves the hazards the macOS API
// tracks by itself.

#include "platform/vk_command_buffer.h"

namespace mtl::vk {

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
  std::string label_;
  uint32_t depth_ = 0;
  bool ended_ = false;
};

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

// Pushes one write per binding the pipeline uses; unset slots get a null
// descriptor (or the device's zero stand-ins), never a stale one.
bool PushDescriptors(CommandBufferImpl& cb, VkPipelineBindPoint point, const PipelineLayout& layout,
                     const StageSlots* vertexOrCompute, const StageSlots* fragment);

}  // namespace mtl::vk
