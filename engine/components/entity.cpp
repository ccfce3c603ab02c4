#include "engine/components/entity.h"

#include "engine/components/context_link.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
constexpr uint32_t kErrEntityNoSceneRoot = MakeError(BRX_ERR_INVALID_ARG, src::kComponentsEntity, 99);

void ClearOwnerInSubtree(SceneComponent* node, const Entity* owner) {
  if (!node) return;
  if (node->GetOwner() == owner) node->SetOwner(nullptr);
  for (const auto& child : node->GetChildren()) ClearOwnerInSubtree(child.get(), owner);
}
}  // namespace

Entity::Entity(Context* context) : Entity(context, "Entity") {}

Entity::Entity(Context* context, std::string name)
    : context_(context), name_(std::move(name)), root_(std::make_shared<SceneComponent>(context)) {
  root_->SetName(name_);
  root_->SetOwner(this);
}

Entity::~Entity() {
  // The scene (or whichever node holds the root) may keep the root alive;
  // nothing reachable from there may still name this entity.
  if (SceneComponent* parent = root_->GetParent()) parent->RemoveChild(root_);
  // Components of this entity may hang under another entity's tree (a merged
  // model): the scene's entity list may then name this entity, so the scene
  // must collect again. An entity wholly inside its own detached tree has
  // nothing in the scene and leaves the context alone.
  bool elsewhere = false;
  for (const auto& component : components_) {
    auto* node = dynamic_cast<SceneComponent*>(component.get());
    if (!node || !node->GetParent()) continue;
    const SceneComponent* p = node->GetParent();
    while (p && p != root_.get()) p = p->GetParent();
    if (!p) {
      elsewhere = true;
      break;
    }
  }
  if (elsewhere) {
    if (SceneManager* manager = SceneManagerOf(context_)) manager->MarkSceneDirty();
  }
  ClearOwnerInSubtree(root_.get(), this);
  for (const auto& component : components_) {
    if (component && component->GetOwner() == this) component->SetOwner(nullptr);
  }
}

uint32_t Entity::Update(float dt) {
  for (const auto& component : components_) {
    if (!component) continue;
    if (uint32_t err = component->Update(dt)) return err;
  }
  return 0;
}

void Entity::AddComponent(const std::shared_ptr<Component>& component) {
  if (!component) return;
  components_.push_back(component);
  component->SetOwner(this);
}

void Entity::SetComponent(const std::shared_ptr<SceneComponent>& component) {
  // A copy: the reference may name the list element that is replaced below.
  std::shared_ptr<SceneComponent> added = component;  // NOLINT(performance-unnecessary-copy-initialization)
  if (!added) return;
  const uint32_t type = added->GetType();
  if (!SameComponentType(type, BRX_COMPONENT_SCENE)) {
    for (auto it = components_.begin(); it != components_.end(); ++it) {
      if (!*it || !SameComponentType((*it)->GetType(), type)) continue;
      std::shared_ptr<Component> replaced = *it;
      components_.erase(it);
      if (auto node = std::dynamic_pointer_cast<SceneComponent>(replaced)) root_->RemoveChild(node);
      if (replaced->GetOwner() == this && replaced != added) replaced->SetOwner(nullptr);
      break;
    }
  }
  root_->AddChild(added);
  components_.push_back(added);
  added->SetOwner(this);
}

Component* Entity::GetComponent(uint32_t type) const {
  for (const auto& component : components_) {
    if (component && SameComponentType(component->GetType(), type)) return component.get();
  }
  return nullptr;
}

uint32_t Entity::AttachToScene() {
  SceneManager* manager = SceneManagerOf(context_);
  if (!manager || !manager->GetRoot()) return kErrEntityNoSceneRoot;
  manager->GetRoot()->AddChild(root_);
  return 0;
}

uint32_t Entity::DetachFromScene() {
  SceneManager* manager = SceneManagerOf(context_);
  if (!manager || !manager->GetRoot()) return kErrEntityNoSceneRoot;
  manager->GetRoot()->RemoveChild(root_);
  return 0;
}

}  // namespace brx
