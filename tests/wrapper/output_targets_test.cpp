// test-labels: gpu

#include "engine/wrapper/output_targets.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/pixel_format.h"
#include "tests/support/gpu_test_guard.h"

namespace brx {
namespace {

// The usage flags each kind of frame's colour target must report: a live target can be sampled by
// shaders, a thumbnail target can be read by the CPU, and both can be rendered to. The tests
// compare for equality, so an extra flag fails as well as a missing one.
constexpr uint32_t kLiveUsage = USAGE_SHADER_READ | USAGE_RENDER_TARGET;
constexpr uint32_t kThumbnailUsage = USAGE_RENDER_TARGET | USAGE_CPU_READ;

// Each test gets its own context, frame buffer and empty targets. Members are destroyed in reverse
// order, so the context outlives whatever the targets and the frame buffer still hold if setup
// stops early.
class OutputTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    validation_.Start();
    if (context_.Init(Context::InitInfo{}) != 0) BRX_GPU_UNAVAILABLE("no usable GPU device");
    rc_ = context_.GetRenderContext();
    frameBuffer_ = rc_->CreateFrameBuffer();
    ASSERT_TRUE(frameBuffer_);
  }
  void TearDown() override {
    // Both are let go before the check, so that it comes after their release and not just after
    // the test body.
    targets_.Reset();
    frameBuffer_.reset();
    validation_.Check();
  }

  // The targets are the frame buffer's attachments.
  void ExpectAttached() const {
    // A failed ASSERT leaves only this helper and the calling test carries on; here the two guard
    // the dereferences below.
    ASSERT_TRUE(frameBuffer_->GetColorAttachment(0));
    ASSERT_TRUE(frameBuffer_->GetDepthStencilAttachment());
    EXPECT_EQ(frameBuffer_->GetColorAttachment(0)->GetTexture(), targets_.Color());
    EXPECT_EQ(frameBuffer_->GetDepthStencilAttachment()->GetTexture(), targets_.Depth());
  }

  test_support::ValidationWatch validation_;
  Context context_;
  RenderContext* rc_ = nullptr;
  std::shared_ptr<FrameBuffer> frameBuffer_;
  OutputTargets targets_;
};

TEST_F(OutputTargetsTest, EachKindOfFrameGetsTargetsOfItsUseAttachedToTheFrameBuffer) {
  const struct {
    bool thumbnail;
    uint32_t usage;
  } cases[] = {{false, kLiveUsage}, {true, kThumbnailUsage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thumbnail);
    // The second case starts from nothing, like the first. The size is not square, so a swapped
    // width and height would show.
    targets_.Reset();
    ASSERT_TRUE(targets_.Prepare(rc_, frameBuffer_.get(), 16, 8, c.thumbnail));
    ASSERT_TRUE(targets_.Color());
    ASSERT_TRUE(targets_.Depth());
    EXPECT_EQ(targets_.Color()->GetDesc().usage, c.usage);
    EXPECT_EQ(targets_.Color()->GetDesc().format, static_cast<uint32_t>(PIXEL_FORMAT_RGBA8_UNORM_SRGB));
    EXPECT_EQ(targets_.Depth()->GetDesc().format, static_cast<uint32_t>(PIXEL_FORMAT_D32_FLOAT));
    EXPECT_EQ(targets_.Depth()->GetDesc().usage, static_cast<uint32_t>(USAGE_RENDER_TARGET));
    for (const auto& texture : {targets_.Color(), targets_.Depth()}) {
      EXPECT_EQ(texture->GetDesc().width, 16u);
      EXPECT_EQ(texture->GetDesc().height, 8u);
    }
    ExpectAttached();
  }
}

TEST_F(OutputTargetsTest, TargetsInPlaceAreKeptUntilTheKindOfFrameChangesOrAReset) {
  ASSERT_TRUE(targets_.Prepare(rc_, frameBuffer_.get(), 16, 8, false));
  // Holding these pointers keeps the old textures alive, so a new texture cannot reuse an old
  // address and the comparisons below are reliable.
  const std::shared_ptr<Texture> color = targets_.Color();
  const std::shared_ptr<Texture> depth = targets_.Depth();
  // Another size alone makes nothing new: a new size comes with a Reset.
  ASSERT_TRUE(targets_.Prepare(rc_, frameBuffer_.get(), 32, 16, false));
  EXPECT_EQ(targets_.Color(), color);
  EXPECT_EQ(targets_.Depth(), depth);

  ASSERT_TRUE(targets_.Prepare(rc_, frameBuffer_.get(), 32, 16, true));
  EXPECT_NE(targets_.Color(), color);
  EXPECT_NE(targets_.Depth(), depth);
  EXPECT_EQ(targets_.Color()->GetDesc().usage, kThumbnailUsage);
  // The new targets take the size of the call that made them, 32, not the 16 of the first call.
  EXPECT_EQ(targets_.Color()->GetDesc().width, 32u);
  ExpectAttached();

  targets_.Reset();
  EXPECT_FALSE(targets_.Color());
  EXPECT_FALSE(targets_.Depth());
}

TEST_F(OutputTargetsTest, WithoutAFrameBufferOrContextNothingIsKept) {
  ASSERT_TRUE(targets_.Prepare(rc_, frameBuffer_.get(), 16, 8, false));
  // Targets of the frame's kind in place need nothing else.
  EXPECT_TRUE(targets_.Prepare(rc_, nullptr, 16, 8, false));
  // New ones do: the old ones go without a replacement.
  EXPECT_FALSE(targets_.Prepare(rc_, nullptr, 16, 8, true));
  EXPECT_FALSE(targets_.Color());
  EXPECT_FALSE(targets_.Depth());
  // Nothing is in place after the failure above, so even a live frame needs new targets here, and
  // the missing context makes that fail.
  EXPECT_FALSE(targets_.Prepare(nullptr, frameBuffer_.get(), 16, 8, false));
  EXPECT_FALSE(targets_.Color());
  EXPECT_FALSE(targets_.Depth());
}

}  // namespace
}  // namespace brx
