#pragma once

#include <type_traits>

#include "engine/math/fast_inv_sqrt.h"
#include "engine/math/mat4.h"
#include "engine/math/vec3.h"

namespace brx {

// Rotation quaternion stored (x, y, z, w), w last; identity (0, 0, 0, 1).
// Rotates a row vector v to q v q* (Hamilton product), the same rotation as
// v · QuatToMatrix(q).
struct Quat {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;

  // Identity.
  constexpr Quat() = default;
  constexpr Quat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

  static const Quat& Identity() {
    static const Quat kIdentity(0.0f, 0.0f, 0.0f, 1.0f);
    return kIdentity;
  }

  // this = QuatMultiply(this, q): this rotation, then q.
  Quat& operator*=(const Quat& q);
};

// Arrays of Quat are read from and written to packed float data.
static_assert(sizeof(Quat) == 16 && std::is_trivially_copyable_v<Quat>);

inline Quat QuatAdd(const Quat& a, const Quat& b) { return Quat(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w); }

inline Quat QuatSub(const Quat& a, const Quat& b) { return Quat(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w); }

// All four components times s.
inline Quat QuatScale(const Quat& q, float s) { return Quat(q.x * s, q.y * s, q.z * s, q.w * s); }

inline Vec3 QuatVectorPart(const Quat& q) { return Vec3(q.x, q.y, q.z); }

// The rotation a followed by the rotation b, i.e. the Hamilton product b · a,
// so that QuatToMatrix(QuatMultiply(a, b)) = QuatToMatrix(a) · QuatToMatrix(b).
inline Quat QuatMultiply(const Quat& a, const Quat& b) {
  // vector part b.w·a.v + a.w·b.v + b.v × a.v, scalar a.w·b.w − a.v·b.v
  return Quat(b.w * a.x + a.w * b.x + (b.y * a.z - b.z * a.y), b.w * a.y + a.w * b.y + (b.z * a.x - b.x * a.z),
              b.w * a.z + a.w * b.z + (b.x * a.y - b.y * a.x), a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z));
}

inline Quat& Quat::operator*=(const Quat& q) {
  *this = QuatMultiply(*this, q);
  return *this;
}

// Conjugate over the squared norm; the zero quaternion is not guarded.
inline Quat QuatInverse(const Quat& q) {
  const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  return Quat(-q.x / n, -q.y / n, -q.z / n, q.w / n);
}

// Approximate unit quaternion; the zero quaternion stays zero.
inline Quat QuatNormalize(const Quat& q) {
  return QuatScale(q, FastInvSqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w));
}

// v rotated by q: with u = (q.x, q.y, q.z), v + 2 · u × (u × v + q.w · v).
inline Vec3 Vec3RotateByQuat(const Vec3& v, const Quat& q) {
  const Vec3 u(q.x, q.y, q.z);
  return v + 2.0f * Vec3Cross(u, Vec3Cross(u, v) + q.w * v);
}

// The rotation matrix of q (fourth row (0, 0, 0, 1), fourth column zero).
inline Mat4 QuatToMatrix(const Quat& q) {
  const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  return Mat4(1.0f - 2.0f * (yy + zz), 2.0f * (xy + wz), 2.0f * (xz - wy), 0.0f, 2.0f * (xy - wz),
              1.0f - 2.0f * (xx + zz), 2.0f * (yz + wx), 0.0f, 2.0f * (xz + wy), 2.0f * (yz - wx),
              1.0f - 2.0f * (xx + yy), 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
}

// The rotation of the upper-left 3x3 of m as a unit quaternion.
Quat QuatFromMatrix(const Mat4& m);

inline Mat4 Mat4ComposeTRS(const Quat& r, Vec3 t, Vec3 s) {
  Mat4 m = QuatToMatrix(r);
  m.m[0] *= s.x;
  m.m[1] *= s.x;
  m.m[2] *= s.x;
  m.m[4] *= s.y;
  m.m[5] *= s.y;
  m.m[6] *= s.y;
  m.m[8] *= s.z;
  m.m[9] *= s.z;
  m.m[10] *= s.z;
  m.m[12] = t.x;
  m.m[13] = t.y;
  m.m[14] = t.z;
  return m;
}

}  // namespace brx
