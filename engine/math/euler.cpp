#include "engine/math/euler.h"

#include <cmath>

namespace brx {

Quat EulerToQuat(float x, float y, float z) {
  const float cx = std::cos(x * 0.5f), sx = std::sin(x * 0.5f);
  const float cy = std::cos(y * 0.5f), sy = std::sin(y * 0.5f);
  const float cz = std::cos(z * 0.5f), sz = std::sin(z * 0.5f);
  return Quat(sx * cy * cz - cx * sy * sz, cx * sy * cz + sx * cy * sz, cx * cy * sz - sx * sy * cz,
              cx * cy * cz + sx * sy * sz);
}

void QuatToEuler(float* x, float* y, float* z, const Quat& q) {
  constexpr float kHalfPi = 1.5707963f;
  const float test = q.w * q.y - q.z * q.x;
  float ex;
  float ey;
  float ez;
  if (test > 0.499f) {
    // At a pole X and Z turn about the same axis and only their combination
    // is defined: the whole turn goes into x.
    ex = -2.0f * std::atan2(q.z, q.w);
    ey = kHalfPi;
    ez = 0.0f;
  } else if (test < -0.499f) {
    ex = 2.0f * std::atan2(q.z, q.w);
    ey = -kHalfPi;
    ez = 0.0f;
  } else {
    ex = std::atan2(2.0f * (q.w * q.x + q.y * q.z), q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z);
    ey = std::asin(2.0f * test);
    ez = std::atan2(2.0f * (q.w * q.z + q.x * q.y), q.w * q.w + q.x * q.x - q.y * q.y - q.z * q.z);
  }
  if (x) *x = ex;
  if (y) *y = ey;
  if (z) *z = ez;
}

}  // namespace brx
