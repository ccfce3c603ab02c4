#pragma once

// An RGBA8 colour target the CPU can read back and a D32 depth target, made
// the context's screen frame buffer with the viewport covering them.

#include <cstdint>
#include <memory>

#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/pixel_format.h"

namespace brx::test_support {

struct ScreenTargets {
  std::shared_ptr<Texture> color;
  std::shared_ptr<Texture> depth;
};

inline ScreenTargets AttachScreenTargets(Context* ctx, uint32_t width, uint32_t height) {
  RenderContext* rc = ctx->GetRenderContext();
  ScreenTargets targets;
  TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = PIXEL_FORMAT_RGBA8_UNORM;
  desc.usage = USAGE_RENDER_TARGET | USAGE_SHADER_READ | USAGE_CPU_READ;
  targets.color = rc->CreateTexture(&desc, nullptr, 0);
  desc.format = PIXEL_FORMAT_D32_FLOAT;
  desc.usage = USAGE_RENDER_TARGET;
  targets.depth = rc->CreateTexture(&desc, nullptr, 0);
  auto screen = rc->CreateFrameBuffer();
  screen->SetColorAttachment(0, rc->CreateRenderViewOfLevel(targets.color, 0));
  screen->SetDepthStencilAttachment(rc->CreateRenderView(targets.depth));
  rc->SetScreenFrameBuffer(screen);
  ctx->SetViewport(0, static_cast<uint64_t>(width) | (static_cast<uint64_t>(height) << 32));
  return targets;
}

}  // namespace brx::test_support
