#pragma once

#include <cstdint>

#include "engine/util/buffer.h"
#include "engine/util/pixel_format.h"

namespace brx {

// An image in a Buffer: width, height, row stride in bytes and pixel format.
// Owned bitmaps pad every row to a multiple of 16 pixels, so rows start
// 16-byte aligned for every format of 1, 2, 4, 8 or 16 bytes per pixel.
class BitmapBuffer : public Buffer {
 public:
  // Width, height and format 0 make an empty bitmap.
  explicit BitmapBuffer(uint32_t width = 0, uint32_t height = 0, uint32_t format = 0, uint8_t* data = nullptr,
                        uint32_t stride = 0);
  ~BitmapBuffer() override;

  // With data: wraps caller memory; a stride of 0 means tightly packed rows
  // (width * bytes per pixel). Without data: Allocate(width, height, format).
  // False when the allocation fails or the packed stride does not fit 32
  // bits; the bitmap is then empty.
  bool Attach(uint32_t width, uint32_t height, uint32_t format, uint8_t* data = nullptr, uint32_t stride = 0);

  // Owned memory for the image with stride = bytes per pixel * (width
  // rounded up to 16). Refused (false, nothing changes) while wrapping caller
  // memory. Sizes are checked in 64 bits; a stride or size that overflows, or
  // a failed allocation, leaves the bitmap empty (all fields 0).
  bool Allocate(uint32_t width, uint32_t height, uint32_t format);

  // Like Allocate, but keeps the current memory (and its contents) when the
  // new size fits the capacity, so a per-frame target does not reallocate
  // while it shrinks or stays the same size.
  bool Resize(uint32_t width, uint32_t height, uint32_t format);

  // Capacity for an owned image of this size (Buffer::Grow): the current
  // image and its contents stay, and no later Resize up to that size
  // allocates or touches new pages. Refused while wrapping caller memory.
  bool ReserveImage(uint32_t width, uint32_t height, uint32_t format);

  // The whole bitmap: layout PLANE_LAYOUT_RGBA for RGBA8_UNORM and
  // RGBA8_UINT, else a single plane with layout 0.
  virtual PlaneView GetView() const;

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t format = 0;

 private:
  // Stride and byte size of an owned bitmap; false when either overflows.
  static bool OwnedLayout(uint32_t width, uint32_t height, uint32_t format, uint32_t* stride, uint64_t* size);
  // Allocate and Resize: keep_memory lets the buffer keep its memory (and
  // contents) when the new size fits its capacity.
  bool OwnImage(uint32_t width, uint32_t height, uint32_t format, bool keep_memory);
  void ClearImage();
};

}  // namespace brx
