/*
 * Drives a SceneManager through attach, update and detach, and checks what it collects and the
 * bytes it writes for shaders. Tests build entities on the stack, attach them, call Update and
 * then read the lists, the light and camera blocks or the buffers. Attaching and detaching lead
 * the next Update to collect again, while a scene that nothing was attached to is marked dirty by
 * hand. The light tests compare whole 64-byte records. The remaining tests cover update order,
 * error propagation, traversal order, draw lists and joint palettes.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/animation_component.h"
#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/scene_manager/scene_manager.h"
#include "tests/components/scene_test_util.h"
#include "tests/support/light_record.h"

namespace brx {
namespace {

using test::ExpectVecNear;
using test::FakeRenderContext;
using test::RecordingBuffer;
using test::SceneTest;

using Record = test_support::LightRecord;
// Sixteen 4-byte fields fill the 64 bytes, so there is no padding and comparing records with
// memcmp is meaningful.
static_assert(sizeof(Record) == 64);

// An unused slot is all zero except for type -1, because type 0 already means an ambient light.
Record EmptyRecord() {
  Record r;
  std::memset(&r, 0, sizeof(r));
  r.type = -1;
  return r;
}

// Fills the block straight from the scene, without a render context, and reinterprets it as
// records. The copy needs kLightInfoSize to be no larger than kLightInfoCount * 64 bytes, or it
// would run past the vector.
std::vector<Record> Records(SceneManager& scene) {
  uint8_t block[kLightInfoSize];
  scene.FillLightBlock(block);
  std::vector<Record> out(kLightInfoCount);
  std::memcpy(out.data(), block, sizeof(block));
  return out;
}

// Compares bits, not values: 0.0f and -0.0f differ here, and the t1 fields count as well.
void ExpectSameBytes(const Record& a, const Record& b) { EXPECT_EQ(std::memcmp(&a, &b, sizeof(Record)), 0); }

class SceneManagerTest : public SceneTest {};

TEST_F(SceneManagerTest, ConstructedEmptyWithItsRoot) {
  EXPECT_EQ(scene->GetRoot()->GetName(), "Scene Manager");
  EXPECT_EQ(scene->GetRoot()->GetType(), BRX_COMPONENT_SCENE);
  EXPECT_FALSE(scene->IsSceneDirty());
  EXPECT_EQ(scene->GetActiveCamera(), nullptr);
  // Default lights do not exist until an Update finds a scene without lights, as the next test
  // shows.
  EXPECT_TRUE(scene->GetDefaultLights().empty());
}

TEST_F(SceneManagerTest, DefaultLightsFillTheLightBlockWhenTheSceneHasNone) {
  // Nothing is attached here to raise the flag, and a new scene starts clean, so the collection
  // that brings in the default lights is requested by hand.
  scene->MarkSceneDirty();
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetLights().size(), 3u);
  EXPECT_EQ(scene->GetLights()[0]->GetName(), "defualt light 0");
  EXPECT_EQ(scene->GetLights()[2]->GetName(), "defualt light 2");
  const std::vector<Record> records = Records(*scene);

  Record ambient = EmptyRecord();
  ambient.color[0] = ambient.color[1] = ambient.color[2] = 33.0f / 255.0f;
  ambient.type = 0;
  ambient.direction[2] = 1.0f;  // an untouched node looks along +Z
  ambient.falloffRadius = 10.0f;
  ambient.intensity = 0.0f;
  ExpectSameBytes(records[0], ambient);

  for (size_t i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const Record& r = records[i];
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.color[0], 1.0f);
    EXPECT_EQ(r.intensity, 0.5f);
    EXPECT_EQ(r.falloffRadius, 10.0f);
    EXPECT_NEAR(r.direction[0], 0.0f, 1e-6f);
    EXPECT_NEAR(r.direction[1], 0.0f, 1e-6f);
    // The two directional lights face opposite ways: record 1 along +Z and record 2 along -Z.
    EXPECT_NEAR(r.direction[2], i == 1 ? 1.0f : -1.0f, 1e-6f);
    const float length =
        std::sqrt(r.direction[0] * r.direction[0] + r.direction[1] * r.direction[1] + r.direction[2] * r.direction[2]);
    // This is nearly an exact check. The next float above 1 is about 1.19e-7 away and fails, so
    // only 1 itself or the float just below it passes.
    EXPECT_NEAR(length, 1.0f, 1e-7f);
    EXPECT_EQ(r.posWorld[0], 0.0f);
    EXPECT_EQ(r.inOutCutoff[0], 0.0f);
    EXPECT_EQ(r.t1[0], 0);
    EXPECT_EQ(r.t1[1], 0);
  }
  // Three lights occupy slots 0 to 2, so the other three must read as unused rather than hold
  // leftover bytes.
  for (size_t i = 3; i < 6; ++i) ExpectSameBytes(records[i], EmptyRecord());

  // A scene with a light of its own never uses them, though they exist.
  Entity entity(ctx());
  entity.SetComponent(CreateLight(ctx(), BRX_LIGHT_POINT, "own"));
  ASSERT_EQ(entity.AttachToScene(), 0u);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetLights().size(), 1u);
  EXPECT_EQ(scene->GetDefaultLights().size(), 3u);
  // The entity's light takes slot 0. An empty slot 1 shows that the default lights are not
  // appended after it.
  EXPECT_EQ(Records(*scene)[1].type, -1);

  // Without lights again, the same three come back.
  ASSERT_EQ(entity.DetachFromScene(), 0u);
  // Keeps the address to prove that the existing default lights are reused, not built anew. The
  // pointer stays usable because the scene goes on holding them.
  const LightComponent* first = scene->GetDefaultLights()[0].get();
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetLights().size(), 3u);
  EXPECT_EQ(scene->GetLights()[0], first);
}

TEST_F(SceneManagerTest, OnlySixLightsAreWrittenInCollectionOrder) {
  Entity entity(ctx());
  std::vector<std::shared_ptr<LightComponent>> lights;
  // Eight lights exceed the six slots. Each gets its own range and x position, so a record in the
  // wrong slot would not match.
  for (int i = 0; i < 8; ++i) {
    // Plain nodes may hold lights; SetComponent keeps one light per entity.
    auto holder = std::make_shared<SceneComponent>(ctx());
    entity.SetComponent(holder);
    auto light = CreateLight(ctx(), i == 2 ? BRX_LIGHT_SPOT : BRX_LIGHT_POINT, "l");
    light->range = static_cast<float>(i + 1);
    light->color = Color(10, 20, 30, 255);
    light->SetIntensity(1, 2.0f);
    light->SetTranslation(Vec3(static_cast<float>(i), 0, 0));
    holder->AddChild(light);
    lights.push_back(light);
  }
  ASSERT_EQ(entity.AttachToScene(), 0u);
  // Moving the root after attaching checks that records hold world positions: light 3, at local
  // (3, 0, 0), must be written as (3, 5, 0).
  entity.GetRoot()->SetTranslation(Vec3(0, 5, 0));
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetLights().size(), 8u);
  const std::vector<Record> records = Records(*scene);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Record expected = EmptyRecord();
    expected.color[0] = 10 / 255.0f;
    expected.color[1] = 20 / 255.0f;
    expected.color[2] = 30 / 255.0f;
    expected.type = i == 2 ? 2 : 3;
    expected.direction[2] = 1.0f;
    expected.falloffRadius = static_cast<float>(i + 1);
    expected.posWorld[0] = static_cast<float>(i);
    expected.posWorld[1] = 5.0f;
    expected.intensity = 2.0f;
    if (i == 2) {
      // Cutoffs are stored as cosines of radians, here 54 and 67.5 degrees, giving about 0.588 and
      // 0.383. Only the spot light has them; the point lights keep zeros.
      expected.inOutCutoff[0] = std::cos(0.9424778f);
      expected.inOutCutoff[1] = std::cos(1.1780972f);
    }
    ExpectSameBytes(records[i], expected);
  }
}

TEST_F(SceneManagerTest, LightModeOneScalesByTheCameraExposure) {
  Entity lightEntity(ctx());
  auto light = CreateLight(ctx(), BRX_LIGHT_DIRECTIONAL, "sun");
  lightEntity.SetComponent(light);
  ASSERT_EQ(lightEntity.AttachToScene(), 0u);
  engine.lightMode = 1;
  ASSERT_EQ(scene->Update(0.016f), 0u);
  EXPECT_EQ(Records(*scene)[0].intensity, 1.0f);  // no camera: factor 1

  Entity cameraEntity(ctx());
  cameraEntity.SetComponent(std::make_shared<CameraComponent>(ctx()));
  ASSERT_EQ(cameraEntity.AttachToScene(), 0u);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  // The light's own intensity is 1, so the result is the exposure factor of a camera with default
  // settings.
  EXPECT_FLOAT_EQ(Records(*scene)[0].intensity, 3.125f);
  // The mode is read when the block is filled, so switching it takes effect without another
  // Update.
  engine.lightMode = 0;
  EXPECT_EQ(Records(*scene)[0].intensity, 1.0f);
}

TEST_F(SceneManagerTest, CameraBlockBytes) {
  uint8_t block[kCameraInfoSize];
  // The fill pattern makes a write visible: with no camera the call must return false and leave
  // the block as it was.
  std::memset(block, 0xAB, sizeof(block));
  EXPECT_FALSE(scene->FillCameraBlock(block));
  EXPECT_EQ(block[0], 0xAB);

  Entity entity(ctx());
  auto camera = std::make_shared<CameraComponent>(ctx());
  entity.SetComponent(camera);
  ASSERT_EQ(entity.AttachToScene(), 0u);
  entity.GetRoot()->SetTranslation(Vec3(1, 2, 0));
  camera->SetTranslation(Vec3(0, 0, 3));
  camera->SetPerspective(0.8f, 1.0f, 0.25f, 50.0f);
  for (int i = 0; i < 16; ++i) camera->backgroundMatrix.m[i] = static_cast<float>(i) + 0.5f;
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_TRUE(scene->FillCameraBlock(block));
  // The first four floats are the world position and a zero: root (1, 2, 0) plus camera (0, 0, 3)
  // gives (1, 2, 3). Near and far planes follow, then two zeros, and the background matrix starts
  // at float 8 in the order of m. Together they cover 96 bytes.
  float expected[24] = {1, 2, 3, 0, 0.25f, 50.0f, 0, 0};
  for (int i = 0; i < 16; ++i) expected[8 + i] = static_cast<float>(i) + 0.5f;
  EXPECT_EQ(std::memcmp(block, expected, sizeof(expected)), 0);
}

TEST_F(SceneManagerTest, BuffersAreCreatedOnceAndRefilled) {
  FakeRenderContext rc;
  engine.render = &rc;
  // Without a camera the camera buffer is created but left untouched.
  std::shared_ptr<RenderBuffer> camera = scene->GetCameraBuffer();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetSize(), kCameraInfoSize);
  EXPECT_EQ(static_cast<RecordingBuffer*>(camera.get())->updates, 0);

  scene->MarkSceneDirty();
  ASSERT_EQ(scene->Update(0.016f), 0u);
  std::shared_ptr<RenderBuffer> lights = scene->GetLightBuffer();
  ASSERT_NE(lights, nullptr);
  EXPECT_EQ(lights->GetSize(), kLightInfoSize);
  EXPECT_EQ(lights->GetUsage(), static_cast<uint32_t>(USAGE_CPU_WRITE));
  EXPECT_EQ(scene->GetLightBuffer(), lights);
  // One camera buffer and one light buffer: the second GetLightBuffer call returned the first
  // one's buffer.
  EXPECT_EQ(rc.constantBuffers, 2);
  uint8_t block[kLightInfoSize];
  scene->FillLightBlock(block);
  auto* recorded = static_cast<RecordingBuffer*>(lights.get());
  // Each of the two GetLightBuffer calls uploads once, even though the scene did not change
  // between them.
  EXPECT_EQ(recorded->updates, 2);
  EXPECT_EQ(std::memcmp(recorded->bytes.data(), block, kLightInfoSize), 0);
  // The fake context is local to this test while the engine belongs to the fixture, so the pointer
  // is cleared before the context goes away.
  engine.render = nullptr;
}

// Writes one morph weight from another when updated.
class RuleWitness : public Component {
 public:
  // Only counts its updates, in an int that the test owns and must keep alive while the component
  // can be updated. Type 20 serves as a component that is not an animation.
  RuleWitness(Context* c, int* calls) : Component(c, "w", 20), calls_(calls) {}
  uint32_t Update(float) override {
    ++*calls_;
    return 0;
  }
  int* calls_;
};

// Carries the animation type, so the scene runs it in the animation step. The unusual code 4242
// lets the test see that Update passes the error through unchanged.
class FailingAnimation : public Component {
 public:
  explicit FailingAnimation(Context* c) : Component(c, "bad", BRX_COMPONENT_ANIMATION) {}
  uint32_t Update(float) override { return 4242; }
};

TEST_F(SceneManagerTest, AnimationsRunBeforeEveryOtherComponent) {
  Entity entity(ctx());
  auto mesh = std::make_shared<MeshComponent>(ctx());
  auto data = std::make_shared<Mesh>(nullptr, nullptr);
  data->GetMorphTargetBuffer().morphType = 1;
  data->GetMorphTargetBuffer().targetNames = {"a", "b", "ab"};
  data->GetMorphTargetBuffer().weights = {0.0f, 0.5f, 0.0f};
  mesh->GetMeshes().push_back(data);
  MorphRule rule;
  rule.target = "ab";
  rule.kind = BRX_MORPH_RULE_PRODUCT;
  rule.sources = {"a", "b"};
  mesh->SetMorphRules({rule});
  entity.SetComponent(mesh);  // the mesh component comes first in the list

  auto anim = std::make_shared<AnimationComponent>(ctx());
  auto track = anim->AddMorphTargetTrack();
  track->SetTarget(mesh);
  // The track writes a = 0.8, b = 0.5 and ab = 0; the product rule then makes ab 0.8 * 0.5 = 0.4.
  // Were the mesh updated first, the track would overwrite ab with 0 afterwards.
  track->AddKeyFrame()->weights = {0.8f, 0.5f, 0.0f};
  ClipState clip;
  clip.end = 1;
  clip.state = BRX_CLIP_PLAYING;
  anim->clips.push_back(clip);
  entity.AddComponent(anim);
  ASSERT_EQ(entity.AttachToScene(), 0u);
  ASSERT_EQ(scene->Update(0.1f), 0u);
  EXPECT_FLOAT_EQ(data->GetMorphTargetBuffer().weights[2], 0.4f);
}

TEST_F(SceneManagerTest, AnAnimationErrorStopsTheFrameBeforeOtherComponents) {
  Entity first(ctx());
  Entity second(ctx());
  int calls = 0;
  // The witness sits in the entity attached first. In a single pass over entities it would run
  // before the failure, so a count of 0 proves that animations of all entities go first.
  first.AddComponent(std::make_shared<RuleWitness>(ctx(), &calls));
  second.AddComponent(std::make_shared<FailingAnimation>(ctx()));
  auto skin = std::make_shared<SkeletalMeshComponent>(ctx());
  auto joint = std::make_shared<SceneComponent>(ctx());
  skin->SetInverseBindMatrices({Mat4()});
  skin->SetJoints({joint});
  first.SetComponent(skin);
  ASSERT_EQ(first.AttachToScene(), 0u);
  ASSERT_EQ(second.AttachToScene(), 0u);
  EXPECT_EQ(scene->Update(0.016f), 4242u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(skin->GetJointMatrices().empty());  // palettes not refreshed either
  EXPECT_EQ(scene->GetEntities().size(), 2u);     // the lists stay as collected
}

TEST_F(SceneManagerTest, CollectionVisitsDepthFirstAndListsEachEntityOnce) {
  Entity a(ctx(), "a");
  Entity b(ctx(), "b");
  auto meshA = std::make_shared<MeshComponent>(ctx());
  meshA->GetMeshes().push_back(std::make_shared<Mesh>(nullptr, nullptr));
  meshA->GetMeshes().push_back(std::make_shared<Mesh>(nullptr, nullptr));
  a.SetComponent(meshA);
  auto plain = std::make_shared<SceneComponent>(ctx());
  a.SetComponent(plain);
  auto skinA = std::make_shared<SkeletalMeshComponent>(ctx());
  skinA->GetMeshes().push_back(std::make_shared<Mesh>(nullptr, nullptr));
  plain->AddChild(skinA);
  auto camA = std::make_shared<CameraComponent>(ctx());
  auto camB = std::make_shared<CameraComponent>(ctx());
  b.SetComponent(camB);
  plain->AddChild(camA);
  // A node of b placed under a's tree still names b.
  auto stray = std::make_shared<SceneComponent>(ctx());
  // The walk of a's tree meets b through this node before it reaches b's own tree, yet b must be
  // listed once and after a.
  stray->SetOwner(&b);
  plain->AddChild(stray);
  ASSERT_EQ(a.AttachToScene(), 0u);
  ASSERT_EQ(b.AttachToScene(), 0u);
  ASSERT_EQ(scene->Update(0.016f), 0u);

  ASSERT_EQ(scene->GetEntities().size(), 2u);
  EXPECT_EQ(scene->GetEntities()[0], &a);
  EXPECT_EQ(scene->GetEntities()[1], &b);
  ASSERT_EQ(scene->GetCameras().size(), 2u);
  // The first camera reached in the walk becomes active. camB joined its entity earlier, but a was
  // attached before b.
  EXPECT_EQ(scene->GetActiveCamera(), camA.get());
  ASSERT_EQ(scene->GetMeshComponents().size(), 2u);
  // There is one item per mesh, not per component: two from meshA and one from skinA.
  ASSERT_EQ(scene->GetDrawItems().size(), 3u);
  EXPECT_EQ(scene->GetDrawItems()[1].component, meshA.get());
  EXPECT_EQ(scene->GetDrawItems()[1].meshIndex, 1u);
  EXPECT_EQ(scene->GetDrawItems()[2].component, skinA.get());
  EXPECT_EQ(scene->GetCameraDrawLists().at(camA.get()).size(), 3u);

  // Once filled, a camera's list stays until the next collection.
  scene->BuildCameraDrawList(camA.get());
  // A rebuild that appended would give 6 items here.
  EXPECT_EQ(scene->GetCameraDrawLists().at(camA.get()).size(), 3u);
  a.DetachFromScene();
  ASSERT_EQ(scene->Update(0.016f), 0u);
  EXPECT_EQ(scene->GetActiveCamera(), camB.get());
  EXPECT_TRUE(scene->GetCameraDrawLists().at(camB.get()).empty());
  // The map is keyed by raw camera pointers, so the entry of a camera that left the scene must go
  // with it.
  EXPECT_EQ(scene->GetCameraDrawLists().count(camA.get()), 0u);
}

TEST_F(SceneManagerTest, NoCameraBuildsTheDrawListUnderTheNullKey) {
  Entity a(ctx());
  auto mesh = std::make_shared<MeshComponent>(ctx());
  mesh->GetMeshes().push_back(std::make_shared<Mesh>(nullptr, nullptr));
  a.SetComponent(mesh);
  ASSERT_EQ(a.AttachToScene(), 0u);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetCameraDrawLists().count(nullptr), 1u);
  EXPECT_EQ(scene->GetCameraDrawLists().at(nullptr).size(), 1u);
}

TEST_F(SceneManagerTest, UpdateRefreshesSkeletalPalettes) {
  Entity a(ctx());
  auto skin = std::make_shared<SkeletalMeshComponent>(ctx());
  auto joint = std::make_shared<SceneComponent>(ctx());
  a.SetComponent(skin);
  a.GetRoot()->AddChild(joint);
  skin->SetInverseBindMatrices({Mat4()});
  skin->SetJoints({joint});
  ASSERT_EQ(a.AttachToScene(), 0u);
  joint->SetTranslation(Vec3(0, 2, 0));
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(skin->GetJointMatrices().size(), 1u);
  // Element 13 is the Y translation of the matrix.
  EXPECT_EQ(skin->GetJointMatrices()[0].m[13], 2.0f);
  joint->SetTranslation(Vec3(0, 3, 0));
  // Nothing was attached or detached since the last frame, so this shows that palettes follow
  // moving joints without a new collection.
  ASSERT_EQ(scene->Update(0.016f), 0u);
  EXPECT_EQ(skin->GetJointMatrices()[0].m[13], 3.0f);
}

}  // namespace
}  // namespace brx
