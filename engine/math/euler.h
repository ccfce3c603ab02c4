#pragma once

#include "engine/math/quat.h"

namespace brx {

// The rotation about X by x, then about Y by y, then about Z by z (radians).
Quat EulerToQuat(float x, float y, float z);

// The inverse of EulerToQuat. Near the poles (|y| close to π/2) z is set to 0
// and the whole remaining turn about the X/Z axis is reported in x. Any output
// pointer may be null.
void QuatToEuler(float* x, float* y, float* z, const Quat& q);

}  // namespace brx
