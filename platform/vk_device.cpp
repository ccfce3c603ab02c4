// Devices on Vulkan: creation, capability queries, host-visible memory, queue
// submission, and the process-wide device list.

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/vk_internal.h"

namespace mtl {
namespace vk {

namespace {
// The physical devices of the current instance and the Device made for each
// while someone holds it, so that every caller sees the same Device object.
std::mutex g_registryMutex;
// Slot i belongs to the i-th physical device the instance enumerates. The pointers are weak, so a
// device dies with its last outside holder and its slot is filled again at the next listing.
std::vector<std::weak_ptr<DeviceImpl>> g_registry;
// Weak too, so the registry alone keeps no instance alive; the devices do that through instance_.
// Once it expires, the physical device handles behind the slots are void and the slots must be
// cleared.
std::weak_ptr<Instance> g_registryInstance;

bool HasExtension(const std::vector<VkExtensionProperties>& exts, const char* name) {
  for (auto& e : exts)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}
}  // namespace

// Only stores its arguments. Init does everything that can fail and must return true before the
// device is handed out.
DeviceImpl::DeviceImpl(std::shared_ptr<Instance> instance, VkPhysicalDevice physical, uint64_t registry)
    : instance_(std::move(instance)), physical_(physical), registry_(registry) {}

DeviceImpl::~DeviceImpl() {
  if (device_) {
    // Pools, fences and images may not be destroyed while the queue still uses them, so it drains
    // first. After that users go before what they use: view, image, memory, and the device last.
    // instance_ is released only after this body.
    vkDeviceWaitIdle(device_);
    for (const OneShot& shot : oneShots_) FreeOneShot(shot);
    for (const OneShot& shot : spareOneShots_) FreeOneShot(shot);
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
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  props2.pNext = &driver;
  vkGetPhysicalDeviceProperties2(physical_, &props2);
  // llvmpipe bins a pass into 64 x 64 tiles and rasterises each tile on one
  // thread.
  rasterTileSize_ = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE ? 64 : 0;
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
  // One family must offer both, because the device opens a single queue for all its work. With
  // families for transfer only, compute only, then graphics and compute, index 2 is taken.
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
  // An extension's feature structure may join the query only if the device reports that extension.
  // With both present the chain runs features, divisor, robust2, f13, f12; with neither it is
  // features, f13, f12.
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
  // Copied from the query rather than set to true, since requesting a feature the device lacks
  // makes vkCreateDevice fail.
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
  // These two can be set outright, as devices without them were turned away above.
  e13.dynamicRendering = VK_TRUE;
  e13.synchronization2 = VK_TRUE;
  e13.maintenance4 = f13.maintenance4;
  e13.pNext = &e12;
  enable.pNext = &e13;
  std::vector<const char*> extNames = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
  VkPhysicalDeviceRobustness2FeaturesEXT er2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  // The extension may be reported with nullDescriptor off, so both are tested. Each optional
  // structure goes in at the front of the chain: with both enabled it reads enable, ediv, er2,
  // e13, e12. nullDescriptor_ also decides below whether a dummy image is needed.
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
  // The features travel in this chain, so pEnabledFeatures has to stay null; Vulkan forbids giving
  // both.
  dci.pNext = &enable;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = static_cast<uint32_t>(extNames.size());
  dci.ppEnabledExtensionNames = extNames.data();
  if (vkCreateDevice(physical_, &dci, nullptr, &device_) != VK_SUCCESS) {
    // Keeps the destructor from using a handle that was never made.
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
  if (!AllocHostBuffer(65536,
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                       &zero_)) {
    *why = "zero buffer";
    return false;
  }
  // Fresh memory has undefined content. It is host-coherent, so the zeros reach the GPU without a
  // flush.
  std::memset(zero_.mapped, 0, zero_.size);
  VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sci.magFilter = VK_FILTER_NEAREST;
  sci.minFilter = VK_FILTER_NEAREST;
  sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // The nearest mip level is chosen by rounding, so a level of detail capped at 0.25 lands on
  // level 0.
  sci.maxLod = 0.25f;
  if (vkCreateSampler(device_, &sci, nullptr, &defaultSampler_) != VK_SUCCESS) {
    *why = "default sampler";
    return false;
  }
  // Only a device that cannot take null descriptors needs a real image: one texel, with its own
  // memory and view.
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
    // No property is demanded, so the first type the image allows will do; the CPU never maps this
    // memory.
    const int type = FindMemoryType(req.memoryTypeBits, 0);
    if (type < 0) return false;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    if (vkAllocateMemory(device_, &mai, nullptr, &dummyMemory_) != VK_SUCCESS) return false;
    vkBindImageMemory(device_, dummyImage_, dummyMemory_, 0);
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = dummyImage_;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = ici.format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device_, &vci, nullptr, &dummyView_) != VK_SUCCESS) return false;
    VkImage image = dummyImage_;
    // A new image has undefined layout and content. The clear names the GENERAL layout, so the
    // transition has to come first. RunOneShot waits for the GPU, so the texel is cleared before
    // Init returns; it needs queue_ and queueFamily_, which are set by now.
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

// Returns the first type that is allowed and has all the wanted flags, or -1. Bit i of typeBits
// allows type i: given 0b0110 and a flag that only types 0 and 2 have, type 0 fails the mask, type
// 1 fails the flags, and 2 is returned. With flags of 0 every allowed type matches.
int DeviceImpl::FindMemoryType(uint32_t typeBits, VkMemoryPropertyFlags flags) const {
  for (uint32_t i = 0; i < memProps_.memoryTypeCount; ++i) {
    if ((typeBits & (1u << i)) && (memProps_.memoryTypes[i].propertyFlags & flags) == flags) return static_cast<int>(i);
  }
  return -1;
}

// Covers optimally tiled images only, not linear images or buffers. VK_FORMAT_UNDEFINED gives 0,
// which callers can read as unusable.
VkFormatFeatureFlags DeviceImpl::FormatFeatures(VkFormat format) const {
  if (format == VK_FORMAT_UNDEFINED) return 0;
  VkFormatProperties p;
  vkGetPhysicalDeviceFormatProperties(physical_, format, &p);
  return p.optimalTilingFeatures;
}

// Makes a buffer with memory of its own that stays mapped until FreeHostBuffer. Pass in an empty
// HostBuffer; on failure whatever was made here is freed again, so the caller has nothing to clean
// up.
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
  int type =
      FindMemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The driver may need more than was asked for, while out->size records the requested size.
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = static_cast<uint32_t>(type);
  // The type is tested first, so the -1 cast above never reaches vkAllocateMemory.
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

// Accepts a half-built buffer, as AllocHostBuffer passes one when it fails. The reset at the end
// makes a second call harmless. The GPU must have finished with the buffer.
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
  // Vulkan leaves it to the caller to serialise use of a queue, so threads that submit at the same
  // time take turns here.
  std::lock_guard<std::mutex> lock(queueMutex_);
  return vkQueueSubmit2(queue_, 1, &si, fence);
}

// Submits without waiting. On success *out holds the running shot, which the caller must later
// free or keep. On failure *out is not written and all objects are destroyed, a spare handed in
// included, so the caller has to drop its copy.
Error DeviceImpl::RecordOneShot(const std::function<void(VkCommandBuffer)>& record, OneShot* out) {
  // A spare handed in (its pool and fence reset) is recorded into again.
  OneShot shot = *out;
  // Each shot has a pool to itself, so resetting or destroying it never disturbs another
  // submission that is still running.
  if (!shot.pool) {
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = queueFamily_;
    if (vkCreateCommandPool(device_, &pci, nullptr, &shot.pool) != VK_SUCCESS) {
      return {ErrorCode::OutOfMemory, "command pool"};
    }
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = shot.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkAllocateCommandBuffers(device_, &ai, &shot.cb) != VK_SUCCESS ||
        vkCreateFence(device_, &fci, nullptr, &shot.fence) != VK_SUCCESS) {
      // The fence was either not created or not even attempted, so it is nulled before the
      // cleanup. Destroying the pool frees the command buffer with it.
      shot.fence = VK_NULL_HANDLE;
      FreeOneShot(shot);
      return {ErrorCode::OutOfMemory, "command buffer"};
    }
  }
  VkCommandBuffer cb = shot.cb;
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  // Ordered after everything submitted before, whatever it touched.
  FullBarrier(cb);
  record(cb);
  FullBarrier(cb);
  vkEndCommandBuffer(cb);
  const VkResult r = Submit(cb, shot.fence);
  if (r != VK_SUCCESS) {
    FreeOneShot(shot);
    return {r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal, "submit"};
  }
  *out = shot;
  return {};
}

void DeviceImpl::FreeOneShot(const OneShot& shot) {
  if (shot.fence) vkDestroyFence(device_, shot.fence, nullptr);
  if (shot.pool) vkDestroyCommandPool(device_, shot.pool, nullptr);
}

// Call this only when the GPU has finished with the shot, since a pool with pending commands may
// not be reset. If the spare list is full or a reset fails, the shot is destroyed instead; either
// way the caller gives it up.
void DeviceImpl::KeepOneShot(const OneShot& shot) {
  if (spareOneShots_.size() < kSpareOneShots && vkResetCommandPool(device_, shot.pool, 0) == VK_SUCCESS &&
      vkResetFences(device_, 1, &shot.fence) == VK_SUCCESS) {
    spareOneShots_.push_back(shot);  // within the storage reserved at creation
    return;
  }
  FreeOneShot(shot);
}

// Blocks until the GPU is done. The shot stays local and neither the one-shot lists nor
// oneShotMutex_ are touched, so Init can call this before any list storage exists.
Error DeviceImpl::RunOneShot(const std::function<void(VkCommandBuffer)>& record) {
  OneShot shot;
  Error result = RecordOneShot(record, &shot);
  if (!result) {
    const VkResult r = vkWaitForFences(device_, 1, &shot.fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) result = {r == VK_ERROR_DEVICE_LOST ? ErrorCode::DeviceLost : ErrorCode::Internal, "submit"};
    FreeOneShot(shot);
  }
  return result;
}

// Returns without waiting and hands out a ticket for WaitForOneShot. The lock is held while record
// runs, so the callback must not call either function: std::mutex is not recursive. On failure
// *ticket is left alone.
Error DeviceImpl::SubmitOneShot(const std::function<void(VkCommandBuffer)>& record, uint64_t* ticket) {
  std::lock_guard<std::mutex> lock(oneShotMutex_);
  // Those seen finished go first, so that the list stays short.
  oneShots_.erase(std::remove_if(oneShots_.begin(), oneShots_.end(),
                                 [&](const OneShot& shot) {
                                   // Any other status, a lost device included, keeps the shot
                                   // listed until a wait or the destructor takes it.
                                   if (vkGetFenceStatus(device_, shot.fence) != VK_SUCCESS) return false;
                                   KeepOneShot(shot);
                                   return true;
                                 }),
                  oneShots_.end());
  try {
    // Both lists get their storage before anything is submitted. If push_back had to allocate
    // after the submit and threw, running work would be left with no record of its fence and pool.
    oneShots_.reserve(oneShots_.size() + 1);
    spareOneShots_.reserve(kSpareOneShots);
  } catch (const std::bad_alloc&) {
    return {ErrorCode::OutOfMemory, "one-shot list"};
  }
  OneShot shot;
  // The spare leaves the list before it is recorded into. RecordOneShot destroys it on failure,
  // and a copy still listed would be destroyed twice.
  if (!spareOneShots_.empty()) {
    shot = spareOneShots_.back();
    spareOneShots_.pop_back();
  }
  if (Error e = RecordOneShot(record, &shot)) return e;
  // Given only after a successful submit. It also replaces the old ticket that a reused spare
  // still carries.
  shot.ticket = ++lastTicket_;
  oneShots_.push_back(shot);
  *ticket = shot.ticket;
  return {};
}

// Ticket 0 and tickets no longer listed return at once; the latter were seen finished or given up
// earlier. Otherwise the wait holds oneShotMutex_, so SubmitOneShot and WaitForOneShot calls on
// other threads stand still meanwhile.
void DeviceImpl::WaitForOneShot(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(oneShotMutex_);
  const auto found =
      std::find_if(oneShots_.begin(), oneShots_.end(), [ticket](const OneShot& shot) { return shot.ticket == ticket; });
  if (found == oneShots_.end()) return;
  // A lost device finishes nothing more; the submission is given up as run.
  const bool ran = vkWaitForFences(device_, 1, &found->fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
  if (ran) {
    KeepOneShot(*found);
  } else {
    FreeOneShot(*found);
  }
  // Erased last, because found points at the element that the calls above read.
  oneShots_.erase(found);
}

// A count must work for color targets, depth targets and sampled color images alike. The flag for
// n samples has the value n, so masks of 13 (1, 4, 8), 5 and 5 combine to 5: 4 is supported and 8
// is not. One sample is accepted without looking, and counts such as 3 or 32 are refused.
bool DeviceImpl::supportsTextureSampleCount(uint64_t count) const {
  VkSampleCountFlags flags = props_.limits.framebufferColorSampleCounts & props_.limits.framebufferDepthSampleCounts &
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

// 0 means the format has no Vulkan counterpart; every other format gets 16, whatever its pixel
// size.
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
  // Formats without a Vulkan counterpart end here too, since FormatFeatures gives 0 for them.
  if (!f) return s;
  s.supported = f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  s.filter = f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  s.shaderWrite = f & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
  s.renderTarget = f & (VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
  s.blend = f & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  // Sample counts depend on the usage, so the query names the way the format would be attached: as
  // color if it has a color aspect, else as depth-stencil. msaa stands for four samples exactly,
  // so a format that offers only 1 and 2 does not get it.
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

namespace {
// The caller must hold g_registryMutex. Living devices are reused and the missing ones created.
// Without an instance the list is empty.
std::vector<DevicePtr> AllDevicesLocked() {
  std::vector<DevicePtr> out;
  // This local reference keeps the instance alive until the devices made below hold their own.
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
      // The registry number is the position plus one, so three devices get 1, 2 and 3.
      dev = std::make_shared<DeviceImpl>(inst, physical[i], i + 1);
      std::string why;
      // A device that fails is left out and destroyed at the end of this pass. Its slot stays
      // empty, so the next listing tries it again.
      if (!dev->Init(&why)) continue;
      g_registry[i] = dev;
    }
    out.push_back(dev);
  }
  return out;
}
}  // namespace

}  // namespace vk

// The lock keeps two threads from filling the same slot with two different devices. An exception,
// such as running out of memory, turns into an empty list, just as when no instance can be had.
std::vector<DevicePtr> CopyAllDevices() {
  try {
    std::lock_guard<std::mutex> lock(vk::g_registryMutex);
    return vk::AllDevicesLocked();
  } catch (const std::exception&) {
    return {};
  }
}

// Goes through the full listing, so every usable device is created first. Those not chosen are
// released with the local list unless someone else holds them.
DevicePtr CreateSystemDefaultDevice() {
  std::vector<DevicePtr> all = CopyAllDevices();
  if (all.empty()) return nullptr;
  // Lower is better. Software rasterisers report the CPU type and fall into the default, so they
  // win only when no GPU is listed.
  auto rank = [](const DevicePtr& d) {
    auto& props = static_cast<vk::DeviceImpl&>(*d).properties();
    switch (props.deviceType) {
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
      default: return 3;
    }
  };
  // The first of several equals wins: ranks 1, 0, 0 pick the second device, so ties follow the
  // enumeration order.
  return *std::min_element(all.begin(), all.end(),
                           [&](const DevicePtr& a, const DevicePtr& b) { return rank(a) < rank(b); });
}

}  // namespace mtl
