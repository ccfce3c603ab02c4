/*
 * Recolours a texture or blends a stack of layers on the GPU, and remembers the original normal
 * maps of materials that are changed for a while. Recolouring yields nothing until its pass has
 * been prepared, whereas blending makes its own objects when first called. The material records
 * are keyed by address and stamped with a frame counter, and restoring acts on those whose stamp
 * is not the current frame.
 */
#include "engine/wrapper/avatar_texture_passes.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/effect/color_space_convert.h"
#include "engine/effect/postprocess.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/render_types.h"
#include "engine/rendering/texture.h"
#include "engine/wrapper/material_2d.h"

namespace brx {

namespace {

constexpr uint32_t kNormal = MaterialResource::kNormal;
constexpr uint32_t kNormalMask = MaterialResource::kNormalMask;

}  // namespace

AvatarTexturePasses::AvatarTexturePasses() = default;
AvatarTexturePasses::~AvatarTexturePasses() = default;

uint32_t AvatarTexturePasses::PrepareColorReplace(Context* context) {
  // A pass that exists is kept without comparing contexts, so Release has to come before a
  // different context is used.
  if (colorReplace_ || !context) return 0;
  auto pass = std::make_shared<PostProcess>(context, "ColorReplace", 0);
  if (uint32_t err = pass->Init("ColorReplace", EmptyPredefineList())) return err;
  colorReplace_ = std::move(pass);
  return 0;
}

std::shared_ptr<Texture> AvatarTexturePasses::DrawInputImagePass(Context* context,
                                                                 const std::shared_ptr<Texture>& input,
                                                                 const Vec3& sourceColor, const Vec3& destinationColor,
                                                                 uint32_t& status) {
  RenderContext* renderContext = context ? context->GetRenderContext() : nullptr;
  // A mesh without a colour texture has nothing to recolour; it keeps what
  // it has and the frame goes on.
  if (!input || !colorReplace_ || !renderContext) return nullptr;
  colorReplace_->SetTexture("inputImage", input);
  // Each colour is padded to four floats, which makes the block 32 bytes.
  const float params[8] = {sourceColor.x,      sourceColor.y,      sourceColor.z,      0.0f,
                           destinationColor.x, destinationColor.y, destinationColor.z, 0.0f};
  // A fresh block per run: several runs of one frame are read by the GPU
  // only when the frame executes.
  colorReplace_->UpdateGlobalParams(params, sizeof(params), true);
  // The copied description carries the input's size over; only the usage is replaced, so that the
  // result can be drawn into and then sampled.
  TextureDesc desc = input->GetDesc();
  desc.usage = USAGE_SHADER_READ | USAGE_RENDER_TARGET;
  std::shared_ptr<Texture> target = renderContext->CreateTexture(&desc, nullptr, 0);
  status = colorReplace_->SetRenderTarget(0, target);
  // One pass object serves inputs of different sizes, so the viewport is set to the new target's
  // size before each run.
  if (const std::shared_ptr<FrameBuffer>& fb = colorReplace_->GetFrameBuffer()) {
    fb->viewport = Viewport{0, 0, desc.width, desc.height};
  }
  if (status == 0) status = colorReplace_->Run();
  // Returning null on failure keeps a target that was not drawn from reaching a material.
  return status == 0 ? target : nullptr;
}

std::shared_ptr<Texture> AvatarTexturePasses::BlendLayers(Context* context,
                                                          const std::vector<std::shared_ptr<Texture>>& layers) {
  RenderContext* renderContext = context ? context->GetRenderContext() : nullptr;
  // Only the first layer is checked here, because its size decides the size of the target.
  if (!renderContext || layers.empty() || !layers[0]) return nullptr;
  if (!textureBlend_) textureBlend_ = std::make_shared<TextureBlend>(context);
  // The quad, its render state and the material are made together. If the quad cannot be made it
  // stays null, this call gives up below, and the next call tries again.
  if (!blendQuad_) {
    blendQuad_ = CreateScreenQuadMesh(renderContext, nullptr);
    if (blendQuad_) {
      RenderStateDesc d = GetNoDepthNoBlendRenderStateDesc();
      RenderTargetBlendDesc& b = d.blend.renderTargets[0];
      b.blendEnable = 1;
      b.srcBlend = BLEND_SRC_ALPHA;
      b.destBlend = BLEND_INV_SRC_ALPHA;
      b.blendOp = BLEND_OP_ADD;
      // Alpha uses a factor of one for the source so that coverage adds up: two layers of alpha
      // 0.5 over the clear target give 0.5, then 0.5 + 0.5 * 0.5 = 0.75. With source alpha as the
      // factor, the first layer would leave only 0.25.
      b.srcBlendAlpha = BLEND_ONE;
      b.destBlendAlpha = BLEND_INV_SRC_ALPHA;
      b.blendOpAlpha = BLEND_OP_ADD;
      blendQuad_->SetCurrentRenderState(renderContext->GetRenderState(d));
      blendMaterial_ = std::make_shared<Material2D>();
      blendMaterial_->alpha = 1.0f;
      blendMaterial_->srgbToRgb = 1;
    }
  }
  // A new target per blend: the previous one stays with the meshes that
  // show it.
  textureBlend_->ReleaseTarget();
  const TextureDesc& first = layers[0]->GetDesc();
  if (!blendQuad_ || !blendMaterial_ || textureBlend_->PrepareTarget(first.width, first.height, false) != 0) {
    return nullptr;
  }
  Sprite2DGlobalParams params;
  params.srgbToRgb = blendMaterial_->srgbToRgb;
  params.alpha = blendMaterial_->alpha;
  // The cast drops the fraction: a size factor of 0.5 on a width of 255 gives 127.
  params.validRtSize[0] = static_cast<int32_t>(blendMaterial_->sizeFactor[0] * static_cast<float>(first.width));
  params.validRtSize[1] = static_cast<int32_t>(blendMaterial_->sizeFactor[1] * static_cast<float>(first.height));
  params.presentMode = blendMaterial_->presentMode;
  textureBlend_->SetClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  textureBlend_->BeginPass();
  // Layers are drawn in list order, so a later one covers those before it.
  for (const auto& layer : layers) textureBlend_->Blend(layer, blendQuad_, &params);
  textureBlend_->EndPass();
  return textureBlend_->GetTarget();
}

AvatarTexturePasses::VariantMaterialState& AvatarTexturePasses::VariantStateOf(
    const std::shared_ptr<Material>& material) {
  // A new record starts with an empty weak pointer, which fails the comparison below and so
  // triggers the capture. Callers must get here before they change the material, or the changed
  // values would be stored as its own. Later calls for the same living material only renew the
  // stamp.
  VariantMaterialState& state = variantMaterials_[material.get()];
  // A record left by a material that is gone, whose address is used again,
  // does not describe this one.
  if (state.material.lock() != material) {
    state.material = material;
    state.normal = material->textures[kNormal];
    state.normalMask = material->textures[kNormalMask];
    state.normalScale = material->normalScale;
    std::copy(std::begin(material->normalMaskWeights), std::end(material->normalMaskWeights), state.normalMaskWeights);
  }
  state.frame = variantFrame_;
  return state;
}

// Relies on BeginVariantFrame having advanced the counter. A record stamped 7 is restored and
// erased in frame 8 if VariantStateOf was not called for it in between; without the advance its
// stamp would still match and the material would keep the container's maps.
void AvatarTexturePasses::RestoreUnreachedMaterials() {
  for (auto it = variantMaterials_.begin(); it != variantMaterials_.end();) {
    if (it->second.frame == variantFrame_) {
      ++it;
      continue;
    }
    // When the material no longer exists there is nothing to write to, and the record is just
    // dropped.
    if (std::shared_ptr<Material> material = it->second.material.lock()) {
      material->textures[kNormal] = it->second.normal;
      material->textures[kNormalMask] = it->second.normalMask;
      material->normalScale = it->second.normalScale;
      std::copy(std::begin(it->second.normalMaskWeights), std::end(it->second.normalMaskWeights),
                material->normalMaskWeights);
    }
    // Erasing returns the following entry, so this path must not advance the iterator as well.
    it = variantMaterials_.erase(it);
  }
}

void AvatarTexturePasses::Release() {
  variantMaterials_.clear();
  blendMaterial_.reset();
  blendQuad_.reset();
  textureBlend_.reset();
  colorReplace_.reset();
}

}  // namespace brx
