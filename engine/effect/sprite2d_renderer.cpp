/*
 * Draws the scene's image components as sprites within one render pass. Each frame BuildStages
 * takes a fresh component list and queues the drawing stage followed by Finish. RenderSprite2D
 * then opens the pass and lets each item draw itself. SelectProgram finds the variant for an
 * item's planes and answers only while the sprite pass state is set, so an item can ask from its
 * Draw but not outside the stage.
 */
#include "engine/effect/sprite2d_renderer.h"

#include "engine/components/component.h"
#include "engine/effect/effect.h"
#include "engine/effect/technique.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

constexpr uint32_t kErrSpriteNoProgram = MakeError(BRX_ERR_NOT_SUPPORT, src::kEffectSprite2dRenderer, 75);
constexpr uint32_t kErrSpriteNoVariant = MakeError(BRX_ERR_NOT_SUPPORT, src::kEffectSprite2dRenderer, 79);
// technique.cpp compares GetRenderApi with a constant of the same value; the two have to change
// together.
constexpr uint32_t kRenderApiGles = 5;

}  // namespace

Sprite2DRenderer::~Sprite2DRenderer() = default;

uint32_t Sprite2DRenderer::Init() {
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  if (rc) frameBuffer_ = rc->CreateFrameBuffer();
  return 0;
}

uint32_t Sprite2DRenderer::BuildStages() {
  stages_.clear();
  SceneManager* scene = context_ ? context_->GetSceneManager() : nullptr;
  sprites_.clear();
  if (scene) sprites_ = scene->GetImageComponents();
  // Without sprites the stage list stays empty, so HasStages is false and no pass is opened.
  if (sprites_.empty()) return 0;
  AddOwnStage(&Sprite2DRenderer::RenderSprite2D);
  AddStage(&Sprite2DRenderer::Finish);
  return 0;
}

uint32_t Sprite2DRenderer::RenderSprite2D() {
  passState_ = RENDERER_PASS_SPRITE;
  if (sprites_.empty()) return RENDERER_CONTINUE;
  RenderContext* rc = context_->GetRenderContext();
  const std::shared_ptr<FrameBuffer>& screen = rc->GetScreenFrameBuffer();
  std::shared_ptr<FrameBuffer> target;
  // GLES draws straight into the screen frame buffer. Other APIs borrow its attachments each
  // frame, so the viewport is set on this renderer's frame buffer and not on the screen's.
  if (context_->GetRenderApi() == kRenderApiGles) {
    target = screen;
  } else if (frameBuffer_) {
    target = frameBuffer_;
    target->SetColorAttachment(0, screen ? screen->GetColorAttachment(0) : nullptr);
    target->SetDepthStencilAttachment(screen ? screen->GetDepthStencilAttachment() : nullptr);
    target->viewport.x = static_cast<int32_t>(viewport_[0]);
    target->viewport.y = static_cast<int32_t>(viewport_[1]);
    target->viewport.width = viewport_[2];
    target->viewport.height = viewport_[3];
  }
  RenderPassInfo info;
  info.name = "RenderSprite2D";
  info.frameBuffer = target;
  rc->BeginRenderPass(info);
  for (const std::shared_ptr<Component>& sprite : sprites_) {
    // Components that are not sprite items give a null cast and are skipped.
    if (auto* item = dynamic_cast<Sprite2DItem*>(sprite.get())) item->Draw();
  }
  rc->EndRenderPass();
  passState_ = RENDERER_PASS_IDLE;
  return RENDERER_CONTINUE;
}

uint32_t Sprite2DRenderer::SelectProgram(const Sprite2DItem* item, TechniqueVariant** out) {
  if (passState_ != RENDERER_PASS_SPRITE || !item || !item->GetPlanes() || !out) return kErrSpriteNoProgram;
  const std::vector<std::shared_ptr<Texture>>& planes = *item->GetPlanes();
  const char* name = nullptr;
  // The plane count picks the technique. Three planes, or a single plane that is null or not
  // RGBA8, leave the name null and end in kErrSpriteNoProgram.
  switch (planes.size()) {
    case 0: name = "Color"; break;
    case 4: name = "AI420"; break;
    case 2: name = "NV12"; break;
    case 1:
      if (planes[0] && (planes[0]->GetDesc().format == PIXEL_FORMAT_RGBA8_UNORM ||
                        planes[0]->GetDesc().format == PIXEL_FORMAT_RGBA8_UINT)) {
        name = "RGBA";
      }
      break;
    default: break;
  }
  Technique* technique = name && context_->GetEffect() ? context_->GetEffect()->FindTechnique(name) : nullptr;
  if (!technique) return kErrSpriteNoProgram;
  *out = technique->GetDefaultVariant();
  // By now *out has been written, possibly with null; the earlier error returns leave it
  // untouched.
  return *out ? 0 : kErrSpriteNoVariant;
}

}  // namespace brx
