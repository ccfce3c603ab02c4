/*
 * Builds PNG and JPEG files in memory with libpng and TurboJPEG, decodes them, and compares the
 * pixels with the values they were generated from. EncodePng takes its 8- and 16-bit samples from
 * Sample, and the PNG tests call Sample again for the expected pixel, so both sides must use the
 * same coordinates and bit depth. JPEG pixels follow a plain gradient and are compared within a
 * tolerance. Other tests cut, flip or resize encoded files, expecting either a refusal or a bitmap
 * within bounds. The last ones cover the choice of decoder and reading from disk.
 */
#include "engine/util/image_decoder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brx {
namespace {

// Deterministic sample value of channel c at (x, y) for the test images.
uint16_t Sample(uint32_t x, uint32_t y, uint32_t c, int bit_depth) {
  // The x * y term keeps rows from being shifted copies of each other, and c * 53 sets the
  // channels apart, so a misplaced pixel or swapped channel shows up.
  const uint32_t v = x * 37 + y * 101 + c * 53 + x * y;
  // At 16 bits, adding c makes the two bytes differ, which exposes a wrong byte order: x = 1, y =
  // 0, c = 1 gives v = 90 and 90 * 257 + 1 = 0x5A5B.
  return bit_depth == 16 ? static_cast<uint16_t>(v * 257 + c) : static_cast<uint16_t>(v & 0xFF);
}

// Samples per pixel as they lie in a row; EncodePng sizes and indexes its rows with this.
int ChannelsOf(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette: one index per pixel
  }
}

// Write callback for libpng. The io pointer is the vector given to png_set_write_fn, and output
// arrives in pieces in file order, so appending rebuilds the file.
void AppendBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG encoded by libpng itself, so the decoder is checked against the
// reference writer rather than against its own output.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, int bit_depth, int color_type,
                               int interlace = PNG_INTERLACE_NONE) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a fatal error by jumping back here, so this must come before the calls below
  // that can fail. The test is then marked as failed and the caller gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not encode the test image";
    return {};
  }
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A palette image needs its PLTE chunk set before png_write_info. With 256 entries, any index an
  // 8-bit sample can hold is valid.
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    for (int i = 0; i < 256; ++i) palette[i] = {static_cast<png_byte>(i), 0, 0};
    png_set_PLTE(png, info, palette, 256);
  }
  png_write_info(png, info);
  const auto channels = static_cast<uint32_t>(ChannelsOf(color_type));
  const auto bytes = static_cast<uint32_t>(bit_depth) / 8;  // 0 for packed sub-byte samples
  // Rounds up to whole bytes: 4 pixels of 4-bit gray are 16 bits, and (16 + 7) / 8 = 2 bytes.
  const size_t row_bytes = (static_cast<size_t>(width) * channels * static_cast<uint32_t>(bit_depth) + 7) / 8;
  std::vector<uint8_t> rows(row_bytes * height);
  std::vector<png_bytep> pointers(height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.data() + row_bytes * y;
    pointers[y] = row;
    // Packed samples have no byte address of their own, so whole bytes are filled with a pattern.
    // Such pixels cannot be compared with Sample.
    if (bytes == 0) {
      for (size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<uint8_t>(i * 7 + y);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint16_t v = Sample(x, y, c, bit_depth);
        uint8_t* at = row + (static_cast<size_t>(x) * channels + c) * bytes;
        if (bytes == 2) {
          at[0] = static_cast<uint8_t>(v >> 8);  // PNG stores samples big-endian
          at[1] = static_cast<uint8_t>(v);
        } else {
          at[0] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  // png_write_image runs the Adam7 passes itself, so full rows are passed whether or not the image
  // is interlaced.
  png_write_image(png, pointers.data());
  // Writes the closing IEND chunk, which must be in the buffer before it is returned.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Red grows by 4 per column and green by 4 per row, wrapping at 256 (column 64 is 0 again), so
// only images up to 64 pixels a side can be compared with x * 4 and y * 4 directly.
std::vector<uint8_t> EncodeJpeg(int width, int height, int quality = 95) {
  const auto w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  std::vector<uint8_t> rgb(w * h * 3);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(y * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 4);
      p[2] = 128;
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The null buffer makes TurboJPEG allocate the output, and pitch 0 means tightly packed rows.
  // TJSAMP_444 keeps colour at full resolution, so the gradients are not blurred by chroma
  // subsampling.
  const int rc = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, quality, 0);
  std::vector<uint8_t> out;
  // The bytes are copied out before tjFree releases the library's buffer; on failure the result
  // stays empty.
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  EXPECT_EQ(rc, 0) << tjGetErrorStr();
  return out;
}

// Overwrites the height field of the IHDR chunk and repairs its CRC, so the
// header itself is valid and only the size is out of bounds.
void SetPngSize(std::vector<uint8_t>& png, uint32_t width, uint32_t height) {
  // Stores v big-endian, the byte order of PNG integers.
  auto put = [&png](size_t at, uint32_t v) {
    png[at] = static_cast<uint8_t>(v >> 24);
    png[at + 1] = static_cast<uint8_t>(v >> 16);
    png[at + 2] = static_cast<uint8_t>(v >> 8);
    png[at + 3] = static_cast<uint8_t>(v);
  };
  // The 8-byte signature, 4-byte chunk length and 4-byte chunk type put the width at offset 16 and
  // the height at 20.
  put(16, width);
  put(20, height);
  // A chunk's CRC leaves out the length field, so it starts at offset 12 and covers 4 + 13 = 17
  // bytes. The CRC itself follows the data, at 16 + 13 = 29.
  auto crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));  // chunk type + 13 data bytes
  put(29, crc);
}

TEST(DecodePngTest, RgbGainsOpaqueAlpha) {
  const std::vector<uint8_t> file = EncodePng(21, 5, 8, PNG_COLOR_TYPE_RGB);
  auto bitmap = DecodePng(file.data(), file.size());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->format, uint32_t{PIXEL_FORMAT_RGBA8_UNORM});
  EXPECT_EQ(bitmap->width, 21u);
  EXPECT_EQ(bitmap->height, 5u);
  // Rows are padded to a multiple of 16 pixels: 21 becomes 32, or 128 bytes. Pixels must therefore
  // be addressed through stride, not width.
  EXPECT_EQ(bitmap->stride, 4u * 32);
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < 21; ++x) {
      const uint8_t* p = bitmap->data + y * bitmap->stride + x * 4;
      for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(p[c], Sample(x, y, c, 8)) << x << "," << y;
      ASSERT_EQ(p[3], 255) << x << "," << y;
    }
  }
}

TEST(DecodePngTest, SixteenBitSamplesAreStoredLowByteFirst) {
  for (int color_type : {PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_RGB}) {
    SCOPED_TRACE(color_type);
    const std::vector<uint8_t> file = EncodePng(3, 2, 16, color_type);
    auto bitmap = DecodePng(file.data(), file.size());
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->format, uint32_t{PIXEL_FORMAT_RGBA16_UNORM});
    EXPECT_EQ(bitmap->stride, 8u * 16);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        const uint8_t* p = bitmap->data + y * bitmap->stride + x * 8;
        for (uint32_t c = 0; c < 4; ++c) {
          // RGB input has no alpha sample, so full 16-bit opacity is expected in its place.
          const uint16_t expected = (c == 3 && color_type == PNG_COLOR_TYPE_RGB) ? 0xFFFF : Sample(x, y, c, 16);
          // Rebuilds the value with the low byte first, the reverse of the file: 0x5A5B is stored
          // as 5A 5B in the PNG and as 5B 5A in the bitmap.
          EXPECT_EQ(p[2 * c] | (p[2 * c + 1] << 8), expected) << x << "," << y << " c" << c;
        }
      }
    }
  }
}

TEST(DecodePngTest, GrayAndInterlacedImagesDecode) {
  const std::vector<uint8_t> gray = EncodePng(7, 3, 8, PNG_COLOR_TYPE_GRAY);
  auto bitmap = DecodePng(gray.data(), gray.size());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->format, uint32_t{PIXEL_FORMAT_R8_UNORM});
  EXPECT_EQ(bitmap->stride, 16u);
  // Row 2 starts at byte 32 because of the padding. The expected sample is 5 * 37 + 2 * 101 + 5 *
  // 2 = 397, which is 141 in 8 bits.
  EXPECT_EQ(bitmap->data[2 * 16 + 5], Sample(5, 2, 0, 8));

  // Images sampled in every channel take gray as (g, g, g, 255); the other
  // layouts pass through as they are.
  auto rgba = GrayAsRgba(bitmap);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->format, uint32_t{PIXEL_FORMAT_RGBA8_UNORM});
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 7; ++x) {
      const uint8_t* p = rgba->data + y * rgba->stride + x * 4;
      const auto g = static_cast<uint8_t>(Sample(x, y, 0, 8));
      ASSERT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<uint8_t>{g, g, g, 255})) << x << "," << y;
    }
  }
  // A bitmap that is already RGBA comes back as the same pointer, not as a converted copy, and
  // null passes through.
  EXPECT_EQ(GrayAsRgba(rgba), rgba);
  EXPECT_EQ(GrayAsRgba(nullptr), nullptr);

  // Neither 13 nor 11 is a multiple of 8, so the Adam7 pattern is cut off at the right and bottom
  // edges, where passes have uneven sizes.
  const std::vector<uint8_t> interlaced = EncodePng(13, 11, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7);
  bitmap = DecodePng(interlaced.data(), interlaced.size());
  ASSERT_TRUE(bitmap);
  for (uint32_t y = 0; y < 11; ++y) {
    for (uint32_t x = 0; x < 13; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        ASSERT_EQ(bitmap->data[y * bitmap->stride + x * 4 + c], Sample(x, y, c, 8)) << x << "," << y;
      }
    }
  }
}

TEST(DecodePngTest, UnsupportedLayoutsAreRefused) {
  struct Case {
    const char* label;
    int bit_depth, color_type;
  } cases[] = {
      {"16-bit gray", 16, PNG_COLOR_TYPE_GRAY},
      {"palette", 8, PNG_COLOR_TYPE_PALETTE},
      {"gray+alpha", 8, PNG_COLOR_TYPE_GRAY_ALPHA},
      {"4-bit gray", 4, PNG_COLOR_TYPE_GRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> file = EncodePng(4, 4, c.bit_depth, c.color_type);
    // An empty file would be refused as well, so this makes sure the refusals below concern the
    // layout.
    ASSERT_FALSE(file.empty());
    EXPECT_FALSE(DecodePng(file.data(), file.size()));
    // With no type hint the layout must still be refused, not picked up by another route.
    EXPECT_FALSE(DecodeImage(file.data(), file.size(), IMAGE_TYPE_UNKNOWN));
  }
}

TEST(DecodePngTest, EveryTruncationFails) {
  const std::vector<uint8_t> file = EncodePng(40, 30, 8, PNG_COLOR_TYPE_RGB_ALPHA);
  // Cutting at any point, including inside the final IEND chunk, must fail
  // rather than hand out a bitmap filled from stale bytes.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    // The first cut is 0, so an empty input, whose data pointer may be null, is covered too.
    SCOPED_TRACE(cut);
    // A copy of exactly `cut` bytes lets ASan catch any read past the end.
    std::vector<uint8_t> part(file.data(), file.data() + cut);
    ASSERT_FALSE(DecodePng(part.data(), part.size()));
  }
  // The uncut file must decode, or the refusals above would prove nothing.
  EXPECT_TRUE(DecodePng(file.data(), file.size()));
}

TEST(DecodePngTest, CorruptBytesNeverCrashAndErrorsGiveNoBitmap) {
  const std::vector<uint8_t> file = EncodePng(16, 16, 8, PNG_COLOR_TYPE_RGB);
  int decoded = 0;
  // libpng's default handlers would print every complaint; the engine never does.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Starts after the 8-byte signature, so the damage falls on chunk lengths, types, data and CRCs.
  for (size_t at = 8; at < file.size(); ++at) {
    std::vector<uint8_t> bad = file;
    // XOR with a nonzero value is certain to change the byte.
    bad[at] ^= 0x5A;
    auto bitmap = DecodePng(bad.data(), bad.size());
    if (bitmap) {
      // Only damage libpng does not detect may decode, and then fully.
      ++decoded;
      EXPECT_EQ(bitmap->width, 16u);
      EXPECT_EQ(bitmap->height, 16u);
    }
  }
  // Fetching the captured text also ends the capture, so both streams have to be fetched before
  // the test returns.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Every chunk carries a CRC, so flipped bytes are caught.
  EXPECT_EQ(decoded, 0);
}

TEST(DecodePngTest, OversizedImagesAreRefusedBeforeAllocation) {
  const std::vector<uint8_t> wide = EncodePng(16385, 1, 8, PNG_COLOR_TYPE_GRAY);
  EXPECT_FALSE(DecodePng(wide.data(), wide.size()));
  const std::vector<uint8_t> tall = EncodePng(1, 16385, 8, PNG_COLOR_TYPE_GRAY);
  EXPECT_FALSE(DecodePng(tall.data(), tall.size()));
  // The limit is inclusive: a side of 16384 decodes, one of 16385 does not.
  const std::vector<uint8_t> limit = EncodePng(16384, 2, 8, PNG_COLOR_TYPE_GRAY);
  EXPECT_TRUE(DecodePng(limit.data(), limit.size()));

  // Headers claiming sizes far beyond any memory, with valid CRCs.
  std::vector<uint8_t> file = EncodePng(4, 4, 8, PNG_COLOR_TYPE_RGB_ALPHA);
  // 0x7FFFFFFF is the largest side the PNG format allows. A width of 1 << 30 at four bytes per
  // pixel is 2^32 bytes, which would wrap to 0 in 32-bit arithmetic.
  struct Case {
    uint32_t width, height;
  } cases[] = {{16385, 4}, {4, 16385}, {0x7FFFFFFF, 0x7FFFFFFF}, {1u << 30, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<uint8_t> big = file;
    SetPngSize(big, c.width, c.height);
    EXPECT_FALSE(DecodePng(big.data(), big.size()));
  }
}

TEST(DecodePngTest, RejectsNonPngInput) {
  const uint8_t junk[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, 0x0A, 0, 0, 0, 0};
  EXPECT_FALSE(DecodePng(junk, 7));  // too short for the signature
  // The signature is complete here, but the four zero bytes after it are no more than a chunk
  // length.
  EXPECT_FALSE(DecodePng(junk, sizeof(junk)));
  // A null pointer must be refused even when the size claims there is data.
  EXPECT_FALSE(DecodePng(nullptr, 100));
  const std::vector<uint8_t> jpeg = EncodeJpeg(8, 8);
  EXPECT_FALSE(DecodePng(jpeg.data(), jpeg.size()));
}

TEST(DecodeJpegTest, DecodesToPaddedRgba) {
  // With 33 columns and 9 rows the gradients end at 128 and 32, so neither wraps and the expected
  // values are simply x * 4 and y * 4.
  const std::vector<uint8_t> file = EncodeJpeg(33, 9);
  auto bitmap = DecodeJpeg(file.data(), file.size());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->format, uint32_t{PIXEL_FORMAT_RGBA8_UNORM});
  EXPECT_EQ(bitmap->width, 33u);
  EXPECT_EQ(bitmap->height, 9u);
  // The same padding as for PNG: 33 pixels round up to 48, or 192 bytes.
  EXPECT_EQ(bitmap->stride, 4u * 48);
  for (uint32_t y = 0; y < 9; ++y) {
    for (uint32_t x = 0; x < 33; ++x) {
      const uint8_t* p = bitmap->data + y * bitmap->stride + x * 4;
      // Lossy coding: within a few levels of the encoded gradient.
      ASSERT_NEAR(p[0], x * 4, 6) << x << "," << y;
      ASSERT_NEAR(p[1], y * 4, 6) << x << "," << y;
      ASSERT_NEAR(p[2], 128, 6) << x << "," << y;
      // JPEG has no alpha channel; the decoder fills it in, so it must be exact despite the lossy
      // coding.
      ASSERT_EQ(p[3], 255);
    }
  }
}

TEST(DecodeJpegTest, TruncatedAndCorruptStreamsFail) {
  const std::vector<uint8_t> file = EncodeJpeg(64, 48);
  // Two bytes hold just the start marker, and size - 2 drops just the two-byte end marker, so even
  // a stream with all its pixel data must fail without its end.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{20}, file.size() / 2, file.size() - 2}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(file.data(), file.data() + cut);
    EXPECT_FALSE(DecodeJpeg(part.data(), part.size()));
  }
  // Flipped bytes anywhere must not crash (nor print); whatever decodes is a
  // whole image.
  testing::internal::CaptureStderr();
  for (size_t at = 0; at < file.size(); at += 3) {
    std::vector<uint8_t> bad = file;
    bad[at] ^= 0xFF;
    auto bitmap = DecodeJpeg(bad.data(), bad.size());
    // JPEG data carries no checksum, so a flipped byte may go unnoticed and give wrong colours.
    // Only the bounds of the bitmap can be checked.
    if (bitmap) {
      EXPECT_LE(bitmap->width, kMaxImageDimension);
      EXPECT_GE(bitmap->stride, bitmap->width * 4);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DecodeJpegTest, OversizedImagesAreRefused) {
  // Real, complete images just over the limit: only the size check refuses them.
  const std::vector<uint8_t> wide = EncodeJpeg(16385, 8);
  EXPECT_FALSE(DecodeJpeg(wide.data(), wide.size()));
  const std::vector<uint8_t> tall = EncodeJpeg(8, 16385);
  EXPECT_FALSE(DecodeJpeg(tall.data(), tall.size()));
  const std::vector<uint8_t> limit = EncodeJpeg(16384, 8);
  EXPECT_TRUE(DecodeJpeg(limit.data(), limit.size()));
}

TEST(DecodeImageTest, HintSelectsTheDecoder) {
  const std::vector<uint8_t> png = EncodePng(5, 5, 8, PNG_COLOR_TYPE_RGB_ALPHA);
  const std::vector<uint8_t> jpeg = EncodeJpeg(5, 5);
  EXPECT_TRUE(DecodeImage(png.data(), png.size(), IMAGE_TYPE_PNG));
  // A hint that names a format is binding: the other decoder is not tried when the data does not
  // match.
  EXPECT_FALSE(DecodeImage(png.data(), png.size(), IMAGE_TYPE_JPEG));
  EXPECT_TRUE(DecodeImage(png.data(), png.size(), IMAGE_TYPE_UNKNOWN));
  // The hint 77 is expected to act like IMAGE_TYPE_UNKNOWN, leaving the content to decide.
  EXPECT_TRUE(DecodeImage(png.data(), png.size(), 77));
  EXPECT_TRUE(DecodeImage(jpeg.data(), jpeg.size(), IMAGE_TYPE_JPEG));
  EXPECT_FALSE(DecodeImage(jpeg.data(), jpeg.size(), IMAGE_TYPE_PNG));
  EXPECT_TRUE(DecodeImage(jpeg.data(), jpeg.size(), IMAGE_TYPE_UNKNOWN));
  EXPECT_FALSE(DecodeImage(nullptr, 0, IMAGE_TYPE_UNKNOWN));
}

TEST(DecodeImageTest, DecodesFilesAndRefusesWhatIsNotAFile) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/brx_image_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/image.png";
  const std::vector<uint8_t> png = EncodePng(6, 4, 8, PNG_COLOR_TYPE_RGB);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), f), png.size());
  // Closing flushes the buffered bytes, so it must happen before the file is decoded.
  std::fclose(f);

  auto bitmap = DecodeImageFile(path, IMAGE_TYPE_UNKNOWN);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 6u);
  EXPECT_FALSE(DecodeImageFile(std::string(dir) + "/missing.png", IMAGE_TYPE_UNKNOWN));
  // On Linux, opening a directory for reading can succeed and fail only at the read, which makes
  // this a different case from the missing file.
  EXPECT_FALSE(DecodeImageFile(dir, IMAGE_TYPE_PNG));

  // rmdir removes only empty directories, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace brx
