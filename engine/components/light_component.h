#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/components/scene_component.h"
#include "engine/math/color.h"
#include "engine/math/vec3.h"

namespace brx {

enum LightKind : uint32_t {
  BRX_LIGHT_AMBIENT = 0,
  BRX_LIGHT_DIRECTIONAL = 1,
  BRX_LIGHT_SPOT = 2,
  BRX_LIGHT_POINT = 3,
};

// A light placed by its node: the node's world +Z is its direction, the
// world translation its position.
class LightComponent : public SceneComponent {
 public:
  // The spot light's cone angles; a no-op for the other kinds.
  virtual void SetConeAngles(std::pair<float, float> innerOuter);

  // Turns the node so that its world +Z points along d, keeping position and
  // scale. A zero or non-finite d leaves the node as it is.
  void SetDirection(const Vec3& d);
  Vec3 GetDirection() { return GetWorldForward(); }
  Vec3 GetPosition() { return GetWorldPosition(); }
  // unit 0: photometric power (lumen) for point and spot lights; see the
  // per-kind rules in the implementation.
  void SetIntensity(int32_t unit, float value);
  float GetShadingIntensity() const { return shadingIntensity_; }
  uint32_t GetKind() const { return kind_; }

  Color color = NamedColors::White;
  // The shaders' falloffRadius.
  float range = 10.0f;

 protected:
  LightComponent(Context* context, std::string name, uint32_t kind)
      : SceneComponent(context, std::move(name), BRX_COMPONENT_LIGHT), kind_(kind) {}

  uint32_t kind_;
  float shadingIntensity_ = 1.0f;
};

class AmbientLightComponent : public LightComponent {
 public:
  explicit AmbientLightComponent(Context* context) : AmbientLightComponent(context, "AmbientLightComponent") {}
  AmbientLightComponent(Context* context, std::string name)
      : LightComponent(context, std::move(name), BRX_LIGHT_AMBIENT) {}
};

class DirectionalLightComponent : public LightComponent {
 public:
  explicit DirectionalLightComponent(Context* context)
      : DirectionalLightComponent(context, "DirectionalLightComponent") {}
  DirectionalLightComponent(Context* context, std::string name)
      : LightComponent(context, std::move(name), BRX_LIGHT_DIRECTIONAL) {}
};

class SpotLightComponent : public LightComponent {
 public:
  explicit SpotLightComponent(Context* context) : SpotLightComponent(context, "SpotLightComponent") {}
  SpotLightComponent(Context* context, std::string name) : LightComponent(context, std::move(name), BRX_LIGHT_SPOT) {}

  void SetConeAngles(std::pair<float, float> innerOuter) override {
    innerConeAngle = innerOuter.first;
    outerConeAngle = innerOuter.second;
  }

  // Radians: 54 and 67.5 degrees.
  float innerConeAngle = 0.9424778f;
  float outerConeAngle = 1.1780972f;
};

class PointLightComponent : public LightComponent {
 public:
  explicit PointLightComponent(Context* context) : PointLightComponent(context, "PointLightComponent") {}
  PointLightComponent(Context* context, std::string name) : LightComponent(context, std::move(name), BRX_LIGHT_POINT) {}
};

// Empty for a null context or a kind above 3.
std::shared_ptr<LightComponent> CreateLight(Context* context, uint32_t kind, const std::string& name);

}  // namespace brx
