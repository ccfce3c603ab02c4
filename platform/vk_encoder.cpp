// Descriptor pushing at draw and dispatch time, shared by the render and
// compute encoders.

#include "platform/vk_encoder.h"

#include <array>
#include <vector>

#include "platform/vk_validation.h"

namespace mtl::vk {

bool PushDescriptors(CommandBufferImpl& cb, VkPipelineBindPoint point, const PipelineLayout& layout,
                     const StageSlots* vertexOrCompute, const StageSlots* fragment) {
  // Vulkan requires at least one write per push, so a pipeline without bindings succeeds here.
  if (layout.bindings.empty()) return true;
  DeviceImpl& dev = cb.dev();
  const auto& lim = dev.properties().limits;
  // A draw's writes live on the stack (every binding a pipeline can have fits);
  // only a larger layout takes memory for them.
  constexpr size_t kInline = 2 * (kMaxBufferIndex + kMaxTextureIndex + kMaxSamplerIndex);
  const size_t count = layout.bindings.size();
  // Left uninitialised on purpose: the loop resets each element it uses.
  std::array<VkWriteDescriptorSet, kInline> inlineWrites;
  std::array<VkDescriptorBufferInfo, kInline> inlineBufferInfos;
  std::array<VkDescriptorImageInfo, kInline> inlineImageInfos;
  std::vector<VkWriteDescriptorSet> heapWrites;
  std::vector<VkDescriptorBufferInfo> heapBufferInfos;
  std::vector<VkDescriptorImageInfo> heapImageInfos;
  VkWriteDescriptorSet* writes = inlineWrites.data();
  VkDescriptorBufferInfo* bufferInfos = inlineBufferInfos.data();
  VkDescriptorImageInfo* imageInfos = inlineImageInfos.data();
  // Sized once, before the loop takes addresses; growing these later would leave the info pointers
  // inside the writes dangling.
  if (count > kInline) {
    heapWrites.resize(count);
    heapBufferInfos.resize(count);
    heapImageInfos.resize(count);
    writes = heapWrites.data();
    bufferInfos = heapBufferInfos.data();
    imageInfos = heapImageInfos.data();
  }
  for (size_t i = 0; i < count; ++i) {
    const PipelineBinding& b = layout.bindings[i];
    const StageSlots& slots = (b.stage == ShaderStage::Fragment) ? *fragment : *vertexOrCompute;
    VkWriteDescriptorSet& w = writes[i];
    w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    bufferInfos[i] = {};
    imageInfos[i] = {};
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
          if (std::string why = CheckBindingOffset(s.offset, align); !why.empty()) {
            cb.Fail(why);
            return false;
          }
          // `length` is an end position measured from the buffer's start, not from `offset`: 64
          // bytes set at offset 256 are stored as length 320, giving range 64. SetBuffer refuses
          // offsets at or past the end, which keeps its subtraction from wrapping. The device
          // limit then caps the range.
          bi = {s.buffer, s.offset, std::min(s.length - s.offset, maxRange)};
        } else if (dev.nullDescriptor()) {
          // Vulkan demands offset 0 and VK_WHOLE_SIZE with a null buffer.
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
          // One index serves both tables here, and a texture index can exceed the sampler table,
          // so it is checked first.
          SamplerImpl* s = b.index < kMaxSamplerIndex ? slots.samplers[b.index] : nullptr;
          ii.sampler = s ? s->vk() : dev.defaultSampler();
        }
        w.pImageInfo = &ii;
        break;
      }
      case VK_DESCRIPTOR_TYPE_SAMPLER: {
        VkDescriptorImageInfo& ii = imageInfos[i];
        SamplerImpl* s = slots.samplers[b.index];
        // The null descriptor feature does not cover samplers, so an unset one takes the default
        // either way.
        ii.sampler = s ? s->vk() : dev.defaultSampler();
        w.pImageInfo = &ii;
        break;
      }
      default: break;
    }
  }
  // The writes are consumed during this call, so the local arrays may go on return.
  dev.pushDescriptorSet(cb.vk(), point, layout.layout, 0, static_cast<uint32_t>(count), writes);
  return true;
}

}  // namespace mtl::vk
