/*
 * Pairs a GPU buffer with a shared CPU-side copy, so written bytes stay readable here while the
 * context binds the platform buffer.
 */
#pragma once

#include <memory>

#include "engine/rendering/render_buffer.h"
#include "platform/mtl.h"

namespace brx {

class Buffer;
class MetalRenderContext;

class MetalRenderBuffer : public RenderBuffer {
 public:
  MetalRenderBuffer(Context* owner, MetalRenderContext* context, uint32_t size, uint32_t usage);
  ~MetalRenderBuffer() override;

  uint32_t Init(const ResourceData* data) override;
  uint32_t Update(const ResourceData* data) override;
  uint32_t Read(std::shared_ptr<Buffer>& out, int32_t offset, int32_t size) override;

  // The reference lives inside this object; copy the pointer to hold it longer.
  const mtl::BufferPtr& GetMTLBuffer() const { return buffer_; }
  // The bytes last written from the CPU.
  const std::shared_ptr<Buffer>& GetCpuCopy() const { return cpuCopy_; }

 private:
  // Not owned.
  MetalRenderContext* context_;
  mtl::BufferPtr buffer_;
  std::shared_ptr<Buffer> cpuCopy_;
};

}  // namespace brx
