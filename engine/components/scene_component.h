#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/component.h"
#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "engine/math/transform.h"
#include "engine/math/vec3.h"

namespace brx {

// A node of the transform hierarchy. A node owns its children; the parent
// pointer is a back-pointer. World transforms are cached and recomputed on
// the first read after a change of the node or of an ancestor.
//
// Invariant kept by the marking: a node whose world cache is stale has only
// stale descendants, so marking can stop at a node that is already stale.
class SceneComponent : public Component {
 public:
  // A plain node named "SceneComponet".
  explicit SceneComponent(Context* context);
  SceneComponent(Context* context, std::string name, uint32_t type);
  // Children that outlive their parent (held elsewhere) lose their parent pointer.
  ~SceneComponent() override;

  // Adding a node that has another parent moves it here; its world cache is
  // marked stale either way. A present child, null, this node itself or one
  // of its ancestors is refused without any change.
  void AddChild(const std::shared_ptr<SceneComponent>& child);
  void RemoveChild(const std::shared_ptr<SceneComponent>& child);
  uint32_t GetChildCount() const { return static_cast<uint32_t>(children_.size()); }
  // Empty when out of range.
  std::shared_ptr<SceneComponent> GetChild(uint32_t index) const;
  const std::vector<std::shared_ptr<SceneComponent>>& GetChildren() const { return children_; }
  SceneComponent* GetParent() const { return parent_; }

  // Writing through this reference marks nothing stale.
  Transform& GetLocalTransform() { return local_; }
  const Mat4& GetLocalMatrix() const { return local_.GetMatrix(); }

  void SetLocalTransform(const Transform& transform);
  void SetLocalMatrix(const Mat4& m);
  void SetTranslation(const Vec3& t);
  void SetRotation(const Quat& r);
  void SetScale(const Vec3& s);
  void Translate(const Vec3& offset);
  void Rotate(const Quat& q);
  void Scale(const Vec3& factors);

  const Transform& GetWorldTransform();
  const Mat4& GetWorldMatrix();
  const Mat4& GetWorldInverseMatrix();
  // The node's local +Z in world space (world matrix row 2), not normalised.
  Vec3 GetWorldForward();
  // The translation row of the world matrix (elements 12 to 14): what is
  // drawn, also when the world transform had to fall back to a plain matrix.
  Vec3 GetWorldPosition();

  void SetWorldMatrix(const Mat4& m);
  void SetWorldRotation(const Quat& q);

  // Marks this node and its subtree stale and raises the scene's dirty flag.
  virtual void OnTransformChanged();
  void UpdateWorldTransform();
  bool IsWorldDirty() const { return worldDirty_ != 0; }

 protected:
  // The subtree part of the marking; cameras extend it to flag their view.
  virtual void InvalidateWorld();
  void RaiseSceneDirty();

  SceneComponent* parent_ = nullptr;
  std::vector<std::shared_ptr<SceneComponent>> children_;
  Transform local_;
  Transform world_;
  uint8_t worldDirty_ = 1;
};

}  // namespace brx
