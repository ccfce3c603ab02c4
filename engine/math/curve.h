#pragma once

#include "engine/math/vec3.h"

namespace brx {

// Uniform cubic B-spline of four control points, t in 0..1: t = 0 gives
// (P0 + 4·P1 + P2) / 6, t = 1 gives (P1 + 4·P2 + P3) / 6.
inline Vec3 CubicBSpline(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float b0 = -t3 + 3.0f * t2 - 3.0f * t + 1.0f;
  const float b1 = 3.0f * t3 - 6.0f * t2 + 4.0f;
  const float b2 = -3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f;
  const float b3 = t3;
  return Vec3((b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x) / 6.0f,
              (b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y) / 6.0f,
              (b0 * p0.z + b1 * p1.z + b2 * p2.z + b3 * p3.z) / 6.0f);
}

}  // namespace brx
