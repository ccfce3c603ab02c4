// The platform layer's checks of descriptions and recorded arguments, run
// without a GPU: each row names the rule it breaks (or none) and expects
// exactly that rule's reason.

#include "platform/vk_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using mtl::ErrorCode;
using mtl::TextureDescriptor;
using mtl::TextureType;

// Runs the mtl::vk checks over tables of named cases, with no device involved. Tex builds the
// texture descriptions, and its defaults describe a single-level, single-slice, single-sample
// texture, so a row spells out only what it varies. Checks of descriptions and regions return an
// mtl::Error and go through ExpectError, while checks of recorded arguments return a string and go
// through ExpectReason. In both forms a null reason in the table means the input must be accepted.
TextureDescriptor Tex(TextureType type, uint64_t w, uint64_t h, uint64_t d = 1, uint64_t levels = 1,
                      uint64_t slices = 1, uint64_t samples = 1) {
  TextureDescriptor t;
  t.textureType = type;
  t.width = w;
  t.height = h;
  t.depth = d;
  t.mipmapLevelCount = levels;
  t.arrayLength = slices;
  t.sampleCount = samples;
  return t;
}

// Compares the whole message, not a part of it, so an input rejected by the wrong rule fails the
// test. Rewording a message in the checks means changing the tables as well.
void ExpectError(const mtl::Error& e, const char* reason) {
  if (!reason) {
    EXPECT_FALSE(e) << e.message;
    return;
  }
  EXPECT_EQ(e.code, ErrorCode::InvalidArgument);
  EXPECT_EQ(e.message, reason);
}

// An empty string is how these checks say that nothing is wrong, so a null reason is turned into
// one before comparing.
void ExpectReason(const std::string& why, const char* reason) { EXPECT_EQ(why, reason ? reason : ""); }

// Covers the rules tying type, size, levels, slices and samples together, and the layer count
// reported for a valid texture.
TEST(PlatformValidation, TextureDescriptorShapes) {
  using T = TextureType;
  struct Case {
    const char* name;
    TextureDescriptor desc;
    // Passed to the check as an input, so the same four-sample texture can be tried both as
    // supported and as unsupported.
    bool samplesSupported;
    const char* reason;  // null: valid
    uint32_t layers;
  };
  // Layers are slices, times six for cubes: a cube array of 2 gives 12. A full mipmap chain halves
  // the longest side down to 1, so 4x4 allows 3 levels (4, 2, 1) and 1x8 allows 4 (8, 4, 2, 1).
  // For a 3D texture depth counts as a side too. Where a row breaks two rules the order of the
  // checks matters: a plain 2D texture with zero samples must report the zero dimension, not the
  // sample count mismatch.
  const Case cases[] = {
      {"2D", Tex(T::Type2D, 4, 4), true, nullptr, 1},
      {"zero width", Tex(T::Type2D, 0, 4), true, "texture with a zero dimension", 0},
      {"zero levels", Tex(T::Type2D, 4, 4, 1, 0), true, "texture with a zero dimension", 0},
      {"zero slices", Tex(T::Type2DArray, 4, 4, 1, 1, 0), true, "texture with a zero dimension", 0},
      {"zero samples", Tex(T::Type2D, 4, 4, 1, 1, 1, 0), true, "texture with a zero dimension", 0},
      {"2D with samples", Tex(T::Type2D, 4, 4, 1, 1, 1, 4), true, "sample count and texture type disagree", 0},
      {"multisample without samples", Tex(T::Type2DMultisample, 4, 4), true, "sample count and texture type disagree",
       0},
      {"1D with a height", Tex(T::Type1D, 4, 2), true, "1D texture with a height", 0},
      {"1D array", Tex(T::Type1DArray, 4, 1, 1, 1, 3), true, nullptr, 3},
      {"2D with slices", Tex(T::Type2D, 4, 4, 1, 1, 2), true, "2D texture with more than one slice", 0},
      {"2D array", Tex(T::Type2DArray, 4, 4, 1, 1, 3), true, nullptr, 3},
      {"cube not square", Tex(T::TypeCube, 4, 8), true, "cube texture faces must be square", 0},
      {"cube with slices", Tex(T::TypeCube, 4, 4, 1, 1, 2), true, "cube texture with an array length", 0},
      {"cube", Tex(T::TypeCube, 4, 4), true, nullptr, 6},
      {"cube array", Tex(T::TypeCubeArray, 4, 4, 1, 1, 2), true, nullptr, 12},
      {"3D with slices", Tex(T::Type3D, 4, 4, 4, 1, 2), true, "3D texture with an array length", 0},
      {"3D", Tex(T::Type3D, 4, 4, 4), true, nullptr, 1},
      {"unknown type", Tex(static_cast<T>(99), 4, 4), true, "unknown texture type", 0},
      {"2D with depth", Tex(T::Type2D, 4, 4, 2), true, "depth must be 1 unless the texture is 3D", 0},
      {"multisample", Tex(T::Type2DMultisample, 4, 4, 1, 1, 1, 4), true, nullptr, 1},
      {"multisample count unsupported", Tex(T::Type2DMultisample, 4, 4, 1, 1, 1, 4), false,
       "unsupported multisample texture", 0},
      {"multisample with levels", Tex(T::Type2DMultisample, 4, 4, 1, 2, 1, 4), true, "unsupported multisample texture",
       0},
      {"full chain", Tex(T::Type2D, 4, 4, 1, 3), true, nullptr, 1},
      {"one level too many", Tex(T::Type2D, 4, 4, 1, 4), true, "too many mipmap levels", 0},
      {"chain follows the longest side", Tex(T::Type2D, 1, 8, 1, 4), true, nullptr, 1},
      {"chain counts depth", Tex(T::Type3D, 1, 1, 8, 4), true, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at zero for each case, so a count left by an earlier row cannot satisfy a later one.
    uint32_t layers = 0;
    mtl::Error e = mtl::vk::CheckTextureDescriptor(c.desc, c.samplesSupported, &layers);
    ExpectError(e, c.reason);
    // The layer count is compared for accepted textures only; the 0 in rejected rows is not looked
    // at.
    if (!c.reason) {
      EXPECT_EQ(layers, c.layers);
    }
  }
}

// Covers linear textures laid over a buffer's memory. Shape is one rule and fit another, and the
// rows with a wrong shape use a layout that would fit, so only the shape can be the cause.
TEST(PlatformValidation, TextureOnABuffer) {
  const char* const kShape = "a texture on a buffer is 2D, single-level and not depth";
  const char* const kFit = "texture does not fit the buffer";
  struct Case {
    const char* name;
    TextureDescriptor desc;
    bool isDepth;
    // The space needed is the offset plus rows times bytesPerRow. Padded rows at an offset take 32
    // + 4 * 20 = 112 bytes and just fit; at offset 16 with tight rows the end is 16 + 64 = 80, one
    // more than the 79 available. A row must also hold the full width, here 16 bytes, and be a
    // multiple of the 4-byte texel, which 18 is not.
    uint64_t offset, bytesPerRow, bufferLength;
    const char* reason;
  };
  // 4x4 texels of 4 bytes: 16-byte rows, 64 bytes in all.
  const Case cases[] = {
      {"tight", Tex(TextureType::Type2D, 4, 4), false, 0, 16, 64, nullptr},
      {"padded rows at an offset", Tex(TextureType::Type2D, 4, 4), false, 32, 20, 112, nullptr},
      {"array", Tex(TextureType::Type2DArray, 4, 4), false, 0, 16, 64, kShape},
      {"mipmapped", Tex(TextureType::Type2D, 4, 4, 1, 2), false, 0, 16, 64, kShape},
      {"depth", Tex(TextureType::Type2D, 4, 4), true, 0, 16, 64, kShape},
      {"row shorter than the width", Tex(TextureType::Type2D, 4, 4), false, 0, 12, 64, kFit},
      {"row not whole texels", Tex(TextureType::Type2D, 4, 4), false, 0, 18, 128, kFit},
      {"offset not 16-aligned", Tex(TextureType::Type2D, 4, 4), false, 8, 16, 128, kFit},
      {"one byte short", Tex(TextureType::Type2D, 4, 4), false, 16, 16, 79, kFit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(mtl::vk::CheckTextureOnBuffer(c.desc, 4, c.isDepth, c.offset, c.bytesPerRow, c.bufferLength), c.reason);
  }
}

// Covers the bounds and pitches of copies between CPU memory and one texture level. An empty
// region counts as outside, not as a copy that does nothing.
TEST(PlatformValidation, CpuRegionsOfALevel) {
  const char* const kOutside = "region outside the texture";
  struct Case {
    const char* name;
    mtl::Region region;
    // bytesPerRow must cover the region's width, not the level's: one texel needs 4 bytes, four
    // texels need 16, so 15 fails. bytesPerImage matters only when the region has more than one
    // slice; two rows of 16 bytes then need 32, so 31 fails and 0 is fine for a single slice.
    uint64_t bytesPerRow, bytesPerImage;
    const char* reason;
  };
  // A level of 4x2x3 texels of 4 bytes.
  const Case cases[] = {
      {"whole level", mtl::Region::Make3D(0, 0, 0, 4, 2, 3), 16, 32, nullptr},
      {"last texel", mtl::Region::Make3D(3, 1, 2, 1, 1, 1), 4, 0, nullptr},
      {"empty", mtl::Region::Make3D(0, 0, 0, 0, 2, 1), 16, 0, kOutside},
      {"past the width", mtl::Region::Make3D(1, 0, 0, 4, 1, 1), 16, 0, kOutside},
      {"past the height", mtl::Region::Make3D(0, 1, 0, 4, 2, 1), 16, 0, kOutside},
      {"past the depth", mtl::Region::Make3D(0, 0, 1, 4, 2, 3), 16, 32, kOutside},
      {"row too short", mtl::Region::Make3D(0, 0, 0, 4, 1, 1), 15, 0, "bytesPerRow too small"},
      {"image too short", mtl::Region::Make3D(0, 0, 0, 4, 2, 2), 16, 31, "bytesPerImage too small"},
      {"one slice needs no image pitch", mtl::Region::Make3D(0, 0, 0, 4, 2, 1), 16, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The level size is {4, 2, 3} and the texel size 4. Origin plus size may equal the level size,
    // as in the last texel's 3 + 1 = 4, but not exceed it, as in 1 + 4 = 5.
    ExpectError(mtl::vk::CheckCpuRegion(c.region, {4, 2, 3}, 4, c.bytesPerRow, c.bytesPerImage), c.reason);
  }
}

// Checks one shader input against the vertex descriptor: its location must be in range and
// described, and the buffer it names must have a usable index and stride.
TEST(PlatformValidation, VertexInputsAgainstTheVertexDescriptor) {
  struct Case {
    const char* name;
    uint64_t location;
    // Edits the valid descriptor built in the loop, so each row shows just the one departure that
    // it tests.
    std::function<void(mtl::VertexDescriptor&)> change;
    const char* reason;
  };
  // The maximum attribute count and maximum buffer index are themselves rejected, so both are
  // exclusive bounds. The stride limit is inclusive: 2048 passes and 2049 does not.
  const Case cases[] = {
      {"described", 2, [](mtl::VertexDescriptor&) {}, nullptr},
      {"location out of range", mtl::kMaxVertexAttributes, [](mtl::VertexDescriptor&) {}, "vertex input location"},
      {"no attribute", 3, [](mtl::VertexDescriptor&) {},
       "vertex input 'in_var_POSITION' (location 3) has no attribute"},
      {"buffer index out of range", 2,
       [](mtl::VertexDescriptor& v) { v.attributes[2].bufferIndex = mtl::kMaxVertexBufferIndex; },
       "vertex buffer index"},
      {"no stride", 2, [](mtl::VertexDescriptor& v) { v.layouts[20].stride = 0; }, "vertex buffer 20 has no stride"},
      {"constant needs no stride", 2,
       [](mtl::VertexDescriptor& v) {
         v.layouts[20].stride = 0;
         // A constant attribute does not advance from vertex to vertex, so the zero stride that
         // the row above rejects is accepted here.
         v.layouts[20].stepFunction = mtl::VertexStepFunction::Constant;
       },
       nullptr},
      {"stride at the limit", 2, [](mtl::VertexDescriptor& v) { v.layouts[20].stride = 2048; }, nullptr},
      {"stride beyond the limit", 2, [](mtl::VertexDescriptor& v) { v.layouts[20].stride = 2049; },
       "vertex stride beyond the device limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that edits do not leak into the next. The starting point is
    // valid: attribute 2 reads a Float3 from buffer 20, whose stride of 12 is three 4-byte floats.
    // No other attribute is set, which is why location 3 is reported as having none.
    mtl::VertexDescriptor v;
    v.attributes[2] = {mtl::VertexFormat::Float3, 0, 20};
    v.layouts[20].stride = 12;
    c.change(v);
    mtl::VertexAttribute input{"in_var_POSITION", c.location};
    ExpectError(mtl::vk::CheckVertexInput(input, v, 2048), c.reason);
  }
}

// Covers the arguments of binding, draw, dispatch, copy and fill commands. Most limits are tried
// at the last accepted value and just past it.
TEST(PlatformValidation, RecordedArguments) {
  // The limits differ by axis on purpose of the rows below: z allows far fewer groups than x and
  // y, so a check that used one axis's limit for another would show.
  const uint32_t maxGroups[3] = {65535, 65535, 64};
  struct Case {
    const char* name;
    // Holds the call instead of its result, so the check runs inside the loop, under the case's
    // trace.
    std::function<std::string()> check;
    const char* reason;
  };
  using namespace mtl::vk;
  // Indexed draws take count, type, offset and buffer length: six 16-bit indices from offset 2 end
  // at 2 + 6 * 2 = 14, so 14 bytes fit and 13 do not. Copies take an offset and length for the
  // source, the same for the destination, then the size: 8 + 8 = 16 fits a 16-byte source, 9 + 8 =
  // 17 does not. Fills take offset, length and buffer length, so 4 + 8 = 12 fits in 12.
  const Case cases[] = {
      {"aligned binding", [] { return CheckBindingOffset(512, 256); }, nullptr},
      {"unaligned binding", [] { return CheckBindingOffset(260, 256); }, "buffer offset 260 is not a multiple of 256"},
      {"16-bit indices that fit", [] { return CheckIndexedDraw(6, mtl::IndexType::UInt16, 2, 14); }, nullptr},
      {"16-bit indices one short", [] { return CheckIndexedDraw(6, mtl::IndexType::UInt16, 2, 13); },
       "indexed draw reads past the index buffer"},
      {"16-bit indices at an odd offset", [] { return CheckIndexedDraw(1, mtl::IndexType::UInt16, 1, 64); },
       "index buffer offset not aligned to the index size"},
      {"32-bit indices at a 2-byte offset", [] { return CheckIndexedDraw(1, mtl::IndexType::UInt32, 2, 64); },
       "index buffer offset not aligned to the index size"},
      {"32-bit indices that fit", [] { return CheckIndexedDraw(3, mtl::IndexType::UInt32, 4, 16); }, nullptr},
      {"dispatch",
       [&] {
         // The arguments are the group count, the threads per group asked for, the kernel's local
         // size and the device limits.
         return CheckDispatch({8, 8, 1}, {8, 8, 1}, {8, 8, 1}, maxGroups);
       },
       nullptr},
      {"threads differ from the local size",
       [&] {
         // The local size is fixed in the compiled kernel, so a different thread count is refused
         // instead of being ignored.
         return CheckDispatch({1, 1, 1}, {4, 1, 1}, {8, 1, 1}, maxGroups);
       },
       "threads per thread group (4, 1, 1) differ from the kernel's local size (8, 1, 1)"},
      {"empty dispatch",
       [&] {
         // Zero groups is a valid dispatch that does no work, unlike the zero-sized regions and
         // textures above.
         return CheckDispatch({0, 1, 1}, {8, 1, 1}, {8, 1, 1}, maxGroups);
       },
       nullptr},
      {"empty dispatch still checks threads",
       [&] {
         // A zero group count must not bypass the comparison of thread sizes.
         return CheckDispatch({0, 1, 1}, {1, 1, 1}, {8, 1, 1}, maxGroups);
       },
       "threads per thread group (1, 1, 1) differ from the kernel's local size (8, 1, 1)"},
      {"groups at the limit",
       [&] {
         // Both x and z sit exactly on their limits, which are inclusive.
         return CheckDispatch({65535, 1, 64}, {1, 1, 1}, {1, 1, 1}, maxGroups);
       },
       nullptr},
      {"groups beyond the limit",
       [&] {
         // 65 groups would be allowed along x or y but exceed the 64 allowed along z.
         return CheckDispatch({1, 1, 65}, {1, 1, 1}, {1, 1, 1}, maxGroups);
       },
       "thread-group count beyond the device limit"},
      {"buffer copy that fits", [] { return CheckBufferCopy(8, 16, 0, 8, 8); }, nullptr},
      {"buffer copy past the source", [] { return CheckBufferCopy(9, 16, 0, 8, 8); },
       "buffer copy outside the buffers"},
      {"buffer copy past the destination", [] { return CheckBufferCopy(0, 16, 1, 8, 8); },
       "buffer copy outside the buffers"},
      {"fill", [] { return CheckBufferFill(4, 8, 12); }, nullptr},
      {"fill past the buffer", [] { return CheckBufferFill(4, 12, 12); }, "fill outside the buffer"},
      {"fill at an unaligned offset", [] { return CheckBufferFill(2, 4, 12); },
       "fill offset and length must be multiples of 4 here"},
      {"fill of an unaligned length", [] { return CheckBufferFill(0, 6, 12); },
       "fill offset and length must be multiples of 4 here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReason(c.check(), c.reason);
  }
}

}  // namespace
