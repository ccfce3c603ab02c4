// test-labels: gpu threads
//
// The renderer driven as a host drives it: CreateSimpleRenderer, Init,
// LoadModel of a glTF avatar written by the test, SetTrackingData, Render and
// GetOutputBuffer, on the machine's Vulkan device. The exported entry points
// are compiled into this test (rather than loaded from libbrx.so) so that it
// can also read the device layer's validation counters.
//
// The avatar is one quad in clip space (the renderer's camera has an identity
// view and projection until something sets them): x from -1 to 0, the whole
// height, so it covers the left half of the output. Its one morph target
// "jawOpen" moves it right by 1, and it hangs under a node bound as the neck
// bone. Every expected pixel is computed from that geometry and from the
// colour formulas of the output.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/importer/gltf2_loader.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/config/channel_names.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/scratch_dir.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace {

using brx::ISimpleRenderer;
using brx::PlaneView;

constexpr uint32_t kW = 64;
constexpr uint32_t kH = 32;
constexpr uint8_t kBg[3] = {51, 102, 204};

using brx::pass_test::Append;
using brx::pass_test::Base64;

// The quad avatar; `config` is the text of the configuration members (with
// their names), or empty for a model without one.
std::string QuadModel(const std::string& config) {
  std::vector<uint8_t> bin;
  Append(bin, std::vector<float>{-1, -1, 0.5f, 0, -1, 0.5f, -1, 1, 0.5f, 0, 1, 0.5f});  // 0: positions
  Append(bin, std::vector<float>{0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1});              // 48: normals
  Append(bin, std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});                  // 96: jawOpen
  Append(bin, std::vector<float>{0, 1, 1, 1, 0, 0, 1, 0});                              // 144: uv
  Append(bin, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});                                 // 176: indices
  std::string json = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
    "nodes": [{"name": "Neck", "children": [1]}, {"name": "Face", "mesh": 0}],
    "meshes": [{"extras": {"targetNames": ["jawOpen"]}, "primitives": [{
      "attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 4}, "indices": 3, "material": 0,
      "targets": [{"POSITION": 2}]}]}],
    "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1], "metallicFactor": 0,
      "roughnessFactor": 1}, "emissiveFactor": [1, 1, 1], "doubleSided": true}],
    "buffers": [{"byteLength": 188, "uri": "data:application/octet-stream;base64,)" +
                     Base64(bin) + R"("}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 176},
                    {"buffer": 0, "byteOffset": 176, "byteLength": 12}],
    "accessors": [
      {"bufferView": 0, "byteOffset": 0, "componentType": 5126, "count": 4, "type": "VEC3",
       "min": [-1, -1, 0.5], "max": [0, 1, 0.5]},
      {"bufferView": 0, "byteOffset": 48, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": 96, "componentType": 5126, "count": 4, "type": "VEC3",
       "min": [1, 0, 0], "max": [1, 0, 0]},
      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"},
      {"bufferView": 0, "byteOffset": 144, "componentType": 5126, "count": 4, "type": "VEC2"}])";
  if (!config.empty()) json += ", " + config;
  json += "}";
  return json;
}

// The mapping of the face channel "jawOpen" onto the morph target, and the
// neck bone; for both blendshape modes.
const char* kConfigBody = R"({
    "bsConfigSet": [{"meshIndex": [0], "bsMap": [
      {"name": "jawOpen", "operation": 1, "trackName": ["jawOpen"], "coef": []}]}],
    "boneConfigSet": [{"semantic": "NeckBone", "nodeIndex": 0}]})";

std::string AvatarConfigMember() { return std::string("\"avatarConfig\": ") + kConfigBody; }

std::mutex g_reportMutex;
std::vector<std::string> g_reports;
void Report(const char* text) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  g_reports.emplace_back(text);
}

std::string ErrorText(uint32_t code) {
  char buffer[1024];
  return BRXGetErrorString(code, buffer) >= 0 ? std::string(buffer) : std::string("?");
}

float SrgbEncode(float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f; }

class AvatarRendererGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    validation_.Start();
    renderer_ = CreateSimpleRenderer(0);
    ASSERT_NE(renderer_, nullptr);
    ASSERT_EQ(renderer_->Init({kW, kH, &Report}), 0u);
    ASSERT_TRUE(WaitIdle());
    // No model yet: the engine answers, with nothing to draw.
    const uint32_t first = renderer_->Render(0);
    if (first != brx::kErrRenderNoModel) BRX_GPU_UNAVAILABLE("no usable GPU device: " + ErrorText(first));
    renderer_->SetBackgroundColor(kBg[0], kBg[1], kBg[2]);
  }
  void TearDown() override {
    DestroySimpleRenderer(&renderer_);
    validation_.Check();
  }

  bool WaitIdle() { return brx::pass_test::WaitIdle(*renderer_); }

  // Loads the model of `type` and waits until the worker has finished it.
  void Load(const char* type, const std::string& path) {
    ASSERT_EQ(renderer_->LoadModel(type, path.c_str()), 0u);
    ASSERT_TRUE(WaitIdle());
  }

  // One frame in live mode; the alpha plane as 0/1 coverage per column of
  // the middle row, checked against the plane layout on the way.
  std::vector<uint8_t> LiveFrame() {
    EXPECT_EQ(renderer_->Render(0), 0u);
    PlaneView view;
    uint32_t x = 9, y = 9;
    EXPECT_EQ(renderer_->GetOutputBuffer(&view, &x, &y), 0u);
    EXPECT_EQ(view.layout, brx::PLANE_LAYOUT_AYUV_I420);
    EXPECT_EQ(view.width, kW);
    EXPECT_EQ(view.height, kH);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    last_ = view;
    std::vector<uint8_t> row(kW, 0);
    if (!view.planes[0]) return row;
    for (uint32_t c = 0; c < kW; ++c) row[c] = view.planes[0][(kH / 2) * view.strides[0] + c];
    return row;
  }

  // Expects full coverage on [from, to) and none elsewhere, one pixel of
  // slack at each edge for the multisampled boundary.
  static void ExpectCoverage(const std::vector<uint8_t>& alpha, uint32_t from, uint32_t to) {
    for (uint32_t c = 0; c < kW; ++c) {
      SCOPED_TRACE(c);
      if (c + 1 >= from && c <= from) continue;
      if (c + 1 >= to && c <= to) continue;
      EXPECT_EQ(alpha[c], (c >= from && c < to) ? 255 : 0);
    }
  }

  ISimpleRenderer::TrackingData Identity() {
    ISimpleRenderer::TrackingData d;
    std::memset(&d, 0, sizeof(d));
    for (float* m : {d.eyeMatrix, d.cameraViewMatrix, d.neckPoseMatrix, d.spinePoseMatrix}) {
      for (int i = 0; i < 16; i += 5) m[i] = 1.0f;
    }
    return d;
  }

  static int JawOpen(const std::vector<std::string>& names) {
    return static_cast<int>(std::find(names.begin(), names.end(), "jawOpen") - names.begin());
  }

  brx::test_support::ScratchDir dir_{"brx_avatar_"};
  ISimpleRenderer* renderer_ = nullptr;
  PlaneView last_;
  brx::test_support::ValidationWatch validation_;
};

TEST_F(AvatarRendererGpu, LiveAndThumbnailOutputOfTheLoadedAvatar) {
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  const std::vector<uint8_t> alpha = LiveFrame();
  ExpectCoverage(alpha, 0, kW / 2);

  // The planes follow each other in the one block: A, Y, U, V.
  ASSERT_NE(last_.planes[0], nullptr);
  EXPECT_EQ(last_.planes[1], last_.planes[0] + kW * kH);
  EXPECT_EQ(last_.planes[2], last_.planes[0] + 2 * kW * kH);
  EXPECT_EQ(last_.planes[3], last_.planes[2] + (kW / 2) * (kH / 2));
  EXPECT_EQ(last_.strides[0], kW);
  EXPECT_EQ(last_.strides[2], kW / 2);

  // The background: the clear colour, written to the sRGB target and
  // converted with BT.601 limited range after the power-law encoding.
  float enc[3];
  for (int i = 0; i < 3; ++i) enc[i] = 1.055f * std::pow(kBg[i] / 255.0f, 1 / 2.4f) - 0.055f;
  const float Y = 0.257f * enc[0] + 0.504f * enc[1] + 0.098f * enc[2] + 0.0627f;
  const float U = -0.148f * enc[0] - 0.291f * enc[1] + 0.439f * enc[2] + 0.502f;
  const float V = 0.439f * enc[0] - 0.368f * enc[1] - 0.071f * enc[2] + 0.502f;
  for (uint32_t row = 0; row < kH; row += 3) {
    for (uint32_t col = kW / 2 + 2; col < kW; col += 2) {
      SCOPED_TRACE(::testing::Message() << col << "," << row);
      ASSERT_NEAR(last_.planes[1][row * kW + col], Y * 255, 2.0);
      ASSERT_NEAR(last_.planes[2][(row / 2) * (kW / 2) + col / 2], U * 255, 2.0);
      ASSERT_NEAR(last_.planes[3][(row / 2) * (kW / 2) + col / 2], V * 255, 2.0);
    }
  }

  // Thumbnail mode: one RGBA plane read straight from the target.
  renderer_->SetThumbnailMode(1);
  ASSERT_EQ(renderer_->Render(0), 0u);
  PlaneView rgba;
  uint32_t x = 9, y = 9;
  ASSERT_EQ(renderer_->GetOutputBuffer(&rgba, &x, &y), 0u);
  EXPECT_EQ(rgba.layout, brx::PLANE_LAYOUT_RGBA);
  EXPECT_EQ(rgba.width, kW);
  EXPECT_EQ(rgba.height, kH);
  EXPECT_GE(rgba.strides[0], kW * 4);
  ASSERT_NE(rgba.planes[0], nullptr);
  for (uint32_t row = 0; row < kH; row += 3) {
    for (uint32_t col = 0; col < kW; ++col) {
      if (col + 1 >= kW / 2 && col <= kW / 2) continue;
      SCOPED_TRACE(::testing::Message() << col << "," << row);
      const uint8_t* p = rgba.planes[0] + row * rgba.strides[0] + col * 4;
      if (col < kW / 2) {
        ASSERT_EQ(p[3], 255);
      } else {
        ASSERT_EQ(p[3], 0);
        for (int i = 0; i < 3; ++i) ASSERT_NEAR(p[i], SrgbEncode(kBg[i] / 255.0f) * 255, 1.5) << i;
      }
    }
  }
  // And back to live output.
  renderer_->SetThumbnailMode(0);
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

TEST_F(AvatarRendererGpu, ChannelWeightsMoveTheMorphTargetInBothModes) {
  struct Mode {
    uint32_t mode;
    std::string member;
    const std::vector<std::string>* channels;
  };
  const Mode modes[] = {{0, AvatarConfigMember(), &brx::FaceChannelNames},
                        {1, std::string("\"avatarConfigForARKit\": ") + kConfigBody, &brx::ArkitChannelNames}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.mode);
    renderer_->SetBlendshapeMode(m.mode);
    Load("0", dir_.Write("quad" + std::to_string(m.mode) + ".gltf", QuadModel(m.member)));
    ISimpleRenderer::TrackingData data = Identity();
    data.weightCount = static_cast<int32_t>(m.channels->size());
    const int jaw = JawOpen(*m.channels);
    ASSERT_LT(jaw, data.weightCount);
    const struct {
      float weight;
      uint32_t from, to;
    } steps[] = {{0.0f, 0, kW / 2}, {1.0f, kW / 2, kW}, {0.5f, kW / 4, 3 * kW / 4}, {0.0f, 0, kW / 2}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.weight);
      data.weights[jaw] = step.weight;
      renderer_->SetTrackingData(&data);
      ExpectCoverage(LiveFrame(), step.from, step.to);
    }
    // A frame without weights leaves the morph weights where they were.
    data.weights[jaw] = 1.0f;
    renderer_->SetTrackingData(&data);
    ExpectCoverage(LiveFrame(), kW / 2, kW);
    data.weightCount = 0;
    renderer_->SetTrackingData(&data);
    ExpectCoverage(LiveFrame(), kW / 2, kW);
  }
}

TEST_F(AvatarRendererGpu, HeadPoseTurnsTheNeckBone) {
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  ExpectCoverage(LiveFrame(), 0, kW / 2);
  ISimpleRenderer::TrackingData data = Identity();
  renderer_->SetTrackingData(&data);
  ExpectCoverage(LiveFrame(), 0, kW / 2);  // an identity pose keeps the rest pose
  // A half turn about z puts the quad on the other side.
  data.neckPoseMatrix[0] = -1.0f;
  data.neckPoseMatrix[5] = -1.0f;
  renderer_->SetTrackingData(&data);
  ExpectCoverage(LiveFrame(), kW / 2, kW);
  // The spine pose drives no bone of this model.
  data = Identity();
  data.spinePoseMatrix[0] = -1.0f;
  data.spinePoseMatrix[5] = -1.0f;
  renderer_->SetTrackingData(&data);
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

TEST_F(AvatarRendererGpu, LoadFailuresAreReportedByRenderUntilReplacedOrRemoved) {
  const std::string good = dir_.Write("quad.gltf", QuadModel(AvatarConfigMember()));
  Load("0", good);
  ExpectCoverage(LiveFrame(), 0, kW / 2);

  // No configuration member: the load fails, and every frame says so.
  Load("1", dir_.Write("bare.gltf", QuadModel("")));
  for (int frame = 0; frame < 2; ++frame) EXPECT_EQ(renderer_->Render(0), brx::kErrLoadBadConfig);
  EXPECT_EQ(ErrorText(brx::kErrLoadBadConfig),
            "[engine/wrapper/avatar_simple_renderer:1348]:BRX_ERR_INVALID_MODEL_FILE");
  // Only the other mode's member: fails the same way.
  Load("1", dir_.Write("arkit.gltf", QuadModel(std::string("\"avatarConfigForARKit\": ") + kConfigBody)));
  EXPECT_EQ(renderer_->Render(0), brx::kErrLoadBadConfig);
  // A file that does not exist: the loader's code.
  Load("1", (dir_ / "missing.gltf").string());
  EXPECT_EQ(renderer_->Render(0), brx::kErrGltfReadFile);
  // Removing the failed model lets the frames through again.
  Load("1", "");
  ExpectCoverage(LiveFrame(), 0, kW / 2);
  // "0" removes too; a removal of a type never loaded changes nothing.
  Load("7", "0");
  ExpectCoverage(LiveFrame(), 0, kW / 2);
  Load("0", "0");
  EXPECT_EQ(renderer_->Render(0), brx::kErrRenderNoModel);
}

TEST_F(AvatarRendererGpu, ResetUnloadsEverythingAndReports) {
  {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_reports.clear();
  }
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  ExpectCoverage(LiveFrame(), 0, kW / 2);
  EXPECT_EQ(renderer_->ResetPose(), 0u);
  ExpectCoverage(LiveFrame(), 0, kW / 2);
  renderer_->Reset();
  EXPECT_EQ(renderer_->Render(0), brx::kErrRenderNoModel);
  {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    EXPECT_EQ(g_reports, std::vector<std::string>{"3DAvatarMode=Video&3DAvatarModel=-1"});
  }
  // The renderer is usable again afterwards.
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

TEST_F(AvatarRendererGpu, SizeChangesAndASecondInitKeepFramesComing) {
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  ExpectCoverage(LiveFrame(), 0, kW / 2);
  ASSERT_EQ(renderer_->SetSize(32, 16), 0u);
  ASSERT_EQ(renderer_->Render(0), 0u);
  PlaneView view;
  uint32_t x, y;
  ASSERT_EQ(renderer_->GetOutputBuffer(&view, &x, &y), 0u);
  EXPECT_EQ(view.width, 32u);
  EXPECT_EQ(view.height, 16u);
  EXPECT_EQ(view.planes[0][8 * 32 + 4], 255);
  EXPECT_EQ(view.planes[0][8 * 32 + 28], 0);

  // A second initialisation replaces the engine: what was loaded for the
  // first one is gone, and a model loaded afterwards draws.
  ASSERT_EQ(renderer_->SetSize(kW, kH), 0u);
  ASSERT_EQ(renderer_->Init({kW, kH, &Report}), 0u);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(renderer_->Render(0), brx::kErrRenderNoModel);
  renderer_->SetBackgroundColor(kBg[0], kBg[1], kBg[2]);
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

// The frame is drawn over the avatar's bounds alone, its multisample
// contents cleared ahead of the next frame: a background colour changed
// between frames, back and forth, fills the whole background of the very
// next frame, the columns beside the avatar inside its bounds included.
TEST_F(AvatarRendererGpu, EachFramesBackgroundIsTheColourSetForIt) {
  Load("0", dir_.Write("quad.gltf", QuadModel(AvatarConfigMember())));
  renderer_->SetThumbnailMode(1);
  const uint8_t colours[][3] = {{51, 102, 204}, {51, 102, 204}, {200, 30, 90}, {51, 102, 204},
                                {200, 30, 90},  {200, 30, 90},  {0, 0, 0},     {255, 255, 255}};
  for (const auto& colour : colours) {
    SCOPED_TRACE(::testing::Message() << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]));
    renderer_->SetBackgroundColor(colour[0], colour[1], colour[2]);
    ASSERT_EQ(renderer_->Render(0), 0u);
    PlaneView rgba;
    uint32_t x = 9, y = 9;
    ASSERT_EQ(renderer_->GetOutputBuffer(&rgba, &x, &y), 0u);
    ASSERT_NE(rgba.planes[0], nullptr);
    int wrong = 0;
    for (uint32_t row = 0; row < kH; ++row) {
      for (uint32_t col = kW / 2 + 1; col < kW; ++col) {
        const uint8_t* p = rgba.planes[0] + row * rgba.strides[0] + col * 4;
        bool right = p[3] == 0;
        for (int i = 0; i < 3; ++i) right = right && std::abs(p[i] - SrgbEncode(colour[i] / 255.0f) * 255) <= 1.5f;
        if (!right && ++wrong <= 3)
          ADD_FAILURE() << "pixel " << col << "," << row << " is " << int(p[0]) << "," << int(p[1]) << "," << int(p[2])
                        << "," << int(p[3]);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(AvatarRendererGpu, FramesKeepComingWhileTheWorkerLoadsAnotherModel) {
  const std::string quad = dir_.Write("quad.gltf", QuadModel(AvatarConfigMember()));
  Load("0", quad);
  // The worker parses, binds and creates morph buffers on the shared device
  // while the host renders; the host never waits for it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(renderer_->LoadModel("1", quad.c_str()), 0u);
    ASSERT_EQ(renderer_->LoadModel("2", quad.c_str()), 0u);
    int frames = 0;
    while (!renderer_->IsIdle() && frames < 10000) {
      ASSERT_EQ(renderer_->Render(0), 0u);
      ++frames;
    }
  }
  ASSERT_TRUE(WaitIdle());
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

TEST_F(AvatarRendererGpu, ViewPresetsFollowTheImageRotationAndTheViewportMode) {
  // The camera rests at the view presets; as the projection is the identity,
  // a view translation moves the quad in clip space: 0.25 right in the
  // horizontal preset, 0.25 left in the vertical one. A rotation of 180 or
  // 270 adds a half turn about z, which mirrors x.
  const std::string config = R"("avatarConfig": {
      "bsConfigSet": [], "boneConfigSet": [],
      "viewTransformHorizontal": {"translation": [0.25, 0, 0]},
      "viewTransformVertical": {"translation": [-0.25, 0, 0]}})";
  Load("0", dir_.Write("quad.gltf", QuadModel(config)));
  ISimpleRenderer::TrackingData data = Identity();
  const struct { uint32_t rotation, from, to; } cases[] = {{0, 8, 40}, {90, 0, 24}, {180, 24, 56}, {270, 40, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    data.rotation = c.rotation;
    renderer_->SetTrackingData(&data);
    ExpectCoverage(LiveFrame(), c.from, c.to);
  }

  // Viewport mode 1 draws into the centred two thirds: origin (64/6, 32/6) =
  // (10, 5), size (4*64/6, 4*32/6) = (42, 21); the quad (now through the
  // horizontal preset) covers x from -0.75 to 0.25 of it.
  data.rotation = 0;
  renderer_->SetTrackingData(&data);
  ASSERT_EQ(renderer_->Render(1), 0u);
  PlaneView view;
  uint32_t x, y;
  ASSERT_EQ(renderer_->GetOutputBuffer(&view, &x, &y), 0u);
  EXPECT_EQ(view.width, kW);  // the output keeps its size
  const uint8_t* row = view.planes[0] + (kH / 2) * kW;
  const uint32_t left = 10 + static_cast<uint32_t>(42 * 0.125f);   // x = -0.75 inside the viewport
  const uint32_t right = 10 + static_cast<uint32_t>(42 * 0.625f);  // x = 0.25
  for (uint32_t c = 11; c < left; ++c) EXPECT_EQ(row[c], 0) << c;
  for (uint32_t c = left + 1; c < right; ++c) EXPECT_EQ(row[c], 255) << c;
  for (uint32_t c = right + 1; c < 10 + 42 - 1; ++c) EXPECT_EQ(row[c], 0) << c;
}

TEST_F(AvatarRendererGpu, ThumbnailModesUseTheirConfiguredCameras) {
  // "cameraForThumbnail" views from 0.5 further left, so the quad shows 0.5
  // to the right; there is no "cameraForThumbnail2".
  const std::string config = R"("avatarConfig": {"bsConfigSet": [], "boneConfigSet": [],
      "cameraForThumbnail": {"viewTransformForThumbnail": {"translation": [0.5, 0, 0]},
                             "projTransformForThumbnail": {}}})";
  Load("0", dir_.Write("quad.gltf", QuadModel(config)));
  auto thumbnailAlpha = [&] {
    std::vector<uint8_t> row(kW, 0);
    EXPECT_EQ(renderer_->Render(0), 0u);
    PlaneView view;
    uint32_t x, y;
    EXPECT_EQ(renderer_->GetOutputBuffer(&view, &x, &y), 0u);
    EXPECT_EQ(view.layout, brx::PLANE_LAYOUT_RGBA);
    if (!view.planes[0]) return row;
    for (uint32_t c = 0; c < kW; ++c) row[c] = view.planes[0][(kH / 2) * view.strides[0] + c * 4 + 3];
    return row;
  };
  renderer_->SetThumbnailMode(1);
  ExpectCoverage(thumbnailAlpha(), kW / 4, 3 * kW / 4);
  renderer_->SetThumbnailMode(2);
  ExpectCoverage(thumbnailAlpha(), 0, kW / 2);
  renderer_->SetThumbnailMode(0);
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

TEST_F(AvatarRendererGpu, ModelTransformPlacesTheRootEveryFrame) {
  const std::string config = R"("avatarConfig": {"bsConfigSet": [], "boneConfigSet": [],
      "sceneTransform": {"translation": [0.5, 0, 0]}, "modelTransform": {"translation": [1, 0, 0]}})";
  Load("0", dir_.Write("moved.gltf", QuadModel(config)));
  ExpectCoverage(LiveFrame(), kW / 2, kW);  // the model transform wins over the scene transform
  const std::string placed = R"("avatarConfig": {"bsConfigSet": [], "boneConfigSet": [],
      "sceneTransform": {"translation": [0.5, 0, 0]}})";
  Load("0", dir_.Write("placed.gltf", QuadModel(placed)));
  ExpectCoverage(LiveFrame(), kW / 4, 3 * kW / 4);  // without it the load-time placement stays
}

TEST_F(AvatarRendererGpu, ResetDuringALoadLeavesTheRendererUsable) {
  const std::string quad = dir_.Write("quad.gltf", QuadModel(AvatarConfigMember()));
  Load("0", quad);
  // The load is queued, running or finished when Reset comes, depending on
  // how many frames the host renders first.
  for (int frames = 0; frames < 4; ++frames) {
    SCOPED_TRACE(frames);
    ASSERT_EQ(renderer_->LoadModel("1", quad.c_str()), 0u);
    for (int f = 0; f < frames; ++f) EXPECT_EQ(renderer_->Render(0), 0u);
    renderer_->Reset();
    // A load the worker had taken just before Reset may still land.
    const uint32_t code = renderer_->Render(0);
    EXPECT_TRUE(code == brx::kErrRenderNoModel || code == 0u) << ErrorText(code);
    ASSERT_TRUE(WaitIdle());
    Load("0", quad);
    ExpectCoverage(LiveFrame(), 0, kW / 2);
  }
}

TEST_F(AvatarRendererGpu, ASecondInitDuringALoadGivesAnEngineThatDraws) {
  const std::string quad = dir_.Write("quad.gltf", QuadModel(AvatarConfigMember()));
  Load("0", quad);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(renderer_->LoadModel("1", quad.c_str()), 0u);
    ASSERT_EQ(renderer_->Init({kW, kH, &Report}), 0u);
    // Frames keep coming from the engine in use until the new one is ready.
    for (int frames = 0; frames < 10000 && !renderer_->IsIdle(); ++frames) {
      const uint32_t code = renderer_->Render(0);
      ASSERT_TRUE(code == 0u || code == brx::kErrRenderNotReady || code == brx::kErrRenderNoModel) << ErrorText(code);
    }
    ASSERT_TRUE(WaitIdle());
    // The load ran for the engine it replaced, so nothing is left to draw.
    EXPECT_EQ(renderer_->Render(0), brx::kErrRenderNoModel);
    renderer_->SetBackgroundColor(kBg[0], kBg[1], kBg[2]);
    Load("0", quad);
    ExpectCoverage(LiveFrame(), 0, kW / 2);
  }
}

TEST_F(AvatarRendererGpu, TwoHostThreadsCallingEverythingAreServedOneAfterAnother) {
  const std::string quad = dir_.Write("quad.gltf", QuadModel(AvatarConfigMember()));
  const std::string missing = (dir_ / "missing.gltf").string();
  Load("0", quad);
  const uint32_t frameCodes[] = {0u, brx::kErrRenderNotReady, brx::kErrRenderAssembling, brx::kErrRenderNoModel,
                                 brx::kErrGltfReadFile};
  std::atomic<int> unexpected{0};
  // Calls in a random order; the frame views are not read, as another
  // thread's Render may replace them at any time.
  auto host = [&](uint32_t seed) {
    std::mt19937 random(seed);
    ISimpleRenderer::TrackingData data = Identity();
    data.weightCount = 52;
    const char* paths[] = {quad.c_str(), missing.c_str(), ""};
    for (int call = 0; call < 150; ++call) {
      switch (random() % 16) {
        case 0:
        case 1:
        case 2: {
          const uint32_t code = renderer_->Render(random() % 2);
          if (std::find(std::begin(frameCodes), std::end(frameCodes), code) == std::end(frameCodes)) ++unexpected;
          break;
        }
        case 3: {
          PlaneView view;
          uint32_t x = 0, y = 0;
          renderer_->GetOutputBuffer(&view, &x, &y);
          break;
        }
        case 4: renderer_->SetSize(kW / static_cast<uint32_t>(1 + random() % 2), kH); break;
        case 5:
          data.weights[random() % 52] = static_cast<float>(random() % 2);
          data.rotation = 90 * (random() % 4);
          renderer_->SetTrackingData(&data);
          break;
        case 6: renderer_->SetThumbnailMode(static_cast<uint32_t>(random() % 3)); break;
        case 7:
          renderer_->SetBackgroundColor(static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                        static_cast<uint8_t>(random()));
          break;
        case 8: renderer_->LoadModel(random() % 2 ? "0" : "1", paths[random() % 3]); break;
        case 9: renderer_->LoadModelFromJson(random() % 2 ? R"({"modelIndex": "3"})" : R"({"modelIndex": "4"})"); break;
        case 10:
          if (random() % 4 == 0) renderer_->Reset();
          break;
        case 11: renderer_->ResetPose(); break;
        case 12: renderer_->IsIdle(); break;
        case 13:
          renderer_->SetAudioOnly(random() % 2);
          renderer_->SetBlendshapeMode(0);
          break;
        case 14:
          if (random() % 16 == 0) renderer_->Init({kW, kH, &Report});
          break;
        default: {
          uint8_t* out = nullptr;
          uint32_t length = 0;
          const uint8_t source[32] = {1, 2, 3};
          if (renderer_->Compress(&out, &length, source, sizeof(source)) == 0) std::free(out);
          break;
        }
      }
    }
  };
  std::thread first(host, 1u);
  std::thread second(host, 2u);
  first.join();
  second.join();
  EXPECT_EQ(unexpected.load(), 0);

  // Whatever the two left behind, a host that sets things straight gets its frames.
  ASSERT_TRUE(WaitIdle());
  renderer_->SetThumbnailMode(0);
  ASSERT_EQ(renderer_->SetSize(kW, kH), 0u);
  renderer_->SetTrackingData(nullptr);
  renderer_->Reset();
  renderer_->SetBackgroundColor(kBg[0], kBg[1], kBg[2]);
  Load("0", quad);
  ISimpleRenderer::TrackingData data = Identity();
  renderer_->SetTrackingData(&data);
  ExpectCoverage(LiveFrame(), 0, kW / 2);
}

}  // namespace
