// test-labels: gpu soak
// test-links: brx_sample_common
//
// A long run as a host drives the renderer: through CreateSimpleRenderer, the
// generated avatar at 320 x 240, a model load every 200 frames, a Reset every
// 700, size changes, tracking records full of NaN, infinities and huge
// values, and malformed requests. Every answer must be one the interface
// defines, and after warm-up the resident memory stays flat. Under
// AddressSanitizer the same sequence runs shortened, with leak checking at
// exit.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/importer/ectf_loader.h"
#include "engine/util/file.h"
#include "samples/common/sample_avatar.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/scratch_dir.h"
#include "tests/wrapper/host_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRX_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRX_SOAK_ASAN 1
#endif
#endif

namespace {

using brx::ISimpleRenderer;

#ifdef BRX_SOAK_ASAN
constexpr uint32_t kFrames = 720;
#else
constexpr uint32_t kFrames = 2100;
#endif
constexpr uint32_t kLoadEvery = 200;
constexpr uint32_t kResetEvery = 700;
// Resident memory is compared from here on: past the first Reset and the
// loads of both models after it.
constexpr uint32_t kWarmFrames = 1000;
[[maybe_unused]] constexpr int64_t kRssSlackBytes = 4 << 20;  // not checked under sanitizers

using brxtest::ResidentBytes;
using brxtest::WaitIdle;

// Frame i's record: a moving face most of the time, every seventh frame a
// hostile one of several kinds.
ISimpleRenderer::TrackingData Tracking(uint32_t i) {
  ISimpleRenderer::TrackingData d = brxtest::RestTracking(66);
  const float t = static_cast<float>(i) * 0.05f;
  for (int w = 0; w < 66; ++w) d.weights[w] = 0.5f + 0.5f * std::sin(t + static_cast<float>(w));
  d.neckPoseMatrix[0] = d.neckPoseMatrix[10] = std::cos(0.3f * std::sin(t));
  d.neckPoseMatrix[2] = -std::sin(0.3f * std::sin(t));
  d.neckPoseMatrix[8] = -d.neckPoseMatrix[2];
  d.animationCommands[i % 10] = (i / 10) % 5;
  if (i % 7 != 3) return d;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {nan, inf, -inf, 3.0e38f, -3.0e38f, 1.0e-45f};
  const float bad = specials[(i / 7) % 6];
  switch ((i / 7) % 5) {
    case 0:
      for (float& w : d.weights) w = bad;
      d.weightCount = 100;
      break;
    case 1:
      for (float* m : {d.eyeMatrix, d.cameraViewMatrix, d.neckPoseMatrix, d.spinePoseMatrix}) {
        for (int k = 0; k < 16; ++k) m[k] = bad;
      }
      break;
    case 2:
      d.weightCount = (i & 8) ? -7 : std::numeric_limits<int32_t>::max();
      d.rotation = (i & 16) ? 45u : 0xFFFFFFFFu;
      break;
    case 3:
      for (uint32_t& c : d.animationCommands) c = 0xFFFFFFF0u + (i & 15);
      d.neckPoseMatrix[12] = bad;
      d.spinePoseMatrix[5] = 0.0f;  // singular
      break;
    default:
      std::memset(&d, 0xFF, sizeof(d));  // every float a NaN, every count -1
      break;
  }
  return d;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    validation_.Start();
    models_ = {(dir_ / "a.glb").string(), (dir_ / "b.glb").string()};
    ASSERT_TRUE(brx::sample::WriteAvatar(models_[0], {1500, 16}));
    ASSERT_TRUE(brx::sample::WriteAvatar(models_[1], {800, 16}));
    preset_ = dir_.Write("preset.json", R"({"joints": [{"name": "neck", "rotation": [0, 0.1, 0, 0.99]}],
                                       "blendshapes": [{"targetName": "jawOpen", "weight": 0.5}]})");
    dir_.Write("broken.ectf", "ecTF\x02");
  }
  void TearDown() override { validation_.Check(); }

  // Requests a host may get wrong, with the answers the interface allows.
  struct Request {
    std::string text;
    std::set<uint32_t> answers;
  };
  std::vector<Request> Requests(uint32_t i) const {
    // A fresh index each time, so every entry is applied again.
    const std::string n = std::to_string(i);
    auto entry = [&](const std::string& type, const std::string& kind, const std::string& path) {
      return R"({"type": ")" + type + R"(", "index": "i)" + n + R"(", "data_type": ")" + kind + R"(", "path": ")" +
             path + R"("})";
    };
    const std::string dir = dir_.string();
    return {
        {"", {0}},
        {"{", {0}},
        {"[1, 2, 3]", {0}},
        {std::string(100000, '['), {0}},
        {R"({"model": {}})", {brx::kErrRequestModelNotArray}},
        {R"({"model": "0"})", {brx::kErrRequestModelNotArray}},
        {R"({"model": [1, null, "x", [], {"type": 5, "index": 7}]})", {0}},
        {R"({"model": [)" + entry("5", "2", dir + "/missing.json") + "]}", {brx::kErrFileNotFound}},
        {R"({"model": [)" + entry("5", "2", dir) + "]}", {brx::kErrFileNotFound}},
        {R"({"model": [)" + entry("5", "2", preset_) + "]}", {0}},
        {R"({"model": [)" + entry("6", "3", dir + "/broken.ectf") + "]}", {brx::kErrEctfMagic}},
        {R"({"model": [)" + entry("6", "3", dir + "/missing.ectf") + "]}", {brx::kErrEctfReadFile}},
        {R"({"model": [)" + entry("7", "9", "x") + "]}", {0}},
        {R"({"attribute": {"a": NaN, "b": 1e400, "c": -1e400, "d": "x", "e": [1]}})", {0}},
        {R"({"colorReplacing": [{"type": "0", "destinationColor": [1e30, -1e30, 3]}, {"type": 0}, 5]})", {0}},
        {R"({"effect": [{"type": "0", "index": "99999999999999999999"}], "active": 7})", {0}},
        {R"({"active": {"type": "zz"}})", {0}},
        {"{\"model\": [\"\xff\xfe\"], \"\xc0\": 1}", {0}},
    };
  }

  brx::test_support::ValidationWatch validation_;
  brx::test_support::ScratchDir dir_{"brx_soak_"};
  std::vector<std::string> models_;
  std::string preset_;
};

TEST_F(Soak, ThousandsOfFramesWithLoadsResetsResizesAndHostileInput) {
  ISimpleRenderer* r = CreateSimpleRenderer(0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->Init({320, 240, nullptr}), 0u);
  ASSERT_TRUE(WaitIdle(r));
  const uint32_t first = r->Render(0);
  if (first != brx::kErrRenderNoModel) {
    DestroySimpleRenderer(&r);
    BRX_GPU_UNAVAILABLE("no usable GPU device");
  }

  // What Render may answer here: a frame, no model (after a Reset, until the
  // next load is in), or the hold-back while a new avatar is assembled.
  const std::set<uint32_t> frameAnswers = {0, brx::kErrRenderNoModel, brx::kErrRenderAssembling};
  const uint32_t sizes[][2] = {{320, 240}, {160, 120}, {322, 242}, {64, 480}, {320, 240}};
  uint32_t size = 0;
  std::map<uint32_t, uint32_t> frameCodes;
  int64_t warmRss = 0, peakRss = 0;
  uint32_t requestsSent = 0;
  volatile uint8_t sink = 0;

  for (uint32_t i = 0; i < kFrames; ++i) {
    const char* model = models_[(i / kLoadEvery) % 2].c_str();
    if (i % kLoadEvery == 0) {
      ASSERT_EQ(r->LoadModel("0", model), 0u);
    }
    if (i % kResetEvery == kResetEvery - 1) {
      r->Reset();
      ASSERT_EQ(r->LoadModel("0", model), 0u);
    }
    if (i % 150 == 75) {
      size = (size + 1) % 5;
      ASSERT_EQ(r->SetSize(sizes[size][0], sizes[size][1]), 0u);
    }
    if (i % 25 == 12) {
      const std::vector<Request> requests = Requests(i);
      const Request& q = requests[(i / 25) % requests.size()];
      const uint32_t answer = r->LoadModelFromJson(q.text.c_str());
      if (!q.answers.count(answer)) {
        ADD_FAILURE() << "frame " << i << ": " << std::hex << answer << " for " << q.text.substr(0, 80);
      }
      ++requestsSent;
    }
    if (i % kResetEvery == 350) r->LoadModelFromJson((R"({"modelIndex": "m)" + std::to_string(i) + "\"}").c_str());
    if (i % 90 == 45) r->SetThumbnailMode((i / 90) % 2);
    if (i % 110 == 55) r->SetBackgroundColor(static_cast<uint8_t>(i), 0, 255);
    if (i % 330 == 165) {
      EXPECT_EQ(r->ResetPose(), 0u);
    }

    const ISimpleRenderer::TrackingData data = Tracking(i);
    r->SetTrackingData(&data);
    const uint32_t code = r->Render(0);
    ++frameCodes[code];
    ASSERT_TRUE(frameAnswers.count(code)) << "frame " << i << ": " << std::hex << code;
    if (code != 0) {
      // A host shows its own picture meanwhile; the loads get the time to finish.
      ASSERT_TRUE(WaitIdle(r));
    } else {
      brx::PlaneView view;
      uint32_t x = 0, y = 0;
      ASSERT_EQ(r->GetOutputBuffer(&view, &x, &y), 0u) << "frame " << i;
      ASSERT_EQ(view.width, sizes[size][0]) << "frame " << i;
      ASSERT_EQ(view.height, sizes[size][1]) << "frame " << i;
      // The first and last byte of every plane are there to be read.
      for (int p = 0; p < 4 && view.planes[p]; ++p) {
        const uint32_t rows = (p == 0 || view.layout == brx::PLANE_LAYOUT_RGBA || p == 1) ? view.height
                                                                                          : view.height / 2;
        sink = sink ^ view.planes[p][0] ^ view.planes[p][static_cast<size_t>(rows - 1) * view.strides[p]];
      }
    }

    if (i % kLoadEvery == kLoadEvery - 1 && i + 1 >= kWarmFrames) {
      ASSERT_TRUE(WaitIdle(r));
      // Memory the allocator holds free but has not handed back is no
      // leak: it goes back first, so that what is counted is what is live.
      malloc_trim(0);
      const int64_t rss = ResidentBytes();
      std::printf("soak: frame %u resident %.1f MiB\n", i, static_cast<double>(rss) / 1048576.0);
      if (warmRss == 0) warmRss = rss;
      peakRss = std::max(peakRss, rss);
    }
  }
  ASSERT_TRUE(WaitIdle(r));
  DestroySimpleRenderer(&r);
  EXPECT_EQ(r, nullptr);

  std::string summary;
  for (const auto& [code, count] : frameCodes) {
    char line[64];
    std::snprintf(line, sizeof(line), " %08x: %u", code, count);
    summary += line;
  }
  std::printf("soak: %u frames, %u requests, answers%s\n", kFrames, requestsSent, summary.c_str());
  // Nearly every frame is drawn: only the first after a Reset, a new avatar
  // or the first load lacks its model.
  EXPECT_GE(frameCodes[0], kFrames - 20) << summary;
#ifndef BRX_SOAK_ASAN
  std::printf("soak: resident after warm-up %.1f MiB, highest after %.1f MiB\n",
              static_cast<double>(warmRss) / 1048576.0, static_cast<double>(peakRss) / 1048576.0);
  EXPECT_LE(peakRss - warmRss, kRssSlackBytes);
#endif
}

}  // namespace
