#pragma once

// Every math value type and function in one include.
#include "engine/math/aabbox.h"
#include "engine/math/color.h"
#include "engine/math/curve.h"
#include "engine/math/euler.h"
#include "engine/math/fast_inv_sqrt.h"
#include "engine/math/interpolation.h"
#include "engine/math/mat3.h"
#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "engine/math/transform.h"
#include "engine/math/vec3.h"
#include "engine/math/vec4.h"
