#pragma once

#include <cstdint>
#include <string>

#include "engine/components/scene_component.h"
#include "engine/math/mat4.h"

namespace brx {

enum CameraProjection : uint32_t {
  BRX_CAMERA_PERSPECTIVE = 0,
  BRX_CAMERA_ORTHOGRAPHIC = 1,
};

// A scene node whose view matrix follows its world matrix lazily.
class CameraComponent : public SceneComponent {
 public:
  // Perspective, named "CameraComponet".
  explicit CameraComponent(Context* context);
  CameraComponent(Context* context, uint32_t projectionType, std::string name);

  void SetProjectionMatrix(const Mat4& projection) { projection_ = projection; }
  void SetPerspective(float fovY, float aspect, float zNear, float zFar);
  void SetOrthographic(float width, float height, float zNear, float zFar);

  const Mat4& GetViewMatrix();
  const Mat4& GetProjectionMatrix();
  void UpdateMatrices();
  // Whether the view and projection together turn the picture over (their
  // determinants have opposite signs), which reverses the winding of every
  // triangle on screen. A singular or non-finite view or projection counts
  // as not mirroring.
  bool MirrorsView();
  // ComputeExposure(aperture, shutterTime, sensitivity).
  float GetExposure() const;

  void OnTransformChanged() override;

  uint32_t GetProjectionType() const { return projectionType_; }
  float GetOrthoWidth() const { return orthoWidth_; }
  float GetOrthoHeight() const { return orthoHeight_; }
  float GetAspect() const { return aspect_; }
  float GetFovY() const { return fovY_; }
  float GetNear() const { return near_; }
  float GetFar() const { return far_; }
  bool IsViewDirty() const { return viewDirty_ != 0; }

  // Passed to the shaders as bgMatrix; nothing in the engine changes it.
  Mat4 backgroundMatrix;
  float aperture = 16.0f;
  float shutterTime = 0.008f;
  float sensitivity = 100.0f;

 protected:
  void InvalidateWorld() override;

  uint32_t projectionType_;
  float orthoWidth_ = 0.0f;
  float orthoHeight_ = 0.0f;
  float aspect_ = 0.0f;
  float fovY_ = 0.0f;
  float near_ = 0.0f;
  float far_ = 0.0f;
  Mat4 view_;
  Mat4 projection_;
  // Raised at construction too: the world cache may be brought up to date
  // by another reader before the first view request.
  uint8_t viewDirty_ = 1;
};

}  // namespace brx
