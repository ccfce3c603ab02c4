/*
 * Translates engine enumeration values into their Metal counterparts, and pixel formats back
 * again. The functions are stateless and independent of each other. Where both sides number their
 * values alike a cast is enough; elsewhere a table or switch maps them one by one. Unknown input
 * yields a fixed fallback rather than an error, so a caller that must reject bad values has to
 * check them itself. Changing the numbering of an engine enumeration means revisiting the casts
 * and table orders here.
 */
#include "engine/rendering_metal/metal_types.h"

#include "engine/rendering/render_types.h"

namespace brx {

namespace {
using PF = mtl::PixelFormat;
// Indexed by engine pixel-format id (ids 17 and 18 are the two 4:2:2 layouts).
constexpr PF kPixelFormats[28] = {
    PF::Invalid,         PF::R8Unorm,      PF::R8Uint,
    PF::R16Uint,         PF::R16Sint,      PF::RG8Uint,
    PF::RG8Sint,         PF::RG8Unorm,     PF::R32Float,
    PF::R32Uint,         PF::R32Sint,      PF::RGBA8Unorm,
    PF::RGBA8Unorm_sRGB, PF::BGRA8Unorm,   PF::BGRA8Unorm_sRGB,
    PF::RGBA8Uint,       PF::RG16Snorm,    PF::BGRG422,
    PF::GBGR422,         PF::RG32Float,    PF::RGBA16Unorm,
    PF::RGBA16Uint,      PF::RGBA16Sint,   PF::RGBA16Float,
    PF::RGBA32Float,     PF::Depth16Unorm, PF::Depth24Unorm_Stencil8,
    PF::Depth32Float,
};
}  // namespace

// The range check keeps the index inside the 28 entries. Id 13, for example, gives BGRA8Unorm.
mtl::PixelFormat ToMTLPixelFormat(uint32_t format) {
  if (format < 1 || format > 27) return PF::Invalid;
  return kPixelFormats[format];
}

// Searches the table backwards from value to id, so both directions share one source. Id 13
// survives the round trip, while id 16 becomes RG16Snorm and comes back as 0.
uint32_t FromMTLPixelFormat(mtl::PixelFormat format) {
  // The 4:2:2 formats and RG16Snorm have no way back to an engine id.
  if (format == PF::Invalid || format == PF::RG16Snorm || format == PF::BGRG422 || format == PF::GBGR422) {
    return 0;
  }
  for (uint32_t id = 1; id <= 27; ++id) {
    if (kPixelFormats[id] == format) return id;
  }
  return 0;
}

// The first 31 ids are cast directly and so must keep the platform's numbering. The 32-bit integer
// formats are moved by their offset within the group: VERTEX_FORMAT_UINT + 2 becomes the value two
// past UInt. This needs each group to be consecutive on both sides.
mtl::VertexFormat ToMTLVertexFormat(uint32_t format) {
  if (format >= 1 && format <= 31) return static_cast<mtl::VertexFormat>(format);
  // The engine numbers unsigned before signed; the platform the other way.
  if (format >= VERTEX_FORMAT_UINT && format <= VERTEX_FORMAT_UINT4) {
    return static_cast<mtl::VertexFormat>(static_cast<uint32_t>(mtl::VertexFormat::UInt) +
                                          (format - VERTEX_FORMAT_UINT));
  }
  if (format >= VERTEX_FORMAT_INT && format <= VERTEX_FORMAT_INT4) {
    return static_cast<mtl::VertexFormat>(static_cast<uint32_t>(mtl::VertexFormat::Int) + (format - VERTEX_FORMAT_INT));
  }
  return mtl::VertexFormat::Invalid;
}

mtl::CompareFunction ToMTLCompareFunction(uint8_t func) {
  using C = mtl::CompareFunction;
  // The order of this table is the engine's numbering, which starts at less: 3 selects
  // GreaterEqual and 7 selects Always.
  static constexpr C kTable[8] = {C::Less,  C::LessEqual, C::Greater, C::GreaterEqual,
                                  C::Equal, C::NotEqual,  C::Never,   C::Always};
  return func < 8 ? kTable[func] : C::Less;
}

mtl::SamplerAddressMode ToMTLAddressMode(uint8_t mode) {
  using A = mtl::SamplerAddressMode;
  switch (mode) {
    case ADDRESS_CLAMP: return A::ClampToEdge;
    case ADDRESS_MIRROR: return A::MirrorRepeat;
    case ADDRESS_BORDER: return A::ClampToBorderColor;
    default: return A::Repeat;
  }
}

// Ids up to BLEND_INV_BLEND_FACTOR are cast and depend on equal numbering. The dual-source factors
// after them are mapped by name.
mtl::BlendFactor ToMTLBlendFactor(uint8_t factor) {
  using B = mtl::BlendFactor;
  if (factor <= BLEND_INV_BLEND_FACTOR) return static_cast<B>(factor);
  switch (factor) {
    case BLEND_SRC1_COLOR: return B::Source1Color;
    case BLEND_INV_SRC1_COLOR: return B::OneMinusSource1Color;
    case BLEND_SRC1_ALPHA: return B::Source1Alpha;
    case BLEND_INV_SRC1_ALPHA: return B::OneMinusSource1Alpha;
    default: return B::Zero;
  }
}

mtl::BlendOperation ToMTLBlendOperation(uint8_t op) {
  return op <= BLEND_OP_MAX ? static_cast<mtl::BlendOperation>(op) : mtl::BlendOperation::Add;
}

// Bits are moved one at a time, so the two masks need not place their channels alike. Bits outside
// the four channels are dropped.
mtl::ColorWriteMask ToMTLColorWriteMask(uint8_t mask) {
  mtl::ColorWriteMask out = mtl::kColorWriteMaskNone;
  if (mask & COLOR_WRITE_R) out |= mtl::kColorWriteMaskRed;
  if (mask & COLOR_WRITE_G) out |= mtl::kColorWriteMaskGreen;
  if (mask & COLOR_WRITE_B) out |= mtl::kColorWriteMaskBlue;
  if (mask & COLOR_WRITE_A) out |= mtl::kColorWriteMaskAlpha;
  return out;
}

mtl::CullMode ToMTLCullMode(uint8_t mode) {
  switch (mode) {
    case CULL_FRONT: return mtl::CullMode::Front;
    case CULL_BACK: return mtl::CullMode::Back;
    default: return mtl::CullMode::None;
  }
}

// Only the exact value 1 means counter-clockwise; any other nonzero value gives clockwise.
mtl::Winding ToMTLWinding(uint8_t counterClockwise) {
  return counterClockwise == 1 ? mtl::Winding::CounterClockwise : mtl::Winding::Clockwise;
}

// With DontCare the previous contents are undefined, so a pass that needs them must ask for
// LOAD_OP_LOAD explicitly.
mtl::LoadAction ToMTLLoadAction(uint32_t op) {
  switch (op) {
    case LOAD_OP_LOAD: return mtl::LoadAction::Load;
    case LOAD_OP_CLEAR: return mtl::LoadAction::Clear;
    default: return mtl::LoadAction::DontCare;
  }
}

mtl::PrimitiveType ToMTLPrimitiveType(uint8_t topology) {
  using P = mtl::PrimitiveType;
  switch (topology) {
    case PRIMITIVE_TOPOLOGY_POINT_LIST: return P::Point;
    case PRIMITIVE_TOPOLOGY_LINE_LIST: return P::Line;
    case PRIMITIVE_TOPOLOGY_LINE_STRIP: return P::LineStrip;
    case PRIMITIVE_TOPOLOGY_TRIANGLE_LIST: return P::Triangle;
    case PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP: return P::TriangleStrip;
    // Handled apart from the default, which would otherwise turn it into points.
    case 0xFF: return P::Triangle;
    default: return P::Point;
  }
}

mtl::IndexType ToMTLIndexType(uint8_t type) {
  return type == INDEX_TYPE_UINT32 ? mtl::IndexType::UInt32 : mtl::IndexType::UInt16;
}

// Metal offers only three border colours, so the input is reduced to the nearest rule: zero alpha
// wins over everything, then red alone decides between white and black. {255, 0, 0, 255} becomes
// opaque white and {0, 255, 0, 255} opaque black.
mtl::SamplerBorderColor ToMTLBorderColor(const uint8_t rgba[4]) {
  if (rgba[3] == 0) return mtl::SamplerBorderColor::TransparentBlack;
  if (rgba[0] != 0) return mtl::SamplerBorderColor::OpaqueWhite;
  return mtl::SamplerBorderColor::OpaqueBlack;
}

}  // namespace brx
