// What a request dresses the active models in, brought onto their materials
// each frame: uploads of decoded request images, recolouring on the GPU,
// blending of several part types' images into one texture, and the normal
// maps and schemes of "ecTF" containers. A mesh's colour slot only ever
// switches between the texture its model file gave it (recorded on the
// model's first frame) and a recoloured or blended texture, so taking a
// request away restores the file's look.

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/components/mesh_component.h"
#include "engine/importer/ectf_loader.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/math/vec3.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/render_types.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

namespace {

// A texture entry that the worker marked ready without an image.
constexpr uint32_t kErrTextureEntryNoImage = MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 2381);
// The recolour pass of a request texture produced nothing.
constexpr uint32_t kErrRecolorRequestTexture =
    MakeError(BRX_ERR_INVALID_SHADER, src::kWrapperAvatarSimpleRenderer, 2516);

// The texel at (0, 0) of a texture is its reference colour; the shader
// ignores the source colour, which is passed only to fill the block.
const Vec3 kSourceColor(0.01f, 0.01f, 0.01f);

constexpr uint32_t kAlbedo = MaterialResource::kBaseColor;
constexpr uint32_t kNormal = MaterialResource::kNormal;
constexpr uint32_t kNormalMask = MaterialResource::kNormalMask;

// Mesh `primitive` of the component under glTF mesh `meshIndex`, or null.
std::shared_ptr<Mesh> MeshOf(AvatarSimpleRenderer::AvatarParam& model, uint32_t meshIndex, uint32_t primitive) {
  if (!model.loader) return nullptr;
  auto& meshes = model.loader->GetMeshCache();
  auto it = meshes.find(meshIndex);
  if (it == meshes.end() || !it->second) return nullptr;
  return it->second->GetMesh(primitive);
}

Material* MaterialOf(AvatarSimpleRenderer::AvatarParam& model, uint32_t meshIndex, uint32_t primitive) {
  std::shared_ptr<Mesh> mesh = MeshOf(model, meshIndex, primitive);
  return mesh ? mesh->GetMaterial().get() : nullptr;
}

void SetAlbedo(AvatarSimpleRenderer::AvatarParam& model, const std::vector<uint32_t>& meshIndex,
               const std::vector<uint32_t>& primitiveIndex, size_t k, const std::shared_ptr<Texture>& texture) {
  if (k >= meshIndex.size() || k >= primitiveIndex.size()) return;
  if (Material* material = MaterialOf(model, meshIndex[k], primitiveIndex[k])) material->textures[kAlbedo] = texture;
}

// Whether a texture configuration of the model shows a blend on the pair:
// its blend then owns the colour slot.
bool ShowsBlend(const AvatarConfig& config, uint32_t meshIndex, uint32_t primitive) {
  for (const TextureConfig& tc : config.textureConfig) {
    if (!tc.blendedTexture) continue;
    for (size_t k = 0; k < tc.meshIndex.size() && k < tc.primitiveIndex.size(); ++k) {
      if (tc.meshIndex[k] == meshIndex && tc.primitiveIndex[k] == primitive) return true;
    }
  }
  return false;
}

// What the colour slot of a pair shows without a blend: its recoloured
// texture when colour replacement lists the pair and has one, else the
// model file's texture.
std::shared_ptr<Texture> UnblendedTexture(const AvatarConfig& config, const TextureConfig& tc, size_t k) {
  const ColorReplacingConfig& cr = config.colorReplacing;
  for (size_t j = 0; j < cr.meshIndex.size() && j < cr.primitiveIndex.size(); ++j) {
    if (cr.meshIndex[j] != tc.meshIndex[k] || cr.primitiveIndex[j] != tc.primitiveIndex[k]) continue;
    if (j < cr.recoloredTextures.size() && cr.recoloredTextures[j]) return cr.recoloredTextures[j];
    break;
  }
  return k < tc.baseTextures.size() ? tc.baseTextures[k] : nullptr;
}

float SrgbToLinear(int32_t channel) {
  const float c = static_cast<float>(channel) / 255.0f;
  return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f;
}

}  // namespace

uint32_t AvatarSimpleRenderer::PrepareTextures() {
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached || model->initialTexturesSaved) continue;
    AvatarParam& m = *model;
    for (TextureConfig& tc : m.config.textureConfig) {
      tc.baseTextures.assign(tc.meshIndex.size(), nullptr);
      for (size_t k = 0; k < tc.meshIndex.size() && k < tc.primitiveIndex.size(); ++k) {
        if (Material* material = MaterialOf(m, tc.meshIndex[k], tc.primitiveIndex[k])) {
          tc.baseTextures[k] = material->textures[kAlbedo];
        }
      }
    }
    ColorReplacingConfig& cr = m.config.colorReplacing;
    cr.baseTextures.assign(cr.meshIndex.size(), nullptr);
    cr.recoloredTextures.assign(cr.meshIndex.size(), nullptr);
    for (size_t k = 0; k < cr.meshIndex.size() && k < cr.primitiveIndex.size(); ++k) {
      if (Material* material = MaterialOf(m, cr.meshIndex[k], cr.primitiveIndex[k])) {
        cr.baseTextures[k] = material->textures[kAlbedo];
      }
    }
    m.initialTexturesSaved = 1;
  }

  for (auto& [type, t] : requests.Textures()) {
    (void)type;
    // The worker stores the image before it raises ready (release).
    if (!t || !t->ready.load(std::memory_order_acquire)) continue;
    if (!t->image) return kErrTextureEntryNoImage;
    t->texture = renderContext ? renderContext->CreateTextureFromBitmap(t->image) : nullptr;
    t->image.reset();
    t->ready.exchange(false, std::memory_order_acq_rel);
    t->fresh = 1;
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::ApplyColorReplacement() {
  if (uint32_t err = texturePasses.PrepareColorReplace(context.get())) return err;
  if (!texturePasses.HasColorReplace()) return 0;

  uint32_t status = 0;
  for (auto& [type, model] : activeModels) {
    if (!model || !model->attached) continue;
    ColorReplacingConfig& cr = model->config.colorReplacing;
    const size_t n = cr.meshIndex.size();
    cr.baseTextures.resize(n);
    cr.recoloredTextures.resize(n);
    auto q = requests.Colors().find(type);
    if (q != requests.Colors().end()) {
      // Model textures are sampled as sRGB, so the pass works in linear
      // colour and takes the request colour converted.
      const int32_t* c = q->second.destinationColor;
      const Vec3 d(SrgbToLinear(c[0]), SrgbToLinear(c[1]), SrgbToLinear(c[2]));
      for (size_t k = 0; k < n; ++k) {
        if (q->second.changed == 0 && cr.recoloredTextures[k]) continue;
        uint32_t passStatus = 0;
        cr.recoloredTextures[k] =
            texturePasses.DrawInputImagePass(context.get(), cr.baseTextures[k], kSourceColor, d, passStatus);
        // The first failure of the frame is the one reported.
        if (status == 0) status = passStatus;
      }
      q->second.changed = 0;
    } else {
      for (auto& texture : cr.recoloredTextures) texture.reset();
    }
    for (size_t k = 0; k < n && k < cr.primitiveIndex.size(); ++k) {
      // A blended texture on the same mesh stays; the recoloured one shows
      // again when the blend goes.
      if (ShowsBlend(model->config, cr.meshIndex[k], cr.primitiveIndex[k])) continue;
      SetAlbedo(*model, cr.meshIndex, cr.primitiveIndex, k,
                cr.recoloredTextures[k] ? cr.recoloredTextures[k] : cr.baseTextures[k]);
    }
  }

  for (auto& [type, t] : requests.Textures()) {
    if (!t || !t->texture) continue;
    auto q = requests.Colors().find(type);
    if (q == requests.Colors().end()) {
      if (t->recoloredTexture) {
        t->fresh = 1;
        t->recoloredTexture.reset();
      }
      continue;
    }
    if (!q->second.changed && t->recoloredTexture) continue;
    // Request images are sampled as stored: the colour goes in unconverted.
    const int32_t* c = q->second.destinationColor;
    const Vec3 d(static_cast<float>(c[0]) / 255.0f, static_cast<float>(c[1]) / 255.0f,
                 static_cast<float>(c[2]) / 255.0f);
    uint32_t imageStatus = 0;
    t->recoloredTexture = texturePasses.DrawInputImagePass(context.get(), t->texture, kSourceColor, d, imageStatus);
    t->fresh = 1;
    if (!t->recoloredTexture) return kErrRecolorRequestTexture;
    q->second.changed = 0;
  }
  return status;
}

uint32_t AvatarSimpleRenderer::UpdateBlendedTextures() {
  for (auto& [type, model] : activeModels) {
    (void)type;
    if (!model || !model->attached) continue;
    for (TextureConfig& tc : model->config.textureConfig) {
      std::vector<std::shared_ptr<Texture>> layers;
      std::vector<uint32_t> state(tc.resourceType.size(), 0);
      for (size_t i = 0; i < tc.resourceType.size(); ++i) {
        auto found = requests.Textures().find(tc.resourceType[i]);
        if (found == requests.Textures().end() || !found->second) continue;
        const HumanJsonTexture& t = *found->second;
        if (t.texture) {
          state[i] = t.fresh ? 2 : 1;
          layers.push_back(t.recoloredTexture ? t.recoloredTexture : t.texture);
        } else if (i < tc.typeState.size()) {
          // Still being decoded: counts as unchanged.
          state[i] = tc.typeState[i];
        }
      }
      if (tc.typeState.empty() || state == tc.typeState) continue;

      if (layers.empty()) {
        tc.blendedTexture.reset();
        for (size_t k = 0; k < tc.meshIndex.size() && k < tc.primitiveIndex.size(); ++k) {
          if (ShowsBlend(model->config, tc.meshIndex[k], tc.primitiveIndex[k])) continue;
          SetAlbedo(*model, tc.meshIndex, tc.primitiveIndex, k, UnblendedTexture(model->config, tc, k));
        }
      } else if (context && renderContext) {
        const std::shared_ptr<Texture> target = texturePasses.BlendLayers(context.get(), layers);
        // Without a target the meshes keep the texture they show.
        if (target) {
          tc.blendedTexture = target;
          for (size_t k = 0; k < tc.meshIndex.size(); ++k) {
            SetAlbedo(*model, tc.meshIndex, tc.primitiveIndex, k, target);
          }
        }
      }
      tc.typeState.resize(state.size());
      for (size_t i = 0; i < state.size(); ++i) tc.typeState[i] = state[i] == 2 ? 1 : state[i];
    }
  }
  for (auto& [type, t] : requests.Textures()) {
    (void)type;
    if (t) t->fresh = 0;
  }
  return 0;
}

uint32_t AvatarSimpleRenderer::ApplyVariantTextures() {
  texturePasses.BeginVariantFrame();
  for (auto& [type, loader] : requests.EctfLoaders()) {
    (void)type;
    if (!loader) continue;
    for (NormalImageConfig& nc : loader->normalImageConfigs) {
      if (!nc.valid) continue;
      auto active = activeModels.find(nc.appliedResourceType);
      if (active == activeModels.end() || !active->second || !active->second->loader) continue;
      AvatarParam& m = *active->second;
      const size_t meshCount = m.loader->GetMeshCache().size();
      for (size_t k = 0; k < nc.meshIndex.size() && k < nc.primitiveIndex.size(); ++k) {
        if (nc.meshIndex[k] >= meshCount) continue;
        std::shared_ptr<Mesh> mesh = MeshOf(m, nc.meshIndex[k], nc.primitiveIndex[k]);
        if (!mesh) continue;
        const std::shared_ptr<Material>& owned = mesh->GetMaterial();
        if (!owned) continue;
        texturePasses.VariantStateOf(owned);
        Material* material = owned.get();
        if (nc.normalImage) {
          if (!nc.normalTexture && renderContext)
            nc.normalTexture = renderContext->CreateTextureFromBitmap(nc.normalImage);
          if (!nc.normalTexture) continue;
          if (material->textures[kNormal] != nc.normalTexture && mesh->HasVertexSemantic(VERTEX_SEMANTIC_TANGENT)) {
            material->textures[kNormal] = nc.normalTexture;
            material->normalScale = nc.normalScale;
          }
        }
        if (nc.normalMaskImage) {
          if (!nc.normalMaskTexture && renderContext) {
            nc.normalMaskTexture = renderContext->CreateTextureFromBitmap(nc.normalMaskImage);
          }
          if (!nc.normalMaskTexture) continue;
          if (material->textures[kNormalMask] != nc.normalMaskTexture && material->textures[kNormal]) {
            material->textures[kNormalMask] = nc.normalMaskTexture;
            std::copy(std::begin(nc.normalMaskWeights), std::end(nc.normalMaskWeights), material->normalMaskWeights);
          }
        }
        if (!nc.scheme.empty()) {
          auto effect = requests.Effects().find(nc.associatedResourceType);
          static const std::string kDefaultIndex = "0";
          const std::string& selected = effect != requests.Effects().end() ? effect->second.index : kDefaultIndex;
          for (const NormalImageScheme& s : nc.scheme) {
            if (s.index != selected) continue;
            if (material->textures[kNormal]) material->normalScale = s.normalScale;
            if (material->textures[kNormalMask]) {
              std::copy(std::begin(s.normalMaskWeights), std::end(s.normalMaskWeights), material->normalMaskWeights);
            }
            break;
          }
        }
      }
    }
  }
  // Materials no container reached this frame get their own maps back.
  texturePasses.RestoreUnreachedMaterials();
  return 0;
}

}  // namespace brx
