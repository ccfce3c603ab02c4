// test-links: brx_scene
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/animation_component.h"
#include "engine/components/context_link.h"
#include "engine/components/entity.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/components/spring_skeleton_component.h"
#include "engine/scene_manager/scene_manager.h"

namespace {

using namespace brx;

// Stands in for the engine context: the scene reaches its manager through it.
struct BenchEngine {
  // Not owned. It is set once the manager exists, because the manager's constructor already needs
  // the context pointer.
  SceneManager* scene = nullptr;
};

// The result does not point to a real Context. It is only usable after being cast back to
// BenchEngine, as the callback in InstallLink does.
Context* AsContext(BenchEngine* e) { return reinterpret_cast<Context*>(e); }

// The callback reads the scene pointer at each call, so installing the link before the manager is
// created still works.
void InstallLink() {
  ContextLink link;
  link.sceneManager = [](Context* c) -> SceneManager* { return reinterpret_cast<BenchEngine*>(c)->scene; };
  SetContextLink(link);
}

// The axis must have unit length for the quaternion to be a unit one. An angle of 0.2 about z
// gives roughly (0, 0, 0.0998, 0.995).
Quat AxisAngle(const Vec3& axis, float angle) {
  const float s = std::sin(angle * 0.5f);
  return Quat(axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f));
}

constexpr int kEntities = 100;
constexpr int kJoints = 70;
constexpr int kTargets = 64;
constexpr int kKeys = 30;

// One avatar: a 70-joint skeleton (a spine of 10 with six 10-joint limbs),
// a skinned mesh with 64 morph targets and eight morph rules, and a looping
// clip that rotates every joint and drives every weight.
struct Avatar {
  std::unique_ptr<Entity> entity;
  std::unique_ptr<Entity> animationHolder;
};

Avatar BuildAvatar(Context* ctx, int index) {
  Avatar a;
  a.entity = std::make_unique<Entity>(ctx, "avatar" + std::to_string(index));
  auto skin = std::make_shared<SkeletalMeshComponent>(ctx);
  a.entity->SetComponent(skin);
  std::vector<std::shared_ptr<SceneComponent>> joints;
  std::vector<Mat4> inverseBind;
  auto hips = std::make_shared<SceneComponent>(ctx);
  a.entity->GetRoot()->AddChild(hips);
  std::shared_ptr<SceneComponent> parent = hips;
  joints.push_back(hips);
  for (int i = 1; i < kJoints; ++i) {
    auto joint = std::make_shared<SceneComponent>(ctx);
    joint->SetTranslation(Vec3(0.0f, 0.1f, 0.0f));
    // Every tenth joint starts a new limb from the spine's top.
    if (i % 10 == 0) parent = joints[9];
    // Joints 1 to 9 continue the chain from the hips. Joint 10 hangs from joint 9 and 11 from 10,
    // until joint 20 goes back to joint 9.
    parent->AddChild(joint);
    joints.push_back(joint);
    parent = joint;
  }
  // The matrices are taken in the rest pose, before any clip moves the joints, and in the same
  // order as the joints list, which the skin pairs by index.
  for (auto& j : joints) inverseBind.push_back(j->GetWorldInverseMatrix());
  skin->SetInverseBindMatrices(inverseBind);
  skin->SetJoints(joints);

  auto mesh = std::make_shared<Mesh>(nullptr, nullptr);
  MorphTargetData& morph = mesh->GetMorphTargetBuffer();
  morph.morphType = 1;
  for (int t = 0; t < kTargets; ++t) {
    morph.targetNames.push_back("target" + std::to_string(t));
    morph.weights.push_back(0.0f);
  }
  skin->GetMeshes().push_back(mesh);
  std::vector<MorphRule> rules;
  for (int r = 0; r < 8; ++r) {
    MorphRule rule;
    // Rule 0 targets target56 from target0 and target8, and rule 7 targets target63 from target7
    // and target15. Sources and results do not overlap, so no rule feeds another. The 56 is
    // kTargets minus the eight rules and must follow if either changes.
    rule.target = "target" + std::to_string(56 + r);
    rule.kind = BRX_MORPH_RULE_PRODUCT;
    rule.sources = {"target" + std::to_string(r), "target" + std::to_string(r + 8)};
    rules.push_back(rule);
  }
  skin->SetMorphRules(rules);

  auto anim = std::make_shared<AnimationComponent>(ctx);
  for (int j = 0; j < kJoints; ++j) {
    auto track = anim->AddTransformTrack();
    track->SetTarget(joints[static_cast<size_t>(j)]);
    for (int k = 0; k < kKeys; ++k) {
      auto key = track->AddKeyFrame();
      key->time = static_cast<float>(k) / 30.0f;
      // The angle stays within 0.2 radians, and each joint runs one key ahead of the joint before
      // it, so the joints do not all share one rotation.
      key->SetRotation(AxisAngle(Vec3(0, 0, 1), 0.2f * std::sin(0.3f * static_cast<float>(k + j))));
    }
  }
  auto morphTrack = anim->AddMorphTargetTrack();
  morphTrack->SetTarget(skin);
  for (int k = 0; k < kKeys; ++k) {
    auto key = morphTrack->AddKeyFrame();
    key->time = static_cast<float>(k) / 30.0f;
    // The weights stay between 0 and 1, one per target in the order of targetNames.
    for (int t = 0; t < kTargets; ++t) key->weights.push_back(0.5f + 0.5f * std::sin(0.1f * static_cast<float>(k + t)));
  }
  ClipState clip;
  // The clip ends on its last key, 29 / 30 of a second, so the loop has no stretch without keys.
  clip.end = static_cast<float>(kKeys - 1) / 30.0f;
  clip.loop = 1;
  clip.state = BRX_CLIP_PLAYING;
  anim->clips.push_back(clip);
  a.entity->AddComponent(anim);
  a.entity->AttachToScene();
  return a;
}

void BM_SceneUpdate100Avatars(benchmark::State& state) {
  InstallLink();
  BenchEngine engine;
  Context* ctx = AsContext(&engine);
  auto scene = std::make_unique<SceneManager>(ctx);
  engine.scene = scene.get();
  std::vector<Avatar> avatars;
  for (int i = 0; i < kEntities; ++i) avatars.push_back(BuildAvatar(ctx, i));
  // Three untimed updates keep the work of the first frames out of the measurement.
  for (int i = 0; i < 3; ++i) scene->Update(1.0f / 60.0f);
  for (auto _ : state) {
    const uint32_t err = scene->Update(1.0f / 60.0f);
    benchmark::DoNotOptimize(err);
  }
  state.counters["draw_items"] = static_cast<double>(scene->GetDrawItems().size());
  // The avatars go while the manager is alive and still reachable through the link; clearing
  // engine.scene first would leave their destructors with a null manager.
  avatars.clear();
  engine.scene = nullptr;
}
BENCHMARK(BM_SceneUpdate100Avatars)->Unit(benchmark::kMicrosecond);

void BM_SpringStep30Bones(benchmark::State& state) {
  InstallLink();
  BenchEngine engine;
  Context* ctx = AsContext(&engine);
  auto scene = std::make_unique<SceneManager>(ctx);
  engine.scene = scene.get();
  auto head = std::make_shared<SceneComponent>(ctx);
  SpringSkeletonComponent spring(ctx, "hair");
  std::shared_ptr<SceneComponent> parent = head;
  for (int i = 0; i < 30; ++i) {
    auto bone = std::make_shared<SceneComponent>(ctx);
    bone->SetTranslation(Vec3(0.0f, -0.05f, 0.01f));
    parent->AddChild(bone);
    spring.AddSpringBone("b" + std::to_string(i), bone, i == 0 ? 1 : 0, 4.0f, 0.8f);
    parent = bone;
  }
  // 29 springs join neighbouring bones, b0 to b1 up to b28 to b29; the bound keeps i + 1 within
  // the 30 names.
  for (int i = 0; i + 1 < 30; ++i)
    spring.AddDistanceSpring("b" + std::to_string(i), "b" + std::to_string(i + 1), 60.0f);
  SpringCollider collider;
  collider.bone = head;
  collider.offset = Vec3(0.0f, -0.3f, -0.1f);
  collider.radius = 0.15f;
  spring.AddCollider(collider);
  spring.root = head;
  spring.gravity = Vec3(0.0f, -9.8f, 0.0f);
  // The reset is requested after bones, springs and collider are in place, and the zero-length
  // step that follows runs outside the timed loop.
  spring.resetRequest = 1;
  spring.Update(0.0f);
  float sway = 0.0f;
  for (auto _ : state) {
    // The head swings 0.05 to either side, once in about 63 steps, so the chain is driven
    // throughout and does not come to rest.
    sway += 0.1f;
    head->SetTranslation(Vec3(0.05f * std::sin(sway), 0.0f, 0.0f));
    spring.Update(1.0f / 60.0f);
    benchmark::DoNotOptimize(spring.GetBones().back().P);
  }
  engine.scene = nullptr;
}
BENCHMARK(BM_SpringStep30Bones)->Unit(benchmark::kMicrosecond);

}  // namespace
