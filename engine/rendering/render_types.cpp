/*
 * Supplies ready-made sampler and render state descriptions, hashes and orders descriptions by
 * their raw bytes, and answers lookups in fixed tables. The ordering functions build on the
 * hashes, which all go through HashBytes, so a change there alters each of them.
 */
#include "engine/rendering/render_types.h"

#include <cstring>

namespace brx {

// The id counts from 1: 1 gives "hlsl", 3 "msl_macos" and 5 "essl". Ids 2 and 4 and those out of
// range give an empty string, never null.
const char* GetRenderApiShaderLanguage(uint32_t api) {
  static const char* const kTags[5] = {"hlsl", "", "msl_macos", "", "essl"};
  if (api < 1 || api > 5) return "";
  return kTags[api - 1];
}

// Each branch changes only what differs from the default description, so an unknown name yields
// that default rather than an error.
SamplerDesc GetSamplerDescByName(const std::string& name) {
  SamplerDesc desc;
  if (name == "point_sampler") {
    desc.filter = FILTER_MIN_MAG_MIP_POINT;
    desc.addressU = ADDRESS_CLAMP;
    desc.addressV = ADDRESS_CLAMP;
    desc.compare = COMPARE_ALWAYS;
  } else if (name == "linear_sampler") {
    desc.compare = COMPARE_ALWAYS;
  } else if (name == "bilinear_sampler") {
    desc.filter = FILTER_MIN_MAG_LINEAR_MIP_POINT;
  } else if (name == "anisotropic_sampler") {
    desc.filter = FILTER_ANISOTROPIC;
    desc.addressU = ADDRESS_CLAMP;
    desc.addressV = ADDRESS_CLAMP;
  } else if (name == "skybox_sampler") {
    desc.addressU = ADDRESS_CLAMP;
    desc.addressV = ADDRESS_CLAMP;
    desc.addressW = ADDRESS_CLAMP;
  } else if (name == "prefilter_map_sampler") {
    desc.addressU = ADDRESS_CLAMP;
    desc.addressV = ADDRESS_CLAMP;
    desc.addressW = ADDRESS_CLAMP;
    desc.compare = COMPARE_ALWAYS;
  }
  return desc;
}

void InitRenderStateDesc(RenderStateDesc* desc) {
  if (desc) *desc = RenderStateDesc();
}

RenderStateDesc GetDefaultRenderStateDesc() {
  RenderStateDesc desc;
  desc.depthStencil.depthEnable = 1;
  return desc;
}

// Also turns blending off on every target, which GetNoDepthRenderStateDesc leaves at its default.
RenderStateDesc GetNoDepthNoBlendRenderStateDesc() {
  RenderStateDesc desc;
  desc.depthStencil.depthEnable = 0;
  for (auto& rt : desc.blend.renderTargets) rt.blendEnable = 0;
  return desc;
}

RenderStateDesc GetNoDepthRenderStateDesc() {
  RenderStateDesc desc;
  desc.depthStencil.depthEnable = 0;
  return desc;
}

// Bytes are sign-extended before mixing: 0xFF enters as 64 one bits, not as 255. Reading them as
// unsigned would change the keys. Empty input gives 0.
uint64_t HashBytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const int8_t*>(data);
  uint64_t h = 0;
  for (size_t i = 0; i < size; ++i) {
    h = HashCombine(h, static_cast<uint64_t>(static_cast<int64_t>(bytes[i])));
  }
  return h;
}

// Hashes the whole object representation, so any padding in the struct would count too and must
// hold determinate bytes.
uint64_t HashRenderStateDesc(const RenderStateDesc& desc) { return HashBytes(&desc, sizeof(desc)); }

uint64_t HashSamplerDesc(const SamplerDesc& desc) { return HashBytes(&desc, sizeof(desc)); }

// Sorts by hash, which gives a consistent but otherwise meaningless order. The byte comparison
// settles hash collisions, so that two different descriptions are not taken for the same key.
bool RenderStateDescLess(const RenderStateDesc& a, const RenderStateDesc& b) {
  const uint64_t ha = HashRenderStateDesc(a);
  const uint64_t hb = HashRenderStateDesc(b);
  if (ha != hb) return ha < hb;
  return std::memcmp(&a, &b, sizeof(a)) < 0;
}

bool SamplerDescLess(const SamplerDesc& a, const SamplerDesc& b) {
  const uint64_t ha = HashSamplerDesc(a);
  const uint64_t hb = HashSamplerDesc(b);
  if (ha != hb) return ha < hb;
  return std::memcmp(&a, &b, sizeof(a)) < 0;
}

namespace {
constexpr uint8_t F = 1, W = 2, R = 4, M = 8, ALL = 0x80;
// Indexed by pixel-format id; ALL answers true for any capability index.
constexpr uint8_t kFormatCaps[28] = {
    0,          // unknown
    ALL,        // 1 R8_UNORM
    W | R | M,  // 2 R8_UINT
    W | R | M,  // 3 R16_UINT
    W | R | M,  // 4 R16_SINT
    W | R | M,  // 5 RG8_UINT
    W | R | M,  // 6 RG8_SINT
    ALL,        // 7 RG8_UNORM
    W | R | M,  // 8 R32_FLOAT
    W | R,      // 9 R32_UINT
    W | R,      // 10 R32_SINT
    ALL,        // 11 RGBA8_UNORM
    F | R | M,  // 12 RGBA8_UNORM_SRGB
    ALL,        // 13 BGRA8_UNORM
    F | R | M,  // 14 BGRA8_UNORM_SRGB
    W | R | M,  // 15 RGBA8_UINT
    ALL,        // 16 RG16_SNORM
    F,          // 17 4:2:2
    F,          // 18 4:2:2
    W | R,      // 19 RG32_FLOAT
    ALL,        // 20 RGBA16_UNORM
    W | R | M,  // 21 RGBA16_UINT
    W | R | M,  // 22 RGBA16_SINT
    ALL,        // 23 RGBA16_FLOAT
    W | R,      // 24 RGBA32_FLOAT
    F | M,      // 25 D16_UNORM
    0,          // 26 D24_UNORM_S8_UINT
    M,          // 27 D32_FLOAT
};
}  // namespace

// Bit n of the entry answers capability n. Format 12 holds 1 + 4 + 8 = 13, so capabilities 0, 2
// and 3 are true and 1 is false. ALL is tested before the range of cap: format 11 is true even for
// cap 9, format 12 is not.
bool GetPixelFormatCaps(uint32_t format, uint32_t cap) {
  if (format < 1 || format > 27) return false;
  const uint8_t caps = kFormatCaps[format];
  if (caps & ALL) return true;
  if (cap > 3) return false;
  return (caps >> cap) & 1u;
}

}  // namespace brx
