/*
 * Serves built-in shader texts by name and parses the JSON that describes them. A request to
 * ResourceMgr goes through GetOrLoad, which returns the cached resource or creates one and calls
 * its Load; Load finds the text in a library table and passes it to a reader from the
 * shadercompiler namespace, which fills the resource's fields. Resources enter the cache only
 * after a successful Load. The caches are plain maps used without a lock, so calls on one manager
 * must not overlap.
 */
#include "engine/resource/resource_mgr.h"

#include <new>

#include "engine/kernel/context.h"
#include "engine/resource/shader_library.h"
#include "engine/util/error_code.h"
#include "engine/util/json_reader.h"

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
    case 1: return "hlsl";
    case 3: return "msl_macos";
    case 5: return "essl";
    default: return "";
  }
}

// An entry without data counts as missing, so callers need just one null check. The result points
// into the table and is not a copy.
const ShaderText* Lookup(const ShaderTextTable& table, const std::string& name) {
  auto it = table.find(name);
  if (it == table.end() || it->second.data == nullptr) return nullptr;
  return &it->second;
}

// Returns null for a failed load as well as for an exception, such as running out of memory.
// Failures are not remembered, so the next request for that name tries again. The cache and the
// caller share ownership, so a returned resource outlives the cache entry if need be.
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

// The loaded flag is set last, after the reader has accepted the text. On failure the fields may
// be partly filled, and GetOrLoad discards the object.
uint32_t MetaShaderResource::Load(const std::string& shaderName) {
  const ShaderText* text = Lookup(GetShaderMetaTable(), shaderName);
  if (text == nullptr) return kErrMetaNotFound;
  name = shaderName;
  shadercompiler::MetaJsonReader reader(text->data, text->size);
  if (reader.Read(stage_, predefines_, specializations_) != 0) return kErrMetaInvalid;
  loaded = true;
  return 0;
}

// Needs two texts under the same name, the source and its reflection, and fails if either is
// missing. Only the msl_macos tag has tables to look in: any other API, or a manager without a
// context (API 0), ends in kErrSourceNotFound.
uint32_t ShaderResource::Load(const std::string& shaderName) {
  const uint32_t api = manager_->GetContext() ? manager_->GetContext()->GetRenderApi() : 0;
  const std::string tag = LanguageTag(api);
  const ShaderText* source = tag == "msl_macos" ? Lookup(GetShaderSourceTable(), shaderName) : nullptr;
  if (source == nullptr) return kErrSourceNotFound;
  const ShaderText* reflect = tag == "msl_macos" ? Lookup(GetShaderReflectTable(), shaderName) : nullptr;
  if (reflect == nullptr) return kErrReflectNotFound;
  name = shaderName;
  shadercompiler::ReflectJsonReader reader(reflect->data, reflect->size);
  if (reader.Read(reflection_) != 0) return kErrReflectInvalid;
  // Set only after the reflection was read, so a failed load leaves the source pointer null.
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

// Also returned when an exception interrupts a reader.
constexpr int kParseFailed = -77;
constexpr int kMissingMeta = -171;
constexpr int kBadMember = -172;
constexpr int kMissingReflect = -180;

// Optional members: absent leaves out as it is; a member of another type
// fails.
bool GetOptString(const rapidjson::Value& obj, const char* member, std::string& out) {
  return !brx::json::HasMember(obj, member) || brx::json::GetString(obj, member, out);
}

bool GetOptUint(const rapidjson::Value& obj, const char* member, uint32_t& out) {
  return !brx::json::HasMember(obj, member) || brx::json::GetU32(obj, member, out);
}

// Reads an optional list of shader inputs or outputs. An absent list succeeds and leaves out
// untouched, which is why the caller clears it beforehand. Fields absent from an entry keep their
// defaults, an empty string or 0.
bool ReadVaryings(const rapidjson::Value& obj, const char* member, std::vector<brx::ShaderReflectVarying>& out) {
  const rapidjson::Value* list = brx::json::Member(obj, member);
  if (list == nullptr) return true;
  if (!list->IsArray()) return false;
  out.resize(list->Size());
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& v = (*list)[i];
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
  const rapidjson::Value* list = brx::json::Member(meta, member);
  if (list == nullptr) return 0;
  if (!list->IsArray()) return kBadMember;
  for (const rapidjson::Value& entry : list->GetArray()) {
    brx::PredefineDecl decl;
    if (!entry.IsObject() || !brx::json::GetString(entry, "name", decl.name)) return kBadMember;
    const rapidjson::Value* values = brx::json::ArrayMember(entry, "candidate_values");
    if (values == nullptr) return kBadMember;
    for (const rapidjson::Value& v : values->GetArray()) {
      if (!v.IsString()) return kBadMember;
      // The explicit length preserves a value even if it contains a null character.
      decl.candidateValues.emplace_back(v.GetString(), v.GetStringLength());
    }
    out.push_back(std::move(decl));
  }
  return 0;
}
}  // namespace

// Reads the specializations into a local that is then dropped, so a malformed list still makes
// this form fail.
int MetaJsonReader::Read(std::string& stage, std::vector<brx::PredefineDecl>& predefines) {
  std::vector<brx::PredefineDecl> specializations;
  return Read(stage, predefines, specializations);
}

int MetaJsonReader::Read(std::string& stage, std::vector<brx::PredefineDecl>& predefines,
                         std::vector<brx::PredefineDecl>& specializations) {
  try {
    // Both lists are cleared before parsing, so a text that does not parse cannot leave old
    // entries behind.
    predefines.clear();
    specializations.clear();
    rapidjson::Document doc;
    if (!brx::json::Parse(doc, text_, length_)) return kParseFailed;
    const rapidjson::Value* meta = brx::json::ObjectMember(doc, "meta");
    if (meta == nullptr) return kMissingMeta;
    if (!brx::json::GetString(*meta, "stage", stage)) return kBadMember;
    if (int err = ReadDeclarations(*meta, "predefines", predefines)) return err;
    return ReadDeclarations(*meta, "specializations", specializations);
  } catch (const std::exception&) {
    return kParseFailed;
  }
}

// Fills out step by step and stops at the first bad member, so after a nonzero result its contents
// are incomplete and must not be used. Strings are copied into it, which lets the parsed document
// go away on return.
int ReflectJsonReader::Read(brx::ShaderReflection& out) {
  try {
    rapidjson::Document doc;
    if (!brx::json::Parse(doc, text_, length_)) return kParseFailed;
    const rapidjson::Value* reflect = brx::json::ObjectMember(doc, "reflect");
    if (reflect == nullptr) return kMissingReflect;
    const rapidjson::Value& r = *reflect;
    uint32_t code = 0;
    // The range is checked before narrowing to 8 bits; otherwise 256 would silently turn into 0.
    // The resource type below is treated the same way.
    if (!brx::json::GetU32(r, "code_type", code) || code > 255) return kBadMember;
    out.codeType = static_cast<uint8_t>(code);
    if (!brx::json::GetString(r, "stage", out.stage) || !brx::json::GetString(r, "entry_point", out.entryPoint)) {
      return kBadMember;
    }
    out.resources.clear();
    if (const rapidjson::Value* res = brx::json::Member(r, "resources")) {
      if (!res->IsArray()) return kBadMember;
      // Sizing the vector once up front keeps the reference d valid while an entry is filled, and
      // gives optional members their defaults.
      out.resources.resize(res->Size());
      for (rapidjson::SizeType i = 0; i < res->Size(); ++i) {
        const rapidjson::Value& e = (*res)[i];
        brx::ShaderReflectResource& d = out.resources[i];
        if (!e.IsObject()) return kBadMember;
        uint32_t type = 0;
        if (!brx::json::GetU32(e, "type", type) || type > 255) return kBadMember;
        d.type = static_cast<uint8_t>(type);
        // Type, name and binding are required for each resource; the members after them may be
        // absent.
        if (!brx::json::GetString(e, "name", d.name)) return kBadMember;
        if (!brx::json::GetU32(e, "binding", d.binding)) return kBadMember;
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
    // Optional: when absent, blockSize keeps what it held, which is three zeros in a fresh
    // ShaderReflection. Fewer than three elements fail, and elements beyond the third are ignored.
    if (const rapidjson::Value* block = brx::json::Member(r, "block_size")) {
      if (!block->IsArray() || block->Size() < 3) return kBadMember;
      for (rapidjson::SizeType i = 0; i < 3; ++i) {
        if (!brx::json::AsU32((*block)[i], out.blockSize[i])) return kBadMember;
      }
    }
    return 0;
  } catch (const std::exception&) {
    return kParseFailed;
  }
}

}  // namespace shadercompiler
