#pragma once

#include "engine/rendering/program.h"
#include "platform/mtl.h"

namespace brx {

class MetalShader;
struct RenderEncoderState;

class MetalProgram : public Program {
 public:
  explicit MetalProgram(Context* owner) : Program(owner) {}

  // Compiles every present stage in stage order; first failure returned.
  uint32_t Compile();
  uint32_t BindGraphics(RenderEncoderState* render);
  uint32_t BindCompute(const mtl::ComputeCommandEncoderPtr& compute);

  MetalShader* GetMetalShader(uint8_t stage) const;
};

}  // namespace brx
