/*
 * Runs one technique variant over a target, either as a draw into a frame buffer of its own or as
 * a compute dispatch. Init has to succeed first: it picks the variant and, from the presence of a
 * vertex shader, fixes which of the two paths Run takes. Callers then attach targets, set
 * textures, buffers and global parameters or a dispatch size. Run opens the matching pass, calls
 * Draw or Dispatch and closes the pass again.
 */
#include "engine/effect/postprocess.h"

#include "engine/effect/effect.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/program.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/shader.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

// The number differs for each constant, so a returned code tells which check failed.
// kErrRunNotInit is shared by Run, Draw and Dispatch.
constexpr uint32_t kErrInitNoVariant = MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 38);
constexpr uint32_t kErrRunNotInit = MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 69);
constexpr uint32_t kErrViewNotInit = MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 122);
constexpr uint32_t kErrViewIndex = MakeError(BRX_ERR_INVALID_ARG, src::kEffectPostprocess, 125);
constexpr uint32_t kErrGroupNotInit = MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 134);
constexpr uint32_t kErrGroupGraphics = MakeError(BRX_ERR_NOT_SUPPORT, src::kEffectPostprocess, 137);
constexpr uint32_t kErrParamsNoBuffer = MakeError(BRX_ERR_NO_MEM, src::kEffectPostprocess, 148);
constexpr uint32_t kErrParamsTooLarge = MakeError(BRX_ERR_INVALID_ARG, src::kEffectPostprocess, 150);

}  // namespace

PostProcess::PostProcess(Context* context, const std::string& name, uint32_t geometry)
    : context_(context), name_(name), geometryFlag_(geometry) {}

PostProcess::~PostProcess() = default;

uint32_t PostProcess::Init(const std::string& technique, const PredefineList& predefines) {
  Effect* effect = context_ ? context_->GetEffect() : nullptr;
  // A missing context, effect, technique or predefine value all end in a null variant and the same
  // error, before any member is changed.
  Technique* t = effect ? effect->FindTechnique(technique) : nullptr;
  TechniqueVariant* variant = t ? t->GetVariant(predefines) : nullptr;
  if (!variant) return kErrInitNoVariant;
  variant_ = variant;
  graphics_ = t->HasStage(SHADER_STAGE_VS) ? 1 : 0;
  if (graphics_) {
    RenderContext* rc = context_->GetRenderContext();
    frameBuffer_ = rc->CreateFrameBuffer();
    if (frameBuffer_) {
      ClearValue clear;
      // The old contents of target 0 are not loaded, so pixels the draw does not cover are
      // undefined.
      clear.loadOp = LOAD_OP_DONT_CARE;
      frameBuffer_->SetClearColor(0, clear);
      frameBuffer_->SetStoreOp(0, STORE_OP_STORE);
    }
    // Only the flag value 1 selects the cube; any other value gets the screen quad.
    geometry_ = geometryFlag_ == 1 ? rc->GetCubeMesh() : CreateScreenQuadMesh(rc, nullptr);
  }
  initialized_ = 1;
  return 0;
}

uint32_t PostProcess::Run() {
  if (!initialized_) return kErrRunNotInit;
  RenderContext* rc = context_->GetRenderContext();
  RenderPassInfo& info = passInfo_;
  info.name = name_;
  // The record outlives the run, so an earlier frame buffer is dropped first and a compute pass
  // carries none.
  info.frameBuffer.reset();
  if (graphics_) {
    info.frameBuffer = frameBuffer_;
    rc->BeginRenderPass(info);
    const uint32_t result = Draw();
    rc->EndRenderPass();
    return result;
  }
  rc->BeginComputePass(info);
  const uint32_t result = Dispatch();
  rc->EndComputePass();
  return result;
}

uint32_t PostProcess::Draw() {
  if (!variant_) return kErrRunNotInit;
  // Bound at every draw, so a buffer recreated by UpdateGlobalParams is picked up.
  if (variant_->HasParameter("GlobalParams")) variant_->SetBuffer("GlobalParams", globalParams_);
  // With a state set on the mesh, TechniqueVariant::Draw does not derive one from the mesh's
  // material, and the technique's own culling and blending apply.
  if (geometry_) geometry_->SetCurrentRenderState(variant_->GetRenderState());
  return variant_->Draw(geometry_);
}

uint32_t PostProcess::Dispatch() {
  if (!variant_) return kErrRunNotInit;
  return variant_->Dispatch(dispatch_[0], dispatch_[1], dispatch_[2]);
}

uint32_t PostProcess::SetRenderTarget(uint8_t index, const std::shared_ptr<Texture>& texture) {
  if (!frameBuffer_) return 0;
  RenderContext* rc = context_->GetRenderContext();
  // The view covers mip level 0 only; a null texture clears the attachment.
  frameBuffer_->SetColorAttachment(index, texture ? rc->CreateRenderViewOfLevel(texture, 0) : nullptr);
  return 0;
}

uint32_t PostProcess::SetRenderTargetView(uint32_t index, const std::shared_ptr<RenderView>& view) {
  if (!initialized_) return kErrViewNotInit;
  // Checked before the narrowing cast below, which would turn index 256 into 0.
  if (index >= 8) return kErrViewIndex;
  if (frameBuffer_) frameBuffer_->SetColorAttachment(static_cast<uint8_t>(index), view);
  return 0;
}

uint32_t PostProcess::GetThreadGroupSize(uint32_t* x, uint32_t* y, uint32_t* z) {
  if (!initialized_) return kErrGroupNotInit;
  if (graphics_) return kErrGroupGraphics;
  // Without a program or compute shader the sizes stay 0 and the call still returns 0, so callers
  // must check before dividing by them.
  uint32_t gx = 0, gy = 0, gz = 0;
  const std::shared_ptr<Program>& program = variant_->GetProgram();
  Shader* shader = program ? program->GetShader(SHADER_STAGE_CS) : nullptr;
  if (shader) shader->GetThreadGroupSize(gx, gy, gz);
  if (x) *x = gx;
  if (y) *y = gy;
  if (z) *z = gz;
  return 0;
}

uint32_t PostProcess::UpdateGlobalParams(const void* data, uint32_t size, bool recreate) {
  if (!initialized_) return 0;
  if (recreate) globalParams_.reset();
  if (!globalParams_) {
    globalParams_ = context_->GetRenderContext()->CreateConstantBuffer(size, USAGE_CPU_WRITE);
    if (!globalParams_) return kErrParamsNoBuffer;
  }
  // With a 64-byte buffer, 80 bytes fail here unless recreate is set, while 48 bytes fit and leave
  // the buffer at 64.
  if (size > globalParams_->GetSize()) return kErrParamsTooLarge;
  ResourceData rd;
  rd.data = data;
  rd.size = size;
  return globalParams_->Update(&rd);
}

void PostProcess::SetTexture(const std::string& name, const std::shared_ptr<Texture>& texture) {
  if (variant_) variant_->SetTexture(name, texture);
}

void PostProcess::SetBuffer(const std::string& name, const std::shared_ptr<RenderBuffer>& buffer) {
  if (variant_) variant_->SetBuffer(name, buffer);
}

}  // namespace brx
