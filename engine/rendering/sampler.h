/*
 * Pairs a copy of a sampler description with its context, as a non-copyable base class.
 */
#pragma once

#include "engine/rendering/render_types.h"

namespace brx {

class Context;

class Sampler {
 public:
  Sampler(Context* owner, const SamplerDesc& desc) : owner_(owner), desc_(desc) {}
  virtual ~Sampler() = default;

  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  Context* GetOwner() const { return owner_; }
  const SamplerDesc& GetDesc() const { return desc_; }

 protected:
  // Not owned: the destructor leaves it alone.
  Context* owner_;
  SamplerDesc desc_;
};

}  // namespace brx
