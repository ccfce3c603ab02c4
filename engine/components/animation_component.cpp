#include "engine/components/animation_component.h"

#include <cmath>

#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrTrackNoKeys = MakeError(BRX_ERR_INVALID_DATA, src::kComponentsAnimationComponent, 137);
constexpr uint32_t kErrTrackNoInterval = MakeError(BRX_ERR_INVALID_DATA, src::kComponentsAnimationComponent, 161);
}  // namespace

bool AnimationTrack::KeysInOrder() const {
  if (orderCheckedCount_ != keys_.size()) {
    orderCheckedCount_ = keys_.size();
    keysInOrder_ = true;
    for (size_t i = 1; i < keys_.size(); ++i) {
      // NaN times count as out of order.
      if (!(keys_[i - 1]->time <= keys_[i]->time)) {
        keysInOrder_ = false;
        break;
      }
    }
  }
  return keysInOrder_;
}

uint32_t AnimationTrack::FindKeyFrame(float& t, uint32_t& index) const {
  if (keys_.empty()) return kErrTrackNoKeys;
  const size_t n = keys_.size();
  const bool ordered = KeysInOrder();
  // Clips mostly advance within the interval of the previous frame or into
  // the next one. With keys in increasing time, an interval holding t means
  // t needs no clamping, and the first interval holding t starts at the last
  // key before t. Out of order, an earlier interval may hold t as well, so
  // only the full search below finds the first one.
  if (n > 1 && ordered) {
    for (size_t h = lastIndex_; h < n - 1 && h <= lastIndex_ + 1; ++h) {
      const float a = keys_[h]->time;
      if (a <= t && t <= keys_[h + 1]->time && (h == 0 || a < t)) {
        lastIndex_ = static_cast<uint32_t>(h);
        index = lastIndex_;
        return 0;
      }
    }
  }
  const float first = keys_.front()->time;
  const float last = keys_.back()->time;
  if (t < first) t = first;
  if (t > last) t = last;
  if (n == 1) {
    if (std::isnan(t)) return kErrTrackNoInterval;
    index = 0;
    return 0;
  }
  if (ordered) {
    // Binary search for the first key at or after t; its predecessor starts
    // the first interval holding t.
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (keys_[mid]->time < t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const size_t i = lo > 0 ? lo - 1 : 0;
    if (keys_[i]->time <= t && t <= keys_[i + 1]->time) {
      index = static_cast<uint32_t>(i);
      lastIndex_ = index;
      return 0;
    }
    return kErrTrackNoInterval;
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (keys_[i]->time <= t && t <= keys_[i + 1]->time) {
      index = static_cast<uint32_t>(i);
      return 0;
    }
  }
  return kErrTrackNoInterval;
}

void AnimationTrack::Interval(uint32_t index, float t, uint32_t* k1, uint32_t* k2, float* s, float* span) const {
  const uint32_t last = static_cast<uint32_t>(keys_.size() - 1);
  *k1 = index;
  *k2 = index < last ? index + 1 : last;
  const float t1 = keys_[*k1]->time;
  const float d = keys_[*k2]->time - t1;
  float param = d > 0.0f ? (t - t1) / d : 0.0f;
  // Guards rounding at the interval ends and keys too close for the division.
  if (!(param > 0.0f)) param = 0.0f;
  if (param > 1.0f) param = 1.0f;
  *s = param;
  *span = d > 0.0f ? d : 0.0f;
}

AnimationComponent::AnimationComponent(Context* context)
    : Component(context, "AnimationComponent", BRX_COMPONENT_ANIMATION) {}

std::shared_ptr<TransformAnimationTrack> AnimationComponent::AddTransformTrack() {
  auto track = std::make_shared<TransformAnimationTrack>(this);
  transformTracks.push_back(track);
  return track;
}

std::shared_ptr<MorphTargetAnimationTrack> AnimationComponent::AddMorphTargetTrack() {
  auto track = std::make_shared<MorphTargetAnimationTrack>(this);
  morphTracks.push_back(track);
  return track;
}

uint32_t AnimationComponent::Update(float dt) {
  for (uint32_t i = 0; i < clips.size(); ++i) UpdateClip(i, dt);
  return 0;
}

void AnimationComponent::UpdateClip(uint32_t index, float dt) {
  if (index >= clips.size()) return;
  ClipState& clip = clips[index];
  if (clip.state != BRX_CLIP_PLAYING) return;
  float t = clip.current + dt;
  if (t >= clip.end) {
    if (!clip.loop) {
      clip.state = BRX_CLIP_STOPPED;
    } else if (clip.end > 0.0f) {
      // Wraps by the end time, not by the clip length.
      t = t - std::trunc(t / clip.end) * clip.end;
    } else {
      // An end at or before 0 has nothing to wrap by.
      t = clip.start;
    }
  }
  clip.current = t;
  // Tracks may be shared by several clips; codes only say the track stayed still.
  for (size_t i = 0; i < transformTracks.size(); ++i) {
    if (transformTracks[i]) transformTracks[i]->ApplyWithMode(clip.transformBlendMode, t);
  }
  for (size_t i = 0; i < morphTracks.size(); ++i) {
    if (morphTracks[i]) morphTracks[i]->ApplyWithMode(clip.morphBlendMode, t);
  }
  // The clip record may have moved if a track added clips; index again.
  ClipState& after = clips[index];
  if (after.state == BRX_CLIP_STOPPED) after.current = after.start;
}

void AnimationComponent::PlayClip(uint32_t index) {
  if (index < clips.size()) clips[index].state = BRX_CLIP_PLAYING;
}

void AnimationComponent::PauseClip(uint32_t index) {
  if (index < clips.size()) clips[index].state = BRX_CLIP_PAUSED;
}

void AnimationComponent::ReplayClip(uint32_t index) {
  if (index >= clips.size()) return;
  clips[index].state = BRX_CLIP_PLAYING;
  clips[index].current = clips[index].start;
}

void AnimationComponent::StopClip(uint32_t index) {
  if (index >= clips.size()) return;
  clips[index].state = BRX_CLIP_PLAYING;
  clips[index].current = clips[index].start;
  UpdateClip(index, 0.0f);
  clips[index].state = BRX_CLIP_STOPPED;
}

void AnimationComponent::FinishClip(uint32_t index) {
  if (index >= clips.size()) return;
  clips[index].state = BRX_CLIP_PLAYING;
  clips[index].current = clips[index].end;
  UpdateClip(index, 0.0f);
  clips[index].state = BRX_CLIP_STOPPED;
  clips[index].current = clips[index].start;
}

}  // namespace brx
