// test-labels: gpu threads
//
// The request passes of a frame on a real renderer: pose presets applied and
// undone across requests, controller values moved from the recorded rest
// pose, "ecTF" shape schemes, weight sync and the camera preset a request
// selects. The model is written by the test; joints and weights are read
// back through the test's access to the renderer after each frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/importer/ectf_loader.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/math/euler.h"
#include "engine/rendering/mesh.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace brx {

struct AvatarSimpleRendererTestAccess {
  using R = AvatarSimpleRenderer;
  static AvatarViewState& View(R& r) { return r.viewState; }
};

namespace {

using Access = AvatarSimpleRendererTestAccess;
using Param = AvatarSimpleRenderer::AvatarParam;

using pass_test::Append;
using pass_test::Base64;

// The node "Neck" at (1, 0, 0) holding two quads: mesh 0 "Face" with the
// targets "jawOpen" and "pp", mesh 1 "Beard" with "jawOpen" and "beardOnly".
std::string PoseModel(const std::string& config) {
  std::vector<uint8_t> bin = pass_test::QuadBuffer();                               // 0 quad
  Append(bin, std::vector<float>{0.1f, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0});  // 128 target a
  Append(bin, std::vector<float>{0, 0.1f, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0, 0.1f, 0});  // 176 target b
  Append(bin, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});                             // 224 indices
  const std::string prim = R"("attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 5,
                              "targets": [{"POSITION": 3}, {"POSITION": 4}])";
  std::string json = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
    "nodes": [{"name": "Neck", "translation": [1, 0, 0], "children": [1, 2]},
              {"name": "Face", "mesh": 0}, {"name": "Beard", "mesh": 1}],
    "meshes": [{"extras": {"targetNames": ["jawOpen", "pp"]}, "primitives": [{)" +
                     prim + R"(}]},
               {"extras": {"targetNames": ["jawOpen", "beardOnly"]}, "primitives": [{)" +
                     prim + R"(}]}],
    "buffers": [{"byteLength": 236, "uri": "data:application/octet-stream;base64,)" +
                     Base64(bin) + R"("}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 224},
                    {"buffer": 0, "byteOffset": 224, "byteLength": 12}],
    "accessors": [)" +
                     pass_test::kQuadAccessors + R"(,
      {"bufferView": 0, "byteOffset": 128, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": 176, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}])";
  return json + R"(, "avatarConfig": )" + config + "}";
}

std::string Entry(const std::string& type, const std::string& index, const std::string& dataType,
                  const std::string& path) {
  return R"({"type": ")" + type + R"(", "index": ")" + index + R"(", "data_type": ")" + dataType + R"(", "path": ")" +
         path + R"("})";
}

class AvatarPose : public pass_test::RendererTest {
 protected:
  AvatarPose() : RendererTest("brx_pose_") {}

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Loads the model as type "0" and renders its first frame.
  void LoadModel(const std::string& config) {
    ASSERT_EQ(renderer_.LoadModel("0", Write("model.gltf", PoseModel(config)).c_str()), 0u);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(renderer_.Render(0), 0u);
    ASSERT_TRUE(renderer_.ActiveModels().count("0"));
    model_ = renderer_.ActiveModels().at("0");
    ASSERT_EQ(model_->attached, 1u);
  }
  uint32_t Request(const std::string& json) {
    const uint32_t code = renderer_.LoadModelFromJson(json.c_str());
    EXPECT_TRUE(WaitIdle());
    return code;
  }
  void Frame() { ASSERT_EQ(renderer_.Render(0), 0u); }

  SceneComponent& Neck() { return *model_->loader->GetNodesByName().at("Neck"); }
  float& Weight(uint32_t mesh, const char* name) {
    MorphTargetData& morph = model_->loader->GetMeshCache().at(mesh)->GetMesh(0)->GetMorphTargetBuffer();
    const auto it = std::find(morph.targetNames.begin(), morph.targetNames.end(), name);
    EXPECT_NE(it, morph.targetNames.end()) << name;
    return morph.weights.at(static_cast<size_t>(it - morph.targetNames.begin()));
  }
  void ExpectNeck(float x, float y, float z) {
    const Vec3 t = Neck().GetLocalTransform().translation;
    EXPECT_NEAR(t.x, x, 1e-5f);
    EXPECT_NEAR(t.y, y, 1e-5f);
    EXPECT_NEAR(t.z, z, 1e-5f);
  }

  std::shared_ptr<Param> model_;
};

TEST_F(AvatarPose, PresetsAreAppliedAndUndoneAcrossRequests) {
  LoadModel(R"({"shapeConfig": {"resourceType": ["5"]}})");
  const std::string a = Write("a.json", R"({"joints": [{"name": "Neck", "translation": [0, 1, 0]},
                                                      {"name": "NoSuchNode", "translation": [9, 9, 9]}],
                                           "blendshapes": [{"targetName": "jawOpen", "weight": 0.75}]})");
  const std::string b = Write("b.json", R"({"joints": [{"name": "Neck", "translation": [0, 2, 0]}],
                                           "blendshapes": [{"targetName": "pp", "weight": 0.25}]})");
  Weight(0, "pp") = 0.5f;
  ASSERT_EQ(Request(R"({"model": [)" + Entry("5", "a", "2", a) + "," + Entry("6", "a", "2", b) + "]}"), 0u);
  Frame();
  // Type "6" is not listed by the model, so only preset "a" applies.
  ExpectNeck(0, 1, 0);
  EXPECT_FLOAT_EQ(Weight(0, "jawOpen"), 0.75f);
  EXPECT_FLOAT_EQ(Weight(1, "jawOpen"), 0.75f);
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 0.5f);
  // Applied once: a later change of the joint is not overwritten while the
  // preset stays the same.
  Neck().SetTranslation(Vec3(0, 1, 5));
  Frame();
  ExpectNeck(0, 1, 5);
  Neck().SetTranslation(Vec3(0, 1, 0));

  // Another index of the same type: the old values come back first.
  ASSERT_EQ(Request(R"({"model": [)" + Entry("5", "b", "2", b) + "]}"), 0u);
  Frame();
  ExpectNeck(0, 2, 0);
  EXPECT_FLOAT_EQ(Weight(0, "jawOpen"), 0.0f);
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 0.25f);
  const PosePreset& saved = model_->config.shapeConfig.appliedPresets.at("5");
  EXPECT_EQ(saved.presetIndex, "b");
  EXPECT_FLOAT_EQ(saved.joints.at(0).transform.translation.x, 1.0f);

  // Path "0" removes the preset: the next frame restores the model.
  ASSERT_EQ(Request(R"({"model": [)" + Entry("5", "c", "2", "0") + "]}"), 0u);
  Frame();
  ExpectNeck(1, 0, 0);
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 0.5f);
  EXPECT_TRUE(model_->config.shapeConfig.appliedPresets.empty());
}

TEST_F(AvatarPose, ControllersMoveFromTheRecordedRestPose) {
  LoadModel(R"({"shapeConfig": {"resourceType": ["5"]}, "controllerMapConfig": [
      {"name": "jaw", "jointsPos": [{"name": "Neck", "translation": [0, 0.2, 0]}],
       "jointsNeg": [{"name": "Neck", "translation": [0, 0.4, 0]}],
       "blendshapesPos": [{"targetName": "pp", "weight": 0.8}]},
      {"name": "turn", "jointsPos": [{"name": "Face", "rotation": [0, 0, 0.5, 0]}]},
      {"name": "grow", "jointsPos": [{"name": "Beard", "scale": [1, 0, 0]}]}]})");
  Weight(0, "pp") = 0.7f;
  ASSERT_EQ(Request(R"({"attribute": {"controller": {"jaw": 0.5}}})"), 0u);
  Frame();
  ExpectNeck(1, 0.1f, 0);
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 1.0f);  // 0.8 * 0.5 + 0.7, clamped

  // The same values again change nothing, even what was moved since.
  Neck().SetTranslation(Vec3(3, 3, 3));
  ASSERT_EQ(Request(R"({"attribute": {"controller": {"jaw": 0.5}}})"), 0u);
  Frame();
  ExpectNeck(3, 3, 3);
  Neck().SetTranslation(Vec3(1, 0.1f, 0));

  // A negative value takes the negative set, scaled by the signed value.
  ASSERT_EQ(Request(R"({"attribute": {"controller": {"jaw": -0.5}}})"), 0u);
  Frame();
  ExpectNeck(1, -0.2f, 0);
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 0.7f);

  // Controllers that the first values did not name are undone as well, so
  // repeated changes never add up.
  SceneComponent& face = *model_->loader->GetNodesByName().at("Face");
  SceneComponent& beard = *model_->loader->GetNodesByName().at("Beard");
  for (float v : {0.5f, 1.0f, 1.0f, 0.25f}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(Request(R"({"attribute": {"controller": {"jaw": 0.5, "turn": )" + std::to_string(v) + R"(, "grow": )" +
                      std::to_string(v) + "}}}"),
              0u);
    Frame();
    ExpectNeck(1, 0.1f, 0);
    float x = 0, y = 0, z = 0;
    QuatToEuler(&x, &y, &z, face.GetLocalTransform().rotation);
    EXPECT_NEAR(z, 0.5f * v, 1e-4f);
    EXPECT_NEAR(beard.GetLocalTransform().scale.x, 1.0f + v, 1e-5f);
  }

  // No values: back to the rest pose.
  ASSERT_EQ(Request("{}"), 0u);
  Frame();
  ExpectNeck(1, 0, 0);
  EXPECT_NEAR(beard.GetLocalTransform().scale.x, 1.0f, 1e-5f);
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 0.7f);
}

TEST_F(AvatarPose, PresetsGoBackOnAfterAControllerChange) {
  LoadModel(R"({"shapeConfig": {"resourceType": ["5"]}, "controllerMapConfig": [
      {"name": "jaw", "jointsPos": [{"name": "Neck", "translation": [0, 0.2, 0]}]}]})");
  const std::string a = Write("a.json", R"({"blendshapes": [{"targetName": "beardOnly", "weight": 0.5}]})");
  ASSERT_EQ(Request(R"({"model": [)" + Entry("5", "a", "2", a) + R"(], "attribute": {"controller": {"jaw": 1}}})"), 0u);
  Frame();
  ExpectNeck(1, 0.2f, 0);
  EXPECT_FLOAT_EQ(Weight(1, "beardOnly"), 0.5f);
  ASSERT_EQ(Request(R"({"model": [)" + Entry("5", "a", "2", a) + R"(], "attribute": {"controller": {"jaw": 0.5}}})"),
            0u);
  Frame();
  ExpectNeck(1, 0.1f, 0);
  EXPECT_FLOAT_EQ(Weight(1, "beardOnly"), 0.5f);
  EXPECT_EQ(model_->config.shapeConfig.appliedPresets.count("5"), 1u);
}

TEST_F(AvatarPose, AModelWithoutShapeTypesIsLeftAlone) {
  LoadModel(R"({"controllerMapConfig": [{"name": "jaw", "jointsPos": [{"name": "Neck", "translation": [0, 1, 0]}]}]})");
  const std::string a = Write("a.json", R"({"joints": [{"name": "Neck", "translation": [0, 5, 0]}]})");
  ASSERT_EQ(Request(R"({"model": [)" + Entry("5", "a", "2", a) + R"(], "attribute": {"controller": {"jaw": 1}}})"), 0u);
  Frame();
  ExpectNeck(1, 0, 0);
}

TEST_F(AvatarPose, EctfSchemesAndWeightSync) {
  LoadModel(R"({"bsWeightSync": {"meshIndex": [1, 7], "syncResourceType": ["0", "9"], "syncMeshIndex": [0, 0]}})");
  auto loader = std::make_shared<ECTFLoader>();
  ShapeConfig sc;
  sc.appliedResourceType = "0";
  sc.meshIndex = {0, 5};
  sc.primitiveIndex = {0, 0};
  sc.associatedResourceType = "7";
  sc.scheme = {ShapeScheme{"0", {BlendshapeWeight{"pp", 0.3f}, BlendshapeWeight{"missing", 1.0f}}},
               ShapeScheme{"x", {BlendshapeWeight{"jawOpen", 0.9f}}}};
  sc.valid = 1;
  loader->shapeConfigs.push_back(sc);
  sc.appliedResourceType = "8";  // no such model
  loader->shapeConfigs.push_back(sc);
  renderer_.Requests().EctfLoaders()["3"] = loader;

  Weight(1, "beardOnly") = 0.4f;
  Frame();
  EXPECT_FLOAT_EQ(Weight(0, "pp"), 0.3f);  // no effect entry selects scheme "0"
  EXPECT_FLOAT_EQ(Weight(0, "jawOpen"), 0.0f);

  ASSERT_EQ(Request(R"({"effect": [{"type": "7", "index": "x"}]})"), 0u);
  Frame();
  EXPECT_FLOAT_EQ(Weight(0, "jawOpen"), 0.9f);
  // The beard copies the face's weights of the targets both have.
  EXPECT_FLOAT_EQ(Weight(1, "jawOpen"), 0.9f);
  EXPECT_FLOAT_EQ(Weight(1, "beardOnly"), 0.4f);

  ASSERT_EQ(Request(R"({"effect": [{"type": "7", "index": "none"}]})"), 0u);
  Weight(0, "jawOpen") = 0.2f;
  Frame();
  EXPECT_FLOAT_EQ(Weight(0, "jawOpen"), 0.2f);
  EXPECT_FLOAT_EQ(Weight(1, "jawOpen"), 0.2f);
}

TEST_F(AvatarPose, ActiveCameraRequestsStartTransitions) {
  LoadModel(
      R"({"viewTransformHorizontal": {"translation": [0, 0, 2]}, "viewTransformVertical": {"translation": [0, 0, 4]},
      "activeCameras": [{"types": ["4"], "timegap": 0.25, "viewTransformHorizontal": {"translation": [0, 1, 3]},
                         "viewTransformVertical": {"translation": [0, 2, 3]}}]})");
  AvatarViewState& vs = Access::View(renderer_);
  ASSERT_EQ(Request(R"({"active": {"type": "4"}})"), 0u);
  EXPECT_EQ(vs.horizontalPreset.progress, 0.0f);
  EXPECT_EQ(vs.verticalPreset.step, 0.25f);
  EXPECT_FLOAT_EQ(vs.horizontalPreset.target.translation.y, 1.0f);
  EXPECT_FLOAT_EQ(vs.verticalPreset.target.translation.y, 2.0f);
  Frame();
  const float progress = vs.horizontalPreset.progress;
  EXPECT_GT(progress, 0.0f);
  // The same type again starts nothing.
  ASSERT_EQ(Request(R"({"active": {"type": "4"}})"), 0u);
  EXPECT_EQ(vs.horizontalPreset.progress, progress);

  // A type no record lists sends both presets back to their base views.
  ASSERT_EQ(Request(R"({"active": {"type": "9"}})"), 0u);
  EXPECT_EQ(vs.horizontalPreset.progress, 0.0f);
  EXPECT_EQ(vs.verticalPreset.step, 0.25f);
  EXPECT_FLOAT_EQ(vs.horizontalPreset.target.translation.z, 2.0f);
  EXPECT_FLOAT_EQ(vs.verticalPreset.target.translation.z, 4.0f);
  for (int i = 0; i < 6; ++i) Frame();
  EXPECT_FLOAT_EQ(vs.horizontalPreset.current.translation.z, 2.0f);
}

}  // namespace
}  // namespace brx
