// The render command encoder: a dynamic-rendering pass, its recorded state,
// and the draws that resolve that state into a pipeline.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/vk_encoder.h"
#include "platform/vk_validation.h"

namespace mtl::vk {

namespace {

// Stops at the largest value instead of wrapping. A scissor at x 10 with a width of UINT64_MAX
// then ends at UINT64_MAX and is clamped to the right edge; a wrapped sum would be 9 and leave it
// empty.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Begin opens the pass, the setters mostly store state and raise a dirty flag, and each draw calls
// Prepare to record whatever changed before its own command. Problems found at draw time fail the
// command buffer, while a problem in Begin only makes the encoder's creation return null.
class RenderEncoderImpl final : public SlotEncoder<RenderCommandEncoder> {
 public:
  using SlotEncoder::SlotEncoder;

  // Checks the descriptor, fills the attachment infos and begins rendering. Every failing return
  // comes before the first Vulkan command is recorded, which lets the caller drop the encoder and
  // go on using the buffer. On failure *why holds the reason.
  bool Begin(const RenderPassDescriptor& desc, std::string* why) {
    VkRenderingAttachmentInfo colors[kMaxColorAttachments]{};
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    uint32_t colorCount = 0;
    // Start at the maximum so that the first attachment's size always replaces them.
    uint64_t width = UINT64_MAX, height = UINT64_MAX;
    // Zero means that no attachment has been seen yet. Both the sample-count comparison and the
    // pass without attachments depend on it.
    samples_ = 0;
    // The checks shared by attachments and resolve textures. The view and the texture are handed
    // out for use only when it returns true; otherwise *why is set.
    auto take = [&](const TexturePtr& tp, uint64_t level, uint64_t slice, std::shared_ptr<TextureImpl>* out,
                    VkImageView* view) -> bool {
      auto t = std::dynamic_pointer_cast<TextureImpl>(tp);
      if (!t || t->device().get() != cb_->device().get()) return (*why = "attachment of another device"), false;
      if (!t->isAttachmentCapable()) return (*why = "attachment texture lacks RenderTarget usage"), false;
      *view = t->attachmentView(static_cast<uint32_t>(level), static_cast<uint32_t>(slice));
      if (!*view) return (*why = "attachment level or slice out of range"), false;
      *out = t;
      return true;
    };
    auto load = [](LoadAction a) {
      return a == LoadAction::Load    ? VK_ATTACHMENT_LOAD_OP_LOAD
             : a == LoadAction::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                      : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    };
    auto store = [](StoreAction a) {
      // Unknown stores, so contents are kept while the caller has not decided. MultisampleResolve
      // does not: the resolve is requested separately, and the samples themselves may be lost.
      return (a == StoreAction::Store || a == StoreAction::StoreAndMultisampleResolve || a == StoreAction::Unknown)
                 ? VK_ATTACHMENT_STORE_OP_STORE
                 : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    };
    auto resolves = [](StoreAction a) {
      return a == StoreAction::MultisampleResolve || a == StoreAction::StoreAndMultisampleResolve;
    };
    // Adds the resolve part to an attachment info that is otherwise filled by the caller, and
    // remembers the target for ClearResolveTarget.
    auto resolveInto = [&](const TexturePtr& rp, uint64_t level, uint64_t slice, const TextureImpl& src,
                           VkRenderingAttachmentInfo* info, bool isDepth) -> bool {
      std::shared_ptr<TextureImpl> r;
      VkImageView view;
      if (!rp) return (*why = "resolve store action without a resolve texture"), false;
      if (!take(rp, level, slice, &r, &view)) return false;
      if (r->sampleCount() != 1 || src.sampleCount() < 2 || r->vkFormat() != src.vkFormat())
        return (*why = "resolve texture must be single-sampled, of the multisample texture's format"), false;
      info->resolveImageView = view;
      info->resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
      // Averaging is not defined for integer colours, and sample zero is the one depth resolve
      // mode that every Vulkan device with depth resolve offers.
      info->resolveMode = (isDepth || src.formatInfo().integer) ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT
                                                                : VK_RESOLVE_MODE_AVERAGE_BIT;
      cb_->TrackTexture(r);
      // Stores a pointer into Begin's local attachment infos, so the entries may be used only
      // until Begin returns. Each colour slot and the depth attachment add at most one, which is
      // what the array has room for.
      resolveTargets_[resolveCount_++] = {r.get(), static_cast<uint32_t>(level), static_cast<uint32_t>(slice), info};
      return true;
    };
    resolveCount_ = 0;
    for (Held& h : held_) h = Held{};
    // Whether the pass may run over its content bounds alone: every
    // attachment cleared, and kept only through its resolve.
    bool boundable = true;
    // A single unsuitable attachment rules out the bounded area for the whole pass. A load-op
    // clear reaches only the render area, so stored samples outside it would keep old contents;
    // StoreAndMultisampleResolve is excluded for that reason.
    auto allowsBounds = [&](LoadAction l, StoreAction st) {
      if (l != LoadAction::Clear || (st != StoreAction::MultisampleResolve && st != StoreAction::DontCare))
        boundable = false;
    };
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
      const auto& a = desc.colorAttachments[i];
      // An unused slot keeps a null image view, which Vulkan takes as no attachment. That allows
      // gaps below colorCount.
      colors[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      colorFormats_[i] = VK_FORMAT_UNDEFINED;
      if (!a.texture) continue;
      std::shared_ptr<TextureImpl> t;
      VkImageView view;
      if (!take(a.texture, a.level, a.slice, &t, &view)) return false;
      if (t->formatInfo().aspect != VK_IMAGE_ASPECT_COLOR_BIT)
        return (*why = "depth texture as colour attachment"), false;
      colors[i].imageView = view;
      colors[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      colors[i].loadOp = load(a.loadAction);
      colors[i].storeOp = store(a.storeAction);
      allowsBounds(a.loadAction, a.storeAction);
      VkClearColorValue& cv = colors[i].clearValue.color;
      // The clear value is a union that Vulkan reads according to the format, so integer formats
      // need integers written here, not the bits of a float.
      if (t->formatInfo().integer) {
        cv.uint32[0] = static_cast<uint32_t>(a.clearColor.red);
        cv.uint32[1] = static_cast<uint32_t>(a.clearColor.green);
        cv.uint32[2] = static_cast<uint32_t>(a.clearColor.blue);
        cv.uint32[3] = static_cast<uint32_t>(a.clearColor.alpha);
      } else {
        cv.float32[0] = static_cast<float>(a.clearColor.red);
        cv.float32[1] = static_cast<float>(a.clearColor.green);
        cv.float32[2] = static_cast<float>(a.clearColor.blue);
        cv.float32[3] = static_cast<float>(a.clearColor.alpha);
      }
      if (resolves(a.storeAction) &&
          !resolveInto(a.resolveTexture, a.resolveLevel, a.resolveSlice, *t, &colors[i], false))
        return false;
      if (samples_ && samples_ != t->sampleCount()) return (*why = "attachments differ in sample count"), false;
      samples_ = t->sampleCount();
      // The pass covers the smallest attachment level. Level 1 of a 1024-wide texture together
      // with a 600-wide target gives a width of 512.
      width = std::min(width, t->levelWidth(static_cast<uint32_t>(a.level)));
      height = std::min(height, t->levelHeight(static_cast<uint32_t>(a.level)));
      colorFormats_[i] = t->vkFormat();
      colorCount = i + 1;
      // Needs the final clear value, so it follows the code that fills it. It comes before
      // TrackTexture because held_ describes the image as it was before this buffer used it.
      NoteHeld(i, t, a.level, a.slice, colors[i].clearValue);
      cb_->TrackTexture(t);
    }
    depthFormat_ = VK_FORMAT_UNDEFINED;
    if (desc.depthAttachment.texture) {
      const auto& a = desc.depthAttachment;
      std::shared_ptr<TextureImpl> t;
      VkImageView view;
      if (!take(a.texture, a.level, a.slice, &t, &view)) return false;
      // A mask test, not equality as for colour, so a combined depth and stencil format is
      // accepted too.
      if (!(t->formatInfo().aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        return (*why = "depth attachment is not a depth format"), false;
      depth.imageView = view;
      depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      depth.loadOp = load(a.loadAction);
      depth.storeOp = store(a.storeAction);
      allowsBounds(a.loadAction, a.storeAction);
      depth.clearValue.depthStencil = {static_cast<float>(a.clearDepth), 0};
      if (resolves(a.storeAction) && !resolveInto(a.resolveTexture, a.resolveLevel, a.resolveSlice, *t, &depth, true))
        return false;
      if (samples_ && samples_ != t->sampleCount()) return (*why = "attachments differ in sample count"), false;
      samples_ = t->sampleCount();
      width = std::min(width, t->levelWidth(static_cast<uint32_t>(a.level)));
      height = std::min(height, t->levelHeight(static_cast<uint32_t>(a.level)));
      depthFormat_ = t->vkFormat();
      // The slot after the last colour attachment stands for depth in held_ and in the arrays of
      // the ahead clear.
      NoteHeld(kMaxColorAttachments, t, a.level, a.slice, depth.clearValue);
      cb_->TrackTexture(t);
    }
    if (!samples_) {
      // Without attachments nothing gives a size or sample count, so the descriptor supplies the
      // size and the pass is single-sampled.
      samples_ = 1;
      width = desc.renderTargetWidth;
      height = desc.renderTargetHeight;
      if (!width || !height) return (*why = "render pass without attachments or size"), false;
    }
    width_ = width;
    height_ = height;
    viewport_ = {0, 0, static_cast<double>(width), static_cast<double>(height), 0, 1};
    scissor_ = {0, 0, width, height};
    area_ = {0, 0, width, height};
    const ScissorRect& bounds = desc.contentBounds;
    // Empty bounds mean that none were given. Requiring the origin to lie inside the target keeps
    // the subtractions below from wrapping: with a width of 800 and bounds from 700 that are 200
    // wide, the result is min(200, 100), so 100.
    if (boundable && samples_ > 1 && bounds.width > 0 && bounds.height > 0 && bounds.x < width && bounds.y < height) {
      const ScissorRect inside{bounds.x, bounds.y, std::min(bounds.width, width - bounds.x),
                               std::min(bounds.height, height - bounds.y)};
      if (inside.width < width || inside.height < height) area_ = inside;
    }

    const bool bounded = area_.width < width || area_.height < height;
    // Has to run before vkCmdBeginRendering, since it may turn load ops from clear into load. The
    // barrier below is also still outside the pass.
    if (bounded) ClearAhead(colors, colorCount, &depth);
    VkCommandBuffer cb = cb_->vk();
    FullBarrier(cb);
    if (bounded) {
      // Outside the area nothing is resolved: the resolve textures get there
      // what resolving the cleared samples would have given them.
      for (uint32_t i = 0; i < resolveCount_; ++i) ClearResolveTarget(cb, resolveTargets_[i]);
      // Orders the clears of the resolve textures before the pass, which writes the same images
      // when it resolves.
      FullBarrier(cb);
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    // Load, store and resolve operations act only inside this rectangle, which is why the bounded
    // case needs the extra clears above.
    ri.renderArea = {{static_cast<int32_t>(area_.x), static_cast<int32_t>(area_.y)},
                     {static_cast<uint32_t>(area_.width), static_cast<uint32_t>(area_.height)}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = colorCount;
    ri.pColorAttachments = colors;
    ri.pDepthAttachment = depthFormat_ != VK_FORMAT_UNDEFINED ? &depth : nullptr;
    vkCmdBeginRendering(cb, &ri);
    return true;
  }

  void setRenderPipelineState(const RenderPipelineStatePtr& state) override {
    if (!live()) return;
    auto p = std::dynamic_pointer_cast<RenderPipelineImpl>(state);
    if (!p) return;
    cb_->Track(p);
    // Setting the same pipeline again changes nothing, so the compatibility check and the
    // descriptor push are skipped.
    if (p.get() == pipeline_) return;
    pipeline_ = p.get();
    // The pass does not change while the encoder lives, so one check per pipeline is enough. A
    // mismatch is only remembered here; it fails the command buffer when something is drawn.
    // Descriptors become dirty because the new pipeline may have another layout.
    compatible_ = CheckCompatible();
    descDirty_ = true;
  }
  void setDepthStencilState(const DepthStencilStatePtr& state) override {
    auto d = std::dynamic_pointer_cast<DepthStencilImpl>(state);
    // A null state means comparing with Always and writing nothing, the same as the encoder's
    // initial values.
    depthCompare_ = d ? d->desc().depthCompareFunction : CompareFunction::Always;
    depthWrite_ = d ? d->desc().depthWriteEnabled : false;
    dynDirty_ = true;
  }
  void setViewport(const Viewport& v) override {
    viewport_ = v;
    dynDirty_ = true;
  }
  void setScissorRect(const ScissorRect& r) override {
    // Stored as given; Prepare cuts it to the render area, so a rectangle beyond the target is no
    // error.
    scissor_ = r;
    dynDirty_ = true;
  }
  void setCullMode(CullMode m) override {
    cull_ = m;
    dynDirty_ = true;
  }
  void setFrontFacingWinding(Winding w) override {
    winding_ = w;
    dynDirty_ = true;
  }
  void setBlendColor(float r, float g, float b, float a) override {
    blend_ = {r, g, b, a};
    dynDirty_ = true;
  }
  void setVertexBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) override {
    SetBuffer(vertex_, buffer, offset, index, kMaxVertexBufferIndex);
  }
  void setVertexBufferOffset(uint64_t offset, uint64_t index) override {
    // Changes the offset of a buffer already in the slot. An empty slot or an index out of range
    // is ignored.
    if (index < kMaxVertexBufferIndex && vertex_.buffers[index].buffer) {
      vertex_.buffers[index].offset = offset;
      descDirty_ = true;
    }
  }
  void setVertexBytes(const void* bytes, uint64_t length, uint64_t index) override {
    SetBytes(vertex_, bytes, length, index, kMaxVertexBufferIndex);
  }
  void setFragmentBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t index) override {
    SetBuffer(fragment_, buffer, offset, index, kMaxBufferIndex);
  }
  void setFragmentBytes(const void* bytes, uint64_t length, uint64_t index) override {
    SetBytes(fragment_, bytes, length, index, kMaxBufferIndex);
  }
  void setVertexTexture(const TexturePtr& t, uint64_t index) override { SetTexture(vertex_, t, index); }
  void setFragmentTexture(const TexturePtr& t, uint64_t index) override { SetTexture(fragment_, t, index); }
  void setVertexSamplerState(const SamplerStatePtr& s, uint64_t index) override { SetSampler(vertex_, s, index); }
  void setFragmentSamplerState(const SamplerStatePtr& s, uint64_t index) override { SetSampler(fragment_, s, index); }

  void drawPrimitives(PrimitiveType type, uint64_t start, uint64_t count, uint64_t instances) override {
    // Prepare comes first in the test, so even an empty draw reports a missing or incompatible
    // pipeline.
    if (!Prepare(type) || count == 0 || instances == 0) return;
    vkCmdDraw(cb_->vk(), static_cast<uint32_t>(count), static_cast<uint32_t>(instances), static_cast<uint32_t>(start),
              0);
  }
  void drawIndexedPrimitives(PrimitiveType type, uint64_t indexCount, IndexType indexType, const BufferPtr& indexBuffer,
                             uint64_t offset, uint64_t instances) override {
    // Checked before the index buffer so that a call on an encoder that is no longer live cannot
    // fail the command buffer.
    if (!live()) return;
    auto ib = std::dynamic_pointer_cast<BufferImpl>(indexBuffer);
    if (!ib) return cb_->Fail("indexed draw without an index buffer");
    // The index range is judged against the buffer's length before any state or draw command is
    // recorded.
    if (std::string why = CheckIndexedDraw(indexCount, indexType, offset, ib->length()); !why.empty())
      return cb_->Fail(why);
    if (!Prepare(type) || indexCount == 0 || instances == 0) return;
    cb_->Track(ib);
    // The byte offset is applied when binding, so the draw itself starts at index 0.
    vkCmdBindIndexBuffer(cb_->vk(), ib->vk(), offset,
                         indexType == IndexType::UInt32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(cb_->vk(), static_cast<uint32_t>(indexCount), static_cast<uint32_t>(instances), 0, 0, 0);
  }

  // For an encoder whose Begin failed. It is closed without OnEnd, whose vkCmdEndRendering would
  // have no pass to end.
  void MarkEndedWithoutRecording() {
    ended_ = true;
    cb_->ClearOpen(this);
  }

 protected:
  void OnEnd() override { vkCmdEndRendering(cb_->vk()); }

 private:
  // Needs pipeline_ to be set. It compares what dynamic rendering requires to agree between
  // pipeline and pass, and leaves the first difference in why_.
  bool CheckCompatible() {
    if (pipeline_->desc_.rasterSampleCount != samples_) {
      why_ = "pipeline sample count differs from the render pass's";
      return false;
    }
    for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
      // Slots past the pipeline's count stand for no attachment, so the comparison works both
      // ways: a pipeline with colour 0 alone does not fit a pass that also has colour 1.
      VkFormat want = i < pipeline_->colorCount_ ? pipeline_->colorFormats_[i] : VK_FORMAT_UNDEFINED;
      if (want != colorFormats_[i]) {
        why_ = "pipeline colour format " + std::to_string(i) + " differs from the render pass's";
        return false;
      }
    }
    if (pipeline_->depthFormat_ != depthFormat_) {
      why_ = "pipeline depth format differs from the render pass's";
      return false;
    }
    return true;
  }

  // Brings the Vulkan state up to date for one draw: pipeline, dynamic state, topology, vertex
  // buffers, then descriptors. Returns false when the draw must not be recorded. What did not
  // change since the last draw is skipped, except for vertex buffers, which are bound each time.
  bool Prepare(PrimitiveType type) {
    if (!live()) return false;
    if (!pipeline_) {
      cb_->Fail("draw without a render pipeline state");
      return false;
    }
    if (!compatible_) {
      cb_->Fail(why_);
      return false;
    }
    VkCommandBuffer cb = cb_->vk();
    Error e;
    VkPipeline p = pipeline_->PipelineFor(type, &e);
    if (!p) {
      cb_->Fail(e.message);
      return false;
    }
    // The handle differs not only after a new pipeline state but also when the primitive class
    // changes, for example from triangles to lines with the same state.
    if (p != bound_) {
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
      bound_ = p;
      descDirty_ = true;
    }
    if (dynDirty_) {
      // Negative height: clip-space y up, framebuffer row 0 at the top.
      VkViewport vp{static_cast<float>(viewport_.originX), static_cast<float>(viewport_.originY + viewport_.height),
                    static_cast<float>(viewport_.width),   -static_cast<float>(viewport_.height),
                    static_cast<float>(viewport_.znear),   static_cast<float>(viewport_.zfar)};
      // A viewport of 800 by 600 at the origin is passed with y 600 and height -600: clip y 1
      // lands on row 0 and clip y -1 on row 600.
      vkCmdSetViewport(cb, 0, 1, &vp);
      // The scissor never leaves the pass's area.
      const uint64_t x0 = std::clamp(scissor_.x, area_.x, area_.x + area_.width);
      const uint64_t y0 = std::clamp(scissor_.y, area_.y, area_.y + area_.height);
      // The lower bound is x0, so the width below cannot become negative. In an area from 0 to
      // 800, a scissor at 900 gives 800 for both ends and an empty rectangle. In an area from 100
      // to 300, a scissor over the whole target shrinks to those bounds.
      const uint64_t x1 = std::clamp(SaturatingAdd(scissor_.x, scissor_.width), x0, area_.x + area_.width);
      const uint64_t y1 = std::clamp(SaturatingAdd(scissor_.y, scissor_.height), y0, area_.y + area_.height);
      VkRect2D sc{{static_cast<int32_t>(x0), static_cast<int32_t>(y0)},
                  {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}};
      vkCmdSetScissor(cb, 0, 1, &sc);
      vkCmdSetCullMode(cb, ToVk(cull_));
      vkCmdSetFrontFace(cb, ToVk(winding_));
      // Vulkan writes depth only while the depth test is enabled. The test is therefore on
      // whenever there is a depth attachment, even if the comparison is Always.
      vkCmdSetDepthTestEnable(cb, depthFormat_ != VK_FORMAT_UNDEFINED);
      vkCmdSetDepthWriteEnable(cb, depthWrite_);
      vkCmdSetDepthCompareOp(cb, ToVk(depthCompare_));
      vkCmdSetBlendConstants(cb, blend_.data());
      dynDirty_ = false;
    }
    if (type != topology_) {
      vkCmdSetPrimitiveTopology(cb, ToVk(type));
      // Strips restart at the all-ones index, as on macOS.
      vkCmdSetPrimitiveRestartEnable(cb, type == PrimitiveType::TriangleStrip || type == PrimitiveType::LineStrip);
      topology_ = type;
    }
    for (const VertexBinding& vb : pipeline_->vertexBindings_) {
      const BufferSlot& s = vertex_.buffers[vb.bufferIndex];
      // The pipeline expects a buffer at each of its bindings, so an empty slot reads from the
      // device's zero buffer.
      VkBuffer buffer = s.buffer ? s.buffer : cb_->dev().zeroBuffer();
      // extraOffset carries the attribute offset that was too large for the pipeline. A slot
      // offset of 256 and an extra 4096 bind the buffer at 4352.
      VkDeviceSize offset = s.buffer ? s.offset + vb.extraOffset : 0;
      // Vulkan requires a bound offset to lie inside the buffer, so a start at or beyond the end
      // falls back to the zero buffer as well.
      if (s.buffer && offset >= s.length) {
        buffer = cb_->dev().zeroBuffer();
        offset = 0;
      }
      vkCmdBindVertexBuffers(cb, vb.vkBinding, 1, &buffer, &offset);
    }
    if (descDirty_) {
      // On failure the flag stays set, the draw is skipped and the next one pushes again.
      if (!PushDescriptors(*cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_->layout_, &vertex_, &fragment_))
        return false;
      descDirty_ = false;
    }
    return true;
  }

  // The vertex slots serve two purposes: Prepare reads them for vertex input bindings, and
  // PushDescriptors takes them for the vertex shader's own resources.
  StageSlots vertex_, fragment_;
  RenderPipelineImpl* pipeline_ = nullptr;
  VkPipeline bound_ = VK_NULL_HANDLE;
  bool compatible_ = false;
  std::string why_;
  bool dynDirty_ = true;
  // Starts at a value outside the enum's ordinary ones so that the first draw sets topology and
  // restart.
  PrimitiveType topology_ = static_cast<PrimitiveType>(~0u);
  Viewport viewport_;
  ScissorRect scissor_;
  // An attachment of the pass, and whether its image was known to hold this
  // pass's clear value all over (by an earlier buffer's clear ahead) before
  // this buffer took it into use.
  struct Held {
    // Null when the slot is unused or its image does not qualify, in which case ClearAhead gives
    // up if that attachment is in use.
    TextureImpl* texture = nullptr;
    bool holds = false;
    uint64_t commits = 0;
  };
  void NoteHeld(uint32_t k, const std::shared_ptr<TextureImpl>& t, uint64_t level, uint64_t slice,
                const VkClearValue& value) {
    Held& h = held_[k];
    // Only multisample images of one level and layer: a pass covers all of
    // such an image.
    if (t->parentTexture() || t->sampleCount() < 2 || t->mipmapLevelCount() != 1 || t->layers() != 1 || level || slice)
      return;
    h.texture = t.get();
    const TextureImpl::HeldClear known = t->heldClear();
    // The values are compared byte by byte over the whole union. A difference in representation
    // alone, such as 0.0 against -0.0, counts as not held, which only costs a clear.
    h.holds = known.valid && known.openUses == 0 && std::memcmp(&known.value, &value, sizeof value) == 0;
    h.commits = known.commits;
  }
  // A bounded pass whose every attachment is cleared and kept only through
  // its resolve: attachments known to hold the clear value load instead,
  // and the clear goes ahead of the next frame behind this buffer.
  void ClearAhead(VkRenderingAttachmentInfo* colors, uint32_t colorCount, VkRenderingAttachmentInfo* depth) {
    CommandBufferImpl::AheadClear ahead;
    ahead.colorCount = colorCount;
    bool whole = false;
    // Walks the colour slots and then the depth slot at kMaxColorAttachments; the indices between
    // colorCount and that slot have no info and are skipped.
    for (uint32_t k = 0; k <= kMaxColorAttachments; ++k) {
      const VkRenderingAttachmentInfo* info = k < colorCount ? &colors[k]
                                              : k == kMaxColorAttachments && depthFormat_ != VK_FORMAT_UNDEFINED
                                                  ? depth
                                                  : nullptr;
      if (!info || info->imageView == VK_NULL_HANDLE) continue;
      // The return below happens before any load op is touched, so giving up here leaves the
      // attachment infos as Begin filled them.
      const Held& h = held_[k];
      // Some attachment beyond this scheme: the pass clears as it always has.
      if (!h.texture || h.texture->width() != width_ || h.texture->height() != height_) return;
      ahead.textures[k] = h.texture;
      ahead.views[k] = info->imageView;
      ahead.values[k] = info->clearValue;
      ahead.loaded[k] = h.holds;
      ahead.commitsSeen[k] = h.commits;
      // One image not known to hold its clear value is enough to make the ahead clear cover the
      // full target.
      whole = whole || !h.holds;
    }
    // If all images hold their value, only the area this pass draws in has to be cleared again.
    // For a 100x50 area in an 800x600 target the clear covers 100x50.
    ahead.area = whole ? VkRect2D{{0, 0}, {static_cast<uint32_t>(width_), static_cast<uint32_t>(height_)}}
                       : VkRect2D{{static_cast<int32_t>(area_.x), static_cast<int32_t>(area_.y)},
                                  {static_cast<uint32_t>(area_.width), static_cast<uint32_t>(area_.height)}};
    // Load ops change only once the ahead clear has been accepted. Otherwise they remain clears
    // and the pass does not depend on what the images held.
    if (!cb_->AddAheadClear(ahead)) return;
    for (uint32_t k = 0; k < colorCount; ++k) {
      if (ahead.loaded[k]) colors[k].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    }
    if (ahead.loaded[kMaxColorAttachments]) depth->loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  }
  Held held_[kMaxColorAttachments + 1] = {};

  ScissorRect area_;  // the render area: the whole target unless bounded
  struct ResolveTarget {
    TextureImpl* texture;
    uint32_t level, slice;
    const VkRenderingAttachmentInfo* attachment;  // for its clear value
  };
  ResolveTarget resolveTargets_[kMaxColorAttachments + 1] = {};
  uint32_t resolveCount_ = 0;

  // A colour target is cleared by a pass of its own over the whole target:
  // a software rasteriser clears that tile by tile in its worker threads,
  // where a clear command runs on the thread that executes the commands.
  static void ClearResolveTarget(VkCommandBuffer cb, const ResolveTarget& r) {
    VkImageSubresourceRange range{r.texture->formatInfo().aspect, r.level, 1, r.slice, 1};
    if (range.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) {
      VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      // Reuses the view that resolveInto stored in the attachment info, along with that
      // attachment's clear value below.
      a.imageView = r.attachment->resolveImageView;
      a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      a.clearValue = r.attachment->clearValue;
      VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
      // Covers the full size of the resolve level, not the pass's area. The pass then overwrites
      // its own part when it resolves.
      ri.renderArea = {{0, 0},
                       {static_cast<uint32_t>(r.texture->levelWidth(r.level)),
                        static_cast<uint32_t>(r.texture->levelHeight(r.level))}};
      ri.layerCount = 1;
      ri.colorAttachmentCount = 1;
      ri.pColorAttachments = &a;
      // No draw is recorded in between: the clear load op and the store op do all the work.
      vkCmdBeginRendering(cb, &ri);
      vkCmdEndRendering(cb);
    } else {
      // This command is not allowed inside a rendering pass, so it too depends on being called
      // before Begin opens its own.
      vkCmdClearDepthStencilImage(cb, r.texture->image(), VK_IMAGE_LAYOUT_GENERAL,
                                  &r.attachment->clearValue.depthStencil, 1, &range);
    }
  }
  CullMode cull_ = CullMode::None;
  Winding winding_ = Winding::Clockwise;
  CompareFunction depthCompare_ = CompareFunction::Always;
  bool depthWrite_ = false;
  std::array<float, 4> blend_{0, 0, 0, 0};
  uint64_t samples_ = 1, width_ = 0, height_ = 0;
  std::array<VkFormat, kMaxColorAttachments> colorFormats_{};
  VkFormat depthFormat_ = VK_FORMAT_UNDEFINED;
};

}  // namespace

RenderCommandEncoderPtr CommandBufferImpl::renderCommandEncoderWithDescriptor(const RenderPassDescriptor& desc) {
  // A committed buffer takes no more commands.
  if (committed_) return nullptr;
  // Only one pass can be open in a command buffer, so an encoder still open must be ended before
  // Begin records anything.
  EndOpenEncoder();
  try {
    // The encoder and its reference count share one allocation, which goes through the allocator
    // built on the queue's blocks.
    auto e = std::allocate_shared<RenderEncoderImpl>(RecyclingAllocator<RenderEncoderImpl>(queue_->blocks),
                                                     shared_from_this());
    std::string why;
    if (!e->Begin(desc, &why)) {
      // Nothing was recorded; the frame stays usable.
      e->MarkEndedWithoutRecording();
      return nullptr;
    }
    return e;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace mtl::vk
