#pragma once

// One glTF model rendered through the engine the way the avatar renderer
// drives it: an engine Context on its own colour and depth targets, the
// model's entities in the scene, a camera entity that frames the model and
// the scene manager's default lights; a frame is BeginFrame, Update, Render,
// the optional conversion to alpha plus I420, EndFrame and the read-back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/math/aabbox.h"
#include "engine/math/mat4.h"

namespace brx {
class AnimationComponent;
class BitmapBuffer;
class CameraComponent;
class ColorCvtRGBA2AYUVI420;
class Context;
class Entity;
class FrameBuffer;
class SceneComponent;
class Texture;
class glTF2_Loader;
}  // namespace brx

namespace brx::sample {

struct FrameOptions {
  uint32_t width = 640;
  uint32_t height = 360;
  // The avatar renderer's choice: 4x MSAA resolved into an sRGB target.
  uint32_t sampleCount = 4;
  float clearColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Vertical field of view of the framing camera, radians.
  float fovY = 0.7f;
  // The engine's light mode: 0 simple, 1 physically based.
  uint32_t lightMode = 0;
};

// "0x%08X <BRXGetErrorString text>".
std::string ErrorText(uint32_t code);

// What the host itself refuses (bad sizes, a model without a scene); the
// engine's codes are returned unchanged.
inline constexpr uint32_t kHostFailure = 0xFFFFFFFFu;

class ModelFrame {
 public:
  ModelFrame();
  ~ModelFrame();

  ModelFrame(const ModelFrame&) = delete;
  ModelFrame& operator=(const ModelFrame&) = delete;

  // Context, targets, colour converter and camera entity. Even sizes only
  // (the alpha-plus-I420 layout needs them).
  uint32_t Init(const FrameOptions& options);

  // Loads a glTF or GLB file, puts its entities into the scene and frames
  // the camera on its bounding box. One model per frame object.
  uint32_t Load(const std::string& path);

  // Poses the model at `time` of its first animation clip (clamped to the
  // clip); false when the model has no clip. The clips stay paused, so the
  // pose does not depend on the wall-clock time the Context measures.
  bool PoseAt(float time);
  bool HasClip() const;
  float ClipStart() const;
  float ClipEnd() const;

  // One whole frame. With `ayuv` the frame is also converted to alpha plus
  // I420 and read back; `rgba` reads the colour target back.
  uint32_t RenderFrame(bool rgba, bool ayuv);
  // The first failed draw of the last frame (0 when every mesh was drawn):
  // such a frame is still complete apart from that mesh.
  uint32_t DrawError() const;

  // Tightly packed copies of the last read-back: width * height * 4 bytes,
  // and width * height * 5 / 2 bytes (A, Y, U, V).
  const std::vector<uint8_t>& Rgba() const { return rgba_; }
  const std::vector<uint8_t>& Ayuv() const { return ayuv_; }

  // The model's bounds in world space as drawn in the current pose (skinned
  // meshes through their joints, morph targets included).
  AABBox ComputeWorldBounds();
  // Pixel rectangle {x0, y0, x1, y1} (top row 0) covered by the projection
  // of a world-space box through the framing camera; false when a corner
  // lies behind the camera.
  bool ProjectBox(const AABBox& box, float rect[4]);
  // Aims the camera at a world box with the frame's field of view.
  void FrameBox(const AABBox& box);

  // What went wrong in the last failed call, with the engine's error text.
  const std::string& LastError() const { return lastError_; }

  Context* GetContext() const { return context_.get(); }
  glTF2_Loader* GetLoader() const { return loader_.get(); }
  const std::shared_ptr<SceneComponent>& GetModelRoot() const { return modelRoot_; }
  const std::vector<std::shared_ptr<AnimationComponent>>& GetAnimations() const { return animations_; }
  CameraComponent* GetCamera() const { return camera_.get(); }
  uint32_t Width() const { return options_.width; }
  uint32_t Height() const { return options_.height; }

 private:
  FrameOptions options_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<Texture> color_;
  std::shared_ptr<Texture> depth_;
  std::unique_ptr<ColorCvtRGBA2AYUVI420> converter_;
  std::unique_ptr<Entity> cameraEntity_;
  std::shared_ptr<CameraComponent> camera_;
  std::unique_ptr<glTF2_Loader> loader_;
  std::shared_ptr<SceneComponent> modelRoot_;
  std::vector<std::shared_ptr<AnimationComponent>> animations_;
  std::unique_ptr<Entity> modelEntity_;
  std::unique_ptr<Entity> animationEntity_;
  std::shared_ptr<BitmapBuffer> readBack_;
  std::vector<uint8_t> rgba_;
  std::vector<uint8_t> ayuv_;
  std::string lastError_;

  uint32_t Fail(const std::string& what, uint32_t code);
};

}  // namespace brx::sample
