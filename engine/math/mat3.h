#pragma once

#include <cstddef>
#include <type_traits>

#include "engine/math/vec3.h"

namespace brx {

// Row-major 3x3: element 3r + c is row r, column c. Row vectors multiply from
// the left (p' = p · M).
struct Mat3 {
  float m[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

  // Identity.
  constexpr Mat3() = default;
  constexpr Mat3(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8)
      : m{m0, m1, m2, m3, m4, m5, m6, m7, m8} {}

  static const Mat3& Identity() {
    static const Mat3 kIdentity;
    return kIdentity;
  }

  float& operator[](int i) { return m[i]; }
  const float& operator[](int i) const { return m[i]; }

  // Row i takes elements 3i .. 3i + 2.
  void SetRow(int i, const Vec3& v) {
    float* row = m + 3 * static_cast<ptrdiff_t>(i);
    row[0] = v.x;
    row[1] = v.y;
    row[2] = v.z;
  }
  Vec3 GetRow(int i) const {
    const float* row = m + 3 * static_cast<ptrdiff_t>(i);
    return Vec3(row[0], row[1], row[2]);
  }
};

// Arrays of Mat3 are read from and written to packed float data.
static_assert(sizeof(Mat3) == 36 && std::is_trivially_copyable_v<Mat3>);

// a · b: applies a first, then b.
inline Mat3 Mat3Multiply(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (size_t i = 0; i < 3; ++i) {
    const float a0 = a.m[3 * i], a1 = a.m[3 * i + 1], a2 = a.m[3 * i + 2];
    for (size_t j = 0; j < 3; ++j) {
      r.m[3 * i + j] = a0 * b.m[j] + a1 * b.m[3 + j] + a2 * b.m[6 + j];
    }
  }
  return r;
}

inline float Mat3Determinant(const Mat3& a) {
  const float* m = a.m;
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Adjugate over determinant; a determinant of exactly 0 yields the identity.
Mat3 Mat3Inverse(const Mat3& m);

// Rows (c, s, 0), (-s, c, 0), (0, 0, 1).
Mat3 Mat3RotationZ(const float& angle);

}  // namespace brx
