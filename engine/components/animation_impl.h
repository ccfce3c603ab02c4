#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/math/quat.h"
#include "engine/math/vec3.h"

namespace brx {

class AnimationComponent;
class AnimationTrack;
class MeshComponent;
class SceneComponent;

// Numbered as the glTF sampler keywords; 2 behaves as LINEAR.
enum InterpolationType : uint32_t {
  BRX_INTERPOLATION_STEP = 0,
  BRX_INTERPOLATION_LINEAR = 1,
  BRX_INTERPOLATION_CUBICSPLINE = 3,
};

enum TransformChannel : uint32_t {
  BRX_CHANNEL_TRANSLATION = 1,
  BRX_CHANNEL_SCALE = 2,
  BRX_CHANNEL_ROTATION = 4,
};

class KeyFrame {
 public:
  explicit KeyFrame(AnimationTrack* owner_) : owner(owner_) {}
  virtual ~KeyFrame() = default;

  AnimationTrack* owner;
  float time = 0.0f;
};

// glTF CUBICSPLINE tangents of one transform key (zero unless the loader sets them).
struct TransformTangents {
  Vec3 translation = Vec3(0.0f, 0.0f, 0.0f);
  Vec3 scale = Vec3(0.0f, 0.0f, 0.0f);
  Quat rotation = Quat(0.0f, 0.0f, 0.0f, 0.0f);
};

class TransformKeyFrame : public KeyFrame {
 public:
  explicit TransformKeyFrame(AnimationTrack* owner_) : KeyFrame(owner_) {}

  void SetTranslation(const Vec3& t) {
    translation = t;
    channels |= BRX_CHANNEL_TRANSLATION;
  }
  void SetScale(const Vec3& s) {
    scale = s;
    channels |= BRX_CHANNEL_SCALE;
  }
  void SetRotation(const Quat& r) {
    rotation = r;
    channels |= BRX_CHANNEL_ROTATION;
  }

  Vec3 translation = Vec3(0.0f, 0.0f, 0.0f);
  Vec3 scale = Vec3(1.0f, 1.0f, 1.0f);
  Quat rotation;
  uint32_t channels = 0;
  // The key against the node's rest pose (used by the additive blend mode).
  Vec3 relativeTranslation = Vec3(0.0f, 0.0f, 0.0f);
  Vec3 relativeScale = Vec3(1.0f, 1.0f, 1.0f);
  Quat relativeRotation;
  // Tangents per unit of key time, as glTF stores them; the relative ones
  // are expressed like the relative values (scale divided by the rest
  // scale, rotation after the inverse rest rotation).
  TransformTangents inTangent, outTangent;
  TransformTangents relativeInTangent, relativeOutTangent;
};

class MorphTargetKeyFrame : public KeyFrame {
 public:
  explicit MorphTargetKeyFrame(AnimationTrack* owner_) : KeyFrame(owner_) {}

  std::vector<float> weights;
  // glTF CUBICSPLINE tangents; missing entries count as zero.
  std::vector<float> inTangents;
  std::vector<float> outTangents;
};

class AnimationTrack {
 public:
  explicit AnimationTrack(AnimationComponent* owner) : owner_(owner) {}
  virtual ~AnimationTrack() = default;

  AnimationTrack(const AnimationTrack&) = delete;
  AnimationTrack& operator=(const AnimationTrack&) = delete;

  virtual uint32_t Apply(float t) = 0;
  virtual uint32_t Evaluate(KeyFrame& out, float t) = 0;

  // Clamps t to the key range and finds the interval [index, index + 1]
  // holding it; a single key is its own interval (index 0). The key list
  // is never changed.
  // The interval is the first one holding t, whatever was searched before,
  // also when the key times do not increase.
  uint32_t FindKeyFrame(float& t, uint32_t& index) const;

  AnimationComponent* GetOwner() const { return owner_; }
  const std::vector<std::shared_ptr<KeyFrame>>& GetKeyFrames() const { return keys_; }
  uint32_t GetInterpolation() const { return interpolation_; }
  void SetInterpolation(uint32_t interpolation) { interpolation_ = interpolation; }
  const std::shared_ptr<SceneComponent>& GetTarget() const { return target_; }
  void SetTarget(const std::shared_ptr<SceneComponent>& target) { target_ = target; }

 protected:
  // The interval's keys and the interpolation parameter in [0, 1]; 0 when
  // the two keys share their time.
  void Interval(uint32_t index, float t, uint32_t* k1, uint32_t* k2, float* s, float* span) const;
  bool KeysInOrder() const;

  AnimationComponent* owner_;
  // In increasing time; only the tracks' AddKeyFrame adds, so every key is
  // of the track's own kind.
  std::vector<std::shared_ptr<KeyFrame>> keys_;
  uint32_t interpolation_ = BRX_INTERPOLATION_LINEAR;
  // Where the last search ended; only a starting guess, always verified.
  mutable uint32_t lastIndex_ = 0;
  // Whether the key times increase, checked again whenever a key was added
  // (key times are set as each key is added, before the track is played).
  mutable size_t orderCheckedCount_ = 0;
  mutable bool keysInOrder_ = true;
  std::shared_ptr<SceneComponent> target_;
};

class TransformAnimationTrack : public AnimationTrack {
 public:
  explicit TransformAnimationTrack(AnimationComponent* owner) : AnimationTrack(owner) {}

  std::shared_ptr<TransformKeyFrame> AddKeyFrame();

  uint32_t Apply(float t) override { return ApplyWithMode(0, t); }
  uint32_t Evaluate(KeyFrame& out, float t) override;
  // Mode 0 sets the target's channels, mode 1 adds the relative keys to
  // the current local transform.
  uint32_t ApplyWithMode(uint32_t mode, float t);
  uint32_t EvaluateWithMode(TransformKeyFrame& out, uint32_t relative, float t);
};

class MorphTargetAnimationTrack : public AnimationTrack {
 public:
  explicit MorphTargetAnimationTrack(AnimationComponent* owner) : AnimationTrack(owner), scratch_(this) {}

  std::shared_ptr<MorphTargetKeyFrame> AddKeyFrame();

  uint32_t Apply(float t) override {
    ApplyWithMode(0, t);
    return 0;
  }
  uint32_t Evaluate(KeyFrame& out, float t) override;
  // Mode 0 overwrites the weights, mode 1 adds and clamps to [0, 1].
  uint32_t ApplyWithMode(uint32_t mode, float t);

  void AddLinkedMesh(const std::shared_ptr<MeshComponent>& mesh);
  void RemoveLinkedMesh(const std::shared_ptr<MeshComponent>& mesh);
  const std::vector<std::shared_ptr<MeshComponent>>& GetLinkedMeshes() const { return linkedMeshes_; }

 private:
  std::vector<std::shared_ptr<MeshComponent>> linkedMeshes_;
  // Reused evaluation result, so a frame allocates nothing once warm.
  MorphTargetKeyFrame scratch_;
};

}  // namespace brx
