#pragma once

#include <cstdint>

#include "engine/util/plane_view.h"

namespace brx {

// A block of CPU memory, 16-byte aligned, that either belongs to the buffer
// or wraps memory the caller owns. Wrapped memory is never freed or
// reallocated by the buffer: every call that would allocate refuses while
// `external` is set.
//
// The fields are readable by anyone; change them only through the methods,
// which keep data, size, capacity and external consistent.
class Buffer {
 public:
  explicit Buffer(uint64_t size = 0, uint8_t* data = nullptr);
  virtual ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // With data: drops owned memory and wraps data (size = capacity = size).
  // Without data: Allocate(size). Returns false only when that allocation
  // fails or is refused.
  bool Attach(uint64_t size, uint8_t* data);

  // Fresh owned memory of `size` bytes, capacity rounded up to 16; contents
  // are not kept. Refused (false, nothing changes) while wrapping caller
  // memory. A failure leaves the buffer empty. Size 0 succeeds with no memory.
  bool Allocate(uint64_t size);

  // Sets the size, keeping contents when the rounded size fits the capacity;
  // otherwise Allocate(size), losing them. Refused while wrapping.
  bool Reserve(uint64_t size);

  // Capacity for at least `bytes`, keeping size and contents. Memory it
  // adds is written once here, so that the first use of it later does not
  // fault pages in. Refused while wrapping; a failed allocation changes
  // nothing.
  bool Grow(uint64_t bytes);

  // A view over data arranged by `layout` (see PlaneLayout). Plane offsets
  // are computed in 64 bits; the view is only valid while this memory is
  // neither freed nor reallocated. A buffer without memory gives null planes.
  virtual PlaneView GetPlaneView(uint32_t width, uint32_t height, uint32_t stride, uint32_t layout) const;

  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  bool external = false;

 protected:
  // Frees owned memory (never wrapped memory) and clears the fields.
  void Release();
};

}  // namespace brx
