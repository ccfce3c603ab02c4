#include "engine/resource/resource_mgr.h"

#include <new>

#include "engine/kernel/context.h"
#include "engine/resource/shader_library.h"
#include "engine/util/error_code.h"
#include "engine/util/rapidjson.h"

namespace brx {
namespace {

constexpr uint32_t kErrMetaNotFound = MakeError(BRX_ERR_FILE_NOT_FOUND, src::kResourceMgr, 252);
constexpr uint32_t kErrMetaInvalid = MakeError(BRX_ERR_INVALID_DATA, src::kResourceMgr, 269);
constexpr uint32_t kErrSourceNotFound = MakeError(BRX_ERR_FILE_NOT_FOUND, src::kResourceMgr, 311);
constexpr uint32_t kErrReflectNotFound = MakeError(BRX_ERR_FILE_NOT_FOUND, src::kResourceMgr, 318);
constexpr uint32_t kErrReflectInvalid = MakeError(BRX_ERR_INVALID_DATA, src::kResourceMgr, 341);

// The library's language tag for a render API. Our texts are GLSL for the
// Vulkan stand-in of the Metal device; the tag is only an identifier.
const char* LanguageTag(uint32_t api) {
  switch (api) {
    case 1:
      return "hlsl";
    case 3:
      return "msl_macos";
    case 5:
      return "essl";
    default:
      return "";
  }
}

const ShaderText* Lookup(const ShaderTextTable& table, const std::string& name) {
  auto it = table.find(name);
  if (it == table.end() || it->second.data == nullptr) return nullptr;
  return &it->second;
}

template <typename R>
std::shared_ptr<R> GetOrLoad(std::map<std::string, std::shared_ptr<R>>& cache, ResourceMgr* manager,
                             const std::string& name) {
  try {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    auto resource = std::make_shared<R>(manager);
    if (resource->Load(name) != 0) return nullptr;
    cache.emplace(name, resource);
    return resource;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

uint32_t MetaShaderResource::Load(const std::string& name) {
  const ShaderText* text = Lookup(GetShaderMetaTable(), name);
  if (text == nullptr) return kErrMetaNotFound;
  this->name = name;
  shadercompiler::MetaJsonReader reader(text->data, text->size);
  if (reader.Read(stage_, predefines_, specializations_) != 0) return kErrMetaInvalid;
  loaded = true;
  return 0;
}

uint32_t ShaderResource::Load(const std::string& name) {
  const uint32_t api = manager_->GetContext() ? manager_->GetContext()->GetRenderApi() : 0;
  const std::string tag = LanguageTag(api);
  const ShaderText* source = tag == "msl_macos" ? Lookup(GetShaderSourceTable(), name) : nullptr;
  if (source == nullptr) return kErrSourceNotFound;
  const ShaderText* reflect = tag == "msl_macos" ? Lookup(GetShaderReflectTable(), name) : nullptr;
  if (reflect == nullptr) return kErrReflectNotFound;
  this->name = name;
  shadercompiler::ReflectJsonReader reader(reflect->data, reflect->size);
  if (reader.Read(reflection_) != 0) return kErrReflectInvalid;
  source_ = source->data;
  sourceLength_ = source->size;
  loaded = true;
  return 0;
}

std::shared_ptr<MetaShaderResource> ResourceMgr::GetMetaShaderResource(const std::string& name) {
  return GetOrLoad(metaCache_, this, name);
}

std::shared_ptr<ShaderResource> ResourceMgr::GetShaderResource(const std::string& name) {
  return GetOrLoad(shaderCache_, this, name);
}

}  // namespace brx

namespace shadercompiler {
namespace {

constexpr int kParseFailed = -77;
constexpr int kMissingMeta = -171;
constexpr int kBadMember = -172;
constexpr int kMissingReflect = -180;

bool Parse(rapidjson::Document& doc, const char* text, size_t length) {
  if (text == nullptr) return false;
  // A leading UTF-8 byte-order mark is not part of the JSON.
  if (length >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text += 3;
    length -= 3;
  }
  doc.Parse<brx::kJsonParseFlags>(text, length);
  return !doc.HasParseError();
}

bool GetString(const rapidjson::Value& obj, const char* member, std::string& out) {
  auto it = obj.FindMember(member);
  if (it == obj.MemberEnd() || !it->value.IsString()) return false;
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

// Optional string member: absent leaves out as it is; wrong type fails.
bool GetOptString(const rapidjson::Value& obj, const char* member, std::string& out) {
  auto it = obj.FindMember(member);
  if (it == obj.MemberEnd()) return true;
  if (!it->value.IsString()) return false;
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

bool GetOptUint(const rapidjson::Value& obj, const char* member, uint32_t& out) {
  auto it = obj.FindMember(member);
  if (it == obj.MemberEnd()) return true;
  if (!it->value.IsUint()) return false;
  out = it->value.GetUint();
  return true;
}

bool ReadVaryings(const rapidjson::Value& obj, const char* member, std::vector<brx::ShaderReflectVarying>& out) {
  auto it = obj.FindMember(member);
  if (it == obj.MemberEnd()) return true;
  if (!it->value.IsArray()) return false;
  out.resize(it->value.Size());
  for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
    const rapidjson::Value& v = it->value[i];
    if (!v.IsObject() || !GetOptString(v, "semantic", out[i].semantic) ||
        !GetOptUint(v, "semantic_index", out[i].semanticIndex) || !GetOptUint(v, "location", out[i].location)) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {
// An optional array of {"name", "candidate_values"} declarations.
int ReadDeclarations(const rapidjson::Value& meta, const char* member, std::vector<brx::PredefineDecl>& out) {
  out.clear();
  auto list = meta.FindMember(member);
  if (list == meta.MemberEnd()) return 0;
  if (!list->value.IsArray()) return kBadMember;
  for (const rapidjson::Value& entry : list->value.GetArray()) {
    brx::PredefineDecl decl;
    if (!entry.IsObject() || !GetString(entry, "name", decl.name)) return kBadMember;
    auto values = entry.FindMember("candidate_values");
    if (values == entry.MemberEnd() || !values->value.IsArray()) return kBadMember;
    for (const rapidjson::Value& v : values->value.GetArray()) {
      if (!v.IsString()) return kBadMember;
      decl.candidateValues.emplace_back(v.GetString(), v.GetStringLength());
    }
    out.push_back(std::move(decl));
  }
  return 0;
}
}  // namespace

int MetaJsonReader::Read(std::string& stage, std::vector<brx::PredefineDecl>& predefines) {
  std::vector<brx::PredefineDecl> specializations;
  return Read(stage, predefines, specializations);
}

int MetaJsonReader::Read(std::string& stage, std::vector<brx::PredefineDecl>& predefines,
                         std::vector<brx::PredefineDecl>& specializations) {
  try {
    predefines.clear();
    specializations.clear();
    rapidjson::Document doc;
    if (!Parse(doc, text_, length_)) return kParseFailed;
    const rapidjson::Value& root = doc;
    if (!root.IsObject()) return kMissingMeta;
    auto meta = root.FindMember("meta");
    if (meta == root.MemberEnd() || !meta->value.IsObject()) return kMissingMeta;
    if (!GetString(meta->value, "stage", stage)) return kBadMember;
    if (int err = ReadDeclarations(meta->value, "predefines", predefines)) return err;
    return ReadDeclarations(meta->value, "specializations", specializations);
  } catch (const std::exception&) {
    return kParseFailed;
  }
}

int ReflectJsonReader::Read(brx::ShaderReflection& out) {
  try {
    rapidjson::Document doc;
    if (!Parse(doc, text_, length_)) return kParseFailed;
    const rapidjson::Value& root = doc;
    if (!root.IsObject()) return kMissingReflect;
    auto reflect = root.FindMember("reflect");
    if (reflect == root.MemberEnd() || !reflect->value.IsObject()) return kMissingReflect;
    const rapidjson::Value& r = reflect->value;
    auto code = r.FindMember("code_type");
    if (code == r.MemberEnd() || !code->value.IsUint() || code->value.GetUint() > 255) return kBadMember;
    out.codeType = static_cast<uint8_t>(code->value.GetUint());
    if (!GetString(r, "stage", out.stage) || !GetString(r, "entry_point", out.entryPoint)) return kBadMember;
    out.resources.clear();
    auto res = r.FindMember("resources");
    if (res != r.MemberEnd()) {
      if (!res->value.IsArray()) return kBadMember;
      out.resources.resize(res->value.Size());
      for (rapidjson::SizeType i = 0; i < res->value.Size(); ++i) {
        const rapidjson::Value& e = res->value[i];
        brx::ShaderReflectResource& d = out.resources[i];
        if (!e.IsObject()) return kBadMember;
        auto type = e.FindMember("type");
        if (type == e.MemberEnd() || !type->value.IsUint() || type->value.GetUint() > 255) return kBadMember;
        d.type = static_cast<uint8_t>(type->value.GetUint());
        if (!GetString(e, "name", d.name)) return kBadMember;
        auto binding = e.FindMember("binding");
        if (binding == e.MemberEnd() || !binding->value.IsUint()) return kBadMember;
        d.binding = binding->value.GetUint();
        if (!GetOptUint(e, "bindCount", d.bindCount) || !GetOptUint(e, "size", d.size) ||
            !GetOptString(e, "fallback_name", d.fallbackName) || !GetOptString(e, "sampler_name", d.samplerName) ||
            !GetOptString(e, "texture_name", d.textureName)) {
          return kBadMember;
        }
      }
    }
    out.inputs.clear();
    out.outputs.clear();
    if (!ReadVaryings(r, "inputs", out.inputs) || !ReadVaryings(r, "outputs", out.outputs)) return kBadMember;
    auto block = r.FindMember("block_size");
    if (block != r.MemberEnd()) {
      if (!block->value.IsArray() || block->value.Size() < 3) return kBadMember;
      for (rapidjson::SizeType i = 0; i < 3; ++i) {
        if (!block->value[i].IsUint()) return kBadMember;
        out.blockSize[i] = block->value[i].GetUint();
      }
    }
    return 0;
  } catch (const std::exception&) {
    return kParseFailed;
  }
}

}  // namespace shadercompiler
