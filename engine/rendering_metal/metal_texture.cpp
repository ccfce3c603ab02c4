/*
 * Creates Metal textures and samplers from engine descriptions and moves texels between them and
 * the CPU. A texture built from a description is only a shell until Init allocates it, adds a
 * resolve texture when multisampled and uploads the initial data; one built around a platform
 * texture is usable at once. Update and Read work on what Init left behind and refuse when no
 * texture exists or the description lacks the matching CPU usage flag. Allocate may place a
 * texture in a linear buffer, and Read then hands out that memory instead of copying. Failures
 * come back as nonzero codes, success as 0.
 */
#include "engine/rendering_metal/metal_texture.h"

#include <algorithm>
#include <new>

#include "engine/rendering_metal/metal_render_context.h"
#include "engine/rendering_metal/metal_types.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"
#include "engine/util/pixel_format.h"

namespace brx {

namespace {
constexpr uint32_t kErrTextureInitTwice = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalTexture, 322);
constexpr uint32_t kErrTextureTooFewData = MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 333);
constexpr uint32_t kErrTextureBadType = MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 341);
// Returned both when there is no device and when the allocation itself fails.
constexpr uint32_t kErrTextureNotCreated = MakeError(BRX_ERR_INVALID_INIT, src::kMetalTexture, 393);
constexpr uint32_t kErrTextureResolveNotCreated = MakeError(BRX_ERR_INVALID_INIT, src::kMetalTexture, 409);
// The platform refused an initial upload (for example into private storage).
constexpr uint32_t kErrTextureUpload = MakeError(BRX_ERR_INVALID_INIT, src::kMetalTexture, 421);
constexpr uint32_t kErrTextureUpdateEmpty = MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 479);
// Covers a level that is too large, has the wrong format or has no matching mip level, and also an
// upload that the platform refuses.
constexpr uint32_t kErrTextureUpdateSize = MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 490);
constexpr uint32_t kErrTextureUpdateNoTexture = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalTexture, 495);
constexpr uint32_t kErrTextureUpdateNoCpuWrite = MakeError(BRX_ERR_NOT_SUPPORT, src::kMetalTexture, 516);
constexpr uint32_t kErrTextureReadNoOut = MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 525);
constexpr uint32_t kErrTextureReadNoTexture = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalTexture, 530);
constexpr uint32_t kErrTextureReadPrivate = MakeError(BRX_ERR_NOT_IMPLEMENTED, src::kMetalTexture, 545);
constexpr uint32_t kErrTextureReadRegion = MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 565);
// Stands for a failure of any of the last steps of a read: attaching, resizing or copying out.
constexpr uint32_t kErrTextureReadNoMem = MakeError(BRX_ERR_NO_MEM, src::kMetalTexture, 577);
constexpr uint32_t kErrTextureReadMemoryless = MakeError(BRX_ERR_NOT_SUPPORT, src::kMetalTexture, 587);
constexpr uint32_t kErrTextureReadNoCpuRead = MakeError(BRX_ERR_NOT_SUPPORT, src::kMetalTexture, 594);

// These two formats force private storage in Init, for the texture itself and for its resolve
// texture. Read therefore refuses them with kErrTextureReadPrivate.
bool IsPrivateDepthFormat(uint32_t format) {
  return format == PIXEL_FORMAT_D24_UNORM_S8_UINT || format == PIXEL_FORMAT_D32_FLOAT;
}

// Array types have no case here and give 0, as does any other type not listed.
uint8_t EngineTextureType(mtl::TextureType type) {
  switch (type) {
    case mtl::TextureType::Type2D:
    case mtl::TextureType::Type2DMultisample: return TEXTURE_TYPE_2D;
    case mtl::TextureType::TypeCube: return TEXTURE_TYPE_CUBE;
    case mtl::TextureType::Type3D: return TEXTURE_TYPE_3D;
    default: return 0;
  }
}

// Builds the description of a wrapped texture. Usage is set to 0, so Read and Update on such a
// texture stop at their usage checks. A null texture yields a default description, and a pixel
// format without an engine id yields format 0.
TextureDesc DescribeTexture(const mtl::TexturePtr& texture) {
  TextureDesc desc;
  if (!texture) return desc;
  desc.type = EngineTextureType(texture->textureType());
  desc.width = static_cast<uint32_t>(texture->width());
  desc.height = static_cast<uint32_t>(texture->height());
  desc.depth = static_cast<uint32_t>(texture->depth());
  desc.mipLevels = static_cast<uint32_t>(texture->mipmapLevelCount());
  desc.sampleCount = static_cast<uint32_t>(texture->sampleCount());
  desc.arraySize = 1;
  desc.format = FromMTLPixelFormat(texture->pixelFormat());
  desc.usage = 0;
  return desc;
}
}  // namespace

// Stores the description only; Init must succeed before Read or Update can work. The context is a
// plain pointer that Init dereferences, so it has to be alive at that point.
MetalTexture::MetalTexture(Context* owner, MetalRenderContext* context, const TextureDesc& desc)
    : Texture(owner, desc), context_(context) {}

// The texture is already in place, so a later Init on this object returns kErrTextureInitTwice
// unless the pointer passed in was null.
MetalTexture::MetalTexture(Context* owner, MetalRenderContext* context, const mtl::TexturePtr& texture)
    : Texture(owner, DescribeTexture(texture)), context_(context), texture_(texture) {}

MetalTexture::~MetalTexture() = default;

// Tries a buffer-backed linear texture first when the description allows it. Any step of that
// attempt that fails falls through to an ordinary device allocation, so the linear path never
// makes Init fail on its own. backing_ and backingRowPitch_ are set together, and only once the
// linear texture exists.
mtl::TexturePtr MetalTexture::Allocate(const mtl::TextureDescriptor& desc, mtl::Error* error) {
  const mtl::DevicePtr& device = context_->GetDevice();
  bool eligible = true;
  // Render targets may be linear only on macOS 10.15 or later with a device of the Apple1 family.
  // Textures without render target usage skip this test.
  if (desc.usage & mtl::kTextureUsageRenderTarget) {
    eligible = mtl::IsOperatingSystemAtLeastVersion({10, 15, 0}) && device->supportsFamily(mtl::GPUFamily::Apple1);
  }
  // Only a single plain 2D image qualifies: one slice, one level, one sample. The CPU read flag
  // comes from the engine description because the platform usage bits do not carry it.
  if (eligible && (desc_.usage & USAGE_CPU_READ) && desc.textureType == mtl::TextureType::Type2D && desc.depth == 1 &&
      desc.arrayLength == 1 && desc.mipmapLevelCount == 1 && desc.sampleCount == 1 &&
      static_cast<uint32_t>(desc.pixelFormat) < 240) {
    // A linear backing lets the CPU read the texels in place.
    const uint64_t align = std::max<uint64_t>(1, device->minimumLinearTextureAlignmentForPixelFormat(desc.pixelFormat));
    // Rounds the width up to a multiple of align, then converts to bytes. With width 100, align
    // 256 and 4 bytes per texel, 355 / 256 gives 1, so a row spans 256 texels or 1024 bytes. The
    // lower bound of 1 on align prevents a division by zero.
    const uint64_t rowPitch = ((desc.width + align - 1) / align) * align * GetPixelFormatSize(desc_.format);
    // A format whose texel size is 0 gives no usable pitch and takes the ordinary path.
    if (rowPitch > 0) {
      // The buffer takes its resource options from the same descriptor, so its storage mode agrees
      // with that of the texture made on it.
      mtl::BufferPtr buffer = device->newBufferWithLength(desc.height * rowPitch, desc.resourceOptions());
      if (buffer) {
        mtl::TexturePtr texture = buffer->newTextureWithDescriptor(desc, 0, rowPitch, error);
        if (texture) {
          backing_ = buffer;
          backingRowPitch_ = rowPitch;
          return texture;
        }
      }
    }
  }
  return device->newTextureWithDescriptor(desc, error);
}

// Checks arguments, translates the description, allocates, then uploads. The data array is
// optional; when given, it holds one entry per mip level of each slice, and an entry with a null
// pointer leaves that level without an upload.
uint32_t MetalTexture::Init(const ResourceData* data, uint32_t count) {
  if (texture_) return kErrTextureInitTwice;
  if (!context_ || !context_->GetDevice()) return kErrTextureNotCreated;
  const uint32_t levels = std::max<uint32_t>(desc_.mipLevels, 1);
  // A cube counts as six slices. A cube array of 2 with 5 levels has 12 slices and needs at least
  // 60 entries.
  const uint64_t slices = static_cast<uint64_t>(desc_.arraySize) * (desc_.type == TEXTURE_TYPE_CUBE ? 6 : 1);
  if (data && count < levels * slices) return kErrTextureTooFewData;

  mtl::TextureDescriptor td;
  switch (desc_.type) {
    case TEXTURE_TYPE_CUBE:
      td.textureType = desc_.arraySize == 1 ? mtl::TextureType::TypeCube : mtl::TextureType::TypeCubeArray;
      break;
    case TEXTURE_TYPE_3D: td.textureType = mtl::TextureType::Type3D; break;
    case TEXTURE_TYPE_2D:
      if (desc_.sampleCount <= 1) {
        td.textureType = desc_.arraySize == 1 ? mtl::TextureType::Type2D : mtl::TextureType::Type2DArray;
      } else if (desc_.arraySize == 1) {
        td.textureType = mtl::TextureType::Type2DMultisample;
      } else {
        // Multisampled arrays are not supported; multisampling is accepted for a single 2D image
        // only.
        return kErrTextureBadType;
      }
      break;
    default: return kErrTextureBadType;
  }
  td.width = desc_.width;
  td.height = desc_.height;
  td.depth = desc_.depth;
  td.pixelFormat = ToMTLPixelFormat(desc_.format);
  td.sampleCount = std::max<uint32_t>(desc_.sampleCount, 1);
  td.mipmapLevelCount = levels;
  td.arrayLength = desc_.arraySize;
  td.storageMode = mtl::StorageMode::Managed;
  td.usage = mtl::kTextureUsageUnknown;
  if (desc_.usage & USAGE_RENDER_TARGET) td.usage |= mtl::kTextureUsageRenderTarget;
  if (desc_.usage & USAGE_SHADER_READ) {
    td.usage |= mtl::kTextureUsageShaderRead;
    if (desc_.usage & USAGE_SHADER_WRITE) td.usage |= mtl::kTextureUsageShaderWrite;
  }
  const bool multisampled = td.sampleCount > 1;
  // Private storage is out of the CPU's reach, so the content has to come from rendering. That is
  // why render target usage is added even if the description did not ask for it.
  if (multisampled || IsPrivateDepthFormat(desc_.format)) {
    td.storageMode = mtl::StorageMode::Private;
    td.usage |= mtl::kTextureUsageRenderTarget;
  }

  mtl::Error error;
  // Textures the CPU will read are kept out of this shortcut because only Allocate can give them a
  // linear backing. Private ones are kept out because the CPU cannot fill them.
  if (data && levels == 1 && slices == 1 && data[0].data && td.storageMode != mtl::StorageMode::Private &&
      !(desc_.usage & USAGE_CPU_READ)) {
    // The common case of one image: made and uploaded in one step. Should
    // that fail, the two steps below run and fail where they always have.
    texture_ = context_->GetDevice()->newTextureWithBytes(td, data[0].data, data[0].size, data[0].slicePitch, &error);
    if (texture_) return 0;
  }
  texture_ = Allocate(td, &error);
  if (!texture_) return kErrTextureNotCreated;

  // The resolve texture has the same size and format but one sample. It is what GetReadableTexture
  // returns, so it uses managed storage where the format permits, which lets Read copy from it.
  if (multisampled) {
    mtl::TextureDescriptor rd = td;
    rd.textureType = mtl::TextureType::Type2D;
    rd.sampleCount = 1;
    rd.storageMode = IsPrivateDepthFormat(desc_.format) ? mtl::StorageMode::Private : mtl::StorageMode::Managed;
    resolve_ = context_->GetDevice()->newTextureWithDescriptor(rd, &error);
    if (!resolve_) {
      // Dropping the main texture keeps the object from looking initialised, so Init can be called
      // again.
      texture_.reset();
      return kErrTextureResolveNotCreated;
    }
  }

  if (!data) return 0;
  for (uint64_t s = 0; s < slices; ++s) {
    for (uint32_t l = 0; l < levels; ++l) {
      // Entries are ordered by slice, then by level. With 3 levels, slice 2 level 1 is entry 2 * 3
      // + 1 = 7.
      const ResourceData& entry = data[s * levels + l];
      if (!entry.data) continue;
      // Each level halves the size, rounding down but never below 1: a 100 by 4 image has level 3
      // at 12 by 1.
      const mtl::Region region = mtl::Region::Make3D(0, 0, 0, std::max<uint64_t>(desc_.width >> l, 1),
                                                     std::max<uint64_t>(desc_.height >> l, 1),
                                                     std::max<uint64_t>(desc_.depth >> l, 1));
      if (texture_->replaceRegion(region, l, s, entry.data, entry.size, entry.slicePitch)) {
        return kErrTextureUpload;
      }
    }
  }
  return 0;
}

// Element i of the vector goes to mip level i of slice 0. Levels are checked and written one after
// another, so when a later one fails, the earlier ones have already been changed.
uint32_t MetalTexture::Update(const std::vector<std::shared_ptr<BitmapBuffer>>& levels) {
  // The first level is mandatory, whereas null entries after it are skipped.
  if (levels.empty() || !levels[0]) return kErrTextureUpdateEmpty;
  const BitmapBuffer& first = *levels[0];
  if (first.width > desc_.width || first.height > desc_.height || first.format != desc_.format) {
    return kErrTextureUpdateSize;
  }
  if (!texture_) return kErrTextureUpdateNoTexture;
  if (!(desc_.usage & USAGE_CPU_WRITE)) return kErrTextureUpdateNoCpuWrite;
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::shared_ptr<BitmapBuffer>& level = levels[i];
    if (!level) continue;
    // The level count is tested first, which also keeps the shifts below within range. For a 256
    // texel wide texture, level 3 accepts at most 32 texels.
    if (i >= texture_->mipmapLevelCount() || level->width > std::max<uint32_t>(desc_.width >> i, 1) ||
        level->height > std::max<uint32_t>(desc_.height >> i, 1) || level->format != desc_.format) {
      return kErrTextureUpdateSize;
    }
    if (!level->data || level->width == 0 || level->height == 0) continue;
    // The region starts at the origin, so a bitmap smaller than its level replaces just the top
    // left part and leaves the rest as it was.
    if (texture_->replaceRegion(mtl::Region::Make2D(0, 0, level->width, level->height), static_cast<uint64_t>(i),
                                level->data, level->stride)) {
      return kErrTextureUpdateSize;
    }
  }
  return 0;
}

// Reads mip level 0, either whole or the part given by box, into a bitmap the caller has already
// created. Multisampled textures are read through their resolve texture.
uint32_t MetalTexture::Read(std::shared_ptr<BitmapBuffer>& out, const uint32_t* box) {
  if (!out) return kErrTextureReadNoOut;
  if (!texture_) return kErrTextureReadNoTexture;
  if (!(desc_.usage & USAGE_CPU_READ)) return kErrTextureReadNoCpuRead;
  const mtl::TexturePtr& source = GetReadableTexture();
  if (source->storageMode() == mtl::StorageMode::Private) return kErrTextureReadPrivate;
  if (source->storageMode() == mtl::StorageMode::Memoryless) return kErrTextureReadMemoryless;
  const uint64_t texW = source->width();
  const uint64_t texH = source->height();
  uint64_t x = 0, y = 0, w = texW, h = texH;
  if (box) {
    // The region must lie inside the texture: a box that starts inside but
    // runs past an edge is refused, never clipped or read beyond.
    if (box[1] < box[0] || box[3] < box[2]) return kErrTextureReadRegion;
    // The box is ordered left, right, top, bottom with exclusive ends: {10, 30, 5, 15} gives x 10,
    // y 5, width 20, height 10.
    x = box[0];
    y = box[2];
    w = box[1] - box[0];
    h = box[3] - box[2];
  }
  // Empty regions are refused too. The sums are 64-bit, so adding 32-bit box values cannot wrap
  // around and slip past the limit.
  if (w == 0 || h == 0 || w > texW || h > texH || x + w > texW || y + h > texH) {
    return kErrTextureReadRegion;
  }
  const uint32_t bpp = GetPixelFormatSize(desc_.format);
  // A backing exists only for single-sample textures, so here source is texture_ itself. The
  // bitmap is pointed at the first requested texel: with pitch 1024, 4 bytes per texel, x 10 and y
  // 5 that is offset 5160. Its stride must be the full row pitch, not the width of the region,
  // since rows lie that far apart.
  if (backing_) {
    auto* base = static_cast<uint8_t*>(backing_->contents());
    if (!out->Attach(static_cast<uint32_t>(w), static_cast<uint32_t>(h), desc_.format,
                     base + backingRowPitch_ * y + bpp * x, static_cast<uint32_t>(backingRowPitch_))) {
      return kErrTextureReadNoMem;
    }
    return 0;
  }
  // Without a backing the texels are copied, so the bitmap needs its own storage and stride before
  // getBytes runs.
  if (!out->Resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h), desc_.format)) {
    return kErrTextureReadNoMem;
  }
  if (source->getBytes(out->data, out->stride, mtl::Region::Make2D(x, y, w, h), 0)) {
    return kErrTextureReadNoMem;
  }
  return 0;
}

mtl::SamplerDescriptor MakeSamplerDescriptor(const SamplerDesc& desc) {
  using F = mtl::SamplerMinMagFilter;
  using M = mtl::SamplerMipFilter;
  mtl::SamplerDescriptor sd;
  // Filter ids above the anisotropic one leave the descriptor's default filters in place. Bits
  // 101, for example, give linear min, nearest mag and linear mip.
  if (desc.filter <= FILTER_ANISOTROPIC) {
    // Bits of the filter id: 4 linear min, 2 linear mag, 1 linear mip;
    // anisotropic filters linearly in all three.
    const uint8_t bits = desc.filter == FILTER_ANISOTROPIC ? 7 : desc.filter;
    sd.minFilter = (bits & 4) ? F::Linear : F::Nearest;
    sd.magFilter = (bits & 2) ? F::Linear : F::Nearest;
    sd.mipFilter = (bits & 1) ? M::Linear : M::Nearest;
  }
  sd.sAddressMode = ToMTLAddressMode(desc.addressU);
  sd.tAddressMode = ToMTLAddressMode(desc.addressV);
  sd.rAddressMode = ToMTLAddressMode(desc.addressW);
  sd.compareFunction = ToMTLCompareFunction(desc.compare);
  sd.borderColor = ToMTLBorderColor(desc.borderColor);
  return sd;
}

// The descriptor is built even without a device; in that case the sampler state stays null, so
// users of GetMTLSampler must allow for it.
MetalSampler::MetalSampler(Context* owner, MetalRenderContext* context, const SamplerDesc& desc)
    : Sampler(owner, desc), descriptor_(MakeSamplerDescriptor(desc)) {
  if (context && context->GetDevice()) {
    state_ = context->GetDevice()->newSamplerStateWithDescriptor(descriptor_);
  }
}

}  // namespace brx
