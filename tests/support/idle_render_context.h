#pragma once

// A render context for CPU-only tests: frames, passes, draws, dispatches,
// timer queries and resource bindings succeed and do nothing. The resource
// creators are left to each fake, since what they hand out is what a test
// looks at.

#include <memory>

#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"

namespace brx::test_support {

class IdleRenderContext : public RenderContext {
 public:
  IdleRenderContext() : RenderContext(nullptr) {}
  uint32_t Init() override { return 0; }
  uint32_t QueryCaps() override { return 0; }
  void Uninit() override {}
  uint32_t AttachLayer(LayerHandle) override { return 0; }
  std::shared_ptr<Mesh> CreateMesh() override { return std::make_shared<Mesh>(nullptr, this); }
  std::shared_ptr<TimerQuery> CreateTimerQuery() override { return nullptr; }
  uint32_t BeginFrame() override { return 0; }
  uint32_t EndFrame() override { return 0; }
  uint32_t BeginRenderPass(const RenderPassInfo&) override { return 0; }
  uint32_t Draw(Program*, const std::shared_ptr<Mesh>&) override { return 0; }
  uint32_t EndRenderPass() override { return 0; }
  void BeginComputePass(const RenderPassInfo&) override {}
  uint32_t Dispatch(Program*, uint32_t, uint32_t, uint32_t) override { return 0; }
  void EndComputePass() override {}
  void BeginTimerQuery(const std::shared_ptr<TimerQuery>&) override {}
  void EndTimerQuery(const std::shared_ptr<TimerQuery>&) override {}
  void SetConstantBuffer(uint8_t, uint32_t, RenderBuffer*, const char*) override {}
  void SetBuffer(uint8_t, uint32_t, RenderBuffer*, const char*) override {}
  void SetRWBuffer(uint8_t, uint32_t, RenderBuffer*, const char*) override {}
  void SetTexture(uint8_t, uint32_t, Texture*, const char*) override {}
  void SetRWTexture(uint8_t, uint32_t, Texture*, const char*) override {}
  void SetSampler(uint8_t, uint32_t, Sampler*, const char*) override {}
};

}  // namespace brx::test_support
