// Textures: creation (on their own memory or on a buffer), views, and the
// CPU copy that uploads and read-backs go through.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/vk_internal.h"
#include "platform/vk_validation.h"

namespace mtl::vk {

namespace {
// Makes a texture and initialises it with `init`: one that fails to
// initialise, or cannot be allocated, comes back null with the reason in
// *error.
template <class Init>
TexturePtr MakeTexture(DeviceImplPtr device, const TextureDescriptor& desc, Error* error, const char* what, Init init) {
  // When init fails, t goes out of scope and the destructor releases whatever init had already
  // made. That is why the init methods put a handle back to null when creating it fails.
  try {
    auto t = std::make_shared<TextureImpl>(std::move(device), desc);
    if (Error e = init(*t)) {
      if (error) *error = e;
      return nullptr;
    }
    return t;
  } catch (const std::exception&) {
    if (error) *error = {ErrorCode::OutOfMemory, what};
    return nullptr;
  }
}
// The texture creators.
TexturePtr NewTexture(DeviceImplPtr device, const TextureDescriptor& desc, std::shared_ptr<BufferImpl> backing,
                      uint64_t offset, uint64_t bytesPerRow, Error* error,
                      const TextureImpl::InitialBytes* initial = nullptr) {
  return MakeTexture(std::move(device), desc, error, "texture",
                     [&](TextureImpl& t) { return t.Init(std::move(backing), offset, bytesPerRow, initial); });
}
// On a CPU device texture memory is host memory that the first write faults
// in page by page, on whichever thread writes it first: for an upload or a
// clear that is the driver's one queue thread, for every texture in turn.
// Touching it here instead (whatever is written is overwritten by the clear
// or upload that follows) keeps that work off the queue; a large texture is
// touched by several threads, each faulting in its own share, side by side.
void FaultInTextureMemory(void* memory, uint64_t size) {
  constexpr uint64_t kPage = 4096;
  constexpr uint64_t kShare = uint64_t{2} << 20;  // the least one thread touches
  constexpr uint64_t kMaxThreads = 8;
  // Nothing reads these stores, so without volatile the compiler could drop them and no page would
  // be touched.
  auto* bytes = static_cast<volatile uint8_t*>(memory);
  auto touch = [bytes](uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += kPage) bytes[at] = 0;
  };
  const uint64_t cores = std::max<uint64_t>(std::thread::hardware_concurrency(), 1);
  // Each thread must have at least kShare to do: 10,000,000 bytes allow four threads, given four
  // cores. Below 2 MiB the quotient is 0 and is raised to 1, which is the calling thread alone.
  const uint64_t threads = std::max<uint64_t>(std::min({kMaxThreads, cores, size / kShare}), 1);
  // Rounded up to whole pages so that no page is split between two threads. In the example
  // 2,500,000 becomes 611 pages, or 2,502,656 bytes, and the last range is cut off at size.
  const uint64_t share = (size / threads + kPage - 1) / kPage * kPage;
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    // Starting a thread can throw. The helpers already in the vector keep running and hold the
    // shares from 1 up to their number, without gaps.
    for (uint64_t t = 1; t < threads; ++t) helpers.emplace_back(touch, t * share, std::min(size, (t + 1) * share));
  } catch (...) {
    // This thread touches what no helper took.
  }
  touch(0, share);
  // With every helper started this begins at or past size and does nothing. If one of three
  // started, it begins at 2 * share and covers the two shares nobody took.
  touch((helpers.size() + 1) * share, size);
  // The caller unmaps the memory on return, so the helpers must have finished by then.
  for (std::thread& helper : helpers) helper.join();
}
// The Vulkan image and sampled-view types of a texture type.
struct ImageKind {
  VkImageType imageType = VK_IMAGE_TYPE_2D;
  VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D;
  bool cube = false;
};
ImageKind KindOf(TextureType type) {
  // A multisample type gets the same pair as its single-sample form, because the sample count is
  // passed separately when the image is made.
  switch (type) {
    case TextureType::Type1D: return {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, false};
    case TextureType::Type1DArray: return {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY, false};
    case TextureType::Type2DArray:
    case TextureType::Type2DMultisampleArray: return {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, false};
    case TextureType::TypeCube: return {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, true};
    case TextureType::TypeCubeArray: return {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, true};
    case TextureType::Type3D: return {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, false};
    default: return {};  // 2D and 2D multisample
  }
}
// The other of a format's sRGB and linear forms, VK_FORMAT_UNDEFINED when it
// has none.
VkFormat SrgbTwin(VkFormat format) {
  // The mapping runs both ways, so a texture made in either form can be viewed in the other.
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_SRGB;
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    default: return VK_FORMAT_UNDEFINED;
  }
}
// The image usages a view in a format with these features can have.
VkImageUsageFlags UsagesOf(VkFormatFeatureFlags features) {
  // Depth-stencil attachment use is left out because views are made of colour formats only;
  // InitView refuses the rest.
  VkImageUsageFlags usage = 0;
  if (features & VK_FORMAT_FEATURE_TRANSFER_SRC_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (features & VK_FORMAT_FEATURE_TRANSFER_DST_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  return usage;
}
}  // namespace

TexturePtr BufferImpl::newTextureWithDescriptor(const TextureDescriptor& desc, uint64_t offset, uint64_t bytesPerRow,
                                                Error* error) {
  TextureDescriptor d = desc;
  // The buffer decides the storage mode, whatever the caller's descriptor says.
  d.storageMode = mode_;
  return NewTexture(device_, d, shared_from_this(), offset, bytesPerRow, error);
}

TexturePtr DeviceImpl::newTextureWithDescriptor(const TextureDescriptor& desc, Error* error) {
  return NewTexture(shared_from_this(), desc, nullptr, 0, 0, error);
}

TexturePtr DeviceImpl::newTextureWithBytes(const TextureDescriptor& desc, const void* bytes, uint64_t bytesPerRow,
                                           uint64_t bytesPerImage, Error* error) {
  // This holds just the pointer and the pitches. UploadInitialBytes copies the bytes before it
  // submits anything, so the caller may free them once this returns.
  TextureImpl::InitialBytes initial{bytes, bytesPerRow, bytesPerImage};
  return NewTexture(shared_from_this(), desc, nullptr, 0, 0, error, &initial);
}

// Everything that can be refused from the description is refused before a Vulkan object exists.
// Then come the image, its memory, the sampled view and the first contents, in that order. A
// failure part way leaves the earlier handles in the members for the destructor to release.
Error TextureImpl::Init(std::shared_ptr<BufferImpl> backing, uint64_t offset, uint64_t bytesPerRow,
                        const InitialBytes* initial) {
  DeviceImpl& dev = *device_;
  format_ = LookupFormat(desc_.pixelFormat);
  if (format_.format == VK_FORMAT_UNDEFINED) return {ErrorCode::NotSupported, "pixel format has no Vulkan equivalent"};
  VkFormatFeatureFlags features = dev.FormatFeatures(format_.format);
  if (!features) return {ErrorCode::NotSupported, "pixel format not supported by the device"};
  if (Error e = CheckTextureDescriptor(desc_, dev.supportsTextureSampleCount(desc_.sampleCount), &layers_)) return e;

  VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  const ImageKind kind = KindOf(desc_.textureType);
  ici.imageType = kind.imageType;
  if (kind.cube) ici.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  const bool multisample = desc_.sampleCount > 1;

  // True for each format without a colour aspect, so a stencil-only format counts as depth here
  // too.
  const bool isDepth = (format_.aspect & VK_IMAGE_ASPECT_COLOR_BIT) == 0;
  // Both transfer usages are needed whatever the descriptor asks: the first contents arrive by a
  // clear or a copy, and RecordToCpuCopy reads the image back.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  // Shader writes that the format or the sample count rules out are dropped without an error, and
  // storageView() then returns null. A render target that the format cannot be is refused instead,
  // just below.
  if ((desc_.usage & kTextureUsageShaderWrite) && (features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) && !multisample) {
    usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    storage_ = true;
  }
  if (desc_.usage & kTextureUsageRenderTarget) {
    VkFormatFeatureFlags need = isDepth ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT
                                        : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    if (!(features & need)) return {ErrorCode::NotSupported, "pixel format cannot be rendered to"};
    usage |= isDepth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    attachment_ = true;
  }
  ici.format = format_.format;
  ici.extent = {static_cast<uint32_t>(desc_.width), static_cast<uint32_t>(desc_.height),
                static_cast<uint32_t>(desc_.depth)};
  ici.mipLevels = static_cast<uint32_t>(desc_.mipmapLevelCount);
  ici.arrayLayers = layers_;
  // The Vulkan flag bits have the value of the count they name, for example VK_SAMPLE_COUNT_4_BIT
  // is 4, so a cast is enough.
  ici.samples = static_cast<VkSampleCountFlagBits>(desc_.sampleCount);
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = usage;
  ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Views in another format need a mutable image. One that only switches
  // between the sRGB and linear forms lists the two, which lets a driver keep
  // its compressed layout; kTextureUsagePixelFormatView opens every format
  // of the size.
  const VkFormat listed[2] = {format_.format, SrgbTwin(format_.format)};
  // Declared at this level, like the array above, because ici.pNext and pViewFormats point to them
  // until vkCreateImage has run.
  VkImageFormatListCreateInfo formatList{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
  if (!isDepth && (desc_.usage & kTextureUsagePixelFormatView)) {
    ici.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    anyViewFormat_ = true;
  } else if (listed[1] != VK_FORMAT_UNDEFINED && dev.FormatFeatures(listed[1])) {
    ici.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    formatList.viewFormatCount = 2;
    formatList.pViewFormats = listed;
    ici.pNext = &formatList;
    // InitView compares against this to let through a view in the other form when the texture was
    // not opened to every format.
    twinFormat_ = listed[1];
  }
  imageUsage_ = usage;
  VkImageFormatProperties ifp;
  // The feature bits speak for the format alone. This asks about the whole combination of type,
  // tiling, usage and flags, and returns the limits that the sample count, extent and layers are
  // then held against.
  if (vkGetPhysicalDeviceImageFormatProperties(dev.physical(), ici.format, ici.imageType, ici.tiling, ici.usage,
                                               ici.flags, &ifp) != VK_SUCCESS ||
      !(ifp.sampleCounts & static_cast<VkSampleCountFlags>(ici.samples)) || ici.extent.width > ifp.maxExtent.width ||
      ici.extent.height > ifp.maxExtent.height || ici.extent.depth > ifp.maxExtent.depth ||
      ici.arrayLayers > ifp.maxArrayLayers)
    return {ErrorCode::NotSupported, "the device cannot make a texture of this description"};

  if (backing) {
    if (Error e = CheckTextureOnBuffer(desc_, format_.bytesPerPixel, isDepth, offset, bytesPerRow, backing->length()))
      return e;
    // From here on the buffer takes the place of the CPU copy, and CpuRowPitch and CpuCopyOffset
    // answer with these values. The image still gets memory of its own below, so contents move
    // between the two by copies.
    backing_ = std::move(backing);
    backingOffset_ = offset;
    backingRowPitch_ = bytesPerRow;
    desc_.storageMode = StorageMode::Shared;
  }
  // Must follow the block above, which can change the storage mode that is tested here.
  autoSync_ = hasCpuCopy() && desc_.storageMode == StorageMode::Shared;

  VkDevice d = dev.vk();
  if (vkCreateImage(d, &ici, nullptr, &image_) != VK_SUCCESS) {
    image_ = VK_NULL_HANDLE;
    return {ErrorCode::OutOfMemory, "vkCreateImage"};
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d, image_, &req);
  int type = dev.FindMemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Device-local memory is a preference, not a condition: any type the image accepts will do as a
  // second choice.
  if (type < 0) type = dev.FindMemoryType(req.memoryTypeBits, 0);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = static_cast<uint32_t>(type);
  // A negative type is tested first, so the index cast from it above is not used for an
  // allocation.
  if (type < 0 || vkAllocateMemory(d, &mai, nullptr, &memory_) != VK_SUCCESS) {
    memory_ = VK_NULL_HANDLE;
    return {ErrorCode::OutOfMemory, "texture memory"};
  }
  vkBindImageMemory(d, image_, memory_, 0);
  // Has to come before any work is submitted for the image, since it writes zeros into its memory.
  // A mapping that fails is passed over: the pages are then faulted in by the first write, as they
  // would be anyway.
  if (dev.isCpuDevice() && dev.IsHostVisible(mai.memoryTypeIndex)) {
    void* mapped = nullptr;
    if (vkMapMemory(d, memory_, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
      FaultInTextureMemory(mapped, req.size);
      vkUnmapMemory(d, memory_);
    }
  }
  if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image_;
    vci.viewType = kind.viewType;
    vci.format = format_.format;
    // Shaders sample the depth of a depth-stencil texture.
    VkImageAspectFlags aspect =
        isDepth ? (format_.aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_STENCIL_BIT)
                : VK_IMAGE_ASPECT_COLOR_BIT;
    vci.subresourceRange = {aspect, 0, ici.mipLevels, 0, layers_};
    if (vkCreateImageView(d, &vci, nullptr, &sampledView_) != VK_SUCCESS) {
      sampledView_ = VK_NULL_HANDLE;
      return {ErrorCode::OutOfMemory, "image view"};
    }
  }

  // Taken instead of the clear below; the upload moves the image to the general layout itself.
  if (initial) return UploadInitialBytes(*initial);

  // Every image lives in the general layout from here on; its first contents
  // are zero (depth: 1), so nothing reads undefined texels.
  VkImage image = image_;
  VkImageAspectFlags aspectAll = format_.aspect;
  uint32_t levels = ici.mipLevels, layerCount = layers_;
  VkBuffer backingBuffer = backing_ ? backing_->vk() : VK_NULL_HANDLE;
  VkBufferImageCopy backingCopy{};
  if (backing_) {
    backingCopy.bufferOffset = backingOffset_;
    // Vulkan counts the row length in texels, not bytes: a pitch of 1024 bytes at 4 bytes per
    // texel gives 256.
    backingCopy.bufferRowLength = static_cast<uint32_t>(backingRowPitch_ / format_.bytesPerPixel);
    backingCopy.bufferImageHeight = static_cast<uint32_t>(desc_.height);
    backingCopy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    backingCopy.imageExtent = ici.extent;
  }
  // Captures copies of locals and no member, so the commands do not depend on the texture object.
  auto firstContents = [=](VkCommandBuffer cb) {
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
  };
  // The CPU writes a buffer's contents whenever it likes, so a copy from one
  // is waited for; a clear is not: later submissions come after it.
  if (backingBuffer) return dev.RunOneShot(firstContents);
  return dev.SubmitOneShot(firstContents, &firstContents_);
}

Error TextureImpl::UploadInitialBytes(const InitialBytes& initial) {
  // The whole texture is written, so neither the image nor the CPU copy is
  // cleared first; the same checks as replaceRegion's, made before anything
  // is uploaded.
  if (!hasCpuCopy() || backing_) return {ErrorCode::InvalidState, "texture has no CPU copy of its own"};
  if (!initial.bytes) return {ErrorCode::InvalidArgument, "no bytes"};
  if (format_.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) return {ErrorCode::NotSupported, "upload into depth-stencil"};
  if (desc_.mipmapLevelCount != 1 || layers_ != 1) return {ErrorCode::InvalidArgument, "more than one level or slice"};
  const Region whole = Region::Make3D(0, 0, 0, levelWidth(0), levelHeight(0), levelDepth(0));
  // The region is the full extent of level 0, so this amounts to checking that the caller's
  // pitches fit the texture.
  if (Error e = CheckCpuRegion(whole, 0, initial.bytesPerRow, initial.bytesPerImage)) return e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!AllocateCpuCopy()) return {ErrorCode::OutOfMemory, "CPU copy"};
    // CopyCpuRegion takes one pointer for both directions, hence the cast; with toCpuCopy set it
    // only reads from it.
    CopyCpuRegion(whole, 0, 0, const_cast<void*>(initial.bytes), initial.bytesPerRow, initial.bytesPerImage,
                  /*toCpuCopy=*/true);
  }
  VkBufferImageCopy r{};
  // The rows of the CPU copy are packed, so this equals the width of the level. The buffer offset
  // stays 0 because level 0 of slice 0 lies at the start of the copy.
  r.bufferRowLength = static_cast<uint32_t>(CpuRowPitch(0) / format_.bytesPerPixel);
  r.bufferImageHeight = static_cast<uint32_t>(levelHeight(0));
  r.imageSubresource = {format_.aspect, 0, 0, 1};
  r.imageExtent = {static_cast<uint32_t>(whole.size.width), static_cast<uint32_t>(whole.size.height),
                   static_cast<uint32_t>(whole.size.depth)};
  const VkImageSubresourceRange range{format_.aspect, 0, 1, 0, 1};
  VkBuffer buffer = cpu_.buffer;
  VkImage image = image_;
  // Not waited for: the CPU copy is the upload's source, and nothing writes
  // it before the upload has run (replaceRegion waits for it).
  firstContentsReadCpuCopy_ = true;
  return device_->SubmitOneShot(
      [&](VkCommandBuffer cb) {
        // No clear has run on this image, so it is still in the undefined layout and has to be
        // moved before the copy names the general one.
        BarrierToGeneral(cb, image, range);
        FullBarrier(cb);
        vkCmdCopyBufferToImage(cb, buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
      },
      &firstContents_);
}

TexturePtr TextureImpl::newTextureViewWithPixelFormat(PixelFormat format, Error* error) {
  // The view is built from what owner() returns, not from this texture. Its descriptor differs in
  // the pixel format alone, so it has the same size, levels and layers.
  TextureImpl& root = owner();
  TextureDescriptor d = root.desc_;
  d.pixelFormat = format;
  return MakeTexture(device_, d, error, "texture view",
                     [&](TextureImpl& view) { return view.InitView(root.shared_from_this()); });
}

// A view makes no image and no memory. It borrows the parent's image handle and holds a reference
// to the parent, which keeps that image alive; memory_ is not set here, and the destructor leaves
// a borrowed image alone.
Error TextureImpl::InitView(std::shared_ptr<TextureImpl> parent) {
  DeviceImpl& dev = *device_;
  format_ = LookupFormat(desc_.pixelFormat);
  if (format_.format == VK_FORMAT_UNDEFINED) return {ErrorCode::NotSupported, "pixel format has no Vulkan equivalent"};
  const FormatInfo& from = parent->format_;
  // Both formats must be purely colour and equally large per texel. Four 8-bit channels and one
  // 32-bit channel, at 4 bytes each, pass this test, but the next one still asks whether the image
  // was made for such a change.
  const bool color = format_.aspect == VK_IMAGE_ASPECT_COLOR_BIT && from.aspect == VK_IMAGE_ASPECT_COLOR_BIT;
  if (!color || format_.bytesPerPixel != from.bytesPerPixel)
    return {ErrorCode::InvalidArgument, "a view takes a colour format of the texture's size"};
  if (format_.format != from.format && !parent->anyViewFormat_ && format_.format != parent->twinFormat_)
    return {ErrorCode::InvalidArgument, "a view of another layout needs kTextureUsagePixelFormatView"};
  const VkFormatFeatureFlags features = dev.FormatFeatures(format_.format);
  // What the image was made for, as far as this format can do it.
  usage_ = parent->imageUsage_ & UsagesOf(features);
  imageUsage_ = parent->imageUsage_;
  image_ = parent->image_;
  layers_ = parent->layers_;
  // A view can do less than its parent: if the parent allows shader writes but this format has no
  // storage feature, storage_ is false here and storageView() returns null.
  storage_ = parent->storage_ && (usage_ & VK_IMAGE_USAGE_STORAGE_BIT);
  attachment_ = parent->attachment_ && (usage_ & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  autoSync_ = false;  // the parent's CPU copy is the one kept
  backing_ = parent->backing_;
  backingOffset_ = parent->backingOffset_;
  backingRowPitch_ = parent->backingRowPitch_;
  // Moved only after the last read through parent, and before CreateView, which looks at parent_
  // to decide whether the usage has to be narrowed.
  parent_ = std::move(parent);
  if (usage_ & VK_IMAGE_USAGE_SAMPLED_BIT) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image_;
    vci.viewType = KindOf(desc_.textureType).viewType;
    vci.format = format_.format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, static_cast<uint32_t>(desc_.mipmapLevelCount), 0, layers_};
    if (CreateView(vci, &sampledView_) != VK_SUCCESS) {
      sampledView_ = VK_NULL_HANDLE;
      return {ErrorCode::OutOfMemory, "image view"};
    }
  }
  return {};
}

VkResult TextureImpl::CreateView(VkImageViewCreateInfo& vci, VkImageView* out) {
  // A view of another format may do only what its format can of what the
  // image was made for.
  VkImageViewUsageCreateInfo limited{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
  if (parent_) {
    // Without this a Vulkan view takes over the full usage of the image, which is invalid when the
    // view's format does not support part of it, such as storage.
    limited.usage = usage_;
    vci.pNext = &limited;
  }
  const VkResult result = vkCreateImageView(device_->vk(), &vci, nullptr, out);
  // limited ends with this call, so the caller's structure must not go on pointing to it.
  vci.pNext = nullptr;
  return result;
}

TextureImpl::~TextureImpl() {
  // The first clear or upload may still be running, since Init does not wait for it. It uses the
  // image and, for an upload, the CPU copy, so both waits come before anything is destroyed.
  device_->WaitForOneShot(firstContents_);
  device_->WaitForOneShot(aheadClear_);
  VkDevice d = device_->vk();
  for (auto& kv : attachmentViews_) vkDestroyImageView(d, kv.second, nullptr);
  if (storageView_) vkDestroyImageView(d, storageView_, nullptr);
  if (sampledView_) vkDestroyImageView(d, sampledView_, nullptr);
  // An image with a parent belongs to that parent. The reference in parent_ is dropped after this
  // body has run, so the views above are gone before the image can be.
  if (image_ && !parent_) vkDestroyImage(d, image_, nullptr);
  if (memory_) vkFreeMemory(d, memory_, nullptr);
  device_->FreeHostBuffer(&cpu_);
}

void TextureImpl::setLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = label;
}

std::string TextureImpl::label() const {
  // Locking changes the mutex, so its constness is cast away in this const method. The returned
  // string is copied while the lock is held.
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  return label_;
}

VkImageView TextureImpl::storageView() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!storage_) return VK_NULL_HANDLE;
  // Made on first request and kept. A failed creation leaves null, so the next call tries again.
  if (!storageView_) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image_;
    switch (desc_.textureType) {
      case TextureType::Type1D: vci.viewType = VK_IMAGE_VIEW_TYPE_1D; break;
      case TextureType::Type1DArray: vci.viewType = VK_IMAGE_VIEW_TYPE_1D_ARRAY; break;
      case TextureType::Type3D: vci.viewType = VK_IMAGE_VIEW_TYPE_3D; break;
      case TextureType::Type2D: vci.viewType = VK_IMAGE_VIEW_TYPE_2D; break;
      // Cubes and cube arrays are bound for storage as 2D arrays, with their faces as layers.
      // Multisample types fall here too, but Init withholds storage_ when there is more than one
      // sample.
      default: vci.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY; break;
    }
    vci.format = format_.format;
    // Shader writes reach level 0 and all its layers; the other levels are not part of this view.
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers_};
    if (CreateView(vci, &storageView_) != VK_SUCCESS) storageView_ = VK_NULL_HANDLE;
  }
  return storageView_;
}

VkImageView TextureImpl::attachmentView(uint32_t level, uint32_t slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attachment_ || level >= desc_.mipmapLevelCount || slice >= layers_) return VK_NULL_HANDLE;
  // Level in the upper half and slice in the lower give each pair its own key: level 2, slice 3 is
  // 0x200000003.
  uint64_t key = (static_cast<uint64_t>(level) << 32) | slice;
  auto it = attachmentViews_.find(key);
  if (it != attachmentViews_.end()) return it->second;
  VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = image_;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = format_.format;
  // Takes the format's full aspect, so a depth-stencil attachment has both parts, unlike the
  // sampled view, which picks one.
  vci.subresourceRange = {format_.aspect, level, 1, slice, 1};
  VkImageView view = VK_NULL_HANDLE;
  // A failure is not put in the map, so a later call can try again.
  if (CreateView(vci, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  attachmentViews_[key] = view;
  return view;
}

uint64_t TextureImpl::CpuRowPitch(uint32_t level) const {
  if (backing_) return backingRowPitch_;
  // Rows are packed without padding: 100 texels of 4 bytes make a pitch of 400.
  return levelWidth(level) * format_.bytesPerPixel;
}

// The CPU copy holds slice after slice, and within a slice level after level, each level rounded
// up to 16 bytes. A 4x4 texture of 4-byte texels with three levels takes 64 + 16 + 16 = 96 bytes
// per slice, so level 1 of slice 1 starts at 96 + 64 = 160. On a buffer the level and slice play
// no part.
uint64_t TextureImpl::CpuCopyOffset(uint32_t level, uint32_t slice) const {
  if (backing_) return backingOffset_;
  auto levelBytes = [&](uint32_t l) { return (CpuRowPitch(l) * levelHeight(l) * levelDepth(l) + 15) & ~uint64_t(15); };
  uint64_t sliceBytes = 0;
  for (uint32_t l = 0; l < desc_.mipmapLevelCount; ++l) sliceBytes += levelBytes(l);
  uint64_t off = sliceBytes * slice;
  for (uint32_t l = 0; l < level; ++l) off += levelBytes(l);
  return off;
}

// The callers hold mutex_, so two threads cannot both allocate the copy.
bool TextureImpl::EnsureCpuCopy() {
  if (backing_ || cpu_.buffer) return true;
  if (!AllocateCpuCopy()) return false;
  // The zeros give getBytes defined contents for texels that nothing has copied here yet.
  std::memset(cpu_.mapped, 0, cpu_.size);
  return true;
}

bool TextureImpl::AllocateCpuCopy() {
  // The offset of the slice after the last one is the size of all slices together.
  const uint64_t total = CpuCopyOffset(0, layers_);
  return device_->AllocHostBuffer(total, 0, &cpu_);
}

// A negative slice or level selects all of them. This only records the copy; the bytes are there
// once the command buffer has run. A view passes the call to its parent, whose lock and CPU copy
// are then used.
void TextureImpl::RecordToCpuCopy(VkCommandBuffer cb, int slice, int level) {
  if (parent_) return parent_->RecordToCpuCopy(cb, slice, level);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasCpuCopy() || !EnsureCpuCopy()) return;
  VkBuffer buffer = backing_ ? backing_->vk() : cpu_.buffer;
  // Most textures have one slice and level: their regions fit in place.
  VkBufferImageCopy few[8];
  std::vector<VkBufferImageCopy> many;
  uint32_t count = 0;
  // The first eight regions stay on the stack. A ninth, as from one slice with nine levels, moves
  // them all into the vector, and from then on few is not read.
  auto add = [&](const VkBufferImageCopy& r) {
    if (many.empty() && count < std::size(few)) {
      few[count++] = r;
      return;
    }
    if (many.empty()) many.assign(few, few + count);
    many.push_back(r);
  };
  for (uint32_t s = 0; s < layers_; ++s) {
    if (slice >= 0 && static_cast<uint32_t>(slice) != s) continue;
    for (uint32_t l = 0; l < desc_.mipmapLevelCount; ++l) {
      if (level >= 0 && static_cast<uint32_t>(level) != l) continue;
      VkBufferImageCopy r{};
      r.bufferOffset = CpuCopyOffset(l, s);
      r.bufferRowLength = static_cast<uint32_t>(CpuRowPitch(l) / format_.bytesPerPixel);
      r.bufferImageHeight = static_cast<uint32_t>(levelHeight(l));
      // One copy region may name a single aspect, so a format without colour is read through its
      // depth.
      r.imageSubresource = {
          format_.aspect & VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_ASPECT_COLOR_BIT : VK_IMAGE_ASPECT_DEPTH_BIT, l, s, 1};
      r.imageExtent = {static_cast<uint32_t>(levelWidth(l)), static_cast<uint32_t>(levelHeight(l)),
                       static_cast<uint32_t>(levelDepth(l))};
      add(r);
    }
  }
  const VkBufferImageCopy* regions = many.empty() ? few : many.data();
  const auto regionCount = static_cast<uint32_t>(many.empty() ? count : many.size());
  // Depth-stencil texels have no single packed layout to copy out.
  if (regionCount == 0 || (format_.aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return;
  vkCmdCopyImageToBuffer(cb, image_, VK_IMAGE_LAYOUT_GENERAL, buffer, regionCount, regions);
}

Error TextureImpl::replaceRegion(const Region& region, uint64_t level, uint64_t slice, const void* bytes,
                                 uint64_t bytesPerRow, uint64_t bytesPerImage) {
  if (parent_) return parent_->replaceRegion(region, level, slice, bytes, bytesPerRow, bytesPerImage);
  if (!hasCpuCopy()) return {ErrorCode::InvalidState, "texture has no CPU access (private, memoryless or multisample)"};
  if (!bytes) return {ErrorCode::InvalidArgument, "no bytes"};
  if (format_.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) return {ErrorCode::NotSupported, "upload into depth-stencil"};
  // Compared at 64 bits, before the casts below: a level of 2^32 would otherwise turn into 0 and
  // pass.
  if (level >= desc_.mipmapLevelCount || slice >= layers_) return {ErrorCode::InvalidArgument, "level or slice"};
  const uint32_t l = static_cast<uint32_t>(level);
  if (Error e = CheckCpuRegion(region, l, bytesPerRow, bytesPerImage)) return e;

  std::lock_guard<std::mutex> lock(mutex_);
  // The upload made at creation may still be reading the CPU copy, and writing now would change
  // what it uploads. One wait is enough, so the flag is cleared for later calls.
  if (firstContentsReadCpuCopy_) {
    device_->WaitForOneShot(firstContents_);
    firstContentsReadCpuCopy_ = false;
  }
  if (!EnsureCpuCopy()) return {ErrorCode::OutOfMemory, "CPU copy"};
  // The bytes go to the CPU copy first, which then serves as the source for the GPU copy of the
  // same region. Both sides therefore agree afterwards, and getBytes can return the new texels.
  CopyCpuRegion(region, l, static_cast<uint32_t>(slice), const_cast<void*>(bytes), bytesPerRow, bytesPerImage,
                /*toCpuCopy=*/true);
  const uint64_t bpp = format_.bytesPerPixel;
  const uint64_t rowPitch = CpuRowPitch(l);
  const uint64_t imagePitch = rowPitch * levelHeight(l);
  const uint64_t start = CpuCopyOffset(l, static_cast<uint32_t>(slice));
  VkBufferImageCopy r{};
  // The offset of the region's first texel: with 4-byte texels, a 256-byte row pitch and the
  // origin at x = 8, y = 2, it is start + 2 * 256 + 8 * 4 = start + 544.
  r.bufferOffset = start + region.origin.z * imagePitch + region.origin.y * rowPitch + region.origin.x * bpp;
  // The full row of the CPU copy, not the width of the region, so that the GPU steps over the
  // texels beside it.
  r.bufferRowLength = static_cast<uint32_t>(rowPitch / bpp);
  r.bufferImageHeight = static_cast<uint32_t>(levelHeight(l));
  r.imageSubresource = {format_.aspect, l, static_cast<uint32_t>(slice), 1};
  r.imageOffset = {static_cast<int32_t>(region.origin.x), static_cast<int32_t>(region.origin.y),
                   static_cast<int32_t>(region.origin.z)};
  r.imageExtent = {static_cast<uint32_t>(region.size.width), static_cast<uint32_t>(region.size.height),
                   static_cast<uint32_t>(region.size.depth)};
  VkBuffer buffer = backing_ ? backing_->vk() : cpu_.buffer;
  VkImage image = image_;
  // Waited for while mutex_ is still held, so no other replaceRegion can overwrite the source
  // during the copy. The wait also lets the lambda refer to locals.
  return device_->RunOneShot(
      [&](VkCommandBuffer cb) { vkCmdCopyBufferToImage(cb, buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r); });
}

// Reads the CPU copy and does not ask the GPU for anything. What the GPU has drawn shows up here
// after a copy recorded by RecordToCpuCopy has run.
Error TextureImpl::getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const Region& region,
                            uint64_t level, uint64_t slice) {
  if (parent_) return parent_->getBytes(bytes, bytesPerRow, bytesPerImage, region, level, slice);
  if (!hasCpuCopy()) return {ErrorCode::InvalidState, "texture has no CPU access (private, memoryless or multisample)"};
  if (!bytes) return {ErrorCode::InvalidArgument, "no bytes"};
  if (level >= desc_.mipmapLevelCount || slice >= layers_) return {ErrorCode::InvalidArgument, "level or slice"};
  const uint32_t l = static_cast<uint32_t>(level);
  if (Error e = CheckCpuRegion(region, l, bytesPerRow, bytesPerImage)) return e;
  std::lock_guard<std::mutex> lock(mutex_);
  // If no CPU copy existed, this makes a zeroed one and the caller receives zeros.
  if (!EnsureCpuCopy()) return {ErrorCode::OutOfMemory, "CPU copy"};
  CopyCpuRegion(region, l, static_cast<uint32_t>(slice), bytes, bytesPerRow, bytesPerImage, /*toCpuCopy=*/false);
  return {};
}

Error TextureImpl::CheckCpuRegion(const Region& region, uint32_t l, uint64_t bytesPerRow,
                                  uint64_t bytesPerImage) const {
  // The vk:: is needed: without it the name would find this member instead of the free function.
  return vk::CheckCpuRegion(region, {levelWidth(l), levelHeight(l), levelDepth(l)}, format_.bytesPerPixel, bytesPerRow,
                            bytesPerImage);
}

// The caller must hold mutex_, have checked the region and have made sure the CPU copy exists;
// nothing is tested again here. toCpuCopy picks the direction, and the user's memory is written
// only when it is false.
void TextureImpl::CopyCpuRegion(const Region& region, uint32_t l, uint32_t slice, void* bytes, uint64_t bytesPerRow,
                                uint64_t bytesPerImage, bool toCpuCopy) {
  uint8_t* base = static_cast<uint8_t*>(backing_ ? backing_->contents() : cpu_.mapped);
  const uint64_t bpp = format_.bytesPerPixel;
  const uint64_t rowPitch = CpuRowPitch(l);
  const uint64_t imagePitch = rowPitch * levelHeight(l);
  const uint64_t start = CpuCopyOffset(l, slice);
  for (uint64_t z = 0; z < region.size.depth; ++z) {
    // Copied row by row because the two sides may have different pitches; bytes between the end of
    // a user row and the next one are left alone.
    for (uint64_t y = 0; y < region.size.height; ++y) {
      uint8_t* cpu = base + start + (region.origin.z + z) * imagePitch + (region.origin.y + y) * rowPitch +
                     region.origin.x * bpp;
      // The user's pointer stands for the region's first texel, not the texture's, so the origin
      // is added on the CPU side alone.
      uint8_t* user = static_cast<uint8_t*>(bytes) + z * bytesPerImage + y * bytesPerRow;
      if (toCpuCopy)
        std::memcpy(cpu, user, region.size.width * bpp);
      else
        std::memcpy(user, cpu, region.size.width * bpp);
    }
  }
}

}  // namespace mtl::vk
