#include "engine/util/pixel_format.h"

namespace brx {

namespace {
constexpr uint8_t kPixelFormatSizes[PIXEL_FORMAT_COUNT + 1] = {
    0,               // UNKNOWN
    1,  1,           // R8_UNORM, R8_UINT
    2,  2,           // R16_UINT, R16_SINT
    2,  2, 2,        // RG8_UINT, RG8_SINT, RG8_UNORM
    4,  4, 4,        // R32_FLOAT, R32_UINT, R32_SINT
    4,  4, 4, 4, 4,  // RGBA8_UNORM(_SRGB), BGRA8_UNORM(_SRGB), RGBA8_UINT
    4,               // RG16_SNORM
    4,  4,           // GBGR422, BGRG422
    8,               // RG32_FLOAT
    8,  8, 8, 8,     // RGBA16_UNORM, _UINT, _SINT, _FLOAT
    16,              // RGBA32_FLOAT
    2,  4, 4,        // D16_UNORM, D24_UNORM_S8_UINT, D32_FLOAT
    0,               // COUNT
};
}  // namespace

uint32_t GetPixelFormatSize(uint32_t format) { return format <= PIXEL_FORMAT_COUNT ? kPixelFormatSizes[format] : 0; }

}  // namespace brx
