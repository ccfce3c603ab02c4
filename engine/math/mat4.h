#pragma once

#include <type_traits>

#include "engine/math/mat3.h"
#include "engine/math/vec3.h"
#include "engine/math/vec4.h"

namespace brx {

struct Quat;

// Row-major 4x4: element 4r + c is row r, column c. Row vectors multiply from
// the left (p' = p · M); a transformation carries its translation in elements
// 12..14 and (0, 0, 0, 1) in its fourth column. A · B applies A first.
struct Mat4 {
  float m[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

  // Identity.
  constexpr Mat4() = default;
  // p[0..15] in row-major order.
  explicit Mat4(const float* p) {
    for (int i = 0; i < 16; ++i) m[i] = p[i];
  }
  constexpr Mat4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8, float m9,
                 float m10, float m11, float m12, float m13, float m14, float m15)
      : m{m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15} {}

  static const Mat4& Identity() {
    static const Mat4 kIdentity;
    return kIdentity;
  }

  float& operator[](int i) { return m[i]; }
  const float& operator[](int i) const { return m[i]; }

  // this = this · o.
  Mat4& operator*=(const Mat4& o);
};

// Arrays of Mat4 are read from and written to packed float data.
static_assert(sizeof(Mat4) == 64 && std::is_trivially_copyable_v<Mat4>);

// a · b: row i of the result is the sum over k of a[i][k] · row k of b.
inline Mat4 Mat4Multiply(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (size_t i = 0; i < 4; ++i) {
    const float a0 = a.m[4 * i], a1 = a.m[4 * i + 1], a2 = a.m[4 * i + 2], a3 = a.m[4 * i + 3];
    for (size_t j = 0; j < 4; ++j) {
      r.m[4 * i + j] = a0 * b.m[j] + a1 * b.m[4 + j] + a2 * b.m[8 + j] + a3 * b.m[12 + j];
    }
  }
  return r;
}

inline Mat4& Mat4::operator*=(const Mat4& o) {
  *this = Mat4Multiply(*this, o);
  return *this;
}

inline Mat4 Mat4Transpose(const Mat4& a) {
  Mat4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) r.m[4 * i + j] = a.m[4 * j + i];
  }
  return r;
}

float Mat4Determinant(const Mat4& m);

// Adjugate over determinant; a determinant of exactly 0 yields a copy of m.
Mat4 Mat4Inverse(const Mat4& m);

// Diagonal (s.x, s.y, s.z, 1).
inline Mat4 Mat4Scaling(const Vec3& s) { return Mat4(s.x, 0, 0, 0, 0, s.y, 0, 0, 0, 0, s.z, 0, 0, 0, 0, 1); }

// Scaling(s) · rotation(r) · translation(t): scale first, then rotate, then
// translate. Defined in quat.h, which needs the complete Quat.
inline Mat4 Mat4ComposeTRS(const Quat& r, Vec3 t, Vec3 s);

// Splits m into scale, rotation and translation so that
// Mat4ComposeTRS(*rotation, *translation, *scale) reproduces a
// scale-rotate-translate m; a mirrored m comes back with all three scales
// negative. Any output pointer may be null.
void Mat4Decompose(Vec3* scale, Quat* rotation, Vec3* translation, const Mat4& m);

// m3 in the upper-left 3x3, zeros elsewhere, element 15 = 1.
inline Mat4 Mat4FromMat3(const Mat3& a) {
  const float* m = a.m;
  return Mat4(m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1);
}

// Upper-left 3x3.
inline Mat3 Mat3FromMat4(const Mat4& a) {
  const float* m = a.m;
  return Mat3(m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]);
}

// The row vector v times m.
inline Vec4 Vec4Transform(const Mat4& a, Vec4 v) {
  const float* m = a.m;
  return Vec4(v.x * m[0] + v.y * m[4] + v.z * m[8] + v.w * m[12], v.x * m[1] + v.y * m[5] + v.z * m[9] + v.w * m[13],
              v.x * m[2] + v.y * m[6] + v.z * m[10] + v.w * m[14], v.x * m[3] + v.y * m[7] + v.z * m[11] + v.w * m[15]);
}

// Left-handed view matrix: the eye goes to the origin, the target onto +z.
Mat4 Mat4LookAtLH(const Vec3& eye, const Vec3& target, const Vec3& up);

// Left-handed perspective; view depth near maps to 0 and far to 1 after the
// division by w (w = view depth). aspect is width / height.
Mat4 Mat4PerspectiveFovLH(float fov_y, float aspect, float z_near, float z_far);

// Left-handed orthographic projection of the box [l, r] x [b, t] x [near, far]
// onto x, y in -1..1 and depth 0..1.
Mat4 Mat4OrthoOffCenterLH(float l, float r, float b, float t, float z_near, float z_far);

// Mat4OrthoOffCenterLH(-w/2, w/2, -h/2, h/2, near, far).
Mat4 Mat4OrthoLH(float w, float h, float z_near, float z_far);

}  // namespace brx

// Mat4ComposeTRS and Mat4Decompose need the complete Quat.
#include "engine/math/quat.h"
