/*
 * Turns a frame buffer's views, clear values and store ops into a Metal render pass descriptor,
 * with drawables taken from a layer or from the caller. AttachLayer and SetDrawable wrap the
 * drawable's texture as colour view 0 and create a depth texture to go with it; SwapBuffers later
 * puts the next drawable's texture into that same wrapper. Replacing a texture raises dirty_, and
 * the descriptor stays out of date until the next Bind rebuilds it.
 */
#include "engine/rendering_metal/metal_framebuffer.h"

#include "engine/rendering_metal/metal_render_context.h"
#include "engine/rendering_metal/metal_texture.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrFrameBufferNoDrawable = MakeError(BRX_ERR_INVALID_ARG, src::kMetalFramebuffer, 150);
constexpr uint32_t kErrFrameBufferDrawableDepth = MakeError(BRX_ERR_INVALID_INIT, src::kMetalFramebuffer, 163);

// With 4 samples STORE_OP_STORE gives MultisampleResolve, with 1 sample plain Store. An op outside
// the enum is stored without a resolve.
mtl::StoreAction StoreActionOf(uint32_t op, uint32_t sampleCount) {
  if (op == STORE_OP_DONT_CARE) return mtl::StoreAction::DontCare;
  if (op == STORE_OP_STORE && sampleCount > 1) return mtl::StoreAction::MultisampleResolve;
  return mtl::StoreAction::Store;
}

mtl::TexturePtr PlatformTexture(const std::shared_ptr<Texture>& texture) {
  // Textures of a frame buffer come from the render context that made it.
  return texture ? static_cast<MetalTexture*>(texture.get())->GetMTLTexture() : nullptr;
}
}  // namespace

MetalFrameBuffer::MetalFrameBuffer(Context* owner, MetalRenderContext* context)
    : FrameBuffer(owner, context), metal_(context) {}

MetalFrameBuffer::~MetalFrameBuffer() = default;

uint32_t MetalFrameBuffer::Bind() {
  // A sampleCount of 0 counts as single-sampled, like 1.
  const uint32_t samples = sampleCount > 1 ? sampleCount : 1;
  // Plain members: the bounds change every frame and are copied as they are.
  descriptor_.contentBounds = {contentBounds.x, contentBounds.y, contentBounds.width, contentBounds.height};
  // The sample count is a plain member that raises nothing, so the
  // descriptor remembers the count it was built for.
  if (!dirty_ && hasDescriptor_ && descriptorSamples_ == samples) return 0;
  // A fresh descriptor drops attachments whose views are gone, but also the bounds set above, so
  // they are set again.
  descriptor_ = mtl::RenderPassDescriptor();
  descriptor_.contentBounds = {contentBounds.x, contentBounds.y, contentBounds.width, contentBounds.height};
  hasDescriptor_ = true;
  descriptorSamples_ = samples;
  for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
    const std::shared_ptr<RenderView>& view = colorViews_[i];
    // An empty slot keeps the default attachment, and later views stay at their own index.
    if (!view || !view->GetTexture()) continue;
    mtl::RenderPassColorAttachmentDescriptor& ca = descriptor_.colorAttachments[i];
    const ClearValue& clear = colorClear_[i];
    ca.loadAction = mtl::LoadAction::DontCare;
    if (clear.loadOp == LOAD_OP_CLEAR) {
      ca.loadAction = mtl::LoadAction::Clear;
      ca.clearColor = {clear.value[0], clear.value[1], clear.value[2], clear.value[3]};
    } else if (clear.loadOp == LOAD_OP_LOAD) {
      ca.loadAction = mtl::LoadAction::Load;
    }
    ca.storeAction = StoreActionOf(colorStore_[i], samples);
    if (samples == 1) {
      ca.texture = PlatformTexture(view->GetTexture());
    } else {
      // Drawing goes to the multisampled texture; the view's texture only receives the resolve, so
      // it is set just when the store op asks for one.
      ca.texture = PlatformTexture(msaaTextures_[i]);
      if (colorStore_[i] == STORE_OP_STORE) ca.resolveTexture = PlatformTexture(view->GetTexture());
    }
  }
  if (depthView_ && depthView_->GetTexture()) {
    mtl::RenderPassDepthAttachmentDescriptor& da = descriptor_.depthAttachment;
    da.loadAction = mtl::LoadAction::DontCare;
    if (depthClear_.loadOp == LOAD_OP_CLEAR) {
      da.loadAction = mtl::LoadAction::Clear;
      da.clearDepth = depthClear_.value[0];
    } else if (depthClear_.loadOp == LOAD_OP_LOAD) {
      da.loadAction = mtl::LoadAction::Load;
    }
    da.storeAction = StoreActionOf(depthStore_, samples);
    if (samples == 1) {
      da.texture = PlatformTexture(depthView_->GetTexture());
    } else {
      // The multisampled depth texture follows the colour ones, in slot 8.
      da.texture = PlatformTexture(msaaTextures_[kMaxColorAttachments]);
      if (depthStore_ == STORE_OP_STORE) da.resolveTexture = PlatformTexture(depthView_->GetTexture());
    }
  }
  dirty_ = 0;
  return 0;
}

uint32_t MetalFrameBuffer::AttachLayer(const mtl::MetalLayerPtr& layer) {
  // Kept even if no drawable is available now, so SwapBuffers can ask the layer again.
  layer_ = layer;
  return SetDrawable(layer ? layer->nextDrawable() : nullptr);
}

uint32_t MetalFrameBuffer::SetDrawable(const mtl::DrawablePtr& drawable) {
  if (!drawable || !drawable->texture() || !metal_) return kErrFrameBufferNoDrawable;
  std::shared_ptr<MetalTexture> colour = std::make_shared<MetalTexture>(owner_, metal_, drawable->texture());
  // Starting from the colour description gives the depth texture the same size and sample count.
  TextureDesc depthDesc = colour->GetDesc();
  depthDesc.format = PIXEL_FORMAT_D32_FLOAT;
  depthDesc.usage = USAGE_RENDER_TARGET;
  std::shared_ptr<Texture> depth = metal_->CreateTexture(&depthDesc, nullptr, 0);
  // SetDrawable has changed no member yet, so a failure here keeps the previous views and
  // drawable.
  if (!depth) return kErrFrameBufferDrawableDepth;
  colorViews_[0] = metal_->CreateRenderViewOfLevel(colour, 0);
  depthView_ = metal_->CreateRenderViewOfLevel(depth, 0);
  dirty_ = 1;
  drawable_ = drawable;
  return 0;
}

uint32_t MetalFrameBuffer::SwapBuffers() {
  if (layer_) {
    drawable_ = layer_->nextDrawable();
    if (drawable_ && colorViews_[0] && colorViews_[0]->GetTexture()) {
      // The views keep pointing at the same texture object, but the descriptor holds the old Metal
      // texture, hence the dirty_ below.
      static_cast<MetalTexture*>(colorViews_[0]->GetTexture().get())->SetMTLTexture(drawable_->texture());
    }
    dirty_ = 1;
  } else {
    // Without a layer there is no source for another drawable: the caller hands the next one to
    // SetDrawable.
    drawable_.reset();
  }
  return 0;
}

}  // namespace brx
