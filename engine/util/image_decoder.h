#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/util/bitmap_buffer.h"
#include "engine/util/pixel_format.h"

namespace brx {

// Which decoder to use. Loaders pass IMAGE_TYPE_JPEG for "image/jpeg" and
// IMAGE_TYPE_PNG for "image/png".
enum ImageType : uint32_t {
  IMAGE_TYPE_UNKNOWN = 0,  // try JPEG, then PNG
  IMAGE_TYPE_JPEG = 1,
  IMAGE_TYPE_PNG = 2,
};

// Images wider or taller than this are refused before any pixel memory is
// allocated.
inline constexpr uint32_t kMaxImageDimension = 16384;

// Decoders report failure only as an empty pointer (not an image of that
// kind, unsupported layout, corrupt or truncated data, too large, out of
// memory); callers turn that into their own codes. They never print, keep no
// shared state and may run on any thread.
//
// JPEG: RGBA8_UNORM. PNG: 8-bit gray -> R8_UNORM, 8-bit RGB/RGBA ->
// RGBA8_UNORM (RGB gets opaque alpha), 16-bit RGB/RGBA -> RGBA16_UNORM with
// little-endian samples; palette, gray+alpha and 16-bit gray are refused.
std::shared_ptr<BitmapBuffer> DecodeImage(const uint8_t* data, uint64_t size, uint32_t hint);
std::shared_ptr<BitmapBuffer> DecodeJpeg(const uint8_t* data, uint64_t size);
std::shared_ptr<BitmapBuffer> DecodePng(const uint8_t* data, uint64_t size);

// The bytes a decoded bitmap of that size and format holds (rows padded as
// BitmapBuffer::Allocate pads them).
uint64_t DecodedImageBytes(uint32_t width, uint32_t height, uint32_t format);

// The size and format a decoder read from an image's header, the moment it
// weighs the bitmap against its limit. format stays PIXEL_FORMAT_UNKNOWN when
// the data failed before that point (not that kind, unsupported layout, bad
// header): such data fails the same way under any limit.
struct ImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = PIXEL_FORMAT_UNKNOWN;
};

// DecodeImage for a bitmap of at most maxBytes (DecodedImageBytes): a larger
// one is refused from its header, before its memory is allocated, and sets
// *tooLarge when given. *header, when given, receives what the header said;
// maxBytes 0 reads no further than the header.
std::shared_ptr<BitmapBuffer> DecodeImage(const uint8_t* data, uint64_t size, uint32_t hint, uint64_t maxBytes,
                                          bool* tooLarge = nullptr, ImageHeader* header = nullptr);

// (g, g, g, 255) for every pixel of an 8-bit gray bitmap, so that gray
// reads as gray in every channel rather than as red; empty without memory.
std::shared_ptr<BitmapBuffer> GrayToRgba(const BitmapBuffer& gray);
// `bitmap` itself, or its GrayToRgba copy when it is 8-bit gray (empty when
// that copy cannot be made). For images that are sampled in all channels.
std::shared_ptr<BitmapBuffer> GrayAsRgba(std::shared_ptr<BitmapBuffer> bitmap);

// Reads the whole regular file at `path` and decodes it; empty when the file
// cannot be read or decoded.
std::shared_ptr<BitmapBuffer> DecodeImageFile(const std::string& path, uint32_t hint);

}  // namespace brx
