/*
 * Pins the exact bytes, hashes, ordering and platform translations of the small records that
 * describe render states and samplers. The description tests read a record through a plain byte
 * view, because its raw bytes decide both the hash and the ordering. The other tests fetch presets
 * by value and feed the translation functions ids inside and outside their range, so a renumbered
 * enum or a changed fallback shows up here. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <set>

#include "engine/rendering/render_types.h"
#include "engine/rendering_metal/metal_types.h"

namespace brx {
namespace {

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Reference hash written from the formula, independent of the library's loop.
uint64_t ReferenceHash(const void* data, size_t n) {
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    // Sign extension is the point of this cast: 0xFF becomes -1 and, as an unsigned 64-bit number,
    // adds 2^64 - 1, which wraps to subtracting one. Reading the byte as unsigned would add 255
    // instead.
    const int64_t b = static_cast<int8_t>(Bytes(data)[i]);
    h ^= (h >> 2) + (h << 6) + 0x9e3779b9ull + static_cast<uint64_t>(b);
  }
  return h;
}

TEST(RenderStateDescTest, DefaultByteImage) {
  RenderStateDesc d;
  const uint8_t* b = Bytes(&d);
  // The last four bytes, 00 00 80 3F, are 1.0f in little-endian order, so this image holds for
  // little-endian targets only.
  const uint8_t raster[12] = {0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0x80, 0x3F};
  EXPECT_EQ(0, std::memcmp(b, raster, 12));
  const uint8_t depth[26] = {1,    1, 0, 0, 7, 0, 0, 0, 0, 0,    0xFF, 0xFF, 0xFF,
                             0xFF, 0, 7, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The blocks sit back to back: 12 + 26 = 38, two zero bytes fill up to 40, four floats run to
  // 56, the mask to 60, two more bytes to 62, eight 8-byte targets to 126 and two zero bytes to
  // 128.
  EXPECT_EQ(0, std::memcmp(b + 12, depth, 26));
  EXPECT_EQ(0, b[38]);
  EXPECT_EQ(0, b[39]);
  float blend[4];
  std::memcpy(blend, b + 40, 16);
  for (float f : blend) EXPECT_EQ(1.0f, f);
  uint32_t mask;
  std::memcpy(&mask, b + 56, 4);
  EXPECT_EQ(0xFFFFFFFFu, mask);
  EXPECT_EQ(0, b[60]);
  EXPECT_EQ(0, b[61]);
  const uint8_t rt[8] = {0, 1, 0, 0, 1, 0, 0, 0x0F};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, std::memcmp(b + 62 + 8 * i, rt, 8));
  }
  EXPECT_EQ(0, b[126]);
  EXPECT_EQ(0, b[127]);

  RenderStateDesc scribbled;
  // Every byte is junk first, so a gap that InitRenderStateDesc did not write would still hold
  // 0x5A and fail the comparison. Gaps matter because the hash runs over all sizeof(d) bytes.
  std::memset(static_cast<void*>(&scribbled), 0x5A, sizeof(scribbled));
  InitRenderStateDesc(&scribbled);
  EXPECT_EQ(0, std::memcmp(&scribbled, &d, sizeof(d)));
}

TEST(RenderStateDescTest, HashFollowsSignedByteFormula) {
  RenderStateDesc d;
  EXPECT_EQ(ReferenceHash(&d, sizeof(d)), HashRenderStateDesc(d));
  SamplerDesc s;
  EXPECT_EQ(ReferenceHash(&s, sizeof(s)), HashSamplerDesc(s));
  // Bytes above 0x7F count as negative values.
  const uint8_t high[1] = {0xFF};
  EXPECT_EQ(0x9e3779b9ull - 1, HashBytes(high, 1));
  EXPECT_EQ(HashCombine(0, 5), 0x9e3779b9ull + 5);
}

TEST(RenderStateDescTest, UnappliedBytesStillChangeTheKey) {
  RenderStateDesc a;
  RenderStateDesc b;
  b.depthStencil.stencil[3] = 1;  // a stencil byte the device ignores
  RenderStateDesc c;
  c.rasterizer.reserved0 = 1;
  EXPECT_NE(HashRenderStateDesc(a), HashRenderStateDesc(b));
  EXPECT_NE(HashRenderStateDesc(a), HashRenderStateDesc(c));
  // Exactly one of the two calls may be true for different descriptions, and neither for equal
  // ones. An ordered set relies on this to find its keys.
  EXPECT_TRUE(RenderStateDescLess(a, b) != RenderStateDescLess(b, a));
  EXPECT_FALSE(RenderStateDescLess(a, a));
}

TEST(RenderStateDescTest, OrderingSeparatesEveryDistinctDescription) {
  // Any two different byte images must be distinct keys; equal images equal.
  std::set<RenderStateDesc, RenderStateDescCompare> set;
  for (int i = 0; i < 128; ++i) {
    RenderStateDesc d;
    // Image i differs from the default in byte i alone, so the 128 images are all different, and
    // the second insert of each must count as a duplicate. Two bytes that the comparison skipped
    // would merge into one key and leave the set short of 128.
    reinterpret_cast<uint8_t*>(&d)[i] ^= 0x40;
    set.insert(d);
    set.insert(d);
  }
  EXPECT_EQ(128u, set.size());
}

TEST(RenderStateDescTest, PresetsAreFreshCopies) {
  RenderStateDesc nd = GetNoDepthRenderStateDesc();
  EXPECT_EQ(0, nd.depthStencil.depthEnable);
  nd.blend.renderTargets[0].blendEnable = 1;
  nd.rasterizer.cullMode = CULL_BACK;
  // A caller's change never leaks into the next call.
  RenderStateDesc again = GetNoDepthRenderStateDesc();
  EXPECT_EQ(0, again.blend.renderTargets[0].blendEnable);
  EXPECT_EQ(CULL_NONE, again.rasterizer.cullMode);
  EXPECT_EQ(0, again.depthStencil.depthEnable);

  RenderStateDesc def = GetDefaultRenderStateDesc();
  EXPECT_EQ(1, def.depthStencil.depthEnable);
  EXPECT_EQ(0, std::memcmp(&def, &again, 12));

  RenderStateDesc nn = GetNoDepthNoBlendRenderStateDesc();
  EXPECT_EQ(0, nn.depthStencil.depthEnable);
  for (const auto& rt : nn.blend.renderTargets) EXPECT_EQ(0, rt.blendEnable);
}

TEST(SamplerDescTest, DefaultsAndPresets) {
  SamplerDesc def;
  EXPECT_EQ(28u, sizeof(def));
  EXPECT_EQ(7, def.filter);
  EXPECT_EQ(6, def.compare);
  EXPECT_EQ(4u, def.maxAnisotropy);
  EXPECT_EQ(0.0f, def.minLod);
  EXPECT_EQ(FLT_MAX, def.maxLod);
  for (const char* name : {"", "no_such_sampler"}) {
    SCOPED_TRACE(name);
    SamplerDesc d = GetSamplerDescByName(name);
    EXPECT_EQ(0, std::memcmp(&d, &def, sizeof(d)));
  }
  struct Case {
    const char* name;
    uint8_t filter, u, v, w, compare;
  } cases[] = {
      {"point_sampler", 0, 1, 1, 0, 7},    {"linear_sampler", 7, 0, 0, 0, 7},
      {"bilinear_sampler", 6, 0, 0, 0, 6}, {"anisotropic_sampler", 8, 1, 1, 0, 6},
      {"skybox_sampler", 7, 1, 1, 1, 6},   {"prefilter_map_sampler", 7, 1, 1, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerDesc d = GetSamplerDescByName(c.name);
    EXPECT_EQ(c.filter, d.filter);
    EXPECT_EQ(c.u, d.addressU);
    EXPECT_EQ(c.v, d.addressV);
    EXPECT_EQ(c.w, d.addressW);
    EXPECT_EQ(c.compare, d.compare);
    EXPECT_EQ(4u, d.maxAnisotropy);
    d.filter = 3;  // the caller's copy only
    EXPECT_EQ(c.filter, GetSamplerDescByName(c.name).filter);
  }
}

TEST(FormatTableTest, CapsAndPlatformFormats) {
  EXPECT_TRUE(GetPixelFormatCaps(1, 7));  // "all": any capability index
  EXPECT_FALSE(GetPixelFormatCaps(2, 7));
  EXPECT_TRUE(GetPixelFormatCaps(2, FORMAT_CAP_MSAA));
  EXPECT_FALSE(GetPixelFormatCaps(2, FORMAT_CAP_FILTER));
  EXPECT_FALSE(GetPixelFormatCaps(26, FORMAT_CAP_RENDER_TARGET));
  EXPECT_TRUE(GetPixelFormatCaps(27, FORMAT_CAP_MSAA));
  EXPECT_FALSE(GetPixelFormatCaps(27, FORMAT_CAP_FILTER));
  // Valid format ids run from 1 to 27; 0 and 28 probe both ends and must have no capability.
  EXPECT_FALSE(GetPixelFormatCaps(0, 0));
  EXPECT_FALSE(GetPixelFormatCaps(28, 0));

  EXPECT_EQ(mtl::PixelFormat::Invalid, ToMTLPixelFormat(0));
  EXPECT_EQ(mtl::PixelFormat::Invalid, ToMTLPixelFormat(28));
  EXPECT_EQ(mtl::PixelFormat::RGBA8Unorm, ToMTLPixelFormat(11));
  EXPECT_EQ(mtl::PixelFormat::BGRG422, ToMTLPixelFormat(17));
  EXPECT_EQ(mtl::PixelFormat::GBGR422, ToMTLPixelFormat(18));
  EXPECT_EQ(mtl::PixelFormat::Depth32Float, ToMTLPixelFormat(27));
  EXPECT_EQ(0u, FromMTLPixelFormat(mtl::PixelFormat::RG16Snorm));
  EXPECT_EQ(0u, FromMTLPixelFormat(mtl::PixelFormat::BGRG422));
  EXPECT_EQ(0u, FromMTLPixelFormat(mtl::PixelFormat::R16Float));
  for (uint32_t id = 1; id <= 27; ++id) {
    // Id 17 cannot survive the round trip: it turns into BGRG422, which the reverse lookup answers
    // with 0. Ids 16 and 18 are left out of the both-ways check as well.
    if (id == 16 || id == 17 || id == 18) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(id, FromMTLPixelFormat(ToMTLPixelFormat(id)));
  }
}

TEST(FormatTableTest, EnumerationTranslations) {
  EXPECT_EQ(mtl::VertexFormat::Float3, ToMTLVertexFormat(VERTEX_FORMAT_FLOAT3));
  EXPECT_EQ(mtl::VertexFormat::UInt4, ToMTLVertexFormat(VERTEX_FORMAT_UINT4));
  EXPECT_EQ(mtl::VertexFormat::Int, ToMTLVertexFormat(VERTEX_FORMAT_INT));
  EXPECT_EQ(mtl::VertexFormat::Invalid, ToMTLVertexFormat(0));
  EXPECT_EQ(mtl::VertexFormat::Invalid, ToMTLVertexFormat(40));
  // High values fall back to a usable default, not an error: 0xFF draws triangles, compare 9
  // becomes Less, address mode 4 Repeat and blend factor 17 Zero. Vertex formats differ and give
  // Invalid.
  EXPECT_EQ(mtl::PrimitiveType::Triangle, ToMTLPrimitiveType(0xFF));
  EXPECT_EQ(mtl::PrimitiveType::Point, ToMTLPrimitiveType(5));
  EXPECT_EQ(mtl::PrimitiveType::TriangleStrip, ToMTLPrimitiveType(4));
  EXPECT_EQ(mtl::IndexType::UInt32, ToMTLIndexType(2));
  EXPECT_EQ(mtl::IndexType::UInt16, ToMTLIndexType(0));
  EXPECT_EQ(mtl::CompareFunction::Less, ToMTLCompareFunction(0));
  EXPECT_EQ(mtl::CompareFunction::Never, ToMTLCompareFunction(6));
  EXPECT_EQ(mtl::CompareFunction::Less, ToMTLCompareFunction(9));
  EXPECT_EQ(mtl::SamplerAddressMode::Repeat, ToMTLAddressMode(0));
  EXPECT_EQ(mtl::SamplerAddressMode::ClampToEdge, ToMTLAddressMode(1));
  EXPECT_EQ(mtl::SamplerAddressMode::Repeat, ToMTLAddressMode(4));
  EXPECT_EQ(mtl::BlendFactor::OneMinusBlendColor, ToMTLBlendFactor(12));
  EXPECT_EQ(mtl::BlendFactor::Source1Color, ToMTLBlendFactor(13));
  EXPECT_EQ(mtl::BlendFactor::OneMinusSource1Alpha, ToMTLBlendFactor(16));
  EXPECT_EQ(mtl::BlendFactor::Zero, ToMTLBlendFactor(17));
  EXPECT_EQ(mtl::kColorWriteMaskAll, ToMTLColorWriteMask(0x0F));
  EXPECT_EQ(mtl::kColorWriteMaskRed, ToMTLColorWriteMask(COLOR_WRITE_R));
  EXPECT_EQ(mtl::kColorWriteMaskAlpha, ToMTLColorWriteMask(COLOR_WRITE_A));
  EXPECT_EQ(mtl::LoadAction::DontCare, ToMTLLoadAction(7));
  const uint8_t transparent[4] = {255, 255, 255, 0}, white[4] = {1, 0, 0, 1}, black[4] = {0, 9, 9, 1};
  // Alpha counts first: with alpha 0 the result is transparent black even if the other bytes are
  // 255. Otherwise the first byte decides: {1, 0, 0, 1} is white, while {0, 9, 9, 1} is black
  // although its second and third bytes are set.
  EXPECT_EQ(mtl::SamplerBorderColor::TransparentBlack, ToMTLBorderColor(transparent));
  EXPECT_EQ(mtl::SamplerBorderColor::OpaqueWhite, ToMTLBorderColor(white));
  EXPECT_EQ(mtl::SamplerBorderColor::OpaqueBlack, ToMTLBorderColor(black));
  EXPECT_STREQ("msl_macos", GetRenderApiShaderLanguage(RENDER_API_METAL));
  EXPECT_STREQ("hlsl", GetRenderApiShaderLanguage(RENDER_API_D3D11));
  EXPECT_STREQ("", GetRenderApiShaderLanguage(0));
  EXPECT_STREQ("", GetRenderApiShaderLanguage(6));
}

}  // namespace
}  // namespace brx
