/*
 * Describes a 2D image laid over the memory of its Buffer base, which is either wrapped from the
 * caller or owned. Attach wraps given pixels, while Allocate and Resize go through OwnImage, which
 * computes a padded layout before asking the base for memory. Width, height, stride and format are
 * set only after the memory is in place, and a failed layout or allocation clears them.
 */
#include "engine/util/bitmap_buffer.h"

#include <cstdint>

namespace brx {

BitmapBuffer::BitmapBuffer(uint32_t imageWidth, uint32_t imageHeight, uint32_t pixelFormat, uint8_t* pixels,
                           uint32_t rowStride)
    : Buffer() {
  Attach(imageWidth, imageHeight, pixelFormat, pixels, rowStride);
}

BitmapBuffer::~BitmapBuffer() = default;

void BitmapBuffer::ClearImage() {
  width = 0;
  height = 0;
  stride = 0;
  format = 0;
}

// Rounds the width up to a multiple of 16 pixels: at 4 bytes per pixel, a width of 17 becomes 32
// and the stride 128. The outputs stay unwritten when the stride would not fit 32 bits.
bool BitmapBuffer::OwnedLayout(uint32_t w, uint32_t h, uint32_t fmt, uint32_t* out_stride, uint64_t* out_size) {
  const uint64_t padded_width = (static_cast<uint64_t>(w) + 15) & ~uint64_t{15};
  const uint64_t row = padded_width * GetPixelFormatSize(fmt);
  if (row > UINT32_MAX) return false;
  // row < 2^32 and h < 2^32, so the product fits 64 bits.
  *out_stride = static_cast<uint32_t>(row);
  *out_size = row * h;
  return true;
}

bool BitmapBuffer::Attach(uint32_t w, uint32_t h, uint32_t fmt, uint8_t* pixels, uint32_t row_stride) {
  if (pixels == nullptr) return Allocate(w, h, fmt);
  uint64_t row = row_stride;
  // A zero stride means tightly packed rows without the padding of owned images: 17 pixels of 4
  // bytes give 68.
  if (row == 0) row = static_cast<uint64_t>(w) * GetPixelFormatSize(fmt);
  if (row > UINT32_MAX) {
    Release();  // never frees wrapped memory; the bitmap just stops wrapping it
    ClearImage();
    return false;
  }
  Buffer::Attach(row * h, pixels);
  width = w;
  height = h;
  stride = static_cast<uint32_t>(row);
  format = fmt;
  return true;
}

bool BitmapBuffer::Allocate(uint32_t w, uint32_t h, uint32_t fmt) { return OwnImage(w, h, fmt, /*keep_memory=*/false); }

bool BitmapBuffer::Resize(uint32_t w, uint32_t h, uint32_t fmt) { return OwnImage(w, h, fmt, /*keep_memory=*/true); }

// Only grows the memory; the current size, stride and format stay as they are.
bool BitmapBuffer::ReserveImage(uint32_t w, uint32_t h, uint32_t fmt) {
  uint32_t row = 0;
  uint64_t bytes = 0;
  return !external && OwnedLayout(w, h, fmt, &row, &bytes) && Grow(bytes);
}

bool BitmapBuffer::OwnImage(uint32_t w, uint32_t h, uint32_t fmt, bool keep_memory) {
  // Wrapped memory can't be resized here, so the call fails and leaves the image unchanged.
  if (external) return false;
  uint32_t row = 0;
  uint64_t bytes = 0;
  // The layout check comes first, since bytes is only meaningful once it succeeds.
  if (!OwnedLayout(w, h, fmt, &row, &bytes) || !(keep_memory ? Buffer::Reserve(bytes) : Buffer::Allocate(bytes))) {
    Release();
    ClearImage();
    return false;
  }
  width = w;
  height = h;
  stride = row;
  format = fmt;
  return true;
}

PlaneView BitmapBuffer::GetView() const {
  const uint32_t layout =
      (format == PIXEL_FORMAT_RGBA8_UNORM || format == PIXEL_FORMAT_RGBA8_UINT) ? uint32_t{PLANE_LAYOUT_RGBA} : 0u;
  return GetPlaneView(width, height, stride, layout);
}

}  // namespace brx
