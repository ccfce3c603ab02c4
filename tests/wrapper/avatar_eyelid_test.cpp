// test-labels: gpu threads
//
// The last passes of a frame, driven through Render: eyelid blendshapes
// refitted when the face's shape weights move, style visibility across
// part types, animation linkages to a model loaded later, and the
// mesh-transform overrides that one model chooses from another.

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "deformation_transfer/eye_dt_service.h"
#include "engine/components/animation_component.h"
#include "engine/components/animation_impl.h"
#include "engine/components/mesh_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/wrapper/avatar_pass_test_util.h"

namespace brx {

namespace {

using Param = AvatarSimpleRenderer::AvatarParam;
using namespace pass_test;

// The left eye region: a 5 x 2 strip, lower row 0..4 still, upper row 5..9
// the lid with corners 5 and 9. Mesh vertices 0..9 are the left eye, 10..19
// their mirror images (x negated). Targets: 0 "wide" (the face grows, x
// and y scaled by 1.5), 1 "blink_L" (the lid's middle closes down and forward),
// 2 "blink_R" (the mirrored lid, zero until refitted).
constexpr uint32_t kVertices = 20;

std::vector<float> StripPoints() {
  std::vector<float> p;
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < 5; ++c) p.insert(p.end(), {1.0f + static_cast<float>(c), static_cast<float>(r), 0.5f});
  }
  return p;
}

std::vector<float> BlinkDeltas() {
  std::vector<float> d(30, 0.0f);
  const float profile[3] = {0.6f, 1.0f, 0.6f};
  for (size_t k = 0; k < 3; ++k) {
    d[3 * (6 + k) + 1] = -0.4f * profile[k];
    d[3 * (6 + k) + 2] = 0.15f * profile[k];
  }
  return d;
}

TestMesh FaceMesh() {
  TestMesh m;
  const std::vector<float> left = StripPoints();
  m.positions = left;
  for (size_t i = 0; i < left.size(); i += 3)
    m.positions.insert(m.positions.end(), {-left[i], left[i + 1], left[i + 2]});
  std::vector<float> wide(kVertices * 3, 0.0f), blink(kVertices * 3, 0.0f), zero(kVertices * 3, 0.0f);
  for (uint32_t v = 0; v < kVertices; ++v) {
    wide[3 * v] = 0.5f * m.positions[3 * v];
    wide[3 * v + 1] = 0.5f * m.positions[3 * v + 1];
  }
  const std::vector<float> lid = BlinkDeltas();
  std::copy(lid.begin(), lid.end(), blink.begin());
  m.targetNames = {"wide", "blink_L", "blink_R"};
  m.targets = {wide, blink, zero};
  return m;
}

const char* kTriangles = "[0, 1, 6, 0, 6, 5, 1, 2, 7, 1, 7, 6, 2, 3, 8, 2, 8, 7, 3, 4, 9, 3, 9, 8]";
const char* kGroup =
    R"([{"type": "fixed", "weight": 100, "indices": []}, {"type": "laplacian", "weight": 1, "indices": []},
        {"type": "eyeLidPoint", "weight": 10, "indices": [],
         "curve": {"cornersIndices": [5, 9], "curveIndices": [6, 7, 8]}}])";

std::string EyelidConfig(const std::string& mirror, const std::string& groups, uint32_t primitive = 0) {
  return R"({"bsDTConfig": [{"meshIndex": 0, "primitiveIndex": )" + std::to_string(primitive) +
         R"(, "dtBSName": ["blink_L", "notATarget"], "mirrorDTBSName": ["blink_R", ""], "shapesBSName": ["wide"],
      "subMeshInfo": {"triangles": )" +
         kTriangles + R"(, "vertextIndices": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], "mirrorVertextIndices": )" + mirror +
         R"(}, "constraintsList": )" + groups + "}]}";
}
const char* kMirror = "[10, 11, 12, 13, 14, 15, 16, 17, 18, 19]";

// What the pass must write for shape weight w: the lid refitted by a
// service of its own onto the widened face, as displacements from it.
std::vector<float> ExpectedDeltas(float w) {
  brx::SubMeshInfo info;
  info.triangles = {0, 1, 6, 0, 6, 5, 1, 2, 7, 1, 7, 6, 2, 3, 8, 2, 8, 7, 3, 4, 9, 3, 9, 8};
  for (uint32_t i = 0; i < 10; ++i) info.vertexIndices.push_back(i);
  const std::vector<float> source = StripPoints();
  std::vector<float> target = source, deformed = source;
  const std::vector<float> lid = BlinkDeltas();
  for (size_t i = 0; i < source.size(); ++i) deformed[i] += lid[i];
  for (size_t i = 0; i < source.size(); i += 3) {
    target[i] += w * 0.5f * source[i];
    target[i + 1] += w * 0.5f * source[i + 1];
  }
  auto vec = [](const std::vector<float>& v) {
    return Eigen::Map<const Eigen::VectorXf>(v.data(), static_cast<Eigen::Index>(v.size())).eval();
  };
  dt::EyeDTService service;
  std::vector<DTConstraintSpec> group(3);
  group[0].type = "fixed";
  group[0].weight = 100;
  group[1].type = "laplacian";
  group[1].weight = 1;
  group[2].type = "eyeLidPoint";
  group[2].weight = 10;
  group[2].cornersIndices = {5, 9};
  group[2].curveIndices = {6, 7, 8};
  Eigen::MatrixXf r;
  EXPECT_EQ(service.Init(info, vec(source)), 0);
  EXPECT_EQ(service.SetTarget(vec(target)), 0);
  EXPECT_EQ(service.SetConstraints(group), 0);
  EXPECT_EQ(service.Transfer(vec(deformed), r), 0);
  std::vector<float> e(30, 0.0f);
  if (r.rows() != 10 || r.cols() != 3) return e;
  for (size_t v = 0; v < 10; ++v) {
    for (size_t c = 0; c < 3; ++c)
      e[3 * v + c] = r(static_cast<Eigen::Index>(v), static_cast<Eigen::Index>(c)) - target[3 * v + c];
  }
  return e;
}

class PassTest : public RendererFixture {
 protected:
  std::shared_ptr<Mesh> Face() {
    MeshComponent* c = Component("0", 0);
    return c ? c->GetMesh(0) : nullptr;
  }
  void SetWide(float w) { Face()->GetMorphTargetBuffer().weights[0] = w; }
  // Displacement (dx, dy, dz) of vertex v, target t in the mesh's stream.
  std::vector<float> Stream(uint32_t v, uint32_t t) {
    const float* at = Face()->GetMorphTargetResource().Entry(v, t);
    if (!at) return {NAN, NAN, NAN};
    return {at[0], at[1], at[2]};
  }
  float* StreamFloat(uint32_t v, uint32_t t) { return Face()->GetMorphTargetResource().WritableEntry(v, t); }
  // Every lid vertex of target `t` (vertices `first`..first+9) against
  // `expected`, x negated when `mirrored`.
  void ExpectLid(uint32_t first, uint32_t t, const std::vector<float>& expected, bool mirrored) {
    for (uint32_t v = 0; v < 10; ++v) {
      SCOPED_TRACE(testing::Message() << "vertex " << first + v << " target " << t);
      const std::vector<float> got = Stream(first + v, t);
      EXPECT_NEAR(got[0], mirrored ? -expected[3 * v] : expected[3 * v], 1e-4f);
      EXPECT_NEAR(got[1], expected[3 * v + 1], 1e-4f);
      EXPECT_NEAR(got[2], expected[3 * v + 2], 1e-4f);
    }
  }
};

TEST_F(PassTest, EyelidShapesAreRefittedWhenTheShapeWeightsMove) {
  ASSERT_EQ(Load("0", Model({FaceMesh()}, EyelidConfig(kMirror, std::string("[") + kGroup + "]"))), 0u);
  ASSERT_TRUE(Face());
  ASSERT_TRUE(State("0")->config.eyeDTServices.at(0)->IsInitialized());
  const std::vector<float> own = BlinkDeltas();
  const std::vector<float> zero(30, 0.0f);
  // Shape weights at rest: nothing is rewritten.
  ASSERT_EQ(Frame(), 0u);
  ExpectLid(0, 1, own, false);
  ExpectLid(10, 2, zero, false);

  // The face widens: the lid follows it, the other eye gets the mirror image.
  SetWide(0.5f);
  ASSERT_EQ(Frame(), 0u);
  const std::vector<float> half = ExpectedDeltas(0.5f);
  ExpectLid(0, 1, half, false);
  ExpectLid(10, 2, half, true);
  EXPECT_EQ(State("0")->config.bsDTConfig[0].shapeWeights, std::vector<float>{0.5f});
  // The larger lid really differs from the stored one.
  float change = 0.0f;
  for (size_t i = 0; i < half.size(); ++i) change = std::max(change, std::fabs(half[i] - own[i]));
  EXPECT_GT(change, 0.05f);
  // The other targets and vertices are left alone.
  EXPECT_EQ(Stream(3, 0), (std::vector<float>{2.0f, 0.0f, 0.0f}));

  // Drifts of at most 0.01 run no transfer: a marker in the stream stays.
  ASSERT_NE(StreamFloat(7, 1), nullptr);  // the loaded stream is the mesh's to rewrite
  *StreamFloat(7, 1) = 42.0f;
  for (float w : {0.505f, 0.49f, 0.51f}) {
    SCOPED_TRACE(w);
    SetWide(w);
    ASSERT_EQ(Frame(), 0u);
    EXPECT_EQ(*StreamFloat(7, 1), 42.0f);
  }
  // More than 0.01 away from the last transfer's 0.5 refits again.
  SetWide(0.52f);
  ASSERT_EQ(Frame(), 0u);
  ExpectLid(0, 1, ExpectedDeltas(0.52f), false);

  // Back at rest: the stored displacements return without a transfer, and
  // the mirror gets their mirror image.
  SetWide(0.0f);
  ASSERT_EQ(Frame(), 0u);
  ExpectLid(0, 1, own, false);
  ExpectLid(10, 2, own, true);
}

// The morph stream goes to the GPU only for the vertex program: on the CPU
// vertex path the deformer reads the mesh's own stream and no GPU copy is
// ever made, refit or not; on the GPU path the first draw uploads it and a
// refit uploads it again.
class VertexPathPassTest : public PassTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Read while the renderer initialises.
    setenv("BRX_VERTEX_PATH", GetParam(), 1);
    PassTest::SetUp();
    unsetenv("BRX_VERTEX_PATH");
  }
};

TEST_P(VertexPathPassTest, MorphStreamIsUploadedOnlyForTheVertexProgram) {
  const bool gpu = std::string(GetParam()) == "gpu";
  ASSERT_EQ(Load("0", Model({FaceMesh()}, EyelidConfig(kMirror, std::string("[") + kGroup + "]"))), 0u);
  ASSERT_TRUE(Face());
  ASSERT_EQ(Frame(), 0u);
  const MorphTargetResource& resource = Face()->GetMorphTargetResource();
  const std::shared_ptr<RenderBuffer> first = Face()->GetMorphTargetBuffer().streamBuffer;
  EXPECT_EQ(first != nullptr, gpu);
  EXPECT_EQ(resource.streamBuffer, first);
  EXPECT_EQ(Face()->GetMorphTargetBuffer().weights.size(), 3u);

  // The face widens: the lid is refitted in the stream.
  SetWide(0.5f);
  ASSERT_EQ(Frame(), 0u);
  ExpectLid(0, 1, ExpectedDeltas(0.5f), false);
  const std::shared_ptr<RenderBuffer> refitted = Face()->GetMorphTargetBuffer().streamBuffer;
  if (gpu) {
    ASSERT_NE(refitted, nullptr);
    EXPECT_NE(refitted, first);
    EXPECT_EQ(resource.dirty, 0u);
  } else {
    EXPECT_EQ(refitted, nullptr);
    EXPECT_EQ(resource.streamBuffer, nullptr);
  }
  // Frames without a refit upload nothing more.
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(Face()->GetMorphTargetBuffer().streamBuffer, refitted);
}

INSTANTIATE_TEST_SUITE_P(Paths, VertexPathPassTest, testing::Values("cpu", "gpu"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST_F(PassTest, EyelidEntriesThatCannotBeRefittedKeepTheirDisplacements) {
  struct Case {
    const char* name;
    std::string config;
    bool leftRefitted;
  };
  const std::string group = std::string("[") + kGroup + "]";
  const Case cases[] = {
      // A mirror list one short: the service keeps none, the other eye is never written.
      {"short mirror list", EyelidConfig("[10, 11, 12, 13, 14, 15, 16, 17, 18]", group), true},
      // No constraint group for the blendshape.
      {"no constraint group", EyelidConfig(kMirror, "[]"), false},
      // A constraint type the service does not know fails the transfer.
      {"unknown constraint", EyelidConfig(kMirror, R"([[{"type": "bogus", "weight": 1, "indices": []}]])"), false},
      // A primitive that does not exist: the service never initialised.
      {"missing primitive", EyelidConfig(kMirror, group, 3), false},
  };
  const std::vector<float> own = BlinkDeltas();
  const std::vector<float> zero(30, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Load("0", Model({FaceMesh()}, c.config)), 0u);
    ASSERT_TRUE(Face());
    SetWide(0.5f);
    ASSERT_EQ(Frame(), 0u);
    ExpectLid(0, 1, c.leftRefitted ? ExpectedDeltas(0.5f) : own, false);
    ExpectLid(10, 2, zero, false);
  }
}

TEST_F(PassTest, StyleRulesShowMeshesByTheLoadedPartTypes) {
  // Mesh 1 shows while model "3" wears style 2 or any model "9" is there;
  // mesh 2 only while no model "7" is; mesh 0 is listed by no entry.
  const std::string config = R"({"style": [
      {"styleIndex": 1, "meshIndex": [1], "requiredResourceType": ["3"], "requiredStyleIndex": [2]},
      {"styleIndex": 1, "meshIndex": [2, 8], "requiredResourceType": ["7"], "requiredStyleIndex": [-1]},
      {"styleIndex": 1, "meshIndex": [1], "requiredResourceType": ["9"], "requiredStyleIndex": [0]}]})";
  ASSERT_EQ(Load("0", Model({Triangle(), Triangle(), Triangle()}, config)), 0u);
  auto visible = [&](uint32_t m) { return Component("0", m)->GetMesh(0)->IsVisible(); };
  Component("0", 0)->SetVisible(false);
  struct Step {
    const char* type;
    std::string json;
    bool mesh1, mesh2;
  };
  const Step steps[] = {
      {"0", "", false, true},  // only the frame: nothing else is loaded
      {"3", Model({Triangle()}, R"({"style": [{"styleIndex": 2}]})"), true, true},
      {"7", Model({Triangle()}, "{}"), true, false},
      {"3", Model({Triangle()}, R"({"style": [{"styleIndex": 1}]})"), false, false},
      {"9", Model({Triangle()}, "{}"), true, false},
      {"7", "", true, true},
      {"9", "", false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.type << (s.json.empty() ? " removed" : " loaded"));
    if (std::string(s.type) == "0") {
      ASSERT_EQ(Frame(), 0u);
    } else {
      ASSERT_EQ(Load(s.type, s.json), 0u);
    }
    EXPECT_EQ(visible(1), s.mesh1);
    EXPECT_EQ(visible(2), s.mesh2);
    EXPECT_FALSE(visible(0));
  }
}

TEST_F(PassTest, AnimationLinkageBindsOnceTheSourceModelIsThere) {
  const std::string config = R"({"morphTargetAnimationLinkages": [
      {"resourceType": "5", "animationName": "Blink", "animationChannels": [0, 4], "meshIndex": [0, 9]},
      {"resourceType": "5", "animationName": "Nope", "animationChannels": [0], "meshIndex": [0]}]})";
  TestMesh target = Triangle();
  target.targetNames = {"blink"};
  target.targets = {std::vector<float>(9, 0.1f)};
  ASSERT_EQ(Load("0", Model({target}, config)), 0u);
  const auto& linkages = State("0")->config.morphTargetAnimationLinkages;
  EXPECT_TRUE(linkages[0].boundTracks.empty());

  TestWeightAnimation blink{"Blink", {0.0f, 1.0f}};
  ASSERT_EQ(Load("5", Model({target}, "{}", &blink)), 0u);
  std::shared_ptr<Param> source = State("5");
  ASSERT_TRUE(source);
  ASSERT_EQ(source->animationComponents.size(), 1u);
  ASSERT_EQ(source->animationComponents[0]->morphTracks.size(), 1u);
  std::shared_ptr<MorphTargetAnimationTrack> track = source->animationComponents[0]->morphTracks[0];
  // Channel 4 and mesh 9 do not exist; the rest is bound.
  ASSERT_EQ(linkages[0].boundTracks.size(), 1u);
  ASSERT_EQ(linkages[0].boundMeshes.size(), 1u);
  EXPECT_EQ(linkages[0].boundMeshes[0].get(), Component("0", 0));
  EXPECT_TRUE(linkages[1].boundTracks.empty());
  ASSERT_EQ(track->GetLinkedMeshes().size(), 1u);
  // Bound once: later frames add nothing.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(track->GetLinkedMeshes().size(), 1u);
  EXPECT_EQ(linkages[0].boundTracks.size(), 1u);

  // The linked model goes: its mesh leaves the track with it.
  source.reset();
  ASSERT_EQ(Load("0", ""), 0u);
  EXPECT_TRUE(track->GetLinkedMeshes().empty());
}

TEST_F(PassTest, ShapeWeightsAreRememberedOnlyWhenTheRefitSucceeded) {
  // A constraint group naming one kind twice is refused by the service, so
  // the lid cannot be refitted: the weights it was meant for are not taken
  // as done, and every frame tries again.
  const char* twice =
      R"([[{"type": "fixed", "weight": 100, "indices": []}, {"type": "fixed", "weight": 1, "indices": []}]])";
  ASSERT_EQ(Load("0", Model({FaceMesh()}, EyelidConfig(kMirror, twice))), 0u);
  ASSERT_TRUE(State("0")->config.eyeDTServices.at(0)->IsInitialized());
  const BsDTConfig& d = State("0")->config.bsDTConfig[0];
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    SetWide(0.5f);
    ASSERT_EQ(Frame(), 0u);
    EXPECT_EQ(d.shapeWeights, std::vector<float>{0.0f});
    ExpectLid(0, 1, BlinkDeltas(), false);  // the lid keeps its own shape
  }
  // Back at rest the stored shapes need no transfer and are written.
  SetWide(0.0f);
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(d.shapeWeights, std::vector<float>{0.0f});
  ExpectLid(0, 1, BlinkDeltas(), false);
}

TEST_F(PassTest, AnimationLinkageFollowsItsSourceModelWhenItIsLoadedAgain) {
  const std::string config = R"({"morphTargetAnimationLinkages": [
      {"resourceType": "5", "animationName": "Blink", "animationChannels": [0], "meshIndex": [0]}]})";
  TestMesh target = Triangle();
  target.targetNames = {"blink"};
  target.targets = {std::vector<float>(9, 0.1f)};
  ASSERT_EQ(Load("0", Model({target}, config)), 0u);
  const auto& linkage = State("0")->config.morphTargetAnimationLinkages[0];
  const TestWeightAnimation blink{"Blink", {0.0f, 1.0f}};
  auto trackOf = [&]() -> std::shared_ptr<MorphTargetAnimationTrack> {
    std::shared_ptr<Param> source = State("5");
    if (!source || source->animationComponents.empty()) return nullptr;
    return source->animationComponents[0]->morphTracks.empty() ? nullptr
                                                               : source->animationComponents[0]->morphTracks[0];
  };

  ASSERT_EQ(Load("5", Model({target}, "{}", &blink)), 0u);
  std::shared_ptr<MorphTargetAnimationTrack> first = trackOf();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->GetLinkedMeshes().size(), 1u);

  // The source loaded again: the new animation drives the mesh, the old one
  // no longer does.
  ASSERT_EQ(Load("5", Model({target}, "{}", &blink)), 0u);
  std::shared_ptr<MorphTargetAnimationTrack> second = trackOf();
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  ASSERT_EQ(linkage.boundTracks.size(), 1u);
  EXPECT_EQ(linkage.boundTracks[0], second);
  EXPECT_EQ(second->GetLinkedMeshes().size(), 1u);
  EXPECT_TRUE(first->GetLinkedMeshes().empty());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(second->GetLinkedMeshes().size(), 1u);

  // Removed: unlinked; loaded once more: bound to the newest.
  ASSERT_EQ(Load("5", ""), 0u);
  EXPECT_TRUE(linkage.boundTracks.empty());
  EXPECT_TRUE(second->GetLinkedMeshes().empty());
  ASSERT_EQ(Load("5", Model({target}, "{}", &blink)), 0u);
  ASSERT_EQ(linkage.boundTracks.size(), 1u);
  EXPECT_EQ(linkage.boundTracks[0], trackOf());
  EXPECT_EQ(trackOf()->GetLinkedMeshes().size(), 1u);
}

TEST_F(PassTest, MeshTransformsChosenByAnotherModelOverrideSkinnedMeshes) {
  const std::string config = R"({"meshTransform": [
      {"transformIndex": 3, "meshIndex": 0, "translation": [1, 2, 3]},
      {"transformIndex": 4, "meshIndex": 1, "translation": [5, 0, 0]},
      {"transformIndex": 5, "meshIndex": 2, "translation": [6, 0, 0]}]})";
  ASSERT_EQ(Load("0", Model({Triangle(true), Triangle(true), Triangle(false)}, config)), 0u);
  auto skinned = [&](uint32_t m) { return static_cast<SkeletalMeshComponent*>(Component("0", m)); };
  ASSERT_TRUE(Component("0", 0)->IsType(BRX_COMPONENT_SKELETAL_MESH));
  ASSERT_FALSE(Component("0", 2)->IsType(BRX_COMPONENT_SKELETAL_MESH));
  EXPECT_EQ(skinned(0)->overrideEnabled, 0u);

  ASSERT_EQ(
      Load("1", Model({Triangle()},
                      R"({"meshTransform": [{"associatedResourceType": "0", "chooseTransformIndex": [3, 5, 9]}]})")),
      0u);
  ASSERT_EQ(skinned(0)->overrideEnabled, 1u);
  EXPECT_EQ(skinned(0)->overrideMatrix.m[12], 1.0f);
  EXPECT_EQ(skinned(0)->overrideMatrix.m[13], 2.0f);
  EXPECT_EQ(skinned(0)->overrideMatrix.m[14], 3.0f);
  EXPECT_EQ(skinned(1)->overrideEnabled, 0u);

  // Another choice of the same model replaces the first on the next frame.
  ASSERT_EQ(Load("1", Model({Triangle()},
                            R"({"meshTransform": [{"associatedResourceType": "0", "chooseTransformIndex": [4]}]})")),
            0u);
  EXPECT_EQ(skinned(0)->overrideEnabled, 0u);
  ASSERT_EQ(skinned(1)->overrideEnabled, 1u);
  EXPECT_EQ(skinned(1)->overrideMatrix.m[12], 5.0f);

  ASSERT_EQ(Load("1", ""), 0u);
  EXPECT_EQ(skinned(1)->overrideEnabled, 0u);
}

}  // namespace
}  // namespace brx
