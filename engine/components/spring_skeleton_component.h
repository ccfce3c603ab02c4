#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/component.h"
#include "engine/math/transform.h"
#include "engine/math/vec3.h"

namespace brx {

class SceneComponent;

// One simulated particle: a bone of a chain.
struct SpringBone {
  std::string name;
  std::shared_ptr<SceneComponent> node;
  // The node's local transform when the bone was added.
  Transform rest;
  float mass = 0.5f;
  // Only the low byte is tested: a pinned particle follows its node.
  int32_t pinned = 0;
  Vec3 P, V, F, A;
  float restCoefficient = 0.0f;
  float dampingCoefficient = 0.0f;
  float radius = 0.0f;
  bool IsPinned() const { return (pinned & 0xFF) != 0; }
};

struct DistanceSpring {
  std::string boneA;
  std::string boneB;
  // Positions in the bone list, so later additions keep the link valid.
  uint32_t indexA = 0;
  uint32_t indexB = 0;
  float k = 0.0f;
  float restLength = 0.0f;
};

// A sphere that follows a bone and pushes particles out of itself.
struct SpringCollider {
  Vec3 centre;
  float radius = 0.0f;
  std::shared_ptr<SceneComponent> bone;
  // The centre in the bone's local space, before scale.
  Vec3 offset;
  float velocityFactor = 1.0f;
};

// Chains of bones swung by springs, gravity and damping, pushed out of
// sphere colliders; every update advances the simulation by the frame time
// and turns the bone nodes towards their particles.
class SpringSkeletonComponent : public Component {
 public:
  SpringSkeletonComponent(Context* context, std::string name);

  void AddSpringBone(const std::string& name, const std::shared_ptr<SceneComponent>& node, int32_t pinned,
                     float restCoefficient, float dampingCoefficient);
  void AddDistanceSpring(const std::string& boneA, const std::string& boneB, float k);
  void AddCollider(SpringCollider collider);

  // dt is not used: every update simulates one frame time. Always 0.
  uint32_t Update(float dt) override;

  void ResetSimulation();
  void Integrate(float h);
  void Collide();
  void ApplyToBones(const std::shared_ptr<SceneComponent>& node);

  const std::vector<SpringBone>& GetBones() const { return bones_; }
  std::vector<SpringBone>& GetBones() { return bones_; }
  const std::vector<DistanceSpring>& GetSprings() const { return springs_; }
  const std::vector<SpringCollider>& GetColliders() const { return colliders_; }

  std::shared_ptr<SceneComponent> root;
  float scale = 1.0f;
  Vec3 gravity;
  float frameTime = 1.5f;
  uint32_t substeps = 256;
  uint8_t resetRequest = 0;
  uint8_t disabled = 0;

 protected:
  // Puts back the nodes the last ApplyToBones turned (unless something else
  // has set them since), then every bone's rest pose.
  void RestoreRestPose();
  // False when a particle left the finite, bounded range.
  bool SimulationIsSane() const;
  void RememberTurn(const std::shared_ptr<SceneComponent>& node);

  struct TurnedNode {
    SceneComponent* node;
    std::shared_ptr<SceneComponent> keep;
    Transform before;
    Transform after;
  };

  std::vector<SpringBone> bones_;
  std::vector<DistanceSpring> springs_;
  std::vector<SpringCollider> colliders_;
  std::vector<TurnedNode> turned_;
};

}  // namespace brx
