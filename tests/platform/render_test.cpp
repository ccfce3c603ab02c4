// test-labels: gpu
// Render passes on the platform layer, checked by reading pixels back:
// clears, draws, coordinate conventions, multisample resolve, sampling and
// render-to-texture.

#include <cmath>

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

int ToByte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

class RenderTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    vs3 = Compile(kPos3VS);
    colorFs = Compile(kColorFS);
    ASSERT_TRUE(vs3 && colorFs);
  }

  // A four-sample render target the GPU alone touches.
  mtl::TexturePtr FourSampleTarget(mtl::PixelFormat format, uint32_t w, uint32_t h) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(format, w, h, false);
    d.textureType = mtl::TextureType::Type2DMultisample;
    d.sampleCount = 4;
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::kTextureUsageRenderTarget;
    return device->newTextureWithDescriptor(d);
  }

  // Cleared four-sample colour and depth, both kept and resolved (colour
  // cleared to opaque black).
  static mtl::RenderPassDescriptor ResolvingPass(const mtl::TexturePtr& msColor, const mtl::TexturePtr& color,
                                                 const mtl::TexturePtr& msDepth, const mtl::TexturePtr& depth,
                                                 double clearDepth) {
    mtl::RenderPassDescriptor rp = ClearPass(msColor);
    rp.colorAttachments[0].storeAction = mtl::StoreAction::StoreAndMultisampleResolve;
    rp.colorAttachments[0].resolveTexture = color;
    rp.depthAttachment.texture = msDepth;
    rp.depthAttachment.loadAction = mtl::LoadAction::Clear;
    rp.depthAttachment.clearDepth = clearDepth;
    rp.depthAttachment.storeAction = mtl::StoreAction::MultisampleResolve;
    rp.depthAttachment.resolveTexture = depth;
    return rp;
  }

  // Four-sample colour and depth with their resolve textures, a pipeline for
  // them and a less-or-equal depth test that writes.
  struct FourSampleSet {
    mtl::TexturePtr msColor, msDepth, color, depth;
    mtl::RenderPipelineStatePtr pso;
    mtl::DepthStencilStatePtr depthState;
  };
  FourSampleSet MakeFourSampleSet(uint32_t w, uint32_t h) {
    FourSampleSet set;
    set.msColor = FourSampleTarget(mtl::PixelFormat::RGBA8Unorm, w, h);
    set.msDepth = FourSampleTarget(mtl::PixelFormat::Depth32Float, w, h);
    set.color = Target(w, h);
    set.depth = Target(w, h, mtl::PixelFormat::Depth32Float);
    set.pso = MakePipeline(device, vs3, colorFs, Float3Stream(), mtl::PixelFormat::RGBA8Unorm,
                           mtl::PixelFormat::Depth32Float, 4);
    mtl::DepthStencilDescriptor dd;
    dd.depthCompareFunction = mtl::CompareFunction::LessEqual;
    dd.depthWriteEnabled = true;
    set.depthState = device->newDepthStencilStateWithDescriptor(dd);
    return set;
  }

  mtl::BufferPtr Floats(std::vector<float> v) { return device->newBufferWithBytes(v.data(), v.size() * 4, 0); }
  mtl::BufferPtr Color(float r, float g, float b, float a) { return Floats({r, g, b, a}); }

  // One pass of `rp` drawing `count` vertices of `vertices` in `colour`,
  // submitted and waited for.
  void DrawPass(const mtl::RenderPassDescriptor& rp, const mtl::RenderPipelineStatePtr& pso,
                const mtl::DepthStencilStatePtr& depthState, const mtl::BufferPtr& colour,
                const mtl::BufferPtr& vertices, uint64_t count) {
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(rp);
    ASSERT_TRUE(enc);
    enc->setRenderPipelineState(pso);
    enc->setDepthStencilState(depthState);
    enc->setFragmentBuffer(colour, 0, 0);
    enc->setVertexBuffer(vertices, 0, mtl::kVertexBufferBaseIndex);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, count);
    enc->endEncoding();
    Submit(cb);
  }

  void Submit(const mtl::CommandBufferPtr& cb) {
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  }

  mtl::FunctionPtr vs3, colorFs;
};

TEST_F(RenderTest, ClearsColourAndDepthAndKeepsDepthInZeroToOne) {
  auto color = Target(8, 8);
  auto depth = Target(8, 8, mtl::PixelFormat::Depth32Float);
  auto pso =
      MakePipeline(device, vs3, colorFs, Float3Stream(), mtl::PixelFormat::RGBA8Unorm, mtl::PixelFormat::Depth32Float);
  mtl::DepthStencilDescriptor dd;
  dd.depthCompareFunction = mtl::CompareFunction::Less;
  dd.depthWriteEnabled = true;
  auto less = device->newDepthStencilStateWithDescriptor(dd);
  // Full-screen triangles at z = 0.5 (behind the cleared 0.3) and at z = 0.2.
  auto far = Floats({-1, -1, 0.5f, 3, -1, 0.5f, -1, 3, 0.5f});
  auto near = Floats({-1, -1, 0.2f, 3, -1, 0.2f, -1, 3, 0.2f});
  auto green = Color(0, 1, 0, 1);

  auto cb = queue->commandBuffer();
  mtl::RenderPassDescriptor rp = ClearPass(color, {0.25, 0.5, 0.75, 1.0});
  rp.depthAttachment.texture = depth;
  rp.depthAttachment.loadAction = mtl::LoadAction::Clear;
  rp.depthAttachment.storeAction = mtl::StoreAction::Store;
  rp.depthAttachment.clearDepth = 0.3;
  auto enc = cb->renderCommandEncoderWithDescriptor(rp);
  ASSERT_TRUE(enc);
  enc->setRenderPipelineState(pso);
  enc->setDepthStencilState(less);
  enc->setFragmentBuffer(green, 0, 0);
  enc->setVertexBuffer(far, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  Submit(cb);

  auto px = ReadBack(color);
  auto z = ReadBack<float>(depth);
  for (size_t i = 0; i < px.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(px[i].r, ToByte(0.25), 1);
    EXPECT_NEAR(px[i].g, ToByte(0.5), 1);
    EXPECT_NEAR(px[i].b, ToByte(0.75), 1);
    EXPECT_EQ(px[i].a, 255);
    EXPECT_FLOAT_EQ(z[i], 0.3f);
  }

  // A second pass keeps both attachments and draws in front of them.
  cb = queue->commandBuffer();
  rp.colorAttachments[0].loadAction = mtl::LoadAction::Load;
  rp.depthAttachment.loadAction = mtl::LoadAction::Load;
  enc = cb->renderCommandEncoderWithDescriptor(rp);
  enc->setRenderPipelineState(pso);
  enc->setDepthStencilState(less);
  enc->setFragmentBuffer(green, 0, 0);
  enc->setVertexBuffer(near, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  Submit(cb);
  px = ReadBack(color);
  z = ReadBack<float>(depth);
  for (size_t i = 0; i < px.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(px[i].g, 255);
    EXPECT_EQ(px[i].r, 0);
    EXPECT_NEAR(z[i], 0.2f, 1e-6);
  }
}

TEST_F(RenderTest, IndexedAndNonIndexedDrawsCoverTheLeftHalf) {
  // A rectangle over the left half of the target (x in -1..0).
  const std::vector<float> quad = {-1, -1, 0, 0, -1, 0, 0, 1, 0, -1, 1, 0};
  const std::vector<float> soup = {-1, -1, 0, 0, -1, 0, 0, 1, 0, -1, -1, 0, 0, 1, 0, -1, 1, 0};
  const uint16_t idx16[] = {0, 1, 2, 0, 2, 3};
  const uint32_t idx32[] = {0, 1, 2, 0, 2, 3};
  auto pso = MakePipeline(device, vs3, colorFs, Float3Stream());
  auto red = Color(1, 0, 0, 1);
  struct Case {
    const char* name;
    int indexBytes;
  };
  for (Case c : {Case{"non-indexed", 0}, Case{"uint16", 2}, Case{"uint32", 4}}) {
    SCOPED_TRACE(c.name);
    auto target = Target(16, 8);
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(pso);
    enc->setFragmentBuffer(red, 0, 0);
    if (c.indexBytes == 0) {
      enc->setVertexBuffer(Floats(soup), 0, mtl::kVertexBufferBaseIndex);
      enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 6);
    } else {
      enc->setVertexBuffer(Floats(quad), 0, mtl::kVertexBufferBaseIndex);
      auto ib = c.indexBytes == 2 ? device->newBufferWithBytes(idx16, sizeof(idx16), 0)
                                  : device->newBufferWithBytes(idx32, sizeof(idx32), 0);
      enc->drawIndexedPrimitives(mtl::PrimitiveType::Triangle, 6,
                                 c.indexBytes == 2 ? mtl::IndexType::UInt16 : mtl::IndexType::UInt32, ib, 0);
    }
    enc->endEncoding();
    Submit(cb);
    auto px = ReadBack(target);
    for (size_t y = 0; y < 8; ++y) {
      for (size_t x = 0; x < 16; ++x) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(px[y * 16 + x].r, x < 8 ? 255 : 0);
      }
    }
  }
}

// The triangle (-1, 1), (0, 1), (-1, 0) in clip space covers the top-left
// corner of the image (clip-space y up, row 0 at the top) and runs clockwise
// as seen on the image.
TEST_F(RenderTest, AsymmetricTriangleLandsTopLeftAndWindingDecidesCulling) {
  auto tri = Floats({-1, 1, 0, 0, 1, 0, -1, 0, 0});
  auto pso = MakePipeline(device, vs3, colorFs, Float3Stream());
  auto white = Color(1, 1, 1, 1);
  struct Case {
    mtl::Winding front;
    mtl::CullMode cull;
    bool drawn;
  };
  const Case cases[] = {
      {mtl::Winding::Clockwise, mtl::CullMode::None, true},
      {mtl::Winding::Clockwise, mtl::CullMode::Back, true},
      {mtl::Winding::Clockwise, mtl::CullMode::Front, false},
      {mtl::Winding::CounterClockwise, mtl::CullMode::Back, false},
      {mtl::Winding::CounterClockwise, mtl::CullMode::Front, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "winding " << static_cast<int>(c.front) << " cull " << static_cast<int>(c.cull));
    auto target = Target(8, 8);
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(pso);
    enc->setFrontFacingWinding(c.front);
    enc->setCullMode(c.cull);
    enc->setFragmentBuffer(white, 0, 0);
    enc->setVertexBuffer(tri, 0, mtl::kVertexBufferBaseIndex);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    Submit(cb);
    auto px = ReadBack(target);
    // Pixel centre (x + 0.5, y + 0.5) is covered when x + y + 1 < 4.
    for (size_t y = 0; y < 8; ++y) {
      for (size_t x = 0; x < 8; ++x) {
        bool inside = c.drawn && (static_cast<double>(x) + 0.5) + (static_cast<double>(y) + 0.5) < 4.0;
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(px[y * 8 + x].r, inside ? 255 : 0);
      }
    }
  }
}

TEST_F(RenderTest, FourSampleRenderingResolvesByAveraging) {
  ASSERT_TRUE(device->supportsTextureSampleCount(4));
  mtl::TextureDescriptor md = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 8, 8, false);
  md.textureType = mtl::TextureType::Type2DMultisample;
  md.sampleCount = 4;
  md.storageMode = mtl::StorageMode::Private;
  md.usage = mtl::kTextureUsageRenderTarget;
  mtl::Error e;
  auto msaa = device->newTextureWithDescriptor(md, &e);
  ASSERT_TRUE(msaa) << e.message;
  auto resolved = Target(8, 8);
  auto pso =
      MakePipeline(device, vs3, colorFs, Float3Stream(), mtl::PixelFormat::RGBA8Unorm, mtl::PixelFormat::Invalid, 4);
  // Everything above the diagonal from the bottom-left to the top-right corner.
  auto tri = Floats({-1, -1, 0, 1, 1, 0, -1, 1, 0});
  auto white = Color(1, 1, 1, 1);

  auto cb = queue->commandBuffer();
  mtl::RenderPassDescriptor rp = ClearPass(msaa);
  rp.colorAttachments[0].storeAction = mtl::StoreAction::MultisampleResolve;
  rp.colorAttachments[0].resolveTexture = resolved;
  auto enc = cb->renderCommandEncoderWithDescriptor(rp);
  ASSERT_TRUE(enc);
  enc->setRenderPipelineState(pso);
  enc->setFragmentBuffer(white, 0, 0);
  enc->setVertexBuffer(tri, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  Submit(cb);
  auto px = ReadBack(resolved);
  int partial = 0;
  for (size_t y = 0; y < 8; ++y) {
    for (size_t x = 0; x < 8; ++x) {
      // Row 0 is the top: the covered half is where x + y < 7 on the image.
      int v = px[y * 8 + x].r;
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      if (x + y < 7) {
        EXPECT_EQ(v, 255);
      } else if (x + y > 7) {
        EXPECT_EQ(v, 0);
      } else {
        EXPECT_GT(v, 0);
        EXPECT_LT(v, 255);
        ++partial;
      }
    }
  }
  EXPECT_EQ(partial, 8);
}

TEST_F(RenderTest, FourSampleDepthResolvesAndColourIsStoredAndResolved) {
  auto msColor = FourSampleTarget(mtl::PixelFormat::RGBA8Unorm, 8, 8);
  auto msDepth = FourSampleTarget(mtl::PixelFormat::Depth32Float, 8, 8);
  ASSERT_TRUE(msColor && msDepth);
  auto color = Target(8, 8), depth = Target(8, 8, mtl::PixelFormat::Depth32Float);
  auto pso = MakePipeline(device, vs3, colorFs, Float3Stream(), mtl::PixelFormat::RGBA8Unorm,
                          mtl::PixelFormat::Depth32Float, 4);
  mtl::DepthStencilDescriptor dd;
  dd.depthCompareFunction = mtl::CompareFunction::LessEqual;
  dd.depthWriteEnabled = true;
  // The left half of the image at depth 0.2.
  auto tri = Floats({-1, -1, 0.2f, 0, -1, 0.2f, 0, 1, 0.2f, -1, -1, 0.2f, 0, 1, 0.2f, -1, 1, 0.2f});
  DrawPass(ResolvingPass(msColor, color, msDepth, depth, 0.3), pso, device->newDepthStencilStateWithDescriptor(dd),
           Color(1, 1, 0, 1), tri, 6);
  if (HasFatalFailure()) return;
  auto px = ReadBack(color);
  auto z = ReadBack<float>(depth);
  for (size_t y = 0; y < 8; ++y) {
    for (size_t x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      EXPECT_EQ(px[y * 8 + x].g, x < 4 ? 255 : 0);
      EXPECT_NEAR(z[y * 8 + x], x < 4 ? 0.2f : 0.3f, 1e-6);
    }
  }
}

// A pass that only clears and resolves runs over its content bounds: draws
// are clipped to them, and outside them the resolve textures hold the
// cleared values, whatever they held before; a depth attachment that is
// dropped leaves its resolve texture as it was. A pass that keeps its
// multisample contents, or loads them, ignores the bounds.
TEST_F(RenderTest, ContentBoundsLimitAClearedAndResolvedPassAndLeaveTheSameResultOutside) {
  constexpr uint32_t kW = 16, kH = 12;
  FourSampleSet set = MakeFourSampleSet(kW, kH);
  ASSERT_TRUE(set.msColor && set.msDepth);
  auto& [msColor, msDepth, color, depth, pso, depthState] = set;
  // Two triangles over the whole target at depth 0.25.
  auto full = Floats({-1, -1, 0.25f, 1, -1, 0.25f, 1, 1, 0.25f, -1, -1, 0.25f, 1, 1, 0.25f, -1, 1, 0.25f});
  const mtl::ScissorRect bounds{3, 2, 7, 5};  // x 3..9, rows 2..6
  auto inside = [&](size_t x, size_t y) { return x >= 3 && x < 10 && y >= 2 && y < 7; };

  struct Case {
    const char* name;
    mtl::StoreAction colourStore;
    mtl::LoadAction colourLoad;
    mtl::StoreAction depthStore;
    bool bounded;
  };
  const Case cases[] = {
      {"cleared and resolved", mtl::StoreAction::MultisampleResolve, mtl::LoadAction::Clear,
       mtl::StoreAction::MultisampleResolve, true},
      {"cleared, colour resolved, depth dropped", mtl::StoreAction::MultisampleResolve, mtl::LoadAction::Clear,
       mtl::StoreAction::DontCare, true},
      {"multisample contents kept", mtl::StoreAction::StoreAndMultisampleResolve, mtl::LoadAction::Clear,
       mtl::StoreAction::MultisampleResolve, false},
      {"multisample contents loaded", mtl::StoreAction::MultisampleResolve, mtl::LoadAction::Load,
       mtl::StoreAction::MultisampleResolve, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Something else in the resolve textures first: a whole-target draw in red.
    DrawPass(ResolvingPass(msColor, color, msDepth, depth, 0.9), pso, depthState, Color(1, 0, 0, 1), full, 6);
    if (HasFatalFailure()) return;
    mtl::RenderPassDescriptor rp = ResolvingPass(msColor, color, msDepth, depth, 0.5);
    rp.colorAttachments[0].loadAction = c.colourLoad;
    rp.colorAttachments[0].clearColor = {0, 0, 1, 1};
    rp.colorAttachments[0].storeAction = c.colourStore;
    rp.depthAttachment.storeAction = c.depthStore;
    rp.contentBounds = bounds;
    DrawPass(rp, pso, depthState, Color(0, 1, 0, 1), full, 6);
    if (HasFatalFailure()) return;
    auto px = ReadBack(color);
    auto z = ReadBack<float>(depth);
    for (size_t y = 0; y < kH; ++y) {
      for (size_t x = 0; x < kW; ++x) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        const bool drawn = !c.bounded || inside(x, y);
        const Rgba p = px[y * kW + x];
        EXPECT_EQ(p.r, 0);
        EXPECT_EQ(p.g, drawn ? 255 : 0);
        EXPECT_EQ(p.b, drawn ? 0 : 255);
        const bool depthResolved = c.depthStore == mtl::StoreAction::MultisampleResolve;
        EXPECT_NEAR(z[y * kW + x], drawn || !depthResolved ? 0.25f : 0.5f, 1e-6);
      }
    }
  }
}

// A bounded pass over multisample attachments that are cleared and kept only
// through their resolve clears them again behind its command buffer, so
// that the next such pass loads them instead: whatever the attachments held
// before (stored contents, an earlier bounded pass's draws, another clear
// value, a later pass of the same command buffer that keeps its contents),
// every pass sees exactly its own clear and draws.
TEST_F(RenderTest, BoundedPassesSeeOnlyTheirOwnClearWhateverTheAttachmentsHeldBefore) {
  constexpr uint32_t kW = 16, kH = 12;
  FourSampleSet set = MakeFourSampleSet(kW, kH);
  ASSERT_TRUE(set.msColor && set.msDepth);
  auto& [msColor, msDepth, color, depth, pso, depthState] = set;
  struct Rect {
    uint32_t x, y, w, h;
    bool Holds(size_t px, size_t py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  };
  // Two triangles over a pixel rectangle at depth z (row 0 at the top).
  auto quad = [&](Rect r, float z) {
    const float x0 = 2.0f * static_cast<float>(r.x) / kW - 1, x1 = 2.0f * static_cast<float>(r.x + r.w) / kW - 1;
    const float y0 = 1 - 2.0f * static_cast<float>(r.y) / kH, y1 = 1 - 2.0f * static_cast<float>(r.y + r.h) / kH;
    return Floats({x0, y0, z, x1, y0, z, x1, y1, z, x0, y0, z, x1, y1, z, x0, y1, z});
  };
  const Rect all{0, 0, kW, kH};
  auto bounded = [&](mtl::ClearColor clear, Rect bounds) {
    mtl::RenderPassDescriptor rp = ResolvingPass(msColor, color, msDepth, depth, 0.5);
    rp.colorAttachments[0].clearColor = clear;
    rp.colorAttachments[0].storeAction = mtl::StoreAction::MultisampleResolve;
    rp.depthAttachment.storeAction = mtl::StoreAction::DontCare;
    rp.contentBounds = {bounds.x, bounds.y, bounds.w, bounds.h};
    return rp;
  };
  auto encode = [&](const mtl::CommandBufferPtr& cb, const mtl::RenderPassDescriptor& rp, Rect r, float z,
                    const mtl::BufferPtr& colour) {
    auto enc = cb->renderCommandEncoderWithDescriptor(rp);
    ASSERT_TRUE(enc);
    enc->setRenderPipelineState(pso);
    enc->setDepthStencilState(depthState);
    enc->setFragmentBuffer(colour, 0, 0);
    enc->setVertexBuffer(quad(r, z), 0, mtl::kVertexBufferBaseIndex);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 6);
    enc->endEncoding();
  };
  // The resolved colour is `drawn` inside `where` (and inside the bounds),
  // the clear value elsewhere.
  auto expect = [&](const char* step, Rect where, Rgba drawn, Rgba clear) {
    SCOPED_TRACE(step);
    auto px = ReadBack(color);
    int wrong = 0;
    for (size_t y = 0; y < kH; ++y) {
      for (size_t x = 0; x < kW; ++x) {
        const Rgba want = where.Holds(x, y) ? drawn : clear;
        const Rgba got = px[y * kW + x];
        if (got.r != want.r || got.g != want.g || got.b != want.b) {
          if (++wrong <= 4)
            ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                          << " not " << int(want.r) << "," << int(want.g) << "," << int(want.b);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  };
  const Rgba kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kYellow{255, 255, 0, 255};

  // Red at depth 0.1 stored in both multisample attachments.
  DrawPass(ResolvingPass(msColor, color, msDepth, depth, 0.9), pso, depthState, Color(1, 0, 0, 1), quad(all, 0.1f), 6);
  if (HasFatalFailure()) return;
  {
    mtl::RenderPassDescriptor rp = ResolvingPass(msColor, color, msDepth, depth, 0.9);
    rp.colorAttachments[0].storeAction = mtl::StoreAction::StoreAndMultisampleResolve;
    rp.depthAttachment.storeAction = mtl::StoreAction::Store;
    DrawPass(rp, pso, depthState, Color(1, 0, 0, 1), quad(all, 0.1f), 6);
    if (HasFatalFailure()) return;
  }
  // A bounded pass over the left part draws green at 0.25 all over it.
  const Rect left{1, 1, 7, 9};
  {
    auto cb = queue->commandBuffer();
    encode(cb, bounded({0, 0, 1, 1}, left), all, 0.25f, Color(0, 1, 0, 1));
    Submit(cb);
    if (HasFatalFailure()) return;
    expect("first bounded pass", left, kGreen, kBlue);
  }
  // Over the right part and beyond it, drawing at 0.3 in a band across both
  // parts: the stored red and 0.1, the green and 0.25 of the pass before
  // would all show.
  const Rect right{4, 2, 11, 8}, band{2, 4, 13, 3};
  const Rect drawnRight{4, 4, 11, 3};
  // One command buffer with that pass: the band is green, the rest of the
  // bounds `seen`.
  auto rightFrame = [&](const char* step, mtl::ClearColor clear, Rgba seen) {
    auto cb = queue->commandBuffer();
    encode(cb, bounded(clear, right), band, 0.3f, Color(0, 1, 0, 1));
    Submit(cb);
    if (!HasFatalFailure()) expect(step, drawnRight, kGreen, seen);
  };
  rightFrame("second bounded pass", {0, 0, 1, 1}, kBlue);
  if (HasFatalFailure()) return;
  rightFrame("another clear value", {1, 1, 0, 1}, kYellow);
  if (HasFatalFailure()) return;
  // A bounded pass, then in the same command buffer a pass that clears to red
  // and keeps its multisample contents: they stay for the pass after (which
  // loads them and draws nothing that passes the depth test).
  {
    auto cb = queue->commandBuffer();
    encode(cb, bounded({0, 0, 1, 1}, right), band, 0.3f, Color(0, 1, 0, 1));
    mtl::RenderPassDescriptor keep = ResolvingPass(msColor, color, msDepth, depth, 0.7);
    keep.colorAttachments[0].clearColor = {1, 0, 0, 1};
    keep.colorAttachments[0].storeAction = mtl::StoreAction::StoreAndMultisampleResolve;
    keep.depthAttachment.storeAction = mtl::StoreAction::Store;
    encode(cb, keep, {0, 0, 1, 1}, 0.2f, Color(0, 1, 0, 1));
    Submit(cb);
    if (HasFatalFailure()) return;
    mtl::RenderPassDescriptor load = keep;
    load.colorAttachments[0].loadAction = mtl::LoadAction::Load;
    load.depthAttachment.loadAction = mtl::LoadAction::Load;
    DrawPass(load, pso, depthState, Color(0, 0, 1, 1), quad(all, 0.95f), 6);
    if (HasFatalFailure()) return;
    expect("contents kept after a bounded pass", {0, 0, 1, 1}, kGreen, {255, 0, 0, 255});
  }
  // After that, bounded passes start from their clear again.
  rightFrame("bounded pass after kept contents", {0, 0, 1, 1}, kBlue);
  rightFrame("and the one after", {0, 0, 1, 1}, kBlue);
  if (HasFatalFailure()) return;
  // Recorded while another command buffer that uses the attachments is
  // committed first: that change would be loaded, so the buffer fails.
  {
    auto late = queue->commandBuffer();
    encode(late, bounded({0, 0, 1, 1}, right), band, 0.3f, Color(0, 1, 0, 1));
    DrawPass(ResolvingPass(msColor, color, msDepth, depth, 0.9), pso, depthState, Color(1, 0, 0, 1), quad(all, 0.1f),
             6);
    if (HasFatalFailure()) return;
    late->commit();
    late->waitUntilCompleted();
    EXPECT_EQ(late->status(), mtl::CommandBufferStatus::Error);
    rightFrame("bounded pass after the refused one", {0, 0, 1, 1}, kBlue);
    if (HasFatalFailure()) return;
  }
  // The attachments may go while their clear ahead is still queued.
  {
    auto cb = queue->commandBuffer();
    encode(cb, bounded({0, 0, 1, 1}, right), band, 0.3f, Color(0, 1, 0, 1));
    cb->commit();
    msColor.reset();
    msDepth.reset();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  }
}

// Reference sampling of the 2 x 2 test texture: channel 0 (red) is the
// texel's column, channel 1 (green) its row, texel centres at integer (tx, ty).
double Reference(double tx, double ty, int channel, bool linear, mtl::SamplerAddressMode mode, double border) {
  auto texel = [&](int i, int j) -> double {
    auto wrap = [&](int k, bool* outside) {
      *outside = false;
      switch (mode) {
        case mtl::SamplerAddressMode::Repeat: return ((k % 2) + 2) % 2;
        case mtl::SamplerAddressMode::ClampToBorderColor: *outside = k < 0 || k > 1; return k;
        default: return std::clamp(k, 0, 1);
      }
    };
    bool oi, oj;
    int wi = wrap(i, &oi), wj = wrap(j, &oj);
    if (oi || oj) return border;
    return channel == 0 ? wi : wj;
  };
  if (!linear) return texel(static_cast<int>(std::floor(tx + 0.5)), static_cast<int>(std::floor(ty + 0.5)));
  int i0 = static_cast<int>(std::floor(tx)), j0 = static_cast<int>(std::floor(ty));
  double fx = tx - i0, fy = ty - j0;
  return texel(i0, j0) * (1 - fx) * (1 - fy) + texel(i0 + 1, j0) * fx * (1 - fy) + texel(i0, j0 + 1) * (1 - fx) * fy +
         texel(i0 + 1, j0 + 1) * fx * fy;
}

TEST_F(RenderTest, UploadedTextureIsSampledWithTopLeftOriginThroughEachSampler) {
  // 2 x 2 texels: red grows to the right, green downwards.
  mtl::TextureDescriptor td = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 2, 2, false);
  td.usage = mtl::kTextureUsageShaderRead;
  auto tex = device->newTextureWithDescriptor(td);
  ASSERT_TRUE(tex);
  const Rgba texels[4] = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {255, 255, 0, 255}};
  ASSERT_FALSE(tex->replaceRegion(mtl::Region::Make2D(0, 0, 2, 2), 0, texels, 8));

  const char* vs = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 0) out vec2 uv;
void main() {
  gl_Position = vec4(in_var_POSITION, 1.0);
  // Image-space coordinates: v = 0 at the top (clip y = +1).
  uv = vec2(in_var_POSITION.x * 0.5 + 0.5, 0.5 - in_var_POSITION.y * 0.5);
}
)";
  const char* fs = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_TEXTURE(0)) uniform texture2D tex;
layout(BRX_SAMPLER(0)) uniform sampler samp;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(sampler2D(tex, samp), uv); }
)";
  auto pso = MakePipeline(device, Compile(vs), Compile(fs), Float3Stream());
  ASSERT_TRUE(pso);
  auto quad = Floats({-1, -1, 0, 3, -1, 0, -1, 3, 0});

  struct Case {
    const char* name;
    bool linear;
    mtl::SamplerAddressMode mode;
    mtl::SamplerBorderColor border;
  };
  const Case cases[] = {
      {"nearest clamp", false, mtl::SamplerAddressMode::ClampToEdge, mtl::SamplerBorderColor::TransparentBlack},
      {"linear clamp", true, mtl::SamplerAddressMode::ClampToEdge, mtl::SamplerBorderColor::TransparentBlack},
      {"linear repeat", true, mtl::SamplerAddressMode::Repeat, mtl::SamplerBorderColor::TransparentBlack},
      {"linear border white", true, mtl::SamplerAddressMode::ClampToBorderColor, mtl::SamplerBorderColor::OpaqueWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mtl::SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = c.linear ? mtl::SamplerMinMagFilter::Linear : mtl::SamplerMinMagFilter::Nearest;
    sd.sAddressMode = sd.tAddressMode = sd.rAddressMode = c.mode;
    sd.borderColor = c.border;
    auto sampler = device->newSamplerStateWithDescriptor(sd);
    ASSERT_TRUE(sampler);
    auto target = Target(4, 4);
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(pso);
    enc->setFragmentTexture(tex, 0);
    enc->setFragmentSamplerState(sampler, 0);
    enc->setVertexBuffer(quad, 0, mtl::kVertexBufferBaseIndex);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    Submit(cb);
    auto px = ReadBack(target);
    const double border = c.border == mtl::SamplerBorderColor::OpaqueWhite ? 1.0 : 0.0;
    for (size_t y = 0; y < 4; ++y) {
      for (size_t x = 0; x < 4; ++x) {
        // Pixel centre (x + 0.5) / 4 in uv is texel coordinate uv * 2 - 0.5.
        double tx = (static_cast<double>(x) + 0.5) / 4 * 2 - 0.5, ty = (static_cast<double>(y) + 0.5) / 4 * 2 - 0.5;
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        EXPECT_NEAR(px[y * 4 + x].r, ToByte(Reference(tx, ty, 0, c.linear, c.mode, border)), 2);
        EXPECT_NEAR(px[y * 4 + x].g, ToByte(Reference(tx, ty, 1, c.linear, c.mode, border)), 2);
      }
    }
  }
}

TEST_F(RenderTest, TextureRenderedEarlierInTheFrameIsSampledLater) {
  auto offscreen = Target(4, 4);
  auto target = Target(4, 4);
  const char* fs = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_TEXTURE(2)) uniform texture2D src;
layout(BRX_SAMPLER(1)) uniform sampler samp;
layout(location = 0) out vec4 color;
void main() { color = texelFetch(sampler2D(src, samp), ivec2(gl_FragCoord.xy), 0).bgra; }
)";
  auto copy = MakePipeline(device, vs3, Compile(fs), Float3Stream());
  auto fill = MakePipeline(device, vs3, colorFs, Float3Stream());
  auto tri = Floats({-1, -1, 0, 3, -1, 0, -1, 3, 0});
  auto sampler = device->newSamplerStateWithDescriptor({});
  auto cb = queue->commandBuffer();
  // Pass 1 clears and draws into the offscreen texture, pass 2 reads it back
  // swizzled, pass 3 overwrites the offscreen texture again.
  auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(offscreen, {0, 0, 1, 1}));
  enc->setRenderPipelineState(fill);
  enc->setFragmentBuffer(Color(0.2f, 0.4f, 0.6f, 1.0f), 0, 0);
  enc->setVertexBuffer(tri, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
  enc->setRenderPipelineState(copy);
  enc->setFragmentTexture(offscreen, 2);
  enc->setFragmentSamplerState(sampler, 1);
  enc->setVertexBuffer(tri, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  enc = cb->renderCommandEncoderWithDescriptor(ClearPass(offscreen, {1, 1, 1, 1}));
  enc->endEncoding();
  Submit(cb);
  for (const Rgba& p : ReadBack(target)) {
    EXPECT_NEAR(p.r, ToByte(0.6), 1);
    EXPECT_NEAR(p.g, ToByte(0.4), 1);
    EXPECT_NEAR(p.b, ToByte(0.2), 1);
  }
  for (const Rgba& p : ReadBack(offscreen)) EXPECT_EQ(p.r, 255);
}

TEST_F(RenderTest, FramesInFlightEachSeeTheirOwnBuffers) {
  auto pso = MakePipeline(device, vs3, colorFs, Float3Stream());
  auto tri = Floats({-1, -1, 0, 3, -1, 0, -1, 3, 0});
  auto first = Target(4, 4), second = Target(4, 4), third = Target(4, 4);
  auto params = Color(1, 0, 0, 1);
  auto draw = [&](const mtl::TexturePtr& target) {
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(pso);
    enc->setFragmentBuffer(params, 0, 0);
    enc->setVertexBuffer(tri, 0, mtl::kVertexBufferBaseIndex);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    auto blit = cb->blitCommandEncoder();
    blit->synchronizeTexture(target, 0, 0);
    blit->endEncoding();
    cb->commit();
    return cb;
  };
  // Frame 1 is in flight when its parameter buffer is replaced (and the
  // only reference to the old one dropped); frame 2 uses the new buffer.
  auto cb1 = draw(first);
  params = Color(0, 1, 0, 1);
  auto cb2 = draw(second);
  cb1->waitUntilCompleted();
  cb2->waitUntilCompleted();
  // Between frames the CPU writes the buffer in place; the next frame sees it.
  static_cast<float*>(params->contents())[2] = 1.0f;
  auto cb3 = draw(third);
  cb3->waitUntilCompleted();
  for (auto* cb : {&cb1, &cb2, &cb3}) ASSERT_EQ((*cb)->status(), mtl::CommandBufferStatus::Completed);
  for (const Rgba& p : GetBytes(first)) EXPECT_TRUE(p.r == 255 && p.g == 0 && p.b == 0);
  for (const Rgba& p : GetBytes(second)) EXPECT_TRUE(p.r == 0 && p.g == 255 && p.b == 0);
  for (const Rgba& p : GetBytes(third)) EXPECT_TRUE(p.r == 0 && p.g == 255 && p.b == 255);
}

}  // namespace
