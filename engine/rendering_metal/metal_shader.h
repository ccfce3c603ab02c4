#pragma once

#include <cstdint>
#include <vector>

#include "engine/rendering/shader.h"
#include "platform/mtl.h"

namespace brx {

class MetalRenderContext;
struct RenderEncoderState;

// Vertex-input semantic from a shader input name: the first of POSITION,
// COLOR, TEXCOORD, NORMAL, TANGENT, BLENDWEIGHT, BLENDINDEX, INSTANCE found
// in the name; the index is the digit right after the word (0 when the word
// ends the name or a non-digit follows). False when no word matches.
bool ParseVertexInputSemantic(const std::string& name, uint8_t* semantic, uint32_t* index);

class MetalShader : public Shader {
 public:
  MetalShader(Context* owner, MetalRenderContext* context, uint8_t stage, const std::string& name,
              const std::string& entryPoint);
  ~MetalShader() override;

  uint32_t Compile() override;
  uint32_t Bind(RenderEncoderState* render, const mtl::ComputeCommandEncoderPtr& compute);
  uint32_t ResolveBindings(const std::vector<mtl::Argument>& arguments);
  static constexpr uint32_t GetVertexBufferBaseIndex() { return mtl::kVertexBufferBaseIndex; }

  const mtl::FunctionPtr& GetFunction() const { return function_; }
  const mtl::ComputePipelineStatePtr& GetComputePipeline() const { return computePipeline_; }
  // Indexed by the input's location; inputs the shader does not declare have
  // semantic 0.
  const std::vector<uint8_t>& GetVertexSemantics() const { return semantics_; }
  const std::vector<uint32_t>& GetVertexSemanticIndices() const { return semanticIndices_; }
  const std::vector<uint64_t>& GetBindingIndices() const { return bindingIndices_; }

 private:
  MetalRenderContext* context_;
  mtl::FunctionPtr function_;
  std::vector<uint8_t> semantics_;
  std::vector<uint32_t> semanticIndices_;
  std::vector<uint64_t> bindingIndices_;
  uint8_t invariance_ = 0;
  mtl::ComputePipelineStatePtr computePipeline_;
};

}  // namespace brx
