#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effect/scene_renderer.h"

namespace brx {

class Component;
class FrameBuffer;
class TechniqueVariant;
class Texture;

// What the sprite renderer draws: an image component that also carries a
// plane set (0 planes: a solid colour, 1 RGBA, 4 alpha plus I420).
class Sprite2DItem {
 public:
  virtual ~Sprite2DItem() = default;
  virtual uint32_t Draw() = 0;
  // Null when the item has no plane set.
  virtual const std::vector<std::shared_ptr<Texture>>* GetPlanes() const = 0;
};

// Draws the scene manager's image components into the screen frame buffer.
class Sprite2DRenderer : public SceneRenderer {
 public:
  explicit Sprite2DRenderer(Context* context) : SceneRenderer(context) {}
  ~Sprite2DRenderer() override;

  uint32_t Init() override;
  uint32_t BuildStages() override;
  virtual uint32_t SelectProgram(const Sprite2DItem* item, TechniqueVariant** out);
  uint32_t RenderSprite2D();

  const std::shared_ptr<FrameBuffer>& GetFrameBuffer() const { return frameBuffer_; }

 private:
  std::shared_ptr<FrameBuffer> frameBuffer_;
  std::vector<std::shared_ptr<Component>> sprites_;
};

}  // namespace brx
