// Buffers: host-visible, coherent memory mapped for the buffer's lifetime.

#include <cstring>

#include "platform/vk_internal.h"

namespace mtl::vk {

// A zero length, a failed allocation or a std::exception from make_shared all end in null, so
// callers have one result to test.
BufferPtr DeviceImpl::newBufferWithLength(uint64_t length, ResourceOptions options) {
  if (length == 0) return nullptr;
  try {
    auto b = std::make_shared<BufferImpl>(shared_from_this(), StorageModeOf(options));
    if (!b->Init(length)) return nullptr;
    std::memset(b->contents(), 0, length);
    return b;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Null bytes still yield a buffer, left zero-filled by newBufferWithLength. A null result from
// there is passed on without copying.
BufferPtr DeviceImpl::newBufferWithBytes(const void* bytes, uint64_t length, ResourceOptions options) {
  BufferPtr b = newBufferWithLength(length, options);
  if (b && bytes) std::memcpy(b->contents(), bytes, length);
  return b;
}

bool BufferImpl::Init(uint64_t length) {
  return device_->AllocHostBuffer(length,
                                  VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                      VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                  &host_);
}

// Runs after a failed Init as well, so FreeHostBuffer gets host_ in whatever state AllocHostBuffer
// left it.
BufferImpl::~BufferImpl() { device_->FreeHostBuffer(&host_); }

void BufferImpl::setLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(labelMutex_);
  label_ = label;
}

std::string BufferImpl::label() const {
  std::lock_guard<std::mutex> lock(labelMutex_);
  return label_;
}

}  // namespace mtl::vk
