// test-labels: gpu
// The order of the scene pass, taken from a whole frame: distances are
// measured from where the active camera really is.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/components/camera_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/effect/forward_shading_renderer.h"
#include "engine/kernel/context.h"
#include "engine/math/transform.h"
#include "engine/scene_manager/scene_manager.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

using testing::EffectGpuTest;

class SceneDrawOrder : public EffectGpuTest {
 protected:
  void SetUp() override {
    EffectGpuTest::SetUp();
    if (!rc_) return;
    color_ = MakeTarget(8, 8);
    depth_ = MakeTexture(8, 8, PIXEL_FORMAT_D32_FLOAT, nullptr, USAGE_RENDER_TARGET);
    rc_->SetScreenFrameBuffer(MakeFrameBuffer(color_, depth_));
    context_->SetViewport(0, 8ull | (8ull << 32));
  }
  void TearDown() override {
    if (root_ && context_) context_->GetSceneManager()->GetRoot()->RemoveChild(root_);
    root_.reset();
    EffectGpuTest::TearDown();
  }

  std::shared_ptr<Texture> color_, depth_;
  std::shared_ptr<SceneComponent> root_;
};

// The camera hangs below a node of non-uniform scale, so its world transform
// is a plain matrix whose translation row is the only true position: local
// (1, 0, 0) under a scale of (10, 1, 1) puts it at (10, 0, 0).
TEST_F(SceneDrawOrder, OpaqueMeshesSortByTheCameraWorldMatrixPosition) {
  root_ = std::make_shared<SceneComponent>(context_.get());
  root_->SetScale(Vec3(10, 1, 1));
  auto camera = std::make_shared<CameraComponent>(context_.get());
  camera->SetPerspective(1.0f, 1.0f, 0.1f, 100.0f);
  camera->SetTranslation(Vec3(1, 0, 0));
  root_->AddChild(camera);
  ASSERT_EQ(camera->GetWorldTransform().GetState(), static_cast<uint32_t>(Transform::kStateMatrixOnly));
  const Vec3 at = camera->GetWorldPosition();
  EXPECT_FLOAT_EQ(at.x, 10.0f);

  // The boxes are in the component's space, under the same scale: mesh 0 is
  // centred at world (0, 0, 0), 10 from the camera, mesh 1 at (110, 0, 0),
  // 100 away. Mesh 0 is drawn first.
  auto component = std::make_shared<MeshComponent>(context_.get());
  for (float x : {0.0f, 11.0f}) {
    auto mesh = rc_->CreateMesh();
    mesh->SetBoundingBox(AABBox(Vec3(x - 0.5f, -0.5f, -0.5f), Vec3(x + 0.5f, 0.5f, 0.5f)));
    component->GetMeshes().push_back(mesh);
  }
  root_->AddChild(component);
  context_->GetSceneManager()->GetRoot()->AddChild(root_);

  ASSERT_EQ(context_->BeginFrame(), 0u);
  ASSERT_EQ(context_->Update(), 0u);
  ASSERT_EQ(context_->GetSceneManager()->GetActiveCamera(), camera.get());
  ASSERT_EQ(context_->Render(), 0u);
  ASSERT_EQ(context_->EndFrame(), 0u);

  std::vector<uint32_t> order;
  for (const DrawItem& item : context_->GetForwardRenderer()->GetDrawList()) order.push_back(item.meshIndex);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1}));
}

// Under a mirrored, non-uniformly scaled and moved model node, distances are
// those of the box centres in world space. Compared in model space the
// order of each pair would be the other way round.
TEST_F(SceneDrawOrder, MeshesSortByTheirWorldSpaceBoxCentres) {
  root_ = std::make_shared<SceneComponent>(context_.get());
  root_->SetScale(Vec3(-1, 4, 1));
  root_->SetTranslation(Vec3(2, 0, 0));
  auto camera = std::make_shared<CameraComponent>(context_.get());
  camera->SetPerspective(1.0f, 1.0f, 0.1f, 100.0f);
  context_->GetSceneManager()->GetRoot()->AddChild(camera);

  // Model centres (1, 0, 0) and (0, 0.5, 0) land at world (1, 0, 0), 1 from
  // the camera, and (2, 2, 0), 2.83 away.
  struct Box {
    Vec3 centre;
    bool blended;
  };
  const Box boxes[] = {
      {Vec3(1, 0, 0), false}, {Vec3(0, 0.5f, 0), false}, {Vec3(0, 0.5f, 0), true}, {Vec3(1, 0, 0), true}};
  auto component = std::make_shared<MeshComponent>(context_.get());
  for (const Box& b : boxes) {
    auto mesh = rc_->CreateMesh();
    mesh->SetBoundingBox(AABBox(b.centre - Vec3(0.1f, 0.1f, 0.1f), b.centre + Vec3(0.1f, 0.1f, 0.1f)));
    if (b.blended) {
      auto material = std::make_shared<Material>();
      material->alphaMode = 2;
      mesh->SetMaterial(material);
    }
    component->GetMeshes().push_back(mesh);
  }
  root_->AddChild(component);
  context_->GetSceneManager()->GetRoot()->AddChild(root_);

  ASSERT_EQ(context_->BeginFrame(), 0u);
  ASSERT_EQ(context_->Update(), 0u);
  ASSERT_EQ(context_->Render(), 0u);
  ASSERT_EQ(context_->EndFrame(), 0u);
  context_->GetSceneManager()->GetRoot()->RemoveChild(camera);

  std::vector<uint32_t> order;
  for (const DrawItem& item : context_->GetForwardRenderer()->GetDrawList()) order.push_back(item.meshIndex);
  // Opaque nearest first, then blended farthest first.
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace brx
