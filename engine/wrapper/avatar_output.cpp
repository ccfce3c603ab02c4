// The targets every frame renders into, the read-back into the bitmaps the
// host is handed, and the compressor offered to the host.

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/effect/color_space_convert.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/compression.h"
#include "engine/util/pixel_format.h"
#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

uint32_t CheckOutputSize(uint32_t width, uint32_t height) {
  if (width % 2 != 0 || height % 2 != 0) return kErrOutputSizeOdd;
  if (width > kMaxOutputSide || height > kMaxOutputSide || !ColorCvtRGBA2AYUVI420::CanHold(width, height)) {
    return kErrOutputSizeTooLarge;
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::PrepareOutputTargets(uint32_t width, uint32_t height) {
  // An empty output has no targets, whatever room the targets would leave
  // around it: the frame fails here rather than at its read-back.
  if (width == 0 || height == 0) {
    outputTargets.Reset();
    return kErrOutputTargets;
  }
  // Room for frames moved against the device's screen tiles, where the
  // larger targets stay within what any output size may take.
  uint32_t room = context ? std::min<uint32_t>(context->GetShiftTile(), 256) : 0;
  if (width + room > kMaxOutputSide || height + room > kMaxOutputSide ||
      !ColorCvtRGBA2AYUVI420::CanHold(width + room, height + room)) {
    room = 0;
  }
  return outputTargets.Prepare(renderContext, screenFrameBuffer.get(), width + room, height + room, thumbnailMode != 0)
             ? 0
             : kErrOutputTargets;
}

uint32_t AvatarSimpleRenderer::GetOutputShift(uint32_t* x, uint32_t* y) const {
  *x = viewState.outputShiftX;
  *y = viewState.outputShiftY;
  return context ? context->GetShiftTile() : 0;
}

namespace {

// The rows of `from` into `to`, which is resized (within its capacity when
// it can be) to the same image.
bool CopyRows(const BitmapBuffer& from, BitmapBuffer& to) {
  if (!to.Resize(from.width, from.height, from.format)) return false;
  if (from.height == 0 || !from.data) return true;
  const uint64_t row = static_cast<uint64_t>(from.width) * GetPixelFormatSize(from.format);
  if (from.stride == to.stride) {
    std::memcpy(to.data, from.data, static_cast<uint64_t>(from.stride) * (from.height - 1) + row);
    return true;
  }
  for (uint32_t y = 0; y < from.height; ++y) {
    std::memcpy(to.data + static_cast<uint64_t>(to.stride) * y, from.data + static_cast<uint64_t>(from.stride) * y,
                row);
  }
  return true;
}

// Runs a texture read into `landing` and leaves its result in `kept`, with
// one copy at most: a read that handed out the texture's own memory is
// copied into `kept`; a read that copied already becomes `kept` as it is
// (the two bitmaps trade places, so neither allocates once both are sized).
template <typename Read>
uint32_t KeepReadBack(Read&& read, std::shared_ptr<BitmapBuffer>& landing, std::shared_ptr<BitmapBuffer>& kept) {
  uint32_t err = read(landing);
  if (err != 0 && landing->external) {
    // A read that copies cannot reuse a bitmap wrapping another texture's
    // memory; that happens only after the texture was replaced.
    landing = std::make_shared<BitmapBuffer>();
    err = read(landing);
  }
  if (err != 0) return err;
  if (!landing->external) {
    std::swap(landing, kept);
    return 0;
  }
  return CopyRows(*landing, *kept) ? 0 : kErrOutputCopyNoMem;
}

// Room in both bitmaps a read-back may use for a whole frame of the output
// size, taken (and its pages written) at the first frame of that size
// instead of by whichever later frame first shows a larger part of it. A
// reservation that fails is left to the read-back, which reports it.
template <typename Reserve>
void ReserveWholeFrame(BitmapBuffer& landing, BitmapBuffer& kept, Reserve&& reserve) {
  if (!landing.external) reserve(landing);
  reserve(kept);
}

// Bytes from plane 0 to the end of the last plane of a view.
uint64_t ViewBytes(uint32_t layout, uint32_t width, uint32_t height, uint32_t stride) {
  if (width == 0 || height == 0) return 0;
  if (layout == PLANE_LAYOUT_AYUV_I420) {
    return 2 * static_cast<uint64_t>(stride) * height + 2 * static_cast<uint64_t>(height / 2) * (stride / 2);
  }
  return static_cast<uint64_t>(stride) * (height - 1) + static_cast<uint64_t>(width) * 4;
}

}  // namespace

uint32_t AvatarSimpleRenderer::PresentOutput() {
  AvatarViewState& vs = viewState;
  // The bitmaps change from here on: until this read-back has succeeded
  // there is no frame to hand out.
  vs.presented = AvatarViewState::PresentedFrame{};
  const AvatarViewState::Rect& r = vs.outputRect;
  // The output's pixels as they lie in the colour target.
  uint32_t box[4];
  vs.TargetBox(box);
  AvatarViewState::PresentedFrame frame;
  frame.width = r.right - r.left;
  frame.height = r.bottom - r.top;
  frame.x = r.left;
  frame.y = r.top;
  if (thumbnailMode != 0) {
    std::shared_ptr<RenderView> view = screenFrameBuffer ? screenFrameBuffer->GetColorAttachment(0) : nullptr;
    std::shared_ptr<Texture> texture = view ? view->GetTexture() : nullptr;
    if (!texture) return kErrOutputTargets;
    const TextureDesc& desc = texture->GetDesc();
    ReserveWholeFrame(*vs.rgbaRead, *vs.rgbaBitmap,
                      [&](BitmapBuffer& b) { b.ReserveImage(desc.width, desc.height, desc.format); });
    auto read = [&](std::shared_ptr<BitmapBuffer>& into) { return texture->Read(into, box); };
    if (uint32_t err = KeepReadBack(read, vs.rgbaRead, vs.rgbaBitmap)) return err;
    frame.layout = PLANE_LAYOUT_RGBA;
    frame.stride = vs.rgbaBitmap->stride;
  } else {
    // Only the converter's planes cross to the CPU; the RGBA target is never read.
    ReserveWholeFrame(*vs.ayuvRead, *vs.ayuvBitmap, [&](BitmapBuffer& b) {
      ColorCvtRGBA2AYUVI420::ReserveReadBack(b, vs.outputWidth, vs.outputHeight);
    });
    auto read = [&](std::shared_ptr<BitmapBuffer>& into) { return colorConverter->ReadBack(into, box); };
    if (uint32_t err = KeepReadBack(read, vs.ayuvRead, vs.ayuvBitmap)) return err;
    frame.layout = PLANE_LAYOUT_AYUV_I420;
    frame.stride = frame.width;
  }
  vs.presented = frame;
  return 0;
}

uint32_t AvatarSimpleRenderer::GetOutputBuffer(PlaneView* view, uint32_t* x, uint32_t* y) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  if (!view || !x || !y) return kErrOutputNullArg;
  const AvatarViewState::PresentedFrame& frame = viewState.presented;
  *view = PlaneView{};
  *x = 0;
  *y = 0;
  if (frame.layout == 0) return kErrOutputNoData;
  const BitmapBuffer& bitmap = frame.layout == PLANE_LAYOUT_RGBA ? *viewState.rgbaBitmap : *viewState.ayuvBitmap;
  // Never a view whose bytes are not all there.
  if (ViewBytes(frame.layout, frame.width, frame.height, frame.stride) > bitmap.size) return kErrOutputNoData;
  *view = bitmap.GetPlaneView(frame.width, frame.height, frame.stride, frame.layout);
  *x = frame.x;
  *y = frame.y;
  return view->planes[0] ? 0 : kErrOutputNoData;
}

uint32_t AvatarSimpleRenderer::Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source, uint32_t length) {
  // Touches no renderer state, so it runs alongside the other calls.
  return brx::Compress(out, outLength, source, length);
}

}  // namespace brx
