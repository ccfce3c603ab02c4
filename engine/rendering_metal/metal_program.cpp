#include "engine/rendering_metal/metal_program.h"

#include "engine/rendering_metal/metal_render_context.h"
#include "engine/rendering_metal/metal_shader.h"

namespace brx {

MetalShader* MetalProgram::GetMetalShader(uint8_t stage) const {
  // Every shader a program holds comes from the render context that made the
  // program, so it is a Metal shader.
  return static_cast<MetalShader*>(GetShader(stage));
}

uint32_t MetalProgram::Compile() {
  for (uint8_t stage = 0; stage < kShaderStageSlotCount; ++stage) {
    if (Shader* shader = shaders_[stage]) {
      if (uint32_t err = shader->Compile()) return err;
    }
  }
  return 0;
}

uint32_t MetalProgram::BindGraphics(RenderEncoderState* render) {
  for (uint8_t stage = 0; stage < kShaderStageSlotCount; ++stage) {
    if (stage == SHADER_STAGE_CS || !shaders_[stage]) continue;
    if (uint32_t err = GetMetalShader(stage)->Bind(render, nullptr)) return err;
  }
  return 0;
}

uint32_t MetalProgram::BindCompute(const mtl::ComputeCommandEncoderPtr& compute) {
  if (!shaders_[SHADER_STAGE_CS]) return 0;
  return GetMetalShader(SHADER_STAGE_CS)->Bind(nullptr, compute);
}

}  // namespace brx
