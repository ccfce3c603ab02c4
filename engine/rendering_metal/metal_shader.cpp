/*
 * Compiles one shader from source and maps its named parameters to Metal argument indices. For a
 * compute shader, Compile also builds the pipeline and resolves the bindings from its reflection.
 * Vertex and pixel shaders get their reflection from a render pipeline, so MetalRenderState calls
 * ResolveBindings when it adopts one. Bind comes last: it checks that these steps are done and
 * sets the compute pipeline, while render pipelines are set by the render state.
 */
#include "engine/rendering_metal/metal_shader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "engine/rendering_metal/metal_render_context.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrShaderBindNotCompiled = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalShader, 27);
constexpr uint32_t kErrShaderBindNoRender = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalShader, 33);
constexpr uint32_t kErrShaderBindNoCompute = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalShader, 38);
constexpr uint32_t kErrShaderBindStage = MakeError(BRX_ERR_NOT_SUPPORT, src::kMetalShader, 41);
constexpr uint32_t kErrShaderBindUnresolved = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalShader, 45);
constexpr uint32_t kErrShaderEmptySource = MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 78);
constexpr uint32_t kErrShaderLibrary = MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 115);
constexpr uint32_t kErrShaderNoFunction = MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 127);
constexpr uint32_t kErrShaderNoVertexInputs = MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 138);
constexpr uint32_t kErrShaderUnknownSemantic = MakeError(BRX_ERR_NOT_SUPPORT, src::kMetalShader, 189);
constexpr uint32_t kErrShaderComputePipeline = MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 214);
constexpr uint32_t kErrShaderUnboundParameter = MakeError(BRX_ERR_INVALID_SHADER, src::kMetalShader, 247);

// Highest vertex-input location a shader may declare.
constexpr uint64_t kMaxVertexInputs = mtl::kMaxVertexAttributes;

mtl::ShaderStage PlatformStage(uint8_t stage) {
  switch (stage) {
    case SHADER_STAGE_VS: return mtl::ShaderStage::Vertex;
    case SHADER_STAGE_PS: return mtl::ShaderStage::Fragment;
    case SHADER_STAGE_CS: return mtl::ShaderStage::Compute;
    default: return mtl::ShaderStage::Unknown;
  }
}
}  // namespace

bool ParseVertexInputSemantic(const std::string& name, uint8_t* semantic, uint32_t* index) {
  static const struct {
    const char* word;
    uint8_t semantic;
  } kWords[] = {
      {"POSITION", VERTEX_SEMANTIC_POSITION},     {"COLOR", VERTEX_SEMANTIC_COLOR},
      {"TEXCOORD", VERTEX_SEMANTIC_TEXCOORD},     {"NORMAL", VERTEX_SEMANTIC_NORMAL},
      {"TANGENT", VERTEX_SEMANTIC_TANGENT},       {"BLENDWEIGHT", VERTEX_SEMANTIC_BLENDWEIGHT},
      {"BLENDINDEX", VERTEX_SEMANTIC_BLENDINDEX}, {"INSTANCE", VERTEX_SEMANTIC_INSTANCE},
  };
  // The order of the table decides, not the place in the name: "COLOR1_POSITION" gives POSITION
  // with index 0. In "in_TEXCOORD1" the word starts at 3 and ends before 11, where the digit gives
  // index 1. A single digit is read, so "TEXCOORD12" also gives 1. Without a match the outputs
  // stay untouched.
  for (const auto& w : kWords) {
    const size_t at = name.find(w.word);
    if (at == std::string::npos) continue;
    const size_t next = at + std::char_traits<char>::length(w.word);
    *semantic = w.semantic;
    // Only a digit counts as the set number; anything else means set 0.
    *index = (next < name.size() && std::isdigit(static_cast<unsigned char>(name[next])))
                 ? static_cast<uint32_t>(name[next] - '0')
                 : 0;
    return true;
  }
  return false;
}

MetalShader::MetalShader(Context* owner, MetalRenderContext* context, uint8_t stage, const std::string& name,
                         const std::string& entryPoint)
    : Shader(owner, stage, name, entryPoint), context_(context) {}

MetalShader::~MetalShader() = default;

// Returns at once when the shader is compiled with the current invariance flag. A changed flag
// forces a new compilation, which replaces the function and so makes the render states look for
// another pipeline.
uint32_t MetalShader::Compile() {
  const uint8_t invariance = context_ ? context_->GetInvariancePosition() : 0;
  if (invariance == invariance_ && compiled_) return 0;
  if (invariance != invariance_) {
    // Cleared before the work starts, so if the new compilation fails Bind refuses the shader and
    // the next Compile tries again.
    compiled_ = 0;
    invariance_ = invariance;
  }
  if (source_.empty()) return kErrShaderEmptySource;
  const mtl::DevicePtr device = context_ ? context_->GetDevice() : nullptr;
  if (!device) return kErrShaderLibrary;

  mtl::CompileOptions options;
  // Macro values are numbers: a value text that is not one becomes 0.
  for (const auto& [macro, value] : predefines_) {
    options.preprocessorMacros[macro] = std::to_string(std::atoi(value.c_str()));
  }
  options.stage = PlatformStage(stage_);
  // Passes that draw the same geometry need identical positions. Systems before 11.0 lack the
  // invariance option, so fast math is switched off there, since its reordering can change the
  // last bits of a result.
  if (invariance) {
    if (mtl::IsOperatingSystemAtLeastVersion({11, 0, 0})) {
      options.preserveInvariance = true;
    } else {
      options.fastMathEnabled = false;
    }
  }

  mtl::Error error;
  mtl::LibraryPtr library = device->newLibraryWithSource(source_, options, &error);
  if (!library) return kErrShaderLibrary;
  // The function is looked up under the entry point name with a 0 appended, so "main" is searched
  // as "main0".
  mtl::FunctionPtr function = library->newFunctionWithName(entryPoint_ + "0");
  if (!function) return kErrShaderNoFunction;

  if (stage_ == SHADER_STAGE_CS) {
    mtl::ComputePipelineReflection reflection;
    mtl::ComputePipelineStatePtr pipeline = device->newComputePipelineStateWithFunction(
        function, mtl::kPipelineOptionArgumentInfo | mtl::kPipelineOptionBufferTypeInfo, &reflection, &error);
    if (!pipeline) return kErrShaderComputePipeline;
    // A parameter missing from the reflection ends the compilation here, before the new pipeline
    // is stored.
    if (uint32_t err = ResolveBindings(reflection.arguments)) return err;
    computePipeline_ = pipeline;
  } else if (stage_ == SHADER_STAGE_VS) {
    const std::vector<mtl::VertexAttribute> inputs = function->vertexAttributes();
    if (inputs.empty()) return kErrShaderNoVertexInputs;
    // Sized by the highest location, so sparse locations keep their place.
    uint64_t count = 0;
    // Inputs at locations 0 and 3 give a count of 4, and slots 1 and 2 keep the value 0. The limit
    // is checked before the vectors are allocated.
    for (const auto& input : inputs) count = std::max(count, input.attributeIndex + 1);
    if (count > kMaxVertexInputs) return kErrShaderUnknownSemantic;
    std::vector<uint8_t> semantics(count, 0);
    std::vector<uint32_t> indices(count, 0);
    for (const auto& input : inputs) {
      uint8_t semantic = 0;
      uint32_t index = 0;
      if (!ParseVertexInputSemantic(input.name, &semantic, &index)) return kErrShaderUnknownSemantic;
      semantics[input.attributeIndex] = semantic;
      indices[input.attributeIndex] = index;
    }
    // The tables are replaced only after every input name was recognised, so a failure leaves the
    // previous ones whole.
    semantics_ = std::move(semantics);
    semanticIndices_ = std::move(indices);
  }
  function_ = std::move(function);
  // Set last, after every step that can fail.
  compiled_ = 1;
  return 0;
}

uint32_t MetalShader::Bind(RenderEncoderState* render, const mtl::ComputeCommandEncoderPtr& compute) {
  if (!compiled_) return kErrShaderBindNotCompiled;
  if (stage_ == SHADER_STAGE_VS || stage_ == SHADER_STAGE_PS) {
    if (!render || !render->encoder) return kErrShaderBindNoRender;
  } else if (stage_ == SHADER_STAGE_CS) {
    if (!compute) return kErrShaderBindNoCompute;
  } else {
    return kErrShaderBindStage;
  }
  // Differing sizes mean that the bindings were not resolved, or that resolving failed. A shader
  // without parameters passes, as both lists are empty.
  if (bindingIndices_.size() != parameterNames_.size()) return kErrShaderBindUnresolved;
  if (stage_ == SHADER_STAGE_CS) compute->setComputePipelineState(computePipeline_);
  return 0;
}

// Entry i of the result belongs to parameter i, whatever the order of the arguments: for
// parameters a and b, with b at index 0 and a at index 2, the result is 2, 0. Each call replaces
// the previous result, so the pipeline resolved last decides.
uint32_t MetalShader::ResolveBindings(const std::vector<mtl::Argument>& arguments) {
  bindingIndices_.assign(parameterNames_.size(), 0);
  for (size_t i = 0; i < parameterNames_.size(); ++i) {
    const std::string* name = parameterNames_[i];
    bool found = false;
    for (const mtl::Argument& arg : arguments) {
      // A null name matches nothing and so ends in the error below.
      if (name && arg.name == *name) {
        bindingIndices_[i] = arg.index;
        found = true;
        break;
      }
    }
    if (!found) {
      // Emptying the list makes its size differ from the parameter count, which is how Bind
      // recognises the failure.
      bindingIndices_.clear();
      return kErrShaderUnboundParameter;
    }
  }
  return 0;
}

}  // namespace brx
