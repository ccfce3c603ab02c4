// The blit command encoder: copies, fills, mipmap generation and the
// synchronise blits that refresh a texture's CPU copy.

#include "platform/vk_encoder.h"
#include "platform/vk_validation.h"

namespace mtl::vk {

namespace {

// Records copies, fills and mipmap blits into the command buffer it was made for. Each method
// checks its arguments, returns quietly when the encoder is no longer live or a resource is
// missing, and reports bad ranges through cb_->Fail without recording anything. A full barrier
// comes before the transfer commands so that they see earlier results. Images are expected in the
// general layout throughout.
class BlitEncoderImpl final : public EncoderBase<BlitCommandEncoder> {
 public:
  using EncoderBase::EncoderBase;

  void synchronizeTexture(const TexturePtr& texture, uint64_t slice, uint64_t level) override {
    auto t = Tex(texture);
    if (!t || !t->hasCpuCopy()) return;  // private and multisample textures have no CPU copy to refresh
    // Checked before the casts to int below, so an oversized index cannot be cut down to a valid
    // one.
    if (slice >= t->layers() || level >= t->mipmapLevelCount()) return cb_->Fail("synchronize: slice or level");
    FullBarrier(cb_->vk());
    t->RecordToCpuCopy(cb_->vk(), static_cast<int>(slice), static_cast<int>(level));
  }
  void synchronizeResource(const TexturePtr& texture) override {
    auto t = Tex(texture);
    if (!t || !t->hasCpuCopy()) return;
    FullBarrier(cb_->vk());
    // Passes -1 for slice and level instead of one subresource, in contrast to synchronizeTexture.
    t->RecordToCpuCopy(cb_->vk(), -1, -1);
  }
  void copyFromTexture(const TexturePtr& source, const TexturePtr& destination) override {
    auto s = Tex(source), d = Tex(destination);
    if (!s || !d) return;
    // One set of regions has to fit both images, so size, format, sample count, levels and layers
    // must all agree.
    if (s->width() != d->width() || s->height() != d->height() || s->depth() != d->depth() ||
        s->vkFormat() != d->vkFormat() || s->sampleCount() != d->sampleCount() ||
        s->mipmapLevelCount() != d->mipmapLevelCount() || s->layers() != d->layers())
      return cb_->Fail("whole-texture copy between textures of different descriptions");
    std::vector<VkImageCopy> regions;
    // One region per level, each covering all layers: a texture with 4 levels and 6 layers needs 4
    // regions, not 24.
    for (uint32_t l = 0; l < s->mipmapLevelCount(); ++l) {
      VkImageCopy r{};
      r.srcSubresource = {s->aspect(), l, 0, s->layers()};
      // Can be shared because the check above made format, levels and layers equal.
      r.dstSubresource = r.srcSubresource;
      r.extent = {static_cast<uint32_t>(s->levelWidth(l)), static_cast<uint32_t>(s->levelHeight(l)),
                  static_cast<uint32_t>(s->levelDepth(l))};
      regions.push_back(r);
    }
    FullBarrier(cb_->vk());
    vkCmdCopyImage(cb_->vk(), s->image(), VK_IMAGE_LAYOUT_GENERAL, d->image(), VK_IMAGE_LAYOUT_GENERAL,
                   static_cast<uint32_t>(regions.size()), regions.data());
  }
  void copyFromTexture(const TexturePtr& source, uint64_t srcSlice, uint64_t srcLevel, Origin srcOrigin, Size size,
                       const TexturePtr& destination, uint64_t dstSlice, uint64_t dstLevel, Origin dstOrigin) override {
    auto s = Tex(source), d = Tex(destination);
    if (!s || !d) return;
    // The far edge may touch the level's border but not cross it: in a level 4 texels wide, x = 2
    // with width 2 fits and width 3 does not. Slice and level are tested first, since the level
    // sizes are only meaningful for an existing level.
    auto inside = [](TextureImpl& t, uint64_t slice, uint64_t level, Origin o, Size sz) {
      if (slice >= t.layers() || level >= t.mipmapLevelCount()) return false;
      uint32_t l = static_cast<uint32_t>(level);
      return o.x + sz.width <= t.levelWidth(l) && o.y + sz.height <= t.levelHeight(l) &&
             o.z + sz.depth <= t.levelDepth(l);
    };
    if (s->vkFormat() != d->vkFormat() || s->sampleCount() != d->sampleCount() ||
        !inside(*s, srcSlice, srcLevel, srcOrigin, size) || !inside(*d, dstSlice, dstLevel, dstOrigin, size))
      return cb_->Fail("texture copy outside the textures or between different formats");
    // An empty copy is a no-op, as Vulkan does not accept a zero extent. It comes after the range
    // check, so an empty copy with a bad origin still fails.
    if (size.width == 0 || size.height == 0 || size.depth == 0) return;
    VkImageCopy r{};
    r.srcSubresource = {s->aspect(), static_cast<uint32_t>(srcLevel), static_cast<uint32_t>(srcSlice), 1};
    r.dstSubresource = {d->aspect(), static_cast<uint32_t>(dstLevel), static_cast<uint32_t>(dstSlice), 1};
    r.srcOffset = {static_cast<int32_t>(srcOrigin.x), static_cast<int32_t>(srcOrigin.y),
                   static_cast<int32_t>(srcOrigin.z)};
    r.dstOffset = {static_cast<int32_t>(dstOrigin.x), static_cast<int32_t>(dstOrigin.y),
                   static_cast<int32_t>(dstOrigin.z)};
    r.extent = {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                static_cast<uint32_t>(size.depth)};
    FullBarrier(cb_->vk());
    vkCmdCopyImage(cb_->vk(), s->image(), VK_IMAGE_LAYOUT_GENERAL, d->image(), VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  }
  void copyFromBuffer(const BufferPtr& source, uint64_t srcOffset, const BufferPtr& destination, uint64_t dstOffset,
                      uint64_t size) override {
    // Buffers do not pass through Tex, so the live check and the tracking are done here by hand.
    if (!live()) return;
    auto s = std::dynamic_pointer_cast<BufferImpl>(source), d = std::dynamic_pointer_cast<BufferImpl>(destination);
    if (!s || !d) return;
    // An empty string means the ranges are fine; otherwise the text is the failure reason.
    // Tracking follows, so a rejected or empty copy does not track the buffers.
    if (std::string why = CheckBufferCopy(srcOffset, s->length(), dstOffset, d->length(), size); !why.empty())
      return cb_->Fail(why);
    if (size == 0) return;
    cb_->Track(s);
    cb_->Track(d);
    VkBufferCopy r{srcOffset, dstOffset, size};
    FullBarrier(cb_->vk());
    vkCmdCopyBuffer(cb_->vk(), s->vk(), d->vk(), 1, &r);
  }
  void fillBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t length, uint8_t value) override {
    if (!live()) return;
    auto b = std::dynamic_pointer_cast<BufferImpl>(buffer);
    if (!b) return;
    // Vulkan requires the offset and size of a fill to be multiples of four; this is the only
    // point where the method turns a range down before recording.
    if (std::string why = CheckBufferFill(offset, length, b->length()); !why.empty()) return cb_->Fail(why);
    if (length == 0) return;
    cb_->Track(b);
    FullBarrier(cb_->vk());
    // Vulkan fills with 32-bit words, so the byte is repeated four times: 0xAB becomes 0xABABABAB.
    vkCmdFillBuffer(cb_->vk(), b->vk(), offset, length, 0x01010101u * value);
  }
  // Builds each level from the one above it, so level 0 must already hold its final contents. A
  // texture with a single level records nothing.
  void generateMipmapsForTexture(const TexturePtr& texture) override {
    auto t = Tex(texture);
    if (!t) return;
    VkFormatFeatureFlags f = cb_->dev().FormatFeatures(t->vkFormat());
    // The linear-filtered blit needs a format that can be blit source, blit destination and
    // linearly filtered; Vulkan blits also exclude multisample images.
    if (!(f & VK_FORMAT_FEATURE_BLIT_SRC_BIT) || !(f & VK_FORMAT_FEATURE_BLIT_DST_BIT) ||
        !(f & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) || t->sampleCount() != 1)
      return cb_->Fail("mipmaps cannot be generated for this format");
    for (uint32_t l = 1; l < t->mipmapLevelCount(); ++l) {
      // Needed inside the loop: each blit reads the level the previous one has just written.
      FullBarrier(cb_->vk());
      VkImageBlit b{};
      b.srcSubresource = {t->aspect(), l - 1, 0, t->layers()};
      b.dstSubresource = {t->aspect(), l, 0, t->layers()};
      // Only the far corners are set; the near ones stay at zero from the value initialization, so
      // the whole level is read and written.
      b.srcOffsets[1] = {static_cast<int32_t>(t->levelWidth(l - 1)), static_cast<int32_t>(t->levelHeight(l - 1)),
                         static_cast<int32_t>(t->levelDepth(l - 1))};
      b.dstOffsets[1] = {static_cast<int32_t>(t->levelWidth(l)), static_cast<int32_t>(t->levelHeight(l)),
                         static_cast<int32_t>(t->levelDepth(l))};
      vkCmdBlitImage(cb_->vk(), t->image(), VK_IMAGE_LAYOUT_GENERAL, t->image(), VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                     VK_FILTER_LINEAR);
    }
  }

 private:
  // Common entry for texture arguments: returns null when the encoder is no longer live or the
  // texture is null or of another implementation. Tracking happens before the caller's own checks,
  // so a texture is tracked even if the operation is then rejected.
  std::shared_ptr<TextureImpl> Tex(const TexturePtr& texture) {
    if (!live()) return nullptr;
    auto t = std::dynamic_pointer_cast<TextureImpl>(texture);
    cb_->TrackTexture(t);
    return t;
  }
};

}  // namespace

// Returns null once the command buffer is committed. Otherwise the encoder still open is ended
// first, so that commands of two encoders do not interleave.
BlitCommandEncoderPtr CommandBufferImpl::blitCommandEncoder() {
  if (committed_) return nullptr;
  EndOpenEncoder();
  try {
    // Object and reference count share one block taken from the queue's recycling allocator. The
    // encoder is handed a shared pointer to this command buffer, which must itself be owned by
    // one.
    return std::allocate_shared<BlitEncoderImpl>(RecyclingAllocator<BlitEncoderImpl>(queue_->blocks),
                                                 shared_from_this());
  } catch (const std::exception&) {
    // Allocation and construction errors become a null result, so callers see the same failure
    // value as after a commit.
    return nullptr;
  }
}

}  // namespace mtl::vk
