#pragma once

#include <cstdint>
#include <memory>

#include "engine/rendering/render_types.h"

namespace brx {

class Context;
class RenderContext;
class Texture;

// A view of one texture level as a render target.
class RenderView {
 public:
  RenderView(Context* owner, const std::shared_ptr<Texture>& texture, uint32_t level);
  virtual ~RenderView() = default;

  RenderView(const RenderView&) = delete;
  RenderView& operator=(const RenderView&) = delete;

  Context* GetOwner() const { return owner_; }
  uint32_t GetWidth() const { return width_; }
  uint32_t GetHeight() const { return height_; }
  uint32_t GetMipLevel() const { return mipLevel_; }
  uint32_t GetFormat() const { return format_; }
  const std::shared_ptr<Texture>& GetTexture() const { return texture_; }
  uint8_t GetViewKind() const { return viewKind_; }

 protected:
  Context* owner_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t mipLevel_ = 0;
  uint32_t format_ = 0;
  std::shared_ptr<Texture> texture_;
  uint8_t viewKind_ = 6;
};

struct Viewport {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A rectangle of attachment pixels; width or height 0: no rectangle.
struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The render targets of a pass: up to eight colour views and a depth view,
// with viewport, sample count and per-attachment load and store operations.
class FrameBuffer {
 public:
  FrameBuffer(Context* owner, RenderContext* context) : owner_(owner), context_(context) {}
  virtual ~FrameBuffer();

  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  virtual uint32_t Bind() = 0;
  virtual uint32_t Unbind() = 0;
  virtual uint32_t SwapBuffers() { return 0; }

  Viewport& GetViewport() { return viewport; }
  // The viewport a pass uses: an unset one (width or height 0) covers the
  // whole target, as big as colour attachment 0 or else the depth view;
  // still unset without either.
  Viewport GetEffectiveViewport() const;
  void SetColorAttachment(uint8_t slot, const std::shared_ptr<RenderView>& view);
  void SetDepthStencilAttachment(const std::shared_ptr<RenderView>& view);
  std::shared_ptr<RenderView> GetColorAttachment(uint8_t slot) const;
  const std::shared_ptr<RenderView>& GetDepthStencilAttachment() const { return depthView_; }
  void SetClearColor(uint8_t slot, const ClearValue& value);
  void SetStoreOp(uint8_t slot, uint32_t op);
  void SetDepthClear(const ClearValue& value);
  void SetDepthStoreOp(uint32_t op);
  // The clears a scene pass starts from: colour attachment 0 cleared to
  // `color` and stored (into its view, through the resolve, when
  // multisampled), depth cleared to 1 and dropped after the pass.
  void SetSceneClears(const float color[4]);
  void DetachAll();

  // With two or more samples, (re)creates the multisample textures that the
  // views need; then binds. Runs at the start of every render pass.
  uint32_t UpdateMultisampleTextures();

  const ClearValue& GetClearColor(uint8_t slot) const { return colorClear_[slot % kMaxColorAttachments]; }
  uint32_t GetStoreOp(uint8_t slot) const { return colorStore_[slot % kMaxColorAttachments]; }
  const ClearValue& GetDepthClear() const { return depthClear_; }
  uint32_t GetDepthStoreOp() const { return depthStore_; }
  // Slot 8 is the depth multisample texture.
  const std::shared_ptr<Texture>& GetMultisampleTexture(uint32_t slot) const {
    return msaaTextures_[slot < 9 ? slot : 8];
  }
  bool IsDirty() const { return dirty_ != 0; }
  Context* GetOwner() const { return owner_; }
  RenderContext* GetRenderContext() const { return context_; }

  // Written directly by the renderers.
  Viewport viewport;
  uint32_t sampleCount = 1;
  // Where the next pass's draws fall, when the renderer knows (read at the
  // start of each pass). A pass that only clears and resolves may then run
  // over that rectangle alone, with the same result.
  PixelRect contentBounds;

 protected:
  Context* owner_;
  RenderContext* context_;
  uint8_t dirty_ = 0;
  std::shared_ptr<RenderView> colorViews_[kMaxColorAttachments];
  std::shared_ptr<RenderView> depthView_;
  ClearValue colorClear_[kMaxColorAttachments];
  uint32_t colorStore_[kMaxColorAttachments] = {};
  ClearValue depthClear_;
  uint32_t depthStore_ = 0;
  std::shared_ptr<Texture> msaaTextures_[kMaxColorAttachments + 1];

 private:
  // Keeps `slot` when it matches the view's size, format and the frame
  // buffer's sample count; otherwise replaces it.
  uint32_t UpdateMultisampleTexture(const std::shared_ptr<RenderView>& view, std::shared_ptr<Texture>& slot);
};

}  // namespace brx
