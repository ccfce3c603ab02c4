// Channel weights onto morph weights, and animation commands onto the clips
// of the configured animation sections.

#include <algorithm>
#include <cmath>

#include "engine/components/animation_component.h"
#include "engine/components/mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_simple_renderer.h"

namespace brx {

namespace {

// Positions in the 66-channel list: the tracked mouth shapes and the
// lip-sync visemes, balanced against each other.
bool IsMouthChannel(int32_t c) { return c == 5 || c == 6 || c == 7 || (c >= 22 && c <= 50); }
// The ranges leave channel 51 in neither group, so the balancing neither counts nor scales an
// entry bound only to it.
bool IsVisemeChannel(int32_t c) { return c >= 52 && c <= 65; }

}  // namespace

// Piecewise linear curve through (p[0], 0), (p[1], p[3]) and (p[2], 1), flat outside. With p =
// {0.2, 0.6, 1.0, 0.5}, x = 0.4 gives 0.2 * (0.5 / 0.4) = 0.25 and x = 0.8 gives 0.2 * (0.5 / 0.4)
// + 0.5 = 0.75.
float EvaluateRamp(const float p[4], float x) {
  if (p[0] > x) return 0.0f;
  if (x > p[2]) return 1.0f;
  if (x <= p[1]) {
    const float s = p[1] - p[0];
    // A segment narrower than 1e-5 yields 0 instead of dividing by almost nothing.
    return std::fabs(s) < 1e-5f ? 0.0f : (x - p[0]) * (p[3] / s);
  }
  const float s = p[2] - p[1];
  return std::fabs(s) < 1e-5f ? 0.0f : (x - p[1]) * ((1.0f - p[3]) / s) + p[3];
}

float EvaluateBsMapEntry(const BsMapEntry& entry, const float* in, uint64_t count) {
  const std::vector<int32_t>& ch = entry.boundChannels;
  for (int32_t c : ch) {
    // One unbound channel (-1) or one beyond the input zeroes the whole entry. Checking here lets
    // every case below index the input without further tests.
    if (c < 0 || static_cast<uint64_t>(c) >= count) return 0.0f;
  }
  const size_t n = ch.size();
  const std::vector<float>& coef = entry.coef;
  float v = 0.0f;
  switch (entry.operation) {
    case kBsMapCopy:
      if (n != 1) return 0.0f;
      v = in[ch[0]];
      break;
    case kBsMapMax:
      if (n != 2) return 0.0f;
      v = std::max(in[ch[0]], in[ch[1]]);
      break;
    case kBsMapRamp:
      if (n != 1 || coef.size() != 4) return 0.0f;
      v = EvaluateRamp(coef.data(), in[ch[0]]);
      break;
    case kBsMapRampOfMax:
      if (n != 2 || coef.size() != 4) return 0.0f;
      v = EvaluateRamp(coef.data(), std::max(in[ch[0]], in[ch[1]]));
      break;
    case kBsMapDifference:
      if (n != 2) return 0.0f;
      v = in[ch[0]] - in[ch[1]];
      break;
    case kBsMapUpperHalf:
      if (n != 1) return 0.0f;
      // Stretches the upper half of the input over the full range: 0.75 gives 0.5.
      v = in[ch[0]] < 0.5f ? 0.0f : 2.0f * in[ch[0]] - 1.0f;
      break;
    case kBsMapTent:
      if (n != 1) return 0.0f;
      // Peaks at 1 for an input of 0.5 and falls off on both sides: 0.25 and 0.75 both give 0.5.
      v = in[ch[0]] < 0.5f ? 2.0f * in[ch[0]] : 2.0f - 2.0f * in[ch[0]];
      break;
    case kBsMapMaxOfScaledSum:
      if (n != 3 || coef.size() < 2) return 0.0f;
      v = std::max(in[ch[0]], coef[0] * coef[1] * (in[ch[1]] + in[ch[2]]));
      break;
    case kBsMapRampOfScaledSum: {
      if (n != 3 || coef.size() < 2) return 0.0f;
      // With p[1] and p[2] both 1, only the first segment is in play: a straight line from 0 at
      // coef[1] to 1 at 1. For coef[1] = 0.2, an input of 0.6 gives 0.4 / 0.8 = 0.5.
      const float ramp[4] = {coef[1], 1.0f, 1.0f, 1.0f};
      v = EvaluateRamp(ramp, std::max(in[ch[0]], coef[0] * (in[ch[1]] + in[ch[2]])));
      break;
    }
    default: return 0.0f;
  }
  // NaN inputs end as 0, like every other out-of-range value.
  v = std::max(0.0f, v);
  // Differences and scaled sums can leave 0..1, hence the clamp. In the max before it, 0.0f has to
  // stay the first argument: comparisons with NaN are false, so std::max then returns that first
  // one.
  return std::min(1.0f, v);
}

// Works out one weight list per mesh and configuration pair, starting from the component's first
// mesh, then copies it to all meshes of that component. Pairs that don't resolve are skipped, and
// the result is 0 either way.
uint32_t AvatarSimpleRenderer::ApplyChannelWeights(const std::shared_ptr<AvatarParam>& param,
                                                   const std::vector<float>& weights, bool audio, bool modeNonZero) {
  if (param->meshToBsConfig.empty() || weights.empty() || !param->loader) return 0;
  auto& meshes = param->loader->GetMeshCache();
  for (const auto& [m, k] : param->meshToBsConfig) {
    auto found = meshes.find(m);
    if (found == meshes.end() || !found->second || k >= param->config.bsConfigSet.size()) continue;
    MeshComponent& component = *found->second;
    if (component.GetMeshCount() == 0 || !component.GetMesh(0)) continue;
    const BsConfigSet& set = param->config.bsConfigSet[k];
    std::vector<float>& w = channelWeightScratch;
    // Starting from the current weights keeps the values of morph targets that no entry drives.
    // The scratch vector is overwritten here for each pair, so nothing carries over from the
    // previous one.
    w = component.GetMesh(0)->GetMorphTargetBuffer().weights;
    auto writes = [&](const BsMapEntry& r) {
      return r.boundIndex >= 0 && static_cast<size_t>(r.boundIndex) < w.size();
    };
    for (const BsMapEntry& r : set.bsMap) {
      // When two entries share a target, the later one wins.
      if (writes(r)) w[static_cast<size_t>(r.boundIndex)] = EvaluateBsMapEntry(r, weights.data(), weights.size());
    }
    if (!modeNonZero && !audio) {
      // The scale list is indexed by channel number; channels past its end count with 1.
      auto gain = [&](int32_t c) {
        return c >= 0 && static_cast<size_t>(c) < set.lipSyncBlendScale.size()
                   ? set.lipSyncBlendScale[static_cast<size_t>(c)]
                   : 1.0f;
      };
      float a = 0.0f, b = 0.0f;
      for (const BsMapEntry& r : set.bsMap) {
        if (!writes(r)) continue;
        // The first mouth or viseme channel decides the entry's group, and the break makes it
        // count once. Gains affect only the two sums, not the stored weights directly.
        for (int32_t c : r.boundChannels) {
          if (IsMouthChannel(c)) {
            a += gain(c) * w[static_cast<size_t>(r.boundIndex)];
            break;
          }
          if (IsVisemeChannel(c)) {
            b += gain(c) * w[static_cast<size_t>(r.boundIndex)];
            break;
          }
        }
      }
      if (std::fabs(a + b) > 1e-5f) {
        // Shrinks both groups so that together they reach only the larger sum: a = 0.6 and b = 0.2
        // give f = 0.75, and 0.8 * 0.75 = 0.6. If one sum is 0, f is 1 and nothing changes.
        const float f = std::max(a, b) / (a + b);
        for (const BsMapEntry& r : set.bsMap) {
          if (!writes(r)) continue;
          const bool balanced = std::any_of(r.boundChannels.begin(), r.boundChannels.end(),
                                            [](int32_t c) { return IsMouthChannel(c) || IsVisemeChannel(c); });
          if (balanced) w[static_cast<size_t>(r.boundIndex)] *= f;
        }
      }
    }
    // Each mesh takes as many weights as it has targets.
    for (uint32_t i = 0; i < component.GetMeshCount(); ++i) {
      if (std::shared_ptr<Mesh> mesh = component.GetMesh(i)) {
        std::vector<float>& own = mesh->GetMorphTargetBuffer().weights;
        std::copy_n(w.begin(), std::min(w.size(), own.size()), own.begin());
      }
    }
  }
  return 0;
}

// Applies each section's channel command to its clip, or finishes the clips when a thumbnail is
// drawn, in which case commands are ignored. Sections that are inactive or have no animation are
// passed over.
uint32_t AvatarSimpleRenderer::UpdateAnimationSections(const std::shared_ptr<AvatarParam>& param,
                                                       const std::vector<uint32_t>& commands, bool thumbnail) {
  std::vector<AnimationSection>& sections = param->config.animationConfigSet;
  auto animationOf = [&](const AnimationSection& s) -> AnimationComponent* {
    if (!s.active || s.animationIndex < 0 ||
        static_cast<size_t>(s.animationIndex) >= param->animationComponents.size()) {
      return nullptr;
    }
    return param->animationComponents[static_cast<size_t>(s.animationIndex)].get();
  };
  auto clipState = [&](const AnimationSection& s) -> uint32_t {
    AnimationComponent* a = animationOf(s);
    // An unresolved clip counts as stopped, so it can't block a section that names it as a mutex.
    if (!a || s.clipIndex < 0 || static_cast<size_t>(s.clipIndex) >= a->clips.size()) return BRX_CLIP_STOPPED;
    return a->clips[static_cast<size_t>(s.clipIndex)].state;
  };
  for (AnimationSection& section : sections) {
    AnimationComponent* animation = animationOf(section);
    if (!animation) continue;
    const uint32_t clip = static_cast<uint32_t>(section.clipIndex);
    if (thumbnail) {
      animation->FinishClip(clip);
      continue;
    }
    const uint32_t cmd = section.channelIndex >= 0 && static_cast<size_t>(section.channelIndex) < commands.size()
                             ? commands[static_cast<size_t>(section.channelIndex)]
                             : 0;
    switch (cmd) {
      case 1: {
        // Only play commands that find the clip stopped are counted. With a trigger count of 3,
        // the first two just count and the third goes on to play; other commands leave the count
        // as it is.
        if (clipState(section) == BRX_CLIP_STOPPED) ++section.idleFrameCount;
        if (section.idleFrameCount < static_cast<uint32_t>(section.triggerCountValue)) break;
        // Cleared before the mutex check, so a blocked start has to gather the full count again.
        section.idleFrameCount = 0;
        bool blocked = false;
        if (!section.mutexSectionName.empty()) {
          for (const AnimationSection& other : sections) {
            if (!other.active) continue;
            const bool named = std::find(section.mutexSectionName.begin(), section.mutexSectionName.end(),
                                         other.sectionName) != section.mutexSectionName.end();
            // Only a playing clip blocks; a paused one does not.
            if (named && clipState(other) == BRX_CLIP_PLAYING) {
              blocked = true;
              break;
            }
          }
        }
        if (!blocked) animation->PlayClip(clip);
        break;
      }
      // Pause, replay and stop act at once, without the trigger count or the mutex check.
      case 2: animation->PauseClip(clip); break;
      case 3: animation->ReplayClip(clip); break;
      case 4: animation->StopClip(clip); break;
      default: break;
    }
  }
  return 0;
}

}  // namespace brx
