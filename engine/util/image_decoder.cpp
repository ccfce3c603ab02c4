#include "engine/util/image_decoder.h"

#include <png.h>
#include <turbojpeg.h>

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/util/file.h"
#include "engine/util/pixel_format.h"

namespace brx {

namespace {

std::shared_ptr<BitmapBuffer> MakeEmptyBitmap() {
  try {
    return std::make_shared<BitmapBuffer>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------- JPEG

// Largest bitmap a decode may make, and where it reports one refused for it.
// What the header said is kept for the caller.
struct DecodeLimit {
  uint64_t maxBytes = UINT64_MAX;
  bool tooLarge = false;
  ImageHeader header;
};

std::shared_ptr<BitmapBuffer> DecodeJpegWith(tjhandle handle, const uint8_t* data, uint64_t size, DecodeLimit& limit) {
  // TurboJPEG takes a non-const pointer but only reads the source.
  unsigned char* source = const_cast<unsigned char*>(data);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  if (tjDecompressHeader2(handle, source, size, &width, &height, &subsampling) != 0) return nullptr;
  if (width <= 0 || height <= 0 || width > static_cast<int>(kMaxImageDimension) ||
      height > static_cast<int>(kMaxImageDimension)) {
    return nullptr;
  }
  const auto pixelsWide = static_cast<uint32_t>(width);  // both checked positive above
  const auto pixelsHigh = static_cast<uint32_t>(height);
  limit.header = {pixelsWide, pixelsHigh, PIXEL_FORMAT_RGBA8_UNORM};
  if (DecodedImageBytes(pixelsWide, pixelsHigh, PIXEL_FORMAT_RGBA8_UNORM) > limit.maxBytes) {
    limit.tooLarge = true;
    return nullptr;
  }
  std::shared_ptr<BitmapBuffer> bitmap = MakeEmptyBitmap();
  if (!bitmap || !bitmap->Allocate(pixelsWide, pixelsHigh, PIXEL_FORMAT_RGBA8_UNORM)) return nullptr;
  // A truncated or damaged stream makes tjDecompress2 fail (libjpeg's
  // warnings count as failures), so no partly decoded image is handed out.
  if (tjDecompress2(handle, source, size, bitmap->data, width, static_cast<int>(bitmap->stride), height, TJPF_RGBA,
                    0) != 0) {
    return nullptr;
  }
  return bitmap;
}

// ---------------------------------------------------------------- PNG

// Read cursor over the caller's bytes.
struct PngMemorySource {
  const uint8_t* data;
  uint64_t size;
  uint64_t offset;
};

void PngErrorHandler(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void PngWarningHandler(png_structp /*png*/, png_const_charp /*message*/) {}

// libpng asks for exact byte counts; anything it cannot get in full is a
// damaged stream, reported through the error handler rather than leaving the
// library to parse whatever was in its buffer.
void PngMemoryRead(png_structp png, png_bytep out, size_t length) {
  auto* source = static_cast<PngMemorySource*>(png_get_io_ptr(png));
  if (source == nullptr || out == nullptr) png_error(png, "no read source");
  if (length > source->size - source->offset) png_error(png, "read past the end of the data");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

// Index 2 * channels + bit depth / 8 - 3, channels counted after the filler.
constexpr uint32_t kPngFormats[8] = {
    PIXEL_FORMAT_R8_UNORM,      // 1 channel, 8 bit
    PIXEL_FORMAT_UNKNOWN,       // 1 channel, 16 bit
    PIXEL_FORMAT_RG8_UNORM,     // 2 channels, 8 bit
    PIXEL_FORMAT_UNKNOWN,       // 2 channels, 16 bit
    PIXEL_FORMAT_UNKNOWN,       // 3 channels, 8 bit
    PIXEL_FORMAT_UNKNOWN,       // 3 channels, 16 bit
    PIXEL_FORMAT_RGBA8_UNORM,   // 4 channels, 8 bit
    PIXEL_FORMAT_RGBA16_UNORM,  // 4 channels, 16 bit
};

// Runs between setjmp and the libpng calls that may long-jump back, so it
// holds no object with a destructor: a long jump skips destructors. The
// bitmap is created by the caller and only filled here.
bool ReadPngInto(png_structp png, png_infop info, BitmapBuffer* bitmap, DecodeLimit* limit) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;

  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace = 0;
  int compression = 0;
  int filter = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, &compression, &filter);
  if (width == 0 || height == 0 || width > kMaxImageDimension || height > kMaxImageDimension) {
    return false;
  }
  if (bit_depth != 8 && bit_depth != 16) return false;
  if (color_type != PNG_COLOR_TYPE_GRAY && color_type != PNG_COLOR_TYPE_RGB && color_type != PNG_COLOR_TYPE_RGB_ALPHA) {
    return false;
  }
  if (bit_depth == 16) png_set_swap(png);
  if (png_get_channels(png, info) == 3) png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const int channels = png_get_channels(png, info);
  const int index = 2 * channels + bit_depth / 8 - 3;
  if (index < 0 || index >= 8) return false;
  const uint32_t format = kPngFormats[index];
  if (format == PIXEL_FORMAT_UNKNOWN) return false;
  limit->header = {width, height, format};
  if (DecodedImageBytes(width, height, format) > limit->maxBytes) {
    limit->tooLarge = true;
    return false;
  }

  if (!bitmap->Allocate(width, height, format)) return false;
  if (png_get_rowbytes(png, info) > bitmap->stride) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 row = 0; row < height; ++row) {
      png_read_row(png, bitmap->data + static_cast<uint64_t>(row) * bitmap->stride, nullptr);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

std::shared_ptr<BitmapBuffer> DecodeJpegLimited(const uint8_t* data, uint64_t size, DecodeLimit& limit) {
  if (data == nullptr || size == 0 || size > ULONG_MAX) return nullptr;
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return nullptr;
  std::shared_ptr<BitmapBuffer> bitmap = DecodeJpegWith(handle, data, size, limit);
  tjDestroy(handle);
  return bitmap;
}

std::shared_ptr<BitmapBuffer> DecodePngLimited(const uint8_t* data, uint64_t size, DecodeLimit& limit) {
  if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) return nullptr;
  std::shared_ptr<BitmapBuffer> bitmap = MakeEmptyBitmap();
  if (!bitmap) return nullptr;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorHandler, PngWarningHandler);
  if (png == nullptr) return nullptr;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return nullptr;
  }
  // libpng's own limits (its default is 1,000,000 px) would otherwise let
  // images larger than the engine accepts through to the header checks.
  png_set_user_limits(png, kMaxImageDimension, kMaxImageDimension);
  PngMemorySource source{data, size, 0};
  png_set_read_fn(png, &source, PngMemoryRead);

  const bool ok = ReadPngInto(png, info, bitmap.get(), &limit);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return nullptr;
  return bitmap;
}

}  // namespace

uint64_t DecodedImageBytes(uint32_t width, uint32_t height, uint32_t format) {
  const uint64_t paddedWidth = (static_cast<uint64_t>(width) + 15) & ~uint64_t{15};
  return paddedWidth * GetPixelFormatSize(format) * height;
}

std::shared_ptr<BitmapBuffer> DecodeJpeg(const uint8_t* data, uint64_t size) {
  DecodeLimit limit;
  return DecodeJpegLimited(data, size, limit);
}

std::shared_ptr<BitmapBuffer> DecodePng(const uint8_t* data, uint64_t size) {
  DecodeLimit limit;
  return DecodePngLimited(data, size, limit);
}

std::shared_ptr<BitmapBuffer> DecodeImage(const uint8_t* data, uint64_t size, uint32_t hint, uint64_t maxBytes,
                                          bool* tooLarge, ImageHeader* header) {
  DecodeLimit limit;
  limit.maxBytes = maxBytes;
  std::shared_ptr<BitmapBuffer> bitmap;
  if (hint == IMAGE_TYPE_JPEG) {
    bitmap = DecodeJpegLimited(data, size, limit);
  } else if (hint == IMAGE_TYPE_PNG) {
    bitmap = DecodePngLimited(data, size, limit);
  } else {
    bitmap = DecodeJpegLimited(data, size, limit);
    if (!bitmap) bitmap = DecodePngLimited(data, size, limit);
  }
  if (tooLarge) *tooLarge = !bitmap && limit.tooLarge;
  if (header) *header = limit.header;
  return bitmap;
}

std::shared_ptr<BitmapBuffer> DecodeImage(const uint8_t* data, uint64_t size, uint32_t hint) {
  return DecodeImage(data, size, hint, UINT64_MAX);
}

std::shared_ptr<BitmapBuffer> GrayToRgba(const BitmapBuffer& gray) {
  auto rgba = std::make_shared<BitmapBuffer>();
  if (!rgba->Allocate(gray.width, gray.height, PIXEL_FORMAT_RGBA8_UNORM)) return nullptr;
  for (uint32_t y = 0; y < gray.height; ++y) {
    const uint8_t* in = gray.data + static_cast<uint64_t>(y) * gray.stride;
    uint8_t* out = rgba->data + static_cast<uint64_t>(y) * rgba->stride;
    for (uint32_t x = 0; x < gray.width; ++x) {
      out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[x];
      out[4 * x + 3] = 255;
    }
  }
  return rgba;
}

std::shared_ptr<BitmapBuffer> GrayAsRgba(std::shared_ptr<BitmapBuffer> bitmap) {
  if (bitmap && bitmap->format == PIXEL_FORMAT_R8_UNORM) return GrayToRgba(*bitmap);
  return bitmap;
}

std::shared_ptr<BitmapBuffer> DecodeImageFile(const std::string& path, uint32_t hint) {
  std::vector<uint8_t> bytes;
  if (ReadFile(path.c_str(), "rb", bytes) != 0) return nullptr;
  return DecodeImage(bytes.data(), bytes.size(), hint);
}

}  // namespace brx
