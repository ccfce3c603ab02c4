/*
 * Turns a light's node to face a direction, converts an intensity into the value kept for shading,
 * and builds a light from its kind number. SetDirection goes through a look-at matrix, whose
 * inverse yields the node's world rotation. SetIntensity stores just the converted result. For a
 * spot light in unit 0 it reads the outer cone angle at that moment, so the cone angles have to be
 * set first; changing them later converts nothing again.
 */
#include "engine/components/light_component.h"

#include <bit>
#include <cmath>
#include <new>

#include "engine/math/mat4.h"
#include "engine/math/quat.h"

namespace brx {

namespace {
// One unit in the last place below the f32 nearest to pi, and its double;
// the intensity conversions are defined with exactly these values.
const float kPi1 = std::bit_cast<float>(0x40490FDAu);
const float kTwoPi1 = std::bit_cast<float>(0x40C90FDAu);

bool IsFiniteVec(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
}  // namespace

void LightComponent::SetConeAngles(std::pair<float, float> /*innerOuter*/) {}

void LightComponent::SetDirection(const Vec3& d) {
  const float length = Vec3Length(d);
  // Written as !(length > 0) so that NaN is refused too; finite components can still overflow to
  // an infinite length, hence the last test.
  if (!IsFiniteVec(d) || !(length > 0.0f) || !std::isfinite(length)) return;
  const Vec3 unit = d / length;
  // Looking along the first up axis leaves no sideways axis; the look-at
  // would collapse, so such directions are built with +Z as up.
  Vec3 up(0.0f, 1.0f, 0.0f);
  if (Vec3Length(Vec3Cross(up, unit)) < 1e-6f) up = Vec3(0.0f, 0.0f, 1.0f);
  const Mat4 view = Mat4LookAtLH(Vec3(0.0f, 0.0f, 0.0f), unit, up);
  Quat rotation;
  // The view matrix maps world space to light space, so its inverse holds the rotation that turns
  // +Z onto the direction.
  Mat4Decompose(nullptr, &rotation, nullptr, Mat4Inverse(view));
  if (std::isnan(rotation.x)) {
    Mat4Decompose(nullptr, &rotation, nullptr, Mat4Inverse(Mat4LookAtLH(Vec3(), unit, Vec3(0.0f, 0.0f, 1.0f))));
  }
  if (!std::isfinite(rotation.x) || !std::isfinite(rotation.y) || !std::isfinite(rotation.z) ||
      !std::isfinite(rotation.w)) {
    return;
  }
  SetWorldRotation(rotation);
}

void LightComponent::SetIntensity(int32_t unit, float value) {
  switch (kind_) {
    // Unit 0 spreads the power over the full sphere: 1000 becomes 1000 / (4 pi), about 79.6.
    case BRX_LIGHT_POINT: shadingIntensity_ = unit == 0 ? value * 0.25f / kPi1 : value; break;
    case BRX_LIGHT_SPOT: {
      if (unit == 1) {
        shadingIntensity_ = value;
      } else if (unit == 0) {
        const auto* spot = dynamic_cast<const SpotLightComponent*>(this);
        const float outer = spot ? spot->outerConeAngle : 0.0f;
        // Divides by the cone's solid angle, 2 pi (1 - cos outer): 1000 at the default angle of
        // 1.1780972 becomes 1000 / 3.879, about 257.8.
        shadingIntensity_ = value / ((1.0f - std::cos(outer)) * kTwoPi1);
      } else {
        shadingIntensity_ = 0.0f;
      }
      break;
    }
    case BRX_LIGHT_DIRECTIONAL: shadingIntensity_ = value; break;
    default: shadingIntensity_ = 0.0f; break;
  }
}

std::shared_ptr<LightComponent> CreateLight(Context* context, uint32_t kind, const std::string& name) {
  if (!context) return nullptr;
  std::shared_ptr<LightComponent> light;
  try {
    switch (kind) {
      case BRX_LIGHT_AMBIENT: light = std::make_shared<AmbientLightComponent>(context); break;
      case BRX_LIGHT_DIRECTIONAL: light = std::make_shared<DirectionalLightComponent>(context); break;
      case BRX_LIGHT_SPOT: light = std::make_shared<SpotLightComponent>(context); break;
      case BRX_LIGHT_POINT: light = std::make_shared<PointLightComponent>(context); break;
      default: return nullptr;
    }
    light->SetName(name);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return light;
}

}  // namespace brx
