// test-labels: gpu threads
// test-links: brx_sample_common
//
// The generated full-body avatar that benchmarks and long-running tests
// drive: its make-up, and that the renderer loads it in both blendshape modes
// and moves the parts the configuration binds (the face channels reach the
// head's morph targets, the neck and spine poses turn their bones), seen in
// the read-back picture. The exported entry points are compiled into the
// test so that it can read the validation counters.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/wrapper/config/channel_names.h"
#include "samples/common/glb_writer.h"
#include "samples/common/sample_avatar.h"
#include "tests/support/gpu_test_guard.h"

namespace {

using brx::ISimpleRenderer;
using brx::sample::AvatarLayout;
using brx::sample::AvatarOptions;
using brx::sample::MakeAvatar;

TEST(SampleAvatar, HasTheMakeUpOfAHostsAvatarAndIsReproducible) {
  AvatarLayout full;
  const AvatarOptions fullOptions{13000, 8};  // texture size does not change the geometry
  MakeAvatar(fullOptions, &full);
  EXPECT_GE(full.vertexCount, 12000u);
  EXPECT_LE(full.vertexCount, 15000u);
  EXPECT_GE(full.jointCount, 60u);
  EXPECT_LE(full.jointCount, 70u);
  EXPECT_EQ(full.textureCount, 12u);
  EXPECT_NE(full.neckNode, full.spineNode);
  for (const std::string& name : brx::ArkitChannelNames) {
    EXPECT_NE(std::find(full.morphTargets.begin(), full.morphTargets.end(), name), full.morphTargets.end()) << name;
  }
  for (size_t i = 52; i < brx::FaceChannelNames.size(); ++i) {
    const std::string& viseme = brx::FaceChannelNames[i];
    EXPECT_NE(std::find(full.morphTargets.begin(), full.morphTargets.end(), viseme), full.morphTargets.end()) << viseme;
  }
  EXPECT_GE(full.morphTargets.size(), 66u);
  EXPECT_LE(full.morphTargets.size(), 75u);

  // The same options give the same bytes; the size options scale the file.
  const AvatarOptions small{600, 16};
  const std::vector<uint8_t> a = MakeAvatar(small), b = MakeAvatar(small);
  EXPECT_EQ(a, b);
  AvatarLayout smallLayout;
  MakeAvatar(small, &smallLayout);
  EXPECT_LT(smallLayout.vertexCount, full.vertexCount / 4);
  EXPECT_LT(a.size(), MakeAvatar({600, 64}).size());
}

// The avatar through the C interface at 320 x 240 in thumbnail mode: RGBA
// read-back, and no spring motion (thumbnail frames hold the hair at rest),
// so a frame depends on the tracking data alone.
class SampleAvatarGpu : public ::testing::Test {
 protected:
  static constexpr uint32_t kW = 320, kH = 240;

  void SetUp() override {
    validation_.Start();
    path_ = (std::filesystem::temp_directory_path() / ("brx_sample_avatar_" + std::to_string(::getpid()) + ".glb"))
                .string();
    ASSERT_TRUE(brx::sample::WriteAvatar(path_, {3000, 32}));
    renderer_ = CreateSimpleRenderer(0);
    ASSERT_NE(renderer_, nullptr);
    ASSERT_EQ(renderer_->Init({kW, kH, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle());
    const uint32_t first = renderer_->Render(0);
    if (first != brx::kErrRenderNoModel) BRX_GPU_UNAVAILABLE("no usable GPU device: " + std::to_string(first));
    renderer_->SetThumbnailMode(1);
  }
  void TearDown() override {
    DestroySimpleRenderer(&renderer_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    validation_.Check();
  }

  bool WaitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!renderer_->IsIdle()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static ISimpleRenderer::TrackingData Identity(int32_t weightCount) {
    ISimpleRenderer::TrackingData d;
    std::memset(&d, 0, sizeof(d));
    for (float* m : {d.eyeMatrix, d.cameraViewMatrix, d.neckPoseMatrix, d.spinePoseMatrix}) {
      for (int i = 0; i < 16; i += 5) m[i] = 1.0f;
    }
    d.weightCount = weightCount;
    return d;
  }

  // A turn by `angle` about y (row-major, row vectors).
  static void TurnAboutY(float* m, float angle) {
    m[0] = std::cos(angle);
    m[2] = -std::sin(angle);
    m[8] = std::sin(angle);
    m[10] = std::cos(angle);
  }

  // One frame with `data`, tightly packed RGBA.
  std::vector<uint8_t> Frame(const ISimpleRenderer::TrackingData& data) {
    renderer_->SetTrackingData(&data);
    EXPECT_EQ(renderer_->Render(0), 0u);
    brx::PlaneView view;
    uint32_t x = 0, y = 0;
    std::vector<uint8_t> rgba(kW * kH * 4, 0);
    if (renderer_->GetOutputBuffer(&view, &x, &y) != 0 || !view.planes[0]) {
      ADD_FAILURE() << "no output";
      return rgba;
    }
    EXPECT_EQ(view.width, kW);
    EXPECT_EQ(view.height, kH);
    for (uint32_t row = 0; row < kH; ++row) {
      std::memcpy(&rgba[row * kW * 4], view.planes[0] + row * view.strides[0], kW * 4);
    }
    return rgba;
  }

  struct Rows {
    uint32_t first, last;
  };
  // The first and last row in which two frames differ; {kH, 0} when equal.
  static Rows ChangedRows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    uint32_t first = kH, last = 0;
    for (uint32_t row = 0; row < kH; ++row) {
      if (std::memcmp(&a[row * kW * 4], &b[row * kW * 4], kW * 4) != 0) {
        first = std::min(first, row);
        last = row;
      }
    }
    return {first, last};
  }

  // The row where model height y (glTF metres) lands: the configured camera
  // sits 4 m in front at height 0.89 with a 30 degree vertical field of view.
  static float RowOf(float y) {
    const float ndc = (y - 0.89f) / 4.0f / std::tan(15.0f * 3.14159265f / 180.0f);
    return (1.0f - ndc) * 0.5f * kH;
  }

  // The column of model x (the projection keeps 16:9 proportions).
  static float ColOf(float x) {
    const float ndc = x / 4.0f / std::tan(15.0f * 3.14159265f / 180.0f) * 9.0f / 16.0f;
    return (1.0f + ndc) * 0.5f * kW;
  }

  std::string path_;
  ISimpleRenderer* renderer_ = nullptr;
  brx::test_support::ValidationWatch validation_;
};

TEST_F(SampleAvatarGpu, LoadsInBothModesAndFollowsTheFaceChannelsAndTheHeadPose) {
  struct Mode {
    uint32_t mode;
    const std::vector<std::string>* channels;
  };
  for (const Mode& m : {Mode{0, &brx::FaceChannelNames}, Mode{1, &brx::ArkitChannelNames}}) {
    SCOPED_TRACE(m.mode);
    renderer_->SetBlendshapeMode(m.mode);
    ASSERT_EQ(renderer_->LoadModel("0", path_.c_str()), 0u);
    ASSERT_TRUE(WaitIdle());
    const int32_t count = static_cast<int32_t>(m.channels->size());
    const ISimpleRenderer::TrackingData rest = Identity(count);
    const std::vector<uint8_t> base = Frame(rest);

    // Framed whole: covered along the middle column from the head to the
    // shins, clear in the corners.
    auto alpha = [&](uint32_t col, uint32_t row) { return base[(row * kW + col) * 4 + 3]; };
    for (float y : {1.65f, 1.3f, 1.0f}) {
      SCOPED_TRACE(y);
      EXPECT_EQ(alpha(kW / 2, static_cast<uint32_t>(RowOf(y))), 255);
    }
    EXPECT_EQ(alpha(static_cast<uint32_t>(ColOf(0.09f)), static_cast<uint32_t>(RowOf(0.3f))), 255);  // left shin
    for (uint32_t col : {0u, kW - 1}) {
      for (uint32_t row : {0u, kH - 1}) EXPECT_EQ(alpha(col, row), 0) << col << "," << row;
    }
    EXPECT_EQ(ChangedRows(base, Frame(rest)).first, kH) << "the same input gave another picture";

    // The jaw opens the face only: nothing below the chin changes.
    ISimpleRenderer::TrackingData jaw = rest;
    const auto jawOpen = std::find(m.channels->begin(), m.channels->end(), "jawOpen") - m.channels->begin();
    jaw.weights[jawOpen] = 1.0f;
    auto rows = ChangedRows(base, Frame(jaw));
    EXPECT_LT(rows.first, kH);
    EXPECT_LE(rows.last, RowOf(1.53f));
    EXPECT_GE(rows.first, RowOf(1.78f));

    // The neck pose turns the head; hips and legs stay.
    ISimpleRenderer::TrackingData neck = rest;
    TurnAboutY(neck.neckPoseMatrix, 0.6f);
    rows = ChangedRows(base, Frame(neck));
    EXPECT_LT(rows.first, kH);
    EXPECT_LE(rows.last, RowOf(1.3f));

    // The spine pose turns the chest, arms and head; the legs stay.
    ISimpleRenderer::TrackingData spine = rest;
    TurnAboutY(spine.spinePoseMatrix, 0.4f);
    rows = ChangedRows(base, Frame(spine));
    EXPECT_LT(rows.first, RowOf(1.6f));
    EXPECT_GT(rows.last, RowOf(1.1f));
    EXPECT_LE(rows.last, RowOf(0.75f));
  }
}

}  // namespace
