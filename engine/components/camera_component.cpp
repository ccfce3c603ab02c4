/*
 * Keeps a camera's projection and a cached view matrix, the inverse of its world matrix. The
 * setters rebuild the projection at once, whereas a move only raises a flag, and the view is
 * recomputed when it is next asked for. Readers should go through the getters, which call
 * UpdateMatrices first.
 */
#include "engine/components/camera_component.h"

#include "engine/util/exposure.h"

namespace brx {

CameraComponent::CameraComponent(Context* context)
    : CameraComponent(context, BRX_CAMERA_PERSPECTIVE, "CameraComponet") {}

CameraComponent::CameraComponent(Context* context, uint32_t projectionType, std::string name)
    : SceneComponent(context, std::move(name), BRX_COMPONENT_CAMERA), projectionType_(projectionType) {}

void CameraComponent::SetPerspective(float fovY, float aspect, float zNear, float zFar) {
  projectionType_ = BRX_CAMERA_PERSPECTIVE;
  fovY_ = fovY;
  aspect_ = aspect;
  near_ = zNear;
  far_ = zFar;
  projection_ = Mat4PerspectiveFovLH(fovY, aspect, zNear, zFar);
}

void CameraComponent::SetOrthographic(float width, float height, float zNear, float zFar) {
  projectionType_ = BRX_CAMERA_ORTHOGRAPHIC;
  orthoWidth_ = width;
  orthoHeight_ = height;
  aspect_ = width / height;
  near_ = zNear;
  far_ = zFar;
  projection_ = Mat4OrthoLH(width, height, zNear, zFar);
}

void CameraComponent::UpdateMatrices() {
  // viewDirty_ is tested besides worldDirty_ because another reader may already have refreshed the
  // world matrix; the view would then stay stale.
  if (!viewDirty_ && !worldDirty_) return;
  view_ = GetWorldInverseMatrix();
  viewDirty_ = 0;
}

const Mat4& CameraComponent::GetViewMatrix() {
  UpdateMatrices();
  return view_;
}

const Mat4& CameraComponent::GetProjectionMatrix() {
  UpdateMatrices();
  return projection_;
}

bool CameraComponent::MirrorsView() {
  UpdateMatrices();
  // The signs are tested one by one instead of multiplying the determinants, since the product of
  // two tiny values could underflow to zero.
  const float view = Mat4Determinant(view_);
  const float projection = Mat4Determinant(projection_);
  return (view < 0.0f && projection > 0.0f) || (view > 0.0f && projection < 0.0f);
}

float CameraComponent::GetExposure() const { return ComputeExposure(aperture, shutterTime, sensitivity); }

void CameraComponent::OnTransformChanged() {
  SceneComponent::OnTransformChanged();
  viewDirty_ = 1;
}

void CameraComponent::InvalidateWorld() {
  viewDirty_ = 1;
  SceneComponent::InvalidateWorld();
}

}  // namespace brx
