/*
 * Builds an animation component, with one clip, from each animation in a glTF document. Each
 * usable channel becomes a track on its node, and LoadAnimSampler finds the key times and values
 * behind it, caching them because channels may share a sampler. Keys are decoded to floats and
 * stored twice for transforms: as given, and relative to the node's local transform at load time.
 * The clip's range is gathered while the keys are read, so the clip is made last.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/components/animation_component.h"
#include "engine/components/scene_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/importer/gltf_constants.h"
#include "engine/math/quat.h"
#include "engine/math/vec3.h"

namespace brx {

namespace {

// Copied byte by byte because a key may start at an address that is not aligned for a float.
float FloatAt(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// Output types: floats, and for rotations and weights also the normalised
// integers glTF allows there.
bool IsNormalisedInteger(uint32_t componentType) {
  return componentType == gltf::kByte || componentType == gltf::kUnsignedByte || componentType == gltf::kShort ||
         componentType == gltf::kUnsignedShort;
}

// Component c of output element i as a float: a normalised integer scaled
// to [0, 1] (unsigned) or [-1, 1] (signed, the lowest value clamped to -1).
float OutputAt(const LoaderAnimSampler& sampler, uint64_t i, uint32_t c) {
  const uint8_t* p = sampler.output + i * sampler.outputStride + c * ComponentByteSize(sampler.outputComponentType);
  switch (sampler.outputComponentType) {
    case gltf::kByte: return std::max(static_cast<float>(static_cast<int8_t>(p[0])) / 127.0f, -1.0f);
    case gltf::kUnsignedByte: return static_cast<float>(p[0]) / 255.0f;
    case gltf::kShort: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return std::max(static_cast<float>(v) / 32767.0f, -1.0f);
    }
    case gltf::kUnsignedShort: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) / 65535.0f;
    }
    // LoadAnimSampler fills in an output for floats and the four integer types above, so what
    // remains here is float.
    default: return FloatAt(p);
  }
}

Vec3 Vec3Of(const LoaderAnimSampler& sampler, uint64_t i) {
  return Vec3(OutputAt(sampler, i, 0), OutputAt(sampler, i, 1), OutputAt(sampler, i, 2));
}

// Needs an output with four components, which the caller checks through outputComponents; with
// fewer, the reads would run into the next element.
Quat QuatOf(const LoaderAnimSampler& sampler, uint64_t i) {
  return Quat(OutputAt(sampler, i, 0), OutputAt(sampler, i, 1), OutputAt(sampler, i, 2), OutputAt(sampler, i, 3));
}

// A key relative to a rest scale: an axis whose rest scale is 0 cannot be
// expressed relative to it and keeps the neutral factor.
Vec3 DivideScale(const Vec3& value, const Vec3& rest, float neutral) {
  return Vec3(rest.x != 0.0f ? value.x / rest.x : neutral, rest.y != 0.0f ? value.y / rest.y : neutral,
              rest.z != 0.0f ? value.z / rest.z : neutral);
}

}  // namespace

// Null means the sampler is refused: it is absent, names an unknown interpolation, or has an
// accessor that cannot be read. Refusals are not cached. An accessor of an unsuitable type is
// milder: the record is returned and cached with that side left unset, and the caller then adds no
// keys (no input) or keys with a time alone (no output).
std::shared_ptr<LoaderAnimSampler> glTF2_Loader::LoadAnimSampler(uint32_t index, const rapidjson::Value& animation) {
  auto cached = samplerCache_.find(index);
  if (cached != samplerCache_.end()) return cached->second;
  const rapidjson::Value* sampler = json::Element(json::ArrayMember(animation, "samplers"), index);
  if (!sampler || !sampler->IsObject()) return nullptr;

  auto record = std::make_shared<LoaderAnimSampler>();
  uint32_t input = 0, output = 0;
  json::GetU32(*sampler, "input", input);
  json::GetU32(*sampler, "output", output);
  std::string interpolation;
  if (json::GetString(*sampler, "interpolation", interpolation)) {
    auto it = InterpolationMap.find(interpolation);
    if (it == InterpolationMap.end()) return nullptr;
    record->interpolation = it->second;
  }

  std::shared_ptr<LoaderAccessor> in = LoadAccessor(input);
  if (in && in->componentType == gltf::kFloat && in->type == gltf::kScalar) {
    AccessorData data;
    if (!ReadAccessor(input, data)) return nullptr;
    // The record keeps where the keys are and how far apart, not a copy of them, so the bytes have
    // to stay in place until LoadAnimations has read the channel.
    record->input = data.data;
    record->inputCount = data.count;
    record->inputStride = data.stride;
  }
  std::shared_ptr<LoaderAccessor> out = LoadAccessor(output);
  if (out && (out->componentType == gltf::kFloat || IsNormalisedInteger(out->componentType))) {
    AccessorData data;
    if (!ReadAccessor(output, data)) return nullptr;
    record->output = data.data;
    record->outputCount = data.count;
    record->outputElementSize = data.elementSize;
    record->outputStride = data.stride;
    record->outputComponentType = out->componentType;
    // Kept so that the caller can match the element layout to the channel's path, which is not
    // known here.
    record->outputComponents = ComponentCountOfType(out->type);
  }
  samplerCache_[index] = record;
  return record;
}

void glTF2_Loader::LoadAnimations(std::vector<std::shared_ptr<AnimationComponent>>& out) {
  const rapidjson::Value* animations = document_.IsObject() ? json::ArrayMember(document_, "animations") : nullptr;
  if (!animations || animations->Size() < 1) return;

  for (const auto& animation : animations->GetArray()) {
    auto component = std::make_shared<AnimationComponent>(context_);
    std::string name;
    if (json::GetString(animation, "name", name)) component->SetName(name);

    // The clip spans every key of every channel.
    float start = std::numeric_limits<float>::infinity();
    float end = -std::numeric_limits<float>::infinity();
    const rapidjson::Value* channels = json::ArrayMember(animation, "channels");
    const rapidjson::Value* samplers = json::ArrayMember(animation, "samplers");
    if (channels && channels->Size() > 0 && samplers && samplers->Size() > 0) {
      // The cache is keyed by sampler index alone, and those indices start again in each
      // animation. Without this, sampler 0 of the second animation would return the keys of the
      // first.
      samplerCache_.clear();
      for (const auto& channel : channels->GetArray()) {
        uint32_t samplerIndex = 0, nodeIndex = 0;
        std::string path;
        json::GetU32(channel, "sampler", samplerIndex);
        if (const rapidjson::Value* target = json::ObjectMember(channel, "target")) {
          json::GetU32(*target, "node", nodeIndex);
          json::GetString(*target, "path", path);
        }
        std::shared_ptr<SceneComponent> node = LoadNode(nodeIndex);
        if (!node) continue;

        const bool morph = path == "weights";
        // Tested before a track is made, so a channel with an unknown path leaves nothing behind.
        // A channel refused further down, for its sampler or its keys, leaves a track that has a
        // target but no keys.
        if (path != "translation" && path != "rotation" && path != "scale" && !morph) continue;
        std::shared_ptr<AnimationTrack> track;
        if (morph) {
          track = component->AddMorphTargetTrack();
        } else {
          track = component->AddTransformTrack();
        }
        track->SetTarget(node);

        std::shared_ptr<LoaderAnimSampler> sampler = LoadAnimSampler(samplerIndex, animation);
        if (!sampler) continue;
        track->SetInterpolation(sampler->interpolation);
        const uint32_t keys = sampler->input ? sampler->inputCount : 0;
        if (keys == 0) continue;
        // CUBICSPLINE stores (in-tangent, value, out-tangent) per key.
        const bool cubic = sampler->interpolation == 3;
        const uint64_t perKey = cubic ? 3 : 1;
        const bool hasOutput = sampler->output != nullptr;

        if (morph) {
          auto* morphTrack = static_cast<MorphTargetAnimationTrack*>(track.get());
          const bool usable = hasOutput && sampler->outputComponents == 1 &&
                              static_cast<uint64_t>(sampler->outputCount) >= keys * perKey;
          // The number of morph targets is not stored in the sampler but follows from the counts:
          // 120 scalars for 10 cubic keys give 120 / (10 * 3) = 4 targets.
          const uint64_t groups = usable ? sampler->outputCount / (keys * perKey) : 0;
          // A mesh keeps at most kMaxLoadedMorphTargets weights; keys match it.
          const uint64_t weights = std::min<uint64_t>(groups, kMaxLoadedMorphTargets);
          for (uint32_t k = 0; k < keys; ++k) {
            std::shared_ptr<MorphTargetKeyFrame> key = morphTrack->AddKeyFrame();
            key->time = FloatAt(sampler->input + static_cast<uint64_t>(k) * sampler->inputStride);
            start = std::min(start, key->time);
            end = std::max(end, key->time);
            // The time is set before this test, so keys without usable weights still count towards
            // the length of the clip.
            if (weights == 0) continue;
            auto element = [&](uint64_t i) { return OutputAt(*sampler, i, 0); };
            // Offsets step by groups, the count in the file, and not by the capped weights;
            // otherwise a capped mesh would read its later keys from the wrong place. With 4
            // targets, cubic key 2 starts at 2 * 3 * 4 = 24: in-tangents at 24 to 27, values at 28
            // to 31, out-tangents at 32 to 35.
            const uint64_t first = k * perKey * groups;
            key->weights.resize(weights);
            for (uint64_t j = 0; j < weights; ++j) key->weights[j] = element(first + (cubic ? groups : 0) + j);
            if (cubic) {
              key->inTangents.resize(weights);
              key->outTangents.resize(weights);
              for (uint64_t j = 0; j < weights; ++j) {
                key->inTangents[j] = element(first + j);
                key->outTangents[j] = element(first + 2 * groups + j);
              }
            }
          }
          continue;
        }

        auto* transformTrack = static_cast<TransformAnimationTrack*>(track.get());
        const bool rotation = path == "rotation";
        // Too few output elements for the keys refuse the sampler's keys.
        if (hasOutput && static_cast<uint64_t>(sampler->outputCount) < keys * perKey) continue;
        // Translations and scales are float VEC3; rotations VEC4, also of
        // normalised integers.
        const bool values = hasOutput && sampler->outputComponents == (rotation ? 4u : 3u) &&
                            (rotation || sampler->outputComponentType == gltf::kFloat);
        // The pose the document gave the node.
        const Transform& rest = node->GetLocalTransform();
        // Taken once per channel, as the rest pose is the same for each key.
        const Quat restInverse = QuatInverse(rest.rotation);
        for (uint32_t k = 0; k < keys; ++k) {
          std::shared_ptr<TransformKeyFrame> key = transformTrack->AddKeyFrame();
          key->time = FloatAt(sampler->input + static_cast<uint64_t>(k) * sampler->inputStride);
          start = std::min(start, key->time);
          end = std::max(end, key->time);
          if (!values) continue;
          const uint64_t base = k * perKey;
          // Cubic key 2 has base 6, with its value at 7 and tangents at 6 and 8; otherwise key 2
          // is simply element 2. The count check before the loop keeps base + 2 inside the output
          // for cubic keys, and outAt is used for those alone.
          const uint64_t valueAt = base + (cubic ? 1 : 0);
          const uint64_t inAt = base;
          const uint64_t outAt = base + 2;
          if (path == "translation") {
            const Vec3 value = Vec3Of(*sampler, valueAt);
            key->SetTranslation(value);
            // A rest of 1 and a key of 3 along an axis give a relative 2. Subtracting a constant
            // does not change a slope, which is why both forms share the same tangents below.
            key->relativeTranslation = value - rest.translation;
            if (cubic) {
              key->inTangent.translation = key->relativeInTangent.translation = Vec3Of(*sampler, inAt);
              key->outTangent.translation = key->relativeOutTangent.translation = Vec3Of(*sampler, outAt);
            }
          } else if (rotation) {
            Quat value = QuatOf(*sampler, valueAt);
            // Integer keys carry rounding away from unit length: a turn
            // from them would also scale.
            if (sampler->outputComponentType != gltf::kFloat) value = QuatNormalize(value);
            key->SetRotation(value);
            // The inverse goes on the left, so that the rest rotation multiplied by this factor
            // gives the key back, for a rest of unit length. Swapping the operands would express
            // the turn in other axes.
            key->relativeRotation = QuatMultiply(restInverse, value);
            if (cubic) {
              key->inTangent.rotation = QuatOf(*sampler, inAt);
              key->outTangent.rotation = QuatOf(*sampler, outAt);
              // Multiplying by a fixed quaternion is linear, so the tangents take the same factor
              // as the value. They are slopes and not rotations, hence no normalising, even for
              // integer keys.
              key->relativeInTangent.rotation = QuatMultiply(restInverse, key->inTangent.rotation);
              key->relativeOutTangent.rotation = QuatMultiply(restInverse, key->outTangent.rotation);
            }
          } else {
            const Vec3 value = Vec3Of(*sampler, valueAt);
            key->SetScale(value);
            // A rest scale of 2 and a key of 3 give a factor of 1.5. An axis at rest scale 0 gets
            // 1, which leaves it unchanged.
            key->relativeScale = DivideScale(value, rest.scale, 1.0f);
            if (cubic) {
              key->inTangent.scale = Vec3Of(*sampler, inAt);
              key->outTangent.scale = Vec3Of(*sampler, outAt);
              // Slopes divide by the same rest scale, but their neutral value is 0: an axis held
              // at the constant factor 1 does not change over time.
              key->relativeInTangent.scale = DivideScale(key->inTangent.scale, rest.scale, 0.0f);
              key->relativeOutTangent.scale = DivideScale(key->outTangent.scale, rest.scale, 0.0f);
            }
          }
        }
      }
    }
    if (!(start <= end)) start = end = 0.0f;

    ClipState clip;
    clip.start = start;
    clip.end = end;
    // Playback begins at the first key, which need not be at 0: keys from 0.5 to 2 give a clip
    // that starts at 0.5.
    clip.current = start;
    clip.loop = 1;
    clip.state = BRX_CLIP_STOPPED;
    clip.morphBlendMode = BRX_MORPH_BLEND_OVERWRITE;
    clip.transformBlendMode = BRX_TRANSFORM_BLEND_ABSOLUTE;
    component->clips.push_back(clip);
    // Added even when no channel could be used, so the list keeps one component per animation, in
    // document order.
    out.push_back(component);
  }
}

}  // namespace brx
