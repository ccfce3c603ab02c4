// Libraries compiled from GLSL with shaderc and reflected with SPIRV-Cross.

#include <shaderc/shaderc.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cstring>

#include "platform/vk_internal.h"
#include "platform/vk_shader_cache.h"

namespace mtl::vk {

namespace {

ShaderStage StageFromPragma(const std::string& source) {
  size_t pos = 0;
  while ((pos = source.find("#pragma", pos)) != std::string::npos) {
    size_t end = source.find('\n', pos);
    std::string line = source.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos += 7;
    size_t s = line.find("shader_stage");
    if (s == std::string::npos) continue;
    // The search starts at "shader_stage", so a stage word earlier on the line does not count.
    if (line.find("vertex", s) != std::string::npos) return ShaderStage::Vertex;
    if (line.find("fragment", s) != std::string::npos) return ShaderStage::Fragment;
    if (line.find("compute", s) != std::string::npos) return ShaderStage::Compute;
  }
  return ShaderStage::Unknown;
}

// Passes explicit lengths, so neither string depends on a terminator.
void AddMacro(shaderc_compile_options_t o, const std::string& name, const std::string& value) {
  shaderc_compile_options_add_macro_definition(o, name.data(), name.size(), value.data(), value.size());
}

// Inserts `text` on the line after #version (or at the top without one).
std::string InsertAfterVersion(const std::string& source, const std::string& text) {
  size_t v = source.find("#version");
  if (v == std::string::npos) return text + "\n" + source;
  size_t eol = source.find('\n', v);
  // Here #version is the last line and has no newline. One is added first, or the inserted text
  // would become part of the directive.
  if (eol == std::string::npos) return source + "\n" + text + "\n";
  return source.substr(0, eol + 1) + text + "\n" + source.substr(eol + 1);
}

// `size` is the component count, 1 to 4, and indexes the tables as size - 1: a vec3 input is FP32
// with size 3 and gives Float3. Base types other than 32-bit float, int and uint give Invalid.
VertexFormat VertexFormatOf(spvc_basetype base, unsigned size) {
  if (size < 1 || size > 4) return VertexFormat::Invalid;
  switch (base) {
    case SPVC_BASETYPE_FP32: {
      const VertexFormat f[] = {VertexFormat::Float, VertexFormat::Float2, VertexFormat::Float3, VertexFormat::Float4};
      return f[size - 1];
    }
    case SPVC_BASETYPE_INT32: {
      const VertexFormat f[] = {VertexFormat::Int, VertexFormat::Int2, VertexFormat::Int3, VertexFormat::Int4};
      return f[size - 1];
    }
    case SPVC_BASETYPE_UINT32: {
      const VertexFormat f[] = {VertexFormat::UInt, VertexFormat::UInt2, VertexFormat::UInt3, VertexFormat::UInt4};
      return f[size - 1];
    }
    default: return VertexFormat::Invalid;
  }
}

// Only the default branch looks at `ms`, and it treats every remaining dimension as 2D. Reflect
// therefore turns texel buffers away before calling this.
TextureType TextureTypeOf(SpvDim dim, bool arrayed, bool ms) {
  switch (dim) {
    case SpvDim1D: return arrayed ? TextureType::Type1DArray : TextureType::Type1D;
    case SpvDim3D: return TextureType::Type3D;
    case SpvDimCube: return arrayed ? TextureType::TypeCubeArray : TextureType::TypeCube;
    default:
      if (ms) return arrayed ? TextureType::Type2DMultisampleArray : TextureType::Type2DMultisample;
      return arrayed ? TextureType::Type2DArray : TextureType::Type2D;
  }
}

// These names serve as the macros given to the compiler, as part of the cache key and in Reflect's
// error text, so taking them from here keeps the three in step.
const char* ClassMacro(ArgumentType cls) {
  switch (cls) {
    case ArgumentType::Buffer: return "BRX_BUFFER";
    case ArgumentType::Texture: return "BRX_TEXTURE";
    default: return "BRX_SAMPLER";
  }
}

// Reads stage inputs, resources and the local size out of the SPIR-V.
Error Reflect(const std::vector<uint32_t>& spirv, FunctionImpl* fn) {
  spvc_context ctx = nullptr;
  if (spvc_context_create(&ctx) != SPVC_SUCCESS) return {ErrorCode::Internal, "SPIRV-Cross context"};
  // The context owns the parsed IR, the compiler and the resource lists, so destroying it on any
  // return path frees them all. Error strings are copied into the returned Error before that
  // happens.
  struct Guard {
    spvc_context c;
    ~Guard() { spvc_context_destroy(c); }
  } guard{ctx};
  spvc_parsed_ir ir = nullptr;
  spvc_compiler comp = nullptr;
  // With TAKE_OWNERSHIP the compiler takes over `ir`, which must not be used after this call.
  if (spvc_context_parse_spirv(ctx, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
      spvc_context_create_compiler(ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) != SPVC_SUCCESS)
    return {ErrorCode::Internal, std::string("SPIR-V reflection failed: ") + spvc_context_get_last_error_string(ctx)};
  spvc_resources res = nullptr;
  if (spvc_compiler_create_shader_resources(comp, &res) != SPVC_SUCCESS)
    return {ErrorCode::Internal, "SPIR-V resources"};

  // Clears the outputs first, so a failed query yields an empty list instead of leaving the
  // previous one in `items` and `count`.
  auto list = [&](spvc_resource_type type, const spvc_reflected_resource** out, size_t* count) {
    *out = nullptr;
    *count = 0;
    spvc_resources_get_resource_list_for_type(res, type, out, count);
  };
  const spvc_reflected_resource* items = nullptr;
  size_t count = 0;

  if (fn->stage_ == ShaderStage::Vertex) {
    list(SPVC_RESOURCE_TYPE_STAGE_INPUT, &items, &count);
    for (size_t i = 0; i < count; ++i) {
      // Built-ins such as gl_VertexIndex have no location and are not fed from vertex buffers.
      if (spvc_compiler_has_decoration(comp, items[i].id, SpvDecorationBuiltIn)) continue;
      VertexAttribute a;
      a.name = items[i].name;
      a.attributeIndex = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationLocation);
      spvc_type t = spvc_compiler_get_type_handle(comp, items[i].type_id);
      a.attributeType = VertexFormatOf(spvc_type_get_basetype(t), spvc_type_get_vector_size(t));
      // A matrix takes one location per column, so a mat4 at location 2 covers 2 to 5, while a
      // VertexAttribute holds a single index.
      if (spvc_type_get_columns(t) > 1) return {ErrorCode::CompileFailed, "matrix vertex inputs are not supported"};
      fn->inputs_.push_back(a);
    }
    std::sort(fn->inputs_.begin(), fn->inputs_.end(),
              [](const VertexAttribute& x, const VertexAttribute& y) { return x.attributeIndex < y.attributeIndex; });
  }

  list(SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &items, &count);
  if (count) return {ErrorCode::CompileFailed, "push constants are not part of the binding model; use BRX_BUFFER"};
  list(SPVC_RESOURCE_TYPE_SUBPASS_INPUT, &items, &count);
  if (count) return {ErrorCode::CompileFailed, "subpass inputs are not supported"};

  struct Kind {
    spvc_resource_type type;
    ArgumentType cls;
    VkDescriptorType vk;
  };
  // Pairs each SPIRV-Cross resource list with the argument class it is reported as and its Vulkan
  // descriptor type. Combined image samplers count as textures, so they have to be declared with
  // BRX_TEXTURE.
  const Kind kinds[] = {
      {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, ArgumentType::Buffer, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
      {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, ArgumentType::Buffer, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, ArgumentType::Texture, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
      {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, ArgumentType::Texture, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
      {SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, ArgumentType::Texture, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
      {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, ArgumentType::Sampler, VK_DESCRIPTOR_TYPE_SAMPLER},
  };
  for (const Kind& k : kinds) {
    list(k.type, &items, &count);
    for (size_t i = 0; i < count; ++i) {
      ShaderResource r;
      r.type = k.vk;
      r.argument.name = items[i].name;
      r.argument.type = k.cls;
      uint32_t set = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationDescriptorSet);
      r.binding = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationBinding);
      ArgumentType cls;
      uint32_t index = 0;
      // The binding macros always emit set 0 and a number from the range of their stage and class.
      // Decoding the number must give back the same class, so a texture placed at a buffer's
      // binding is refused here instead of being bound wrongly later.
      if (set != 0 || !DecodeBindingNumber(fn->stage_, r.binding, &cls, &index) || cls != k.cls)
        return {ErrorCode::CompileFailed, "resource '" + r.argument.name + "' is not declared with " +
                                              ClassMacro(k.cls) + "(index) for this stage"};
      r.argument.index = index;
      spvc_type t = spvc_compiler_get_type_handle(comp, items[i].base_type_id);
      if (k.cls == ArgumentType::Buffer) {
        size_t size = 0;
        // If the size query fails, `bufferDataSize` keeps its default and reflection goes on. A
        // runtime array at the end of a storage block adds nothing to the size.
        if (spvc_compiler_get_declared_struct_size(comp, t, &size) == SPVC_SUCCESS) r.argument.bufferDataSize = size;
        r.argument.isStorage = k.vk == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        // Storage buffers are reported as ReadWrite whatever qualifiers the block has; only
        // storage images have their decorations examined.
        r.argument.access = r.argument.isStorage ? ArgumentAccess::ReadWrite : ArgumentAccess::ReadOnly;
      } else if (k.cls == ArgumentType::Texture) {
        spvc_type vt = spvc_compiler_get_type_handle(comp, items[i].type_id);
        if (spvc_type_get_image_dimension(vt) == SpvDimBuffer)
          return {ErrorCode::CompileFailed, "texel buffers are not supported"};
        r.argument.textureType = TextureTypeOf(spvc_type_get_image_dimension(vt), spvc_type_get_image_arrayed(vt),
                                               spvc_type_get_image_multisampled(vt));
        if (k.vk == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
          r.argument.isStorage = true;
          bool noRead = spvc_compiler_has_decoration(comp, items[i].id, SpvDecorationNonReadable);
          bool noWrite = spvc_compiler_has_decoration(comp, items[i].id, SpvDecorationNonWritable);
          // NonReadable is tested first, so an image carrying both decorations is reported as
          // WriteOnly.
          r.argument.access = noRead ? ArgumentAccess::WriteOnly
                                     : (noWrite ? ArgumentAccess::ReadOnly : ArgumentAccess::ReadWrite);
        }
      }
      fn->resources_.push_back(r);
    }
  }
  // The lists were gathered kind by kind; sorting by binding gives `arguments()` an order that
  // does not depend on the table above.
  std::sort(fn->resources_.begin(), fn->resources_.end(),
            [](const ShaderResource& a, const ShaderResource& b) { return a.binding < b.binding; });

  if (fn->stage_ == ShaderStage::Vertex) {
    // SPIRV-Cross answers the active built-in query from data this call collects, so it has to
    // come first.
    spvc_compiler_update_active_builtins(comp);
    fn->writesPointSize_ = spvc_compiler_has_active_builtin(comp, SpvBuiltInPointSize, SpvStorageClassOutput);
  }
  if (fn->stage_ == ShaderStage::Compute) {
    fn->localSize_ = {spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, 0),
                      spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, 1),
                      spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, 2)};
    // A width of zero means no literal local size was found, and one invocation per group is used
    // on all axes.
    if (fn->localSize_.width == 0) fn->localSize_ = {1, 1, 1};
  }
  return {};
}

// Everything the compiler's output depends on, as one text: the settings of
// CompileGlsl, the stage, its binding macros, the caller's macros and the
// source. A change to any of them is another cache key.
std::string CompilationKey(const std::string& text, ShaderStage stage, const CompileOptions& options) {
  // This line is written by hand and must follow CompileGlsl. If the version, target or
  // optimisation level changes there but not here, the cache goes on returning SPIR-V built with
  // the old settings.
  std::string key = "glsl450 vulkan1.1 O0\nstage " + std::to_string(static_cast<int>(stage)) + "\n";
  // Index 0 gives the base of each range, so renumbering the bindings also changes the key.
  for (ArgumentType cls : {ArgumentType::Buffer, ArgumentType::Texture, ArgumentType::Sampler}) {
    key += std::string(ClassMacro(cls)) + " " + std::to_string(BindingNumber(stage, cls, 0)) + "\n";
  }
  for (const auto& [name, value] : options.preprocessorMacros) {
    // Length prefixes keep the fields apart even if a value contains spaces or newlines: AB
    // defined as 1 becomes "define 2:AB 1:1".
    key += "define " + std::to_string(name.size()) + ":" + name + " " + std::to_string(value.size()) + ":" + value +
           "\n";
  }
  return key + "source " + std::to_string(text.size()) + "\n" + text;
}

// GLSL 4.50 to SPIR-V for Vulkan 1.1, unoptimised.
Error CompileGlsl(const std::string& text, ShaderStage stage, const CompileOptions& options,
                  std::vector<uint32_t>* spirv) {
  // Any stage other than vertex or fragment compiles as compute; CompileToSpirv lets only the
  // three known stages through.
  const shaderc_shader_kind kind = stage == ShaderStage::Vertex     ? shaderc_vertex_shader
                                   : stage == ShaderStage::Fragment ? shaderc_fragment_shader
                                                                    : shaderc_compute_shader;
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  shaderc_compile_options_t opts = shaderc_compile_options_initialize();
  // Either object may have failed on its own, so each is released only if it exists.
  if (!compiler || !opts) {
    if (opts) shaderc_compile_options_release(opts);
    if (compiler) shaderc_compiler_release(compiler);
    return {ErrorCode::Internal, "shader compiler unavailable"};
  }
  shaderc_compile_options_set_source_language(opts, shaderc_source_language_glsl);
  shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
  // Sources are GLSL 4.50; one without a #version line is taken as such.
  if (text.find("#version") == std::string::npos)
    shaderc_compile_options_set_forced_version_profile(opts, 450, shaderc_profile_core);
  shaderc_compile_options_set_optimization_level(opts, shaderc_optimization_level_zero);
  for (ArgumentType cls : {ArgumentType::Buffer, ArgumentType::Texture, ArgumentType::Sampler}) {
    // The macro expands to layout qualifiers. If the base were 16, `layout(BRX_TEXTURE(2))` would
    // become `layout(set = 0, binding = (16 + (2)))`. The inner parentheses keep an argument that
    // is itself an expression intact.
    int base = BindingNumber(stage, cls, 0);
    AddMacro(opts, std::string(ClassMacro(cls)) + "(i)", "set = 0, binding = (" + std::to_string(base) + " + (i))");
  }
  for (auto& kv : options.preprocessorMacros) AddMacro(opts, kv.first, kv.second);
  // "source" is the name shown in messages, and "main" has to agree with the `entryPoint_` set by
  // newLibraryWithSource. The result is separate from the compiler and options, which can be
  // released straight away.
  shaderc_compilation_result_t result =
      shaderc_compile_into_spv(compiler, text.data(), text.size(), kind, "source", "main", opts);
  shaderc_compile_options_release(opts);
  shaderc_compiler_release(compiler);
  std::string messages;
  bool ok = result && shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
  if (result) {
    // The text is copied because it belongs to the result, released below. Warnings from a
    // successful compile are dropped.
    if (const char* m = shaderc_result_get_error_message(result)) messages = m;
    if (ok) {
      size_t n = shaderc_result_get_length(result);
      // The length is in bytes and SPIR-V words are four bytes, so 20 bytes make 5 words.
      spirv->resize(n / 4);
      std::memcpy(spirv->data(), shaderc_result_get_bytes(result), n);
    }
    shaderc_result_release(result);
  }
  if (!ok) return {ErrorCode::CompileFailed, messages.empty() ? "compilation failed" : messages};
  return {};
}

}  // namespace

Error CompileToSpirv(const std::string& source, const CompileOptions& options, ShaderCache* cache, ShaderStage* stage,
                     std::vector<uint32_t>* spirv) {
  if (source.empty()) return {ErrorCode::CompileFailed, "empty source"};
  *stage = options.stage != ShaderStage::Unknown ? options.stage : StageFromPragma(source);
  if (*stage != ShaderStage::Vertex && *stage != ShaderStage::Fragment && *stage != ShaderStage::Compute)
    return {ErrorCode::CompileFailed, "source names no stage (#pragma shader_stage(...))"};
  std::string text = source;
  // The redeclaration goes into the text before the key is built. CompilationKey does not look at
  // `preserveInvariance`, so this edit is what separates the two variants in the cache. Other
  // stages ignore the option.
  if (options.preserveInvariance && *stage == ShaderStage::Vertex)
    text = InsertAfterVersion(text, "invariant gl_Position;");
  if (!cache) return CompileGlsl(text, *stage, options, spirv);
  const ShaderCacheKey key = ShaderCache::KeyOf(CompilationKey(text, *stage, options));
  if (cache->Find(key, spirv)) return {};
  Error e = CompileGlsl(text, *stage, options, spirv);
  // Only successful output is stored, so a failing source is compiled again each time and reports
  // its messages anew.
  if (!e) cache->Store(key, *spirv);
  return e;
}

FunctionImpl::~FunctionImpl() {
  // `module_` is still null when reflection or module creation failed.
  if (module_) vkDestroyShaderModule(device_->vk(), module_, nullptr);
}

// Returns copies in binding order, leaving out the Vulkan binding number and descriptor type.
std::vector<Argument> FunctionImpl::arguments() const {
  std::vector<Argument> out;
  out.reserve(resources_.size());
  for (auto& r : resources_) out.push_back(r.argument);
  return out;
}

LibraryPtr DeviceImpl::newLibraryWithSource(const std::string& source, const CompileOptions& options, Error* error) {
  // `error` may be null, and it is written only on failure.
  auto fail = [&](ErrorCode code, std::string message) -> LibraryPtr {
    if (error) *error = {code, std::move(message)};
    return nullptr;
  };
  try {
    ShaderStage stage = ShaderStage::Unknown;
    std::vector<uint32_t> spirv;
    Error compiled = CompileToSpirv(source, options, &ShaderCache::Process(), &stage, &spirv);
    if (compiled) return fail(compiled.code, std::move(compiled.message));

    auto fn = std::make_shared<FunctionImpl>(shared_from_this());
    // Reflect branches on `stage_` and decodes bindings with it, so it must be set before that
    // call.
    fn->stage_ = stage;
    fn->type_ = stage == ShaderStage::Vertex     ? FunctionType::Vertex
                : stage == ShaderStage::Fragment ? FunctionType::Fragment
                                                 : FunctionType::Kernel;
    fn->entryPoint_ = "main";
    fn->name_ = "main0";
    Error e = Reflect(spirv, fn.get());
    if (e) return fail(e.code, e.message);
    VkShaderModuleCreateInfo mci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while the vector counts 32-bit words.
    mci.codeSize = spirv.size() * 4;
    mci.pCode = spirv.data();
    // The handle goes straight into `fn`, so if creating the LibraryImpl throws, the FunctionImpl
    // destructor still destroys the module.
    if (vkCreateShaderModule(device_, &mci, nullptr, &fn->module_) != VK_SUCCESS) {
      // The handle's value is not to be relied on after a failure; resetting it keeps the
      // destructor from passing it to Vulkan.
      fn->module_ = VK_NULL_HANDLE;
      return fail(ErrorCode::Internal, "vkCreateShaderModule failed");
    }
    return std::make_shared<LibraryImpl>(shared_from_this(), fn);
  } catch (const std::exception&) {
    // Any standard exception from the steps above ends here and is reported as OutOfMemory.
    return fail(ErrorCode::OutOfMemory, "out of memory");
  }
}

}  // namespace mtl::vk
