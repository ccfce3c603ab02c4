// test-labels: gpu threads
//
// The camera of a frame as the host sees it in the output: thumbnail
// cameras last only as long as thumbnail frames, camera presets move the
// view, and a frame that fails after it began leaves nothing behind for the
// next one. Expected coverage comes from the quad's place in clip space.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/kernel/context.h"
#include "engine/rendering_metal/metal_render_context.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "platform/mtl.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {

namespace {

using namespace pass_test;

class FrameTest : public HostFrameTest {};

TEST_F(FrameTest, ThumbnailProjectionEndsWithTheThumbnailFrames) {
  // The thumbnail projection halves x and moves it right by 0.25: the quad
  // (x from -1 to 0) shows from -0.25 to 0.25. The model has no
  // "projTransform", so live frames keep the camera's own projection.
  Load("0", QuadAvatar(-1.0f, 0.0f, R"({"cameraForThumbnail": {"viewTransformForThumbnail": {},
      "projTransformForThumbnail": {"scale": [0.5, 1, 1], "translation": [0.25, 0, 0]}}})"));
  ExpectCoverage(Coverage(), 0, kW / 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Host().SetThumbnailMode(1);
    ExpectCoverage(Coverage(), 3 * kW / 8, 5 * kW / 8);
    ExpectCoverage(Coverage(), 3 * kW / 8, 5 * kW / 8);
    // Mode 2 has no camera of its own in this model.
    Host().SetThumbnailMode(2);
    ExpectCoverage(Coverage(), 0, kW / 2);
    Host().SetThumbnailMode(1);
    ExpectCoverage(Coverage(), 3 * kW / 8, 5 * kW / 8);
    Host().SetThumbnailMode(0);
    ExpectCoverage(Coverage(), 0, kW / 2);
  }
}

TEST_F(FrameTest, CameraPresetWithoutAPositiveTimegapGoesStraightToItsTarget) {
  // The preset views from 0.5 further left, so the quad shows 0.5 to the
  // right. A positive "timegap" of 0.5 gets there over two frames.
  const struct {
    const char* timegap;
    std::vector<std::pair<uint32_t, uint32_t>> frames;  // coverage of the frames after the selection
  } cases[] = {
      {"0", {{kW / 4, 3 * kW / 4}, {kW / 4, 3 * kW / 4}}},
      {"-0.25", {{kW / 4, 3 * kW / 4}, {kW / 4, 3 * kW / 4}}},
      {"0.5", {{0, kW / 2}, {kW / 8, 5 * kW / 8}, {kW / 4, 3 * kW / 4}, {kW / 4, 3 * kW / 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timegap);
    // Each case on a new avatar, whose camera starts at rest.
    Host().Reset();
    ASSERT_EQ(Host().LoadModelFromJson((std::string(R"({"modelIndex": ")") + c.timegap + "\"}").c_str()), 0u);
    Load("0", QuadAvatar(-1.0f, 0.0f,
                         std::string(R"({"viewTransformHorizontal": {}, "viewTransformVertical": {}, "activeCameras": [
        {"types": ["4"], "timegap": )") +
                             c.timegap + R"(, "viewTransformHorizontal": {"translation": [0.5, 0, 0]}}]})"));
    ExpectCoverage(Coverage(), 0, kW / 2);
    ASSERT_EQ(Host().LoadModelFromJson(R"({"active": {"type": "4"}})"), 0u);
    for (const auto& [from, to] : c.frames) ExpectCoverage(Coverage(), from, to);
  }
}

TEST_F(FrameTest, AFrameThatFailsOnceBegunIsEndedWithItsCommandBuffer) {
  Load("0", QuadAvatar(-1.0f, 0.0f, "{}"));
  ExpectCoverage(Coverage(), 0, kW / 2);
  // A texture entry whose image does not decode fails every frame, after
  // the frame has begun.
  constexpr uint32_t kNoImage = MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 2381);
  ASSERT_EQ(Request(R"({"model": [{"type": "5", "index": "x", "data_type": "1", "path": "/no/such.png"}]})"), 0u);
  ASSERT_TRUE(renderer_.EngineContext());
  auto* rc = static_cast<MetalRenderContext*>(renderer_.EngineContext()->GetRenderContext());
  ASSERT_TRUE(rc);
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    // The buffer the frame will record into, made now so the test can see it.
    mtl::CommandBufferPtr cb = rc->GetCommandBuffer();
    ASSERT_TRUE(cb);
    EXPECT_EQ(Host().Render(0), kNoImage);
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
  }
  ASSERT_EQ(Request(R"({"model": []})"), 0u);
  ExpectCoverage(Coverage(), 0, kW / 2);
}

}  // namespace
}  // namespace brx
