#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/component.h"
#include "engine/components/scene_component.h"

namespace brx {

class Context;

// A named owner of one root node and of an ordered list of components.
// Destroying an entity takes its root out of the scene and clears the owner
// of every component and node that still names it, so no back-pointer
// outlives it.
class Entity {
 public:
  // Named "Entity".
  explicit Entity(Context* context);
  Entity(Context* context, std::string name);
  virtual ~Entity();

  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;

  // Updates every component in list order; the first non-zero code stops it.
  virtual uint32_t Update(float dt);

  // A component outside the hierarchy (animation, spring skeleton).
  void AddComponent(const std::shared_ptr<Component>& component);
  // A scene component under the root; replaces an earlier one of the same
  // type unless the type is the plain node.
  void SetComponent(const std::shared_ptr<SceneComponent>& component);
  // The first component whose type id matches (low byte), else null.
  Component* GetComponent(uint32_t type) const;

  uint32_t AttachToScene();
  uint32_t DetachFromScene();

  Context* GetContext() const { return context_; }
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  const std::shared_ptr<SceneComponent>& GetRoot() const { return root_; }
  const std::vector<std::shared_ptr<Component>>& GetComponents() const { return components_; }

 protected:
  Context* context_;
  std::string name_;
  std::shared_ptr<SceneComponent> root_;
  std::vector<std::shared_ptr<Component>> components_;
};

}  // namespace brx
