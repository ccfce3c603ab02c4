/*
 * Turns a technique's stage shaders into variants that can be drawn or dispatched. LoadShaderMeta
 * comes first, since it gathers the switches that GetVariantWithRenderState filters the caller's
 * list by. That method makes a key from the filtered switches and the render state, and returns
 * the cached variant or builds one from the stages' shader resources. Parameters are then set by
 * name, and Draw or Dispatch binds them, runs the program and unbinds the textures. The
 * technique's map keeps each variant it stores, so the raw pointers handed out last as long as the
 * technique.
 */
#include "engine/effect/technique.h"

#include <map>
#include <new>

#include "engine/effect/effect.h"
#include "engine/kernel/context.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/program.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/render_state.h"
#include "engine/rendering/shader.h"
#include "engine/resource/resource_mgr.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

constexpr uint32_t kErrMetaMissing = MakeError(BRX_ERR_INVALID_ARG, src::kEffectTechnique, 30);
constexpr uint32_t kErrResourceType = MakeError(BRX_ERR_INVALID_ARG, src::kEffectTechnique, 247);

constexpr uint32_t kRenderApiGles = 5;

}  // namespace

const PredefineList& EmptyPredefineList() {
  static const PredefineList empty;
  return empty;
}

std::string BuildPredefineKey(const PredefineList& list) {
  if (list.empty()) return std::string();
  // The map makes the key independent of list order: {B=2, A=1} and {A=1, B=2} both hash '1' and
  // then '2'.
  std::map<std::string, std::string> ordered;
  for (const auto& [name, value] : list) ordered[name] = value;
  uint64_t seed = 0;
  for (const auto& entry : ordered) {
    for (char c : entry.second) {
      // Going through int8_t gives the same hash whether plain char is signed or not: byte 0x80
      // always becomes 0xFFFFFFFFFFFFFF80. The key is part of the name shader resources are looked
      // up by, so it must not vary by platform.
      const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
      seed = HashCombine(seed, v);
    }
  }
  char buffer[128];
  if (FormatBounded(buffer, sizeof(buffer), "_%zx", static_cast<size_t>(seed)) < 0) return std::string();
  return buffer;
}

bool FilterPredefines(const std::vector<PredefineDecl>& declarations, const PredefineList& supplied,
                      PredefineList& out) {
  out.clear();
  // Output follows declaration order and undeclared names are dropped: with A and B declared, C=1,
  // B=2, A=3 gives A=3, B=2.
  for (const PredefineDecl& decl : declarations) {
    const std::pair<std::string, std::string>* found = nullptr;
    for (const auto& pair : supplied) {
      if (pair.first == decl.name) {
        found = &pair;
        break;
      }
    }
    if (found == nullptr) {
      out.clear();
      return false;
    }
    out.emplace_back(decl.name, found->second);
  }
  return true;
}

bool FilterSpecializations(const std::vector<PredefineDecl>& declarations, const PredefineList& supplied,
                           PredefineList& out) {
  out.clear();
  for (const PredefineDecl& decl : declarations) {
    for (const auto& pair : supplied) {
      if (pair.first != decl.name) continue;
      bool candidate = false;
      // With candidates 4 and 8, a supplied 16 rejects the whole list. A declaration without
      // candidates rejects whatever is supplied for it.
      for (const std::string& v : decl.candidateValues) candidate = candidate || v == pair.second;
      if (!candidate) {
        out.clear();
        return false;
      }
      out.push_back(pair);
      break;
    }
  }
  return true;
}

namespace {

// Appended to a variant's cache key; empty without specialisations, so such
// keys stay as they were.
std::string SpecializationKey(const PredefineList& specializations) {
  std::string key;
  for (const auto& [name, value] : specializations) key.append(";").append(name).append("=").append(value);
  return key;
}

void AddUnique(std::vector<PredefineDecl>& to, const std::vector<PredefineDecl>& from) {
  for (const PredefineDecl& decl : from) {
    bool seen = false;
    // The first declaration of a name stays, with its candidate values; later ones are dropped,
    // also when both come from the same list.
    for (const PredefineDecl& u : to) seen = seen || u.name == decl.name;
    if (!seen) to.push_back(decl);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Technique::Technique(Context* context) : context_(context) { InitRenderStateDesc(&desc_); }
Technique::~Technique() = default;

void Technique::SetStageShaderName(uint8_t stage, const std::string& name) {
  // A stage outside the slots is ignored here, and reads back as an empty name.
  if (stage < kShaderStageSlotCount) stageNames_[stage] = name;
}

const std::string& Technique::GetStageShaderName(uint8_t stage) const {
  static const std::string none;
  return stage < kShaderStageSlotCount ? stageNames_[stage] : none;
}

bool Technique::HasStage(uint8_t stage) const { return stage < kShaderStageSlotCount && !stageNames_[stage].empty(); }

uint32_t Technique::LoadShaderMeta() {
  // A code stands for a choice made under the old declarations, so the coded entries go. The
  // variants themselves stay, which keeps pointers already handed out valid.
  coded_.clear();
  for (auto& m : meta_) m.reset();
  union_.clear();
  specializationUnion_.clear();
  ResourceMgr* manager = context_ ? context_->GetResourceMgr() : nullptr;
  for (uint8_t s = 0; s < kShaderStageSlotCount; ++s) {
    if (stageNames_[s].empty()) continue;
    std::shared_ptr<MetaShaderResource> meta = manager ? manager->GetMetaShaderResource(stageNames_[s]) : nullptr;
    // A named stage without metadata stops the load, with the stages before it already filled in.
    if (!meta) return kErrMetaMissing;
    meta_[s] = meta;
    AddUnique(union_, meta->GetPredefines());
    AddUnique(specializationUnion_, meta->GetSpecializations());
  }
  return 0;
}

TechniqueVariant* Technique::GetVariantWithRenderState(const PredefineList& supplied, const RenderStateDesc& desc) {
  // Callers see one kind of failure: standard exceptions, such as a failed allocation, become null
  // like a missing switch or resource.
  try {
    PredefineList filtered;
    if (!FilterPredefines(union_, supplied, filtered)) return nullptr;
    PredefineList specialized;
    if (!FilterSpecializations(specializationUnion_, supplied, specialized)) return nullptr;
    // A technique "Blur" without predefines, with state hash 7 and the specialisation SIZE=8, gets
    // the key "Blur_7;SIZE=8".
    const std::string key = name_ + BuildPredefineKey(filtered) + "_" + std::to_string(HashRenderStateDesc(desc)) +
                            SpecializationKey(specialized);
    auto it = variants_.find(key);
    if (it != variants_.end()) return it->second.get();

    auto variant = std::make_unique<TechniqueVariant>(context_, this);
    variant->SetKey(key);
    ResourceMgr* manager = context_ ? context_->GetResourceMgr() : nullptr;
    for (uint8_t s = 0; s < kShaderStageSlotCount; ++s) {
      if (!meta_[s]) continue;
      PredefineList stageFiltered;
      // Each stage is filtered by its own declarations, so its permutation name holds only
      // switches it knows. Two variants that differ in a pixel shader switch ask for the same
      // vertex shader resource.
      if (!FilterPredefines(meta_[s]->GetPredefines(), supplied, stageFiltered)) return nullptr;
      const std::string permutation = meta_[s]->name + BuildPredefineKey(stageFiltered);
      std::shared_ptr<ShaderResource> resource = manager ? manager->GetShaderResource(permutation) : nullptr;
      if (!resource) return nullptr;
      variant->GetShaderResources()[s] = resource;
      FilterSpecializations(meta_[s]->GetSpecializations(), supplied, variant->GetSpecializations()[s]);
    }
    variant->GetRenderStateDesc() = desc;
    // Init runs before the variant is stored, so a failure leaves nothing in the cache and the
    // next call tries again.
    if (variant->Init() != 0) return nullptr;
    // Taken before the move below empties the unique_ptr.
    TechniqueVariant* raw = variant.get();
    variants_.emplace(key, std::move(variant));
    return raw;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------------------

TechniqueVariant::TechniqueVariant(Context* context, Technique* technique) : context_(context), technique_(technique) {
  InitRenderStateDesc(&desc_);
  parameters_.max_load_factor(1.0f);
}

TechniqueVariant::~TechniqueVariant() = default;

uint32_t TechniqueVariant::BuildParameters() {
  for (uint8_t s = 0; s < kShaderStageSlotCount; ++s) {
    if (!shaderResources_[s]) continue;
    for (const ShaderReflectResource& r : shaderResources_[s]->GetReflection().resources) {
      auto it = parameters_.find(r.name);
      // Stages that use the same name share one parameter, and a later stage adds only its
      // binding. With "GlobalParams" at 0 in the vertex and 2 in the pixel shader, one entry holds
      // both; its type and other names come from the first stage.
      if (it != parameters_.end()) {
        it->second.binding[s] = r.binding;
        continue;
      }
      if (r.type > 6) return kErrResourceType;
      EffectParameter& p = parameters_[r.name];
      p.name = r.name;
      p.fallbackName = r.fallbackName;
      p.type = EffectParameterTypeOf(r.type);
      p.binding[s] = r.binding;
      if (p.type == EFFECT_PARAM_TEXTURE_SAMPLER) {
        p.textureName = r.textureName;
        p.samplerName = r.samplerName;
      }
      // Done last, when the type and names are filled in.
      EffectParameter::CreateVariable(p);
    }
  }
  return 0;
}

uint32_t TechniqueVariant::Init() {
  // Only this step can make Init fail. Without a render context program_ stays null and Init still
  // returns 0.
  const uint32_t err = BuildParameters();
  if (err != 0) return err;
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  Effect* effect = context_ ? context_->GetEffect() : nullptr;
  if (rc) program_ = rc->CreateProgram();
  for (uint8_t s = 0; s < kShaderStageSlotCount; ++s) {
    if (!shaderResources_[s] || !effect) continue;
    std::shared_ptr<Shader> shader = effect->GetShader(s, shaderResources_[s], specializations_[s]);
    if (shader && program_) program_->SetShader(shader.get());
  }
  return 0;
}

std::shared_ptr<RenderState>& TechniqueVariant::GetRenderState() {
  // Made on first use and then kept, so later changes to desc_ do not reach it. While there is no
  // render context it stays null and the next call tries again.
  if (!plainState_ && context_ && context_->GetRenderContext()) {
    plainState_ = context_->GetRenderContext()->GetRenderState(desc_);
  }
  return plainState_;
}

std::shared_ptr<RenderState>& TechniqueVariant::GetMaterialBlendedState(bool doubleSided) {
  if (!blendedState_ && context_ && context_->GetRenderContext()) {
    // Works on a copy, so the plain state made from desc_ is not affected.
    RenderStateDesc d = desc_;
    d.rasterizer.frontCounterClockwise = 1;
    if (!doubleSided && d.rasterizer.cullMode == CULL_NONE) d.rasterizer.cullMode = CULL_BACK;
    // A blended surface must not hide what is drawn later behind it.
    d.depthStencil.depthWrite = 0;
    RenderTargetBlendDesc& rt = d.blend.renderTargets[0];
    rt.blendEnable = 1;
    // A source alpha of 0.25 gives a quarter of the source colour plus three quarters of the
    // target's, while the alphas are added: 0.25 over 0.5 gives 0.75.
    rt.srcBlend = BLEND_SRC_ALPHA;
    rt.destBlend = BLEND_INV_SRC_ALPHA;
    rt.blendOp = BLEND_OP_ADD;
    rt.srcBlendAlpha = BLEND_ONE;
    rt.destBlendAlpha = BLEND_ONE;
    rt.blendOpAlpha = BLEND_OP_ADD;
    blendedState_ = context_->GetRenderContext()->GetRenderState(d);
  }
  return blendedState_;
}

std::shared_ptr<RenderState> TechniqueVariant::BaseState(const std::shared_ptr<Mesh>& mesh) {
  const std::shared_ptr<Material>& material = mesh->GetMaterial();
  // Masked materials are drawn like opaque ones: the shader cuts them and
  // they write depth.
  const bool blended = context_->IsPerMaterialPipeline() && material && material->alphaMode == 2;
  // Blending needs the per-material pipeline, a material and the alpha mode tested above;
  // everything else draws on the plain state.
  return blended ? GetMaterialBlendedState(material->doubleSided != 0) : GetRenderState();
}

std::shared_ptr<RenderState> TechniqueVariant::MeshState(RenderContext& rc, const std::shared_ptr<Mesh>& mesh,
                                                         const RenderState& base, bool mirrored) {
  const std::shared_ptr<Material>& material = mesh->GetMaterial();
  RenderStateDesc d = base.GetDesc();
  // Culling and winding always come from the mesh and replace what the base state holds; the rest
  // passes through. A mesh without a material is drawn from both sides.
  d.rasterizer.cullMode = (!material || material->doubleSided) ? CULL_NONE : CULL_BACK;
  // Mirroring reverses the winding of the triangles, so the front face is reversed too and culling
  // keeps removing the same side.
  d.rasterizer.frontCounterClockwise = mirrored ? 1 : 0;
  return rc.GetRenderState(d);
}

// Finds the state as Draw does but does not store it on the mesh, and takes the mirroring from the
// caller.
std::shared_ptr<RenderState> TechniqueVariant::DrawState(const std::shared_ptr<Mesh>& mesh, bool mirrored) {
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  if (!rc || !mesh) return nullptr;
  if (mesh->GetCurrentRenderState()) return mesh->GetCurrentRenderState();
  const std::shared_ptr<RenderState> base = BaseState(mesh);
  return base ? MeshState(*rc, mesh, *base, mirrored) : nullptr;
}

uint32_t TechniqueVariant::Draw(const std::shared_ptr<Mesh>& mesh) {
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  // A null mesh still goes to the render context, but without parameters being bound; without a
  // render context nothing runs and the result is 0.
  if (!rc || !mesh) return rc ? rc->Draw(program_.get(), mesh) : 0;
  const std::shared_ptr<RenderState> base = BaseState(mesh);
  // A state already on the mesh wins, such as the one PostProcess::Draw sets. A derived one is
  // stored there, and later draws of the mesh find it.
  if (!mesh->GetCurrentRenderState() && base) {
    mesh->SetCurrentRenderState(MeshState(*rc, mesh, *base, mesh->IsMirrored()));
  }
  // Done once per variant, before BindParameters runs for this draw.
  if (context_->GetRenderApi() == kRenderApiGles && !bindingsRenumbered_) {
    RenumberBindings();
    bindingsRenumbered_ = 1;
  }
  rc->BindProgram(program_.get());
  BindParameters();
  const uint32_t result = rc->Draw(program_.get(), mesh);
  // A texture read here may be the target of a later pass, so none is left bound.
  UnbindTextures();
  return result;
}

uint32_t TechniqueVariant::Dispatch(uint32_t x, uint32_t y, uint32_t z) {
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  if (!rc) return 0;
  BindParameters();
  const uint32_t result = rc->Dispatch(program_.get(), x, y, z);
  UnbindTextures();
  return result;
}

void TechniqueVariant::RenumberBindings() {
  uint32_t textureSamplers = 0;
  uint32_t constantBuffers = 0;
  for (auto& [name, p] : parameters_) {
    // Combined texture samplers and constant buffers are numbered separately, each from 0; other
    // kinds keep their reflected bindings.
    uint32_t* counter = p.type == EFFECT_PARAM_TEXTURE_SAMPLER   ? &textureSamplers
                        : p.type == EFFECT_PARAM_CONSTANT_BUFFER ? &constantBuffers
                                                                 : nullptr;
    if (!counter) continue;
    for (uint32_t& b : p.binding) {
      // Each stage slot in use takes its own number: a sampler used in two stages gets 0 and 1,
      // and the next sampler starts at 2. Unused slots keep their marker.
      if (b != kUnusedBinding) b = (*counter)++;
    }
  }
}

EffectParameter* TechniqueVariant::FindParameter(std::string_view name) {
  auto it = parameters_.find(name);
  return it == parameters_.end() ? nullptr : &it->second;
}

void TechniqueVariant::SetTexture(std::string_view name, const std::shared_ptr<Texture>& texture) {
  EffectParameter* p = FindParameter(name);
  // A parameter can exist without a variable, so both are tested before the value is set.
  if (p && p->variable) p->variable->SetTexture(texture);
}

void TechniqueVariant::SetBuffer(std::string_view name, const std::shared_ptr<RenderBuffer>& buffer) {
  EffectParameter* p = FindParameter(name);
  if (p && p->variable) p->variable->SetRenderBuffer(buffer);
}

}  // namespace brx
