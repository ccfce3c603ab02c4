#pragma once

#include <cstdint>
#include <memory>

#include "engine/rendering/render_types.h"

namespace brx {

class Buffer;
class Context;

// A GPU buffer. Size and usage are what the factory was asked for.
class RenderBuffer {
 public:
  RenderBuffer(Context* owner, uint32_t size, uint32_t usage) : owner_(owner), size_(size), usage_(usage) {}
  virtual ~RenderBuffer() = default;

  RenderBuffer(const RenderBuffer&) = delete;
  RenderBuffer& operator=(const RenderBuffer&) = delete;

  virtual uint32_t Init(const ResourceData* data) = 0;
  // Copies data->size bytes to the start of the buffer.
  virtual uint32_t Update(const ResourceData* data) = 0;
  // Makes `out` wrap the buffer's memory from offset for size bytes (a
  // negative size means up to the end). The view stays valid while the buffer
  // lives and sees later GPU writes.
  virtual uint32_t Read(std::shared_ptr<Buffer>& out, int32_t offset, int32_t size) = 0;

  Context* GetOwner() const { return owner_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetUsage() const { return usage_; }

 protected:
  Context* owner_;
  uint32_t size_;
  uint32_t usage_;
};

}  // namespace brx
