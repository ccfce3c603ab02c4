// test-labels: gpu
//
// What a model load binds from the avatar configuration, and how the frame
// code then drives it: channel positions per blendshape mode, animation
// sections and their clips, lights, eyelid services, the consistency checks,
// eye rotations, the mouth and viseme balance, section commands and the pose
// reset. Models are written by the test and loaded by a real renderer; the
// bound state is read through the test's access to the renderer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "deformation_transfer/eye_dt_service.h"
#include "engine/components/animation_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/spring_skeleton_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/math/mat4.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_types.h"
#include "engine/rendering/texture.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/config/channel_names.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace brx {

struct AvatarSimpleRendererTestAccess {
  static uint32_t Balance(AvatarSimpleRenderer& r, const std::shared_ptr<AvatarSimpleRenderer::AvatarParam>& p,
                          const std::vector<float>& w, bool audio, bool mode) {
    return r.ApplyChannelWeights(p, w, audio, mode);
  }
  static uint32_t Sections(AvatarSimpleRenderer& r, const std::shared_ptr<AvatarSimpleRenderer::AvatarParam>& p,
                           const std::vector<uint32_t>& commands, bool thumbnail) {
    return r.UpdateAnimationSections(p, commands, thumbnail);
  }
};

namespace {

using Access = AvatarSimpleRendererTestAccess;
using Param = AvatarSimpleRenderer::AvatarParam;

using pass_test::Append;
using pass_test::Base64;

// Two quads: mesh 0 "Face" with the morph targets "jawOpen", "pp" and
// "eyeBlink_L" under the node "Neck", mesh 1 "Eye" without targets; two
// animations, "Idle" and "Wave", moving the neck over 0 to 2 s.
std::string TwoMeshModel(const std::string& config) {
  std::vector<uint8_t> bin = pass_test::QuadBuffer();                   // 0 quad
  Append(bin, std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});  // 128 jawOpen
  Append(bin, std::vector<float>{0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0});  // 176 pp
  Append(bin, std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});  // 224 eyeBlink_L
  Append(bin, std::vector<float>{0, 2});                                // 272 times
  Append(bin, std::vector<float>{0, 0, 0, 1, 0, 0});                    // 280 translations
  Append(bin, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});                 // 304 indices
  const std::string prim = R"("attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 8)";
  std::string json = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0, 2]}],
    "nodes": [{"name": "Neck", "children": [1]}, {"name": "Face", "mesh": 0},
              {"name": "Eye", "mesh": 1, "translation": [0.25, 0, 0]}],
    "meshes": [{"extras": {"targetNames": ["jawOpen", "pp", "eyeBlink_L"]}, "primitives": [{)" +
                     prim + R"(, "targets": [{"POSITION": 3}, {"POSITION": 4}, {"POSITION": 5}]}]},
               {"primitives": [{)" +
                     prim + R"(}]}],
    "animations": [
      {"name": "Idle", "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}],
       "samplers": [{"input": 6, "output": 7}]},
      {"name": "Wave", "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}],
       "samplers": [{"input": 6, "output": 7}]}],
    "buffers": [{"byteLength": 316, "uri": "data:application/octet-stream;base64,)" +
                     Base64(bin) + R"("}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 304},
                    {"buffer": 0, "byteOffset": 304, "byteLength": 12}],
    "accessors": [)" +
                     pass_test::kQuadAccessors + R"(,
      {"bufferView": 0, "byteOffset": 128, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": 176, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": 224, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": 272, "componentType": 5126, "count": 2, "type": "SCALAR",
       "min": [0], "max": [2]},
      {"bufferView": 0, "byteOffset": 280, "componentType": 5126, "count": 2, "type": "VEC3"},
      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}])";
  if (!config.empty()) json += ", " + config;
  return json + "}";
}

const char* kFullConfig = R"({
  "bsConfigSet": [
    {"meshIndex": [1, 0], "bsMap": [
      {"name": "jawOpen", "operation": 2, "trackName": ["jawOpen", "pp"], "coef": []},
      {"name": "pp", "operation": 1, "trackName": ["pp"], "coef": []},
      {"name": "notATarget", "operation": 1, "trackName": ["jawOpen"], "coef": []}]}],
  "leftEye": [{"meshIndex": 1, "translation": [0, 1, 0]}, {"meshIndex": 5}],
  "rightEye": [{"meshIndex": 1, "rotation": [0, 0, 0.7071068, 0.7071068]}],
  "boneConfigSet": [{"semantic": "NeckBone", "nodeIndex": 0}, {"semantic": "Other", "nodeIndex": 2},
                    {"semantic": "SpineBone", "nodeIndex": 9}],
  "sceneLights": [{"type": "ambient", "name": "fill", "color": [1, 1, 1], "intensity": 0.5},
                  {"type": "laser", "name": "skipped"},
                  {"type": "point", "name": "bulb", "range": 5}],
  "animationConfigSet": [
    {"sectionName": "wave", "trackName": "triggerAnimation0", "animationName": "Wave", "animationIndex": 0,
     "startTime": 0, "endTime": 2, "triggerCountValue": 3, "mutexSectionName": ["idle"]},
    {"sectionName": "idle", "trackName": "randomAnimation0", "animationIndex": 1,
     "startTime": 0.5, "endTime": 1.5, "jointFusionMode": "Add", "mutexSectionName": ["wave"]},
    {"sectionName": "none", "trackName": "notAChannel", "animationIndex": 0, "startTime": 0, "endTime": 1},
    {"sectionName": "lost", "trackName": "triggerAnimation1", "animationName": "Nope", "animationIndex": 99,
     "startTime": 0, "endTime": 1}],
  "bsDTConfig": [
    {"meshIndex": 0, "primitiveIndex": 5, "dtBSName": ["eyeBlink_L"], "mirrorDTBSName": [],
     "shapesBSName": [], "subMeshInfo": {"triangles": [0, 1, 2, 2, 1, 3], "vertextIndices": [0, 1, 2, 3]}},
    {"meshIndex": 0, "primitiveIndex": 0, "dtBSName": ["eyeBlink_L", "missing"], "mirrorDTBSName": ["pp"],
     "shapesBSName": ["jawOpen", "nope"],
     "subMeshInfo": {"triangles": [0, 1, 2, 2, 1, 3], "vertextIndices": [0, 1, 2, 3]}}]})";

std::string Member(const char* name, const std::string& body) { return "\"" + std::string(name) + "\": " + body; }

int Position(const std::vector<std::string>& names, const char* name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Slot of a channel the list holds; a missing one makes at() throw.
size_t Slot(const std::vector<std::string>& names, const char* name) {
  return static_cast<size_t>(Position(names, name));
}

class AvatarBinding : public pass_test::RendererTest {
 protected:
  AvatarBinding() : RendererTest("brx_binding_") {}

  // Loads `json` as model "0" and returns its state once the load is done.
  std::shared_ptr<Param> Load(const std::string& json, const char* type = "0") {
    const std::string path = (dir_ / (std::string(type) + "_" + std::to_string(counter_++) + ".gltf")).string();
    std::ofstream(path, std::ios::binary) << json;
    EXPECT_EQ(renderer_.LoadModel(type, path.c_str()), 0u);
    EXPECT_TRUE(WaitIdle());
    const AvatarSimpleRenderer::ModelMap pending = renderer_.PendingModels();
    auto it = pending.find(type);
    return it == pending.end() ? nullptr : it->second;
  }
};

TEST_F(AvatarBinding, ChannelsOfTheMappingFollowTheBlendshapeMode) {
  struct Mode {
    uint32_t mode;
    const char* member;
    const std::vector<std::string>* names;
  };
  for (const Mode& m :
       {Mode{0, "avatarConfig", &FaceChannelNames}, Mode{1, "avatarConfigForARKit", &ArkitChannelNames}}) {
    SCOPED_TRACE(m.mode);
    renderer_.SetBlendshapeMode(m.mode);
    std::shared_ptr<Param> p = Load(TwoMeshModel(Member(m.member, kFullConfig)));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->loadError, 0u);
    EXPECT_EQ(p->channelNames, *m.names);
    ASSERT_EQ(p->config.bsConfigSet.size(), 1u);
    const std::vector<BsMapEntry>& map = p->config.bsConfigSet[0].bsMap;
    // Meshes bind in index order: mesh 0 resolves the set, mesh 1 only learns it.
    EXPECT_EQ(map[0].boundIndex, 0);
    const int pp = m.mode == 0 ? Position(FaceChannelNames, "pp") : -1;
    EXPECT_EQ(map[0].boundChannels, (std::vector<int32_t>{Position(*m.names, "jawOpen"), pp}));
    EXPECT_EQ(map[1].boundIndex, 1);
    EXPECT_EQ(map[2].boundIndex, -1);
    EXPECT_TRUE(map[2].boundChannels.empty());
    EXPECT_EQ(p->meshToBsConfig, (std::map<uint32_t, uint64_t>{{0, 0}, {1, 0}}));
  }
  // A model carrying only the other mode's member, or a mode that has none.
  renderer_.SetBlendshapeMode(0);
  EXPECT_EQ(Load(TwoMeshModel(Member("avatarConfigForARKit", kFullConfig)))->loadError, kErrLoadBadConfig);
  renderer_.SetBlendshapeMode(1);
  EXPECT_EQ(Load(TwoMeshModel(Member("avatarConfig", kFullConfig)))->loadError, kErrLoadBadConfig);
  renderer_.SetBlendshapeMode(2);
  EXPECT_EQ(Load(TwoMeshModel(Member("avatarConfig", kFullConfig)))->loadError, kErrLoadBadConfig);
}

TEST_F(AvatarBinding, SectionsLightsBonesEyesAndServices) {
  std::shared_ptr<Param> p = Load(TwoMeshModel(Member("avatarConfig", kFullConfig)));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  ASSERT_EQ(p->animationComponents.size(), 2u);
  const std::vector<AnimationSection>& s = p->config.animationConfigSet;
  ASSERT_EQ(s.size(), 4u);
  // "Wave" is found by name (position 1) whatever the index says.
  EXPECT_EQ(s[0].channelIndex, 5);
  EXPECT_EQ(s[0].animationIndex, 1);
  EXPECT_TRUE(s[0].active);
  EXPECT_EQ(s[1].channelIndex, 0);
  EXPECT_EQ(s[1].animationIndex, 1);
  EXPECT_TRUE(s[1].active);
  // Both got clips of their own after the one the loader made.
  const AnimationComponent& wave = *p->animationComponents[1];
  ASSERT_EQ(wave.clips.size(), 3u);
  EXPECT_EQ(s[0].clipIndex, 1);
  EXPECT_EQ(s[1].clipIndex, 2);
  EXPECT_EQ(wave.clips[2].start, 0.5f);
  EXPECT_EQ(wave.clips[2].end, 1.5f);
  EXPECT_EQ(wave.clips[2].current, 0.5f);
  EXPECT_EQ(wave.clips[2].state, BRX_CLIP_STOPPED);
  EXPECT_EQ(wave.clips[2].transformBlendMode, 1u);
  EXPECT_EQ(p->animationComponents[0]->clips.size(), 1u);
  // The "Add" section remembers the neck's rest transform.
  ASSERT_EQ(p->savedTransforms.size(), 1u);
  EXPECT_EQ(p->savedTransforms.begin()->first->GetName(), "Neck");
  EXPECT_EQ(s[2].channelIndex, -1);
  EXPECT_FALSE(s[2].active);
  EXPECT_EQ(s[3].channelIndex, 6);
  EXPECT_EQ(s[3].animationIndex, -1);
  EXPECT_FALSE(s[3].active);

  // Lights: the unknown type is skipped, the others keep their order.
  ASSERT_EQ(p->lightEntities.size(), 2u);
  EXPECT_EQ(p->lightEntities[0]->GetName(), "fill");
  EXPECT_EQ(p->lightEntities[1]->GetName(), "bulb");
  auto* bulb = static_cast<LightComponent*>(p->lightEntities[1]->GetComponent(BRX_COMPONENT_LIGHT));
  ASSERT_NE(bulb, nullptr);
  EXPECT_EQ(bulb->GetKind(), static_cast<uint32_t>(BRX_LIGHT_POINT));
  EXPECT_EQ(bulb->range, 5.0f);

  // Bones: the neck binds its rest matrix; other semantics never move.
  const std::vector<BoneConfig>& bones = p->config.boneConfigSet;
  EXPECT_EQ(bones[0].semanticId, 1);
  EXPECT_EQ(bones[0].boundMatrix.m[0], 1.0f);
  EXPECT_EQ(bones[1].semanticId, -1);
  EXPECT_EQ(bones[2].semanticId, 2);
  EXPECT_EQ(bones[2].boundMatrix.m[0], 0.0f);  // node 9 does not exist: never bound

  // Eyes: one rest list per named eye component; mesh 5 does not exist.
  ASSERT_EQ(p->leftEyeRest.size(), 1u);
  ASSERT_EQ(p->leftEyeRest.at(1).size(), 1u);
  EXPECT_EQ(p->leftEyeRest.at(1)[0].m[12], 0.25f);
  EXPECT_EQ(p->rightEyeRest.size(), 1u);

  // The first eyelid entry names a primitive that does not exist: its
  // service is there, not initialised. The second resolves what exists.
  ASSERT_EQ(p->config.eyeDTServices.size(), 2u);
  EXPECT_FALSE(p->config.eyeDTServices[0]->IsInitialized());
  EXPECT_TRUE(p->config.eyeDTServices[1]->IsInitialized());
  const BsDTConfig& dt = p->config.bsDTConfig[1];
  EXPECT_EQ(dt.sourcePoints, (std::vector<float>{-1, -1, 0.5f, 0, -1, 0.5f, -1, 1, 0.5f, 0, 1, 0.5f}));
  EXPECT_EQ(dt.dtTargetIndex, (std::vector<int32_t>{2, -1}));
  EXPECT_EQ(dt.mirrorDTBSName, (std::vector<std::string>{"pp", ""}));
  EXPECT_EQ(dt.mirrorTargetIndex, (std::vector<int32_t>{1, -1}));
  EXPECT_EQ(dt.dtAvailable, (std::vector<bool>{true, false}));
  ASSERT_EQ(dt.dtTargetDeltas.size(), 2u);
  EXPECT_EQ(dt.dtTargetDeltas[0], (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  EXPECT_TRUE(dt.dtTargetDeltas[1].empty());
  EXPECT_EQ(dt.dtTargetPoints[0], (std::vector<float>{-1, -1, 1.5f, 0, -1, 1.5f, -1, 1, 1.5f, 0, 1, 1.5f}));
  EXPECT_EQ(dt.shapeTargetIndex, (std::vector<uint32_t>{0}));
  ASSERT_EQ(dt.shapeDeltas.size(), 1u);
  EXPECT_EQ(dt.shapeDeltas[0], (std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(dt.shapeWeights, (std::vector<float>{0.0f}));
  EXPECT_EQ(p->context->GetLightMode(), 1u);
}

TEST_F(AvatarBinding, InconsistentListsAndBackgroundModels) {
  const char* bad[] = {
      R"({"textureConfig": [{"resourceType": ["1"], "meshIndex": [0, 1], "primitiveIndex": [0]}]})",
      R"({"colorReplacing": {"meshIndex": [0], "primitiveIndex": []}})",
      R"({"style": [{"styleIndex": 1, "meshIndex": [0], "requiredResourceType": ["1"], "requiredStyleIndex": []}]})",
  };
  for (const char* config : bad) {
    SCOPED_TRACE(config);
    EXPECT_EQ(Load(TwoMeshModel(Member("avatarConfig", config)))->loadError, kErrLoadBadConfig);
  }
  // A file without a scene is an empty model.
  std::shared_ptr<Param> empty = Load(R"({"asset": {"version": "2.0"}})");
  EXPECT_EQ(empty->loadError, 0u);
  EXPECT_FALSE(empty->rootEntity);
  // Type "10" switches the context to light mode 0 and shared pipelines.
  std::shared_ptr<Param> background = Load(TwoMeshModel(Member("avatarConfig", "{}")), "10");
  ASSERT_EQ(background->loadError, 0u);
  EXPECT_EQ(background->context->GetLightMode(), 0u);
  EXPECT_FALSE(background->context->IsPerMaterialPipeline());
  std::shared_ptr<Param> other = Load(TwoMeshModel(Member("avatarConfig", "{}")), "1");
  EXPECT_EQ(other->context->GetLightMode(), 1u);
  EXPECT_TRUE(other->context->IsPerMaterialPipeline());
}

TEST_F(AvatarBinding, MouthAndVisemeWeightsAreBalancedOnlyInTheFullMode) {
  const std::string config = R"({"bsConfigSet": [{"meshIndex": [0], "bsMap": [
      {"name": "jawOpen", "operation": 1, "trackName": ["jawOpen"], "coef": []},
      {"name": "pp", "operation": 1, "trackName": ["pp"], "coef": []},
      {"name": "eyeBlink_L", "operation": 1, "trackName": ["eyeBlink_L"], "coef": []}]}]})";
  std::shared_ptr<Param> p = Load(TwoMeshModel(Member("avatarConfig", config)));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  std::vector<float> in(FaceChannelNames.size(), 0.0f);
  in.at(Slot(FaceChannelNames, "jawOpen")) = 0.6f;
  in.at(Slot(FaceChannelNames, "pp")) = 0.4f;
  in.at(Slot(FaceChannelNames, "eyeBlink_L")) = 0.9f;
  auto weights = [&] { return p->loader->GetMeshCache().at(0)->GetMesh(0)->GetMorphTargetBuffer().weights; };
  struct Case {
    bool audio, mode;
    std::vector<float> expected;
  };
  const Case cases[] = {{false, false, {0.36f, 0.24f, 0.9f}},  // factor 0.6 on mouth and viseme only
                        {true, false, {0.6f, 0.4f, 0.9f}},
                        {false, true, {0.6f, 0.4f, 0.9f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.audio << c.mode);
    ASSERT_EQ(Access::Balance(renderer_, p, in, c.audio, c.mode), 0u);
    const std::vector<float> w = weights();
    ASSERT_EQ(w.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-5f) << i;
  }
  // One group alone keeps its weights.
  in.at(Slot(FaceChannelNames, "pp")) = 0.0f;
  ASSERT_EQ(Access::Balance(renderer_, p, in, false, false), 0u);
  EXPECT_NEAR(weights()[0], 0.6f, 1e-5f);
  // No weights at all leave the morph weights as they are.
  ASSERT_EQ(Access::Balance(renderer_, p, {}, false, false), 0u);
  EXPECT_NEAR(weights()[0], 0.6f, 1e-5f);
}

TEST_F(AvatarBinding, SectionCommandsCountIdleFramesAndRespectMutualExclusion) {
  std::shared_ptr<Param> p = Load(TwoMeshModel(Member("avatarConfig", kFullConfig)));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  AnimationComponent& wave = *p->animationComponents[1];
  std::vector<AnimationSection>& s = p->config.animationConfigSet;
  std::vector<uint32_t> commands(10, 0);
  commands[5] = 1;  // play "wave" (trigger count 3)
  for (int frame = 1; frame <= 2; ++frame) {
    Access::Sections(renderer_, p, commands, false);
    EXPECT_EQ(wave.clips[1].state, BRX_CLIP_STOPPED) << frame;
  }
  Access::Sections(renderer_, p, commands, false);
  EXPECT_EQ(wave.clips[1].state, BRX_CLIP_PLAYING);
  EXPECT_EQ(s[0].idleFrameCount, 0u);
  // "idle" (trigger count 0) names "wave", which plays: nothing happens.
  commands[0] = 1;
  Access::Sections(renderer_, p, commands, false);
  EXPECT_EQ(wave.clips[2].state, BRX_CLIP_STOPPED);
  // Pause, replay and stop by command.
  commands = std::vector<uint32_t>(10, 0);
  commands[5] = 2;
  Access::Sections(renderer_, p, commands, false);
  EXPECT_EQ(wave.clips[1].state, BRX_CLIP_PAUSED);
  commands[5] = 4;
  Access::Sections(renderer_, p, commands, false);
  EXPECT_EQ(wave.clips[1].state, BRX_CLIP_STOPPED);
  // With "wave" stopped, "idle" starts on the first frame.
  commands[5] = 0;
  commands[0] = 1;
  Access::Sections(renderer_, p, commands, false);
  EXPECT_EQ(wave.clips[2].state, BRX_CLIP_PLAYING);
  // Thumbnail mode shows every active section's end pose, whatever the
  // commands, and leaves the sections stopped.
  SceneComponent& neck = *p->loader->GetNodeCache().at(0);
  neck.SetTranslation(Vec3(0, 0, 0));
  Access::Sections(renderer_, p, commands, true);
  EXPECT_EQ(wave.clips[1].state, BRX_CLIP_STOPPED);
  EXPECT_EQ(wave.clips[2].state, BRX_CLIP_STOPPED);
  EXPECT_GT(neck.GetLocalTransform().translation.x, 0.5f);
}

// Tracking data with identity eye, camera, neck and spine matrices.
ISimpleRenderer::TrackingData IdentityPoses() {
  ISimpleRenderer::TrackingData data;
  std::memset(&data, 0, sizeof(data));
  for (float* m : {data.eyeMatrix, data.cameraViewMatrix, data.neckPoseMatrix, data.spinePoseMatrix}) {
    for (int i = 0; i < 16; i += 5) m[i] = 1.0f;
  }
  return data;
}

// Two nodes share the eye's mesh: the eye configuration turns each about
// its own rest pose.
TEST_F(AvatarBinding, AnEyeMeshUsedByTwoNodesTurnsBoth) {
  std::string model = TwoMeshModel(Member("avatarConfig", kFullConfig));
  const std::string nodes = R"({"name": "Eye", "mesh": 1, "translation": [0.25, 0, 0]}],)";
  ASSERT_NE(model.find(nodes), std::string::npos);
  model.replace(model.find(nodes), nodes.size(),
                R"({"name": "Eye", "mesh": 1, "translation": [0.25, 0, 0]},
                   {"name": "Eye2", "mesh": 1, "translation": [-0.25, 0, 0], "rotation": [0.6, 0, 0, 0.8]}],)");
  const std::string scene = R"("nodes": [0, 2]})";
  ASSERT_NE(model.find(scene), std::string::npos);
  model.replace(model.find(scene), scene.size(), R"("nodes": [0, 2, 3]})");
  std::shared_ptr<Param> p = Load(model);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  ASSERT_EQ(renderer_.Render(0), 0u);
  const auto& instances = p->loader->GetMeshInstances().at(1);
  ASSERT_EQ(instances.size(), 2u);
  ASSERT_EQ(p->rightEyeRest.at(1).size(), 2u);
  const Mat4 rest[2] = {instances[0]->GetLocalMatrix(), instances[1]->GetLocalMatrix()};
  EXPECT_NEAR(rest[1].m[12], -0.25f, 1e-6f);

  ISimpleRenderer::TrackingData data = IdentityPoses();
  const Mat4 turn(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  std::memcpy(data.eyeMatrix, turn.m, sizeof(turn.m));
  renderer_.SetTrackingData(&data);
  ASSERT_EQ(renderer_.Render(0), 0u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Mat4 expected = Mat4Multiply(turn, rest[k]);
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(instances[k]->GetLocalMatrix().m[i], expected.m[i], 1e-5f) << i;
  }
}

TEST_F(AvatarBinding, FramesRotateTheEyesAndResetPoseStopsSections) {
  std::shared_ptr<Param> p = Load(TwoMeshModel(Member("avatarConfig", kFullConfig)));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  ASSERT_EQ(renderer_.Render(0), 0u);
  ASSERT_EQ(p->attached, 1u);
  MeshComponent& eye = *p->loader->GetMeshCache().at(1);
  // Before any tracking data the eye keeps its rest matrix (E x I x E^-1 x R).
  EXPECT_NEAR(eye.GetLocalMatrix().m[12], 0.25f, 1e-6f);
  EXPECT_NEAR(eye.GetLocalMatrix().m[0], 1.0f, 1e-6f);

  ISimpleRenderer::TrackingData data = IdentityPoses();
  // An eye turn of a quarter about z, applied in each eye's configured frame.
  const Mat4 turn(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  std::memcpy(data.eyeMatrix, turn.m, sizeof(turn.m));
  data.animationCommands[5] = 1;
  renderer_.SetTrackingData(&data);
  ASSERT_EQ(renderer_.Render(0), 0u);
  // The right eye's frame (a quarter turn about z) comes last and wins:
  // E x T x E^-1 x R, with T and E commuting, is T x R.
  const Mat4 expected = Mat4Multiply(turn, p->rightEyeRest.at(1)[0]);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(eye.GetLocalMatrix().m[i], expected.m[i], 1e-5f) << i;

  // Three frames of a held play command start "wave"; ResetPose stops it.
  ASSERT_EQ(renderer_.Render(0), 0u);
  ASSERT_EQ(renderer_.Render(0), 0u);
  AnimationComponent& wave = *p->animationComponents[1];
  EXPECT_EQ(wave.clips[1].state, BRX_CLIP_PLAYING);
  EXPECT_EQ(renderer_.ResetPose(), 0u);
  EXPECT_EQ(wave.clips[1].state, BRX_CLIP_STOPPED);
  EXPECT_EQ(wave.clips[1].current, 0.0f);
}

TEST_F(AvatarBinding, AnAccessoryMergesIntoItsTargetOnceTheTargetIsActive) {
  const std::string accessory = R"({"mergeTargetResourceType": "0", "springSkeletons": [
      {"name": "humanAvatarHair", "rootJointName": "Neck",
       "jointMasses": [{"jointName": "Neck", "pinned": true}, {"jointName": "Face"}],
       "springs": [{"jointNameA": "Neck", "jointNameB": "Face"}],
       "sphereColliders": [{"centerPosition": [0, 0, 0], "radius": 0.1, "bindJointName": "Eye"}]},
      {"name": "humanAvatarHair", "rootJointName": "Neck", "jointMasses": [{"jointName": "NoSuchNode"}]},
      {"name": "otherHair", "rootJointName": "Neck", "jointMasses": [{"jointName": "Neck"}]}]})";
  std::shared_ptr<Param> hat = Load(TwoMeshModel(Member("avatarConfig", accessory)), "5");
  ASSERT_TRUE(hat);
  ASSERT_EQ(hat->loadError, 0u);
  // Alone it waits for its target, without an error and without being drawn.
  EXPECT_EQ(renderer_.Render(0), 0u);
  EXPECT_EQ(hat->attached, 0u);

  std::shared_ptr<Param> body = Load(TwoMeshModel(Member("avatarConfig", "{}")), "0");
  ASSERT_EQ(body->loadError, 0u);
  ASSERT_EQ(renderer_.Render(0), 0u);
  EXPECT_EQ(hat->attached, 1u);
  EXPECT_EQ(body->hostsMergedMeshes, 1u);
  // The accessory's face hangs under the body's neck now; its own root is
  // not in the scene.
  SceneComponent* bodyNeck = body->loader->GetNodesByName().at("Neck").get();
  MeshComponent* hatFace = hat->loader->GetMeshCache().at(0).get();
  EXPECT_EQ(hatFace->GetParent(), bodyNeck);
  EXPECT_EQ(hat->rootEntity->GetRoot()->GetParent(), nullptr);
  // One spring skeleton, on the target's nodes: the record with a missing
  // joint and the one of another name make none.
  ASSERT_EQ(hat->springComponents.size(), 1u);
  const SpringSkeletonComponent& spring = *hat->springComponents[0];
  EXPECT_EQ(spring.root.get(), bodyNeck);
  ASSERT_EQ(spring.GetBones().size(), 2u);
  EXPECT_TRUE(spring.GetBones()[0].IsPinned());
  EXPECT_EQ(spring.GetSprings().size(), 1u);
  EXPECT_EQ(spring.GetColliders().size(), 1u);
  EXPECT_FALSE(hat->config.springSkeletons[1].rootJoint);
  ASSERT_TRUE(hat->springEntity);
  EXPECT_NE(hat->springEntity->GetRoot()->GetParent(), nullptr);

  // Removing the accessory takes its meshes off the body again.
  ASSERT_EQ(renderer_.LoadModel("5", ""), 0u);
  ASSERT_TRUE(WaitIdle());
  hat.reset();
  ASSERT_EQ(renderer_.Render(0), 0u);
  for (const auto& child : bodyNeck->GetChildren()) EXPECT_NE(child.get(), hatFace);
}

TEST_F(AvatarBinding, TheFirstFrameOfANewAssemblySendsThePlayCommandOfTheSecondTrigger) {
  // A renderer whose first frame comes after tracking data: that frame plays
  // the "triggerAnimation2" channel once.
  AvatarSimpleRenderer fresh;
  ASSERT_EQ(fresh.Init({32, 16, nullptr}), 0u);
  const std::string path = (dir_ / "trigger.gltf").string();
  std::ofstream(path, std::ios::binary) << TwoMeshModel(Member("avatarConfig", R"({"animationConfigSet": [
      {"sectionName": "hello", "trackName": "triggerAnimation2", "animationIndex": 0, "startTime": 0,
       "endTime": 2}]})"));
  ASSERT_EQ(fresh.LoadModel("0", path.c_str()), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fresh.IsIdle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ISimpleRenderer::TrackingData data;
  std::memset(&data, 0, sizeof(data));
  fresh.SetTrackingData(&data);
  ASSERT_EQ(fresh.Render(0), 0u);
  std::shared_ptr<Param> p = fresh.ActiveModels().at("0");
  EXPECT_EQ(p->animationComponents[0]->clips[1].state, BRX_CLIP_PLAYING);
  // Later frames send nothing of their own.
  p->animationComponents[0]->StopClip(1);
  fresh.SetTrackingData(&data);
  ASSERT_EQ(fresh.Render(0), 0u);
  EXPECT_EQ(p->animationComponents[0]->clips[1].state, BRX_CLIP_STOPPED);
}

TEST_F(AvatarBinding, OutputTargetsAreRebuiltOnlyForASizeOrModeChange) {
  ASSERT_EQ(Load(TwoMeshModel(Member("avatarConfig", "{}")))->loadError, 0u);
  ASSERT_EQ(renderer_.Render(0), 0u);
  Texture* color = renderer_.Targets().Color().get();
  Texture* depth = renderer_.Targets().Depth().get();
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->GetDesc().usage, static_cast<uint32_t>(USAGE_SHADER_READ | USAGE_RENDER_TARGET));
  EXPECT_EQ(color->GetDesc().format, static_cast<uint32_t>(PIXEL_FORMAT_RGBA8_UNORM_SRGB));
  EXPECT_EQ(depth->GetDesc().format, static_cast<uint32_t>(PIXEL_FORMAT_D32_FLOAT));
  ASSERT_EQ(renderer_.SetSize(32, 16), 0u);  // the same size again
  ASSERT_EQ(renderer_.Render(0), 0u);
  EXPECT_EQ(renderer_.Targets().Color().get(), color);
  EXPECT_EQ(renderer_.Targets().Depth().get(), depth);
  renderer_.SetThumbnailMode(2);
  ASSERT_EQ(renderer_.Render(0), 0u);
  EXPECT_EQ(renderer_.Targets().Color()->GetDesc().usage, static_cast<uint32_t>(USAGE_RENDER_TARGET | USAGE_CPU_READ));
  renderer_.SetThumbnailMode(0);
  ASSERT_EQ(renderer_.Render(0), 0u);
  EXPECT_EQ(renderer_.Targets().Color()->GetDesc().usage,
            static_cast<uint32_t>(USAGE_SHADER_READ | USAGE_RENDER_TARGET));
  ASSERT_EQ(renderer_.SetSize(16, 8), 0u);
  ASSERT_EQ(renderer_.Render(0), 0u);
  // Targets leave room for frames moved against the device's screen tiles.
  uint32_t x = 0, y = 0;
  const uint32_t room = renderer_.GetOutputShift(&x, &y);
  EXPECT_EQ(renderer_.Targets().Color()->GetDesc().width, 16u + room);
  EXPECT_EQ(renderer_.Targets().Depth()->GetDesc().height, 8u + room);
}

TEST_F(AvatarBinding, AModelIsBoundWithTheModeAndAudioFlagInForceWhenItsLoadWasAskedFor) {
  const std::string config = R"("avatarConfig": {"bsConfigSet": [],
      "animationConfigSet": [{"sectionName": "video", "trackName": "triggerAnimation0", "animationIndex": 0,
                              "startTime": 0, "endTime": 2}],
      "animationConfigSetForAudioOnly": [{"sectionName": "audio", "trackName": "triggerAnimation0",
                                          "animationIndex": 0, "startTime": 0, "endTime": 1}]})";
  const std::string path = (dir_ / "queued.gltf").string();
  std::ofstream(path, std::ios::binary) << TwoMeshModel(config);
  renderer_.SetBlendshapeMode(0);
  renderer_.SetAudioOnly(false);
  {
    // The worker cannot start the load while the test holds the task lock;
    // the host changes both settings before it can.
    const std::unique_lock<std::mutex> hold = renderer_.TaskQueue().HoldTasks();
    ASSERT_EQ(renderer_.LoadModel("0", path.c_str()), 0u);
    renderer_.SetBlendshapeMode(1);
    renderer_.SetAudioOnly(true);
  }
  ASSERT_TRUE(WaitIdle());
  const AvatarSimpleRenderer::ModelMap pending = renderer_.PendingModels();
  ASSERT_EQ(pending.count("0"), 1u);
  const std::shared_ptr<Param> p = pending.at("0");
  EXPECT_EQ(p->loadError, 0u);
  EXPECT_EQ(p->channelNames, FaceChannelNames);
  ASSERT_EQ(p->config.animationConfigSet.size(), 1u);
  EXPECT_EQ(p->config.animationConfigSet[0].sectionName, "video");
  // A load asked for now takes the new settings.
  std::shared_ptr<Param> arkit = Load(TwoMeshModel(Member("avatarConfigForARKit", R"({"bsConfigSet": [],
      "animationConfigSetForAudioOnly": [{"sectionName": "audio", "trackName": "triggerAnimation0",
                                          "animationIndex": 0, "startTime": 0, "endTime": 1}]})")));
  ASSERT_TRUE(arkit);
  EXPECT_EQ(arkit->loadError, 0u);
  EXPECT_EQ(arkit->channelNames, ArkitChannelNames);
  ASSERT_EQ(arkit->config.animationConfigSet.size(), 1u);
  EXPECT_EQ(arkit->config.animationConfigSet[0].sectionName, "audio");
}

TEST_F(AvatarBinding, WeightsReachEachMeshOfAComponentUpToItsOwnTargetCount) {
  // Mesh 0 has two primitives: the first with the three targets, the second
  // with only the first of them.
  std::string json = TwoMeshModel(Member("avatarConfig", R"({"bsConfigSet": [{"meshIndex": [0], "bsMap": [
      {"name": "jawOpen", "operation": 1, "trackName": ["jawOpen"], "coef": []},
      {"name": "eyeBlink_L", "operation": 1, "trackName": ["eyeBlink_L"], "coef": []}]}]})"));
  const std::string first = R"(, "targets": [{"POSITION": 3}, {"POSITION": 4}, {"POSITION": 5}]}]},)";
  const size_t at = json.find(first);
  ASSERT_NE(at, std::string::npos);
  json.replace(at, first.size(), R"(, "targets": [{"POSITION": 3}, {"POSITION": 4}, {"POSITION": 5}]},
      {"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 8, "targets": [{"POSITION": 3}]}]},)");
  renderer_.SetBlendshapeMode(0);
  std::shared_ptr<Param> p = Load(json);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  MeshComponent& face = *p->loader->GetMeshCache().at(0);
  ASSERT_EQ(face.GetMeshCount(), 2u);
  const size_t second = face.GetMesh(1)->GetMorphTargetBuffer().weights.size();
  ASSERT_LT(second, face.GetMesh(0)->GetMorphTargetBuffer().weights.size());
  std::vector<float> w(FaceChannelNames.size(), 0.0f);
  w.at(Slot(FaceChannelNames, "jawOpen")) = 0.25f;
  w.at(Slot(FaceChannelNames, "eyeBlink_L")) = 0.75f;
  ASSERT_EQ(Access::Balance(renderer_, p, w, true, false), 0u);
  EXPECT_EQ(face.GetMesh(0)->GetMorphTargetBuffer().weights, (std::vector<float>{0.25f, 0.0f, 0.75f}));
  const std::vector<float>& cut = face.GetMesh(1)->GetMorphTargetBuffer().weights;
  ASSERT_EQ(cut.size(), second);
  EXPECT_EQ(cut[0], 0.25f);
}

TEST_F(AvatarBinding, OnlyComponentsWithMeshesAreMapped) {
  // Mesh 1 comes without primitives: nothing of it can be driven.
  std::string json = TwoMeshModel(Member("avatarConfig", R"({"bsConfigSet": [{"meshIndex": [1, 0], "bsMap": [
      {"name": "jawOpen", "operation": 1, "trackName": ["jawOpen"], "coef": []}]}]})"));
  const std::string eye =
      R"({"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 8}]}])";
  const size_t at = json.find(eye);
  ASSERT_NE(at, std::string::npos);
  json.replace(at, eye.size(), R"({"primitives": []}])");
  renderer_.SetBlendshapeMode(0);
  std::shared_ptr<Param> p = Load(json);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->loadError, 0u);
  auto& meshes = p->loader->GetMeshCache();
  if (!meshes.count(1)) GTEST_SKIP() << "a mesh without primitives is not loaded at all";
  ASSERT_EQ(meshes.at(1)->GetMeshCount(), 0u);
  EXPECT_EQ(p->meshToBsConfig, (std::map<uint32_t, uint64_t>{{0, 0}}));
  EXPECT_EQ(p->config.bsConfigSet[0].bsMap[0].boundIndex, 0);
}

}  // namespace
}  // namespace brx
