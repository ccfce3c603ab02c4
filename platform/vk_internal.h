#pragma once

// Internal to the platform layer: the Vulkan objects behind the mtl API.

#include <vulkan/vulkan.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/mtl.h"

namespace mtl::vk {

struct FormatInfo {
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t bytesPerPixel = 0;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  bool integer = false;  // integer formats resolve by sample zero
};
FormatInfo LookupFormat(PixelFormat format);
VkFormat LookupVertexFormat(VertexFormat format);
VkCompareOp ToVk(CompareFunction f);
VkBlendFactor ToVk(BlendFactor f);
VkBlendOp ToVk(BlendOperation op);
VkColorComponentFlags ToVkWriteMask(ColorWriteMask mask);
VkPrimitiveTopology ToVk(PrimitiveType type);
VkCullModeFlags ToVk(CullMode mode);
VkFrontFace ToVk(Winding winding);
double NowSeconds();
// Orders everything recorded before against everything after (all stages,
// all memory): the layer's hazard rule between encoders.
void FullBarrier(VkCommandBuffer cb);
// Moves a fresh image (undefined contents) into the general layout every
// image keeps for its whole life.
void BarrierToGeneral(VkCommandBuffer cb, VkImage image, const VkImageSubresourceRange& range);

// Process-wide Vulkan instance, shared by every device created from it.
struct Instance {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  bool debugUtils = false;
  PFN_vkCmdBeginDebugUtilsLabelEXT cmdBeginLabel = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT cmdEndLabel = nullptr;
  PFN_vkCmdInsertDebugUtilsLabelEXT cmdInsertLabel = nullptr;
  PFN_vkSetDebugUtilsObjectNameEXT setObjectName = nullptr;
  ~Instance();
};
std::shared_ptr<Instance> AcquireInstance();
extern std::shared_ptr<Instance>* g_processInstance;
void NoteActiveLayers(VkPhysicalDevice physical);

class DeviceImpl;
using DeviceImplPtr = std::shared_ptr<DeviceImpl>;

// Host-visible, coherent, persistently mapped memory.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  uint64_t size = 0;
};

class DeviceImpl final : public Device, public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(std::shared_ptr<Instance> instance, VkPhysicalDevice physical, uint64_t registry);
  ~DeviceImpl() override;
  // False when the physical device lacks what the layer needs.
  bool Init(std::string* why);

  std::string name() const override { return name_; }
  uint64_t registryID() const override { return registry_; }
  bool isCpuDevice() const override { return props_.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU; }
  uint32_t rasterTileSize() const override { return rasterTileSize_; }
  bool supportsTextureSampleCount(uint64_t count) const override;
  bool supportsFamily(GPUFamily family) const override;
  uint64_t minimumLinearTextureAlignmentForPixelFormat(PixelFormat format) const override;
  Size maxThreadsPerThreadgroup() const override;
  PixelFormatSupport pixelFormatSupport(PixelFormat format) const override;
  CommandQueuePtr newCommandQueue() override;
  BufferPtr newBufferWithLength(uint64_t length, ResourceOptions options) override;
  BufferPtr newBufferWithBytes(const void* bytes, uint64_t length, ResourceOptions options) override;
  TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc, Error* error) override;
  TexturePtr newTextureWithBytes(const TextureDescriptor& desc, const void* bytes, uint64_t bytesPerRow,
                                 uint64_t bytesPerImage, Error* error) override;
  SamplerStatePtr newSamplerStateWithDescriptor(const SamplerDescriptor& desc) override;
  DepthStencilStatePtr newDepthStencilStateWithDescriptor(const DepthStencilDescriptor& desc) override;
  LibraryPtr newLibraryWithSource(const std::string& source, const CompileOptions& options, Error* error) override;
  RenderPipelineStatePtr newRenderPipelineStateWithDescriptor(const RenderPipelineDescriptor& desc,
                                                              PipelineOption options,
                                                              RenderPipelineReflection* reflection,
                                                              Error* error) override;
  ComputePipelineStatePtr newComputePipelineStateWithFunction(const FunctionPtr& function, PipelineOption options,
                                                              ComputePipelineReflection* reflection,
                                                              Error* error) override;
  std::vector<TexturePtr> newTexturesFromPixelBuffer(PixelBufferRef buffer, const std::vector<PixelFormat>& formats,
                                                     Error* error) override;

  // --- internal
  VkDevice vk() const { return device_; }
  VkPhysicalDevice physical() const { return physical_; }
  const VkPhysicalDeviceProperties& properties() const { return props_; }
  const Instance& instance() const { return *instance_; }
  uint32_t queueFamily() const { return queueFamily_; }
  bool nullDescriptor() const { return nullDescriptor_; }
  bool vertexDivisor() const { return vertexDivisor_; }
  bool mirrorClampToEdge() const { return mirrorClamp_; }
  bool anisotropy() const { return anisotropy_; }
  PFN_vkCmdPushDescriptorSetKHR pushDescriptorSet = nullptr;

  // Queue submission is externally synchronised in Vulkan; every submit of
  // the layer goes through here.
  VkResult Submit(VkCommandBuffer cb, VkFence fence);
  // Records with `record` into a short command buffer of its own, submits it
  // and waits. Safe from any thread; never touches a frame's command buffer.
  Error RunOneShot(const std::function<void(VkCommandBuffer)>& record);
  // The same without waiting: *ticket names the submission for
  // WaitForOneShot. Its commands lie between full barriers, so whatever is
  // submitted after it on the queue sees their writes. What they read and
  // write must live, unchanged by the CPU, until it has run.
  Error SubmitOneShot(const std::function<void(VkCommandBuffer)>& record, uint64_t* ticket);
  // Returns once the submission `ticket` has run (at once when it has, or
  // for ticket 0).
  void WaitForOneShot(uint64_t ticket);

  bool AllocHostBuffer(uint64_t size, VkBufferUsageFlags usage, HostBuffer* out);
  bool IsHostVisible(uint32_t memoryType) const {
    return memoryType < memProps_.memoryTypeCount &&
           (memProps_.memoryTypes[memoryType].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
  }
  void FreeHostBuffer(HostBuffer* buffer);
  int FindMemoryType(uint32_t typeBits, VkMemoryPropertyFlags flags) const;
  VkFormatFeatureFlags FormatFeatures(VkFormat format) const;

  // Bound in place of anything a pipeline reads that nobody set.
  VkBuffer zeroBuffer() const { return zero_.buffer; }
  uint64_t zeroBufferSize() const { return zero_.size; }
  VkSampler defaultSampler() const { return defaultSampler_; }
  VkImageView dummyImageView() const { return dummyView_; }

 private:
  std::shared_ptr<Instance> instance_;
  VkPhysicalDevice physical_;
  uint64_t registry_;
  std::string name_;
  VkPhysicalDeviceProperties props_{};
  uint32_t rasterTileSize_ = 0;
  VkPhysicalDeviceMemoryProperties memProps_{};
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t queueFamily_ = 0;
  std::mutex queueMutex_;
  bool nullDescriptor_ = false;
  bool vertexDivisor_ = false;
  bool mirrorClamp_ = false;
  bool anisotropy_ = false;
  HostBuffer zero_;
  VkSampler defaultSampler_ = VK_NULL_HANDLE;
  VkImage dummyImage_ = VK_NULL_HANDLE;
  VkDeviceMemory dummyMemory_ = VK_NULL_HANDLE;
  VkImageView dummyView_ = VK_NULL_HANDLE;
  // One-shot submissions nobody has seen finish yet, each with the pool its
  // command buffer came from; they are freed once seen finished.
  struct OneShot {
    uint64_t ticket = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
  };
  // A command buffer of a pool of its own, recorded by `record` between full
  // barriers, and a fence for its submission.
  Error RecordOneShot(const std::function<void(VkCommandBuffer)>& record, OneShot* out);
  void FreeOneShot(const OneShot& shot);
  // A finished one-shot's pool, command buffer and fence kept for the next
  // (up to kSpareOneShots), so that a submission per frame makes no objects.
  // One-shot mutex held.
  void KeepOneShot(const OneShot& shot);
  static constexpr size_t kSpareOneShots = 4;
  std::mutex oneShotMutex_;
  std::vector<OneShot> oneShots_;
  std::vector<OneShot> spareOneShots_;
  uint64_t lastTicket_ = 0;
};

class TextureImpl;

class BufferImpl final : public Buffer, public std::enable_shared_from_this<BufferImpl> {
 public:
  BufferImpl(DeviceImplPtr device, StorageMode mode) : device_(std::move(device)), mode_(mode) {}
  ~BufferImpl() override;
  bool Init(uint64_t length);

  DevicePtr device() const override { return device_; }
  void setLabel(const std::string& label) override;
  std::string label() const override;
  StorageMode storageMode() const override { return mode_; }
  uint64_t length() const override { return host_.size; }
  void* contents() override { return host_.mapped; }
  void didModifyRange(uint64_t, uint64_t) override {}
  TexturePtr newTextureWithDescriptor(const TextureDescriptor& desc, uint64_t offset, uint64_t bytesPerRow,
                                      Error* error) override;

  VkBuffer vk() const { return host_.buffer; }

 private:
  DeviceImplPtr device_;
  StorageMode mode_;
  HostBuffer host_;
  mutable std::mutex labelMutex_;
  std::string label_;
};

class TextureImpl final : public Texture, public std::enable_shared_from_this<TextureImpl> {
 public:
  TextureImpl(DeviceImplPtr device, const TextureDescriptor& desc) : device_(std::move(device)), desc_(desc) {}
  ~TextureImpl() override;
  // The first contents of a texture made with bytes (newTextureWithBytes).
  struct InitialBytes {
    const void* bytes = nullptr;
    uint64_t bytesPerRow = 0;
    uint64_t bytesPerImage = 0;
  };
  Error Init(std::shared_ptr<BufferImpl> backing, uint64_t offset, uint64_t bytesPerRow,
             const InitialBytes* initial = nullptr);
  // A view: this texture's description is `parent`'s in another format, its
  // image is the parent's.
  Error InitView(std::shared_ptr<TextureImpl> parent);

  DevicePtr device() const override { return device_; }
  void setLabel(const std::string& label) override;
  std::string label() const override;
  StorageMode storageMode() const override { return desc_.storageMode; }
  TextureType textureType() const override { return desc_.textureType; }
  PixelFormat pixelFormat() const override { return desc_.pixelFormat; }
  uint64_t width() const override { return desc_.width; }
  uint64_t height() const override { return desc_.height; }
  uint64_t depth() const override { return desc_.depth; }
  uint64_t mipmapLevelCount() const override { return desc_.mipmapLevelCount; }
  uint64_t sampleCount() const override { return desc_.sampleCount; }
  uint64_t arrayLength() const override { return desc_.arrayLength; }
  TextureUsage usage() const override { return desc_.usage; }
  bool framebufferOnly() const override { return false; }
  BufferPtr buffer() const override { return backing_; }
  uint64_t bufferOffset() const override { return backingOffset_; }
  uint64_t bufferBytesPerRow() const override { return backingRowPitch_; }
  Error replaceRegion(const Region& region, uint64_t level, uint64_t slice, const void* bytes, uint64_t bytesPerRow,
                      uint64_t bytesPerImage) override;
  Error getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const Region& region, uint64_t level,
                 uint64_t slice) override;
  using Texture::getBytes;
  using Texture::replaceRegion;
  TexturePtr newTextureViewWithPixelFormat(PixelFormat format, Error* error) override;
  TexturePtr parentTexture() const override { return parent_; }

  // --- internal
  VkImage image() const { return image_; }
  VkFormat vkFormat() const { return format_.format; }
  const FormatInfo& formatInfo() const { return format_; }
  VkImageAspectFlags aspect() const { return format_.aspect; }
  uint32_t layers() const { return layers_; }
  bool isAttachmentCapable() const { return attachment_; }
  bool isStorageCapable() const { return storage_; }
  // Shared and buffer-backed textures mirror every command buffer's writes
  // into their CPU copy at the end of that command buffer.
  bool autoSync() const { return autoSync_; }
  // The texture whose image and CPU copy these are: the parent of a view,
  // else this one.
  TextureImpl& owner() { return parent_ ? *parent_ : *this; }
  bool hasCpuCopy() const {
    return desc_.sampleCount == 1 && desc_.storageMode != StorageMode::Private &&
           desc_.storageMode != StorageMode::Memoryless;
  }
  VkImageView sampledView() const { return sampledView_; }
  VkImageView storageView();
  VkImageView attachmentView(uint32_t level, uint32_t slice);
  uint64_t levelWidth(uint32_t l) const { return std::max<uint64_t>(1, desc_.width >> l); }
  uint64_t levelHeight(uint32_t l) const { return std::max<uint64_t>(1, desc_.height >> l); }
  uint64_t levelDepth(uint32_t l) const {
    return desc_.textureType == TextureType::Type3D ? std::max<uint64_t>(1, desc_.depth >> l) : 1;
  }
  // Records image -> CPU copy for one slice and level (all when slice < 0).
  void RecordToCpuCopy(VkCommandBuffer cb, int slice, int level);

  // What a multisample attachment is known to hold between frames, so that
  // a pass over part of it need not clear it first: after a pass that
  // clears it and keeps nothing, its command buffer submits that clear once
  // more behind itself (not waited for), and the next such pass loads
  // instead. Kept on the texture that owns the image; every command buffer
  // that uses the image forgets it while it records and when it commits.
  struct HeldClear {
    bool valid = false;
    VkClearValue value{};
    uint64_t commits = 0;   // commits of command buffers that used the image
    uint32_t openUses = 0;  // command buffers holding the image now
  };
  HeldClear heldClear() {
    std::lock_guard<std::mutex> lock(clearMutex_);
    HeldClear h = held_;
    h.openUses = openUses_;
    return h;
  }
  // A command buffer took the image into use / let it go (committed or
  // dropped); `committed` counts the commit.
  void NoteUse() {
    std::lock_guard<std::mutex> lock(clearMutex_);
    ++openUses_;
    held_.valid = false;
  }
  void NoteRelease(bool committed) {
    std::lock_guard<std::mutex> lock(clearMutex_);
    if (openUses_ > 0) --openUses_;
    if (committed) {
      ++held_.commits;
      held_.valid = false;
    }
  }
  // The clear submitted as `ticket` leaves every sample at `value`; known
  // only while no other command buffer holds the image.
  void SetHeldClear(const VkClearValue& value, uint64_t ticket) {
    std::lock_guard<std::mutex> lock(clearMutex_);
    aheadClear_ = ticket;
    held_.valid = openUses_ == 0;
    held_.value = value;
  }

 private:
  uint64_t CpuCopyOffset(uint32_t level, uint32_t slice) const;
  uint64_t CpuRowPitch(uint32_t level) const;
  bool EnsureCpuCopy();  // texture mutex held
  // The CPU copy's memory without its first zeros, for a caller that writes
  // all of it at once. Texture mutex held, no copy yet.
  bool AllocateCpuCopy();
  // vkCreateImageView of this texture's image, limited for a view to what
  // its format can do.
  VkResult CreateView(VkImageViewCreateInfo& vci, VkImageView* out);
  // Init's last step for a texture made with bytes: the CPU copy and the
  // image both take them, in one upload.
  Error UploadInitialBytes(const InitialBytes& initial);
  // The checks replaceRegion and getBytes share: the region lies inside the
  // level and the caller's pitches hold one row and one image of it.
  Error CheckCpuRegion(const Region& region, uint32_t level, uint64_t bytesPerRow, uint64_t bytesPerImage) const;
  // Copies the region's rows between the CPU copy and the caller's bytes
  // (which are only read when toCpuCopy). Texture mutex held, copy ensured.
  void CopyCpuRegion(const Region& region, uint32_t level, uint32_t slice, void* bytes, uint64_t bytesPerRow,
                     uint64_t bytesPerImage, bool toCpuCopy);

  DeviceImplPtr device_;
  TextureDescriptor desc_;
  FormatInfo format_;
  uint32_t layers_ = 1;
  VkImage image_ = VK_NULL_HANDLE;  // the parent's, for a view
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageUsageFlags imageUsage_ = 0;
  VkImageUsageFlags usage_ = 0;  // a view's share of imageUsage_
  // Formats views of the image may take: any of its size (kTextureUsagePixelFormatView), or
  // its sRGB or linear twin only.
  bool anyViewFormat_ = false;
  VkFormat twinFormat_ = VK_FORMAT_UNDEFINED;
  std::shared_ptr<TextureImpl> parent_;
  VkImageView sampledView_ = VK_NULL_HANDLE;
  bool attachment_ = false;
  bool storage_ = false;
  bool autoSync_ = false;
  std::mutex mutex_;
  VkImageView storageView_ = VK_NULL_HANDLE;
  std::unordered_map<uint64_t, VkImageView> attachmentViews_;
  HostBuffer cpu_;  // own CPU copy, all levels and slices tightly packed
  // The submission that gave the image its first contents, not waited for
  // (DeviceImpl::SubmitOneShot); whether it reads the CPU copy, which then
  // must not change until it has run. Waited for before the texture goes.
  uint64_t firstContents_ = 0;
  bool firstContentsReadCpuCopy_ = false;
  std::mutex clearMutex_;
  HeldClear held_;
  uint32_t openUses_ = 0;
  // The last clear submitted ahead (SetHeldClear), waited for before the
  // texture goes.
  uint64_t aheadClear_ = 0;
  std::shared_ptr<BufferImpl> backing_;
  uint64_t backingOffset_ = 0;
  uint64_t backingRowPitch_ = 0;
  std::string label_;
};

class SamplerImpl final : public SamplerState {
 public:
  SamplerImpl(DeviceImplPtr device, VkSampler sampler, std::string label)
      : device_(std::move(device)), sampler_(sampler), label_(std::move(label)) {}
  ~SamplerImpl() override;
  DevicePtr device() const override { return device_; }
  std::string label() const override { return label_; }
  VkSampler vk() const { return sampler_; }

 private:
  DeviceImplPtr device_;
  VkSampler sampler_;
  std::string label_;
};

class DepthStencilImpl final : public DepthStencilState {
 public:
  DepthStencilImpl(DeviceImplPtr device, const DepthStencilDescriptor& desc)
      : device_(std::move(device)), desc_(desc) {}
  DevicePtr device() const override { return device_; }
  std::string label() const override { return desc_.label; }
  const DepthStencilDescriptor& desc() const { return desc_; }

 private:
  DeviceImplPtr device_;
  DepthStencilDescriptor desc_;
};

// One resource a shader declares, with its Vulkan binding.
struct ShaderResource {
  Argument argument;
  uint32_t binding = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
};

class FunctionImpl final : public Function {
 public:
  FunctionImpl(DeviceImplPtr device) : device_(std::move(device)) {}
  ~FunctionImpl() override;
  DevicePtr device() const override { return device_; }
  std::string name() const override { return name_; }
  FunctionType functionType() const override { return type_; }
  std::vector<VertexAttribute> vertexAttributes() const override { return inputs_; }
  Size threadgroupSize() const override { return localSize_; }
  std::vector<Argument> arguments() const override;

  DeviceImplPtr device_;
  std::string name_;
  std::string entryPoint_;
  FunctionType type_ = FunctionType::Vertex;
  ShaderStage stage_ = ShaderStage::Vertex;
  VkShaderModule module_ = VK_NULL_HANDLE;
  std::vector<VertexAttribute> inputs_;
  std::vector<ShaderResource> resources_;
  Size localSize_{1, 1, 1};
  bool writesPointSize_ = false;
};

class LibraryImpl final : public Library {
 public:
  LibraryImpl(DeviceImplPtr device, std::shared_ptr<FunctionImpl> function)
      : device_(std::move(device)), function_(std::move(function)) {}
  DevicePtr device() const override { return device_; }
  void setLabel(const std::string& label) override { label_ = label; }
  std::string label() const override { return label_; }
  std::vector<std::string> functionNames() const override { return {function_->name_}; }
  FunctionPtr newFunctionWithName(const std::string& name) override {
    return name == function_->name_ ? function_ : nullptr;
  }

 private:
  DeviceImplPtr device_;
  std::shared_ptr<FunctionImpl> function_;
  std::string label_;
};

// Descriptor bindings of one pipeline, all in push-descriptor set 0.
struct PipelineBinding {
  uint32_t binding;
  VkDescriptorType type;
  ShaderStage stage;
  ArgumentType cls;
  uint32_t index;
};

struct PipelineLayout {
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::vector<PipelineBinding> bindings;
};
Error BuildPipelineLayout(DeviceImpl& device, const std::vector<const FunctionImpl*>& functions, PipelineLayout* out);
void DestroyPipelineLayout(DeviceImpl& device, PipelineLayout* layout);

// A Vulkan vertex-input binding and the mtl vertex-buffer index it reads.
struct VertexBinding {
  uint32_t vkBinding;
  uint32_t bufferIndex;
  uint64_t extraOffset;  // attribute offsets beyond the device limit move here
};

class RenderPipelineImpl final : public RenderPipelineState {
 public:
  RenderPipelineImpl(DeviceImplPtr device) : device_(std::move(device)) {}
  ~RenderPipelineImpl() override;
  DevicePtr device() const override { return device_; }
  std::string label() const override { return desc_.label; }
  uint64_t sampleCount() const override { return desc_.rasterSampleCount; }

  Error Build(const RenderPipelineDescriptor& desc);
  // The pipeline for a topology class (point, line, triangle), created on
  // first use; VK_NULL_HANDLE when creation failed.
  VkPipeline PipelineFor(PrimitiveType type, Error* error);

  DeviceImplPtr device_;
  RenderPipelineDescriptor desc_;
  std::shared_ptr<FunctionImpl> vertex_, fragment_;
  PipelineLayout layout_;
  std::vector<VertexBinding> vertexBindings_;
  std::vector<VkVertexInputBindingDescription> vkBindings_;
  std::vector<VkVertexInputAttributeDescription> vkAttributes_;
  std::vector<VkVertexInputBindingDivisorDescriptionEXT> divisors_;
  std::array<VkFormat, kMaxColorAttachments> colorFormats_{};
  uint32_t colorCount_ = 0;
  VkFormat depthFormat_ = VK_FORMAT_UNDEFINED;
  VkFormat stencilFormat_ = VK_FORMAT_UNDEFINED;

 private:
  VkPipeline Create(VkPrimitiveTopology topology, Error* error);
  std::mutex mutex_;
  std::array<VkPipeline, 3> pipelines_{};
};

class ComputePipelineImpl final : public ComputePipelineState {
 public:
  ComputePipelineImpl(DeviceImplPtr device) : device_(std::move(device)) {}
  ~ComputePipelineImpl() override;
  DevicePtr device() const override { return device_; }
  std::string label() const override { return {}; }
  uint64_t maxTotalThreadsPerThreadgroup() const override;
  uint64_t threadExecutionWidth() const override { return 8; }
  Size threadgroupSize() const override { return function_->localSize_; }

  DeviceImplPtr device_;
  std::shared_ptr<FunctionImpl> function_;
  PipelineLayout layout_;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace mtl::vk
