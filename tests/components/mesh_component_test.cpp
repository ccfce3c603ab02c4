/*
 * Checks how mesh components prepare a draw: morph rules rewrite the meshes' weights, joints
 * become a palette, and BindRenderParams hands the resulting blocks to a shader variant. The
 * binding tests use a fake render context and a fake variant that keeps the bound buffers by name,
 * so the bytes meant for the shader can be read back. Matrices multiply row vectors, so products
 * read from left to right in the order they apply, and most are transposed when written to a
 * block. Scene state comes first in these tests: entities are attached and, where a camera
 * matters, the scene is updated before anything is bound.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/mesh_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/util/error_code.h"
#include "tests/components/scene_test_util.h"

namespace brx {
namespace {

using test::AxisAngle;
using test::ExpectMatNear;
using test::ExpectVecNear;
using test::FakeRenderContext;
using test::FakeVariant;
using test::RecordingBuffer;
using test::SceneTest;

// Makes a mesh with morph data but no vertices. Names and weights run in parallel, so a target's
// index in one is its index in the other.
std::shared_ptr<Mesh> MorphMesh(RenderContext* rc, const std::vector<std::string>& names,
                                const std::vector<float>& weights) {
  auto mesh = std::make_shared<Mesh>(nullptr, rc);
  MorphTargetData& data = mesh->GetMorphTargetBuffer();
  data.morphType = 1;
  data.targetNames = names;
  data.weights = weights;
  return mesh;
}

// The rule holds names only; SetMorphRules resolves them to indices against the component's
// meshes.
MorphRule Product(const std::string& target, const std::string& a, const std::string& b) {
  MorphRule r;
  r.target = target;
  r.kind = BRX_MORPH_RULE_PRODUCT;
  r.sources = {a, b};
  return r;
}

MorphRule Constant(const std::string& target, float value) {
  MorphRule r;
  r.target = target;
  r.kind = BRX_MORPH_RULE_CONSTANT;
  r.values = {value};
  return r;
}

// With w = 1 the translation applies. The result's w is dropped without a divide, which is right
// for affine matrices such as the joint palette's.
Vec3 TransformPoint(const Vec3& p, const Mat4& m) {
  const Vec4 v = Vec4Transform(m, Vec4(p.x, p.y, p.z, 1.0f));
  return Vec3(v.x, v.y, v.z);
}

class MeshComponentTest : public SceneTest {};

TEST_F(MeshComponentTest, MorphRulesProductsConstantsClampAndChain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MeshComponent component(ctx());
  component.SetMorphRules({Constant("a", 0.5f)});
  EXPECT_TRUE(component.GetMorphRules().empty());  // no mesh: not stored

  // The checks below use positions in this list: "p" is 0, "prod" 4, "chain" 7 and "cnan" 9.
  const std::vector<std::string> names = {"p", "q", "big", "one", "prod", "over", "neg", "chain", "nan", "cnan"};
  component.GetMeshes().push_back(MorphMesh(nullptr, names, {0.8f, 0.5f, 1.5f, 1.0f, 0, 0, 0.3f, 0, 0.7f, 0.7f}));
  // This mesh differs from the first only in the NaN at index 8, so one rule gives two results.
  component.GetMeshes().push_back(MorphMesh(nullptr, names, {0.8f, 0.5f, 1.5f, 1.0f, 0, 0, 0.3f, 0, nan, 0.7f}));
  MorphRule wrongSources = Product("q", "p", "p");
  wrongSources.sources.push_back("p");
  MorphRule unresolved = Constant("missing", 1.0f);
  // Rules run in list order and write into the weights they read, so "prod" becomes 0.8 * 0.5 =
  // 0.4 before "chain" takes 0.4 * 0.8 = 0.32. Results are clamped to the range 0 to 1.
  component.SetMorphRules({
      Product("prod", "p", "q"),                // 0.4
      Product("over", "big", "one"),            // 1.5 -> 1
      Constant("neg", -0.2f),                   // -> 0
      Product("chain", "prod", "p"),            // sees 0.4 from the first rule: 0.32
      Product("nan", "nan", "one"),             // NaN -> 0 on the second mesh
      Constant("cnan", nan),                    // -> 0
      wrongSources,                             // three sources: skipped
      unresolved, Product("p", "p", "nosuch"),  // one source dropped: skipped
  });
  // A rule that can't be resolved stays in the list with index -1, so later rules keep their
  // positions.
  EXPECT_EQ(component.GetMorphRules()[7].targetIndex, -1);
  EXPECT_EQ(component.GetMorphRules()[8].sourceIndices.size(), 1u);
  ASSERT_EQ(component.Update(0.016f), 0u);
  for (uint32_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    const auto& w = component.GetMesh(m)->GetMorphTargetBuffer().weights;
    EXPECT_FLOAT_EQ(w[4], 0.4f);
    EXPECT_EQ(w[5], 1.0f);
    EXPECT_EQ(w[6], 0.0f);
    EXPECT_FLOAT_EQ(w[7], 0.32f);
    // The weight started at 0.7, so the 0 shows that the NaN constant was written as 0 rather than
    // skipped.
    EXPECT_EQ(w[9], 0.0f);
    // "q" and "p" keep their values because the rules aimed at them don't have exactly two
    // sources.
    EXPECT_EQ(w[1], 0.5f);
    EXPECT_EQ(w[0], 0.8f);
  }
  EXPECT_FLOAT_EQ(component.GetMesh(0)->GetMorphTargetBuffer().weights[8], 0.7f);
  EXPECT_EQ(component.GetMesh(1)->GetMorphTargetBuffer().weights[8], 0.0f);

  // Indices beyond a shorter mesh's weights are skipped for that mesh.
  std::vector<float> shortWeights = {0.9f};
  // Only index 0 exists here, and the one rule aimed at it has a single source left, so nothing is
  // written.
  MeshComponent::ApplyMorphRules(component.GetMorphRules(), shortWeights);
  EXPECT_EQ(shortWeights[0], 0.9f);
}

TEST_F(MeshComponentTest, JointPaletteOfATwoJointChain) {
  // Bind pose: joint 0 at (0, 1, 0), joint 1 one unit above it. Posed: joint
  // 0 turned 90 degrees about +Z; the component sits at (5, 0, 0).
  auto joint0 = std::make_shared<SceneComponent>(ctx());
  auto joint1 = std::make_shared<SceneComponent>(ctx());
  joint0->AddChild(joint1);
  joint0->SetTranslation(Vec3(0, 1, 0));
  joint0->SetRotation(AxisAngle(Vec3(0, 0, 1), 3.14159265f / 2));
  joint1->SetTranslation(Vec3(0, 1, 0));
  SkeletalMeshComponent skin(ctx());
  EXPECT_EQ(skin.GetName(), "SkeletalMeshComponent");
  skin.SetTranslation(Vec3(5, 0, 0));
  // Each matrix undoes its joint's bind position in model space: joint 0 was bound at y = 1 and
  // joint 1 at y = 1 + 1 = 2.
  skin.SetInverseBindMatrices({test::Translation(0, -1, 0), test::Translation(0, -2, 0)});
  skin.SetJoints({joint0, joint1});
  // A palette entry is the inverse bind matrix, then the joint's world matrix, then the inverse of
  // the component's world matrix. It has to be rebuilt by this call after joints or matrices
  // change.
  skin.UpdateJointMatrices();
  ASSERT_EQ(skin.GetJointMatrices().size(), 2u);
  const Mat4& m0 = skin.GetJointMatrices()[0];
  const Mat4& m1 = skin.GetJointMatrices()[1];
  // A vertex bound at joint 1 swings with joint 0 to (-1, 1, 0) in world
  // space, which is (-6, 1, 0) in the component's space.
  ExpectVecNear(TransformPoint(Vec3(0, 2, 0), m0), Vec3(-6, 1, 0), 1e-4f);
  // A vertex lying on joint 0 doesn't move when the joint turns. It stays at (0, 1, 0) in world
  // space and only the component's offset of 5 is taken off.
  ExpectVecNear(TransformPoint(Vec3(0, 1, 0), m0), Vec3(-5, 1, 0), 1e-4f);
  // Through joint 1: y = 3 less the bind height 2 leaves 1, the joint's own offset makes it 2, the
  // quarter turn gives (-2, 0, 0), joint 0's position gives (-2, 1, 0), and taking off 5 gives
  // (-7, 1, 0).
  ExpectVecNear(TransformPoint(Vec3(0, 3, 0), m1), Vec3(-7, 1, 0), 1e-4f);
  ExpectMatNear(skin.GetUploadBlock()[0], Mat4Transpose(m0), 0.0f);
  ExpectMatNear(skin.GetUploadBlock()[1], Mat4Transpose(m1), 0.0f);
  const Mat4 zero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // Entries past the last joint are zero, not the identity.
  ExpectMatNear(skin.GetUploadBlock()[2], zero, 0.0f);

  // The identity override changes nothing.
  skin.overrideEnabled = 1;
  skin.UpdateJointMatrices();
  ExpectMatNear(skin.GetJointMatrices()[0], m0, 1e-6f);
  skin.overrideEnabled = 0;

  // More inverse-bind matrices than joints: only the joints that exist; a
  // null joint is the identity.
  skin.SetInverseBindMatrices({test::Translation(0, -1, 0), test::Translation(0, -2, 0), Mat4()});
  skin.SetJoints({joint0, nullptr});
  skin.UpdateJointMatrices();
  ASSERT_EQ(skin.GetJointMatrices().size(), 2u);
  // With the identity in place of the joint's world matrix, what remains is the inverse bind
  // followed by the inverse of the component's move to x = 5.
  ExpectMatNear(skin.GetJointMatrices()[1], Mat4Multiply(test::Translation(0, -2, 0), test::Translation(-5, 0, 0)));
  skin.SetJoint(5, joint1);  // out of range: ignored
  EXPECT_EQ(skin.GetJoint(5), nullptr);
  EXPECT_EQ(skin.GetJoint(1), nullptr);
}

TEST_F(MeshComponentTest, SkinUnderItsOwnJointIsReleasedWithTheModel) {
  // These outlive the block below and keep nothing alive, so they can tell whether the model's
  // parts were freed.
  std::weak_ptr<SceneComponent> watchJoint;
  std::weak_ptr<SkeletalMeshComponent> watchSkin;
  {
    Entity model(ctx());
    auto hips = std::make_shared<SceneComponent>(ctx());
    model.GetRoot()->AddChild(hips);
    auto skin = std::make_shared<SkeletalMeshComponent>(ctx());
    model.SetComponent(skin);
    hips->AddChild(skin);  // glTF may place the skinned node inside its skeleton
    skin->SetInverseBindMatrices({Mat4()});
    skin->SetJoints({hips});
    // The parent now owns the skin as a child while the skin refers back to it twice, as joint and
    // as skeleton root. If either reference were an owning one, the two would keep each other
    // alive.
    skin->skeletonRoot = hips;
    skin->UpdateJointMatrices();
    // The joint can still be reached while something else owns it.
    EXPECT_EQ(skin->GetJoint(0), hips);
    watchJoint = hips;
    watchSkin = skin;
  }
  EXPECT_TRUE(watchJoint.expired());
  EXPECT_TRUE(watchSkin.expired());
}

TEST_F(MeshComponentTest, PaletteStopsAt600AndDrawsRefuseMore) {
  FakeRenderContext rc;
  engine.render = &rc;
  engine.passState = 1;
  SkeletalMeshComponent skin(ctx());
  std::vector<std::shared_ptr<SceneComponent>> joints;
  for (int i = 0; i < 601; ++i) joints.push_back(std::make_shared<SceneComponent>(ctx()));
  skin.SetInverseBindMatrices(std::vector<Mat4>(601));
  skin.SetJoints(joints);
  skin.UpdateJointMatrices();
  // The palette stops at its capacity without an error; it is the bind below that refuses the
  // draw, so a mesh isn't drawn with joints left out.
  EXPECT_EQ(skin.GetJointMatrices().size(), 600u);
  FakeVariant variant;
  const uint32_t tooMany = MakeError(BRX_ERR_NOT_SUPPORT, src::kComponentsSkeletalMeshComponent, 116);
  EXPECT_EQ(skin.BindRenderParams(test::AsVariant(&variant), std::make_shared<Mesh>(nullptr, &rc)), tooMany);
  // The skin still has 601 joints here, so this result also shows that the null mesh is tested
  // before the joint count.
  EXPECT_EQ(skin.BindRenderParams(test::AsVariant(&variant), nullptr),
            MakeError(BRX_ERR_INVALID_ARG, src::kComponentsSkeletalMeshComponent, 107));
  MeshComponent plain(ctx());
  EXPECT_EQ(plain.BindRenderParams(test::AsVariant(&variant), nullptr),
            MakeError(BRX_ERR_INVALID_ARG, src::kComponentsMeshComponent, 57));
  // The context is a local of this test and is gone before TearDown runs, so the engine must not
  // keep the pointer.
  engine.render = nullptr;
}

TEST_F(MeshComponentTest, MorphDrawCountNeverExceedsTheStream) {
  FakeRenderContext rc;
  auto mesh = MorphMesh(&rc, {"a", "b", "c", "d", "e"}, {0, 0, 0, 0, 0});
  // Without vertices or a stream there is nothing to measure, and the number of weights decides.
  EXPECT_EQ(MeshComponent::MorphDrawCount(*mesh), 5u);
  // Four vertices, but a stream with three targets per vertex.
  mesh->AddVertexAttribute(std::make_shared<RecordingBuffer>(4 * 12, 0), 0, 12, VERTEX_FORMAT_FLOAT3,
                           VERTEX_SEMANTIC_POSITION, 0);
  // Each vertex has one 16-byte entry per target. With 48 / 12 = 4 vertices, the 192 bytes hold
  // 192 / (4 * 16) = 3 targets, fewer than the five weights.
  mesh->GetMorphTargetBuffer().streamBuffer = std::make_shared<RecordingBuffer>(4 * 3 * 16, 0);
  EXPECT_EQ(MeshComponent::MorphDrawCount(*mesh), 3u);
  auto many = MorphMesh(&rc, std::vector<std::string>(250, "t"), std::vector<float>(250, 0.0f));
  // However many weights a mesh has, the count stops at 200.
  EXPECT_EQ(MeshComponent::MorphDrawCount(*many), 200u);
}

TEST(MorphList, ListsNonZeroWeightsBelowTheDrawCount) {
  struct Row {
    const char* name;
    std::vector<float> weights;
    uint32_t count;
    std::vector<uint32_t> expected;
  };
  const float nan = std::nanf("");
  // A weight is listed when it compares unequal to zero. That keeps negative weights and NaN and
  // drops -0, which equals 0.
  const Row rows[] = {
      {"all zero", {0, 0, 0}, 3, {}},
      {"zeros skipped", {0.5f, 0, -0.25f, 0, 1}, 5, {0, 2, 4}},
      {"count cuts the list", {1, 1, 1, 1}, 2, {0, 1}},
      {"count past the weights", {0, 1}, 9, {1}},
      {"NaN is kept", {nan, 0}, 2, {0}},
      {"negative zero is zero", {-0.0f, 1}, 2, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t out[kMorphListSize / 4];
    // The marker makes a word that was never written differ from any expected index.
    std::fill(std::begin(out), std::end(out), 0xdeadbeefu);
    const uint32_t bytes = MeshComponent::FillMorphList(row.weights, row.count, out);
    // The list is a count followed by that many indices, and the return value is its size in
    // bytes. The second row gives the words 3, 0, 2, 4, so 16 bytes.
    EXPECT_EQ(bytes, 4u * (1 + row.expected.size()));
    EXPECT_EQ(out[0], row.expected.size());
    for (size_t k = 0; k < row.expected.size(); ++k) EXPECT_EQ(out[1 + k], row.expected[k]);
  }
  // Never more than the weight block's entries.
  uint32_t out[kMorphListSize / 4];
  // The full list is the count word plus one word per possible target, so 300 weights fill the
  // array exactly and must not run past it.
  EXPECT_EQ(MeshComponent::FillMorphList(std::vector<float>(300, 1.0f), 300, out), kMorphListSize);
  EXPECT_EQ(out[0], kMaxMorphTargets);
  // Index k sits in word k + 1, so the last word holds the highest index.
  EXPECT_EQ(out[kMaxMorphTargets], kMaxMorphTargets - 1);
}

// Connects the engine to a fake context and a fake variant for the length of a test. Both are
// members, so they outlive the components that a test creates.
class BindTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    engine.render = &rc;
    engine.variant = &variant;
    // The parameter names the components look for when they bind; what they bind is then found in
    // variant.buffers under the same name.
    variant.parameters = {"modelInfo", "morph_input", "MORPH_SIZE",   "morph_weights", "morph_list",
                          "lightInfo", "cameraInfo",  "materialInfo", "joints"};
  }
  void TearDown() override {
    engine.render = nullptr;
    SceneTest::TearDown();
  }
  // Returns a copy of what was bound under a name, as floats. A name that wasn't bound makes at()
  // throw, which fails the test.
  std::vector<float> Floats(const std::string& name) {
    auto* buffer = static_cast<RecordingBuffer*>(variant.buffers.at(name).get());
    std::vector<float> out(buffer->bytes.size() / 4);
    std::memcpy(out.data(), buffer->bytes.data(), out.size() * 4);
    return out;
  }
  FakeRenderContext rc;
  FakeVariant variant;
};

// A mesh drawn by two nodes (instances of one glTF mesh), one of them
// mirrored: each draw takes the winding of the node being drawn.
TEST_F(BindTest, ASharedMeshIsMirroredPerDraw) {
  Entity entity(ctx());
  auto root = std::make_shared<SceneComponent>(ctx());
  entity.SetComponent(root);
  auto plain = std::make_shared<MeshComponent>(ctx());
  auto mirrored = std::make_shared<MeshComponent>(ctx());
  root->AddChild(plain);
  root->AddChild(mirrored);
  ASSERT_EQ(entity.AttachToScene(), 0u);
  // One negative scale makes the determinant negative, which turns the triangles' winding over.
  mirrored->SetScale(Vec3(1, 1, -1));
  auto mesh = std::make_shared<Mesh>(nullptr, &rc);
  // The second round binds the mirrored node again after the plain one, so a flag settled once per
  // mesh would fail.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(mirrored->BindRenderParams(test::AsVariant(&variant), mesh), 0u);
    EXPECT_TRUE(mesh->IsMirrored());
    ASSERT_EQ(plain->BindRenderParams(test::AsVariant(&variant), mesh), 0u);
    EXPECT_FALSE(mesh->IsMirrored());
  }
}

// The winding a draw reaches the screen with: a mirroring model matrix, a
// camera under a mirroring parent and a mirroring projection each turn it
// over; two of them turn it back. A singular projection keeps the model's
// alone. The flag the draw takes and the one the pass plans with agree.
TEST_F(BindTest, MirroredDrawsFollowModelViewAndProjection) {
  Entity cameraEntity(ctx());
  auto cameraParent = std::make_shared<SceneComponent>(ctx());
  auto camera = std::make_shared<CameraComponent>(ctx());
  cameraEntity.SetComponent(cameraParent);
  cameraParent->AddChild(camera);
  ASSERT_EQ(cameraEntity.AttachToScene(), 0u);
  camera->SetRotation(AxisAngle(Vec3(0.3f, 1, 0.2f), 0.4f));
  camera->SetTranslation(Vec3(0.5f, -0.2f, -4));
  Entity model(ctx());
  auto component = std::make_shared<MeshComponent>(ctx());
  model.SetComponent(component);
  ASSERT_EQ(model.AttachToScene(), 0u);
  component->SetRotation(AxisAngle(Vec3(1, 0.5f, 0), 0.7f));
  component->SetTranslation(Vec3(0.1f, 0.2f, 0.3f));
  // The update is what makes the camera the scene's active one, as the next check confirms.
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetActiveCamera(), camera.get());
  const Mat4 perspective = Mat4PerspectiveFovLH(1.0f, 1.5f, 0.1f, 10.0f);
  // The mirror comes after the projection, so it negates x in clip space.
  const Mat4 mirroredPerspective = Mat4Multiply(perspective, Mat4(-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
  // The third row is zero, so the matrix has determinant 0 and no sign of its own to count.
  const Mat4 flat(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1);  // every depth 0.5
  // An odd number of mirrors among model, camera parent and projection gives a mirrored draw. In
  // the fourth row the model and the parent each have one negative scale, which cancel. In the two
  // flat rows the parent's negative scale is not counted.
  const struct {
    Vec3 modelScale, parentScale;
    const Mat4* projection;
    bool mirrored;
  } rows[] = {
      {{1.2f, 0.7f, 0.9f}, {1, 1, 1}, &perspective, false},
      {{1.2f, -0.7f, 0.9f}, {1, 1, 1}, &perspective, true},
      {{1.2f, 0.7f, 0.9f}, {0.8f, 1.3f, -1}, &perspective, true},
      {{-1.2f, 0.7f, 0.9f}, {0.8f, 1.3f, -1}, &perspective, false},
      {{1.2f, 0.7f, 0.9f}, {1, 1, 1}, &mirroredPerspective, true},
      {{1.2f, 0.7f, -0.9f}, {1, 1, 1}, &mirroredPerspective, false},
      {{1.2f, 0.7f, 0.9f}, {-0.8f, 1.3f, 1}, &mirroredPerspective, false},
      {{-1.2f, 0.7f, 0.9f}, {-0.8f, 1.3f, 1}, &mirroredPerspective, true},
      {{1.2f, 0.7f, 0.9f}, {0.8f, -1.3f, 1}, &flat, false},
      {{1.2f, -0.7f, 0.9f}, {0.8f, -1.3f, 1}, &flat, true},
  };
  auto mesh = std::make_shared<Mesh>(nullptr, &rc);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    component->SetScale(rows[i].modelScale);
    cameraParent->SetScale(rows[i].parentScale);
    camera->SetProjectionMatrix(*rows[i].projection);
    // Asked before the bind, while the mesh doesn't yet hold this row's flag, so the answer has to
    // come from the matrices.
    EXPECT_EQ(component->DrawsMirrored(test::AsVariant(&variant), *mesh), rows[i].mirrored);
    ASSERT_EQ(component->BindRenderParams(test::AsVariant(&variant), mesh), 0u);
    EXPECT_EQ(mesh->IsMirrored(), rows[i].mirrored);
  }
}

TEST_F(BindTest, ModelBlockWithoutCameraAndMirrorCheck) {
  Entity entity(ctx());
  auto component = std::make_shared<MeshComponent>(ctx());
  entity.SetComponent(component);
  ASSERT_EQ(entity.AttachToScene(), 0u);
  component->SetTranslation(Vec3(1, 2, 3));
  component->SetScale(Vec3(-1, 1, 1));  // mirrored
  auto mesh = std::make_shared<Mesh>(nullptr, &rc);
  // A new mesh has not had its winding settled; the first bind does that and clears the mark.
  ASSERT_TRUE(mesh->IsMirrorCheckPending());
  ASSERT_EQ(component->BindRenderParams(test::AsVariant(&variant), mesh), 0u);
  const Mat4 w = component->GetWorldMatrix();
  const std::vector<float> block = Floats("modelInfo");
  // Four matrices of 16 floats each, in the order checked below.
  ASSERT_EQ(block.size(), 64u);
  ExpectMatNear(Mat4(block.data()), Mat4Transpose(w), 0.0f);       // mvp = W without a camera
  ExpectMatNear(Mat4(block.data() + 16), Mat4Transpose(w), 0.0f);  // model
  ExpectMatNear(Mat4(block.data() + 32), Mat4Transpose(w), 0.0f);  // model-view
  // Normals need the inverse transpose of the model matrix. Transposing that for the upload, as
  // with the others, gives back the plain inverse.
  ExpectMatNear(Mat4(block.data() + 48), Mat4Inverse(w), 0.0f);    // normal, not transposed
  EXPECT_TRUE(mesh->IsMirrored());
  EXPECT_FALSE(mesh->IsMirrorCheckPending());
  // Outside the scene pass: no lights, camera or material.
  EXPECT_EQ(variant.buffers.count("lightInfo"), 0u);
  EXPECT_EQ(variant.buffers.count("cameraInfo"), 0u);
  EXPECT_EQ(variant.buffers.count("materialInfo"), 0u);
}

TEST_F(BindTest, ScenePassBindsEverythingAndModelBlockUsesTheCamera) {
  Entity cameraEntity(ctx());
  auto camera = std::make_shared<CameraComponent>(ctx());
  cameraEntity.SetComponent(camera);
  ASSERT_EQ(cameraEntity.AttachToScene(), 0u);
  camera->SetTranslation(Vec3(0, 0, -4));
  camera->SetPerspective(1.0f, 1.0f, 0.1f, 10.0f);

  Entity model(ctx());
  auto skin = std::make_shared<SkeletalMeshComponent>(ctx());
  model.SetComponent(skin);
  ASSERT_EQ(model.AttachToScene(), 0u);
  skin->SetTranslation(Vec3(0, 1, 0));
  auto joint = std::make_shared<SceneComponent>(ctx());
  skin->SetInverseBindMatrices({Mat4()});
  skin->SetJoints({joint});
  auto mesh = MorphMesh(&rc, {"a", "b", "c"}, {0.25f, 0.0f, 0.5f});
  // One vertex's worth of entries for three targets, 3 * 16 bytes. The mesh has no vertex stream,
  // so all three weights still count.
  mesh->GetMorphTargetBuffer().streamBuffer = std::make_shared<RecordingBuffer>(48, 0);
  skin->GetMeshes().push_back(mesh);
  ASSERT_EQ(scene->Update(0.016f), 0u);
  ASSERT_EQ(scene->GetActiveCamera(), camera.get());

  // Pass state 0 first: model block and morph buffers only.
  ASSERT_EQ(skin->BindRenderParams(test::AsVariant(&variant), mesh), 0u);
  // The palette is left out in this pass state, although the skin has a joint.
  EXPECT_EQ(variant.buffers.count("joints"), 0u);
  EXPECT_EQ(variant.buffers.count("lightInfo"), 0u);
  EXPECT_EQ(variant.buffers.at("morph_input"), mesh->GetMorphTargetBuffer().streamBuffer);
  const std::vector<float> weights = Floats("morph_weights");
  // Each weight takes a slot of four floats, so the weights of targets 0, 1 and 2 are at 0, 4 and
  // 8.
  EXPECT_EQ(weights[0], 0.25f);
  EXPECT_EQ(weights[4], 0.0f);
  EXPECT_EQ(weights[8], 0.5f);
  uint32_t count = 0;
  // The count is stored as an integer, so its bytes are copied out instead of being read through
  // Floats.
  std::memcpy(&count, static_cast<RecordingBuffer*>(variant.buffers.at("MORPH_SIZE").get())->bytes.data(), 4);
  EXPECT_EQ(count, 3u);
  // Only the targets with a weight are listed for the shader's loop.
  const std::vector<uint8_t>& listBytes = static_cast<RecordingBuffer*>(variant.buffers.at("morph_list").get())->bytes;
  ASSERT_GE(listBytes.size(), 12u);
  uint32_t list[3];
  std::memcpy(list, listBytes.data(), sizeof(list));
  // The count comes first, then the indices: target 1 has weight 0 and is missing, which leaves 0
  // and 2. MORPH_SIZE still counts all three.
  EXPECT_EQ(list[0], 2u);
  EXPECT_EQ(list[1], 0u);
  EXPECT_EQ(list[2], 2u);

  engine.passState = 1;
  ASSERT_EQ(skin->BindRenderParams(test::AsVariant(&variant), mesh), 0u);
  for (const char* name : {"lightInfo", "cameraInfo", "materialInfo", "joints"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(variant.buffers.count(name), 1u);
    EXPECT_NE(variant.buffers.at(name), nullptr);
  }
  const Mat4 w = skin->GetWorldMatrix();
  // View comes before projection because the matrices act on row vectors; the world matrix goes in
  // front of both.
  const Mat4 vp = Mat4Multiply(camera->GetViewMatrix(), camera->GetProjectionMatrix());
  const std::vector<float> block = Floats("modelInfo");
  ExpectMatNear(Mat4(block.data()), Mat4Transpose(Mat4Multiply(w, vp)), 1e-6f);
  ExpectMatNear(Mat4(block.data() + 32), Mat4Transpose(Mat4Multiply(w, camera->GetViewMatrix())), 1e-6f);
  // A mesh without material: zeros except occlusion factor and normal scale.
  const std::vector<float> material = Floats("materialInfo");
  ASSERT_EQ(material.size(), 28u);
  for (size_t i = 0; i < material.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(material[i], (i == 10 || i == 11) ? 1.0f : 0.0f);
  }
  const std::vector<float> joints = Floats("joints");
  // The whole palette of 600 matrices is bound even for a single joint.
  ASSERT_EQ(joints.size(), 600u * 16u);
  ExpectMatNear(Mat4(joints.data()), Mat4Transpose(skin->GetJointMatrices()[0]), 0.0f);
}

TEST_F(BindTest, DrawSkipsInvisibleMeshesAndReportsSelectionErrors) {
  MeshComponent component(ctx());
  component.GetMeshes().push_back(std::make_shared<Mesh>(nullptr, &rc));
  component.GetMeshes().push_back(std::make_shared<Mesh>(nullptr, &rc));
  component.GetMesh(1)->SetVisible(false);
  // A hidden mesh is passed over without an error, so two meshes give one draw.
  EXPECT_EQ(component.DrawAll(), 0u);
  EXPECT_EQ(variant.draws, 1);
  component.SetVisible(false);
  EXPECT_EQ(component.DrawAll(), 0u);
  // Hiding the component skips its meshes as well, and the count stays at 1.
  EXPECT_EQ(variant.draws, 1);
  component.SetVisible(true);
  engine.selectError = 1234;
  // An error from choosing the variant comes back to the caller unchanged.
  EXPECT_EQ(component.Draw(0), 1234u);
  // The selection error is still set, so getting a different one shows that the mesh index is
  // checked first.
  EXPECT_EQ(component.Draw(7), MakeError(BRX_ERR_INVALID_ARG, src::kComponentsMeshComponent, 57));
}

TEST(MaterialBlock, FlagsFactorsAndLighting) {
  Material material;
  material.albedoFactor[0] = 0.5f;
  material.metallicFactor = 0.25f;
  material.roughnessFactor = 0.75f;
  material.normalScale = 2.0f;
  material.emissiveFactor[1] = 3.0f;
  material.normalMaskWeights[3] = 0.125f;
  // Presence is all the block records; any non-null pointer will do.
  std::shared_ptr<Texture> present(reinterpret_cast<Texture*>(0x10), [](Texture*) {});
  material.textures[MaterialResource::kBaseColor] = present;
  material.textures[MaterialResource::kOcclusion] = present;
  material.textures[MaterialResource::kMetallicRoughness] = present;
  MaterialInfoBlock block;
  // The arguments after the material are the occlusion switch, the value recorded in options[2]
  // and the number recorded in options[3].
  MeshComponent::FillMaterialBlock(&material, false, true, 7, &block);
  EXPECT_EQ(block.hasBasicTex[0], 1);
  EXPECT_EQ(block.hasBasicTex[1], 0);
  EXPECT_EQ(block.hasBasicTex[2], 0);  // occlusion needs the context's switch
  EXPECT_EQ(block.hasBasicTex[3], 0);
  EXPECT_EQ(block.albedoFactor[0], 0.5f);
  EXPECT_EQ(block.metallicFactor, 0.25f);
  EXPECT_EQ(block.roughnessFactor, 0.75f);
  EXPECT_EQ(block.occlusionFactor, 1.0f);
  EXPECT_EQ(block.normalScale, 2.0f);
  EXPECT_EQ(block.emissiveFactor[1], 3.0f);
  EXPECT_EQ(block.alphaCutoff, 0.0f);  // opaque
  EXPECT_EQ(block.normalMaskWeights[3], 0.125f);
  EXPECT_EQ(block.hasPbrTex[0], 1);
  EXPECT_EQ(block.options[0], 0);  // single-sided
  EXPECT_EQ(block.options[2], 1);
  EXPECT_EQ(block.options[3], 7);
  material.doubleSided = 1;
  // The same block is filled again with the switches turned round, so entries that were 1 have to
  // be written back to 0 and not just left alone.
  MeshComponent::FillMaterialBlock(&material, true, false, 1, &block);
  EXPECT_EQ(block.hasBasicTex[2], 1);
  EXPECT_EQ(block.options[0], 1);
  EXPECT_EQ(block.options[2], 0);
  EXPECT_EQ(block.options[3], 1);
}

TEST(MaterialBlock, AlphaModeBecomesTheCutoffAndUntexturedMasksBelowItAreNotDrawn) {
  std::shared_ptr<Texture> present(reinterpret_cast<Texture*>(0x10), [](Texture*) {});
  // One material and what is expected of it: the cutoff written to the block, and whether the draw
  // can be dropped altogether.
  struct Row {
    const char* name;
    uint8_t mode;
    float cutoff;
    float factorAlpha;
    bool textured;
    float blockCutoff;
    bool maskedAway;
  };
  const float nan = std::nanf("");
  // Opaque gives a cutoff of 0 and blend gives -1, whatever the material's own cutoff. A mask uses
  // its cutoff, with negative values and NaN taken as 0. Only an alpha strictly below the cutoff
  // is masked away, so 0.5 against 0.5 is still drawn and 0.4 is not.
  const Row rows[] = {
      {"opaque", 0, 0.5f, 0.1f, false, 0.0f, false},
      {"blend", 2, 0.5f, 0.1f, false, -1.0f, false},
      {"mask above", 1, 0.5f, 0.6f, false, 0.5f, false},
      {"mask at the cutoff", 1, 0.5f, 0.5f, false, 0.5f, false},
      {"mask below", 1, 0.5f, 0.4f, false, 0.5f, true},
      // Textured: the shader cuts by the factor's alpha times the texel's
      // against the material's cutoff.
      {"mask below, textured", 1, 0.5f, 0.4f, true, 0.5f, false},
      {"mask, textured, opaque factor", 1, 0.5f, 1.0f, true, 0.5f, false},
      {"mask, textured, factor 0", 1, 0.5f, 0.0f, true, 0.5f, false},
      {"mask, textured, cutoff 0", 1, 0.0f, 0.0f, true, 0.0f, false},
      {"mask, negative cutoff", 1, -2.0f, 0.0f, false, 0.0f, false},
      {"mask, NaN cutoff", 1, nan, 0.0f, false, 0.0f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Material material;
    material.alphaMode = row.mode;
    material.alphaCutoff = row.cutoff;
    material.albedoFactor[3] = row.factorAlpha;
    // A texture means the alpha varies over the surface, so the factor alone can't decide that
    // nothing would be drawn.
    if (row.textured) material.textures[MaterialResource::kBaseColor] = present;
    MaterialInfoBlock block;
    MeshComponent::FillMaterialBlock(&material, false, false, 1, &block);
    EXPECT_EQ(block.alphaCutoff, row.blockCutoff);
    EXPECT_EQ(MeshComponent::IsMaskedAway(&material), row.maskedAway);
  }
  // A mesh without a material is drawn.
  EXPECT_FALSE(MeshComponent::IsMaskedAway(nullptr));
}

}  // namespace
}  // namespace brx
