#pragma once

#include <cstdint>

#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "engine/math/vec3.h"

namespace brx {

// A node's local placement as translation T, scale S and rotation R, composed
// as scale, then rotate, then translate, with the matrix and its inverse cached
// and recomposed lazily. It also adopts arbitrary matrices and remembers
// whether T, S and R still describe the matrix (see State).
//
// Callers read translation, scale and rotation directly; they change them
// only through the setters, which mark the cache stale.
class Transform {
 public:
  enum State : uint32_t {
    // No matrix was adopted yet.
    kStateUnchecked = 0,
    // The adopted matrix agreed with its decomposition (within 0.01 per element).
    kStateMatches = 1,
    // The matrix is authoritative; T, S and R no longer describe it and their
    // setters no longer change it. Final.
    kStateMatrixOnly = 2,
  };

  // T = 0, S = 1, R = identity, identity matrix and inverse.
  Transform() = default;

  // Back to the default values; the state is kept (kStateMatrixOnly is final).
  void Reset();

  void SetTranslation(const Vec3& t) {
    translation = t;
    dirty_ = true;
  }
  void SetScale(const Vec3& s) {
    scale = s;
    dirty_ = true;
  }
  void SetRotation(const Quat& r) {
    rotation = r;
    dirty_ = true;
  }

  // T += offset.
  void Translate(const Vec3& offset) {
    translation += offset;
    dirty_ = true;
  }
  void Translate(float x, float y, float z) { Translate(Vec3(x, y, z)); }

  // S *= factors, per component.
  void Scale(const Vec3& factors) {
    scale *= factors;
    dirty_ = true;
  }
  void Scale(float x, float y, float z) { Scale(Vec3(x, y, z)); }

  // R = the current rotation, then q.
  void Rotate(const Quat& q) {
    rotation = QuatMultiply(rotation, q);
    dirty_ = true;
  }

  const Mat4& GetMatrix() const {
    UpdateMatrix();
    return matrix_;
  }
  const Mat4& GetInverseMatrix() const {
    UpdateMatrix();
    return inverse_;
  }

  // Adopts m as given (not recomposed) and decomposes it into T, S and R. The
  // first adopted matrix decides the state: kStateMatches when the
  // decomposition reproduces m, else kStateMatrixOnly; later calls keep it.
  void SetMatrix(const Mat4& m);

  // this = this followed by parent. With a uniform parent scale and neither
  // side matrix-only, T, S and R are combined; otherwise the matrices are
  // multiplied and the result becomes matrix-only.
  void Combine(const Transform& parent);

  // Recomposes the matrix and inverse from T, S and R when they changed,
  // unless the transform is matrix-only.
  void UpdateMatrix() const {
    if (dirty_ && state_ != kStateMatrixOnly) Recompose();
  }

  // Whether Mat4ComposeTRS(r, t, s) agrees with m within 0.01 per element.
  static bool MatchesMatrix(const Mat4& m, const Vec3& t, const Quat& r, const Vec3& s);

  // |s.x − s.y| and |s.y − s.z| at most 1% of the largest |component|.
  static bool IsUniformScale(const Vec3& s);

  uint32_t GetState() const { return state_; }
  // T, S or R changed since the matrix was composed.
  bool IsDirty() const { return dirty_; }

  Vec3 translation = Vec3(0.0f, 0.0f, 0.0f);
  Vec3 scale = Vec3(1.0f, 1.0f, 1.0f);
  Quat rotation = Quat(0.0f, 0.0f, 0.0f, 1.0f);

 private:
  void Recompose() const;

  // The cache is refreshed from const readers; a Transform is used by one
  // thread at a time.
  mutable bool dirty_ = false;
  mutable Mat4 matrix_;
  mutable Mat4 inverse_;
  uint32_t state_ = kStateUnchecked;
};

}  // namespace brx
