/*
 * Keeps its own copy of the description, so later changes to the caller's struct have no effect on
 * the state.
 */
#pragma once

#include "engine/rendering/render_types.h"

namespace brx {

class Context;

// Fixed-function state of a draw: rasterizer, depth and blend settings.
class RenderState {
 public:
  RenderState(Context* owner, const RenderStateDesc& desc) : owner_(owner), desc_(desc) {}
  virtual ~RenderState() = default;

  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  // Looks at render target 0 only: blending enabled on target 1 alone still gives false.
  virtual bool IsBlendEnabled() const { return desc_.blend.renderTargets[0].blendEnable != 0; }

  Context* GetOwner() const { return owner_; }
  const RenderStateDesc& GetDesc() const { return desc_; }

 protected:
  Context* owner_;
  RenderStateDesc desc_;
};

}  // namespace brx
