// test-labels: gpu threads
//
// What a host reads back through the renderer interface: the view
// GetOutputBuffer hands out describes exactly what the last completed frame
// wrote, and its bytes stay readable until the next Render whatever the host
// does in between (a mode or size change, a second Init taken into use, a
// failing frame). Output sizes the renderer cannot produce are refused at
// the call.
//
// The avatar is one quad in clip space (the camera has an identity view and
// projection): x from -1 to 0 over the whole height, so its alpha is 255 on
// the left half of the output and 0 on the right half.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/task_gate.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace brx {

namespace {

using pass_test::Append;
using pass_test::Base64;

// The quad avatar with an avatar configuration that binds nothing.
std::string QuadModel() {
  std::vector<uint8_t> bin = pass_test::QuadBuffer();
  Append(bin, std::vector<uint16_t>{0, 1, 2, 2, 1, 3});  // 128: indices
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
    "nodes": [{"name": "Face", "mesh": 0}],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2},
      "indices": 3, "material": 0}]}],
    "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1]}, "emissiveFactor": [1, 1, 1],
      "doubleSided": true}],
    "buffers": [{"byteLength": 140, "uri": "data:application/octet-stream;base64,)" +
         Base64(bin) + R"("}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 128},
                    {"buffer": 0, "byteOffset": 128, "byteLength": 12}],
    "accessors": [)" +
         pass_test::kQuadAccessors + R"(,
      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}],
    "avatarConfig": {"bsConfigSet": [], "boneConfigSet": []}})";
}

std::string ErrorText(uint32_t code) {
  char buffer[1024];
  return BRXGetErrorString(code, buffer) >= 0 ? std::string(buffer) : std::string("?");
}

using Gate = test_support::TaskGate;

bool WaitIdle(ISimpleRenderer* renderer) { return pass_test::WaitIdle(*renderer); }

// Adds up every byte of every plane the view describes, so that a view
// reaching past its memory shows (AddressSanitizer) and the bytes cannot be
// skipped.
uint64_t SumOfEveryByte(const PlaneView& view) {
  uint64_t sum = 0;
  auto rows = [&](const uint8_t* plane, uint32_t stride, uint32_t width, uint32_t height) {
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t c = 0; c < width; ++c) sum += plane[static_cast<uint64_t>(r) * stride + c];
    }
  };
  if (view.layout == PLANE_LAYOUT_RGBA) {
    rows(view.planes[0], view.strides[0], view.width * 4, view.height);
  } else if (view.layout == PLANE_LAYOUT_AYUV_I420) {
    rows(view.planes[0], view.strides[0], view.width, view.height);
    rows(view.planes[1], view.strides[1], view.width, view.height);
    rows(view.planes[2], view.strides[2], view.width / 2, view.height / 2);
    rows(view.planes[3], view.strides[3], view.width / 2, view.height / 2);
  }
  return sum;
}

// The alpha of the middle row: 255 left of the centre, 0 right of it, one
// column of slack on each side of the multisampled edge.
void ExpectQuadCoverage(const PlaneView& view) {
  ASSERT_NE(view.planes[0], nullptr);
  const bool rgba = view.layout == PLANE_LAYOUT_RGBA;
  const uint8_t* row = view.planes[0] + static_cast<uint64_t>(view.height / 2) * view.strides[0];
  for (uint32_t c = 0; c < view.width; ++c) {
    if (c + 1 >= view.width / 2 && c <= view.width / 2) continue;
    SCOPED_TRACE(c);
    EXPECT_EQ(row[rgba ? c * 4 + 3 : c], c < view.width / 2 ? 255 : 0);
  }
}

// Expects a complete view of the given form: planes where the layout puts
// them, every byte readable, the quad where it belongs.
void ExpectFrame(const PlaneView& view, uint32_t layout, uint32_t width, uint32_t height) {
  EXPECT_EQ(view.layout, layout);
  EXPECT_EQ(view.width, width);
  EXPECT_EQ(view.height, height);
  ASSERT_NE(view.planes[0], nullptr);
  if (layout == PLANE_LAYOUT_AYUV_I420) {
    EXPECT_EQ(view.strides[0], width);
    EXPECT_EQ(view.planes[1], view.planes[0] + width * height);
    EXPECT_EQ(view.planes[2], view.planes[0] + 2 * width * height);
    EXPECT_EQ(view.planes[3], view.planes[2] + (width / 2) * (height / 2));
  } else {
    EXPECT_GE(view.strides[0], width * 4);
  }
  EXPECT_GT(SumOfEveryByte(view), 0u);
  ExpectQuadCoverage(view);
}

class AvatarOutput : public ::testing::Test {
 protected:
  static constexpr uint32_t kW = 32;
  static constexpr uint32_t kH = 16;

  void SetUp() override {
    validation_.Start();
    quad_ = (dir_ / "quad.gltf").string();
    std::ofstream(quad_, std::ios::binary) << QuadModel();
    renderer_ = CreateSimpleRenderer(0);
    ASSERT_NE(renderer_, nullptr);
    ASSERT_EQ(renderer_->Init({kW, kH, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle(renderer_));
    const uint32_t first = renderer_->Render(0);
    if (first != kErrRenderNoModel) BRX_GPU_UNAVAILABLE("no usable GPU device: " + ErrorText(first));
    Load();
  }
  void TearDown() override {
    gate_.Open();  // never leave the worker blocked
    DestroySimpleRenderer(&renderer_);
    validation_.Check();
  }

  void Load() {
    ASSERT_EQ(renderer_->LoadModel("0", quad_.c_str()), 0u);
    ASSERT_TRUE(WaitIdle(renderer_));
  }

  // Renders one frame and returns the view of it.
  PlaneView Frame() {
    EXPECT_EQ(renderer_->Render(0), 0u);
    return Output(0u);
  }

  PlaneView Output(uint32_t expected) {
    PlaneView view;
    uint32_t x = 9, y = 9;
    EXPECT_EQ(renderer_->GetOutputBuffer(&view, &x, &y), expected);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    return view;
  }

  // Holds the worker inside a task of the test's own.
  void BlockWorker() {
    // Queued with its "end" marker, as a host submission is.
    static_cast<AvatarSimpleRenderer*>(renderer_)->TaskQueue().Append(
        WorkerTask{WorkerTask::Kind::kModel, "gate", gate_.Task()});
    gate_.entered.wait();
  }

  brx::test_support::ScratchDir dir_{"brx_output_"};
  std::string quad_;
  ISimpleRenderer* renderer_ = nullptr;
  Gate gate_;
  brx::test_support::ValidationWatch validation_;
};

TEST_F(AvatarOutput, TheViewDescribesTheLastFrameWhateverTheModeIsNow) {
  // Two frames in different modes and sizes, then the mode switched back
  // before the host reads: the view is the second frame, in its own form.
  struct Case {
    uint32_t firstMode, secondMode;
    uint32_t width, height;  // of the second frame; the first is kW x kH
    uint32_t layout;
  };
  const Case cases[] = {{1, 0, 2 * kW, 2 * kH, PLANE_LAYOUT_AYUV_I420},
                        {0, 1, 2 * kW, 2 * kH, PLANE_LAYOUT_RGBA},
                        {1, 0, kW / 2, kH / 2, PLANE_LAYOUT_AYUV_I420},
                        {0, 1, kW / 2, kH / 2, PLANE_LAYOUT_RGBA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.firstMode << " then " << c.secondMode << " at " << c.width);
    ASSERT_EQ(renderer_->SetSize(kW, kH), 0u);
    renderer_->SetThumbnailMode(c.firstMode);
    Frame();
    ASSERT_EQ(renderer_->SetSize(c.width, c.height), 0u);
    renderer_->SetThumbnailMode(c.secondMode);
    Frame();
    renderer_->SetThumbnailMode(c.firstMode);
    ExpectFrame(Output(0), c.layout, c.width, c.height);
    // A size change alone does not change the frame there is either.
    ASSERT_EQ(renderer_->SetSize(kW, kH), 0u);
    ExpectFrame(Output(0), c.layout, c.width, c.height);
  }
}

TEST_F(AvatarOutput, AFailedFrameLeavesTheLastCompletedFrame) {
  ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, kW, kH);
  ASSERT_EQ(renderer_->SetSize(2 * kW, 2 * kH), 0u);
  renderer_->SetThumbnailMode(1);
  ASSERT_EQ(renderer_->LoadModel("1", (dir_ / "missing.gltf").string().c_str()), 0u);
  ASSERT_TRUE(WaitIdle(renderer_));
  EXPECT_NE(renderer_->Render(0), 0u);
  ExpectFrame(Output(0), PLANE_LAYOUT_AYUV_I420, kW, kH);
}

TEST_F(AvatarOutput, ASecondInitWithANewSizeResizesLikeSetSize) {
  ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, kW, kH);
  // While the second initialisation waits for the worker, the frames keep
  // coming from the engine in use, already at the new size.
  BlockWorker();
  ASSERT_EQ(renderer_->Init({2 * kW, 2 * kH, nullptr}), 0u);
  ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, 2 * kW, 2 * kH);
  gate_.Open();
  ASSERT_TRUE(WaitIdle(renderer_));
  // The new engine in use has no model and no frame yet.
  EXPECT_EQ(renderer_->Render(0), kErrRenderNoModel);
  Output(kErrOutputNoData);
  Load();
  ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, 2 * kW, 2 * kH);
  // Taken into use straight away, a new size is in force as well.
  ASSERT_EQ(renderer_->Init({kW, 2 * kH, nullptr}), 0u);
  ASSERT_TRUE(WaitIdle(renderer_));
  Load();
  ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, kW, 2 * kH);
}

TEST_F(AvatarOutput, AHeldViewOutlivesTheEngineItCameFrom) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    renderer_->SetThumbnailMode(mode);
    const PlaneView held = Frame();
    const uint64_t sum = SumOfEveryByte(held);
    ASSERT_EQ(renderer_->Init({kW, kH, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle(renderer_));
    // LoadModel takes the new engine into use and releases the old one.
    ASSERT_EQ(renderer_->LoadModel("0", quad_.c_str()), 0u);
    EXPECT_EQ(SumOfEveryByte(held), sum);
    ExpectQuadCoverage(held);
    // Until the new engine has rendered there is no frame to hand out.
    Output(kErrOutputNoData);
    ASSERT_TRUE(WaitIdle(renderer_));
    ExpectFrame(Frame(), mode ? PLANE_LAYOUT_RGBA : PLANE_LAYOUT_AYUV_I420, kW, kH);
  }
}

TEST_F(AvatarOutput, SizesThatCannotBeProducedAreRefusedAndTheSizeInForceStays) {
  struct Case {
    uint32_t width, height, expected;
  };
  const Case cases[] = {
      {kW + 1, kH, kErrOutputSizeOdd},
      {kW, kH + 1, kErrOutputSizeOdd},
      {321, 481, kErrOutputSizeOdd},
      {1, 1, kErrOutputSizeOdd},
      {8192, 8192, kErrOutputSizeTooLarge},
      {8192, 3278, kErrOutputSizeTooLarge},
      {16386, 2, kErrOutputSizeTooLarge},
      {2, 16386, kErrOutputSizeTooLarge},
      {65536, 65536, kErrOutputSizeTooLarge},
      {0xFFFFFFFEu, 2, kErrOutputSizeTooLarge},
      {8192, 3276, 0},
      {16384, 2, 0},
      {0, 0, 0},
      {kW, kH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(renderer_->SetSize(c.width, c.height), c.expected);
    if (c.expected == 0) {
      ASSERT_EQ(renderer_->SetSize(kW, kH), 0u);
    }
    ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, kW, kH);
    // Init refuses the same sizes and then does nothing at all: no new
    // engine, so the model stays and the frames go on.
    if (c.expected != 0) {
      EXPECT_EQ(renderer_->Init({c.width, c.height, nullptr}), c.expected);
      EXPECT_TRUE(renderer_->IsIdle());
      ExpectFrame(Frame(), PLANE_LAYOUT_AYUV_I420, kW, kH);
    }
  }
  EXPECT_EQ(ErrorText(kErrOutputSizeOdd), "[engine/wrapper/avatar_simple_renderer:4100]:BRX_ERR_INVALID_ARG");
  EXPECT_EQ(ErrorText(kErrOutputSizeTooLarge), "[engine/wrapper/avatar_simple_renderer:4101]:BRX_ERR_INVALID_ARG");
}

TEST(AvatarOutputLifetime, ALoadBeforeInitIsReportedOnceTheEngineRuns) {
  const brx::test_support::ScratchDir dir("brx_output_early_");
  const std::string quad = dir.Write("quad.gltf", QuadModel());
  ISimpleRenderer* renderer = CreateSimpleRenderer(0);
  ASSERT_NE(renderer, nullptr);
  auto run = [&] {
    ASSERT_EQ(renderer->LoadModel("0", quad.c_str()), 0u);
    ASSERT_TRUE(WaitIdle(renderer));
    ASSERT_EQ(renderer->Init({32, 16, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle(renderer));
    const uint32_t first = renderer->Render(0);
    if (first != kErrLoadNoContext && first != kErrRenderNoModel) {
      BRX_GPU_UNAVAILABLE("no usable GPU device: " + ErrorText(first));
    }
    // The load had no engine to load into: every frame says so, until the
    // model is loaded again.
    EXPECT_EQ(first, kErrLoadNoContext);
    EXPECT_EQ(renderer->Render(0), kErrLoadNoContext);
    EXPECT_EQ(ErrorText(kErrLoadNoContext), "[engine/wrapper/avatar_simple_renderer:1324]:BRX_ERR_INVALID_INIT");
    ASSERT_EQ(renderer->LoadModel("0", quad.c_str()), 0u);
    ASSERT_TRUE(WaitIdle(renderer));
    EXPECT_EQ(renderer->Render(0), 0u);
  };
  run();
  DestroySimpleRenderer(&renderer);
}

}  // namespace
}  // namespace brx
