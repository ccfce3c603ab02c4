#pragma once

#include "engine/math/quat.h"
#include "engine/math/vec3.h"

namespace brx {

// (b − a) · t + a.
inline float Lerp(const float& a, const float& b, float t) { return (b - a) * t + a; }

// a + (b − a) · t, per component.
inline Vec3 Vec3Lerp(const Vec3& a, const Vec3& b, float t) {
  return Vec3((b.x - a.x) * t + a.x, (b.y - a.y) * t + a.y, (b.z - a.z) * t + a.z);
}

// Shortest-path slerp for key frames and blending: b is flipped onto a's
// hemisphere. Nearly equal rotations fall back to linear weights. The result
// is not normalised; callers needing a unit quaternion normalise it.
Quat QuatSlerp(const Quat& a, const Quat& b, float t);

// 2 · atan2(‖a − b‖, ‖a + b‖): the angle between a and b taken as 4-vectors.
float QuatAngle(const Quat& a, const Quat& b);

// Normalised slerp without the shortest-path flip (used by squad): a and b on
// opposite hemispheres interpolate the long way.
Quat QuatSlerpStable(const Quat& a, const Quat& b, float t);

// Logarithm of a unit quaternion: a pure quaternion (w = 0).
Quat QuatLog(const Quat& q);

// Exponential of the pure quaternion (q.x, q.y, q.z); q.w is ignored.
Quat QuatExp(const Quat& q);

// The squad control point at q between its neighbours prev and next.
Quat QuatSquadIntermediate(const Quat& prev, const Quat& q, const Quat& next);

// Squad from p to q with control points a and b.
Quat QuatSquad(const Quat& p, const Quat& a, const Quat& b, const Quat& q, float t);

// Squad between q1 and q2 of the four consecutive keys q0 .. q3.
Quat QuatSquadKeys(const Quat& q0, const Quat& q1, const Quat& q2, const Quat& q3, float t);

}  // namespace brx
