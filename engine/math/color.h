#pragma once

#include <cstdint>

#include "engine/math/vec3.h"
#include "engine/math/vec4.h"

namespace brx {

// 8-bit RGBA colour, bytes r, g, b, a in memory order: read as one
// little-endian 32-bit word, red is the low byte (0xAABBGGRR).
struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;

  constexpr Color() = default;
  constexpr Color(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_) : r(r_), g(g_), b(b_), a(a_) {}
  // From the word 0xAABBGGRR.
  constexpr explicit Color(uint32_t word)
      : r(static_cast<uint8_t>(word)),
        g(static_cast<uint8_t>(word >> 8)),
        b(static_cast<uint8_t>(word >> 16)),
        a(static_cast<uint8_t>(word >> 24)) {}

  // The word 0xAABBGGRR.
  constexpr uint32_t ToWord() const {
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(a) << 24);
  }

  // (r, g, b) / 255.
  Vec3 ToVec3() const { return Vec3(r / 255.0f, g / 255.0f, b / 255.0f); }
  // (r, g, b, a) / 255.
  Vec4 ToVec4() const { return Vec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
};

static_assert(sizeof(Color) == 4, "Color is read and written as one 32-bit word");

// Colour constants, constant-initialised so they exist before any code runs.
struct NamedColors {
  // Default colour of every light.
  static constexpr Color White{255, 255, 255, 255};
};

}  // namespace brx
