/*
 * Turns a rotation matrix into a quaternion by taking one component from a square root over the
 * diagonal and the other three from paired off-diagonal elements divided by that root.
 */
#include "engine/math/quat.h"

#include <cmath>

namespace brx {

Quat QuatFromMatrix(const Mat4& a) {
  const float* m = a.m;
  const float trace1 = m[0] + m[5] + m[10] + 1.0f;
  Quat q;
  // For a rotation, trace1 is 4w², so this branch means |w| > 0.5; the identity gives trace1 = 4,
  // s = 2 and w = 1.
  if (trace1 > 1.0f) {
    const float s = std::sqrt(trace1);
    const float f = 0.5f / s;
    q = Quat((m[6] - m[9]) * f, (m[8] - m[2]) * f, (m[1] - m[4]) * f, 0.5f * s);
  } else {
    // Build from the largest diagonal element (the earlier one on a tie) so
    // that s stays well away from zero.
    int i = 0;
    if (m[5] > m[0]) i = 1;
    // Compares with the diagonal element chosen so far; a half turn about z has diagonal (-1, -1,
    // 1), so i = 2, s = 2 and z = 1.
    if (m[10] > m[4 * i + i]) i = 2;
    if (i == 0) {
      const float s = std::sqrt(m[0] - m[5] - m[10] + 1.0f);
      const float f = s == 0.0f ? 0.0f : 0.5f / s;
      q = Quat(0.5f * s, (m[1] + m[4]) * f, (m[2] + m[8]) * f, (m[6] - m[9]) * f);
    } else if (i == 1) {
      const float s = std::sqrt(m[5] - m[0] - m[10] + 1.0f);
      const float f = s == 0.0f ? 0.0f : 0.5f / s;
      q = Quat((m[1] + m[4]) * f, 0.5f * s, (m[6] + m[9]) * f, (m[8] - m[2]) * f);
    } else {
      const float s = std::sqrt(m[10] - m[0] - m[5] + 1.0f);
      const float f = s == 0.0f ? 0.0f : 0.5f / s;
      q = Quat((m[2] + m[8]) * f, (m[6] + m[9]) * f, 0.5f * s, (m[1] - m[4]) * f);
    }
  }
  return QuatNormalize(q);
}

}  // namespace brx
