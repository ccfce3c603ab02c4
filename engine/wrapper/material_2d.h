#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace brx {

class Texture;

// The 2D material of a sprite mesh. The texture-blend pass copies
// srgbToRgb, alpha, sizeFactor (as a fraction of the target size) and
// presentMode into its sprite parameters; the sprite renderer chooses its
// technique by the number of texture planes. The reserved words keep their
// defaults: nothing here gives them a meaning.
struct Material2D {
  uint32_t reserved0 = 0;
  float color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<std::shared_ptr<Texture>> textures;
  uint32_t reserved1 = 4;
  uint8_t srgbToRgb = 0;  // 1: sampled texels are decoded from sRGB before blending
  float alpha = 1.0f;     // multiplies the sampled alpha
  float reserved2[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float sizeFactor[2] = {0.0f, 0.0f};
  uint8_t presentMode = 0;
};

}  // namespace brx
