// Libraries compiled from GLSL with shaderc, reflected with SPIRV-Cross, and
// the render and compute pipeline states built from their functions.

#include <shaderc/shaderc.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/vk_internal.h"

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
    if (line.find("vertex", s) != std::string::npos) return ShaderStage::Vertex;
    if (line.find("fragment", s) != std::string::npos) return ShaderStage::Fragment;
    if (line.find("compute", s) != std::string::npos) return ShaderStage::Compute;
  }
  return ShaderStage::Unknown;
}

void AddMacro(shaderc_compile_options_t o, const std::string& name, const std::string& value) {
  shaderc_compile_options_add_macro_definition(o, name.data(), name.size(), value.data(), value.size());
}

// Inserts `text` on the line after #version (or at the top without one).
std::string InsertAfterVersion(const std::string& source, const std::string& text) {
  size_t v = source.find("#version");
  if (v == std::string::npos) return text + "\n" + source;
  size_t eol = source.find('\n', v);
  if (eol == std::string::npos) return source + "\n" + text + "\n";
  return source.substr(0, eol + 1) + text + "\n" + source.substr(eol + 1);
}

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
    default:
      return VertexFormat::Invalid;
  }
}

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
  struct Guard {
    spvc_context c;
    ~Guard() { spvc_context_destroy(c); }
  } guard{ctx};
  spvc_parsed_ir ir = nullptr;
  spvc_compiler comp = nullptr;
  if (spvc_context_parse_spirv(ctx, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
      spvc_context_create_compiler(ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) !=
          SPVC_SUCCESS)
    return {ErrorCode::Internal, std::string("SPIR-V reflection failed: ") + spvc_context_get_last_error_string(ctx)};
  spvc_resources res = nullptr;
  if (spvc_compiler_create_shader_resources(comp, &res) != SPVC_SUCCESS)
    return {ErrorCode::Internal, "SPIR-V resources"};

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
      if (spvc_compiler_has_decoration(comp, items[i].id, SpvDecorationBuiltIn)) continue;
      VertexAttribute a;
      a.name = items[i].name;
      a.attributeIndex = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationLocation);
      spvc_type t = spvc_compiler_get_type_handle(comp, items[i].type_id);
      a.attributeType = VertexFormatOf(spvc_type_get_basetype(t), spvc_type_get_vector_size(t));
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
      if (set != 0 || !DecodeBindingNumber(fn->stage_, r.binding, &cls, &index) || cls != k.cls)
        return {ErrorCode::CompileFailed, "resource '" + r.argument.name + "' is not declared with " +
                                              ClassMacro(k.cls) + "(index) for this stage"};
      r.argument.index = index;
      spvc_type t = spvc_compiler_get_type_handle(comp, items[i].base_type_id);
      if (k.cls == ArgumentType::Buffer) {
        size_t size = 0;
        if (spvc_compiler_get_declared_struct_size(comp, t, &size) == SPVC_SUCCESS) r.argument.bufferDataSize = size;
        r.argument.isStorage = k.vk == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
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
          r.argument.access = noRead ? ArgumentAccess::WriteOnly
                                     : (noWrite ? ArgumentAccess::ReadOnly : ArgumentAccess::ReadWrite);
        }
      }
      fn->resources_.push_back(r);
    }
  }
  std::sort(fn->resources_.begin(), fn->resources_.end(),
            [](const ShaderResource& a, const ShaderResource& b) { return a.binding < b.binding; });

  if (fn->stage_ == ShaderStage::Vertex) {
    spvc_compiler_update_active_builtins(comp);
    fn->writesPointSize_ = spvc_compiler_has_active_builtin(comp, SpvBuiltInPointSize, SpvStorageClassOutput);
  }
  if (fn->stage_ == ShaderStage::Compute) {
    fn->localSize_ = {spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, 0),
                      spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, 1),
                      spvc_compiler_get_execution_mode_argument_by_index(comp, SpvExecutionModeLocalSize, 2)};
    if (fn->localSize_.width == 0) fn->localSize_ = {1, 1, 1};
  }
  return {};
}

}  // namespace

FunctionImpl::~FunctionImpl() {
  if (module_) vkDestroyShaderModule(device_->vk(), module_, nullptr);
}

std::vector<Argument> FunctionImpl::arguments() const {
  std::vector<Argument> out;
  out.reserve(resources_.size());
  for (auto& r : resources_) out.push_back(r.argument);
  return out;
}

LibraryPtr DeviceImpl::newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                            Error* error) {
  auto fail = [&](ErrorCode code, std::string message) -> LibraryPtr {
    if (error) *error = {code, std::move(message)};
    return nullptr;
  };
  try {
    if (source.empty()) return fail(ErrorCode::CompileFailed, "empty source");
    ShaderStage stage = options.stage != ShaderStage::Unknown ? options.stage : StageFromPragma(source);
    shaderc_shader_kind kind;
    switch (stage) {
      case ShaderStage::Vertex: kind = shaderc_vertex_shader; break;
      case ShaderStage::Fragment: kind = shaderc_fragment_shader; break;
      case ShaderStage::Compute: kind = shaderc_compute_shader; break;
      default: return fail(ErrorCode::CompileFailed, "source names no stage (#pragma shader_stage(...))");
    }
    std::string text = source;
    if (options.preserveInvariance && stage == ShaderStage::Vertex)
      text = InsertAfterVersion(text, "invariant gl_Position;");

    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    if (!compiler || !opts) {
      if (opts) shaderc_compile_options_release(opts);
      if (compiler) shaderc_compiler_release(compiler);
      return fail(ErrorCode::Internal, "shader compiler unavailable");
    }
    shaderc_compile_options_set_source_language(opts, shaderc_source_language_glsl);
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    // Sources are GLSL 4.50; one without a #version line is taken as such.
    if (text.find("#version") == std::string::npos)
      shaderc_compile_options_set_forced_version_profile(opts, 450, shaderc_profile_core);
    shaderc_compile_options_set_optimization_level(opts, shaderc_optimization_level_zero);
    for (ArgumentType cls : {ArgumentType::Buffer, ArgumentType::Texture, ArgumentType::Sampler}) {
      int base = BindingNumber(stage, cls, 0);
      AddMacro(opts, std::string(ClassMacro(cls)) + "(i)", "set = 0, binding = (" + std::to_string(base) + " + (i))");
    }
    for (auto& kv : options.preprocessorMacros) AddMacro(opts, kv.first, kv.second);
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, text.data(), text.size(), kind, "source", "main", opts);
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(compiler);
    std::vector<uint32_t> spirv;
    std::string messages;
    bool ok = result && shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
    if (result) {
      if (const char* m = shaderc_result_get_error_message(result)) messages = m;
      if (ok) {
        size_t n = shaderc_result_get_length(result);
        spirv.resize(n / 4);
        std::memcpy(spirv.data(), shaderc_result_get_bytes(result), n);
      }
      shaderc_result_release(result);
    }
    if (!ok) return fail(ErrorCode::CompileFailed, messages.empty() ? "compilation failed" : messages);

    auto fn = std::make_shared<FunctionImpl>(shared_from_this());
    fn->stage_ = stage;
    fn->type_ = stage == ShaderStage::Vertex     ? FunctionType::Vertex
                : stage == ShaderStage::Fragment ? FunctionType::Fragment
                                                 : FunctionType::Kernel;
    fn->entryPoint_ = "main";
    fn->name_ = "main0";
    Error e = Reflect(spirv, fn.get());
    if (e) return fail(e.code, e.message);
    VkShaderModuleCreateInfo mci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mci.codeSize = spirv.size() * 4;
    mci.pCode = spirv.data();
    if (vkCreateShaderModule(device_, &mci, nullptr, &fn->module_) != VK_SUCCESS) {
      fn->module_ = VK_NULL_HANDLE;
      return fail(ErrorCode::Internal, "vkCreateShaderModule failed");
    }
    return std::make_shared<LibraryImpl>(shared_from_this(), fn);
  } catch (const std::exception&) {
    return fail(ErrorCode::OutOfMemory, "out of memory");
  }
}

// ---------------------------------------------------------------------------
// Pipeline layouts

Error BuildPipelineLayout(DeviceImpl& device, const std::vector<const FunctionImpl*>& functions, PipelineLayout* out) {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const FunctionImpl* fn : functions) {
    VkShaderStageFlags stageFlag = fn->stage_ == ShaderStage::Vertex     ? VK_SHADER_STAGE_VERTEX_BIT
                                   : fn->stage_ == ShaderStage::Fragment ? VK_SHADER_STAGE_FRAGMENT_BIT
                                                                         : VK_SHADER_STAGE_COMPUTE_BIT;
    for (const ShaderResource& r : fn->resources_) {
      VkDescriptorSetLayoutBinding b{};
      b.binding = r.binding;
      b.descriptorType = r.type;
      b.descriptorCount = 1;
      b.stageFlags = stageFlag;
      bindings.push_back(b);
      out->bindings.push_back({r.binding, r.type, fn->stage_, r.argument.type, static_cast<uint32_t>(r.argument.index)});
    }
  }
  VkPhysicalDevicePushDescriptorPropertiesKHR push{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  p2.pNext = &push;
  vkGetPhysicalDeviceProperties2(device.physical(), &p2);
  if (bindings.size() > push.maxPushDescriptors)
    return {ErrorCode::InvalidArgument, "pipeline uses more resources than the device can push (" +
                                            std::to_string(push.maxPushDescriptors) + ")"};
  VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  lci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  lci.bindingCount = static_cast<uint32_t>(bindings.size());
  lci.pBindings = bindings.data();
  if (vkCreateDescriptorSetLayout(device.vk(), &lci, nullptr, &out->setLayout) != VK_SUCCESS) {
    out->setLayout = VK_NULL_HANDLE;
    return {ErrorCode::Internal, "descriptor set layout"};
  }
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &out->setLayout;
  if (vkCreatePipelineLayout(device.vk(), &plci, nullptr, &out->layout) != VK_SUCCESS) {
    out->layout = VK_NULL_HANDLE;
    return {ErrorCode::Internal, "pipeline layout"};
  }
  return {};
}

void DestroyPipelineLayout(DeviceImpl& device, PipelineLayout* l) {
  if (l->layout) vkDestroyPipelineLayout(device.vk(), l->layout, nullptr);
  if (l->setLayout) vkDestroyDescriptorSetLayout(device.vk(), l->setLayout, nullptr);
  *l = PipelineLayout{};
}

// ---------------------------------------------------------------------------
// Render pipelines

RenderPipelineStatePtr DeviceImpl::newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& desc,
                                                                        PipelineOption, RenderPipelineReflection* refl,
                                                                        Error* error) {
  try {
    auto p = std::make_shared<RenderPipelineImpl>(shared_from_this());
    Error e = p->Build(desc);
    if (e) {
      if (error) *error = e;
      return nullptr;
    }
    if (refl) {
      refl->vertexArguments = p->vertex_->arguments();
      refl->fragmentArguments = p->fragment_ ? p->fragment_->arguments() : std::vector<Argument>{};
    }
    return p;
  } catch (const std::exception&) {
    if (error) *error = {ErrorCode::OutOfMemory, "out of memory"};
    return nullptr;
  }
}

RenderPipelineImpl::~RenderPipelineImpl() {
  for (VkPipeline p : pipelines_)
    if (p) vkDestroyPipeline(device_->vk(), p, nullptr);
  DestroyPipelineLayout(*device_, &layout_);
}

Error RenderPipelineImpl::Build(const RenderPipelineDescriptor& desc) {
  desc_ = desc;
  vertex_ = std::dynamic_pointer_cast<FunctionImpl>(desc.vertexFunction);
  fragment_ = std::dynamic_pointer_cast<FunctionImpl>(desc.fragmentFunction);
  if (!vertex_ || vertex_->type_ != FunctionType::Vertex)
    return {ErrorCode::InvalidArgument, "render pipeline without a vertex function"};
  if (desc.fragmentFunction && (!fragment_ || fragment_->type_ != FunctionType::Fragment))
    return {ErrorCode::InvalidArgument, "fragment function is not a fragment shader"};
  if (vertex_->device_.get() != device_.get() || (fragment_ && fragment_->device_.get() != device_.get()))
    return {ErrorCode::InvalidArgument, "function of another device"};
  if (!device_->supportsTextureSampleCount(desc.rasterSampleCount))
    return {ErrorCode::InvalidArgument, "unsupported raster sample count"};

  std::vector<const FunctionImpl*> fns{vertex_.get()};
  if (fragment_) fns.push_back(fragment_.get());
  Error e = BuildPipelineLayout(*device_, fns, &layout_);
  if (e) return e;

  // Vertex input: shader location a reads attributes[a] from the buffer at
  // its vertex-buffer index, which is also its Vulkan binding number unless
  // the attribute's offset is beyond what Vulkan guarantees.
  const auto& limits = device_->properties().limits;
  if (!vertex_->inputs_.empty() && !desc.hasVertexDescriptor)
    return {ErrorCode::InvalidArgument, "vertex function has inputs but the pipeline has no vertex descriptor"};
  std::map<uint32_t, uint32_t> plainBinding;  // buffer index -> vk binding
  std::vector<bool> used(limits.maxVertexInputBindings, false);
  auto bindingFor = [&](uint32_t bufferIndex, uint64_t offset, uint64_t* attrOffset) -> int {
    if (offset <= limits.maxVertexInputAttributeOffset) {
      *attrOffset = offset;
      auto it = plainBinding.find(bufferIndex);
      if (it != plainBinding.end()) return static_cast<int>(it->second);
      if (bufferIndex < used.size() && !used[bufferIndex]) {
        used[bufferIndex] = true;
        plainBinding[bufferIndex] = bufferIndex;
        vertexBindings_.push_back({bufferIndex, bufferIndex, 0});
        return static_cast<int>(bufferIndex);
      }
    }
    *attrOffset = 0;
    for (uint32_t b = used.size(); b-- > 0;) {
      if (used[b]) continue;
      used[b] = true;
      vertexBindings_.push_back({b, bufferIndex, offset});
      return static_cast<int>(b);
    }
    return -1;
  };
  // Reserve the plain binding numbers first so relocated ones never take them.
  for (const VertexAttribute& in : vertex_->inputs_) {
    if (in.attributeIndex >= kMaxVertexAttributes) return {ErrorCode::InvalidArgument, "vertex input location"};
    const auto& a = desc.vertexDescriptor.attributes[in.attributeIndex];
    if (a.bufferIndex < used.size() && a.offset <= limits.maxVertexInputAttributeOffset && !used[a.bufferIndex] &&
        a.format != VertexFormat::Invalid) {
      used[a.bufferIndex] = true;
      plainBinding[static_cast<uint32_t>(a.bufferIndex)] = static_cast<uint32_t>(a.bufferIndex);
      vertexBindings_.push_back({static_cast<uint32_t>(a.bufferIndex), static_cast<uint32_t>(a.bufferIndex), 0});
    }
  }
  for (const VertexAttribute& in : vertex_->inputs_) {
    const auto& a = desc.vertexDescriptor.attributes[in.attributeIndex];
    if (a.format == VertexFormat::Invalid)
      return {ErrorCode::InvalidArgument,
              "vertex input '" + in.name + "' (location " + std::to_string(in.attributeIndex) + ") has no attribute"};
    if (a.bufferIndex >= kMaxVertexBufferIndex) return {ErrorCode::InvalidArgument, "vertex buffer index"};
    const auto& layout = desc.vertexDescriptor.layouts[a.bufferIndex];
    if (layout.stride == 0 && layout.stepFunction != VertexStepFunction::Constant)
      return {ErrorCode::InvalidArgument, "vertex buffer " + std::to_string(a.bufferIndex) + " has no stride"};
    if (layout.stride > limits.maxVertexInputBindingStride)
      return {ErrorCode::InvalidArgument, "vertex stride beyond the device limit"};
    VkFormat format = LookupVertexFormat(a.format);
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(device_->physical(), format, &fp);
    if (format == VK_FORMAT_UNDEFINED || !(fp.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT))
      return {ErrorCode::NotSupported, "vertex format not supported for '" + in.name + "'"};
    uint64_t attrOffset = 0;
    int binding = bindingFor(static_cast<uint32_t>(a.bufferIndex), a.offset, &attrOffset);
    if (binding < 0) return {ErrorCode::InvalidArgument, "too many vertex buffers"};
    vkAttributes_.push_back({static_cast<uint32_t>(in.attributeIndex), static_cast<uint32_t>(binding), format,
                             static_cast<uint32_t>(attrOffset)});
  }
  for (const VertexBinding& vb : vertexBindings_) {
    const auto& layout = desc.vertexDescriptor.layouts[vb.bufferIndex];
    VkVertexInputBindingDescription bd{};
    bd.binding = vb.vkBinding;
    bd.stride = layout.stepFunction == VertexStepFunction::Constant ? 0 : static_cast<uint32_t>(layout.stride);
    bd.inputRate = layout.stepFunction == VertexStepFunction::PerInstance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                         : VK_VERTEX_INPUT_RATE_VERTEX;
    if (layout.stepFunction == VertexStepFunction::PerInstance && layout.stepRate != 1) {
      if (!device_->vertexDivisor() || layout.stepRate == 0)
        return {ErrorCode::NotSupported, "instance step rate other than 1"};
      divisors_.push_back({vb.vkBinding, static_cast<uint32_t>(layout.stepRate)});
    }
    vkBindings_.push_back(bd);
  }

  for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
    const auto& c = desc.colorAttachments[i];
    colorFormats_[i] = VK_FORMAT_UNDEFINED;
    if (c.pixelFormat == PixelFormat::Invalid) continue;
    FormatInfo fi = LookupFormat(c.pixelFormat);
    VkFormatFeatureFlags f = device_->FormatFeatures(fi.format);
    if (!(f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
      return {ErrorCode::NotSupported, "colour attachment " + std::to_string(i) + " format cannot be rendered to"};
    if (c.blendingEnabled && !(f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT))
      return {ErrorCode::NotSupported, "colour attachment " + std::to_string(i) + " format cannot blend"};
    colorFormats_[i] = fi.format;
    colorCount_ = i + 1;
  }
  if (desc.depthAttachmentPixelFormat != PixelFormat::Invalid) {
    FormatInfo fi = LookupFormat(desc.depthAttachmentPixelFormat);
    if (!(fi.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ||
        !(device_->FormatFeatures(fi.format) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
      return {ErrorCode::NotSupported, "depth attachment format"};
    depthFormat_ = fi.format;
  }
  if (desc.stencilAttachmentPixelFormat != PixelFormat::Invalid) {
    FormatInfo fi = LookupFormat(desc.stencilAttachmentPixelFormat);
    if (!(fi.aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return {ErrorCode::NotSupported, "stencil attachment format"};
    stencilFormat_ = fi.format;
  }
  // Built now so that a description the device cannot honour fails here,
  // not at the first draw.
  Error ce;
  if (!PipelineFor(PrimitiveType::Triangle, &ce)) return ce;
  return {};
}

VkPipeline RenderPipelineImpl::PipelineFor(PrimitiveType type, Error* error) {
  int cls = type == PrimitiveType::Point ? 0 : (type == PrimitiveType::Line || type == PrimitiveType::LineStrip) ? 1 : 2;
  // A point's size is whatever the vertex shader writes; without it there is
  // no defined point to draw.
  if (cls == 0 && !vertex_->writesPointSize_) {
    if (error) *error = {ErrorCode::InvalidArgument, "point primitives need a vertex shader that writes gl_PointSize"};
    return VK_NULL_HANDLE;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pipelines_[cls]) {
    const VkPrimitiveTopology topo[] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    pipelines_[cls] = Create(topo[cls], error);
  }
  return pipelines_[cls];
}

VkPipeline RenderPipelineImpl::Create(VkPrimitiveTopology topology, Error* error) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  uint32_t stageCount = 0;
  stages[stageCount++] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                          vertex_->module_, "main", nullptr};
  if (fragment_)
    stages[stageCount++] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                            VK_SHADER_STAGE_FRAGMENT_BIT, fragment_->module_, "main", nullptr};

  VkPipelineVertexInputDivisorStateCreateInfoEXT div{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT};
  div.vertexBindingDivisorCount = static_cast<uint32_t>(divisors_.size());
  div.pVertexBindingDivisors = divisors_.data();
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  if (!divisors_.empty()) vi.pNext = &div;
  vi.vertexBindingDescriptionCount = static_cast<uint32_t>(vkBindings_.size());
  vi.pVertexBindingDescriptions = vkBindings_.data();
  vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(vkAttributes_.size());
  vi.pVertexAttributeDescriptions = vkAttributes_.data();

  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = topology;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.rasterizerDiscardEnable = desc_.rasterizationEnabled ? VK_FALSE : VK_TRUE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(desc_.rasterSampleCount);
  ms.alphaToCoverageEnable = desc_.alphaToCoverageEnabled ? VK_TRUE : VK_FALSE;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  std::array<VkPipelineColorBlendAttachmentState, kMaxColorAttachments> blend{};
  for (uint32_t i = 0; i < colorCount_; ++i) {
    const auto& c = desc_.colorAttachments[i];
    auto& b = blend[i];
    if (colorFormats_[i] == VK_FORMAT_UNDEFINED) {
      b.colorWriteMask = 0;
      continue;
    }
    b.blendEnable = c.blendingEnabled ? VK_TRUE : VK_FALSE;
    b.srcColorBlendFactor = ToVk(c.sourceRGBBlendFactor);
    b.dstColorBlendFactor = ToVk(c.destinationRGBBlendFactor);
    b.colorBlendOp = ToVk(c.rgbBlendOperation);
    b.srcAlphaBlendFactor = ToVk(c.sourceAlphaBlendFactor);
    b.dstAlphaBlendFactor = ToVk(c.destinationAlphaBlendFactor);
    b.alphaBlendOp = ToVk(c.alphaBlendOperation);
    b.colorWriteMask = ToVkWriteMask(c.writeMask);
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = colorCount_;
  cb.pAttachments = blend.data();
  const VkDynamicState dynamic[] = {
      VK_DYNAMIC_STATE_VIEWPORT,          VK_DYNAMIC_STATE_SCISSOR,
      VK_DYNAMIC_STATE_CULL_MODE,         VK_DYNAMIC_STATE_FRONT_FACE,
      VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
      VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
      VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,  VK_DYNAMIC_STATE_BLEND_CONSTANTS,
  };
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dyn.dynamicStateCount = sizeof(dynamic) / sizeof(dynamic[0]);
  dyn.pDynamicStates = dynamic;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = colorCount_;
  rendering.pColorAttachmentFormats = colorFormats_.data();
  rendering.depthAttachmentFormat = depthFormat_;
  rendering.stencilAttachmentFormat = stencilFormat_;

  VkGraphicsPipelineCreateInfo gci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gci.pNext = &rendering;
  gci.stageCount = stageCount;
  gci.pStages = stages;
  gci.pVertexInputState = &vi;
  gci.pInputAssemblyState = &ia;
  gci.pViewportState = &vp;
  gci.pRasterizationState = &rs;
  gci.pMultisampleState = &ms;
  gci.pDepthStencilState = &ds;
  gci.pColorBlendState = &cb;
  gci.pDynamicState = &dyn;
  gci.layout = layout_.layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device_->vk(), VK_NULL_HANDLE, 1, &gci, nullptr, &pipeline) != VK_SUCCESS) {
    if (error) *error = {ErrorCode::Internal, "vkCreateGraphicsPipelines failed"};
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

// ---------------------------------------------------------------------------
// Compute pipelines

ComputePipelineStatePtr DeviceImpl::newComputePipelineStateWithFunction(const FunctionPtr& function, PipelineOption,
                                                                        ComputePipelineReflection* refl,
                                                                        Error* error) {
  auto fail = [&](ErrorCode code, std::string m) -> ComputePipelineStatePtr {
    if (error) *error = {code, std::move(m)};
    return nullptr;
  };
  try {
    auto fn = std::dynamic_pointer_cast<FunctionImpl>(function);
    if (!fn || fn->type_ != FunctionType::Kernel) return fail(ErrorCode::InvalidArgument, "not a kernel function");
    if (fn->device_.get() != this) return fail(ErrorCode::InvalidArgument, "function of another device");
    const Size s = fn->localSize_;
    const auto& lim = props_.limits;
    if (s.width > lim.maxComputeWorkGroupSize[0] || s.height > lim.maxComputeWorkGroupSize[1] ||
        s.depth > lim.maxComputeWorkGroupSize[2] || s.width * s.height * s.depth > lim.maxComputeWorkGroupInvocations)
      return fail(ErrorCode::InvalidArgument, "thread-group size beyond the device limit");
    auto p = std::make_shared<ComputePipelineImpl>(shared_from_this());
    p->function_ = fn;
    Error e = BuildPipelineLayout(*this, {fn.get()}, &p->layout_);
    if (e) return fail(e.code, e.message);
    VkComputePipelineCreateInfo cci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                 fn->module_, "main", nullptr};
    cci.layout = p->layout_.layout;
    if (vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cci, nullptr, &p->pipeline_) != VK_SUCCESS) {
      p->pipeline_ = VK_NULL_HANDLE;
      return fail(ErrorCode::Internal, "vkCreateComputePipelines failed");
    }
    if (refl) refl->arguments = fn->arguments();
    return p;
  } catch (const std::exception&) {
    return fail(ErrorCode::OutOfMemory, "out of memory");
  }
}

ComputePipelineImpl::~ComputePipelineImpl() {
  if (pipeline_) vkDestroyPipeline(device_->vk(), pipeline_, nullptr);
  DestroyPipelineLayout(*device_, &layout_);
}

uint64_t ComputePipelineImpl::maxTotalThreadsPerThreadgroup() const {
  return device_->properties().limits.maxComputeWorkGroupInvocations;
}

}  // namespace mtl::vk
