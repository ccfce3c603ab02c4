/*
 * Records what a render pass draws into and how each attachment is loaded and stored, and keeps
 * the multisample textures those attachments resolve from. The setters make no GPU object: they
 * store the value and raise dirty_. The textures are made in UpdateMultisampleTextures, which ends
 * in the subclass's Bind, so views and sampleCount must be set before it runs.
 */
#include "engine/rendering/framebuffer.h"

#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrFrameBufferMultisampleTexture = MakeError(BRX_ERR_INVALID_INIT, src::kRenderingFramebuffer, 61);
}  // namespace

// The size is the texture's, halved once per level: 1024 x 512 at level 3 gives 128 x 64. Levels
// of 32 and up give 0, since shifting a 32-bit value that far is undefined. A null texture leaves
// size and format 0.
RenderView::RenderView(Context* owner, const std::shared_ptr<Texture>& texture, uint32_t level)
    : owner_(owner), mipLevel_(level), texture_(texture) {
  if (texture_) {
    const TextureDesc& d = texture_->GetDesc();
    width_ = level < 32 ? d.width >> level : 0;
    height_ = level < 32 ? d.height >> level : 0;
    format_ = d.format;
  }
}

FrameBuffer::~FrameBuffer() {
  for (auto& t : msaaTextures_) t.reset();
  depthView_.reset();
  for (auto& v : colorViews_) v.reset();
}

// A null view empties the slot; a slot out of range is ignored. The slot's multisample texture
// stays until UpdateMultisampleTexture finds that it no longer matches.
void FrameBuffer::SetColorAttachment(uint8_t slot, const std::shared_ptr<RenderView>& view) {
  if (slot >= kMaxColorAttachments) return;
  colorViews_[slot] = view;
  dirty_ = 1;
}

void FrameBuffer::SetDepthStencilAttachment(const std::shared_ptr<RenderView>& view) {
  depthView_ = view;
  dirty_ = 1;
}

std::shared_ptr<RenderView> FrameBuffer::GetColorAttachment(uint8_t slot) const {
  if (slot >= kMaxColorAttachments) return nullptr;
  return colorViews_[slot];
}

void FrameBuffer::SetClearColor(uint8_t slot, const ClearValue& value) {
  if (slot >= kMaxColorAttachments) return;
  colorClear_[slot] = value;
  dirty_ = 1;
}

void FrameBuffer::SetStoreOp(uint8_t slot, uint32_t op) {
  if (slot >= kMaxColorAttachments) return;
  colorStore_[slot] = op;
  dirty_ = 1;
}

void FrameBuffer::SetDepthClear(const ClearValue& value) {
  depthClear_ = value;
  dirty_ = 1;
}

void FrameBuffer::SetDepthStoreOp(uint32_t op) {
  depthStore_ = op;
  dirty_ = 1;
}

void FrameBuffer::SetSceneClears(const float color[4]) {
  ClearValue colorClear;
  colorClear.loadOp = LOAD_OP_CLEAR;
  for (int i = 0; i < 4; ++i) colorClear.value[i] = color[i];
  SetClearColor(0, colorClear);
  SetStoreOp(0, STORE_OP_STORE);
  ClearValue depthClear;
  depthClear.loadOp = LOAD_OP_CLEAR;
  depthClear.value[0] = 1.0f;
  SetDepthClear(depthClear);
  // Nothing reads a scene's depth after its pass (the next frame clears it,
  // the sprites do not load it), so multisampled depth is not resolved.
  SetDepthStoreOp(STORE_OP_DONT_CARE);
}

// Clear values, store operations and multisample textures survive, so attaching views of the same
// size and format again reuses those textures.
void FrameBuffer::DetachAll() {
  for (auto& v : colorViews_) v.reset();
  depthView_.reset();
  dirty_ = 1;
}

uint32_t FrameBuffer::UpdateMultisampleTexture(const std::shared_ptr<RenderView>& view,
                                               std::shared_ptr<Texture>& slot) {
  // An empty attachment is no error, and whatever texture its slot holds is left there.
  if (!view || !view->GetTexture()) return 0;
  // Attachments always render into level 0 of the view's texture.
  const TextureDesc& target = view->GetTexture()->GetDesc();
  if (slot) {
    const TextureDesc& d = slot->GetDesc();
    if (d.width == target.width && d.height == target.height && d.format == target.format &&
        d.sampleCount == sampleCount) {
      return 0;
    }
  }
  // The old texture goes before the new one is made, so after a failure the slot is empty and the
  // next call tries again.
  slot.reset();
  dirty_ = 1;
  if (!context_) return kErrFrameBufferMultisampleTexture;
  // A multisample target is only ever rendered into and resolved: one level,
  // render-target usage, the view's size.
  TextureDesc desc = target;
  desc.depth = 1;
  desc.arraySize = 1;
  desc.mipLevels = 1;
  desc.sampleCount = sampleCount;
  desc.usage = USAGE_RENDER_TARGET;
  slot = context_->CreateTexture(&desc, nullptr, 0);
  return slot ? 0 : kErrFrameBufferMultisampleTexture;
}

uint32_t FrameBuffer::UpdateMultisampleTextures() {
  if (sampleCount >= 2) {
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
      // The first failure returns before Bind, so a pass is never bound with part of its
      // multisample textures missing.
      if (uint32_t err = UpdateMultisampleTexture(colorViews_[i], msaaTextures_[i])) return err;
    }
    if (uint32_t err = UpdateMultisampleTexture(depthView_, msaaTextures_[kMaxColorAttachments])) {
      return err;
    }
  }
  return Bind();
}

Viewport FrameBuffer::GetEffectiveViewport() const {
  // One zero dimension is enough to count as unset; the x and y set with it are then dropped, as
  // the whole target starts at 0, 0.
  if (viewport.width != 0 && viewport.height != 0) return viewport;
  std::shared_ptr<RenderView> view = GetColorAttachment(0);
  if (!view) view = depthView_;
  if (!view) return viewport;
  Viewport whole;
  whole.width = view->GetWidth();
  whole.height = view->GetHeight();
  return whole;
}

}  // namespace brx
