/*
 * Creates a colour and depth texture pair on demand and attaches their views to a frame buffer,
 * reusing the pair until the usage changes or it is reset.
 */
#include "engine/wrapper/output_targets.h"

#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/pixel_format.h"

namespace brx {

bool OutputTargets::Prepare(RenderContext* renderContext, FrameBuffer* frameBuffer, uint32_t width, uint32_t height,
                            bool thumbnail) {
  const uint32_t usage = thumbnail ? (USAGE_RENDER_TARGET | USAGE_CPU_READ) : (USAGE_SHADER_READ | USAGE_RENDER_TARGET);
  if (color_) {
    // The texture's usage flags serve as the record of which kind of frame the pair was made for.
    if (color_->GetDesc().usage != usage) {
      Reset();
    } else if (depth_) {
      // Returns without touching `frameBuffer`, which must therefore still carry the earlier
      // attachments.
      return true;
    }
  }
  auto fail = [this] {
    Reset();
    return false;
  };
  if (!renderContext || !frameBuffer) return fail();
  TextureDesc desc;
  desc.type = TEXTURE_TYPE_2D;
  desc.width = width;
  desc.height = height;
  desc.format = kColorFormat;
  desc.usage = usage;
  color_ = renderContext->CreateTexture(&desc, nullptr, 0);
  if (!color_) return fail();
  // Reusing the descriptor gives depth the same size as colour.
  desc.format = PIXEL_FORMAT_D32_FLOAT;
  desc.usage = USAGE_RENDER_TARGET;
  depth_ = renderContext->CreateTexture(&desc, nullptr, 0);
  if (!depth_) return fail();
  std::shared_ptr<RenderView> colorView = renderContext->CreateRenderViewOfLevel(color_, 0);
  std::shared_ptr<RenderView> depthView = renderContext->CreateRenderView(depth_);
  // Checked before attaching, so a failure leaves the frame buffer's attachments unchanged.
  if (!colorView || !depthView) return fail();
  frameBuffer->SetColorAttachment(0, colorView);
  frameBuffer->SetDepthStencilAttachment(depthView);
  return true;
}

void OutputTargets::Reset() {
  color_.reset();
  depth_.reset();
}

}  // namespace brx
