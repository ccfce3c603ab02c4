/*
 * Supplies a three-float value and the inline arithmetic that the matrix, quaternion and transform
 * code builds on. Binary operators return new values, while compound assignments change the left
 * operand and return it for chaining. Length uses std::sqrt but normalising goes through
 * FastInvSqrt, so a normalised vector measures only approximately 1.
 */
#pragma once

#include <cmath>
#include <type_traits>

#include "engine/math/fast_inv_sqrt.h"

namespace brx {

// Position, scale, direction or linear colour. Plain value, passed by value.
struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  constexpr Vec3() = default;
  constexpr Vec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

  static const Vec3& Zero() {
    static const Vec3 kZero(0.0f, 0.0f, 0.0f);
    return kZero;
  }
  static const Vec3& One() {
    static const Vec3 kOne(1.0f, 1.0f, 1.0f);
    return kOne;
  }

  Vec3& operator+=(const Vec3& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  Vec3& operator-=(const Vec3& o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
  }
  // Component-wise product.
  Vec3& operator*=(const Vec3& o) {
    x *= o.x;
    y *= o.y;
    z *= o.z;
    return *this;
  }
  // s is a copy, so v *= v.x scales all three components by the old x.
  Vec3& operator*=(float s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
};

// Arrays of Vec3 are read from and written to packed float data.
static_assert(sizeof(Vec3) == 12 && std::is_trivially_copyable_v<Vec3>);

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return Vec3(a.x + b.x, a.y + b.y, a.z + b.z); }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return Vec3(a.x - b.x, a.y - b.y, a.z - b.z); }
inline Vec3 operator-(const Vec3& a) { return Vec3(-a.x, -a.y, -a.z); }
// Component-wise product.
inline Vec3 operator*(const Vec3& a, const Vec3& b) { return Vec3(a.x * b.x, a.y * b.y, a.z * b.z); }
inline Vec3 operator*(const Vec3& a, float s) { return Vec3(a.x * s, a.y * s, a.z * s); }
inline Vec3 operator*(float s, const Vec3& a) { return Vec3(a.x * s, a.y * s, a.z * s); }
// Dividing by zero gives infinity or NaN, so Mat4Decompose divides only rows whose length is not
// 0.
inline Vec3 operator/(const Vec3& a, float s) { return Vec3(a.x / s, a.y / s, a.z / s); }

// A comparison with NaN is false and picks b's component, so a NaN in a is dropped while one in b
// is kept; Vec3Max behaves the same way.
inline Vec3 Vec3Min(const Vec3& a, const Vec3& b) {
  return Vec3(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z);
}

inline Vec3 Vec3Max(const Vec3& a, const Vec3& b) {
  return Vec3(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z);
}

inline float Vec3Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline float Vec3Length(const Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

inline float Vec3Distance(const Vec3& a, const Vec3& b) { return Vec3Length(b - a); }

// Approximate: (1, 0, 0) becomes about (0.9999957, 0, 0); the zero vector
// stays zero.
inline Vec3 Vec3Normalize(const Vec3& v) { return v * FastInvSqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Order matters, since swapping a and b negates the result: (1, 0, 0) x (0, 1, 0) = (0, 0, 1).
// Mat4Decompose relies on this cyclic order to rebuild a missing row without mirroring.
inline Vec3 Vec3Cross(const Vec3& a, const Vec3& b) {
  return Vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

}  // namespace brx
