#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/effect/technique.h"
#include "engine/util/resource.h"

namespace brx {

class Context;
class ResourceMgr;

// One reflected resource of a shader permutation.
struct ShaderReflectResource {
  uint8_t type = 0;
  std::string name;
  uint32_t binding = 0;
  uint32_t bindCount = 0;
  uint32_t size = 0;
  std::string fallbackName;
  std::string samplerName;
  std::string textureName;
};

struct ShaderReflectVarying {
  std::string semantic;
  uint32_t semanticIndex = 0;
  uint32_t location = 0;
};

struct ShaderReflection {
  uint8_t codeType = 0;
  std::string stage;
  std::string entryPoint;
  std::vector<ShaderReflectResource> resources;
  std::vector<ShaderReflectVarying> inputs;
  std::vector<ShaderReflectVarying> outputs;
  uint32_t blockSize[3] = {0, 0, 0};
};

// The stage and permutation switches of one shader base name.
class MetaShaderResource : public IResource {
 public:
  explicit MetaShaderResource(ResourceMgr* manager) : manager_(manager) {}
  uint32_t Load(const std::string& name);

  const std::string& GetStage() const { return stage_; }
  const std::vector<PredefineDecl>& GetPredefines() const { return predefines_; }
  // Switches that are compiled into a variant's shader without selecting a
  // permutation; empty for most shaders.
  const std::vector<PredefineDecl>& GetSpecializations() const { return specializations_; }
  ResourceMgr* GetManager() const { return manager_; }

 private:
  ResourceMgr* manager_;  // owns the cache holding this resource
  std::string stage_;
  std::vector<PredefineDecl> predefines_;
  std::vector<PredefineDecl> specializations_;
};

// The source and reflection of one permutation. The source is a reference
// into the library's table, which lives for the whole process.
class ShaderResource : public IResource {
 public:
  explicit ShaderResource(ResourceMgr* manager) : manager_(manager) {}
  uint32_t Load(const std::string& name);

  const ShaderReflection& GetReflection() const { return reflection_; }
  const char* GetSource() const { return source_; }
  size_t GetSourceLength() const { return sourceLength_; }
  ResourceMgr* GetManager() const { return manager_; }

 private:
  ResourceMgr* manager_;  // owns the cache holding this resource
  ShaderReflection reflection_;
  const char* source_ = nullptr;
  size_t sourceLength_ = 0;
};

// Looks the built-in shader texts up by exact name and keeps what loaded.
class ResourceMgr {
 public:
  explicit ResourceMgr(Context* context) : context_(context) {}

  std::shared_ptr<MetaShaderResource> GetMetaShaderResource(const std::string& name);
  std::shared_ptr<ShaderResource> GetShaderResource(const std::string& name);
  Context* GetContext() const { return context_; }

 private:
  Context* context_;  // owns the manager
  std::map<std::string, std::shared_ptr<MetaShaderResource>> metaCache_;
  std::map<std::string, std::shared_ptr<ShaderResource>> shaderCache_;
};

}  // namespace brx

namespace shadercompiler {

// The parsed document of one meta or reflect text.
class JsonReaderBase {
 public:
  JsonReaderBase(const char* text, size_t length) : text_(text), length_(length) {}
  virtual ~JsonReaderBase() = default;

 protected:
  const char* text_;
  size_t length_;
};

class MetaJsonReader : public JsonReaderBase {
 public:
  using JsonReaderBase::JsonReaderBase;
  // 0; -77 when the text does not parse; -171 without "meta"; -172 when a
  // member has the wrong type.
  int Read(std::string& stage, std::vector<brx::PredefineDecl>& predefines);
  // Also reads the optional "specializations" in the same form.
  int Read(std::string& stage, std::vector<brx::PredefineDecl>& predefines,
           std::vector<brx::PredefineDecl>& specializations);
};

class ReflectJsonReader : public JsonReaderBase {
 public:
  using JsonReaderBase::JsonReaderBase;
  // 0; -77 when the text does not parse; other negatives when "reflect" or
  // a required member is missing or of the wrong type.
  int Read(brx::ShaderReflection& out);
};

}  // namespace shadercompiler
