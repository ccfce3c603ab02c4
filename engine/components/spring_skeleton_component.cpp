#include "engine/components/spring_skeleton_component.h"

#include <cmath>
#include <cstring>

#include "engine/components/scene_component.h"
#include "engine/math/mat3.h"
#include "engine/math/mat4.h"
#include "engine/math/vec4.h"

namespace brx {

namespace {
// A particle this far from its anchor, or this fast, has left any pose a
// chain can take: the integration diverged (typically a stiffness far too
// large for the substep) and its result must not reach the nodes.
constexpr float kMaxAnchorDistance = 1e6f;
constexpr float kMaxSpeed = 1e9f;

bool Finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool NormalOrZero(float v) {
  const int c = std::fpclassify(v);
  return c == FP_NORMAL || c == FP_ZERO;
}

template <typename T>
bool SameBits(const T& a, const T& b) {
  // Bit for bit on purpose: -0 is not 0 here, and a NaN equals its own copy.
  return std::memcmp(&a, &b, sizeof(T)) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
}

bool SameTransform(const Transform& a, const Transform& b) {
  return SameBits(a.GetMatrix(), b.GetMatrix()) && SameBits(a.translation, b.translation) &&
         SameBits(a.scale, b.scale) && SameBits(a.rotation, b.rotation) && a.GetState() == b.GetState();
}

// The transform a turned node returns to. Unchanged since the turn, it is
// the one from before the turn. A driver (a clip) that has written some of
// its translation, rotation or scale since wins for those, and the others
// come from before the turn: under a non-uniform ancestor scale the turned
// matrix is sheared, so the turned transform is matrix-only and the driver's
// setters never reached its matrix; keeping it would stack every later turn
// onto it. Only a driver that set a whole matrix of its own keeps it as is.
Transform Unturned(const Transform& before, const Transform& after, const Transform& now) {
  if (SameTransform(now, after)) return before;
  const bool fieldsDescribeMatrix = SameBits(now.GetMatrix(), Mat4ComposeTRS(now.rotation, now.translation, now.scale));
  if (!SameBits(now.GetMatrix(), after.GetMatrix()) && !fieldsDescribeMatrix) return now;
  Transform restored = before;
  if (!SameBits(now.translation, after.translation)) restored.SetTranslation(now.translation);
  if (!SameBits(now.rotation, after.rotation)) restored.SetRotation(now.rotation);
  if (!SameBits(now.scale, after.scale)) restored.SetScale(now.scale);
  return restored;
}
}  // namespace

SpringSkeletonComponent::SpringSkeletonComponent(Context* context, std::string name)
    : Component(context, std::move(name), BRX_COMPONENT_SPRING_SKELETON) {}

void SpringSkeletonComponent::AddSpringBone(const std::string& name, const std::shared_ptr<SceneComponent>& node,
                                            int32_t pinned, float restCoefficient, float dampingCoefficient) {
  if (!node) return;
  SpringBone bone;
  bone.name = name;
  bone.node = node;
  bone.rest = node->GetLocalTransform();
  bone.pinned = pinned;
  bone.restCoefficient = restCoefficient;
  bone.dampingCoefficient = dampingCoefficient;
  bone.P = node->GetWorldPosition() * scale;
  bone.A = bone.P;
  bones_.push_back(std::move(bone));
  // A node is turned for a bone among its children, so a frame turns at
  // most one node per bone: the record of turns never grows in a frame.
  turned_.reserve(bones_.size());
}

void SpringSkeletonComponent::AddDistanceSpring(const std::string& boneA, const std::string& boneB, float k) {
  auto find = [&](const std::string& name) -> int64_t {
    for (size_t i = 0; i < bones_.size(); ++i) {
      if (bones_[i].name == name) return static_cast<int64_t>(i);
    }
    return -1;
  };
  const int64_t a = find(boneA);
  const int64_t b = find(boneB);
  if (a < 0 || b < 0) return;
  DistanceSpring spring;
  spring.boneA = boneA;
  spring.boneB = boneB;
  spring.indexA = static_cast<uint32_t>(a);
  spring.indexB = static_cast<uint32_t>(b);
  spring.k = k;
  spring.restLength = Vec3Length(bones_[spring.indexB].P - bones_[spring.indexA].P);
  springs_.push_back(std::move(spring));
}

void SpringSkeletonComponent::AddCollider(SpringCollider collider) {
  if (!collider.bone) return;
  collider.centre = collider.centre * scale;
  collider.radius *= scale;
  colliders_.push_back(std::move(collider));
}

void SpringSkeletonComponent::RestoreRestPose() {
  for (auto it = turned_.rbegin(); it != turned_.rend(); ++it) {
    it->node->SetLocalTransform(Unturned(it->before, it->after, it->node->GetLocalTransform()));
  }
  turned_.clear();
  for (SpringBone& bone : bones_) bone.node->SetLocalTransform(bone.rest);
}

void SpringSkeletonComponent::ResetSimulation() {
  RestoreRestPose();
  for (SpringBone& bone : bones_) {
    bone.P = bone.node->GetWorldPosition() * scale;
    bone.A = bone.P;
    bone.V = Vec3();
    bone.F = Vec3();
  }
}

void SpringSkeletonComponent::Integrate(float h) {
  for (const DistanceSpring& spring : springs_) {
    SpringBone& a = bones_[spring.indexA];
    SpringBone& b = bones_[spring.indexB];
    const Vec3 d = b.P - a.P;
    const float length = Vec3Length(d);
    if (length > 0.0001f) {
      const Vec3 f = (d / length) * ((length - spring.restLength) * spring.k);
      a.F += f;
      b.F -= f;
    }
  }
  for (SpringBone& bone : bones_) {
    if (!bone.IsPinned()) {
      bone.F += bone.mass * gravity;
      bone.F += bone.restCoefficient * (bone.A - bone.P);
      bone.F += -bone.dampingCoefficient * bone.V;
      const Vec3 acceleration = bone.F / bone.mass;
      bone.V += acceleration * h;
      bone.P += bone.V * h;
    }
    bone.F = Vec3();
  }
}

void SpringSkeletonComponent::Collide() {
  for (SpringBone& bone : bones_) {
    if (bone.IsPinned()) continue;
    for (const SpringCollider& collider : colliders_) {
      const Vec3 d = bone.P - collider.centre;
      const float length = Vec3Length(d);
      const float r = collider.radius + bone.radius;
      if (length >= 0.0001f && length < r) {
        bone.P = collider.centre + (d / length) * r;
        bone.V = bone.V * collider.velocityFactor;
      }
    }
  }
}

bool SpringSkeletonComponent::SimulationIsSane() const {
  for (const SpringBone& bone : bones_) {
    if (!Finite(bone.P) || !Finite(bone.V)) return false;
    if (!(Vec3Length(bone.P - bone.A) <= kMaxAnchorDistance)) return false;
    if (!(Vec3Length(bone.V) <= kMaxSpeed)) return false;
  }
  return true;
}

void SpringSkeletonComponent::RememberTurn(const std::shared_ptr<SceneComponent>& node) {
  for (const TurnedNode& t : turned_) {
    if (t.node == node.get()) return;
  }
  // The record keeps the node alive until it has been restored.
  turned_.push_back(TurnedNode{node.get(), node, node->GetLocalTransform(), Transform()});
}

void SpringSkeletonComponent::ApplyToBones(const std::shared_ptr<SceneComponent>& node) {
  if (!node || !(scale > 0.0f) || !std::isfinite(scale)) return;
  const uint32_t count = node->GetChildCount();
  for (uint32_t ci = 0; ci < count; ++ci) {
    const std::shared_ptr<SceneComponent> child = node->GetChildren()[ci];
    const SpringBone* bone = nullptr;
    for (const SpringBone& b : bones_) {
      if (b.node == child) {
        bone = &b;
        break;
      }
    }
    if (bone && !bone->IsPinned()) {
      const Vec3 origin = node->GetWorldPosition();
      const Vec3 target = bone->P / scale;
      const Vec3 r = child->GetWorldPosition() - origin;
      const Vec3 s = target - origin;
      const float theta = std::acos(Vec3Dot(r, s) / (Vec3Length(r) * Vec3Length(s)));
      if (theta > 0.001f) {
        const Vec3 axis = Vec3Cross(r, s);
        Mat3 m;
        m.SetRow(0, Vec3Normalize(r));
        m.SetRow(1, Vec3Normalize(Vec3Cross(axis, r)));
        m.SetRow(2, Vec3Normalize(axis));
        Mat3 rot = Mat3Multiply(Mat3Multiply(Mat3Inverse(m), Mat3RotationZ(theta)), m);
        for (float v : rot.m) {
          if (!NormalOrZero(v)) {
            rot = Mat3();
            break;
          }
        }
        Mat4 w = node->GetWorldMatrix();
        w.m[12] = 0.0f;
        w.m[13] = 0.0f;
        w.m[14] = 0.0f;
        w.m[15] = 1.0f;
        const Mat4 rn = Mat4Multiply(Mat4Multiply(w, Mat4FromMat3(rot)), Mat4Inverse(w));
        RememberTurn(node);
        node->SetLocalMatrix(Mat4Multiply(rn, node->GetLocalMatrix()));
      }
      const Vec4 local = Vec4Transform(node->GetWorldInverseMatrix(), Vec4(target.x, target.y, target.z, 1.0f));
      child->SetTranslation(Vec3(local.x, local.y, local.z));
    }
    ApplyToBones(child);
  }
}

uint32_t SpringSkeletonComponent::Update(float /*dt*/) {
  if (resetRequest) {
    ResetSimulation();
    resetRequest = 0;
    if (!disabled) return 0;
  }
  if (disabled) {
    RestoreRestPose();
    return 0;
  }
  RestoreRestPose();
  for (SpringBone& bone : bones_) {
    bone.A = bone.node->GetWorldPosition() * scale;
    if (bone.IsPinned()) bone.P = bone.A;
  }
  for (SpringCollider& collider : colliders_) {
    const Vec4 c = Vec4Transform(collider.bone->GetWorldMatrix(),
                                 Vec4(collider.offset.x, collider.offset.y, collider.offset.z, 1.0f));
    collider.centre = Vec3(c.x, c.y, c.z) * scale;
  }
  if (substeps > 0) {
    const float h = frameTime / static_cast<float>(substeps);
    for (uint32_t i = 0; i < substeps; ++i) {
      Integrate(h);
      Collide();
    }
  }
  if (!SimulationIsSane()) {
    ResetSimulation();
    return 0;
  }
  if (root) ApplyToBones(root);
  for (TurnedNode& t : turned_) t.after = t.node->GetLocalTransform();
  return 0;
}

}  // namespace brx
