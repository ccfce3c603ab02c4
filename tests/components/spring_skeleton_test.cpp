#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "engine/components/scene_component.h"
#include "engine/components/spring_skeleton_component.h"
#include "engine/math/mat3.h"
#include "engine/math/mat4.h"
#include "tests/components/scene_test_util.h"
#include "tests/support/allocation_hook.h"

namespace brx {
namespace {

using test::ExpectMatNear;
using test::ExpectVecNear;
using test::SceneTest;

bool FiniteMatrix(const Mat4& m) {
  for (float v : m.m) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

Mat3 Transposed(const Mat3& a) {
  Mat3 t;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) t.m[3 * r + c] = a.m[3 * c + r];
  }
  return t;
}

float RotationAngle(const Quat& q) { return 2.0f * std::acos(std::fmin(1.0f, std::fabs(q.w))); }

// A root node (not simulated) with a hanging chain of `count` bones, one
// unit apart along -Y.
class SpringTest : public SceneTest {
 protected:
  void Build(int count, int32_t pinFirst, float rest, float damping) {
    root = std::make_shared<SceneComponent>(ctx());
    root->SetTranslation(Vec3(0, 10, 0));
    spring = std::make_unique<SpringSkeletonComponent>(ctx(), "hair");
    std::shared_ptr<SceneComponent> parent = root;
    for (int i = 0; i < count; ++i) {
      auto bone = std::make_shared<SceneComponent>(ctx());
      bone->SetTranslation(Vec3(0, -1, 0));
      parent->AddChild(bone);
      nodes.push_back(bone);
      spring->AddSpringBone("b" + std::to_string(i), bone, i == 0 ? pinFirst : 0, rest, damping);
      parent = bone;
    }
    for (int i = 0; i + 1 < count; ++i) {
      spring->AddDistanceSpring("b" + std::to_string(i), "b" + std::to_string(i + 1), 50.0f);
    }
    spring->root = root;
    spring->resetRequest = 1;
  }

  std::shared_ptr<SceneComponent> root;
  std::unique_ptr<SpringSkeletonComponent> spring;
  std::vector<std::shared_ptr<SceneComponent>> nodes;
};

TEST_F(SpringTest, ChainAtRestStaysAtRest) {
  Build(4, 1, 2.0f, 0.5f);
  ASSERT_EQ(spring->GetSprings().size(), 3u);
  const Mat4 rootBefore = root->GetLocalMatrix();
  for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(spring->Update(0.016f), 0u);
  ExpectMatNear(root->GetLocalMatrix(), rootBefore, 1e-5f);
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectVecNear(nodes[i]->GetWorldPosition(), Vec3(0, 9.0f - static_cast<float>(i), 0), 1e-4f);
  }
}

TEST_F(SpringTest, FirstUpdateAfterResetOnlyResets) {
  Build(2, 0, 0.0f, 0.0f);
  spring->gravity = Vec3(0, -9.8f, 0);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  for (const SpringBone& bone : spring->GetBones()) {
    ExpectVecNear(bone.P, bone.A, 0.0f);
    ExpectVecNear(bone.V, Vec3(), 0.0f);
  }
  ExpectVecNear(nodes[1]->GetWorldPosition(), Vec3(0, 8, 0), 1e-5f);
}

TEST_F(SpringTest, FreeFallMatchesSemiImplicitEuler) {
  Build(1, 0, 0.0f, 0.0f);
  spring->gravity = Vec3(0, -9.8f, 0);
  ASSERT_EQ(spring->Update(0.016f), 0u);  // reset
  ASSERT_EQ(spring->Update(0.016f), 0u);
  // v_k = k·g·h, so the drop after n steps is g·h²·n(n+1)/2.
  const double n = 256, h = 1.5 / 256, drop = 9.8 * h * h * n * (n + 1) / 2;
  const SpringBone& bone = spring->GetBones()[0];
  EXPECT_NEAR(bone.A.y - bone.P.y, drop, drop * 1e-4);
  EXPECT_NEAR(bone.V.y, -9.8 * 1.5, 1e-3);
  // The node is put exactly on its particle (the chain stretches).
  ExpectVecNear(nodes[0]->GetWorldPosition(), bone.P, 1e-3f);
}

TEST_F(SpringTest, PinnedParticleSitsOnItsAnchorAndIsNotApplied) {
  Build(1, 1, 0.0f, 0.0f);
  spring->gravity = Vec3(3, -9.8f, 0);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  root->SetTranslation(Vec3(2, 10, 0));  // the anchor moves with the skeleton
  ASSERT_EQ(spring->Update(0.016f), 0u);
  const SpringBone& bone = spring->GetBones()[0];
  ExpectVecNear(bone.P, Vec3(2, 9, 0), 1e-5f);
  ExpectVecNear(bone.P, bone.A, 0.0f);
  EXPECT_NEAR(RotationAngle(root->GetLocalTransform().rotation), 0.0f, 1e-6f);
  ExpectVecNear(nodes[0]->GetLocalTransform().translation, Vec3(0, -1, 0), 0.0f);
}

TEST_F(SpringTest, ColliderPushesToItsRadius) {
  Build(1, 0, 0.0f, 0.0f);
  auto head = std::make_shared<SceneComponent>(ctx());
  head->SetTranslation(Vec3(0, 8.5f, 0));
  SpringCollider collider;
  collider.bone = head;
  collider.radius = 1.0f;
  spring->AddCollider(collider);
  SpringCollider orphan;
  orphan.radius = 5.0f;
  spring->AddCollider(orphan);  // no bone: ignored
  ASSERT_EQ(spring->GetColliders().size(), 1u);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  EXPECT_NEAR(Vec3Length(spring->GetBones()[0].P - Vec3(0, 8.5f, 0)), 1.0f, 1e-5f);

  // A particle exactly on the centre has no direction to be pushed along.
  head->SetTranslation(Vec3(0, 9, 0));
  spring->resetRequest = 1;
  ASSERT_EQ(spring->Update(0.016f), 0u);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  ExpectVecNear(spring->GetBones()[0].P, Vec3(0, 9, 0), 1e-5f);
}

TEST_F(SpringTest, DivergingSimulationResetsInsteadOfWritingNaN) {
  Build(3, 0, 1e30f, 0.0f);
  spring->gravity = Vec3(0, -9.8f, 0);
  spring->GetBones()[2].restCoefficient = 1e30f;
  ASSERT_EQ(spring->Update(0.016f), 0u);
  // Push the particles off their anchors so the stiff pull overshoots.
  for (SpringBone& bone : spring->GetBones()) bone.P += Vec3(0.5f, 0, 0);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  EXPECT_TRUE(FiniteMatrix(root->GetWorldMatrix()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(FiniteMatrix(nodes[i]->GetWorldMatrix()));
    ExpectVecNear(nodes[i]->GetLocalTransform().translation, Vec3(0, -1, 0), 0.0f);
    const SpringBone& bone = spring->GetBones()[i];
    EXPECT_TRUE(std::isfinite(bone.P.x) && std::isfinite(bone.V.x));
  }
}

TEST_F(SpringTest, TurnsDoNotCompoundAndDisablingRestoresEveryTurnedNode) {
  Build(1, 0, 5.0f, 1.0f);
  spring->gravity = Vec3(5, 0, 0);  // equilibrium offset m·g/k = 0.5 sideways
  const Transform rest = root->GetLocalTransform();
  for (int frame = 0; frame < 40; ++frame) ASSERT_EQ(spring->Update(0.016f), 0u);
  const float angle = RotationAngle(root->GetLocalTransform().rotation);
  EXPECT_NEAR(angle, std::atan2(0.5f, 1.0f), 0.01f);
  ASSERT_EQ(spring->Update(0.016f), 0u);
  EXPECT_NEAR(RotationAngle(root->GetLocalTransform().rotation), angle, 1e-3f);

  spring->disabled = 1;
  ASSERT_EQ(spring->Update(0.016f), 0u);
  ExpectMatNear(root->GetLocalMatrix(), rest.GetMatrix(), 0.0f);
  ExpectVecNear(nodes[0]->GetLocalTransform().translation, Vec3(0, -1, 0), 0.0f);
}

TEST_F(SpringTest, TurnedNodeSetByADriverKeepsTheDriversValue) {
  Build(1, 0, 5.0f, 1.0f);
  spring->gravity = Vec3(5, 0, 0);
  for (int frame = 0; frame < 5; ++frame) ASSERT_EQ(spring->Update(0.016f), 0u);
  const Quat driven(0, 0, 0.38268343f, 0.9238795f);
  root->SetRotation(driven);  // e.g. a clip that animates the root
  spring->disabled = 1;
  ASSERT_EQ(spring->Update(0.016f), 0u);
  EXPECT_EQ(root->GetLocalTransform().rotation.z, driven.z);
}

// A clip-driven node whose child is a spring bone, under an ancestor of
// non-uniform scale: its turned local matrix is sheared. Each frame the
// clip's rotation must be what the turn starts from, and the turn itself
// must stay a pure rotation in world space: the node's world matrix is the
// clip's pose under the ancestor followed by a rotation.
TEST_F(SpringTest, ClipDrivenNodeUnderNonUniformScaleKeepsTheClipsRotation) {
  auto ancestor = std::make_shared<SceneComponent>(ctx());
  ancestor->SetScale(Vec3(1, 3, 0.5f));
  ancestor->SetRotation(test::AxisAngle(Vec3(1, 0, 0), 0.3f));
  ancestor->SetTranslation(Vec3(0, 10, 0));
  auto driven = std::make_shared<SceneComponent>(ctx());
  ancestor->AddChild(driven);
  auto tip = std::make_shared<SceneComponent>(ctx());
  tip->SetTranslation(Vec3(0, -1, 0));
  driven->AddChild(tip);
  spring = std::make_unique<SpringSkeletonComponent>(ctx(), "hair");
  spring->AddSpringBone("tip", tip, 0, 5.0f, 1.0f);
  spring->gravity = Vec3(5, 0, 2);
  spring->root = ancestor;
  spring->resetRequest = 1;

  float previousShear = 0.0f;
  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    // The clip holds still for eight frames, then turns about z.
    const Quat clip = test::AxisAngle(Vec3(0, 0, 1), frame < 8 ? 0.4f : 0.4f + 0.15f * float(frame - 7));
    driven->SetRotation(clip);
    ASSERT_EQ(spring->Update(0.016f), 0u);

    Transform posed;
    posed.SetRotation(clip);
    const Mat4 expectedPose = Mat4Multiply(posed.GetMatrix(), ancestor->GetWorldMatrix());
    const Mat3 turn = Mat3Multiply(Mat3Inverse(Mat3FromMat4(expectedPose)), Mat3FromMat4(driven->GetWorldMatrix()));
    const Mat3 gram = Mat3Multiply(turn, Transposed(turn));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(gram.m[i], (i % 4 == 0) ? 1.0f : 0.0f, 1e-3f) << i;
    EXPECT_NEAR(Mat3Determinant(turn), 1.0f, 1e-3f);
    ExpectVecNear(tip->GetWorldPosition(), spring->GetBones()[0].P, 1e-3f);

    // While the clip holds still the shear of the local matrix settles
    // instead of growing.
    const Mat4& local = driven->GetLocalMatrix();
    const float shear = local.m[0] * local.m[4] + local.m[1] * local.m[5] + local.m[2] * local.m[6];
    if (frame >= 4 && frame < 8) {
      EXPECT_NEAR(shear, previousShear, 0.02f);
    }
    previousShear = shear;
  }
}

TEST_F(SpringTest, UpdatesAfterTheFirstAllocateNothingAsMoreNodesTurn) {
  // Sideways gravity swings the chain further out frame by frame, so the
  // number of nodes a frame turns grows after the first frames.
  Build(12, 1, 0.5f, 0.5f);
  spring->gravity = Vec3(4, 0, 0);
  ASSERT_EQ(spring->Update(0.016f), 0u);  // reset: nothing turns yet
  brx::test_support::StartCountingAllocations();
  for (int frame = 0; frame < 20; ++frame) ASSERT_EQ(spring->Update(0.016f), 0u);
  EXPECT_EQ(brx::test_support::StopCountingAllocations(), 0u);
  // It did turn them: every bone below the pinned one hangs off vertical.
  for (size_t i = 1; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(nodes[i]->GetWorldPosition().x, 0.01f);
  }
}

TEST_F(SpringTest, SpringsNeedBothBones) {
  Build(2, 0, 0.0f, 0.0f);
  spring->AddDistanceSpring("b0", "nobody", 1.0f);
  spring->AddDistanceSpring("nobody", "b1", 1.0f);
  ASSERT_EQ(spring->GetSprings().size(), 1u);
  EXPECT_EQ(spring->GetSprings()[0].indexA, 0u);
  EXPECT_EQ(spring->GetSprings()[0].indexB, 1u);
  EXPECT_FLOAT_EQ(spring->GetSprings()[0].restLength, 1.0f);
}

}  // namespace
}  // namespace brx
