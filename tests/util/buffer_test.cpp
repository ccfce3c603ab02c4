/*
 * Exercises raw byte buffers, the image buffers that add a width, height, stride and format to
 * them, and the plane views computed over both. The tests look at the public fields after each
 * call, so they pin down the state left behind as well as the return value. Memory is either
 * owned, where it can be reallocated, or external, where requests to allocate or grow are refused.
 * Failed allocations are provoked with sizes such as 2^62, which depends on the allocator
 * returning null.
 */
#include "engine/util/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/util/bitmap_buffer.h"
#include "engine/util/pixel_format.h"
#include "engine/util/plane_view.h"

// The tests ask for allocations no machine can satisfy; under AddressSanitizer
// those must fail the normal way (null) instead of aborting the process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace brx {
namespace {

// The loop includes PIXEL_FORMAT_COUNT itself, so `expected` needs one entry more than there are
// formats. Adding a format without extending it would read past the array.
TEST(PixelFormatTest, SizesFollowTheFormatTable) {
  const uint32_t expected[] = {0, 1, 1, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 16, 2, 4, 4, 0};
  for (uint32_t id = 0; id <= PIXEL_FORMAT_COUNT; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(GetPixelFormatSize(id), expected[id]);
  }
  EXPECT_EQ(GetPixelFormatSize(29), 0u);
  EXPECT_EQ(GetPixelFormatSize(UINT32_MAX), 0u);
}

// Capacity goes up to the next multiple of 16 while size stays as asked: 17 bytes give a capacity
// of 32, and 1000 give 1008.
TEST(BufferTest, OwnedMemoryIsAlignedAndRoundedUp) {
  for (uint64_t size : {1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(size);
    Buffer buffer(size);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data) % 16, 0u);
    EXPECT_EQ(buffer.size, size);
    EXPECT_EQ(buffer.capacity, (size + 15) / 16 * 16);
    EXPECT_FALSE(buffer.external);
    std::memset(buffer.data, 0xAB, buffer.capacity);  // the whole capacity is usable
  }
}

TEST(BufferTest, ZeroSizeIsAnEmptyBuffer) {
  Buffer buffer;
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.capacity, 0u);
  // Asking for nothing succeeds although no block exists, so a null data pointer alone does not
  // signal a failure.
  EXPECT_TRUE(buffer.Allocate(0));
  EXPECT_EQ(buffer.data, nullptr);
}

TEST(BufferTest, ReserveKeepsMemoryWhileItFits) {
  Buffer buffer(32);
  uint8_t* memory = buffer.data;
  buffer.data[0] = 7;
  // Reserve changes size in both directions but touches the block only when the capacity is too
  // small. 17 and 32 fit the 32 bytes at hand, while 33 needs a new capacity of 48.
  ASSERT_TRUE(buffer.Reserve(17));
  EXPECT_EQ(buffer.data, memory);
  EXPECT_EQ(buffer.size, 17u);
  EXPECT_EQ(buffer.capacity, 32u);
  EXPECT_EQ(buffer.data[0], 7);
  ASSERT_TRUE(buffer.Reserve(32));
  EXPECT_EQ(buffer.data, memory);
  ASSERT_TRUE(buffer.Reserve(33));
  EXPECT_EQ(buffer.size, 33u);
  EXPECT_EQ(buffer.capacity, 48u);
}

TEST(BufferTest, GrowKeepsSizeAndContentsAndLaterReservesStayInPlace) {
  Buffer buffer(20);
  for (uint8_t i = 0; i < 20; ++i) buffer.data[i] = i;
  ASSERT_TRUE(buffer.Grow(16));  // already fits: nothing changes
  EXPECT_EQ(buffer.capacity, 32u);
  // Unlike Reserve, Grow raises the capacity and leaves size at 20.
  ASSERT_TRUE(buffer.Grow(1000));
  EXPECT_EQ(buffer.size, 20u);
  EXPECT_EQ(buffer.capacity, 1008u);
  for (uint8_t i = 0; i < 20; ++i) ASSERT_EQ(buffer.data[i], i);
  // The zeros must start right after the 20 bytes in use, which includes the slack of the old
  // 32-byte block and not just the newly added part.
  for (uint64_t i = 20; i < buffer.capacity; ++i) ASSERT_EQ(buffer.data[i], 0);
  uint8_t* memory = buffer.data;
  ASSERT_TRUE(buffer.Reserve(1000));
  EXPECT_EQ(buffer.data, memory);
  EXPECT_FALSE(buffer.Grow(uint64_t{1} << 62));  // a failed growth changes nothing
  EXPECT_EQ(buffer.data, memory);
  EXPECT_EQ(buffer.size, 1000u);

  // Three pixels are padded to 16, at 4 bytes each, which gives the stride of 64 expected below.
  BitmapBuffer bitmap(3, 2, PIXEL_FORMAT_RGBA8_UNORM);
  bitmap.data[0] = 9;
  ASSERT_TRUE(bitmap.ReserveImage(40, 30, PIXEL_FORMAT_RGBA8_UNORM));
  EXPECT_EQ(bitmap.width, 3u);  // the image it holds is unchanged
  EXPECT_EQ(bitmap.stride, 64u);
  EXPECT_EQ(bitmap.data[0], 9);
  memory = bitmap.data;
  // The larger image needs 48 padded pixels * 4 bytes * 30 rows = 5760 bytes. ReserveImage has
  // already obtained them, so Resize must keep the pointer.
  ASSERT_TRUE(bitmap.Resize(40, 30, PIXEL_FORMAT_RGBA8_UNORM));
  EXPECT_EQ(bitmap.data, memory);
}

// Each refused call must also leave the wrapping as it was, including an Attach to a null pointer.
TEST(BufferTest, WrappedMemoryIsNeverReplacedOrFreed) {
  std::vector<uint8_t> memory(64, 0x5A);
  {
    Buffer buffer(64, memory.data());
    EXPECT_TRUE(buffer.external);
    EXPECT_EQ(buffer.data, memory.data());
    EXPECT_EQ(buffer.capacity, 64u);
    EXPECT_FALSE(buffer.Allocate(16));
    EXPECT_FALSE(buffer.Reserve(8));
    EXPECT_FALSE(buffer.Grow(128));
    EXPECT_FALSE(buffer.Attach(16, nullptr));
    EXPECT_EQ(buffer.data, memory.data());
    EXPECT_EQ(buffer.size, 64u);
  }
  // Runs after the buffer's destructor, so it also covers that the vector's bytes outlive the
  // wrapper unchanged.
  for (uint8_t byte : memory) ASSERT_EQ(byte, 0x5A);
}

TEST(BufferTest, AttachDropsOwnedMemoryAndWraps) {
  std::vector<uint8_t> memory(8);
  Buffer buffer(100);
  ASSERT_TRUE(buffer.Attach(8, memory.data()));  // the owned block must not leak (ASan checks)
  EXPECT_TRUE(buffer.external);
  EXPECT_EQ(buffer.size, 8u);
}

// A failed Allocate does not keep the old 64-byte block: the buffer ends up empty. Grow differs
// here, as its failure leaves the contents in place.
TEST(BufferTest, FailedAllocationLeavesTheBufferEmpty) {
  Buffer buffer(64);
  EXPECT_FALSE(buffer.Allocate(uint64_t{1} << 62));
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.capacity, 0u);
  // In 64 bits UINT64_MAX + 15 wraps to 14, which rounds down to 0, so an unchecked sum would look
  // like a successful empty allocation.
  EXPECT_FALSE(buffer.Allocate(UINT64_MAX));  // rounding up to 16 would wrap
  EXPECT_EQ(buffer.capacity, 0u);
}

// One row of the layout table: the arguments of GetPlaneView, then the byte offset from the
// buffer's start and the stride expected for each plane.
struct LayoutCase {
  const char* label;
  uint32_t width, height, stride, layout;
  uint64_t offsets[4];  // UINT64_MAX: plane unused
  uint32_t strides[4];
};

constexpr uint64_t kNone = UINT64_MAX;

// Chroma strides and row counts are halved rounding down. In the odd height case each full plane
// takes 4 * 5 = 20 bytes, so U starts at 40; it takes 2 * (5 / 2) = 4 bytes, which puts V at 44.
TEST(BufferTest, PlaneViewsFollowTheirLayouts) {
  const LayoutCase cases[] = {
      {"rgba", 4, 4, 16, 4, {0, kNone, kNone, kNone}, {16, 0, 0, 0}},
      {"alpha+i420", 4, 4, 4, 7, {0, 16, 32, 36}, {4, 4, 2, 2}},
      {"alpha+i420 odd height", 4, 5, 4, 7, {0, 20, 40, 44}, {4, 4, 2, 2}},
      {"alpha+i420 odd stride", 5, 4, 5, 7, {0, 20, 40, 44}, {5, 5, 2, 2}},
      {"i420+alpha", 4, 4, 4, 8, {0, 16, 20, 24}, {4, 2, 2, 4}},
      {"nv12", 4, 4, 4, 9, {0, 16, kNone, kNone}, {4, 4, 0, 0}},
      {"i420", 4, 4, 4, 10, {0, 16, 20, kNone}, {4, 2, 2, 0}},
      {"i420 alt", 4, 4, 4, 12, {0, 16, 20, kNone}, {4, 2, 2, 0}},
      {"planar3", 4, 4, 4, 11, {0, 16, 32, kNone}, {4, 4, 4, 0}},
      {"other", 4, 4, 4, 0, {0, kNone, kNone, kNone}, {4, 0, 0, 0}},
      {"unknown code", 4, 4, 4, 99, {0, kNone, kNone, kNone}, {4, 0, 0, 0}},
  };
  Buffer buffer(256);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    const PlaneView view = buffer.GetPlaneView(c.width, c.height, c.stride, c.layout);
    EXPECT_EQ(view.width, c.width);
    EXPECT_EQ(view.height, c.height);
    EXPECT_EQ(view.layout, c.layout);
    EXPECT_EQ(view.reserved0, 0u);
    EXPECT_EQ(view.reserved1, 0u);
    EXPECT_EQ(view.reserved2, 0u);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (c.offsets[i] == kNone) {
        EXPECT_EQ(view.planes[i], nullptr);
      } else {
        EXPECT_EQ(view.planes[i], buffer.data + c.offsets[i]);
      }
      EXPECT_EQ(view.strides[i], c.strides[i]);
    }
  }
}

TEST(BufferTest, PlaneViewOffsetsDoNotWrapAt32Bits) {
  // 70000 x 70000 bytes per plane exceeds 2^32; only the arithmetic is
  // checked, no memory behind it is touched.
  Buffer buffer(16);
  const PlaneView view = buffer.GetPlaneView(70000, 70000, 70000, 7);
  const uint64_t plane = uint64_t{70000} * 70000;
  // Addresses are compared as integers because the planes lie far beyond the 16-byte block, where
  // subtracting the pointers themselves would be undefined.
  auto at = [&view](int i) { return reinterpret_cast<uintptr_t>(view.planes[i]); };
  // One plane is 4,900,000,000 bytes against 2^32 = 4,294,967,296, so a 32-bit product would give
  // a much smaller offset.
  EXPECT_EQ(at(1) - at(0), plane);
  EXPECT_EQ(at(2) - at(0), 2 * plane);
  EXPECT_EQ(at(3) - at(2), uint64_t{35000} * 35000);
}

TEST(BufferTest, ViewOfEmptyBufferHasNullPlanes) {
  Buffer buffer;
  const PlaneView view = buffer.GetPlaneView(4, 4, 4, 7);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.planes[i], nullptr);
  // Strides are still computed without memory: the half-width plane of a stride of 4 has a stride
  // of 2.
  EXPECT_EQ(view.strides[2], 2u);
}

// Formats are given as raw ids. For the first row, 100 pixels are padded to 112, and at 4 bytes
// each that makes a stride of 448.
TEST(BitmapBufferTest, RowsArePaddedTo16Pixels) {
  struct Case {
    uint32_t width, height, format, stride;
  } cases[] = {
      {100, 10, 11, 448}, {16, 1, 1, 16}, {17, 2, 1, 32}, {1, 1, 24, 256}, {3, 3, 20, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format);
    BitmapBuffer bitmap;
    ASSERT_TRUE(bitmap.Allocate(c.width, c.height, c.format));
    EXPECT_EQ(bitmap.stride, c.stride);
    EXPECT_EQ(bitmap.size, uint64_t{c.stride} * c.height);
    EXPECT_EQ(bitmap.width, c.width);
    EXPECT_EQ(bitmap.height, c.height);
    EXPECT_EQ(bitmap.format, c.format);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bitmap.data) % 16, 0u);
  }
}

TEST(BitmapBufferTest, ZeroSizesGiveAnEmptyImage) {
  BitmapBuffer bitmap(0, 0, PIXEL_FORMAT_RGBA8_UNORM);
  EXPECT_EQ(bitmap.size, 0u);
  EXPECT_EQ(bitmap.stride, 0u);
  BitmapBuffer rows(0, 10, PIXEL_FORMAT_RGBA8_UNORM);
  EXPECT_EQ(rows.size, 0u);
  // An id outside the format table has a pixel size of 0, so stride and size both come out as 0.
  BitmapBuffer unknown(10, 10, 99);
  EXPECT_EQ(unknown.stride, 0u);
  EXPECT_EQ(unknown.size, 0u);
}

// Each attempt starts from a valid 8x8 image, so the zeros afterwards show that the old image was
// dropped along with its dimensions. Both Allocate and Resize must behave this way.
TEST(BitmapBufferTest, OverflowingAndFailedAllocationsLeaveItEmpty) {
  struct Case {
    const char* label;
    uint32_t width, height, format;
  } cases[] = {
      // The padded row of 2^32 pixels does not fit a 32-bit stride.
      {"stride overflow", UINT32_MAX, 1, PIXEL_FORMAT_R8_UNORM},
      {"stride overflow 16 B", 0x10000000, 1, PIXEL_FORMAT_RGBA32_FLOAT},
      // The stride fits, but stride * height is far beyond any memory.
      {"no memory", 0x0FFFFFF0, UINT32_MAX, PIXEL_FORMAT_RGBA32_FLOAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BitmapBuffer bitmap(8, 8, PIXEL_FORMAT_RGBA8_UNORM);
    ASSERT_NE(bitmap.data, nullptr);
    EXPECT_FALSE(bitmap.Allocate(c.width, c.height, c.format));
    EXPECT_EQ(bitmap.data, nullptr);
    EXPECT_EQ(bitmap.size, 0u);
    EXPECT_EQ(bitmap.capacity, 0u);
    EXPECT_EQ(bitmap.width, 0u);
    EXPECT_EQ(bitmap.height, 0u);
    EXPECT_EQ(bitmap.stride, 0u);

    BitmapBuffer resized(8, 8, PIXEL_FORMAT_RGBA8_UNORM);
    EXPECT_FALSE(resized.Resize(c.width, c.height, c.format));
    EXPECT_EQ(resized.data, nullptr);
    EXPECT_EQ(resized.width, 0u);
    EXPECT_EQ(resized.stride, 0u);
  }
}

TEST(BitmapBufferTest, ResizeReusesMemoryWhenShrinking) {
  BitmapBuffer bitmap(640, 480, PIXEL_FORMAT_RGBA8_UNORM);
  uint8_t* memory = bitmap.data;
  const uint64_t capacity = bitmap.capacity;
  // Going from 640x480 to 320x240 needs 1280 * 240 = 307200 bytes, so the block and its capacity
  // stay. 1280x720 outgrows it, and then no particular pointer is expected.
  ASSERT_TRUE(bitmap.Resize(320, 240, PIXEL_FORMAT_RGBA8_UNORM));
  EXPECT_EQ(bitmap.data, memory);
  EXPECT_EQ(bitmap.capacity, capacity);
  EXPECT_EQ(bitmap.stride, 1280u);
  EXPECT_EQ(bitmap.size, 307200u);
  EXPECT_EQ(bitmap.width, 320u);
  ASSERT_TRUE(bitmap.Resize(1280, 720, PIXEL_FORMAT_RGBA8_UNORM));
  EXPECT_EQ(bitmap.size, 1280u * 4 * 720);
  EXPECT_GE(bitmap.capacity, bitmap.size);
}

TEST(BitmapBufferTest, WrapsCallerMemoryWithPackedOrGivenStride) {
  std::vector<uint8_t> memory(10 * 3 * 4 + 64);
  {
    // Stride 0 means tightly packed rows: width * bytes per pixel.
    BitmapBuffer packed(10, 3, PIXEL_FORMAT_RGBA8_UNORM, memory.data());
    EXPECT_TRUE(packed.external);
    EXPECT_EQ(packed.stride, 40u);
    EXPECT_EQ(packed.size, 120u);
    EXPECT_EQ(packed.capacity, 120u);
    // The refusal must come before any field is written, or the wrapper would describe an image
    // that its memory does not hold.
    EXPECT_FALSE(packed.Allocate(4, 4, PIXEL_FORMAT_RGBA8_UNORM));
    EXPECT_FALSE(packed.Resize(4, 4, PIXEL_FORMAT_RGBA8_UNORM));
    EXPECT_EQ(packed.width, 10u);
    EXPECT_EQ(packed.height, 3u);
    EXPECT_EQ(packed.stride, 40u);
    EXPECT_EQ(packed.format, uint32_t{PIXEL_FORMAT_RGBA8_UNORM});
    EXPECT_EQ(packed.data, memory.data());
  }
  // A given stride is taken as it is: 48 bytes * 3 rows = 144, which fits the 184-byte vector.
  BitmapBuffer strided(10, 3, PIXEL_FORMAT_R8_UNORM, memory.data(), 48);
  EXPECT_EQ(strided.stride, 48u);
  EXPECT_EQ(strided.size, 144u);
  // A packed row of 2^32 bytes or more cannot be described.
  BitmapBuffer huge(UINT32_MAX, 1, PIXEL_FORMAT_RGBA8_UNORM, memory.data());
  EXPECT_FALSE(huge.external);
  EXPECT_EQ(huge.data, nullptr);
  EXPECT_EQ(huge.stride, 0u);
  // A wrapping bitmap that is re-pointed that way stops wrapping, leaving
  // the caller's memory alone.
  EXPECT_FALSE(strided.Attach(UINT32_MAX, 1, PIXEL_FORMAT_RGBA8_UNORM, memory.data()));
  EXPECT_FALSE(strided.external);
  EXPECT_EQ(strided.data, nullptr);
  EXPECT_EQ(strided.size, 0u);
  EXPECT_EQ(strided.width, 0u);
}

// Ids with a pixel size of 0 are covered too. Their bitmap has no memory, so plane 0 is null and
// the stride 0, but the view still reports the 3x2 size that was asked for.
TEST(BitmapBufferTest, GetViewUsesRgbaLayoutOnlyForRgbaFormats) {
  for (uint32_t format = 0; format <= PIXEL_FORMAT_COUNT; ++format) {
    SCOPED_TRACE(format);
    BitmapBuffer bitmap(3, 2, format);
    const PlaneView view = bitmap.GetView();
    const bool rgba = format == PIXEL_FORMAT_RGBA8_UNORM || format == PIXEL_FORMAT_RGBA8_UINT;
    EXPECT_EQ(view.layout, rgba ? 4u : 0u);
    EXPECT_EQ(view.planes[0], bitmap.data);
    EXPECT_EQ(view.strides[0], bitmap.stride);
    EXPECT_EQ(view.planes[1], nullptr);
    EXPECT_EQ(view.width, 3u);
    EXPECT_EQ(view.height, 2u);
  }
}

}  // namespace
}  // namespace brx
