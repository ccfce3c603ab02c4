#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace brx {

class BitmapBuffer;
class Texture;

// One "model" or "effect" entry of a host request. An absent member leaves
// its string empty; the same type and index mean the same content.
struct HumanJson {
  std::string type;
  std::string index;
  // "0" glTF model, "1" texture image, "2" pose-preset JSON, "3" "ecTF".
  std::string dataType;
  std::string path;
};

// One "colorReplacing" entry of a host request.
struct ColorRequest {
  std::string type;
  int32_t destinationColor[3] = {0, 0, 0};  // red, green, blue
  // 1 until the frame code has drawn this colour; the request code keeps 0
  // only for a repeated, unchanged colour that was already drawn.
  uint8_t changed = 0;
};

// The texture of one texture entry. Created and erased by the host under
// the request state's lock; the worker's texture task sets `image` and then
// `ready` (release). The host reads `image` only after it has read `ready`
// set (acquire), so no lock is needed for the image itself.
struct HumanJsonTexture {
  std::shared_ptr<BitmapBuffer> image;
  std::atomic<bool> ready{false};
  std::shared_ptr<Texture> texture;
  std::shared_ptr<Texture> recoloredTexture;
  uint8_t fresh = 0;
};

}  // namespace brx
