#pragma once

#include <cstdint>
#include <cstring>

namespace brx {

// Approximate 1/sqrt(s) for s >= 0: a bit-trick seed refined by two Newton
// steps (relative error about 5e-6). Normalisation relies on s = 0 giving a
// large finite value (about 2.97e19) rather than infinity, so that a zero
// vector normalises to zero instead of NaN.
inline float FastInvSqrt(float s) {
  const float h = -0.5f * s;
  int32_t bits;
  std::memcpy(&bits, &s, sizeof(bits));
  bits = 0x5F375A86 - (bits >> 1);
  float y;
  std::memcpy(&y, &bits, sizeof(y));
  y = (h * y * y + 1.5f) * y;
  y = (h * y * y + 1.5f) * y;
  return y;
}

}  // namespace brx
