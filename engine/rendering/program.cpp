#include "engine/rendering/program.h"

#include "engine/rendering/shader.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrProgramNullShader = MakeError(BRX_ERR_INVALID_ARG, src::kRenderingProgram, 10);
constexpr uint32_t kErrProgramBadStage = MakeError(BRX_ERR_INVALID_ARG, src::kRenderingProgram, 12);
}  // namespace

uint32_t Program::SetShader(Shader* shader) {
  if (!shader) return kErrProgramNullShader;
  const uint8_t stage = shader->GetStage();
  if (stage >= kShaderStageSlotCount) return kErrProgramBadStage;
  shaders_[stage] = shader;
  // The key hashes identities only (this program, its owner, the six stage
  // references and the previous key), laid out without padding so that no
  // indeterminate byte reaches the hash.
  uint64_t words[3 + kShaderStageSlotCount];
  words[0] = reinterpret_cast<uintptr_t>(this);
  words[1] = reinterpret_cast<uintptr_t>(owner_);
  for (uint32_t i = 0; i < kShaderStageSlotCount; ++i) {
    words[2 + i] = reinterpret_cast<uintptr_t>(shaders_[i]);
  }
  words[2 + kShaderStageSlotCount] = key_;
  key_ = HashBytes(words, sizeof(words));
  return 0;
}

}  // namespace brx
