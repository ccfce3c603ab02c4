// test-labels: gpu threads
//
// Long call sequences a host may make, drawn from a fixed seed: loads that
// replace, fail or remove models of several types, Resets, a second Init
// with another size, sizes refused and accepted, mode switches, background
// colours, hostile tracking records and frames in both output forms. After
// every step the worker is let finish, so each Render has one right answer
// and each view one right frame: the one the last successful Render drew,
// in its size and form, with the quads of the models in force.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {
namespace {

using namespace pass_test;

constexpr const char* kNoBinding = R"({"bsConfigSet": [], "boneConfigSet": []})";

class HostSequenceTest : public HostFrameTest {
 protected:
  // What a model type holds for the frames.
  enum class Part { kLeftQuad, kRightQuad, kMissingFile };
  struct Frame {
    bool present = false;
    uint32_t width = 0, height = 0, layout = 0;
  };

  void SetUp() override {
    HostFrameTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    paths_[Part::kLeftQuad] = File(QuadAvatar(-1.0f, 0.0f, kNoBinding));
    paths_[Part::kRightQuad] = File(QuadAvatar(0.0f, 1.0f, kNoBinding));
    paths_[Part::kMissingFile] = (dir_ / "missing.gltf").string();
    // The code a model that cannot be read gives at its first frame.
    ASSERT_EQ(Host().LoadModel("m", paths_[Part::kMissingFile].c_str()), 0u);
    ASSERT_TRUE(WaitIdle());
    missingCode_ = Host().Render(0);
    ASSERT_NE(missingCode_, 0u);
    Load("m", "");
  }

  uint32_t Random(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // A second Init's engine is taken into use by the first call that needs
  // an engine once it is ready; from then on there is no frame to hand out
  // until the new engine has drawn one.
  void EngineNeeded() {
    if (!engineToCome_) return;
    last_ = Frame{};
    engineToCome_ = false;
  }

  void LoadStep() {
    EngineNeeded();
    static const char* const kTypes[] = {"0", "1", "10", ""};
    const char* type = kTypes[Random(4)];
    const uint32_t what = Random(4);
    if (what == 3) {
      ASSERT_EQ(Host().LoadModel(type, Random(2) ? "" : "0"), 0u);
      models_.erase(type);
    } else {
      const Part part = static_cast<Part>(what);
      ASSERT_EQ(Host().LoadModel(type, paths_[part].c_str()), 0u);
      models_[type] = part;
    }
    if (Random(4) == 0) {
      // Replaced at once, before the worker got to it or while it runs.
      ASSERT_EQ(Host().LoadModel(type, paths_[Part::kRightQuad].c_str()), 0u);
      models_[type] = Part::kRightQuad;
    }
  }

  void InitStep() {
    static const uint32_t kSizes[][2] = {{kW, kH}, {34, 18}, {16, 32}, {33, 16}};
    const uint32_t* size = kSizes[Random(4)];
    if (Host().Init({size[0], size[1], nullptr}) != 0) return;  // refused: nothing changes
    width_ = size[0];
    height_ = size[1];
    // The new engine has no model yet and, once in use, no frame.
    models_.clear();
    engineToCome_ = true;
  }

  void SizeStep() {
    static const uint32_t kSizes[][2] = {{kW, kH}, {2, 2}, {0, 0}, {kW + 1, kH}, {64, 8}};
    const uint32_t* size = kSizes[Random(5)];
    if (Host().SetSize(size[0], size[1]) != 0) return;
    width_ = size[0];
    height_ = size[1];
  }

  void TrackingStep() {
    // Hostile weights, counts, commands, eyes and head pose; the camera
    // stays where the quads are.
    ISimpleRenderer::TrackingData data = brxtest::RestTracking(static_cast<int32_t>(Random(250)) - 50);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -3.0e38f,
                              0.5f, 2.0f};
    for (float& w : data.weights) w = specials[Random(5)];
    for (uint32_t& c : data.animationCommands) c = Random(7);
    for (float* m : {data.eyeMatrix, data.neckPoseMatrix, data.spinePoseMatrix}) {
      for (int i = 0; i < 16; ++i) m[i] = specials[Random(5)];
    }
    data.rotation = Random(2) ? 0 : 0xFFFFFFFFu;
    Host().SetTrackingData(&data);
  }

  // A frame, its answer and the view of the host after it.
  void FrameStep() {
    EngineNeeded();
    const uint32_t viewport = Random(3);
    const uint32_t code = Host().Render(viewport);
    bool missing = false;
    for (const auto& [type, part] : models_) missing = missing || part == Part::kMissingFile;
    uint32_t expected = 0;
    if (models_.empty()) {
      expected = kErrRenderNoModel;
    } else if (missing) {
      expected = missingCode_;
    } else if (width_ == 0) {
      expected = kErrOutputTargets;
    }
    ASSERT_EQ(code, expected);
    if (code == 0) last_ = Frame{true, width_, height_, mode_ != 0 ? PLANE_LAYOUT_RGBA : PLANE_LAYOUT_AYUV_I420};

    PlaneView view;
    uint32_t x = 9, y = 9;
    const uint32_t answer = Host().GetOutputBuffer(&view, &x, &y);
    if (!last_.present) {
      EXPECT_EQ(answer, kErrOutputNoData);
      return;
    }
    ASSERT_EQ(answer, 0u);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    ASSERT_EQ(view.layout, last_.layout);
    ASSERT_EQ(view.width, last_.width);
    ASSERT_EQ(view.height, last_.height);
    if (code != 0 || viewport == 1 || view.width < 8) return;
    // The middle row of the alpha: the left quad on the left half, the
    // right quad on the right half, a column of slack at the edges.
    bool left = false, right = false;
    for (const auto& [type, part] : models_) {
      left = left || part == Part::kLeftQuad;
      right = right || part == Part::kRightQuad;
    }
    const uint8_t* row = view.planes[0] + static_cast<uint64_t>(view.height / 2) * view.strides[0];
    const uint32_t half = view.width / 2;
    for (uint32_t c = 0; c < view.width; ++c) {
      if (c + 1 >= half && c <= half) continue;
      const uint8_t alpha = view.layout == PLANE_LAYOUT_RGBA ? row[c * 4 + 3] : row[c];
      ASSERT_EQ(alpha > 127, c < half ? left : right) << "column " << c;
    }
  }

  std::minstd_rand rng_;
  std::map<Part, std::string> paths_;
  uint32_t missingCode_ = 0;
  std::map<std::string, Part> models_;
  uint32_t width_ = kW, height_ = kH, mode_ = 0;
  bool engineToCome_ = false;
  Frame last_;
};

TEST_F(HostSequenceTest, EveryFrameAndViewIsTheOneTheCallsBeforeAskedFor) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    rng_.seed(seed);
    for (int step = 0; step < 250; ++step) {
      const uint32_t op = Random(10);
      SCOPED_TRACE(::testing::Message() << "step " << step << " kind " << op);
      switch (op) {
        case 0:
        case 1: LoadStep(); break;
        case 2:
          EngineNeeded();
          Host().Reset();
          models_.clear();
          break;
        case 3: InitStep(); break;
        case 4: SizeStep(); break;
        case 5:
          mode_ = Random(3);
          Host().SetThumbnailMode(mode_);
          break;
        case 6:
          EngineNeeded();
          Host().SetBackgroundColor(static_cast<uint8_t>(Random(256)), 0, 255);
          break;
        case 7: TrackingStep(); break;
        default: FrameStep(); break;
      }
      ASSERT_TRUE(WaitIdle());
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace brx
