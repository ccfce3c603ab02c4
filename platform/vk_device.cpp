// Devices, buffers, textures, samplers and depth-stencil states on Vulkan.

#include <algorithm>
#include <cstring>

#include "platform/vk_internal.h"

namespace mtl {
namespace vk {

namespace {
// The physical devices of the current instance and the Device made for each
// while someone holds it, so that every caller sees the same Device object.
std::mutex g_registryMutex;
std::vector<std::weak_ptr<DeviceImpl>> g_registry;
std::weak_ptr<Instance> g_registryInstance;

bool HasExtension(const std::vector<VkExtensionProperties>& exts, const char* name) {
  for (auto& e : exts)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

// Moves a fresh image (undefined contents) into the general layout every
// image keeps for its whole life.
void BarrierToGeneral(VkCommandBuffer cb, VkImage image, const VkImageSubresourceRange& range) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = range;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cb, &dep);
}

}  // namespace

void FullBarrier(VkCommandBuffer cb) {
  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cb, &dep);
}

// ---------------------------------------------------------------------------
// Device

DeviceImpl::DeviceImpl(std::shared_ptr<Instance> instance, VkPhysicalDevice physical, uint64_t registry)
    : instance_(std::move(instance)), physical_(physical), registry_(registry) {}

DeviceImpl::~DeviceImpl() {
  if (device_) {
    vkDeviceWaitIdle(device_);
    if (dummyView_) vkDestroyImageView(device_, dummyView_, nullptr);
    if (dummyImage_) vkDestroyImage(device_, dummyImage_, nullptr);
    if (dummyMemory_) vkFreeMemory(device_, dummyMemory_, nullptr);
    if (defaultSampler_) vkDestroySampler(device_, defaultSampler_, nullptr);
    FreeHostBuffer(&zero_);
    vkDestroyDevice(device_, nullptr);
  }
}

bool DeviceImpl::Init(std::string* why) {
  vkGetPhysicalDeviceProperties(physical_, &props_);
  vkGetPhysicalDeviceMemoryProperties(physical_, &memProps_);
  name_ = props_.deviceName;
  if (props_.apiVersion < VK_API_VERSION_1_3) {
    *why = "Vulkan 1.3 required";
    return false;
  }
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physical_, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  vkEnumerateDeviceExtensionProperties(physical_, nullptr, &count, exts.data());
  if (!HasExtension(exts, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
    *why = "push descriptors required";
    return false;
  }
  vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_, &count, families.data());
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    if ((families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
        (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
      queueFamily_ = i;
      found = true;
      break;
    }
  }
  if (!found) {
    *why = "no graphics and compute queue";
    return false;
  }

  const bool hasRobustness2 = HasExtension(exts, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  const bool hasDivisor = HasExtension(exts, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
  VkPhysicalDeviceRobustness2FeaturesEXT robust2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT};
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.pNext = &f12;
  void* chain = &f13;
  if (hasRobustness2) {
    robust2.pNext = chain;
    chain = &robust2;
  }
  if (hasDivisor) {
    divisor.pNext = chain;
    chain = &divisor;
  }
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  features.pNext = chain;
  vkGetPhysicalDeviceFeatures2(physical_, &features);
  if (!f13.dynamicRendering || !f13.synchronization2) {
    *why = "dynamic rendering and synchronization2 required";
    return false;
  }

  // Enable only what the layer uses.
  VkPhysicalDeviceFeatures2 enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  enable.features.robustBufferAccess = features.features.robustBufferAccess;
  enable.features.samplerAnisotropy = features.features.samplerAnisotropy;
  enable.features.independentBlend = features.features.independentBlend;
  enable.features.dualSrcBlend = features.features.dualSrcBlend;
  enable.features.imageCubeArray = features.features.imageCubeArray;
  enable.features.shaderStorageImageWriteWithoutFormat = features.features.shaderStorageImageWriteWithoutFormat;
  enable.features.shaderStorageImageReadWithoutFormat = features.features.shaderStorageImageReadWithoutFormat;
  enable.features.fragmentStoresAndAtomics = features.features.fragmentStoresAndAtomics;
  enable.features.vertexPipelineStoresAndAtomics = features.features.vertexPipelineStoresAndAtomics;
  enable.features.largePoints = features.features.largePoints;
  anisotropy_ = features.features.samplerAnisotropy;
  VkPhysicalDeviceVulkan12Features e12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  e12.samplerMirrorClampToEdge = f12.samplerMirrorClampToEdge;
  e12.scalarBlockLayout = f12.scalarBlockLayout;
  e12.uniformBufferStandardLayout = f12.uniformBufferStandardLayout;
  mirrorClamp_ = f12.samplerMirrorClampToEdge;
  VkPhysicalDeviceVulkan13Features e13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  e13.dynamicRendering = VK_TRUE;
  e13.synchronization2 = VK_TRUE;
  e13.maintenance4 = f13.maintenance4;
  e13.pNext = &e12;
  enable.pNext = &e13;
  std::vector<const char*> extNames = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
  VkPhysicalDeviceRobustness2FeaturesEXT er2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  if (hasRobustness2 && robust2.nullDescriptor) {
    er2.nullDescriptor = VK_TRUE;
    er2.pNext = enable.pNext;
    enable.pNext = &er2;
    extNames.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    nullDescriptor_ = true;
  }
  VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT ediv{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT};
  if (hasDivisor && divisor.vertexAttributeInstanceRateDivisor) {
    ediv.vertexAttributeInstanceRateDivisor = VK_TRUE;
    ediv.pNext = enable.pNext;
    enable.pNext = &ediv;
    extNames.push_back(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    vertexDivisor_ = true;
  }

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = queueFamily_;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.pNext = &enable;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = static_cast<uint32_t>(extNames.size());
  dci.ppEnabledExtensionNames = extNames.data();
  if (vkCreateDevice(physical_, &dci, nullptr, &device_) != VK_SUCCESS) {
    device_ = VK_NULL_HANDLE;
    *why = "vkCreateDevice failed";
    return false;
  }
  vkGetDeviceQueue(device_, queueFamily_, 0, &queue_);
  pushDescriptorSet =
      reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(device_, "vkCmdPushDescriptorSetKHR"));
  if (!pushDescriptorSet) {
    *why = "vkCmdPushDescriptorSetKHR missing";
    return false;
  }

  // Stand-ins for unset slots.
  if (!AllocHostBuffer(65536, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                  VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                       &zero_)) {
    *why = "zero buffer";
    return false;
  }
  std::memset(zero_.mapped, 0, zero_.size);
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sci.magFilter = VK_FILTER_NEAREST;
  sci.minFilter = VK_FILTER_NEAREST;
  sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sci.maxLod = 0.25f;
  if (vkCreateSampler(device_, &sci, nullptr, &defaultSampler_) != VK_SUCCESS) {
    *why = "default sampler";
    return false;
  }
  if (!nullDescriptor_) {
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = VK_FORMAT_R8G8B8A8_UNORM;
    ici.extent = {1, 1, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (vkCreateImage(device_, &ici, nullptr, &dummyImage_) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, dummyImage_, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = FindMemoryType(req.memoryTypeBits, 0);
    if (vkAllocateMemory(device_, &mai, nullptr, &dummyMemory_) != VK_SUCCESS) return false;
    vkBindImageMemory(device_, dummyImage_, dummyMemory_, 0);
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = dummyImage_;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = ici.format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device_, &vci, nullptr, &dummyView_) != VK_SUCCESS) return false;
    VkImage image = dummyImage_;
    Error e = RunOneShot([image](VkCommandBuffer cb) {
      VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      BarrierToGeneral(cb, image, range);
      VkClearColorValue zero{};
      vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
      FullBarrier(cb);
    });
    if (e) return false;
  }
  return true;
}

int DeviceImpl::FindMemoryType(uint32_t typeBits, VkMemoryPropertyFlags flags) const {
  for (uint32_t i = 0; i < memProps_.memoryTypeCount; ++i) {
    if ((typeBits & (1u << i)) && (memProps_.memoryTypes[i].propertyFlags & flags) == flags) return static_cast<int>(i);
  }
  return -1;
}

VkFormatFeatureFlags DeviceImpl::FormatFeatures(VkFormat format) const {
  if (format == VK_FORMAT_UNDEFINED) return 0;
  VkFormatProperties p;
  vkGetPhysicalDeviceFormatProperties(physical_, format, &p);
  return p.optimalTilingFeatures;
}

bool DeviceImpl::AllocHostBuffer(uint64_t size, VkBufferUsageFlags usage, HostBuffer* out) {
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = size;
  bci.usage = usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device_, &bci, nullptr, &out->buffer) != VK_SUCCESS) {
    out->buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device_, out->buffer, &req);
  int type = FindMemoryType(req.memoryTypeBits,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = static_cast<uint32_t>(type);
  if (type < 0 || vkAllocateMemory(device_, &mai, nullptr, &out->memory) != VK_SUCCESS) {
    out->memory = VK_NULL_HANDLE;
    FreeHostBuffer(out);
    return false;
  }
  if (vkBindBufferMemory(device_, out->buffer, out->memory, 0) != VK_SUCCESS ||
      vkMapMemory(device_, out->memory, 0, VK_WHOLE_SIZE, 0, &out->mapped) != VK_SUCCESS) {
    FreeHostBuffer(out);
    return false;
  }
  out->size = size;
  return true;
}

void DeviceImpl::FreeHostBuffer(HostBuffer* b) {
  if (b->buffer) vkDestroyBuffer(device_, b->buffer, nullptr);
  if (b->memory) vkFreeMemory(device_, b->memory, nullptr);  // unmaps implicitly
  *b = HostBuffer{};
}

VkResult DeviceImpl::Submit(VkCommandBuffer cb, VkFence fence) {
  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = cb;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  std::lock_guard<std::mutex> lock(queueMutex_);
  return vkQueueSubmit2(queue_, 1, &si, fence);
}

Error DeviceImpl::RunOneShot(const std::function<void(VkCommandBuffer)>& record) {
  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pci.queueFamilyIndex = queueFamily_;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (vkCreateCommandPool(device_, &pci, nullptr, &pool) != VK_SUCCESS) return {ErrorCode::OutOfMemory, "command pool"};
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  Error result;
  if (vkAllocateCommandBuffers(device_, &ai, &cb) != VK_SUCCESS ||
      vkCreateFence(device_, &fci, nullptr, &fence) != VK_SUCCESS) {
    result = {ErrorCode::OutOfMemory, "command buffer"};
  } else {
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    // Ordered after everything submitted before, whatever it touched.
    FullBarrier(cb);
    record(cb);
    FullBarrier(cb);
    vkEndCommandBuffer(cb);
    VkResult r = Submit(cb, fence);
    if (r == VK_SUCCESS) r = vkWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) result = {r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal, "submit"};
  }
  if (fence) vkDestroyFence(device_, fence, nullptr);
  vkDestroyCommandPool(device_, pool, nullptr);
  return result;
}

bool DeviceImpl::supportsTextureSampleCount(uint64_t count) const {
  VkSampleCountFlags flags =
      props_.limits.framebufferColorSampleCounts & props_.limits.framebufferDepthSampleCounts &
      props_.limits.sampledImageColorSampleCounts;
  switch (count) {
    case 1: return true;
    case 2: return flags & VK_SAMPLE_COUNT_2_BIT;
    case 4: return flags & VK_SAMPLE_COUNT_4_BIT;
    case 8: return flags & VK_SAMPLE_COUNT_8_BIT;
    case 16: return flags & VK_SAMPLE_COUNT_16_BIT;
    default: return false;
  }
}

bool DeviceImpl::supportsFamily(GPUFamily family) const {
  // No Vulkan device is one of the Apple GPU families; every device offers
  // the common feature set.
  return family == GPUFamily::Common1;
}

uint64_t DeviceImpl::minimumLinearTextureAlignmentForPixelFormat(PixelFormat format) const {
  return LookupFormat(format).format == VK_FORMAT_UNDEFINED ? 0 : 16;
}

Size DeviceImpl::maxThreadsPerThreadgroup() const {
  return {props_.limits.maxComputeWorkGroupSize[0], props_.limits.maxComputeWorkGroupSize[1],
          props_.limits.maxComputeWorkGroupSize[2]};
}

PixelFormatSupport DeviceImpl::pixelFormatSupport(PixelFormat format) const {
  PixelFormatSupport s;
  FormatInfo info = LookupFormat(format);
  VkFormatFeatureFlags f = FormatFeatures(info.format);
  if (!f) return s;
  s.supported = f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  s.filter = f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  s.shaderWrite = f & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  s.renderTarget = f & (VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
  s.blend = f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  if (s.renderTarget) {
    VkImageFormatProperties ifp;
    VkImageUsageFlags usage = (info.aspect & VK_IMAGE_ASPECT_COLOR_BIT) ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                                                         : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (vkGetPhysicalDeviceImageFormatProperties(physical_, info.format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                 usage, 0, &ifp) == VK_SUCCESS)
      s.msaa = ifp.sampleCounts & VK_SAMPLE_COUNT_4_BIT;
  }
  return s;
}

std::vector<TexturePtr> DeviceImpl::newTexturesFromPixelBuffer(PixelBufferRef, const std::vector<PixelFormat>&,
                                                               Error* error) {
  if (error) *error = {ErrorCode::NotSupported, "CoreVideo pixel buffers do not exist on this platform"};
  return {};
}

// ---------------------------------------------------------------------------
// Buffers

BufferPtr DeviceImpl::newBufferWithLength(uint64_t length, ResourceOptions options) {
  if (length == 0) return nullptr;
  try {
    auto b = std::make_shared<BufferImpl>(shared_from_this(), StorageModeOf(options));
    if (!b->Init(length)) return nullptr;
    std::memset(b->contents(), 0, length);
    return b;
  } catch (const std::exception&) {
    return nullptr;
  }
}

BufferPtr DeviceImpl::newBufferWithBytes(const void* bytes, uint64_t length, ResourceOptions options) {
  BufferPtr b = newBufferWithLength(length, options);
  if (b && bytes) std::memcpy(b->contents(), bytes, length);
  return b;
}

bool BufferImpl::Init(uint64_t length) {
  return device_->AllocHostBuffer(length,
                                  VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                      VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                  &host_);
}

BufferImpl::~BufferImpl() { device_->FreeHostBuffer(&host_); }

void BufferImpl::setLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(labelMutex_);
  label_ = label;
}

std::string BufferImpl::label() const {
  std::lock_guard<std::mutex> lock(labelMutex_);
  return label_;
}

namespace {
// Both texture creators: a texture that fails to initialise, or cannot be
// allocated, comes back null with the reason in *error.
TexturePtr NewTexture(DeviceImplPtr device, const TextureDescriptor& desc, std::shared_ptr<BufferImpl> backing,
                      uint64_t offset, uint64_t bytesPerRow, Error* error) {
  try {
    auto t = std::make_shared<TextureImpl>(std::move(device), desc);
    Error e = t->Init(std::move(backing), offset, bytesPerRow);
    if (e) {
      if (error) *error = e;
      return nullptr;
    }
    return t;
  } catch (const std::exception&) {
    if (error) *error = {ErrorCode::OutOfMemory, "texture"};
    return nullptr;
  }
}
}  // namespace

TexturePtr BufferImpl::newTextureWithDescriptor(const TextureDescriptor& desc, uint64_t offset, uint64_t bytesPerRow,
                                                Error* error) {
  TextureDescriptor d = desc;
  d.storageMode = mode_;
  return NewTexture(device_, d, shared_from_this(), offset, bytesPerRow, error);
}

// ---------------------------------------------------------------------------
// Textures

TexturePtr DeviceImpl::newTextureWithDescriptor(const TextureDescriptor& desc, Error* error) {
  return NewTexture(shared_from_this(), desc, nullptr, 0, 0, error);
}

Error TextureImpl::Init(std::shared_ptr<BufferImpl> backing, uint64_t offset, uint64_t bytesPerRow) {
  DeviceImpl& dev = *device_;
  format_ = LookupFormat(desc_.pixelFormat);
  if (format_.format == VK_FORMAT_UNDEFINED) return {ErrorCode::NotSupported, "pixel format has no Vulkan equivalent"};
  VkFormatFeatureFlags features = dev.FormatFeatures(format_.format);
  if (!features) return {ErrorCode::NotSupported, "pixel format not supported by the device"};
  if (desc_.width == 0 || desc_.height == 0 || desc_.depth == 0 || desc_.mipmapLevelCount == 0 ||
      desc_.arrayLength == 0 || desc_.sampleCount == 0)
    return {ErrorCode::InvalidArgument, "texture with a zero dimension"};

  VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
  layers_ = static_cast<uint32_t>(desc_.arrayLength);
  const bool multisample = desc_.textureType == TextureType::Type2DMultisample ||
                           desc_.textureType == TextureType::Type2DMultisampleArray;
  if (multisample != (desc_.sampleCount > 1))
    return {ErrorCode::InvalidArgument, "sample count and texture type disagree"};
  switch (desc_.textureType) {
    case TextureType::Type1D:
    case TextureType::Type1DArray:
      ici.imageType = VK_IMAGE_TYPE_1D;
      viewType = desc_.textureType == TextureType::Type1D ? VK_IMAGE_VIEW_TYPE_1D : VK_IMAGE_VIEW_TYPE_1D_ARRAY;
      if (desc_.height != 1) return {ErrorCode::InvalidArgument, "1D texture with a height"};
      break;
    case TextureType::Type2D:
    case TextureType::Type2DMultisample:
      ici.imageType = VK_IMAGE_TYPE_2D;
      viewType = VK_IMAGE_VIEW_TYPE_2D;
      if (layers_ != 1) return {ErrorCode::InvalidArgument, "2D texture with more than one slice"};
      break;
    case TextureType::Type2DArray:
    case TextureType::Type2DMultisampleArray:
      ici.imageType = VK_IMAGE_TYPE_2D;
      viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
      break;
    case TextureType::TypeCube:
    case TextureType::TypeCubeArray:
      ici.imageType = VK_IMAGE_TYPE_2D;
      ici.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
      if (desc_.width != desc_.height) return {ErrorCode::InvalidArgument, "cube texture faces must be square"};
      if (desc_.textureType == TextureType::TypeCube && layers_ != 1)
        return {ErrorCode::InvalidArgument, "cube texture with an array length"};
      viewType = desc_.textureType == TextureType::TypeCube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
      layers_ *= 6;
      break;
    case TextureType::Type3D:
      ici.imageType = VK_IMAGE_TYPE_3D;
      viewType = VK_IMAGE_VIEW_TYPE_3D;
      if (layers_ != 1) return {ErrorCode::InvalidArgument, "3D texture with an array length"};
      break;
    default:
      return {ErrorCode::InvalidArgument, "unknown texture type"};
  }
  if (ici.imageType != VK_IMAGE_TYPE_3D && desc_.depth != 1)
    return {ErrorCode::InvalidArgument, "depth must be 1 unless the texture is 3D"};
  if (multisample && (desc_.mipmapLevelCount != 1 || !dev.supportsTextureSampleCount(desc_.sampleCount)))
    return {ErrorCode::InvalidArgument, "unsupported multisample texture"};
  uint64_t maxDim = std::max({desc_.width, desc_.height, desc_.depth});
  uint64_t maxLevels = 1;
  while (maxDim > 1) {
    maxDim >>= 1;
    ++maxLevels;
  }
  if (desc_.mipmapLevelCount > maxLevels) return {ErrorCode::InvalidArgument, "too many mipmap levels"};

  const bool isDepth = (format_.aspect & VK_IMAGE_ASPECT_COLOR_BIT) == 0;
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if ((desc_.usage & kTextureUsageShaderWrite) && (features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) && !multisample) {
    usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    storage_ = true;
  }
  if (desc_.usage & kTextureUsageRenderTarget) {
    VkFormatFeatureFlags need =
        isDepth ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    if (!(features & need)) return {ErrorCode::NotSupported, "pixel format cannot be rendered to"};
    usage |= isDepth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    attachment_ = true;
  }
  ici.format = format_.format;
  ici.extent = {static_cast<uint32_t>(desc_.width), static_cast<uint32_t>(desc_.height),
                static_cast<uint32_t>(desc_.depth)};
  ici.mipLevels = static_cast<uint32_t>(desc_.mipmapLevelCount);
  ici.arrayLayers = layers_;
  ici.samples = static_cast<VkSampleCountFlagBits>(desc_.sampleCount);
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = usage;
  ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageFormatProperties ifp;
  if (vkGetPhysicalDeviceImageFormatProperties(dev.physical(), ici.format, ici.imageType, ici.tiling, ici.usage,
                                               ici.flags, &ifp) != VK_SUCCESS ||
      !(ifp.sampleCounts & ici.samples) || ici.extent.width > ifp.maxExtent.width ||
      ici.extent.height > ifp.maxExtent.height || ici.extent.depth > ifp.maxExtent.depth ||
      ici.arrayLayers > ifp.maxArrayLayers)
    return {ErrorCode::NotSupported, "the device cannot make a texture of this description"};

  if (backing) {
    if (desc_.textureType != TextureType::Type2D || desc_.mipmapLevelCount != 1 || isDepth)
      return {ErrorCode::InvalidArgument, "a texture on a buffer is 2D, single-level and not depth"};
    const uint64_t bpp = format_.bytesPerPixel;
    if (bytesPerRow < desc_.width * bpp || bytesPerRow % bpp != 0 || offset % 16 != 0 ||
        offset + bytesPerRow * desc_.height > backing->length())
      return {ErrorCode::InvalidArgument, "texture does not fit the buffer"};
    backing_ = std::move(backing);
    backingOffset_ = offset;
    backingRowPitch_ = bytesPerRow;
    desc_.storageMode = StorageMode::Shared;
  }
  autoSync_ = hasCpuCopy() && desc_.storageMode == StorageMode::Shared;

  VkDevice d = dev.vk();
  if (vkCreateImage(d, &ici, nullptr, &image_) != VK_SUCCESS) {
    image_ = VK_NULL_HANDLE;
    return {ErrorCode::OutOfMemory, "vkCreateImage"};
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d, image_, &req);
  int type = dev.FindMemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type < 0) type = dev.FindMemoryType(req.memoryTypeBits, 0);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = static_cast<uint32_t>(type);
  if (type < 0 || vkAllocateMemory(d, &mai, nullptr, &memory_) != VK_SUCCESS) {
    memory_ = VK_NULL_HANDLE;
    return {ErrorCode::OutOfMemory, "texture memory"};
  }
  vkBindImageMemory(d, image_, memory_, 0);
  if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image_;
    vci.viewType = viewType;
    vci.format = format_.format;
    // Shaders sample the depth of a depth-stencil texture.
    VkImageAspectFlags aspect = isDepth ? (format_.aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                                       : VK_IMAGE_ASPECT_STENCIL_BIT)
                                        : VK_IMAGE_ASPECT_COLOR_BIT;
    vci.subresourceRange = {aspect, 0, ici.mipLevels, 0, layers_};
    if (vkCreateImageView(d, &vci, nullptr, &sampledView_) != VK_SUCCESS) {
      sampledView_ = VK_NULL_HANDLE;
      return {ErrorCode::OutOfMemory, "image view"};
    }
  }

  // Every image lives in the general layout from here on; its first contents
  // are zero (depth: 1), so nothing reads undefined texels.
  VkImage image = image_;
  VkImageAspectFlags aspectAll = format_.aspect;
  uint32_t levels = ici.mipLevels, layerCount = layers_;
  VkBuffer backingBuffer = backing_ ? backing_->vk() : VK_NULL_HANDLE;
  VkBufferImageCopy backingCopy{};
  if (backing_) {
    backingCopy.bufferOffset = backingOffset_;
    backingCopy.bufferRowLength = static_cast<uint32_t>(backingRowPitch_ / format_.bytesPerPixel);
    backingCopy.bufferImageHeight = static_cast<uint32_t>(desc_.height);
    backingCopy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    backingCopy.imageExtent = ici.extent;
  }
  return dev.RunOneShot([=](VkCommandBuffer cb) {
    VkImageSubresourceRange range{aspectAll, 0, levels, 0, layerCount};
    BarrierToGeneral(cb, image, range);
    if (backingBuffer) {
      // A texture made on a buffer starts with what the buffer holds.
      FullBarrier(cb);
      vkCmdCopyBufferToImage(cb, backingBuffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &backingCopy);
    } else if (isDepth) {
      VkClearDepthStencilValue v{1.0f, 0};
      vkCmdClearDepthStencilImage(cb, image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
      VkClearColorValue v{};
      vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
  });
}

TextureImpl::~TextureImpl() {
  VkDevice d = device_->vk();
  for (auto& kv : attachmentViews_) vkDestroyImageView(d, kv.second, nullptr);
  if (storageView_) vkDestroyImageView(d, storageView_, nullptr);
  if (sampledView_) vkDestroyImageView(d, sampledView_, nullptr);
  if (image_) vkDestroyImage(d, image_, nullptr);
  if (memory_) vkFreeMemory(d, memory_, nullptr);
  device_->FreeHostBuffer(&cpu_);
}

void TextureImpl::setLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = label;
}

std::string TextureImpl::label() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  return label_;
}

VkImageView TextureImpl::storageView() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!storage_) return VK_NULL_HANDLE;
  if (!storageView_) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image_;
    switch (desc_.textureType) {
      case TextureType::Type1D: vci.viewType = VK_IMAGE_VIEW_TYPE_1D; break;
      case TextureType::Type1DArray: vci.viewType = VK_IMAGE_VIEW_TYPE_1D_ARRAY; break;
      case TextureType::Type3D: vci.viewType = VK_IMAGE_VIEW_TYPE_3D; break;
      case TextureType::Type2D: vci.viewType = VK_IMAGE_VIEW_TYPE_2D; break;
      default: vci.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY; break;
    }
    vci.format = format_.format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers_};
    if (vkCreateImageView(device_->vk(), &vci, nullptr, &storageView_) != VK_SUCCESS) storageView_ = VK_NULL_HANDLE;
  }
  return storageView_;
}

VkImageView TextureImpl::attachmentView(uint32_t level, uint32_t slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attachment_ || level >= desc_.mipmapLevelCount || slice >= layers_) return VK_NULL_HANDLE;
  uint64_t key = (static_cast<uint64_t>(level) << 32) | slice;
  auto it = attachmentViews_.find(key);
  if (it != attachmentViews_.end()) return it->second;
  VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = image_;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = format_.format;
  vci.subresourceRange = {format_.aspect, level, 1, slice, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device_->vk(), &vci, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  attachmentViews_[key] = view;
  return view;
}

uint64_t TextureImpl::CpuRowPitch(uint32_t level) const {
  if (backing_) return backingRowPitch_;
  return levelWidth(level) * format_.bytesPerPixel;
}

uint64_t TextureImpl::CpuCopyOffset(uint32_t level, uint32_t slice) const {
  if (backing_) return backingOffset_;
  auto levelBytes = [&](uint32_t l) {
    return (CpuRowPitch(l) * levelHeight(l) * levelDepth(l) + 15) & ~uint64_t(15);
  };
  uint64_t sliceBytes = 0;
  for (uint32_t l = 0; l < desc_.mipmapLevelCount; ++l) sliceBytes += levelBytes(l);
  uint64_t off = sliceBytes * slice;
  for (uint32_t l = 0; l < level; ++l) off += levelBytes(l);
  return off;
}

bool TextureImpl::EnsureCpuCopy() {
  if (backing_ || cpu_.buffer) return true;
  uint64_t total = CpuCopyOffset(0, layers_);
  if (!device_->AllocHostBuffer(total, 0, &cpu_)) return false;
  std::memset(cpu_.mapped, 0, total);
  return true;
}

namespace {
struct CpuSpan {
  VkBuffer buffer;
  uint8_t* base;  // start of the level / slice
};
}  // namespace

void TextureImpl::RecordToCpuCopy(VkCommandBuffer cb, int slice, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasCpuCopy() || !EnsureCpuCopy()) return;
  VkBuffer buffer = backing_ ? backing_->vk() : cpu_.buffer;
  std::vector<VkBufferImageCopy> regions;
  for (uint32_t s = 0; s < layers_; ++s) {
    if (slice >= 0 && static_cast<uint32_t>(slice) != s) continue;
    for (uint32_t l = 0; l < desc_.mipmapLevelCount; ++l) {
      if (level >= 0 && static_cast<uint32_t>(level) != l) continue;
      VkBufferImageCopy r{};
      r.bufferOffset = CpuCopyOffset(l, s);
      r.bufferRowLength = static_cast<uint32_t>(CpuRowPitch(l) / format_.bytesPerPixel);
      r.bufferImageHeight = static_cast<uint32_t>(levelHeight(l));
      r.imageSubresource = {format_.aspect & VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_ASPECT_COLOR_BIT
                                                                       : VK_IMAGE_ASPECT_DEPTH_BIT,
                            l, s, 1};
      r.imageExtent = {static_cast<uint32_t>(levelWidth(l)), static_cast<uint32_t>(levelHeight(l)),
                       static_cast<uint32_t>(levelDepth(l))};
      regions.push_back(r);
    }
  }
  // Depth-stencil texels have no single packed layout to copy out.
  if (regions.empty() || (format_.aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return;
  vkCmdCopyImageToBuffer(cb, image_, VK_IMAGE_LAYOUT_GENERAL, buffer, static_cast<uint32_t>(regions.size()),
                         regions.data());
}

Error TextureImpl::replaceRegion(const Region& region, uint64_t level, uint64_t slice, const void* bytes,
                                 uint64_t bytesPerRow, uint64_t bytesPerImage) {
  if (!hasCpuCopy()) return {ErrorCode::InvalidState, "texture has no CPU access (private, memoryless or multisample)"};
  if (!bytes) return {ErrorCode::InvalidArgument, "no bytes"};
  if (format_.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) return {ErrorCode::NotSupported, "upload into depth-stencil"};
  if (level >= desc_.mipmapLevelCount || slice >= layers_) return {ErrorCode::InvalidArgument, "level or slice"};
  const uint32_t l = static_cast<uint32_t>(level);
  if (Error e = CheckCpuRegion(region, l, bytesPerRow, bytesPerImage)) return e;

  std::lock_guard<std::mutex> lock(mutex_);
  if (!EnsureCpuCopy()) return {ErrorCode::OutOfMemory, "CPU copy"};
  CopyCpuRegion(region, l, static_cast<uint32_t>(slice), const_cast<void*>(bytes), bytesPerRow, bytesPerImage,
                /*toCpuCopy=*/true);
  const uint64_t bpp = format_.bytesPerPixel;
  const uint64_t rowPitch = CpuRowPitch(l);
  const uint64_t imagePitch = rowPitch * levelHeight(l);
  const uint64_t start = CpuCopyOffset(l, static_cast<uint32_t>(slice));
  VkBufferImageCopy r{};
  r.bufferOffset = start + region.origin.z * imagePitch + region.origin.y * rowPitch + region.origin.x * bpp;
  r.bufferRowLength = static_cast<uint32_t>(rowPitch / bpp);
  r.bufferImageHeight = static_cast<uint32_t>(levelHeight(l));
  r.imageSubresource = {format_.aspect, l, static_cast<uint32_t>(slice), 1};
  r.imageOffset = {static_cast<int32_t>(region.origin.x), static_cast<int32_t>(region.origin.y),
                   static_cast<int32_t>(region.origin.z)};
  r.imageExtent = {static_cast<uint32_t>(region.size.width), static_cast<uint32_t>(region.size.height),
                   static_cast<uint32_t>(region.size.depth)};
  VkBuffer buffer = backing_ ? backing_->vk() : cpu_.buffer;
  VkImage image = image_;
  return device_->RunOneShot([&](VkCommandBuffer cb) {
    vkCmdCopyBufferToImage(cb, buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  });
}

Error TextureImpl::getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const Region& region,
                            uint64_t level, uint64_t slice) {
  if (!hasCpuCopy()) return {ErrorCode::InvalidState, "texture has no CPU access (private, memoryless or multisample)"};
  if (!bytes) return {ErrorCode::InvalidArgument, "no bytes"};
  if (level >= desc_.mipmapLevelCount || slice >= layers_) return {ErrorCode::InvalidArgument, "level or slice"};
  const uint32_t l = static_cast<uint32_t>(level);
  if (Error e = CheckCpuRegion(region, l, bytesPerRow, bytesPerImage)) return e;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!EnsureCpuCopy()) return {ErrorCode::OutOfMemory, "CPU copy"};
  CopyCpuRegion(region, l, static_cast<uint32_t>(slice), bytes, bytesPerRow, bytesPerImage, /*toCpuCopy=*/false);
  return {};
}

Error TextureImpl::CheckCpuRegion(const Region& region, uint32_t l, uint64_t bytesPerRow,
                                  uint64_t bytesPerImage) const {
  const uint64_t bpp = format_.bytesPerPixel;
  if (region.size.width == 0 || region.size.height == 0 || region.size.depth == 0 ||
      region.origin.x + region.size.width > levelWidth(l) || region.origin.y + region.size.height > levelHeight(l) ||
      region.origin.z + region.size.depth > levelDepth(l))
    return {ErrorCode::InvalidArgument, "region outside the texture"};
  if (bytesPerRow < region.size.width * bpp) return {ErrorCode::InvalidArgument, "bytesPerRow too small"};
  if (region.size.depth > 1 && bytesPerImage < bytesPerRow * region.size.height)
    return {ErrorCode::InvalidArgument, "bytesPerImage too small"};
  return {};
}

void TextureImpl::CopyCpuRegion(const Region& region, uint32_t l, uint32_t slice, void* bytes, uint64_t bytesPerRow,
                                uint64_t bytesPerImage, bool toCpuCopy) {
  uint8_t* base = static_cast<uint8_t*>(backing_ ? backing_->contents() : cpu_.mapped);
  const uint64_t bpp = format_.bytesPerPixel;
  const uint64_t rowPitch = CpuRowPitch(l);
  const uint64_t imagePitch = rowPitch * levelHeight(l);
  const uint64_t start = CpuCopyOffset(l, slice);
  for (uint64_t z = 0; z < region.size.depth; ++z) {
    for (uint64_t y = 0; y < region.size.height; ++y) {
      uint8_t* cpu = base + start + (region.origin.z + z) * imagePitch + (region.origin.y + y) * rowPitch +
                     region.origin.x * bpp;
      uint8_t* user = static_cast<uint8_t*>(bytes) + z * bytesPerImage + y * bytesPerRow;
      if (toCpuCopy)
        std::memcpy(cpu, user, region.size.width * bpp);
      else
        std::memcpy(user, cpu, region.size.width * bpp);
    }
  }
}

// ---------------------------------------------------------------------------
// Samplers and depth-stencil states

namespace {
VkSamplerAddressMode ToVkAddress(SamplerAddressMode m, bool mirrorClamp) {
  switch (m) {
    case SamplerAddressMode::MirrorClampToEdge:
      return mirrorClamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case SamplerAddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case SamplerAddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case SamplerAddressMode::ClampToZero:
    case SamplerAddressMode::ClampToBorderColor: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
}
}  // namespace

SamplerStatePtr DeviceImpl::newSamplerStateWithDescriptor(const SamplerDescriptor& d) {
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sci.magFilter = d.magFilter == SamplerMinMagFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sci.minFilter = d.minFilter == SamplerMinMagFilter::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  sci.mipmapMode = d.mipFilter == SamplerMipFilter::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                           : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sci.addressModeU = ToVkAddress(d.sAddressMode, mirrorClamp_);
  sci.addressModeV = ToVkAddress(d.tAddressMode, mirrorClamp_);
  sci.addressModeW = ToVkAddress(d.rAddressMode, mirrorClamp_);
  // A sampler address mode of ClampToZero reads transparent black outside.
  auto border = [](SamplerBorderColor c) {
    switch (c) {
      case SamplerBorderColor::OpaqueBlack: return VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
      case SamplerBorderColor::OpaqueWhite: return VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
      default: return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    }
  };
  const bool zero = d.sAddressMode == SamplerAddressMode::ClampToZero ||
                    d.tAddressMode == SamplerAddressMode::ClampToZero ||
                    d.rAddressMode == SamplerAddressMode::ClampToZero;
  sci.borderColor = zero ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK : border(d.borderColor);
  if (anisotropy_ && d.maxAnisotropy > 1) {
    sci.anisotropyEnable = VK_TRUE;
    sci.maxAnisotropy = std::min<float>(static_cast<float>(d.maxAnisotropy), props_.limits.maxSamplerAnisotropy);
  }
  // The compare function only matters to depth-comparison sampling, which
  // the engine's shaders do not use; a compare-enabled Vulkan sampler may not
  // be used with ordinary sampling, so comparison stays off.
  sci.compareEnable = VK_FALSE;
  sci.minLod = std::max(0.0f, d.lodMinClamp);
  sci.maxLod = d.mipFilter == SamplerMipFilter::NotMipmapped ? 0.25f : std::min(d.lodMaxClamp, VK_LOD_CLAMP_NONE);
  if (sci.maxLod < sci.minLod) sci.maxLod = sci.minLod;
  sci.unnormalizedCoordinates = d.normalizedCoordinates ? VK_FALSE : VK_TRUE;
  if (sci.unnormalizedCoordinates) {
    sci.minLod = sci.maxLod = 0;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.anisotropyEnable = VK_FALSE;
    sci.minFilter = sci.magFilter;
  }
  VkSampler s = VK_NULL_HANDLE;
  if (vkCreateSampler(device_, &sci, nullptr, &s) != VK_SUCCESS) return nullptr;
  try {
    return std::make_shared<SamplerImpl>(shared_from_this(), s, d.label);
  } catch (const std::exception&) {
    vkDestroySampler(device_, s, nullptr);
    return nullptr;
  }
}

SamplerImpl::~SamplerImpl() { vkDestroySampler(device_->vk(), sampler_, nullptr); }

DepthStencilStatePtr DeviceImpl::newDepthStencilStateWithDescriptor(const DepthStencilDescriptor& desc) {
  try {
    return std::make_shared<DepthStencilImpl>(shared_from_this(), desc);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Device list

namespace {
std::vector<DevicePtr> AllDevicesLocked() {
  std::vector<DevicePtr> out;
  std::shared_ptr<Instance> inst = g_registryInstance.lock();
  if (!inst) {
    inst = AcquireInstance();
    if (!inst) return out;
    g_registry.clear();
    g_registryInstance = inst;
  }
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(inst->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physical(count);
  vkEnumeratePhysicalDevices(inst->instance, &count, physical.data());
  if (g_registry.size() < count) g_registry.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<DeviceImpl> dev = g_registry[i].lock();
    if (!dev) {
      NoteActiveLayers(physical[i]);
      dev = std::make_shared<DeviceImpl>(inst, physical[i], i + 1);
      std::string why;
      if (!dev->Init(&why)) continue;
      g_registry[i] = dev;
    }
    out.push_back(dev);
  }
  return out;
}
}  // namespace

}  // namespace vk

std::vector<DevicePtr> CopyAllDevices() {
  try {
    std::lock_guard<std::mutex> lock(vk::g_registryMutex);
    return vk::AllDevicesLocked();
  } catch (const std::exception&) {
    return {};
  }
}

DevicePtr CreateSystemDefaultDevice() {
  std::vector<DevicePtr> all = CopyAllDevices();
  if (all.empty()) return nullptr;
  auto rank = [](const DevicePtr& d) {
    auto& props = static_cast<vk::DeviceImpl&>(*d).properties();
    switch (props.deviceType) {
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
      default: return 3;
    }
  };
  return *std::min_element(all.begin(), all.end(),
                           [&](const DevicePtr& a, const DevicePtr& b) { return rank(a) < rank(b); });
}

}  // namespace mtl
