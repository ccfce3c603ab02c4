#include "engine/util/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brx {

namespace {

constexpr uint64_t kAlignment = 16;

// Pointer arithmetic on integers: a view may be asked for over a buffer
// without memory, and offsets from null are not valid pointer arithmetic.
uint8_t* Offset(uint8_t* base, uint64_t bytes) {
  if (base == nullptr) return nullptr;
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) + bytes);
}

// `bytes` rounded up to the alignment, 16-byte aligned; null (and `rounded`
// untouched) when the size overflows or the allocation fails.
uint8_t* AllocateAligned(uint64_t bytes, uint64_t* rounded) {
  if (bytes > UINT64_MAX - (kAlignment - 1)) return nullptr;
  const uint64_t r = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  if (r > SIZE_MAX) return nullptr;
  void* memory = nullptr;
  if (posix_memalign(&memory, kAlignment, static_cast<size_t>(r)) != 0) return nullptr;
  if (memory != nullptr) *rounded = r;
  return static_cast<uint8_t*>(memory);
}

}  // namespace

Buffer::Buffer(uint64_t bytes, uint8_t* memory) { Attach(bytes, memory); }

Buffer::~Buffer() { Release(); }

void Buffer::Release() {
  if (!external) std::free(data);
  data = nullptr;
  size = 0;
  capacity = 0;
  external = false;
}

bool Buffer::Attach(uint64_t new_size, uint8_t* new_data) {
  if (new_data == nullptr) return Allocate(new_size);
  Release();
  data = new_data;
  size = new_size;
  capacity = new_size;
  external = true;
  return true;
}

bool Buffer::Allocate(uint64_t new_size) {
  if (external) return false;
  Release();
  if (new_size == 0) return true;
  uint64_t rounded = 0;
  uint8_t* memory = AllocateAligned(new_size, &rounded);
  if (memory == nullptr) return false;
  data = memory;
  size = new_size;
  capacity = rounded;
  return true;
}

bool Buffer::Reserve(uint64_t new_size) {
  if (external) return false;
  // Owned memory always has a capacity that is a multiple of 16, so a size
  // fits exactly when its rounded value does.
  if (new_size > capacity) return Allocate(new_size);
  size = new_size;
  return true;
}

bool Buffer::Grow(uint64_t bytes) {
  if (external) return false;
  if (bytes <= capacity) return true;
  uint64_t rounded = 0;
  uint8_t* grown = AllocateAligned(bytes, &rounded);
  if (grown == nullptr) return false;
  if (size != 0) std::memcpy(grown, data, static_cast<size_t>(size));
  std::memset(grown + size, 0, static_cast<size_t>(rounded - size));
  std::free(data);
  data = grown;
  capacity = rounded;
  return true;
}

PlaneView Buffer::GetPlaneView(uint32_t width, uint32_t height, uint32_t stride, uint32_t layout) const {
  PlaneView view;
  view.width = width;
  view.height = height;
  view.layout = layout;

  const uint64_t s = stride;
  const uint64_t h = height;
  const uint64_t plane = s * h;  // one full plane
  const uint64_t half_s = s / 2;
  const uint64_t chroma = (h / 2) * half_s;  // one quarter-size chroma plane
  const uint32_t half_stride = stride / 2;

  auto set = [&view, this](int index, uint64_t offset, uint32_t plane_stride) {
    view.planes[index] = Offset(data, offset);
    view.strides[index] = plane_stride;
  };

  switch (layout) {
    case PLANE_LAYOUT_AYUV_I420:
      set(0, 0, stride);
      set(1, plane, stride);
      set(2, 2 * plane, half_stride);
      set(3, 2 * plane + chroma, half_stride);
      break;
    case PLANE_LAYOUT_YUVA_I420:
      set(0, 0, stride);
      set(1, plane, half_stride);
      set(2, plane + chroma, half_stride);
      set(3, plane + 2 * chroma, stride);
      break;
    case PLANE_LAYOUT_NV12:
      set(0, 0, stride);
      set(1, plane, stride);
      break;
    case PLANE_LAYOUT_I420:
    case PLANE_LAYOUT_I420_ALT:
      set(0, 0, stride);
      set(1, plane, half_stride);
      set(2, plane + chroma, half_stride);
      break;
    case PLANE_LAYOUT_PLANAR3:
      set(0, 0, stride);
      set(1, plane, stride);
      set(2, 2 * plane, stride);
      break;
    case PLANE_LAYOUT_RGBA:
    default: set(0, 0, stride); break;
  }
  return view;
}

}  // namespace brx
