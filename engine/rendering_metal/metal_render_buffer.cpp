/*
 * Creates a Metal buffer in shared storage, writes and reads it through its CPU-visible contents,
 * and keeps a CPU-side copy of written data. Init has to succeed once before Update or Read, which
 * otherwise return an error, and a second Init after that is refused. The copy is optional: if it
 * can't get its memory, writes still reach the Metal buffer.
 */
#include "engine/rendering_metal/metal_render_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/rendering_metal/metal_render_context.h"
#include "engine/util/buffer.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrBufferInitTwice = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderBuffer, 27);
constexpr uint32_t kErrBufferNotCreated = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderBuffer, 51);
constexpr uint32_t kErrBufferUpdateNoBuffer = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderBuffer, 62);
// More bytes than the buffer holds: refused rather than truncated silently.
constexpr uint32_t kErrBufferUpdateTooLarge = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderBuffer, 66);
constexpr uint32_t kErrBufferReadNoBuffer = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderBuffer, 79);
constexpr uint32_t kErrBufferReadOffset = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderBuffer, 85);

constexpr uint32_t kErrBufferReadNoMem = MakeError(BRX_ERR_NO_MEM, src::kMetalRenderBuffer, 86);

constexpr uint64_t kMaxUpdateBytes = 104857600;

void CopyToCpu(const std::shared_ptr<Buffer>& copy, const void* bytes, uint32_t size) {
  if (!copy || !bytes || size == 0) return;
  if (copy->Reserve(size) && copy->capacity >= size) std::memcpy(copy->data, bytes, size);
}
}  // namespace

MetalRenderBuffer::MetalRenderBuffer(Context* owner, MetalRenderContext* context, uint32_t size, uint32_t usage)
    : RenderBuffer(owner, size, usage), context_(context) {
  try {
    // If this allocation fails, cpuCopy_ stays null and CopyToCpu skips it.
    cpuCopy_ = std::make_shared<Buffer>(4096);
  } catch (const std::bad_alloc&) {
  }
}

MetalRenderBuffer::~MetalRenderBuffer() = default;

uint32_t MetalRenderBuffer::Init(const ResourceData* data) {
  if (buffer_) return kErrBufferInitTwice;
  const mtl::DevicePtr device = context_ ? context_->GetDevice() : nullptr;
  if (!device) return kErrBufferNotCreated;
  // The buffer has the size it was asked for; initial data fills its start
  // (shorter data leaves the rest zero, longer data is cut to fit).
  const bool hasData = data && data->data && data->size > 0;
  // A size of 0 means as large as the initial data: 64 bytes of data then give a 64-byte buffer,
  // while a requested 256 stays 256.
  if (size_ == 0 && hasData) size_ = data->size;
  buffer_ = device->newBufferWithLength(size_, mtl::kResourceStorageModeShared);
  if (!buffer_) return kErrBufferNotCreated;
  if (hasData) {
    const uint32_t n = std::min(size_, data->size);
    std::memcpy(buffer_->contents(), data->data, n);
    CopyToCpu(cpuCopy_, data->data, n);
  }
  return 0;
}

uint32_t MetalRenderBuffer::Update(const ResourceData* data) {
  if (!buffer_) return kErrBufferUpdateNoBuffer;
  if (!data || !data->data || data->size == 0) return 0;
  const uint64_t length = buffer_->length();
  // The limit is tested against the buffer's length, not the update's, so a buffer above
  // kMaxUpdateBytes refuses even a small update.
  if (data->size > length || length > kMaxUpdateBytes) return kErrBufferUpdateTooLarge;
  // Writes start at byte 0, and bytes past data->size keep their old contents.
  auto* dst = static_cast<uint8_t*>(buffer_->contents());
  const auto* src = static_cast<const uint8_t*>(data->data);
  // The source may lie in this buffer's own memory, where memcpy is undefined for overlapping
  // ranges. The test counts the whole buffer as the target, so it can pick memmove without a real
  // overlap, with the same result.
  if (src + data->size > dst && dst + length > src) {
    std::memmove(dst, src, data->size);
  } else {
    std::memcpy(dst, src, data->size);
  }
  buffer_->didModifyRange(0, data->size);
  CopyToCpu(cpuCopy_, data->data, data->size);
  return 0;
}

uint32_t MetalRenderBuffer::Read(std::shared_ptr<Buffer>& out, int32_t offset, int32_t size) {
  if (!buffer_) return kErrBufferReadNoBuffer;
  const uint64_t length = buffer_->length();
  // An offset equal to the length is refused too, so a buffer of length 0 can't be read at all.
  if (offset < 0 || static_cast<uint64_t>(offset) >= length) return kErrBufferReadOffset;
  uint64_t n = length - static_cast<uint64_t>(offset);
  // With 100 bytes and offset 40, 60 remain: size 20 gives 20 bytes, while 80 or -1 gives all 60.
  if (size >= 0 && static_cast<uint64_t>(size) <= n) n = static_cast<uint64_t>(size);
  try {
    // A Buffer passed in by the caller is reused; a new one is made only for a null out.
    if (!out) out = std::make_shared<Buffer>();
  } catch (const std::bad_alloc&) {
    return kErrBufferReadNoMem;
  }
  out->Attach(n, static_cast<uint8_t*>(buffer_->contents()) + offset);
  return 0;
}

}  // namespace brx
