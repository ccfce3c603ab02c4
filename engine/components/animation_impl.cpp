/*
 * Evaluates key-frame tracks at a given time and writes the result to scene nodes or morph
 * weights. Both track kinds follow one path: FindKeyFrame clamps the time and picks an interval,
 * Interval turns it into a blend parameter and a span, and the interpolation mode mixes the two
 * keys. ApplyWithMode then sets the mixed value on the target or combines it with what is there.
 * An evaluation that fails writes nothing to the target, so it keeps its last pose. Morph results
 * also reach linked meshes, matched by target name.
 */
#include "engine/components/animation_impl.h"

#include <algorithm>

#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/math/interpolation.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrTransformTrackNoKeys = MakeError(BRX_ERR_INVALID_INIT, src::kComponentsAnimationImpl, 55);
constexpr uint32_t kErrMorphKeySizeMismatch = MakeError(BRX_ERR_INVALID_DATA, src::kComponentsAnimationImpl, 337);

// The comparisons are ordered so that NaN fails the first one and becomes 0.
float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Cubic Hermite basis of glTF's CUBICSPLINE at s in [0, 1].
struct Hermite {
  float h00, h10, h01, h11;
  explicit Hermite(float s) {
    const float s2 = s * s;
    const float s3 = s2 * s;
    // At s = 0 only h00 is 1 and the rest are 0, and at s = 1 only h01 is 1, so the curve passes
    // exactly through both keys.
    h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
    h10 = s3 - 2.0f * s2 + s;
    h01 = -2.0f * s3 + 3.0f * s2;
    h11 = s3 - s2;
  }
  float operator()(float v1, float out1, float v2, float in2, float span) const {
    // Tangents are slopes per unit of key time while s runs from 0 to 1, so span rescales them.
    // With keys 2 apart, an out tangent of 3 and s = 0.5, the term is 0.125 * 2 * 3 = 0.75.
    return h00 * v1 + h10 * span * out1 + h01 * v2 + h11 * span * in2;
  }
};

Vec3 HermiteVec3(const Hermite& h, const Vec3& v1, const Vec3& out1, const Vec3& v2, const Vec3& in2, float span) {
  return Vec3(h(v1.x, out1.x, v2.x, in2.x, span), h(v1.y, out1.y, v2.y, in2.y, span),
              h(v1.z, out1.z, v2.z, in2.z, span));
}

// Interpolates the four components separately, which leaves the unit sphere, so the result is
// normalized. No sign is flipped towards the nearer rotation: the keys and tangents are used as
// stored.
Quat HermiteQuat(const Hermite& h, const Quat& v1, const Quat& out1, const Quat& v2, const Quat& in2, float span) {
  const Quat q(h(v1.x, out1.x, v2.x, in2.x, span), h(v1.y, out1.y, v2.y, in2.y, span),
               h(v1.z, out1.z, v2.z, in2.z, span), h(v1.w, out1.w, v2.w, in2.w, span));
  const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // A spline through opposite keys can pass the zero quaternion.
  if (!(n > 1e-12f)) return v1;
  return QuatNormalize(q);
}

float TangentAt(const std::vector<float>& tangents, size_t j) { return j < tangents.size() ? tangents[j] : 0.0f; }
}  // namespace

std::shared_ptr<TransformKeyFrame> TransformAnimationTrack::AddKeyFrame() {
  auto key = std::make_shared<TransformKeyFrame>(this);
  // The track and the caller share the key, so values filled in later are seen. Its time must be
  // set before the next search, because the order check is repeated only when the number of keys
  // changes.
  keys_.push_back(key);
  return key;
}

uint32_t TransformAnimationTrack::Evaluate(KeyFrame& out, float t) {
  auto* key = dynamic_cast<TransformKeyFrame*>(&out);
  if (!key) return kErrMorphKeySizeMismatch;
  return EvaluateWithMode(*key, 0, t);
}

uint32_t TransformAnimationTrack::EvaluateWithMode(TransformKeyFrame& out, uint32_t relative, float t) {
  uint32_t index = 0;
  // Clamps the local t in place, so Interval below works with the clamped time.
  if (uint32_t err = FindKeyFrame(t, index)) return err;
  uint32_t i1, i2;
  float s, span;
  Interval(index, t, &i1, &i2, &s, &span);
  const auto& k1 = static_cast<const TransformKeyFrame&>(*keys_[i1]);
  const auto& k2 = static_cast<const TransformKeyFrame&>(*keys_[i2]);
  const bool rel = relative != 0;
  const Vec3& t1 = rel ? k1.relativeTranslation : k1.translation;
  const Vec3& t2 = rel ? k2.relativeTranslation : k2.translation;
  const Vec3& s1 = rel ? k1.relativeScale : k1.scale;
  const Vec3& s2 = rel ? k2.relativeScale : k2.scale;
  const Quat& r1 = rel ? k1.relativeRotation : k1.rotation;
  const Quat& r2 = rel ? k2.relativeRotation : k2.rotation;
  // The segment leaves the first key and arrives at the second, hence the out tangent of one and
  // the in tangent of the other.
  const TransformTangents& out1 = rel ? k1.relativeOutTangent : k1.outTangent;
  const TransformTangents& in2 = rel ? k2.relativeInTangent : k2.inTangent;

  Vec3 translation, scale;
  Quat rotation;
  switch (interpolation_) {
    case BRX_INTERPOLATION_STEP:
      // A key holds from its own time on: at the end of the interval the
      // later key has begun.
      translation = s >= 1.0f ? t2 : t1;
      scale = s >= 1.0f ? s2 : s1;
      rotation = s >= 1.0f ? r2 : r1;
      break;
    case BRX_INTERPOLATION_LINEAR:
    case 2:
      translation = Vec3Lerp(t1, t2, s);
      scale = Vec3Lerp(s1, s2, s);
      rotation = QuatSlerp(r1, r2, s);
      break;
    case BRX_INTERPOLATION_CUBICSPLINE: {
      const Hermite h(s);
      translation = HermiteVec3(h, t1, out1.translation, t2, in2.translation, span);
      scale = HermiteVec3(h, s1, out1.scale, s2, in2.scale, span);
      rotation = HermiteQuat(h, r1, out1.rotation, r2, in2.rotation, span);
      break;
    }
    default:
      translation = Vec3(0.0f, 0.0f, 0.0f);
      scale = Vec3(0.0f, 0.0f, 0.0f);
      rotation = Quat(0.0f, 0.0f, 0.0f, 0.0f);
      break;
  }
  // The interval's first key alone decides which channels are produced. Bits are added to
  // out.channels and never cleared, so a caller wanting just this result passes a key whose
  // channels start at 0.
  if (k1.channels & BRX_CHANNEL_TRANSLATION) {
    out.translation = translation;
    out.channels |= BRX_CHANNEL_TRANSLATION;
  }
  if (k1.channels & BRX_CHANNEL_SCALE) {
    out.scale = scale;
    out.channels |= BRX_CHANNEL_SCALE;
  }
  if (k1.channels & BRX_CHANNEL_ROTATION) {
    out.rotation = rotation;
    out.channels |= BRX_CHANNEL_ROTATION;
  }
  return 0;
}

uint32_t TransformAnimationTrack::ApplyWithMode(uint32_t mode, float t) {
  if (!target_) return 0;
  if (keys_.empty()) return kErrTransformTrackNoKeys;
  TransformKeyFrame key(this);
  // The mode doubles as the choice of key set: 0 reads the absolute values, anything else the
  // relative ones.
  if (EvaluateWithMode(key, mode, t) != 0) return 0;
  SceneComponent& node = *target_;
  if (mode == 0) {
    if (key.channels & BRX_CHANNEL_TRANSLATION) node.SetTranslation(key.translation);
    if (key.channels & BRX_CHANNEL_SCALE) node.SetScale(key.scale);
    if (key.channels & BRX_CHANNEL_ROTATION) node.SetRotation(key.rotation);
  } else if (mode == 1) {
    // These calls build on the node's present transform. Clips run in list order, so an absolute
    // clip placed earlier first resets the channels it carries.
    if (key.channels & BRX_CHANNEL_TRANSLATION) node.Translate(key.translation);
    if (key.channels & BRX_CHANNEL_SCALE) node.Scale(key.scale);
    if (key.channels & BRX_CHANNEL_ROTATION) node.Rotate(key.rotation);
  }
  return 0;
}

std::shared_ptr<MorphTargetKeyFrame> MorphTargetAnimationTrack::AddKeyFrame() {
  auto key = std::make_shared<MorphTargetKeyFrame>(this);
  keys_.push_back(key);
  return key;
}

uint32_t MorphTargetAnimationTrack::Evaluate(KeyFrame& out, float t) {
  auto* result = dynamic_cast<MorphTargetKeyFrame*>(&out);
  if (!result) return kErrMorphKeySizeMismatch;
  uint32_t index = 0;
  if (uint32_t err = FindKeyFrame(t, index)) return err;
  uint32_t i1, i2;
  float s, span;
  Interval(index, t, &i1, &i2, &s, &span);
  const auto& k1 = static_cast<const MorphTargetKeyFrame&>(*keys_[i1]);
  const auto& k2 = static_cast<const MorphTargetKeyFrame&>(*keys_[i2]);
  const size_t n = k1.weights.size();
  // The loops below read both keys with the same j, so the counts must agree. Tangent lists may be
  // shorter because TangentAt checks the index.
  if (k2.weights.size() != n) return kErrMorphKeySizeMismatch;
  std::vector<float>& w = result->weights;
  w.resize(n);
  switch (interpolation_) {
    case BRX_INTERPOLATION_STEP: {
      // As for transforms: a key holds from its own time up to the next.
      const std::vector<float>& from = s >= 1.0f ? k2.weights : k1.weights;
      std::copy(from.begin(), from.end(), w.begin());
      break;
    }
    case BRX_INTERPOLATION_LINEAR:
    case 2:
      for (size_t j = 0; j < n; ++j) w[j] = Lerp(k1.weights[j], k2.weights[j], s);
      break;
    case BRX_INTERPOLATION_CUBICSPLINE: {
      const Hermite h(s);
      for (size_t j = 0; j < n; ++j) {
        w[j] = h(k1.weights[j], TangentAt(k1.outTangents, j), k2.weights[j], TangentAt(k2.inTangents, j), span);
      }
      break;
    }
    default: break;
  }
  return 0;
}

uint32_t MorphTargetAnimationTrack::ApplyWithMode(uint32_t mode, float t) {
  if (!target_ || !(target_->IsType(BRX_COMPONENT_MESH) || target_->IsType(BRX_COMPONENT_SKELETAL_MESH))) return 0;
  auto* target = dynamic_cast<MeshComponent*>(target_.get());
  if (!target) return 0;
  // Emptying the list makes the resize in Evaluate fill it with zeros instead of keeping the
  // previous frame's weights.
  scratch_.weights.clear();
  if (Evaluate(scratch_, t) != 0) return 0;
  const std::vector<float>& key = scratch_.weights;
  if (mode != 0 && mode != 1) return 0;
  for (auto& mesh : target->GetMeshes()) {
    if (!mesh) continue;
    std::vector<float>& weights = mesh->GetMorphTargetBuffer().weights;
    // Weights pair up with the key by position here, so a mesh with a different count is skipped
    // whole.
    if (weights.empty() || weights.size() != key.size()) continue;
    if (mode == 0) {
      std::copy(key.begin(), key.end(), weights.begin());
    } else {
      // A weight of 0.7 plus a key of 0.5 ends at 1, and 0.2 plus -0.5 ends at 0.
      for (size_t j = 0; j < key.size(); ++j) weights[j] = Clamp01(weights[j] + key[j]);
    }
  }
  if (linkedMeshes_.empty() || target->GetMeshCount() == 0 || !target->GetMeshes()[0]) return 0;
  // The first mesh's names give meaning to the key's positions for the linked meshes.
  const std::vector<std::string>& names = target->GetMeshes()[0]->GetMorphTargetBuffer().targetNames;
  for (auto& linked : linkedMeshes_) {
    if (!linked) continue;
    for (auto& mesh : linked->GetMeshes()) {
      if (!mesh) continue;
      MorphTargetData& data = mesh->GetMorphTargetBuffer();
      if (data.weights.empty()) continue;
      for (size_t j = 0; j < data.targetNames.size(); ++j) {
        // Names past the weight list have no weight to write.
        if (j >= data.weights.size()) break;
        const auto it = std::find(names.begin(), names.end(), data.targetNames[j]);
        if (it == names.end()) continue;
        // With names {smile, blink} and a linked mesh that has just blink, j = 0 finds k = 1 and
        // takes key[1]. Targets without a match keep their weight.
        const size_t k = static_cast<size_t>(it - names.begin());
        if (k >= key.size()) continue;
        data.weights[j] = mode == 0 ? key[k] : Clamp01(data.weights[j] + key[k]);
      }
    }
  }
  return 0;
}

void MorphTargetAnimationTrack::AddLinkedMesh(const std::shared_ptr<MeshComponent>& mesh) {
  if (!mesh) return;
  for (const auto& m : linkedMeshes_) {
    // A mesh listed twice would receive the key twice per call in additive mode.
    if (m.get() == mesh.get()) return;
  }
  linkedMeshes_.push_back(mesh);
}

void MorphTargetAnimationTrack::RemoveLinkedMesh(const std::shared_ptr<MeshComponent>& mesh) {
  auto it = std::find_if(linkedMeshes_.begin(), linkedMeshes_.end(),
                         [&](const std::shared_ptr<MeshComponent>& m) { return m.get() == mesh.get(); });
  // Erasing one entry is enough because AddLinkedMesh refuses duplicates.
  if (it != linkedMeshes_.end()) linkedMeshes_.erase(it);
}

}  // namespace brx
