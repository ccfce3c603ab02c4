#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/math/mat4.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/wrapper/view_preset.h"

namespace brx {

class Entity;

// The renderer's per-frame state, touched only on the host thread. A renderer
// that never received tracking data renders with rotation 0, identity
// matrices, no weights and no animation commands.
struct AvatarViewState {
  uint32_t rotation = 0;
  std::vector<float> channelWeights;
  std::map<uint32_t, Mat4> headPose;  // key 1 neck, 2 spine; created on first use
  std::vector<uint32_t> animationCommands;
  Mat4 cameraView;
  Mat4 leftEye;
  Mat4 rightEye;
  std::string activeType;
  uint8_t useViewPresets = 1;
  uint8_t lastBodyView = 0;
  ViewPreset horizontalPreset;
  ViewPreset verticalPreset;
  uint8_t thumbnailCameraSet = 0;
  Mat4 thumbnailView;
  Mat4 thumbnailProjection;
  // Set while the camera shows a thumbnail projection; liveProjection is
  // the one it replaced, put back at the start of the next frame.
  uint8_t thumbnailProjectionSet = 0;
  Mat4 liveProjection;
  std::shared_ptr<Entity> cameraEntity;  // created by the initialisation in use
  // The planes GetOutputBuffer hands out point into these. They are memory
  // of the renderer, never of a texture, so that releasing the engine
  // objects cannot take them away from under a host still reading them.
  std::shared_ptr<BitmapBuffer> rgbaBitmap = std::make_shared<BitmapBuffer>();
  std::shared_ptr<BitmapBuffer> ayuvBitmap = std::make_shared<BitmapBuffer>();
  // Where the texture reads land first. A read may leave one wrapping the
  // texture's own memory, so they are never handed out.
  std::shared_ptr<BitmapBuffer> rgbaRead = std::make_shared<BitmapBuffer>();
  std::shared_ptr<BitmapBuffer> ayuvRead = std::make_shared<BitmapBuffer>();
  // What the last successful PresentOutput wrote, the only thing
  // GetOutputBuffer describes. Layout 0: nothing to hand out (no frame yet,
  // a read-back that failed, or engine objects replaced since the frame).
  struct PresentedFrame {
    uint32_t layout = 0;  // PLANE_LAYOUT_RGBA from rgbaBitmap or PLANE_LAYOUT_AYUV_I420 from ayuvBitmap
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // of plane 0
    uint32_t x = 0;
    uint32_t y = 0;
  } presented;
  struct Rect {
    uint32_t left = 0;
    uint32_t right = 0;
    uint32_t top = 0;
    uint32_t bottom = 0;
  } outputRect;
  // Where the output's top left pixel lies in the colour target: frames
  // may be drawn moved right and down inside larger targets.
  uint32_t outputShiftX = 0;
  uint32_t outputShiftY = 0;
  // outputRect as it lies in the colour target: {left, right, top, bottom}.
  void TargetBox(uint32_t box[4]) const {
    box[0] = outputRect.left + outputShiftX;
    box[1] = outputRect.right + outputShiftX;
    box[2] = outputRect.top + outputShiftY;
    box[3] = outputRect.bottom + outputShiftY;
  }
  uint32_t requestedWidth = 0;
  uint32_t requestedHeight = 0;
  // The size the output targets are built for; Render adopts the requested
  // size when it differs.
  uint32_t outputWidth = 0;
  uint32_t outputHeight = 0;
  std::string modelIndex;
  uint8_t modelIndexChanged = 1;
};

}  // namespace brx
