// test-labels: gpu threads
// test-links: brx_sample_common
//
// A steady-state frame as a host runs it through the exported interface
// allocates nothing: once the generated avatar (morph targets, a skin,
// textures and an avatar configuration) has drawn a few frames, every further
// SetTrackingData (all 52 ARKit channels, the head and spine pose and the
// eyes moving), Render and GetOutputBuffer runs without a call to operator
// new, in both output forms and on both vertex paths, and after the first
// frame the host's thread faults in no page.
//
// The validation layer allocates on every Vulkan call it checks, so under it
// the frames are rendered and checked for errors but neither count is.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "samples/common/sample_avatar.h"
#include "tests/support/allocation_hook.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/sanitized.h"
#include "tests/wrapper/host_test_util.h"

namespace {

using brx::ISimpleRenderer;

constexpr uint32_t kBlendshapeModeArkit = 1;
constexpr int kWarmUpFrames = 6;
constexpr int kSteadyFrames = 10;

#ifdef BRX_MEMORY_SANITIZED
constexpr bool kSanitized = true;  // shadow memory is faulted in as it is first used
#else
constexpr bool kSanitized = false;
#endif

// Minor page faults of the calling thread so far.
long ThreadFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

struct FrameCase {
  const char* name;
  bool rgba;
  const char* vertexPath;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class SteadyFrame : public testing::TestWithParam<FrameCase> {
 protected:
  static void SetUpTestSuite() {
    model_ = new std::string(
        (std::filesystem::temp_directory_path() / ("brx_steady_" + std::to_string(::getpid()) + ".glb")).string());
    ASSERT_TRUE(brx::sample::WriteAvatar(*model_, {600, 64}));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove(*model_, ec);
    delete model_;
    model_ = nullptr;
  }
  void SetUp() override { validation_.Start(); }
  void TearDown() override {
    if (renderer_) DestroySimpleRenderer(&renderer_);
    validation_.Check();
  }

  static std::string* model_;
  brx::test_support::ValidationWatch validation_;
  ISimpleRenderer* renderer_ = nullptr;
};

std::string* SteadyFrame::model_ = nullptr;

TEST_P(SteadyFrame, AllocatesNothing) {
  const FrameCase& c = GetParam();
  // The path is read while the renderer initialises, on its worker.
  setenv("BRX_VERTEX_PATH", c.vertexPath, 1);
  renderer_ = CreateSimpleRenderer(0);
  ASSERT_NE(renderer_, nullptr);
  ASSERT_EQ(renderer_->Init({128, 72, nullptr}), 0u);
  const bool idle = brxtest::WaitIdle(renderer_);
  unsetenv("BRX_VERTEX_PATH");
  ASSERT_TRUE(idle);
  if (renderer_->Render(0) != brx::kErrRenderNoModel) BRX_GPU_UNAVAILABLE("no usable GPU device");
  renderer_->SetBlendshapeMode(kBlendshapeModeArkit);
  renderer_->SetThumbnailMode(c.rgba ? 1 : 0);
  ASSERT_EQ(renderer_->LoadModel("0", model_->c_str()), 0u);
  ASSERT_TRUE(brxtest::WaitIdle(renderer_));

  ISimpleRenderer::TrackingData data = brxtest::RestTracking(0);
  brx::PlaneView view;
  uint32_t x = 0, y = 0;
  // Every frame's codes, checked once the counting has ended.
  uint32_t codes[kWarmUpFrames + kSteadyFrames][2] = {};
  const uint8_t* planes[kWarmUpFrames + kSteadyFrames] = {};
  long faults[kWarmUpFrames + kSteadyFrames] = {};
  for (int n = 0; n < kWarmUpFrames + kSteadyFrames; ++n) {
    if (n == kWarmUpFrames) {
      brx::test_support::StartCountingAllocations();
    }
    brxtest::MovingTracking(data, static_cast<uint32_t>(n));
    renderer_->SetTrackingData(&data);
    const long faultsBefore = ThreadFaults();
    codes[n][0] = renderer_->Render(0);
    codes[n][1] = renderer_->GetOutputBuffer(&view, &x, &y);
    planes[n] = view.planes[0];
    faults[n] = ThreadFaults() - faultsBefore;
  }
  const uint64_t allocations = brx::test_support::StopCountingAllocations();

  // The validation layer allocates (and so touches new memory) on every
  // Vulkan call it checks: under it only the codes and pixels count.
  const char* layerList = std::getenv("VK_INSTANCE_LAYERS");
  const bool layers = layerList && *layerList;
  for (int n = 0; n < kWarmUpFrames + kSteadyFrames; ++n) {
    SCOPED_TRACE(testing::Message() << "frame " << n);
    EXPECT_EQ(codes[n][0], 0u);
    EXPECT_EQ(codes[n][1], 0u);
    // The bitmap handed out is in place from the first frame: later frames
    // neither move nor regrow it (a read-back that copies trades between
    // the first two frames' bitmaps).
    if (n >= 2) {
      EXPECT_TRUE(planes[n] == planes[0] || planes[n] == planes[1]);
    }
    // Nor does the host's thread touch memory for the first time: what the
    // read-back copies into is all in place after the first frame.
    if (n >= 1 && !layers && !kSanitized) {
      EXPECT_EQ(faults[n], 0) << "page faults on the host's thread";
    }
  }
  // The frame really is the avatar in the asked-for form.
  ASSERT_NE(view.planes[0], nullptr);
  EXPECT_EQ(view.width, 128u);
  EXPECT_EQ(view.height, 72u);
  EXPECT_EQ(view.layout, c.rgba ? uint32_t{brx::PLANE_LAYOUT_RGBA} : uint32_t{brx::PLANE_LAYOUT_AYUV_I420});

  std::printf("%llu operator new calls in %d steady frames\n", static_cast<unsigned long long>(allocations),
              kSteadyFrames);
  if (layers) return;  // the layer's own allocations are counted too
  EXPECT_EQ(allocations, 0u) << "operator new calls in " << kSteadyFrames << " steady frames";
}

INSTANTIATE_TEST_SUITE_P(OutputsAndVertexPaths, SteadyFrame,
                         testing::Values(FrameCase{"AlphaI420Cpu", false, "cpu"}, FrameCase{"RgbaCpu", true, "cpu"},
                                         FrameCase{"AlphaI420Gpu", false, "gpu"}, FrameCase{"RgbaGpu", true, "gpu"}),
                         [](const testing::TestParamInfo<FrameCase>& p) { return std::string(p.param.name); });

}  // namespace
