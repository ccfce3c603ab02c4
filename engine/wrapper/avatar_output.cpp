// The targets every frame renders into, the read-back into the bitmaps the
// host is handed, and the compressor offered to the host.

#include "engine/effect/color_space_convert.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/compression.h"
#include "engine/util/pixel_format.h"
#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

uint32_t AvatarSimpleRenderer::PrepareOutputTargets(uint32_t width, uint32_t height) {
  const uint32_t usage =
      thumbnailMode != 0 ? (USAGE_RENDER_TARGET | USAGE_CPU_READ) : (USAGE_SHADER_READ | USAGE_RENDER_TARGET);
  if (colorTarget) {
    if (colorTarget->GetDesc().usage != usage) {
      colorTarget.reset();
      depthTarget.reset();
    } else if (depthTarget) {
      return 0;
    }
  }
  auto fail = [this] {
    colorTarget.reset();
    depthTarget.reset();
    return kErrOutputTargets;
  };
  if (!renderContext || !screenFrameBuffer) return fail();
  TextureDesc desc;
  desc.type = TEXTURE_TYPE_2D;
  desc.width = width;
  desc.height = height;
  desc.format = PIXEL_FORMAT_RGBA8_UNORM_SRGB;
  desc.usage = usage;
  colorTarget = renderContext->CreateTexture(&desc, nullptr, 0);
  if (!colorTarget) return fail();
  desc.format = PIXEL_FORMAT_D32_FLOAT;
  desc.usage = USAGE_RENDER_TARGET;
  depthTarget = renderContext->CreateTexture(&desc, nullptr, 0);
  if (!depthTarget) return fail();
  std::shared_ptr<RenderView> colorView = renderContext->CreateRenderViewOfLevel(colorTarget, 0);
  std::shared_ptr<RenderView> depthView = renderContext->CreateRenderView(depthTarget);
  if (!colorView || !depthView) return fail();
  screenFrameBuffer->SetColorAttachment(0, colorView);
  screenFrameBuffer->SetDepthStencilAttachment(depthView);
  return 0;
}

uint32_t AvatarSimpleRenderer::PresentOutput() {
  const AvatarViewState::Rect& r = viewState.outputRect;
  const uint32_t box[4] = {r.left, r.right, r.top, r.bottom};
  if (thumbnailMode != 0) {
    std::shared_ptr<RenderView> view = screenFrameBuffer ? screenFrameBuffer->GetColorAttachment(0) : nullptr;
    if (!view || !view->GetTexture()) return kErrOutputTargets;
    return view->GetTexture()->Read(viewState.rgbaBitmap, box);
  }
  return colorConverter->ReadBack(viewState.ayuvBitmap, box);
}

uint32_t AvatarSimpleRenderer::GetOutputBuffer(PlaneView* view, uint32_t* x, uint32_t* y) {
  if (!view || !x || !y) return kErrOutputNullArg;
  const AvatarViewState::Rect& rect = viewState.outputRect;
  const uint32_t w = rect.right - rect.left;
  const uint32_t h = rect.bottom - rect.top;
  if (thumbnailMode != 0) {
    const BitmapBuffer& bitmap = *viewState.rgbaBitmap;
    *view = bitmap.GetPlaneView(w, h, bitmap.stride, PLANE_LAYOUT_RGBA);
  } else {
    *view = viewState.ayuvBitmap->GetPlaneView(w, h, w, PLANE_LAYOUT_AYUV_I420);
  }
  *x = rect.left;
  *y = rect.top;
  return view->planes[0] ? 0 : kErrOutputNoData;
}

uint32_t AvatarSimpleRenderer::Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source,
                                        uint32_t length) {
  return brx::Compress(out, outLength, source, length);
}

}  // namespace brx
