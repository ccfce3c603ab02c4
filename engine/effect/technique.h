#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/effect/parameter.h"
#include "engine/rendering/render_types.h"
#include "engine/util/string_util.h"

namespace brx {

class Context;
class MetaShaderResource;
class Mesh;
class Program;
class RenderContext;
class RenderState;
class RenderBuffer;
class ShaderResource;
class Technique;
class Texture;

// Ordered (name, value) switches that select a shader permutation.
using PredefineList = std::vector<std::pair<std::string, std::string>>;
const PredefineList& EmptyPredefineList();

// Stands for one predefine list at a call site of Technique::GetVariantByCode.
struct VariantCode {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const VariantCode& o) const { return high == o.high && low == o.low; }
};

struct PredefineDecl {
  std::string name;
  std::vector<std::string> candidateValues;
};

// "_" and the lower-case hexadecimal hash of the values in name order
// (a later pair of one name replaces an earlier one); "" for an empty list.
std::string BuildPredefineKey(const PredefineList& list);
// One pair per declaration, valued by the first supplied pair of its name;
// false (and out cleared) when a declaration has no supplied value.
bool FilterPredefines(const std::vector<PredefineDecl>& declarations, const PredefineList& supplied,
                      PredefineList& out);
// The supplied values of declared specialisation switches, in declaration
// order; a switch that is not supplied is left out. False (and out cleared)
// when a supplied value is not one of its candidates, since the values end
// up in shader source text.
bool FilterSpecializations(const std::vector<PredefineDecl>& declarations, const PredefineList& supplied,
                           PredefineList& out);

// One compiled permutation of a technique: its program, the reflected
// parameters of all its stages and its pipeline states. Owned by its
// technique; callers keep raw pointers.
class TechniqueVariant {
 public:
  TechniqueVariant(Context* context, Technique* technique);
  ~TechniqueVariant();

  TechniqueVariant(const TechniqueVariant&) = delete;
  TechniqueVariant& operator=(const TechniqueVariant&) = delete;

  uint32_t Init();
  std::shared_ptr<RenderState>& GetRenderState();
  uint32_t Draw(const std::shared_ptr<Mesh>& mesh);
  // The state Draw gives `mesh` when it has none of its own (its base state
  // with the mesh's culling, and the winding of a mirrored or plain draw);
  // the mesh's own state when it has one.
  std::shared_ptr<RenderState> DrawState(const std::shared_ptr<Mesh>& mesh, bool mirrored);
  // The render context's code for the dispatch (0 when it ran; 0 too
  // without a render context, as for Draw).
  uint32_t Dispatch(uint32_t x, uint32_t y, uint32_t z);
  uint32_t BindParameters();
  void UnbindTextures();

  // Value setters by parameter name; names the variant lacks are ignored.
  bool HasParameter(std::string_view name) const { return parameters_.count(name) != 0; }
  void SetTexture(std::string_view name, const std::shared_ptr<Texture>& texture);
  void SetBuffer(std::string_view name, const std::shared_ptr<RenderBuffer>& buffer);
  EffectParameter* FindParameter(std::string_view name);

  Context* GetContext() const { return context_; }
  Technique* GetTechnique() const { return technique_; }
  const std::string& GetKey() const { return key_; }
  void SetKey(const std::string& key) { key_ = key; }
  RenderStateDesc& GetRenderStateDesc() { return desc_; }
  std::shared_ptr<ShaderResource>* GetShaderResources() { return shaderResources_; }
  // Per stage: the specialisation switches its shader is built with.
  PredefineList* GetSpecializations() { return specializations_; }
  const std::shared_ptr<Program>& GetProgram() const { return program_; }
  StringKeyMap<EffectParameter>& GetParameters() { return parameters_; }

 private:
  uint32_t BuildParameters();
  std::shared_ptr<RenderState>& GetMaterialBlendedState(bool doubleSided);
  // The plain or material-blended state `mesh` draws on, and the mesh's own
  // state made from it.
  std::shared_ptr<RenderState> BaseState(const std::shared_ptr<Mesh>& mesh);
  static std::shared_ptr<RenderState> MeshState(RenderContext& rc, const std::shared_ptr<Mesh>& mesh,
                                                const RenderState& base, bool mirrored);
  void RenumberBindings();

  Context* context_;      // outlives every variant
  Technique* technique_;  // owns this variant
  std::string key_;
  RenderStateDesc desc_;
  std::shared_ptr<RenderState> plainState_;
  std::shared_ptr<RenderState> blendedState_;
  StringKeyMap<EffectParameter> parameters_;
  std::shared_ptr<ShaderResource> shaderResources_[kShaderStageSlotCount];
  PredefineList specializations_[kShaderStageSlotCount];
  std::shared_ptr<Program> program_;
  uint8_t bindingsRenumbered_ = 0;
};

// A named set of stage shaders with a pipeline description and a cache of
// the variants asked of it.
class Technique {
 public:
  explicit Technique(Context* context);
  ~Technique();

  Technique(const Technique&) = delete;
  Technique& operator=(const Technique&) = delete;

  uint32_t LoadShaderMeta();
  TechniqueVariant* GetVariantWithRenderState(const PredefineList& supplied, const RenderStateDesc& desc);
  TechniqueVariant* GetVariant(const PredefineList& supplied) { return GetVariantWithRenderState(supplied, desc_); }
  TechniqueVariant* GetDefaultVariant() { return GetVariant(EmptyPredefineList()); }
  // GetVariant for a caller that stands for its switches with a code (the
  // same code always for the same list): a variant found by the code before,
  // for the same description, is handed out without making the list or its
  // key; otherwise makeList() gives the list.
  template <typename MakeList>
  TechniqueVariant* GetVariantByCode(const VariantCode& code, MakeList&& makeList);

  Context* GetContext() const { return context_; }
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  RenderStateDesc& GetRenderStateDesc() { return desc_; }
  void SetStageShaderName(uint8_t stage, const std::string& name);
  const std::string& GetStageShaderName(uint8_t stage) const;
  bool HasStage(uint8_t stage) const;
  const std::vector<PredefineDecl>& GetPredefineUnion() const { return union_; }
  const std::vector<PredefineDecl>& GetSpecializationUnion() const { return specializationUnion_; }
  const std::shared_ptr<MetaShaderResource>& GetMeta(uint8_t stage) const { return meta_[stage]; }
  size_t GetVariantCount() const { return variants_.size(); }

 private:
  Context* context_;  // outlives every technique
  std::string name_;
  std::vector<PredefineDecl> union_;
  std::vector<PredefineDecl> specializationUnion_;
  RenderStateDesc desc_;
  std::string stageNames_[kShaderStageSlotCount];
  std::shared_ptr<MetaShaderResource> meta_[kShaderStageSlotCount];
  std::unordered_map<std::string, std::unique_ptr<TechniqueVariant>> variants_;
  struct CodedVariant {
    VariantCode code;
    uint64_t descHash = 0;
    TechniqueVariant* variant = nullptr;
  };
  std::vector<CodedVariant> coded_;
};

template <typename MakeList>
TechniqueVariant* Technique::GetVariantByCode(const VariantCode& code, MakeList&& makeList) {
  const uint64_t descHash = HashRenderStateDesc(desc_);
  for (const CodedVariant& c : coded_) {
    if (c.code == code && c.descHash == descHash) return c.variant;
  }
  TechniqueVariant* variant = GetVariant(makeList());
  if (variant) {
    try {
      coded_.push_back({code, descHash, variant});
    } catch (const std::bad_alloc&) {
      // Not remembered: the next call makes the list again.
    }
  }
  return variant;
}

}  // namespace brx
