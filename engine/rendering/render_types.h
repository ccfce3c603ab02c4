#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/util/pixel_format.h"

namespace brx {

class FrameBuffer;

// Shader stages double as the slot of a stage in a program; 2 to 4 name no
// stage and their program slots stay empty.
enum ShaderStage : uint8_t {
  SHADER_STAGE_VS = 0,
  SHADER_STAGE_PS = 1,
  SHADER_STAGE_CS = 5,
};
inline constexpr uint32_t kShaderStageSlotCount = 6;

enum RenderApi : uint32_t {
  RENDER_API_D3D11 = 1,
  RENDER_API_METAL = 3,
  RENDER_API_GLES = 5,
};

// Shader-language tag of a render API ("" for ids without one).
const char* GetRenderApiShaderLanguage(uint32_t api);

enum TextureType : uint8_t {
  TEXTURE_TYPE_2D = 2,
  TEXTURE_TYPE_3D = 3,
  TEXTURE_TYPE_CUBE = 4,
};

enum ResourceUsage : uint32_t {
  USAGE_CPU_WRITE = 0x2,
  USAGE_CPU_READ = 0x10,
  USAGE_RENDER_TARGET = 0x100,
  USAGE_SHADER_READ = 0x10000,
  // Honoured only together with USAGE_SHADER_READ.
  USAGE_SHADER_WRITE = 0x20000,
};

// Stored whole in every texture; the byte image is fixed (40 bytes).
struct TextureDesc {
  uint8_t type = TEXTURE_TYPE_2D;
  uint8_t pad[3] = {0, 0, 0};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 1;
  uint32_t mipLevels = 1;
  uint32_t sampleCount = 1;
  uint32_t arraySize = 1;
  uint32_t format = PIXEL_FORMAT_UNKNOWN;
  uint32_t usage = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(TextureDesc) == 40);

// Initial data of a buffer or of one texture sub-resource. Textures take one
// entry per (slice, level), slice-major: slice * mipLevels + level.
struct ResourceData {
  const void* data = nullptr;
  uint32_t size = 0;        // bytes (buffers) or row pitch (textures)
  uint32_t slicePitch = 0;  // textures only
};

enum SamplerFilter : uint8_t {
  FILTER_MIN_MAG_MIP_POINT = 0,
  FILTER_MIN_MAG_POINT_MIP_LINEAR = 1,
  FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 2,
  FILTER_MIN_POINT_MAG_MIP_LINEAR = 3,
  FILTER_MIN_LINEAR_MAG_MIP_POINT = 4,
  FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 5,
  FILTER_MIN_MAG_LINEAR_MIP_POINT = 6,
  FILTER_MIN_MAG_MIP_LINEAR = 7,
  FILTER_ANISOTROPIC = 8,
};

enum AddressMode : uint8_t {
  ADDRESS_WRAP = 0,
  ADDRESS_CLAMP = 1,
  ADDRESS_MIRROR = 2,
  ADDRESS_BORDER = 3,
};

enum CompareFunc : uint8_t {
  COMPARE_LESS = 0,
  COMPARE_LESS_EQUAL = 1,
  COMPARE_GREATER = 2,
  COMPARE_GREATER_EQUAL = 3,
  COMPARE_EQUAL = 4,
  COMPARE_NOT_EQUAL = 5,
  COMPARE_NEVER = 6,
  COMPARE_ALWAYS = 7,
};

#pragma pack(push, 1)

// Hashed and compared as a byte image: every byte not named is zero.
struct SamplerDesc {
  uint8_t filter = FILTER_MIN_MAG_MIP_LINEAR;
  uint8_t addressU = ADDRESS_WRAP;
  uint8_t addressV = ADDRESS_WRAP;
  uint8_t addressW = ADDRESS_WRAP;
  uint8_t compare = COMPARE_NEVER;
  uint8_t pad0[3] = {0, 0, 0};
  uint8_t borderColor[4] = {0, 0, 0, 0};
  // Carried in the description and its key; the device does not apply them.
  uint32_t maxAnisotropy = 4;
  float minLod = 0.0f;
  float maxLod = 3.4028235e38f;
  uint32_t reserved = 0;
};
static_assert(sizeof(SamplerDesc) == 28);

enum CullMode : uint8_t {
  CULL_NONE = 0,
  CULL_FRONT = 1,
  CULL_BACK = 2,
};

enum BlendFactor : uint8_t {
  BLEND_ZERO = 0,
  BLEND_ONE = 1,
  BLEND_SRC_COLOR = 2,
  BLEND_INV_SRC_COLOR = 3,
  BLEND_SRC_ALPHA = 4,
  BLEND_INV_SRC_ALPHA = 5,
  BLEND_DEST_COLOR = 6,
  BLEND_INV_DEST_COLOR = 7,
  BLEND_DEST_ALPHA = 8,
  BLEND_INV_DEST_ALPHA = 9,
  BLEND_SRC_ALPHA_SAT = 10,
  BLEND_BLEND_FACTOR = 11,
  BLEND_INV_BLEND_FACTOR = 12,
  BLEND_SRC1_COLOR = 13,
  BLEND_INV_SRC1_COLOR = 14,
  BLEND_SRC1_ALPHA = 15,
  BLEND_INV_SRC1_ALPHA = 16,
};

enum BlendOp : uint8_t {
  BLEND_OP_ADD = 0,
  BLEND_OP_SUBTRACT = 1,
  BLEND_OP_REV_SUBTRACT = 2,
  BLEND_OP_MIN = 3,
  BLEND_OP_MAX = 4,
};

enum ColorWriteMask : uint8_t {
  COLOR_WRITE_R = 0x1,
  COLOR_WRITE_G = 0x2,
  COLOR_WRITE_B = 0x4,
  COLOR_WRITE_A = 0x8,
  COLOR_WRITE_ALL = 0xF,
};

struct RenderTargetBlendDesc {
  uint8_t blendEnable = 0;
  uint8_t srcBlend = BLEND_ONE;
  uint8_t destBlend = BLEND_ZERO;
  uint8_t blendOp = BLEND_OP_ADD;
  uint8_t srcBlendAlpha = BLEND_ONE;
  uint8_t destBlendAlpha = BLEND_ZERO;
  uint8_t blendOpAlpha = BLEND_OP_ADD;
  uint8_t writeMask = COLOR_WRITE_ALL;
};
static_assert(sizeof(RenderTargetBlendDesc) == 8);

// Bytes 0-11 of a RenderStateDesc. Bytes 0, 2, 4 and the float are carried
// (they are part of the key) but the device does not apply them.
struct RasterizerDesc {
  uint8_t reserved0 = 0;
  uint8_t frontCounterClockwise = 0;  // 0 clockwise, 1 counter-clockwise
  uint8_t reserved2 = 1;
  uint8_t cullMode = CULL_NONE;
  uint8_t reserved4 = 2;
  uint8_t pad[3] = {0, 0, 0};
  float reservedValue = 1.0f;
};
static_assert(sizeof(RasterizerDesc) == 12);

// Bytes 12-37. The stencil bytes are carried but not applied: targets never
// have a stencil attachment.
struct DepthStencilDesc {
  uint8_t depthEnable = 1;
  uint8_t depthWrite = 1;
  uint8_t depthFunc = COMPARE_LESS;
  uint8_t stencil[23] = {0, 7, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 7, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
};
static_assert(sizeof(DepthStencilDesc) == 26);

inline constexpr uint32_t kMaxColorAttachments = 8;

// Bytes 40-125.
struct BlendDesc {
  float blendFactor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  uint32_t sampleMask = 0xFFFFFFFFu;
  uint8_t pad[2] = {0, 0};
  RenderTargetBlendDesc renderTargets[kMaxColorAttachments];
};
static_assert(sizeof(BlendDesc) == 86);

// Hashed and compared as a 128-byte image: every byte not named is zero.
struct RenderStateDesc {
  RasterizerDesc rasterizer;
  DepthStencilDesc depthStencil;
  uint8_t pad0[2] = {0, 0};
  BlendDesc blend;
  uint8_t pad1[2] = {0, 0};
};
static_assert(sizeof(RenderStateDesc) == 128);
static_assert(offsetof(RenderStateDesc, depthStencil) == 12);
static_assert(offsetof(RenderStateDesc, blend) == 40);
static_assert(offsetof(RenderStateDesc, blend) + offsetof(BlendDesc, sampleMask) == 56);
static_assert(offsetof(RenderStateDesc, blend) + offsetof(BlendDesc, renderTargets) == 62);

#pragma pack(pop)

enum LoadOp : uint32_t {
  LOAD_OP_LOAD = 0,
  LOAD_OP_DONT_CARE = 1,
  LOAD_OP_CLEAR = 2,
};

enum StoreOp : uint32_t {
  STORE_OP_STORE = 0,  // on a multisampled frame buffer: resolve into the view
  STORE_OP_DONT_CARE = 1,
};

// Colour attachments: value is R, G, B, A. Depth: value[0] is the depth.
struct ClearValue {
  uint32_t loadOp = LOAD_OP_DONT_CARE;
  float value[4] = {1.0f, 1.0f, 1.0f, 1.0f};
};
static_assert(sizeof(ClearValue) == 20);

struct RenderPassInfo {
  std::string name;
  std::shared_ptr<FrameBuffer> frameBuffer;  // ignored by compute passes
};

enum VertexFormat : uint32_t {
  VERTEX_FORMAT_INVALID = 0,
  VERTEX_FORMAT_UCHAR2 = 1,
  VERTEX_FORMAT_UCHAR3 = 2,
  VERTEX_FORMAT_UCHAR4 = 3,
  VERTEX_FORMAT_CHAR2 = 4,
  VERTEX_FORMAT_CHAR3 = 5,
  VERTEX_FORMAT_CHAR4 = 6,
  VERTEX_FORMAT_UCHAR2_NORM = 7,
  VERTEX_FORMAT_UCHAR3_NORM = 8,
  VERTEX_FORMAT_UCHAR4_NORM = 9,
  VERTEX_FORMAT_CHAR2_NORM = 10,
  VERTEX_FORMAT_CHAR3_NORM = 11,
  VERTEX_FORMAT_CHAR4_NORM = 12,
  VERTEX_FORMAT_USHORT2 = 13,
  VERTEX_FORMAT_USHORT3 = 14,
  VERTEX_FORMAT_USHORT4 = 15,
  VERTEX_FORMAT_SHORT2 = 16,
  VERTEX_FORMAT_SHORT3 = 17,
  VERTEX_FORMAT_SHORT4 = 18,
  VERTEX_FORMAT_USHORT2_NORM = 19,
  VERTEX_FORMAT_USHORT3_NORM = 20,
  VERTEX_FORMAT_USHORT4_NORM = 21,
  VERTEX_FORMAT_SHORT2_NORM = 22,
  VERTEX_FORMAT_SHORT3_NORM = 23,
  VERTEX_FORMAT_SHORT4_NORM = 24,
  VERTEX_FORMAT_HALF2 = 25,
  VERTEX_FORMAT_HALF3 = 26,
  VERTEX_FORMAT_HALF4 = 27,
  VERTEX_FORMAT_FLOAT = 28,
  VERTEX_FORMAT_FLOAT2 = 29,
  VERTEX_FORMAT_FLOAT3 = 30,
  VERTEX_FORMAT_FLOAT4 = 31,
  VERTEX_FORMAT_UINT = 32,
  VERTEX_FORMAT_UINT2 = 33,
  VERTEX_FORMAT_UINT3 = 34,
  VERTEX_FORMAT_UINT4 = 35,
  VERTEX_FORMAT_INT = 36,
  VERTEX_FORMAT_INT2 = 37,
  VERTEX_FORMAT_INT3 = 38,
  VERTEX_FORMAT_INT4 = 39,
};

enum VertexSemantic : uint8_t {
  VERTEX_SEMANTIC_POSITION = 1,
  VERTEX_SEMANTIC_TEXCOORD = 2,
  VERTEX_SEMANTIC_NORMAL = 3,
  VERTEX_SEMANTIC_COLOR = 4,
  VERTEX_SEMANTIC_BLENDWEIGHT = 5,
  VERTEX_SEMANTIC_BLENDINDEX = 6,
  VERTEX_SEMANTIC_TANGENT = 7,
  VERTEX_SEMANTIC_INSTANCE = 9,
};

enum PrimitiveTopology : uint8_t {
  PRIMITIVE_TOPOLOGY_POINT_LIST = 0,
  PRIMITIVE_TOPOLOGY_LINE_LIST = 1,
  PRIMITIVE_TOPOLOGY_LINE_STRIP = 2,
  PRIMITIVE_TOPOLOGY_TRIANGLE_LIST = 3,
  PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP = 4,
};

enum IndexType : uint8_t {
  INDEX_TYPE_UINT16 = 1,
  INDEX_TYPE_UINT32 = 2,
};

enum FormatCap : uint32_t {
  FORMAT_CAP_FILTER = 0,
  FORMAT_CAP_SHADER_WRITE = 1,
  FORMAT_CAP_RENDER_TARGET = 2,
  FORMAT_CAP_MSAA = 3,
};

// Sampler presets: the named preset, else the default description. Always a
// fresh copy, so a caller's changes never leak into later calls.
SamplerDesc GetSamplerDescByName(const std::string& name);

// Render-state presets, returned as fresh copies (callers patch their own
// copy; nothing persists between calls).
void InitRenderStateDesc(RenderStateDesc* desc);
RenderStateDesc GetDefaultRenderStateDesc();
RenderStateDesc GetNoDepthNoBlendRenderStateDesc();
RenderStateDesc GetNoDepthRenderStateDesc();

// The combining step of every cache key.
constexpr uint64_t HashCombine(uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b9ull + (h << 6) + (h >> 2)); }
// Byte-image hash: each byte is read as a signed 8-bit value sign-extended to
// 64 bits and combined in order, starting from h = 0.
uint64_t HashBytes(const void* data, size_t size);
uint64_t HashRenderStateDesc(const RenderStateDesc& desc);
uint64_t HashSamplerDesc(const SamplerDesc& desc);

// Orders by hash, then by the whole byte image, so two descriptions compare
// equal only when they are identical: a hash collision never hands out a
// cached object made for another description.
bool RenderStateDescLess(const RenderStateDesc& a, const RenderStateDesc& b);
bool SamplerDescLess(const SamplerDesc& a, const SamplerDesc& b);

struct RenderStateDescCompare {
  bool operator()(const RenderStateDesc& a, const RenderStateDesc& b) const { return RenderStateDescLess(a, b); }
};
struct SamplerDescCompare {
  bool operator()(const SamplerDesc& a, const SamplerDesc& b) const { return SamplerDescLess(a, b); }
};

// Per-format capabilities (FormatCap); formats outside 1 to 27 have none.
bool GetPixelFormatCaps(uint32_t format, uint32_t cap);

}  // namespace brx
