/*
 * Keeps the built-in techniques by name and creates the shaders and fallback resources they draw
 * with. Init fills the registry through CreateTechnique, and GetTechniqueVariant looks a technique
 * up and asks it for the variant matching a list of switches. GetShader turns a shader resource
 * plus switches into a shader, at most one per distinct key. The fallback buffer and texture are
 * made on first request, so they need a render context only then.
 */
#include "engine/effect/effect.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/kernel/context.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/shader.h"
#include "engine/rendering/texture.h"
#include "engine/resource/resource_mgr.h"

namespace brx {
namespace {

// The largest block a built-in shader declares ("joints": 600 matrices).
constexpr uint32_t kDummyBufferSize = 38400;

}  // namespace

Effect::Effect(Context* context) : context_(context) {
  shaders_.max_load_factor(1.0f);
  techniques_.max_load_factor(1.0f);
}

Effect::~Effect() = default;

// Callers find techniques by these exact strings, such as "RGBAToAI420" and "RGBA", so renaming
// one makes its lookups return null. The compute technique takes no render state. The three RGBA
// variants share a pixel shader and differ only in the vertex shader.
uint32_t Effect::Init() {
  const RenderStateDesc noDepth = GetNoDepthRenderStateDesc();
  const RenderStateDesc noDepthNoBlend = GetNoDepthNoBlendRenderStateDesc();
  const RenderStateDesc defaults = GetDefaultRenderStateDesc();
  CreateTechnique("ColorReplace", &noDepth, "PostProcessVS", "ColorReplacePS", nullptr);
  CreateTechnique("RGBAToAI420", nullptr, nullptr, nullptr, "RGBAToAI420CS");
  CreateTechnique("ForwardRenderingCommon", &defaults, "MeshRenderingVS", "ForwardRenderingCommonPS", nullptr);
  CreateTechnique("ToneMapping", &noDepth, "PostProcessVS", "ToneMappingPS", nullptr);
  CreateTechnique("Color", &noDepthNoBlend, "Sprite2DVS", "ColorSpaceCvt_ColorPS", nullptr);
  CreateTechnique("AI420", &noDepthNoBlend, "Sprite2DVS", "ColorSpaceCvt_AI420PS", nullptr);
  CreateTechnique("RGBA", &noDepthNoBlend, "Sprite2DVS", "ColorSpaceCvt_RGBAPS", nullptr);
  CreateTechnique("RGBA_NDC", &noDepthNoBlend, "Sprite2D_NDCVS", "ColorSpaceCvt_RGBAPS", nullptr);
  CreateTechnique("RGBAVFlip", &noDepthNoBlend, "Sprite2D_VFlipVS", "ColorSpaceCvt_RGBAPS", nullptr);
  return 0;
}

void Effect::CreateTechnique(const std::string& name, const RenderStateDesc* preset, const char* vs, const char* ps,
                             const char* cs) {
  try {
    auto technique = std::make_unique<Technique>(context_);
    technique->SetName(name);
    if (preset) technique->GetRenderStateDesc() = *preset;
    if (vs) technique->SetStageShaderName(SHADER_STAGE_VS, vs);
    if (ps) technique->SetStageShaderName(SHADER_STAGE_PS, ps);
    if (cs) technique->SetStageShaderName(SHADER_STAGE_CS, cs);
    // Stored only after its meta has loaded, so a failure leaves the registry as it was.
    // Registering an existing name destroys the old technique, along with the target of any
    // pointer FindTechnique gave out for it.
    if (technique->LoadShaderMeta() != 0) return;
    techniques_[name] = std::move(technique);
  } catch (const std::exception&) {
  }
}

// The registry keeps ownership; the result is null for an unknown name.
Technique* Effect::FindTechnique(std::string_view name) {
  auto it = techniques_.find(name);
  return it == techniques_.end() ? nullptr : it->second.get();
}

TechniqueVariant* Effect::GetTechniqueVariant(const std::string& technique, const PredefineList& predefines) {
  Technique* t = FindTechnique(technique);
  return t ? t->GetVariant(predefines) : nullptr;
}

namespace {

// The source with one #define line per switch after its #version line (at
// the top when it has none).
std::string SpecializedSource(const char* source, size_t length, const PredefineList& specializations) {
  std::string text(source, length);
  std::string defines;
  for (const auto& [name, value] : specializations)
    defines.append("#define ").append(name).append(" ").append(value).append("\n");
  // GLSL wants #version ahead of everything but comments and blank space, so the defines go on the
  // line after it. With RGB_TO_SRGB set to 1, "#version", "main" lines become "#version", "#define
  // RGB_TO_SRGB 1", "main".
  size_t at = 0;
  if (text.compare(0, 8, "#version") == 0) {
    const size_t eol = text.find('\n');
    at = eol == std::string::npos ? text.size() : eol + 1;
    // A #version line without a line end needs one first, or the first #define would be joined to
    // it.
    if (eol == std::string::npos) defines.insert(0, "\n");
  }
  text.insert(at, defines);
  return text;
}

}  // namespace

std::shared_ptr<Shader> Effect::GetShader(uint8_t stage, const std::shared_ptr<ShaderResource>& resource,
                                          const PredefineList& specializations) {
  if (!resource) return nullptr;
  try {
    std::string name = resource->name;
    // Builds keys such as "name;RGB_TO_SRGB=1;SOURCE_SRGB_BYTES=1". The order of the switches
    // counts, so the same set in another order is a separate shader. The stage is not part of the
    // key, so a resource name must stand for one stage.
    for (const auto& [switchName, value] : specializations)
      name.append(";").append(switchName).append("=").append(value);
    auto it = shaders_.find(name);
    if (it != shaders_.end()) return it->second;
    RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
    if (!rc) return nullptr;
    const ShaderReflection& reflect = resource->GetReflection();
    std::shared_ptr<Shader> shader = rc->CreateShader(stage, name, reflect.entryPoint, std::string());
    if (!shader) return nullptr;
    // Dispatch counts are worked out from the group size, so a compute shader gets it from the
    // reflection data here.
    if (shader->GetStage() == SHADER_STAGE_CS) {
      shader->SetThreadGroupSize(reflect.blockSize[0], reflect.blockSize[1], reflect.blockSize[2]);
    }
    if (reflect.codeType == 1) shader->SetCodeType(1);
    if (specializations.empty()) {
      shader->SetSource(resource->GetSource(), static_cast<int64_t>(resource->GetSourceLength()));
    } else {
      const std::string text = SpecializedSource(resource->GetSource(), resource->GetSourceLength(), specializations);
      shader->SetSource(text.data(), static_cast<int64_t>(text.size()));
    }
    // Cached only once its source is set, so a failed attempt is not remembered and the next call
    // tries again.
    shaders_.emplace(name, shader);
    return shader;
  } catch (const std::exception&) {
    return nullptr;
  }
}

const std::shared_ptr<RenderBuffer>& Effect::GetDummyBuffer() {
  // A failed creation leaves the member null, so a later call tries again. The returned reference
  // is to the member itself.
  if (!dummyBuffer_ && context_ && context_->GetRenderContext()) {
    try {
      std::vector<uint8_t> zeros(kDummyBufferSize, 0);
      ResourceData data;
      data.data = zeros.data();
      data.size = kDummyBufferSize;
      // A structured buffer serves both as a uniform block and as a
      // read-only storage buffer.
      dummyBuffer_ = context_->GetRenderContext()->CreateStructuredBuffer(kDummyBufferSize, 0, &data);
    } catch (const std::exception&) {
    }
  }
  return dummyBuffer_;
}

const std::shared_ptr<Texture>& Effect::GetDummyTexture() {
  if (!dummyTexture_ && context_ && context_->GetRenderContext()) {
    TextureDesc desc;
    desc.type = TEXTURE_TYPE_2D;
    desc.width = 1;
    desc.height = 1;
    desc.format = PIXEL_FORMAT_RGBA8_UNORM;
    desc.usage = USAGE_SHADER_READ;
    // One RGBA8 texel of zeros, transparent black; its 4 bytes are both the data size and the
    // slice pitch.
    const uint8_t zero[4] = {0, 0, 0, 0};
    ResourceData data;
    data.data = zero;
    data.size = 4;
    data.slicePitch = 4;
    dummyTexture_ = context_->GetRenderContext()->CreateTexture(&desc, &data, 1);
  }
  return dummyTexture_;
}

}  // namespace brx
