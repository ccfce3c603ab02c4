/*
 * Computes 3x3 inverses and z-axis rotations directly from closed formulas, keeping no state
 * between calls.
 */
#include "engine/math/mat3.h"

#include <cmath>

namespace brx {

Mat3 Mat3Inverse(const Mat3& a) {
  const float* m = a.m;
  // Row 0 cofactors serve twice: they expand the determinant and, scaled by k, form column 0 of
  // the inverse.
  const float c00 = m[4] * m[8] - m[5] * m[7];
  const float c01 = m[5] * m[6] - m[3] * m[8];
  const float c02 = m[3] * m[7] - m[4] * m[6];
  const float det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  if (det == 0.0f) return Mat3();
  const float k = 1.0f / det;
  return Mat3(c00 * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k, c01 * k,
              (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k, c02 * k,
              (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k);
}

// The angle is in radians: pi/2 takes the row vector (1, 0, 0) to (0, 1, 0).
Mat3 Mat3RotationZ(const float& angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return Mat3(c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 1.0f);
}

}  // namespace brx
