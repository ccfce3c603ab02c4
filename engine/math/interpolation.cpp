#include "engine/math/interpolation.h"

#include <cfloat>
#include <cmath>

namespace brx {

namespace {

// sin(u) / u, taken as 1 where u is too small for the quotient to be exact.
inline float Sinc(float u) { return u * u < FLT_EPSILON ? 1.0f : std::sin(u) / u; }

inline float Length4(float x, float y, float z, float w) { return std::sqrt(x * x + y * y + z * z + w * w); }

// num / den, or 1 where the quotient would overflow (this covers 0 / 0).
inline float GuardedRatio(float num, float den) {
  if (std::fabs(den) < 1.0f && std::fabs(num) >= std::fabs(den) * FLT_MAX) return 1.0f;
  return num / den;
}

}  // namespace

Quat QuatSlerp(const Quat& a, const Quat& b, float t) {
  const float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  const float e = std::fabs(d);
  float w0;
  float w1;
  // Below this the trigonometric weights lose precision (sin θ -> 0); a NaN
  // dot product also takes the linear branch.
  if (static_cast<double>(e) < 0.999999) {
    const float theta = std::acos(e);
    const float k = 1.0f / std::sin(theta);
    w0 = std::sin((1.0f - t) * theta) * k;
    w1 = std::sin(theta * t) * k;
  } else {
    w0 = 1.0f - t;
    w1 = t;
  }
  static const float kSign[2] = {1.0f, -1.0f};
  const float sign = kSign[d < 0.0f ? 1 : 0];
  return QuatAdd(QuatScale(a, w0), QuatScale(QuatScale(b, sign), w1));
}

float QuatAngle(const Quat& a, const Quat& b) {
  const float diff = Length4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
  const float sum = Length4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
  return 2.0f * std::atan2(diff, sum);
}

Quat QuatSlerpStable(const Quat& a, const Quat& b, float t) {
  const float theta = QuatAngle(a, b);
  const float st = Sinc(theta);
  const float w0 = (1.0f - t) * Sinc((1.0f - t) * theta) / st;
  const float w1 = t * Sinc(t * theta) / st;
  return QuatNormalize(QuatAdd(QuatScale(a, w0), QuatScale(b, w1)));
}

Quat QuatLog(const Quat& q) {
  // w is clamped on both sides: a unit quaternion may carry |w| a rounding
  // step above 1, where acos would give NaN.
  const float w = q.w > 1.0f ? 1.0f : (q.w < -1.0f ? -1.0f : q.w);
  const float alpha = std::acos(w);
  if (alpha == 0.0f) return Quat(q.x, q.y, q.z, 0.0f);
  const float k = GuardedRatio(alpha, std::sin(alpha));
  return Quat(k * q.x, k * q.y, k * q.z, 0.0f);
}

Quat QuatExp(const Quat& q) {
  const float theta = Vec3Length(Vec3(q.x, q.y, q.z));
  const float k = GuardedRatio(std::sin(theta), theta);
  return Quat(k * q.x, k * q.y, k * q.z, std::cos(theta));
}

Quat QuatSquadIntermediate(const Quat& prev, const Quat& q, const Quat& next) {
  const Quat i = QuatInverse(q);
  const Quat l = QuatAdd(QuatLog(QuatMultiply(i, next)), QuatLog(QuatMultiply(i, prev)));
  return QuatNormalize(QuatMultiply(q, QuatExp(QuatScale(l, -0.25f))));
}

Quat QuatSquad(const Quat& p, const Quat& a, const Quat& b, const Quat& q, float t) {
  return QuatSlerpStable(QuatSlerpStable(p, q, t), QuatSlerpStable(a, b, t), 2.0f * t * (1.0f - t));
}

Quat QuatSquadKeys(const Quat& q0, const Quat& q1, const Quat& q2, const Quat& q3, float t) {
  return QuatSquad(q1, QuatSquadIntermediate(q0, q1, q2), QuatSquadIntermediate(q1, q2, q3), q2, t);
}

}  // namespace brx
