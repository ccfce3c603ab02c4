/*
 * Keeps a tree of nodes whose world transforms are worked out lazily from their local ones. The
 * setters go through OnTransformChanged, which flags the scene and marks the subtree stale; the
 * next world read climbs through UpdateWorldTransform to the nearest fresh ancestor and combines
 * back down. AddChild and RemoveChild keep children_ and parent_ in step and mark the moved node
 * stale as well. Matrices act on row vectors, so a world matrix is the local one times the
 * parent's world.
 */
#include "engine/components/scene_component.h"

#include <algorithm>

#include "engine/components/context_link.h"
#include "engine/scene_manager/scene_manager.h"

namespace brx {

SceneComponent::SceneComponent(Context* context) : SceneComponent(context, "SceneComponet", BRX_COMPONENT_SCENE) {}

SceneComponent::SceneComponent(Context* context, std::string name, uint32_t type)
    : Component(context, std::move(name), type) {}

SceneComponent::~SceneComponent() {
  for (auto& child : children_) {
    if (child && child->parent_ == this) child->parent_ = nullptr;
  }
}

void SceneComponent::RaiseSceneDirty() {
  if (SceneManager* manager = SceneManagerOf(context_)) manager->MarkSceneDirty();
}

void SceneComponent::InvalidateWorld() {
  if (worldDirty_) return;
  worldDirty_ = 1;
  for (auto& child : children_) child->InvalidateWorld();
}

void SceneComponent::OnTransformChanged() {
  RaiseSceneDirty();
  InvalidateWorld();
}

void SceneComponent::AddChild(const std::shared_ptr<SceneComponent>& child) {
  // A copy: the reference may name an element of the old parent's list.
  std::shared_ptr<SceneComponent> node = child;  // NOLINT(performance-unnecessary-copy-initialization)
  if (!node) return;
  for (const SceneComponent* p = this; p; p = p->parent_) {
    if (p == node.get()) return;  // would close a cycle
  }
  for (const auto& c : children_) {
    if (c.get() == node.get()) return;
  }
  // Comes after the refusals, so a refused call leaves the old parent untouched. The old list may
  // hold the last other reference; the local copy keeps the node alive while it is in neither
  // list.
  if (node->parent_) node->parent_->RemoveChild(node);
  node->parent_ = this;
  children_.push_back(node);
  // Its cache was relative to its old place in the tree.
  node->InvalidateWorld();
  RaiseSceneDirty();
}

void SceneComponent::RemoveChild(const std::shared_ptr<SceneComponent>& child) {
  // The argument may refer to the very element that erase destroys, so the copy is what the steps
  // after it work on.
  std::shared_ptr<SceneComponent> node = child;
  if (!node) return;
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const std::shared_ptr<SceneComponent>& c) { return c.get() == node.get(); });
  if (it == children_.end()) return;
  children_.erase(it);
  node->parent_ = nullptr;
  node->InvalidateWorld();
  RaiseSceneDirty();
}

std::shared_ptr<SceneComponent> SceneComponent::GetChild(uint32_t index) const {
  if (index >= children_.size()) return nullptr;
  return children_[index];
}

void SceneComponent::SetLocalTransform(const Transform& transform) {
  // The setters mark first and write second. A world read between the two steps would cache the
  // old value and clear the stale flag.
  OnTransformChanged();
  local_ = transform;
}

void SceneComponent::SetLocalMatrix(const Mat4& m) {
  OnTransformChanged();
  local_.SetMatrix(m);
}

void SceneComponent::SetTranslation(const Vec3& t) {
  OnTransformChanged();
  local_.SetTranslation(t);
}

void SceneComponent::SetRotation(const Quat& r) {
  OnTransformChanged();
  local_.SetRotation(r);
}

void SceneComponent::SetScale(const Vec3& s) {
  OnTransformChanged();
  local_.SetScale(s);
}

void SceneComponent::Translate(const Vec3& offset) {
  OnTransformChanged();
  local_.Translate(offset);
}

void SceneComponent::Rotate(const Quat& q) {
  OnTransformChanged();
  local_.Rotate(q);
}

void SceneComponent::Scale(const Vec3& factors) {
  OnTransformChanged();
  local_.Scale(factors);
}

void SceneComponent::UpdateWorldTransform() {
  if (!worldDirty_) return;
  worldDirty_ = 0;
  world_ = local_;
  if (parent_) {
    parent_->UpdateWorldTransform();
    world_.Combine(parent_->world_);
  }
}

const Transform& SceneComponent::GetWorldTransform() {
  UpdateWorldTransform();
  return world_;
}

const Mat4& SceneComponent::GetWorldMatrix() {
  UpdateWorldTransform();
  return world_.GetMatrix();
}

const Mat4& SceneComponent::GetWorldInverseMatrix() {
  UpdateWorldTransform();
  return world_.GetInverseMatrix();
}

Vec3 SceneComponent::GetWorldForward() {
  const Mat4& m = GetWorldMatrix();
  return Vec3(m.m[8], m.m[9], m.m[10]);
}

Vec3 SceneComponent::GetWorldPosition() {
  const Mat4& m = GetWorldMatrix();
  return Vec3(m.m[12], m.m[13], m.m[14]);
}

void SceneComponent::SetWorldMatrix(const Mat4& m) {
  OnTransformChanged();
  Mat4 local = m;
  if (parent_) {
    parent_->UpdateWorldTransform();
    // Solves m = local * parentWorld for local. With the parent moved to x = 5 and a wanted world
    // x of 7, the local x becomes 2.
    local = Mat4Multiply(m, parent_->world_.GetInverseMatrix());
  }
  local_.SetMatrix(local);
}

void SceneComponent::SetWorldRotation(const Quat& q) {
  OnTransformChanged();
  Vec3 scale, translation;
  Quat rotation;
  Mat4Decompose(&scale, &rotation, &translation, GetWorldMatrix());
  // GetWorldMatrix has just refreshed the cache and cleared the stale flag, so the marking inside
  // SetWorldMatrix is needed again. Shear in the old world matrix is lost, as only scale and
  // translation are carried over.
  SetWorldMatrix(Mat4ComposeTRS(q, translation, scale));
}

}  // namespace brx
