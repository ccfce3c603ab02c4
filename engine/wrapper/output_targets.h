#pragma once

#include <cstdint>
#include <memory>

#include "engine/util/pixel_format.h"

namespace brx {

class FrameBuffer;
class RenderContext;
class Texture;

// The colour and depth targets every frame renders into. A live frame's
// colour target is sampled by the colour converter; a thumbnail frame's is
// read back by the CPU, so a change between the two makes new targets.
class OutputTargets {
 public:
  // The colour target's pixel format, for either kind of frame.
  static constexpr uint32_t kColorFormat = PIXEL_FORMAT_RGBA8_UNORM_SRGB;
  // Makes width x height targets when there are none or they were made for
  // the other kind of frame, and attaches them to `frameBuffer`; targets in
  // place are kept whatever their size (Reset before a new size). False
  // when a target or its view could not be made: neither is kept then.
  bool Prepare(RenderContext* renderContext, FrameBuffer* frameBuffer, uint32_t width, uint32_t height, bool thumbnail);
  void Reset();

  const std::shared_ptr<Texture>& Color() const { return color_; }
  const std::shared_ptr<Texture>& Depth() const { return depth_; }

 private:
  std::shared_ptr<Texture> color_;
  std::shared_ptr<Texture> depth_;
};

}  // namespace brx
