#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace brx {

class Context;
class Entity;

// Component type ids. Comparisons of type ids look at the low byte only
// (see SameComponentType); ids 6 to 8 are unused.
enum ComponentType : uint32_t {
  BRX_COMPONENT_SCENE = 1,
  BRX_COMPONENT_CAMERA = 2,
  BRX_COMPONENT_LIGHT = 3,
  BRX_COMPONENT_MESH = 4,
  BRX_COMPONENT_SKELETAL_MESH = 5,
  BRX_COMPONENT_ANIMATION = 9,
  BRX_COMPONENT_SPRING_SKELETON = 10,
};

inline constexpr bool SameComponentType(uint32_t a, uint32_t b) { return (a & 0xFFu) == (b & 0xFFu); }

// Base of everything an entity can hold. The context and the owner are
// back-pointers and never keep anything alive; the owner is cleared when the
// owning entity goes away.
class Component {
 public:
  Component(Context* context, std::string name, uint32_t type)
      : context_(context), name_(std::move(name)), type_(type) {}
  virtual ~Component() = default;

  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Once per frame, driven by the scene manager. Returns an error code.
  virtual uint32_t Update(float dt);

  Context* GetContext() const { return context_; }
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  uint32_t GetType() const { return type_; }
  bool IsType(uint32_t type) const { return SameComponentType(type_, type); }
  Entity* GetOwner() const { return owner_; }
  void SetOwner(Entity* owner) { owner_ = owner; }

 protected:
  Context* context_;
  std::string name_;
  uint32_t type_;
  Entity* owner_ = nullptr;
};

}  // namespace brx
