// The per-model passes that run between BeginFrame and the scene update:
// request textures, colour replacement and blending, pose presets and
// controller values, texture and weight variants, weight sync, eyelid
// deformation, visibility rules, animation linkages and mesh-transform
// overrides. This build has none of those features yet: each pass leaves
// the models as the tracking step set them. Only the first two may ever
// fail a frame; the frame ignores the results of the others.

#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

uint32_t AvatarSimpleRenderer::PrepareTextures() { return 0; }
uint32_t AvatarSimpleRenderer::ApplyColorReplacement() { return 0; }
uint32_t AvatarSimpleRenderer::UpdateBlendedTextures() { return 0; }
uint32_t AvatarSimpleRenderer::ApplyVariantTextures() { return 0; }

}  // namespace brx
