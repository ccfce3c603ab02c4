/*
 * Checks how scene nodes pass transforms down a tree and how entities put their components into
 * that tree and into the scene. World transforms are cached and brought up to date on the next
 * read, so many tests read once to fill the caches, change an ancestor or a link, and read again.
 * The entity tests attach a root to the scene and call Update before looking at the entity and
 * mesh lists, because Update is what brings those lists in line with the tree. Parents, owners and
 * scene lists must agree after each change, including the destruction of an entity.
 */
#include <memory>

#include <gtest/gtest.h>

#include "engine/components/animation_component.h"
#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/util/error_code.h"
#include "tests/components/scene_test_util.h"

namespace brx {
namespace {

using test::AxisAngle;
using test::ExpectMatNear;
using test::ExpectVecNear;
using test::SceneTest;

class HierarchyTest : public SceneTest {};

TEST_F(HierarchyTest, ChildWorldFollowsParentMoveOnNextRead) {
  auto parent = std::make_shared<SceneComponent>(ctx());
  auto child = std::make_shared<SceneComponent>(ctx());
  parent->AddChild(child);
  child->SetTranslation(Vec3(0, 1, 0));
  ExpectVecNear(child->GetWorldPosition(), Vec3(0, 1, 0));
  // The read above cleared the dirty state left by the child's own SetTranslation. Without this
  // check the flag expected below could be a leftover and would say nothing about the parent's
  // move.
  ASSERT_FALSE(child->IsWorldDirty());

  parent->SetTranslation(Vec3(5, 0, 0));
  EXPECT_TRUE(child->IsWorldDirty());
  ExpectVecNear(child->GetWorldPosition(), Vec3(5, 1, 0));
  // A grandchild that was read before its grandparent moved is stale too.
  auto grandchild = std::make_shared<SceneComponent>(ctx());
  child->AddChild(grandchild);
  ExpectVecNear(grandchild->GetWorldPosition(), Vec3(5, 1, 0));
  // A quarter turn about z sends (x, y) to (-y, x). The offset (0, 1, 0) below the parent becomes
  // (-1, 0, 0), and the parent's (5, 0, 0) added to it gives (4, 0, 0).
  parent->SetRotation(AxisAngle(Vec3(0, 0, 1), 3.14159265f / 2));
  ExpectVecNear(grandchild->GetWorldPosition(), Vec3(4, 0, 0));
}

TEST_F(HierarchyTest, AddChildTwiceAndCyclesChangeNothing) {
  auto a = std::make_shared<SceneComponent>(ctx());
  auto b = std::make_shared<SceneComponent>(ctx());
  a->AddChild(b);
  a->AddChild(b);
  EXPECT_EQ(a->GetChildCount(), 1u);
  scene->Update(0);
  scene->Update(0);  // the first one also made the default lights
  ASSERT_FALSE(scene->IsSceneDirty());
  a->AddChild(b);  // present: not even the scene is marked
  EXPECT_FALSE(scene->IsSceneDirty());
  b->AddChild(a);  // would make a its own ancestor
  b->AddChild(b);
  // Covers both refusals above: b took neither its own parent nor itself as a child.
  EXPECT_EQ(b->GetChildCount(), 0u);
  EXPECT_EQ(a->GetParent(), nullptr);
  a->RemoveChild(std::make_shared<SceneComponent>(ctx()));  // absent
  EXPECT_FALSE(scene->IsSceneDirty());
  // With one child the only valid index is 0, and an index equal to the count gives null.
  EXPECT_EQ(a->GetChild(1), nullptr);
  EXPECT_EQ(a->GetChild(0), b);
}

TEST_F(HierarchyTest, ReparentingMovesTheNodeAndRefreshesItsWorld) {
  auto a = std::make_shared<SceneComponent>(ctx());
  auto b = std::make_shared<SceneComponent>(ctx());
  auto child = std::make_shared<SceneComponent>(ctx());
  auto grandchild = std::make_shared<SceneComponent>(ctx());
  a->SetTranslation(Vec3(1, 0, 0));
  b->SetTranslation(Vec3(0, 0, 7));
  a->AddChild(child);
  child->AddChild(grandchild);
  // This read fills the cached worlds of the whole chain, so the reads after the move show that
  // they were refreshed and not just computed for the first time.
  ExpectVecNear(grandchild->GetWorldPosition(), Vec3(1, 0, 0));

  // Unlinking the child from a removes the very list slot the argument refers to, so AddChild
  // cannot rely on that reference once the child has left a.
  b->AddChild(a->GetChildren()[0]);  // a reference into a's own list
  EXPECT_EQ(a->GetChildCount(), 0u);
  ASSERT_EQ(b->GetChildCount(), 1u);
  EXPECT_EQ(child->GetParent(), b.get());
  ExpectVecNear(child->GetWorldPosition(), Vec3(0, 0, 7));
  // Staleness has to travel through the moved child to its own children: a's (1, 0, 0) is gone and
  // b's (0, 0, 7) is in.
  ExpectVecNear(grandchild->GetWorldPosition(), Vec3(0, 0, 7));

  // A removed node's world is its own local again.
  b->RemoveChild(child);
  ExpectVecNear(grandchild->GetWorldPosition(), Vec3(0, 0, 0));
}

TEST_F(HierarchyTest, SetWorldMatrixRoundTripsUnderATransformedParent) {
  auto parent = std::make_shared<SceneComponent>(ctx());
  auto child = std::make_shared<SceneComponent>(ctx());
  parent->AddChild(child);
  parent->SetTranslation(Vec3(1, 2, 3));
  parent->SetRotation(AxisAngle(Vec3(0, 1, 0), 0.7f));
  parent->SetScale(Vec3(2, 2, 2));

  const Mat4 wanted = Mat4ComposeTRS(AxisAngle(Vec3(1, 0, 0), 0.3f), Vec3(-4, 5, 6), Vec3(1, 1, 1));
  child->SetWorldMatrix(wanted);
  // Vectors are rows here, so world = local * parentWorld. Solving for the local matrix puts the
  // parent's inverse on the right; the other order would give a different matrix.
  ExpectMatNear(child->GetLocalMatrix(), Mat4Multiply(wanted, parent->GetWorldInverseMatrix()));
  ExpectMatNear(child->GetWorldMatrix(), wanted);
  ExpectMatNear(Mat4Multiply(child->GetWorldMatrix(), child->GetWorldInverseMatrix()), Mat4::Identity());
}

TEST_F(HierarchyTest, SetWorldRotationKeepsWorldPositionAndScale) {
  auto parent = std::make_shared<SceneComponent>(ctx());
  auto child = std::make_shared<SceneComponent>(ctx());
  parent->AddChild(child);
  parent->SetTranslation(Vec3(0, 3, 0));
  parent->SetRotation(AxisAngle(Vec3(0, 0, 1), 0.5f));
  child->SetTranslation(Vec3(1, 0, 0));
  child->SetScale(Vec3(3, 3, 3));
  // Taken before the rotation changes. The parent turns (1, 0, 0) by 0.5 about z and lifts it by
  // 3, which gives about (0.878, 3.479, 0).
  const Vec3 position = child->GetWorldPosition();

  const Quat q = AxisAngle(Vec3(0, 1, 0), 1.0f);
  child->SetWorldRotation(q);
  Vec3 s, t;
  Quat r;
  Mat4Decompose(&s, &r, &t, child->GetWorldMatrix());
  ExpectVecNear(t, position);
  ExpectVecNear(s, Vec3(3, 3, 3), 1e-3f);
  // q and -q are the same rotation, and the decomposition may return either one. The absolute dot
  // product is 1 for both.
  const float dot = std::fabs(r.x * q.x + r.y * q.y + r.z * q.z + r.w * q.w);
  EXPECT_NEAR(dot, 1.0f, 1e-4f);
}

TEST_F(HierarchyTest, ForwardCarriesScaleAndPositionUsesTheDrawnMatrix) {
  auto node = std::make_shared<SceneComponent>(ctx());
  node->SetScale(Vec3(1, 1, 2));
  // The forward vector is not normalised: a z scale of 2 gives a length of 2, so callers that need
  // a direction must normalise it themselves.
  EXPECT_NEAR(Vec3Length(node->GetWorldForward()), 2.0f, 1e-5f);

  // A non-uniform parent scale makes the world transform a plain matrix; the
  // position must still be the one that is drawn.
  auto parent = std::make_shared<SceneComponent>(ctx());
  auto child = std::make_shared<SceneComponent>(ctx());
  parent->AddChild(child);
  parent->SetScale(Vec3(1, 3, 1));
  parent->SetRotation(AxisAngle(Vec3(0, 0, 1), 0.4f));
  parent->SetTranslation(Vec3(2, 0, 0));
  child->SetTranslation(Vec3(0, 1, 0));
  // The parent has no parent of its own, so its local matrix is also its world matrix and one
  // product gives the child's full transform.
  const Mat4 drawn = Mat4Multiply(child->GetLocalMatrix(), parent->GetLocalMatrix());
  ExpectMatNear(child->GetWorldMatrix(), drawn);
  // Elements 12 to 14 hold the translation, as in test::Translation.
  ExpectVecNear(child->GetWorldPosition(), Vec3(drawn.m[12], drawn.m[13], drawn.m[14]));
}

TEST_F(HierarchyTest, CameraViewFollowsAncestorAndFirstWorldRead) {
  auto parent = std::make_shared<SceneComponent>(ctx());
  auto camera = std::make_shared<CameraComponent>(ctx());
  EXPECT_EQ(camera->GetName(), "CameraComponet");
  parent->AddChild(camera);
  camera->SetTranslation(Vec3(0, 0, -5));
  // The world cache is brought up to date by another reader first.
  (void)camera->GetWorldMatrix();
  // The view is the inverse of the camera's world matrix, so a camera at z = -5 gives a
  // translation of +5. The read above has already refreshed the world cache, so the view cannot
  // depend on the world still being dirty to know that it is stale.
  ExpectMatNear(camera->GetViewMatrix(), test::Translation(0, 0, 5));
  parent->SetTranslation(Vec3(1, 0, 0));
  (void)camera->GetWorldMatrix();
  ExpectMatNear(camera->GetViewMatrix(), test::Translation(-1, 0, 5));
  // Zero tolerance: a projection nobody has set is exactly the identity.
  ExpectMatNear(camera->GetProjectionMatrix(), Mat4::Identity(), 0.0f);
  EXPECT_NEAR(camera->GetExposure(), 1.0f / 38400.0f, 1e-9f);
}

class EntityTest : public SceneTest {};

TEST_F(EntityTest, SetComponentReplacesByTypeButKeepsPlainNodes) {
  Entity entity(ctx());
  EXPECT_EQ(entity.GetName(), "Entity");
  EXPECT_EQ(entity.GetRoot()->GetName(), "Entity");
  EXPECT_EQ(entity.GetRoot()->GetOwner(), &entity);

  auto light = CreateLight(ctx(), BRX_LIGHT_POINT, "l");
  auto first = std::make_shared<CameraComponent>(ctx());
  auto second = std::make_shared<CameraComponent>(ctx());
  auto plainA = std::make_shared<SceneComponent>(ctx());
  auto plainB = std::make_shared<SceneComponent>(ctx());
  entity.SetComponent(light);
  entity.SetComponent(first);
  entity.SetComponent(plainA);
  entity.SetComponent(plainB);
  EXPECT_EQ(entity.GetComponent(BRX_COMPONENT_CAMERA), first.get());
  EXPECT_EQ(entity.GetComponent(0x100 | BRX_COMPONENT_CAMERA), first.get());  // low byte only
  // The second camera has the same type as the first and pushes it out, which must also clear the
  // first one's parent and owner.
  entity.SetComponent(second);
  EXPECT_EQ(entity.GetComponent(BRX_COMPONENT_CAMERA), second.get());
  EXPECT_EQ(first->GetParent(), nullptr);
  EXPECT_EQ(first->GetOwner(), nullptr);
  // The light, the second camera and the two plain nodes make four. Plain nodes do not replace
  // each other, and the root's children match the component list.
  EXPECT_EQ(entity.GetComponents().size(), 4u);
  EXPECT_EQ(entity.GetRoot()->GetChildCount(), 4u);
  EXPECT_EQ(entity.GetComponent(BRX_COMPONENT_MESH), nullptr);
  EXPECT_EQ(second->GetOwner(), &entity);
  EXPECT_EQ(plainA->GetParent(), entity.GetRoot().get());
}

TEST_F(EntityTest, AttachDetachAndMissingScene) {
  Entity entity(ctx(), "model");
  auto mesh = std::make_shared<MeshComponent>(ctx());
  entity.SetComponent(mesh);
  ASSERT_EQ(entity.AttachToScene(), 0u);
  EXPECT_EQ(entity.GetRoot()->GetParent(), scene->GetRoot().get());
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetEntities().size(), 1u);
  EXPECT_EQ(scene->GetMeshComponents().size(), 1u);

  ASSERT_EQ(entity.DetachFromScene(), 0u);
  EXPECT_EQ(entity.GetRoot()->GetParent(), nullptr);
  // The lists are looked at only after another Update, which drops the entity and its mesh.
  ASSERT_EQ(scene->Update(0.016f), 0u);
  EXPECT_TRUE(scene->GetEntities().empty());
  EXPECT_TRUE(scene->GetMeshComponents().empty());

  const uint32_t noRoot = MakeError(BRX_ERR_INVALID_ARG, src::kComponentsEntity, 99);
  // With a null context the test link has no scene manager to hand out, and attaching and
  // detaching both report this one code.
  Entity orphan(nullptr);
  EXPECT_EQ(orphan.AttachToScene(), noRoot);
  EXPECT_EQ(orphan.DetachFromScene(), noRoot);
}

// Counts its Update calls in an int owned by the test and returns a preset code, so a counter
// shared by several components shows how far the entity's loop got. The int must live as long as
// Update can be called.
class FailingComponent : public Component {
 public:
  FailingComponent(Context* c, uint32_t code, int* calls) : Component(c, "f", 20), code_(code), calls_(calls) {}
  uint32_t Update(float) override {
    ++*calls_;
    return code_;
  }
  uint32_t code_;
  int* calls_;
};

TEST_F(EntityTest, UpdateStopsAtFirstError) {
  Entity entity(ctx());
  int calls = 0;
  entity.AddComponent(std::make_shared<FailingComponent>(ctx(), 0, &calls));
  entity.AddComponent(std::make_shared<FailingComponent>(ctx(), 77, &calls));
  entity.AddComponent(std::make_shared<FailingComponent>(ctx(), 0, &calls));
  EXPECT_EQ(entity.Update(0.1f), 77u);
  // The first component returns 0, the second returns 77 and ends the loop, and the third is not
  // reached. AddComponent kept all three, although they are built alike.
  EXPECT_EQ(calls, 2);
}

TEST_F(EntityTest, DestroyedEntityLeavesNoDanglingPointers) {
  auto entity = std::make_unique<Entity>(ctx(), "gone");
  auto mesh = std::make_shared<MeshComponent>(ctx());
  auto animation = std::make_shared<AnimationComponent>(ctx());
  auto node = std::make_shared<SceneComponent>(ctx());
  entity->SetComponent(mesh);
  entity->AddComponent(animation);
  mesh->AddChild(node);
  // This node sits below the mesh but was not added as a component, so clearing its owner takes a
  // walk through the tree and not just through the component list.
  node->SetOwner(entity.get());
  // Keeps the root alive past the entity, so that its cleared links can be read below.
  std::shared_ptr<SceneComponent> root = entity->GetRoot();
  ASSERT_EQ(entity->AttachToScene(), 0u);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetEntities().size(), 1u);

  entity.reset();
  EXPECT_EQ(mesh->GetOwner(), nullptr);
  EXPECT_EQ(animation->GetOwner(), nullptr);
  EXPECT_EQ(node->GetOwner(), nullptr);
  EXPECT_EQ(root->GetOwner(), nullptr);
  EXPECT_EQ(root->GetParent(), nullptr);
  EXPECT_EQ(scene->GetRoot()->GetChildCount(), 0u);
  // Under AddressSanitizer this catches any use of the freed entity.
  ASSERT_EQ(scene->Update(0.016f), 0u);
  EXPECT_TRUE(scene->GetEntities().empty());
  EXPECT_TRUE(scene->GetDrawItems().empty());
}

TEST_F(EntityTest, DestroyedEntityWhoseNodesHangUnderAnotherIsDroppedFromTheScene) {
  // A merged model: its mesh hangs under the target's tree, its own root is
  // never attached.
  Entity target(ctx(), "target");
  ASSERT_EQ(target.AttachToScene(), 0u);
  auto merged = std::make_unique<Entity>(ctx(), "merged");
  auto mesh = std::make_shared<MeshComponent>(ctx());
  merged->SetComponent(mesh);
  // The mesh moves to the target's tree but still belongs to the merged entity, which is how the
  // scene comes to list two entities with only one root attached.
  target.GetRoot()->AddChild(mesh);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetEntities().size(), 2u);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  // The scene must be clean here, so that only the destruction below can make it gather its lists
  // again. Otherwise the next Update could keep the freed pointer.
  ASSERT_FALSE(scene->IsSceneDirty());

  merged.reset();
  EXPECT_EQ(mesh->GetOwner(), nullptr);
  ASSERT_EQ(scene->Update(0.016f), 0u);  // must not touch the freed entity
  ASSERT_EQ(scene->GetEntities().size(), 1u);
  EXPECT_EQ(scene->GetEntities()[0], &target);
  // The mesh outlives its entity, since the target's tree still holds it, and it stays in the
  // scene's list without an owner.
  EXPECT_EQ(scene->GetMeshComponents().size(), 1u);
}

TEST_F(EntityTest, AttachingAnEntityRootThatHasAnotherParentMovesIt) {
  Entity entity(ctx());
  auto holder = std::make_shared<SceneComponent>(ctx());
  holder->AddChild(entity.GetRoot());
  ASSERT_EQ(entity.AttachToScene(), 0u);
  // A node has one parent at a time, so attaching takes the root out of the holder's list.
  EXPECT_EQ(holder->GetChildCount(), 0u);
  EXPECT_EQ(scene->GetRoot()->GetChildCount(), 1u);
}

}  // namespace
}  // namespace brx
