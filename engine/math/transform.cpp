#include "engine/math/transform.h"

#include <algorithm>
#include <cmath>

namespace brx {

void Transform::Reset() {
  translation = Vec3(0.0f, 0.0f, 0.0f);
  scale = Vec3(1.0f, 1.0f, 1.0f);
  rotation = Quat(0.0f, 0.0f, 0.0f, 1.0f);
  matrix_ = Mat4();
  inverse_ = Mat4();
  dirty_ = false;
}

void Transform::Recompose() const {
  matrix_ = Mat4ComposeTRS(rotation, translation, scale);
  inverse_ = Mat4Inverse(matrix_);
  dirty_ = false;
}

bool Transform::MatchesMatrix(const Mat4& m, const Vec3& t, const Quat& r, const Vec3& s) {
  const Mat4 c = Mat4ComposeTRS(r, t, s);
  for (int i = 0; i < 16; ++i) {
    // Written so that NaN on either side never counts as a match.
    if (!(std::fabs(m.m[i] - c.m[i]) <= 0.01f)) return false;
  }
  return true;
}

bool Transform::IsUniformScale(const Vec3& s) {
  // Relative to the scale itself: a model in centimetres (0.01) that is
  // twice as tall as wide is not uniform.
  const float largest = std::max({std::fabs(s.x), std::fabs(s.y), std::fabs(s.z)});
  const float tolerance = 0.01f * largest;
  return std::fabs(s.x - s.y) <= tolerance && std::fabs(s.y - s.z) <= tolerance;
}

void Transform::SetMatrix(const Mat4& m) {
  // m may alias this transform's own cached matrix.
  const Mat4 adopted = m;
  Mat4Decompose(&scale, &rotation, &translation, adopted);
  if (state_ == kStateUnchecked) {
    state_ = MatchesMatrix(adopted, translation, rotation, scale) ? kStateMatches : kStateMatrixOnly;
  }
  matrix_ = adopted;
  inverse_ = Mat4Inverse(adopted);
  dirty_ = false;
}

void Transform::Combine(const Transform& parent) {
  if (state_ != kStateMatrixOnly && parent.state_ != kStateMatrixOnly && IsUniformScale(parent.scale)) {
    // Copies first: parent may be this transform itself.
    const Vec3 pt = parent.translation;
    const Vec3 ps = parent.scale;
    const Quat pr = parent.rotation;
    translation = Vec3RotateByQuat(translation * ps, pr) + pt;
    scale = scale * ps;
    rotation = QuatMultiply(rotation, pr);
    dirty_ = true;
    return;
  }
  const Mat4 combined = Mat4Multiply(GetMatrix(), parent.GetMatrix());
  matrix_ = combined;
  inverse_ = Mat4Inverse(combined);
  dirty_ = false;
  state_ = kStateMatrixOnly;
}

}  // namespace brx
