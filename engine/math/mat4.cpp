#include "engine/math/mat4.h"

#include <cmath>

#include "engine/math/quat.h"

namespace brx {

namespace {

// The 2x2 minors of rows 0-1 (s*) and rows 2-3 (c*) that both the
// determinant and the adjugate are built from (Laplace expansion by the
// complementary minors).
struct Minors {
  float s0, s1, s2, s3, s4, s5;
  float c0, c1, c2, c3, c4, c5;

  explicit Minors(const float* m)
      : s0(m[0] * m[5] - m[4] * m[1]),
        s1(m[0] * m[6] - m[4] * m[2]),
        s2(m[0] * m[7] - m[4] * m[3]),
        s3(m[1] * m[6] - m[5] * m[2]),
        s4(m[1] * m[7] - m[5] * m[3]),
        s5(m[2] * m[7] - m[6] * m[3]),
        c0(m[8] * m[13] - m[12] * m[9]),
        c1(m[8] * m[14] - m[12] * m[10]),
        c2(m[8] * m[15] - m[12] * m[11]),
        c3(m[9] * m[14] - m[13] * m[10]),
        c4(m[9] * m[15] - m[13] * m[11]),
        c5(m[10] * m[15] - m[14] * m[11]) {}

  float Determinant() const { return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0; }
};

}  // namespace

float Mat4Determinant(const Mat4& a) { return Minors(a.m).Determinant(); }

Mat4 Mat4Inverse(const Mat4& a) {
  const float* m = a.m;
  const Minors n(m);
  const float det = n.Determinant();
  if (det == 0.0f) return a;
  const float k = 1.0f / det;
  Mat4 r;
  r.m[0] = (m[5] * n.c5 - m[6] * n.c4 + m[7] * n.c3) * k;
  r.m[1] = (-m[1] * n.c5 + m[2] * n.c4 - m[3] * n.c3) * k;
  r.m[2] = (m[13] * n.s5 - m[14] * n.s4 + m[15] * n.s3) * k;
  r.m[3] = (-m[9] * n.s5 + m[10] * n.s4 - m[11] * n.s3) * k;

  r.m[4] = (-m[4] * n.c5 + m[6] * n.c2 - m[7] * n.c1) * k;
  r.m[5] = (m[0] * n.c5 - m[2] * n.c2 + m[3] * n.c1) * k;
  r.m[6] = (-m[12] * n.s5 + m[14] * n.s2 - m[15] * n.s1) * k;
  r.m[7] = (m[8] * n.s5 - m[10] * n.s2 + m[11] * n.s1) * k;

  r.m[8] = (m[4] * n.c4 - m[5] * n.c2 + m[7] * n.c0) * k;
  r.m[9] = (-m[0] * n.c4 + m[1] * n.c2 - m[3] * n.c0) * k;
  r.m[10] = (m[12] * n.s4 - m[13] * n.s2 + m[15] * n.s0) * k;
  r.m[11] = (-m[8] * n.s4 + m[9] * n.s2 - m[11] * n.s0) * k;

  r.m[12] = (-m[4] * n.c3 + m[5] * n.c1 - m[6] * n.c0) * k;
  r.m[13] = (m[0] * n.c3 - m[1] * n.c1 + m[2] * n.c0) * k;
  r.m[14] = (-m[12] * n.s3 + m[13] * n.s1 - m[14] * n.s0) * k;
  r.m[15] = (m[8] * n.s3 - m[9] * n.s1 + m[10] * n.s0) * k;
  return r;
}

void Mat4Decompose(Vec3* scale, Quat* rotation, Vec3* translation, const Mat4& m) {
  Vec3 rows[3] = {Vec3(m.m[0], m.m[1], m.m[2]), Vec3(m.m[4], m.m[5], m.m[6]), Vec3(m.m[8], m.m[9], m.m[10])};
  float s[3] = {Vec3Length(rows[0]), Vec3Length(rows[1]), Vec3Length(rows[2])};
  if (translation) *translation = Vec3(m.m[12], m.m[13], m.m[14]);
  if (!scale && !rotation) return;

  // A zero scale (a node collapsed to hide it) leaves no direction in its row;
  // dividing by it would turn the rotation into NaN. Such a row is rebuilt
  // from the other two when they exist, else taken from the identity, so the
  // rotation stays finite and the zero scale still reproduces the matrix.
  int zero_rows = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[i] == 0.0f) {
      ++zero_rows;
    } else {
      rows[i] = rows[i] / s[i];
    }
  }
  if (zero_rows == 1) {
    for (int i = 0; i < 3; ++i) {
      if (s[i] == 0.0f) rows[i] = Vec3Cross(rows[(i + 1) % 3], rows[(i + 2) % 3]);
    }
  } else if (zero_rows > 1) {
    static const Vec3 kAxes[3] = {Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1)};
    for (int i = 0; i < 3; ++i) {
      if (s[i] == 0.0f) rows[i] = kAxes[i];
    }
  }

  Mat3 r3;
  for (int i = 0; i < 3; ++i) r3.SetRow(i, rows[i]);
  // A mirrored matrix cannot be a rotation: move the reflection into the scale.
  if (Mat3Determinant(r3) < 0.0f) {
    for (int i = 0; i < 3; ++i) {
      r3.SetRow(i, -rows[i]);
      s[i] = -s[i];
    }
  }
  if (scale) *scale = Vec3(s[0], s[1], s[2]);
  if (rotation) *rotation = QuatFromMatrix(Mat4FromMat3(r3));
}

Mat4 Mat4LookAtLH(const Vec3& eye, const Vec3& target, const Vec3& up) {
  const Vec3 z = Vec3Normalize(target - eye);
  const Vec3 x = Vec3Normalize(Vec3Cross(up, z));
  const Vec3 y = Vec3Cross(z, x);
  return Mat4(x.x, y.x, z.x, 0.0f, x.y, y.y, z.y, 0.0f, x.z, y.z, z.z, 0.0f, -Vec3Dot(x, eye), -Vec3Dot(y, eye),
              -Vec3Dot(z, eye), 1.0f);
}

Mat4 Mat4PerspectiveFovLH(float fov_y, float aspect, float z_near, float z_far) {
  const float c = 1.0f / std::tan(fov_y * 0.5f);
  const float q = z_far / (z_far - z_near);
  return Mat4(c / aspect, 0, 0, 0, 0, c, 0, 0, 0, 0, q, 1, 0, 0, -z_near * q, 0);
}

Mat4 Mat4OrthoOffCenterLH(float l, float r, float b, float t, float z_near, float z_far) {
  return Mat4(2.0f / (r - l), 0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, 1.0f / (z_far - z_near), 0, -(l + r) / (r - l),
              -(t + b) / (t - b), -z_near / (z_far - z_near), 1);
}

Mat4 Mat4OrthoLH(float w, float h, float z_near, float z_far) {
  return Mat4OrthoOffCenterLH(-w * 0.5f, w * 0.5f, -h * 0.5f, h * 0.5f, z_near, z_far);
}

}  // namespace brx
