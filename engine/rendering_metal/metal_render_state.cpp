/*
 * Turns a render state description into Metal pipelines and a depth-stencil state, and sets them
 * on an open render encoder. The constructor translates the settings that stay fixed; the rest of
 * a pipeline depends on program, mesh layout and frame buffer, so it is built on demand and
 * cached. Apply runs the whole path for a draw: key, lookup and, on a miss, Describe, Build and
 * Adopt. Prepare, Build and Adopt split that path so the slow build can run on another thread.
 * Prepare, Adopt and Apply use the cache without a lock, so calls on one state must not overlap.
 */
#include "engine/rendering_metal/metal_render_state.h"

#include "engine/rendering/framebuffer.h"
#include "engine/rendering_metal/metal_mesh.h"
#include "engine/rendering_metal/metal_program.h"
#include "engine/rendering_metal/metal_render_context.h"
#include "engine/rendering_metal/metal_shader.h"
#include "engine/rendering_metal/metal_types.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
// Apply also returns this code for a null program, mesh or encoder.
constexpr uint32_t kErrStateNoVertexDescriptor = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderState, 203);
constexpr uint32_t kErrStatePipeline = MakeError(BRX_ERR_INVALID_INIT, src::kMetalRenderState, 281);
}  // namespace

MetalRenderState::MetalRenderState(Context* owner, MetalRenderContext* context, const RenderStateDesc& desc)
    : RenderState(owner, desc), context_(context) {
  for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
    const RenderTargetBlendDesc& rt = desc_.blend.renderTargets[i];
    mtl::RenderPipelineColorAttachmentDescriptor& ca = pipelineDesc_.colorAttachments[i];
    if (rt.blendEnable == 0) {
      ca.blendingEnabled = false;
      continue;
    }
    ca.blendingEnabled = true;
    ca.sourceRGBBlendFactor = ToMTLBlendFactor(rt.srcBlend);
    ca.destinationRGBBlendFactor = ToMTLBlendFactor(rt.destBlend);
    ca.rgbBlendOperation = ToMTLBlendOperation(rt.blendOp);
    ca.sourceAlphaBlendFactor = ToMTLBlendFactor(rt.srcBlendAlpha);
    ca.destinationAlphaBlendFactor = ToMTLBlendFactor(rt.destBlendAlpha);
    ca.alphaBlendOperation = ToMTLBlendOperation(rt.blendOpAlpha);
    ca.writeMask = ToMTLColorWriteMask(rt.writeMask);
  }
  // Without depth test the state still carries a depth-stencil state (always
  // pass, no write), so a draw never inherits the depth test of the previous
  // draw on the same encoder.
  if (desc_.depthStencil.depthEnable) {
    depthStencilDesc_.depthCompareFunction = ToMTLCompareFunction(desc_.depthStencil.depthFunc);
    depthStencilDesc_.depthWriteEnabled = desc_.depthStencil.depthWrite != 0;
  } else {
    depthStencilDesc_.depthCompareFunction = mtl::CompareFunction::Always;
    depthStencilDesc_.depthWriteEnabled = false;
  }
  // Without a context or device depthStencil_ stays null, and Apply then leaves the encoder's
  // depth state as it is.
  if (context_ && context_->GetDevice()) {
    depthStencil_ = context_->GetDevice()->newDepthStencilStateWithDescriptor(depthStencilDesc_);
  }
}

// Adds up the entries, not the hashes, since pipelines with equal hashes share a bucket: buckets
// of 2 and 1 entries give 3.
size_t MetalRenderState::GetPipelineCount() const {
  size_t n = 0;
  for (const auto& [hash, entries] : pipelines_) n += entries.size();
  return n;
}

// Decides whether a cached pipeline really fits, as different keys can have the same hash. The
// functions matter here because the hash leaves them out: a recompiled shader has a new function
// while the program key may be unchanged, and the old pipeline must not be reused for it.
bool MetalRenderState::SameKey(const PipelineKey& a, const PipelineKey& b) {
  if (a.programKey != b.programKey || a.formats != b.formats || a.sampleCount != b.sampleCount ||
      a.vertexFunction != b.vertexFunction || a.fragmentFunction != b.fragmentFunction) {
    return false;
  }
  for (size_t i = 0; i < a.vertexDescriptor.attributes.size(); ++i) {
    const auto& x = a.vertexDescriptor.attributes[i];
    const auto& y = b.vertexDescriptor.attributes[i];
    if (x.format != y.format || x.offset != y.offset || x.bufferIndex != y.bufferIndex) return false;
  }
  for (size_t i = 0; i < a.vertexDescriptor.layouts.size(); ++i) {
    const auto& x = a.vertexDescriptor.layouts[i];
    const auto& y = b.vertexDescriptor.layouts[i];
    if (x.stride != y.stride || x.stepFunction != y.stepFunction || x.stepRate != y.stepRate) return false;
  }
  return true;
}

// The flag starts at 1, so the first Prepare, Adopt or Apply clears the map and later calls leave
// it alone. Callers run this before any lookup or insertion, so it cannot drop a pipeline they
// have just added.
void MetalRenderState::ResetCacheOnce() {
  if (cacheReset_) {
    pipelines_.clear();
    cacheReset_ = 0;
  }
}

// Program and mesh must not be null; the callers check that. A null frame buffer is accepted and
// gives format 0 in every slot and one sample. A missing pixel shader is accepted too and leaves
// the fragment function null.
bool MetalRenderState::KeyFor(Program* program, Mesh* mesh, FrameBuffer* frameBuffer, PipelineKey& key,
                              uint64_t& hash) const {
  auto* metalProgram = static_cast<MetalProgram*>(program);
  MetalShader* vs = metalProgram->GetMetalShader(SHADER_STAGE_VS);
  MetalShader* ps = metalProgram->GetMetalShader(SHADER_STAGE_PS);
  const mtl::VertexDescriptor* vertexDesc = static_cast<MetalMesh*>(mesh)->GetVertexDescriptor(vs);
  if (!vertexDesc || !vs) return false;

  key.programKey = program->GetKey();
  uint64_t formatHash = 0;
  for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
    std::shared_ptr<RenderView> view = frameBuffer ? frameBuffer->GetColorAttachment(static_cast<uint8_t>(i)) : nullptr;
    key.formats[i] = view ? view->GetFormat() : 0;
    formatHash = HashCombine(formatHash, key.formats[i]);
  }
  const std::shared_ptr<RenderView> depthView = frameBuffer ? frameBuffer->GetDepthStencilAttachment() : nullptr;
  // Slot 8 belongs to the depth format, so the colour slots filled above must stay below it.
  key.formats[8] = depthView ? depthView->GetFormat() : 0;
  formatHash = HashCombine(formatHash, key.formats[8]);
  key.vertexDescriptor = *vertexDesc;
  // A sample count of 0 counts as 1, so both values lead to the same pipeline.
  key.sampleCount = frameBuffer ? std::max<uint32_t>(frameBuffer->sampleCount, 1) : 1;
  key.vertexFunction = vs->GetFunction();
  key.fragmentFunction = ps ? ps->GetFunction() : nullptr;

  hash = 0;
  hash = HashCombine(hash, key.programKey);
  hash = HashCombine(hash, formatHash);
  hash = HashCombine(hash, HashVertexDescriptor(*vertexDesc));
  hash = HashCombine(hash, key.sampleCount);
  return true;
}

mtl::RenderPipelineStatePtr MetalRenderState::Find(const PipelineKey& key, uint64_t hash) {
  auto bucket = pipelines_.find(hash);
  if (bucket == pipelines_.end()) return nullptr;
  // Keys with equal hashes sit side by side in this list, so each is compared in full.
  for (const PipelineEntry& entry : bucket->second) {
    if (SameKey(entry.key, key)) return entry.pipeline;
  }
  return nullptr;
}

mtl::RenderPipelineDescriptor MetalRenderState::DescriptorFor(const PipelineKey& key) const {
  mtl::RenderPipelineDescriptor pd = pipelineDesc_;
  pd.vertexFunction = key.vertexFunction;
  pd.fragmentFunction = key.fragmentFunction;
  for (uint32_t i = 0; i < kMaxColorAttachments; ++i) {
    pd.colorAttachments[i].pixelFormat = ToMTLPixelFormat(key.formats[i]);
    if (key.formats[i] == 0) pd.colorAttachments[i].blendingEnabled = false;
  }
  pd.depthAttachmentPixelFormat = ToMTLPixelFormat(key.formats[8]);
  pd.vertexDescriptor = key.vertexDescriptor;
  pd.rasterSampleCount = key.sampleCount;
  return pd;
}

// Writes nothing to the cache, so two draws that need the same new pipeline both get true;
// SamePipeline lets the caller spot the duplicate. After false, `out` may already hold a key and
// must not be built.
bool MetalRenderState::Prepare(Program* program, Mesh* mesh, FrameBuffer* frameBuffer, PendingPipeline& out) {
  ResetCacheOnce();
  const mtl::DevicePtr device = context_ ? context_->GetDevice() : nullptr;
  if (!program || !mesh || !device) return false;
  if (!KeyFor(program, mesh, frameBuffer, out.key, out.hash) || Find(out.key, out.hash)) return false;
  Describe(program, out);
  return true;
}

// Needs `out.key` filled first. The record gets its own descriptor and device, so Build never
// reads this state. The shaders are plain pointers and must stay alive until Adopt has used them.
void MetalRenderState::Describe(Program* program, PendingPipeline& out) const {
  auto* metalProgram = static_cast<MetalProgram*>(program);
  out.vertexShader = metalProgram->GetMetalShader(SHADER_STAGE_VS);
  out.pixelShader = metalProgram->GetMetalShader(SHADER_STAGE_PS);
  out.descriptor = DescriptorFor(out.key);
  out.device = context_ ? context_->GetDevice() : nullptr;
}

// Both records must come from one state, because the blend settings are not part of the key and
// would go unnoticed.
bool MetalRenderState::SamePipeline(const PendingPipeline& a, const PendingPipeline& b) {
  return a.hash == b.hash && SameKey(a.key, b.key);
}

// Works on the passed record alone, so different records can be built at the same time. A failure
// shows only as a null pipeline, which Adopt turns into an error code. The two options request the
// argument lists that Adopt needs for the bindings.
void MetalRenderState::Build(PendingPipeline& pending) {
  mtl::Error error;
  pending.pipeline = pending.device ? pending.device->newRenderPipelineStateWithDescriptor(
                                          pending.descriptor,
                                          mtl::kPipelineOptionArgumentInfo | mtl::kPipelineOptionBufferTypeInfo,
                                          &pending.reflection, &error)
                                    : nullptr;
}

uint32_t MetalRenderState::Adopt(PendingPipeline& pending) {
  ResetCacheOnce();
  if (!pending.pipeline) return kErrStatePipeline;
  // A pipeline that was cached in the meantime counts as success, and the shaders keep the
  // bindings they have.
  if (!pending.vertexShader || Find(pending.key, pending.hash)) return 0;
  // Bindings are resolved before the insertion below, so a pipeline lacking a shader parameter
  // never enters the cache. If only the pixel shader fails, the vertex shader keeps its new
  // bindings.
  if (uint32_t err = pending.vertexShader->ResolveBindings(pending.reflection.vertexArguments)) return err;
  if (pending.pixelShader) {
    if (uint32_t err = pending.pixelShader->ResolveBindings(pending.reflection.fragmentArguments)) return err;
  }
  // The key is moved away and is no longer usable in the record; the pipeline is copied because
  // Apply still reads it.
  pipelines_[pending.hash].push_back(PipelineEntry{std::move(pending.key), pending.pipeline});
  return 0;
}

uint32_t MetalRenderState::Apply(RenderEncoderState& encoder, Program* program, Mesh* mesh, FrameBuffer* frameBuffer) {
  ResetCacheOnce();
  if (!program || !mesh || !encoder.encoder) return kErrStateNoVertexDescriptor;
  PipelineKey key;
  uint64_t hash = 0;
  if (!KeyFor(program, mesh, frameBuffer, key, hash)) return kErrStateNoVertexDescriptor;

  mtl::RenderPipelineStatePtr pipeline = Find(key, hash);
  if (!pipeline) {
    PendingPipeline pending;
    pending.key = std::move(key);
    pending.hash = hash;
    Describe(program, pending);
    Build(pending);
    if (uint32_t err = Adopt(pending)) return err;
    pipeline = pending.pipeline;
  }
  // Skips the call when the encoder already has this pipeline. This relies on lastPipeline being
  // emptied for each new encoder, which would otherwise be left without one.
  if (pipeline != encoder.lastPipeline) {
    encoder.encoder->setRenderPipelineState(pipeline);
    encoder.lastPipeline = pipeline;
  }
  // Cull mode and winding are set on every draw, as the encoder state records no last value for
  // them.
  encoder.encoder->setCullMode(ToMTLCullMode(desc_.rasterizer.cullMode));
  encoder.encoder->setFrontFacingWinding(ToMTLWinding(desc_.rasterizer.frontCounterClockwise));
  if (depthStencil_ && depthStencil_ != encoder.lastDepthStencil) {
    encoder.encoder->setDepthStencilState(depthStencil_);
    encoder.lastDepthStencil = depthStencil_;
  }
  return 0;
}

}  // namespace brx
