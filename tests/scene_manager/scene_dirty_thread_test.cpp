// test-labels: threads
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/entity.h"
#include "engine/components/mesh_component.h"
#include "engine/scene_manager/scene_manager.h"
#include "tests/components/scene_test_util.h"

namespace brx {
namespace {

// A model being loaded is built on a worker while the rendering thread keeps
// updating the attached scene; the worker's changes raise the scene's dirty
// flag and the model is attached on the rendering thread afterwards.
TEST(SceneDirtyFlag, WorkerBuildsADetachedModelWhileTheSceneUpdates) {
  test::InstallTestLink();
  test::TestEngine engine;
  SceneManager scene(test::AsContext(&engine));
  engine.scene = &scene;
  Context* ctx = test::AsContext(&engine);

  Entity shown(ctx);
  shown.SetComponent(std::make_shared<MeshComponent>(ctx));
  ASSERT_EQ(shown.AttachToScene(), 0u);

  std::unique_ptr<Entity> loaded;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto entity = std::make_unique<Entity>(ctx, "model");
    std::shared_ptr<SceneComponent> parent = entity->GetRoot();
    for (int i = 0; i < 200; ++i) {
      auto node = std::make_shared<SceneComponent>(ctx);
      node->SetTranslation(Vec3(0, 1, 0));
      parent->AddChild(node);
      parent = node;
    }
    loaded = std::move(entity);
    done.store(true, std::memory_order_release);
  });
  int frames = 0;
  while (!done.load(std::memory_order_acquire) || frames < 3) {
    ASSERT_EQ(scene.Update(0.016f), 0u);
    ++frames;
  }
  worker.join();
  ASSERT_EQ(loaded->AttachToScene(), 0u);
  ASSERT_EQ(scene.Update(0.016f), 0u);
  EXPECT_EQ(scene.GetEntities().size(), 2u);
  EXPECT_FALSE(scene.IsSceneDirty());
  loaded.reset();
  engine.scene = nullptr;
}

}  // namespace
}  // namespace brx
