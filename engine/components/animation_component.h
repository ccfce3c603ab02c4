#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/components/animation_impl.h"
#include "engine/components/component.h"

namespace brx {

enum ClipPlayState : uint32_t {
  BRX_CLIP_STOPPED = 0,
  BRX_CLIP_PLAYING = 1,
  BRX_CLIP_PAUSED = 2,
};

enum MorphBlendMode : uint32_t {
  BRX_MORPH_BLEND_OVERWRITE = 0,
  BRX_MORPH_BLEND_ADD = 1,
};

enum TransformBlendMode : uint32_t {
  BRX_TRANSFORM_BLEND_ABSOLUTE = 0,
  BRX_TRANSFORM_BLEND_ADDITIVE = 1,
};

struct ClipState {
  float start = 0.0f;
  float end = 0.0f;
  float current = 0.0f;
  uint8_t loop = 0;
  uint32_t state = BRX_CLIP_STOPPED;
  uint32_t morphBlendMode = BRX_MORPH_BLEND_OVERWRITE;
  uint32_t transformBlendMode = BRX_TRANSFORM_BLEND_ABSOLUTE;
};

// Key-frame clips over node transforms and morph weights. Every clip drives
// every track, each at its own time and blend modes, in clip order.
class AnimationComponent : public Component {
 public:
  // Named "AnimationComponent".
  explicit AnimationComponent(Context* context);

  std::shared_ptr<TransformAnimationTrack> AddTransformTrack();
  std::shared_ptr<MorphTargetAnimationTrack> AddMorphTargetTrack();

  // Advances every clip; always 0 (track errors only keep that track still).
  uint32_t Update(float dt) override;
  void UpdateClip(uint32_t clip, float dt);

  // Clip controls; an index past the clip list is ignored.
  void PlayClip(uint32_t clip);
  void PauseClip(uint32_t clip);
  void ReplayClip(uint32_t clip);
  void StopClip(uint32_t clip);
  void FinishClip(uint32_t clip);

  std::vector<ClipState> clips;
  std::vector<std::shared_ptr<TransformAnimationTrack>> transformTracks;
  std::vector<std::shared_ptr<MorphTargetAnimationTrack>> morphTracks;
};

}  // namespace brx
