#pragma once

// The GPU passes that dress the active models in what a request asks for:
// the colour-replacement pass, the blend of several images into one
// texture, and the records of materials whose normal maps an "ecTF"
// container changed. Host thread only. The pass objects are made on first
// use for the context in use and are released with it (Release), before it
// goes.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/math/vec3.h"

namespace brx {

class Context;
class Mesh;
class PostProcess;
class Texture;
class TextureBlend;
struct Material;
struct Material2D;

class AvatarTexturePasses {
 public:
  // A material's own normal maps and scalars, recorded before the "ecTF"
  // pass first changed them and put back on the first frame no container
  // reaches the material any more. `frame` is the last frame one did.
  struct VariantMaterialState {
    std::weak_ptr<Material> material;
    std::shared_ptr<Texture> normal;
    std::shared_ptr<Texture> normalMask;
    float normalScale = 1.0f;
    float normalMaskWeights[4] = {0, 0, 0, 0};
    uint32_t frame = 0;
  };

  AvatarTexturePasses();
  ~AvatarTexturePasses();
  AvatarTexturePasses(const AvatarTexturePasses&) = delete;
  AvatarTexturePasses& operator=(const AvatarTexturePasses&) = delete;

  // Makes the colour-replacement pass for `context` unless it is there. 0
  // without a context (nothing to draw with) or once the pass is there; a
  // failure leaves no pass, so the next frame tries again.
  uint32_t PrepareColorReplace(Context* context);
  bool HasColorReplace() const { return colorReplace_ != nullptr; }
  // One run of the colour-replacement pass into a new texture of the
  // input's size; null with `status` set on failure, null with `status`
  // untouched for a missing input or pass.
  std::shared_ptr<Texture> DrawInputImagePass(Context* context, const std::shared_ptr<Texture>& input,
                                              const Vec3& sourceColor, const Vec3& destinationColor, uint32_t& status);

  // Draws `layers` over each other with source-alpha blending, from a clear
  // transparent target of the first layer's size, into a new texture: the
  // previous one stays with the meshes that show it. Null when the target
  // or the quad cannot be made. `layers` must not be empty.
  std::shared_ptr<Texture> BlendLayers(Context* context, const std::vector<std::shared_ptr<Texture>>& layers);

  // "ecTF" records. A frame of the pass begins with BeginVariantFrame, then
  // takes the record of each material it is about to change (made on first
  // use), and ends with RestoreUnreachedMaterials, which gives every
  // material no container reached this frame its own maps back and forgets
  // its record.
  void BeginVariantFrame() { ++variantFrame_; }
  VariantMaterialState& VariantStateOf(const std::shared_ptr<Material>& material);
  void RestoreUnreachedMaterials();
  const std::map<const Material*, VariantMaterialState>& VariantMaterials() const { return variantMaterials_; }

  // Lets go of everything made for the context in use; the records go too,
  // without putting anything back (their materials go with that context).
  void Release();

 private:
  std::shared_ptr<PostProcess> colorReplace_;
  std::shared_ptr<TextureBlend> textureBlend_;
  std::shared_ptr<Mesh> blendQuad_;
  std::shared_ptr<Material2D> blendMaterial_;
  std::map<const Material*, VariantMaterialState> variantMaterials_;
  uint32_t variantFrame_ = 0;
};

}  // namespace brx
