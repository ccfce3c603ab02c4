#pragma once

#include <cstdint>

#include "engine/rendering/render_types.h"

namespace brx {

class Context;
class Shader;

// The stage shaders of one technique permutation. The shaders are owned by
// the technique registry's shader cache; the program only points at them.
class Program {
 public:
  explicit Program(Context* owner) : owner_(owner) {}
  virtual ~Program() = default;

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Puts the shader into the slot of its stage and recomputes the key.
  uint32_t SetShader(Shader* shader);
  Shader* GetShader(uint8_t stage) const { return stage < kShaderStageSlotCount ? shaders_[stage] : nullptr; }
  // Differs between programs and changes whenever a stage changes; part of
  // the pipeline cache key.
  uint64_t GetKey() const { return key_; }
  Context* GetOwner() const { return owner_; }

 protected:
  Context* owner_;
  Shader* shaders_[kShaderStageSlotCount] = {};
  uint64_t key_ = 0;
};

}  // namespace brx
