// Pipeline layouts and the render and compute pipeline states built from
// compiled functions.

#include <map>

#include "platform/vk_internal.h"
#include "platform/vk_validation.h"

namespace mtl::vk {

// ---------------------------------------------------------------------------
// Pipeline layouts

Error BuildPipelineLayout(DeviceImpl& device, const std::vector<const FunctionImpl*>& functions, PipelineLayout* out) {
  // One entry is made per resource per function, with no merging. Vulkan wants a binding number to
  // occur once in a set layout, so functions passed together must carry distinct numbers.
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
      // Mirrors the Vulkan entry but keeps the stage and the API-side argument type and index,
      // which the set layout cannot hold. The encoder hands this layout to PushDescriptors
      // together with its slots.
      out->bindings.push_back(
          {r.binding, r.type, fn->stage_, r.argument.type, static_cast<uint32_t>(r.argument.index)});
    }
  }
  VkPhysicalDevicePushDescriptorPropertiesKHR push{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  p2.pNext = &push;
  vkGetPhysicalDeviceProperties2(device.physical(), &p2);
  // Each binding holds exactly one descriptor, so the number of bindings is the number of
  // descriptors to push. With a limit of 32, 20 vertex and 12 fragment resources still pass; one
  // more is refused.
  if (bindings.size() > push.maxPushDescriptors)
    return {ErrorCode::InvalidArgument,
            "pipeline uses more resources than the device can push (" + std::to_string(push.maxPushDescriptors) + ")"};
  VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  // Sets of this layout are never allocated from a pool; their contents are pushed straight into
  // the command buffer. The flag is also what makes the maxPushDescriptors limit above apply.
  lci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  lci.bindingCount = static_cast<uint32_t>(bindings.size());
  lci.pBindings = bindings.data();
  if (vkCreateDescriptorSetLayout(device.vk(), &lci, nullptr, &out->setLayout) != VK_SUCCESS) {
    // The handle is put back to null after a failure so that DestroyPipelineLayout skips it.
    out->setLayout = VK_NULL_HANDLE;
    return {ErrorCode::Internal, "descriptor set layout"};
  }
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &out->setLayout;
  if (vkCreatePipelineLayout(device.vk(), &plci, nullptr, &out->layout) != VK_SUCCESS) {
    // The set layout made above stays in *out. Both callers pass the layout member of a pipeline
    // object, whose destructor releases it when the pipeline is dropped.
    out->layout = VK_NULL_HANDLE;
    return {ErrorCode::Internal, "pipeline layout"};
  }
  return {};
}

// Accepts a half-built layout, because each handle is tested on its own. The reset at the end also
// drops the recorded bindings, leaving nothing that refers to the destroyed handles.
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
    // The pipeline gets a shared pointer to the device, which its destructor needs to free its
    // Vulkan objects. If Build fails, leaving this scope destroys the pipeline and whatever it had
    // created so far.
    auto p = std::make_shared<RenderPipelineImpl>(shared_from_this());
    Error e = p->Build(desc);
    if (e) {
      if (error) *error = e;
      return nullptr;
    }
    // Reflection is written only after a successful build. The fragment list is assigned even
    // without a fragment function, so arguments from an earlier use of the same object do not
    // linger.
    if (refl) {
      refl->vertexArguments = p->vertex_->arguments();
      refl->fragmentArguments = p->fragment_ ? p->fragment_->arguments() : std::vector<Argument>{};
    }
    return p;
  } catch (const std::exception&) {
    // Any standard exception from the allocations and containers above ends up here and is
    // reported as lack of memory, so none of them crosses the API boundary.
    if (error) *error = {ErrorCode::OutOfMemory, "out of memory"};
    return nullptr;
  }
}

RenderPipelineImpl::~RenderPipelineImpl() {
  // Slots stay null for primitive classes that were never asked for or whose creation failed.
  for (VkPipeline p : pipelines_)
    if (p) vkDestroyPipeline(device_->vk(), p, nullptr);
  DestroyPipelineLayout(*device_, &layout_);
}

// Checks the descriptor and translates it into members that Create reads later, as often as a new
// primitive class is needed. It appends to its vectors without clearing them, so it may run only
// once per object. An error return can leave the object partly filled; the destructor copes with
// that.
Error RenderPipelineImpl::Build(const RenderPipelineDescriptor& desc) {
  desc_ = desc;
  vertex_ = std::dynamic_pointer_cast<FunctionImpl>(desc.vertexFunction);
  fragment_ = std::dynamic_pointer_cast<FunctionImpl>(desc.fragmentFunction);
  // The cast gives null both for a missing function and for one of another implementation, so this
  // single test covers both, and vertex_ can be used freely from here on.
  if (!vertex_ || vertex_->type_ != FunctionType::Vertex)
    return {ErrorCode::InvalidArgument, "render pipeline without a vertex function"};
  // A missing fragment function is allowed. Testing the descriptor's pointer as well tells that
  // case apart from a function that was given but failed the cast.
  if (desc.fragmentFunction && (!fragment_ || fragment_->type_ != FunctionType::Fragment))
    return {ErrorCode::InvalidArgument, "fragment function is not a fragment shader"};
  // Shader modules belong to the VkDevice that made them and cannot be used in a pipeline of
  // another one.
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
  // One flag per Vulkan binding number. Its size is the device limit, so comparing an index with
  // used.size() is also the range check for that number.
  std::vector<bool> used(limits.maxVertexInputBindings, false);
  // Picks the binding for one attribute and writes the offset to use inside it. With an offset
  // limit of 2047, buffer 3 at offset 16 gives binding 3 and offset 16. At offset 4096 it gives a
  // spare binding and offset 0, and the 4096 goes into the VertexBinding, to be added when the
  // encoder binds the buffer. Returns -1 when no number is left.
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
    // The search runs from the highest number down, and the decrement inside the condition lets it
    // reach 0 without wrapping. An attribute whose buffer index is itself beyond the device's
    // binding count also lands here. Relocated bindings are not shared: each such attribute takes
    // a number of its own.
    for (auto b = static_cast<uint32_t>(used.size()); b-- > 0;) {
      if (used[b]) continue;
      used[b] = true;
      vertexBindings_.push_back({b, bufferIndex, offset});
      return static_cast<int>(b);
    }
    return -1;
  };
  // Reserve the plain binding numbers first so relocated ones never take them.
  for (const VertexAttribute& in : vertex_->inputs_) {
    // This check must come before the attribute table is indexed. As the loop visits every input,
    // the second loop can index the table without repeating it.
    if (in.attributeIndex >= kMaxVertexAttributes) return {ErrorCode::InvalidArgument, "vertex input location"};
    const auto& a = desc.vertexDescriptor.attributes[in.attributeIndex];
    // Several attributes may read one buffer: the first reserves the number, and the others find
    // it used and are served from plainBinding later. An attribute with an Invalid format reserves
    // nothing.
    if (a.bufferIndex < used.size() && a.offset <= limits.maxVertexInputAttributeOffset && !used[a.bufferIndex] &&
        a.format != VertexFormat::Invalid) {
      used[a.bufferIndex] = true;
      plainBinding[static_cast<uint32_t>(a.bufferIndex)] = static_cast<uint32_t>(a.bufferIndex);
      vertexBindings_.push_back({static_cast<uint32_t>(a.bufferIndex), static_cast<uint32_t>(a.bufferIndex), 0});
    }
  }
  for (const VertexAttribute& in : vertex_->inputs_) {
    if (Error bad = CheckVertexInput(in, desc.vertexDescriptor, limits.maxVertexInputBindingStride)) return bad;
    const auto& a = desc.vertexDescriptor.attributes[in.attributeIndex];
    VkFormat format = LookupVertexFormat(a.format);
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(device_->physical(), format, &fp);
    // Two refusals share this test: a format with no Vulkan counterpart, and one that Vulkan knows
    // but this device cannot fetch from a vertex buffer.
    if (format == VK_FORMAT_UNDEFINED || !(fp.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT))
      return {ErrorCode::NotSupported, "vertex format not supported for '" + in.name + "'"};
    uint64_t attrOffset = 0;
    int binding = bindingFor(static_cast<uint32_t>(a.bufferIndex), a.offset, &attrOffset);
    if (binding < 0) return {ErrorCode::InvalidArgument, "too many vertex buffers"};
    // The narrowing of attrOffset loses nothing: bindingFor returns either 0 or an offset within
    // the device's 32-bit limit.
    vkAttributes_.push_back({static_cast<uint32_t>(in.attributeIndex), static_cast<uint32_t>(binding), format,
                             static_cast<uint32_t>(attrOffset)});
  }
  for (const VertexBinding& vb : vertexBindings_) {
    // The layout is looked up by the API's buffer index, not by the Vulkan number, so a relocated
    // binding keeps the stride and step function of the buffer it came from.
    const auto& layout = desc.vertexDescriptor.layouts[vb.bufferIndex];
    VkVertexInputBindingDescription bd{};
    bd.binding = vb.vkBinding;
    // A stride of 0 makes every vertex read the same element, which is how a Constant step is
    // expressed. The input rate chosen below then makes no difference.
    bd.stride = layout.stepFunction == VertexStepFunction::Constant ? 0 : static_cast<uint32_t>(layout.stride);
    bd.inputRate = layout.stepFunction == VertexStepFunction::PerInstance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                          : VK_VERTEX_INPUT_RATE_VERTEX;
    // A rate of 1 is what Vulkan does without a divisor, so only other rates need the extension.
    // With a rate of 3, instances 0 to 2 read element 0 and instances 3 to 5 read element 1. A
    // rate of 0 is refused even where divisors are available.
    if (layout.stepFunction == VertexStepFunction::PerInstance && layout.stepRate != 1) {
      if (!device_->vertexDivisor() || layout.stepRate == 0)
        return {ErrorCode::NotSupported, "instance step rate other than 1"};
      divisors_.push_back({vb.vkBinding, static_cast<uint32_t>(layout.stepRate)});
    }
    vkBindings_.push_back(bd);
  }

  for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
    const auto& c = desc.colorAttachments[i];
    // Set before the skip below, so that a gap between attachments reads as VK_FORMAT_UNDEFINED.
    // Create and the encoder's compatibility check both rely on that.
    colorFormats_[i] = VK_FORMAT_UNDEFINED;
    if (c.pixelFormat == PixelFormat::Invalid) continue;
    FormatInfo fi = LookupFormat(c.pixelFormat);
    VkFormatFeatureFlags f = device_->FormatFeatures(fi.format);
    if (!(f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
      return {ErrorCode::NotSupported, "colour attachment " + std::to_string(i) + " format cannot be rendered to"};
    if (c.blendingEnabled && !(f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT))
      return {ErrorCode::NotSupported, "colour attachment " + std::to_string(i) + " format cannot blend"};
    colorFormats_[i] = fi.format;
    // Ends as the highest used index plus one, not the number of formats: attachments 0 and 2 give
    // 3, with slot 1 left undefined.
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
  // Triangles pass the point-size test whatever the vertex shader writes. The pipeline made here
  // stays cached, so later triangle draws find it ready.
  if (!PipelineFor(PrimitiveType::Triangle, &ce)) return ce;
  return {};
}

// Returns the pipeline for the type's topology class, creating it on first use. Dynamic topology
// may vary only within a class unless the device lifts that rule, hence one pipeline each for
// points, lines and triangles. A TriangleStrip, for example, gets the pipeline built with
// TRIANGLE_LIST, and the encoder sets the strip topology before drawing.
VkPipeline RenderPipelineImpl::PipelineFor(PrimitiveType type, Error* error) {
  const size_t cls = type == PrimitiveType::Point                                        ? 0
                     : (type == PrimitiveType::Line || type == PrimitiveType::LineStrip) ? 1
                                                                                         : 2;
  // A point's size is whatever the vertex shader writes; without it there is
  // no defined point to draw.
  if (cls == 0 && !vertex_->writesPointSize_) {
    if (error) *error = {ErrorCode::InvalidArgument, "point primitives need a vertex shader that writes gl_PointSize"};
    return VK_NULL_HANDLE;
  }
  // The lock is held across creation, so two threads that need the same class at once cannot both
  // build it and lose one handle.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pipelines_[cls]) {
    const VkPrimitiveTopology topo[] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    // A failed creation leaves the slot null, so the next request tries again and reports its own
    // error.
    pipelines_[cls] = Create(topo[cls], error);
  }
  return pipelines_[cls];
}

// Assembles the create info from the members Build filled and changes none of them; caching is
// left to PipelineFor. The structures point at each other and at locals, so they must all stay in
// scope until vkCreateGraphicsPipelines returns.
VkPipeline RenderPipelineImpl::Create(VkPrimitiveTopology topology, Error* error) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  uint32_t stageCount = 0;
  stages[stageCount++] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                          nullptr,
                          0,
                          VK_SHADER_STAGE_VERTEX_BIT,
                          vertex_->module_,
                          "main",
                          nullptr};
  if (fragment_)
    stages[stageCount++] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                            nullptr,
                            0,
                            VK_SHADER_STAGE_FRAGMENT_BIT,
                            fragment_->module_,
                            "main",
                            nullptr};

  VkPipelineVertexInputDivisorStateCreateInfoEXT div{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT};
  div.vertexBindingDivisorCount = static_cast<uint32_t>(divisors_.size());
  div.pVertexBindingDivisors = divisors_.data();
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // The divisor structure is chained only when it has entries, since Vulkan does not accept it
  // with a count of zero.
  if (!divisors_.empty()) vi.pNext = &div;
  vi.vertexBindingDescriptionCount = static_cast<uint32_t>(vkBindings_.size());
  vi.pVertexBindingDescriptions = vkBindings_.data();
  vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(vkAttributes_.size());
  vi.pVertexAttributeDescriptions = vkAttributes_.data();

  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = topology;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here. The rectangles are dynamic, so their pointers may stay null.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.rasterizerDiscardEnable = desc_.rasterizationEnabled ? VK_FALSE : VK_TRUE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // Vulkan's sample-count bits have the value of the count itself (4 samples is the bit with value
  // 4), so a cast is enough. Build has already refused counts the device does not support.
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(desc_.rasterSampleCount);
  ms.alphaToCoverageEnable = desc_.alphaToCoverageEnabled ? VK_TRUE : VK_FALSE;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // A valid placeholder: the comparison, the depth test and depth writes are dynamic and come from
  // the encoder. Stencil testing stays off through the zero initialisation.
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  std::array<VkPipelineColorBlendAttachmentState, kMaxColorAttachments> blend{};
  for (uint32_t i = 0; i < colorCount_; ++i) {
    const auto& c = desc_.colorAttachments[i];
    auto& b = blend[i];
    if (colorFormats_[i] == VK_FORMAT_UNDEFINED) {
      // A gap in the attachments still needs an entry, because the array is indexed by attachment
      // number. The zero mask keeps the shader's output for it from being written.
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
  // Values for these states are not taken from the pipeline, so the encoder has to set each of
  // them before the first draw, which Prepare does. A state added to this list needs a matching
  // vkCmdSet call there.
  const VkDynamicState dynamic[] = {
      VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
      VK_DYNAMIC_STATE_CULL_MODE,          VK_DYNAMIC_STATE_FRONT_FACE,
      VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
      VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,  VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
      VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,   VK_DYNAMIC_STATE_BLEND_CONSTANTS,
  };
  VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dyn.dynamicStateCount = sizeof(dynamic) / sizeof(dynamic[0]);
  dyn.pDynamicStates = dynamic;
  // Takes the place of a VkRenderPass, which stays null. These formats must agree with the
  // attachments of the pass the pipeline is used in; the encoder compares them when the pipeline
  // is set.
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
                                                                        ComputePipelineReflection* refl, Error* error) {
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
    // The product needs a test of its own. With limits of 128 per axis and 128 invocations, a
    // 64x4x1 group passes on each axis but has 256 invocations and is refused.
    if (s.width > lim.maxComputeWorkGroupSize[0] || s.height > lim.maxComputeWorkGroupSize[1] ||
        s.depth > lim.maxComputeWorkGroupSize[2] || s.width * s.height * s.depth > lim.maxComputeWorkGroupInvocations)
      return fail(ErrorCode::InvalidArgument, "thread-group size beyond the device limit");
    // From here on p owns all that gets created, so each failing return below releases it through
    // the destructor.
    auto p = std::make_shared<ComputePipelineImpl>(shared_from_this());
    p->function_ = fn;
    Error e = BuildPipelineLayout(*this, {fn.get()}, &p->layout_);
    if (e) return fail(e.code, e.message);
    VkComputePipelineCreateInfo cci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                 nullptr,
                 0,
                 VK_SHADER_STAGE_COMPUTE_BIT,
                 fn->module_,
                 "main",
                 nullptr};
    cci.layout = p->layout_.layout;
    if (vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cci, nullptr, &p->pipeline_) != VK_SUCCESS) {
      // Cleared so that the destructor, which runs on the return below, does not try to destroy
      // it.
      p->pipeline_ = VK_NULL_HANDLE;
      return fail(ErrorCode::Internal, "vkCreateComputePipelines failed");
    }
    if (refl) refl->arguments = fn->arguments();
    return p;
  } catch (const std::exception&) {
    return fail(ErrorCode::OutOfMemory, "out of memory");
  }
}

// Also runs for a pipeline whose construction stopped halfway, so the pipeline handle may be null
// and the layout incomplete.
ComputePipelineImpl::~ComputePipelineImpl() {
  if (pipeline_) vkDestroyPipeline(device_->vk(), pipeline_, nullptr);
  DestroyPipelineLayout(*device_, &layout_);
}

// Reports the device-wide limit that the creation check uses for the product, not the size the
// function was compiled with.
uint64_t ComputePipelineImpl::maxTotalThreadsPerThreadgroup() const {
  return device_->properties().limits.maxComputeWorkGroupInvocations;
}

}  // namespace mtl::vk
