#pragma once

#include <cstdint>

#include "platform/mtl.h"

namespace brx {

// Translations of the engine's enumerations to the GPU platform's. Values out
// of range take the documented fallbacks (see each function).
mtl::PixelFormat ToMTLPixelFormat(uint32_t format);       // Invalid outside 1 to 27
uint32_t FromMTLPixelFormat(mtl::PixelFormat format);     // 0 for formats without an engine id
mtl::VertexFormat ToMTLVertexFormat(uint32_t format);     // Invalid outside 1 to 39
mtl::CompareFunction ToMTLCompareFunction(uint8_t func);  // above 7: Less
mtl::SamplerAddressMode ToMTLAddressMode(uint8_t mode);   // above 3: Repeat
mtl::BlendFactor ToMTLBlendFactor(uint8_t factor);        // above 16: Zero
mtl::BlendOperation ToMTLBlendOperation(uint8_t op);      // above 4: Add
mtl::ColorWriteMask ToMTLColorWriteMask(uint8_t mask);
mtl::CullMode ToMTLCullMode(uint8_t mode);  // above 2: None
mtl::Winding ToMTLWinding(uint8_t counterClockwise);
mtl::LoadAction ToMTLLoadAction(uint32_t op);             // other: DontCare
mtl::PrimitiveType ToMTLPrimitiveType(uint8_t topology);  // 0xFF: Triangle; other: Point
mtl::IndexType ToMTLIndexType(uint8_t type);              // 2: UInt32; other: UInt16
mtl::SamplerBorderColor ToMTLBorderColor(const uint8_t rgba[4]);

}  // namespace brx
