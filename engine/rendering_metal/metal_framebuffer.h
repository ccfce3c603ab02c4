/*
 * Keeps a frame buffer's drawable together with the Metal pass descriptor built from its views.
 * AttachLayer or SetDrawable supplies the drawable, Bind builds the descriptor that callers then
 * fetch, and SwapBuffers ends the use of the current drawable.
 */
#pragma once

#include "engine/rendering/framebuffer.h"
#include "platform/mtl.h"

namespace brx {

class MetalRenderContext;

class MetalRenderView : public RenderView {
 public:
  using RenderView::RenderView;
};

class MetalFrameBuffer : public FrameBuffer {
 public:
  MetalFrameBuffer(Context* owner, MetalRenderContext* context);
  ~MetalFrameBuffer() override;

  uint32_t Bind() override;
  uint32_t Unbind() override { return 0; }
  uint32_t SwapBuffers() override;

  uint32_t AttachLayer(const mtl::MetalLayerPtr& layer);
  uint32_t SetDrawable(const mtl::DrawablePtr& drawable);

  // Null until a Bind built one.
  const mtl::RenderPassDescriptor* GetRenderPassDescriptor() const { return hasDescriptor_ ? &descriptor_ : nullptr; }
  const mtl::DrawablePtr& GetDrawable() const { return drawable_; }

 private:
  MetalRenderContext* metal_;
  // Null when drawables come through SetDrawable alone.
  mtl::MetalLayerPtr layer_;
  mtl::DrawablePtr drawable_;
  mtl::RenderPassDescriptor descriptor_;
  bool hasDescriptor_ = false;
  // Sample count descriptor_ was built for; Bind rebuilds when it differs.
  uint32_t descriptorSamples_ = 1;
};

}  // namespace brx
