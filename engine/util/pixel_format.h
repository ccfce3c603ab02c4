#pragma once

#include <cstdint>

namespace brx {

// Engine-wide pixel-format ids. The numbering is shared with the device layer
// and with serialized data, so ids are never renumbered.
enum PixelFormat : uint32_t {
  PIXEL_FORMAT_UNKNOWN = 0,
  PIXEL_FORMAT_R8_UNORM = 1,
  PIXEL_FORMAT_R8_UINT = 2,
  PIXEL_FORMAT_R16_UINT = 3,
  PIXEL_FORMAT_R16_SINT = 4,
  PIXEL_FORMAT_RG8_UINT = 5,
  PIXEL_FORMAT_RG8_SINT = 6,
  PIXEL_FORMAT_RG8_UNORM = 7,
  PIXEL_FORMAT_R32_FLOAT = 8,
  PIXEL_FORMAT_R32_UINT = 9,
  PIXEL_FORMAT_R32_SINT = 10,
  PIXEL_FORMAT_RGBA8_UNORM = 11,
  PIXEL_FORMAT_RGBA8_UNORM_SRGB = 12,
  PIXEL_FORMAT_BGRA8_UNORM = 13,
  PIXEL_FORMAT_BGRA8_UNORM_SRGB = 14,
  PIXEL_FORMAT_RGBA8_UINT = 15,
  PIXEL_FORMAT_RG16_SNORM = 16,
  PIXEL_FORMAT_GBGR422 = 17,
  PIXEL_FORMAT_BGRG422 = 18,
  PIXEL_FORMAT_RG32_FLOAT = 19,
  PIXEL_FORMAT_RGBA16_UNORM = 20,
  PIXEL_FORMAT_RGBA16_UINT = 21,
  PIXEL_FORMAT_RGBA16_SINT = 22,
  PIXEL_FORMAT_RGBA16_FLOAT = 23,
  PIXEL_FORMAT_RGBA32_FLOAT = 24,
  PIXEL_FORMAT_D16_UNORM = 25,
  PIXEL_FORMAT_D24_UNORM_S8_UINT = 26,
  PIXEL_FORMAT_D32_FLOAT = 27,
  PIXEL_FORMAT_COUNT = 28,
};

// Bytes per pixel; 0 for PIXEL_FORMAT_UNKNOWN, PIXEL_FORMAT_COUNT and any id
// above it. The 4:2:2 formats count 4 bytes (one two-pixel block), which is
// what row padding and copies of such bitmaps rely on.
uint32_t GetPixelFormatSize(uint32_t format);

}  // namespace brx
