// test-labels: gpu
// Object lifetimes, binding persistence, command-buffer status and
// handlers, argument checks, and the calls this platform does not support.

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

class ObjectsTest : public GpuTest {
 protected:
  // The vector is gone when this returns, so the tests rely on the buffer holding its own copy of
  // the bytes, 4 per float.
  mtl::BufferPtr Floats(std::vector<float> v) { return device->newBufferWithBytes(v.data(), v.size() * 4, 0); }
  // Copies src into dst on the GPU and brings dst's CPU copy up to date;
  // the command buffer's status, with its error text.
  ::testing::AssertionResult CopyAndSynchronize(const mtl::TexturePtr& src, const mtl::TexturePtr& dst) {
    auto cb = queue->commandBuffer();
    auto blit = cb->blitCommandEncoder();
    blit->copyFromTexture(src, dst);
    // The synchronise has to follow the copy; placed ahead of it, it would bring over dst's old
    // texels.
    blit->synchronizeResource(dst);
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    if (cb->status() == mtl::CommandBufferStatus::Completed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << cb->error().message;
  }
};

TEST_F(ObjectsTest, DeviceListHasNamedDevicesAndTheDefaultIsOneOfThem) {
  auto all = mtl::CopyAllDevices();
  ASSERT_FALSE(all.empty());
  bool found = false;
  for (auto& d : all) {
    EXPECT_FALSE(d->name().empty());
    // Compares the handles, so a second object for the same GPU would not count. == binds tighter
    // than |=.
    found |= d == device;
  }
  EXPECT_TRUE(found) << "the default device is the same object as its entry in the list";
  EXPECT_TRUE(device->supportsTextureSampleCount(1));
  EXPECT_TRUE(device->supportsTextureSampleCount(4));
  // Vulkan sample counts are powers of two, so 3 can never be one.
  EXPECT_FALSE(device->supportsTextureSampleCount(3));
  EXPECT_FALSE(device->supportsFamily(mtl::GPUFamily::Apple1));
  auto rgba = device->pixelFormatSupport(mtl::PixelFormat::RGBA8Unorm);
  EXPECT_TRUE(rgba.supported && rgba.filter && rgba.renderTarget && rgba.shaderWrite && rgba.msaa);
  // Shader writes are offered for the linear form and refused for the sRGB form of the same
  // layout.
  EXPECT_FALSE(device->pixelFormatSupport(mtl::PixelFormat::RGBA8Unorm_sRGB).shaderWrite);
  EXPECT_FALSE(device->pixelFormatSupport(mtl::PixelFormat::GBGR422).supported);
}

TEST_F(ObjectsTest, PlatformServicesWithoutLinuxEquivalentReportNotSupported) {
  mtl::Error e;
  EXPECT_FALSE(mtl::CaptureManager::sharedCaptureManager().startCaptureWithDevice(device, &e));
  EXPECT_EQ(e.code, mtl::ErrorCode::NotSupported);
  mtl::CaptureManager::sharedCaptureManager().stopCapture();
  // Cleared between calls; otherwise the NotSupported left by the last one would satisfy the next
  // check by itself.
  e = {};
  EXPECT_EQ(mtl::MetalLayer::Create(&e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::NotSupported);
  e = {};
  EXPECT_TRUE(device->newTexturesFromPixelBuffer(nullptr, {mtl::PixelFormat::R8Unorm}, &e).empty());
  EXPECT_EQ(e.code, mtl::ErrorCode::NotSupported);
  auto cb = queue->commandBuffer();
  // The refusal comes back as the return value and is not held against the command buffer, which
  // still completes below.
  EXPECT_EQ(cb->presentDrawable(nullptr).code, mtl::ErrorCode::NotSupported);
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
  // The newer code paths (10.15 and 11 gates) are taken.
  EXPECT_TRUE(mtl::IsOperatingSystemAtLeastVersion({10, 15, 0}));
  EXPECT_TRUE(mtl::IsOperatingSystemAtLeastVersion({11, 0, 0}));
}

TEST_F(ObjectsTest, CommandBufferRunsHandlersAndReportsStatus) {
  auto cb = queue->commandBuffer();
  cb->setLabel("brx.CommandBuffer");
  EXPECT_EQ(cb->label(), "brx.CommandBuffer");
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::NotEnqueued);
  int scheduled = 0, completed = 0;
  mtl::CommandBufferStatus seen = mtl::CommandBufferStatus::NotEnqueued;
  // The handlers capture locals by reference, so they must have run before the test returns, which
  // the wait after commit takes care of.
  cb->addScheduledHandler([&](mtl::CommandBuffer&) { ++scheduled; });
  cb->addCompletedHandler([&](mtl::CommandBuffer& c) {
    ++completed;
    seen = c.status();
  });
  auto blit = cb->blitCommandEncoder();
  blit->pushDebugGroup("brxCompute");
  // The buffer is a temporary that the test drops at once, yet the recorded fill still needs it
  // when the GPU runs.
  blit->fillBuffer(device->newBufferWithLength(64, 0), 0, 64, 7);
  blit->popDebugGroup();
  blit->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  // A second wait on a finished buffer returns and must not run the handlers again, so both counts
  // stay at 1.
  cb->waitUntilCompleted();
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(seen, mtl::CommandBufferStatus::Completed);
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
  EXPECT_FALSE(cb->error());
  EXPECT_LE(cb->kernelStartTime(), cb->kernelEndTime());
  EXPECT_LE(cb->GPUStartTime(), cb->GPUEndTime());
  // A value above 0 shows that the time was filled in; two zeros would pass the comparison before
  // it.
  EXPECT_GT(cb->GPUEndTime(), 0.0);
  // A committed buffer cannot be recorded into again.
  EXPECT_EQ(cb->blitCommandEncoder(), nullptr);

  // Waiting on a buffer that was never committed returns at once.
  auto idle = queue->commandBuffer();
  idle->waitUntilCompleted();
  EXPECT_EQ(idle->status(), mtl::CommandBufferStatus::NotEnqueued);
}

TEST_F(ObjectsTest, RecordingFaultsFailTheCommandBufferWithAReason) {
  auto target = Target(4, 4);
  // Each case records one fault. The recording calls return nothing, so the fault has to be
  // remembered and surfaces as the Error status after commit.
  struct Case {
    const char* name;
    std::function<void(mtl::CommandBuffer&)> record;
  };
  const Case cases[] = {
      {"draw without pipeline",
       [&](mtl::CommandBuffer& cb) {
         auto enc = cb.renderCommandEncoderWithDescriptor(ClearPass(target));
         enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
         enc->endEncoding();
       }},
      {"dispatch without pipeline",
       [&](mtl::CommandBuffer& cb) {
         auto enc = cb.computeCommandEncoder();
         enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
         enc->endEncoding();
       }},
      {"pipeline of another format",
       [&](mtl::CommandBuffer& cb) {
         // The pipeline is built for BGRA8Unorm while the target is RGBA8Unorm. Both take 4 bytes
         // per pixel, so the formats themselves must be compared.
         auto pso =
             MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream(), mtl::PixelFormat::BGRA8Unorm);
         auto enc = cb.renderCommandEncoderWithDescriptor(ClearPass(target));
         enc->setRenderPipelineState(pso);
         enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
         enc->endEncoding();
       }},
      {"index buffer too short",
       [&](mtl::CommandBuffer& cb) {
         auto pso = MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream());
         auto enc = cb.renderCommandEncoderWithDescriptor(ClearPass(target));
         enc->setRenderPipelineState(pso);
         // Six 16-bit indices need 12 bytes and the buffer has 4.
         enc->drawIndexedPrimitives(mtl::PrimitiveType::Triangle, 6, mtl::IndexType::UInt16,
                                    device->newBufferWithLength(4, 0), 0);
         enc->endEncoding();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cb = queue->commandBuffer();
    // Pipelines and buffers made inside record are locals or temporaries there, so the test has
    // let go of them before commit.
    c.record(*cb);
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Error);
    EXPECT_FALSE(cb->error().message.empty());
  }
  // The queue keeps working afterwards.
  auto cb = queue->commandBuffer();
  // The pass has no draw; its clear to blue is enough to show that work still reaches the target.
  cb->renderCommandEncoderWithDescriptor(ClearPass(target, {0, 0, 1, 1}))->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
  EXPECT_EQ(ReadBack(target)[0].b, 255);
}

TEST_F(ObjectsTest, InvalidDescriptionsAndRegionsAreRefused) {
  mtl::Error e;
  mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, false);
  d.width = 0;
  EXPECT_EQ(device->newTextureWithDescriptor(d, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidArgument);
  d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, false);
  d.sampleCount = 4;  // type stays 2D
  EXPECT_EQ(device->newTextureWithDescriptor(d, &e), nullptr);
  d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::BGRG422, 4, 4, false);
  EXPECT_EQ(device->newTextureWithDescriptor(d, &e), nullptr);
  // An unsupported format has its own code, apart from the InvalidArgument given for a zero width.
  EXPECT_EQ(e.code, mtl::ErrorCode::NotSupported);
  EXPECT_EQ(device->newBufferWithLength(0, 0), nullptr);

  d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, true);
  // 4 x 4 halves to 2 x 2 and then 1 x 1: three levels.
  EXPECT_EQ(d.mipmapLevelCount, 3u);
  auto tex = device->newTextureWithDescriptor(d);
  ASSERT_TRUE(tex);
  uint8_t bytes[64] = {};
  // Starting at x = 1, four texels end at 5, past the width of 4.
  EXPECT_EQ(tex->replaceRegion(mtl::Region::Make2D(1, 0, 4, 4), 0, bytes, 16).code, mtl::ErrorCode::InvalidArgument);
  // Level 2 is 1 x 1, so a 2 x 2 region does not fit, although level 0 would take it.
  EXPECT_EQ(tex->replaceRegion(mtl::Region::Make2D(0, 0, 2, 2), 2, bytes, 8).code, mtl::ErrorCode::InvalidArgument);
  // A row of four texels takes 16 bytes, so 8 per row is too short.
  EXPECT_EQ(tex->replaceRegion(mtl::Region::Make2D(0, 0, 4, 4), 0, bytes, 8).code, mtl::ErrorCode::InvalidArgument);
  // An error that converts to false means success: the one texel of level 2 can be written.
  EXPECT_FALSE(tex->replaceRegion(mtl::Region::Make2D(0, 0, 1, 1), 2, bytes, 4));
  EXPECT_EQ(tex->getBytes(bytes, 16, mtl::Region::Make2D(0, 0, 5, 1), 0).code, mtl::ErrorCode::InvalidArgument);

  d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, false);
  d.storageMode = mtl::StorageMode::Private;
  auto priv = device->newTextureWithDescriptor(d);
  ASSERT_TRUE(priv);
  // The region is valid, so InvalidState rather than InvalidArgument points to the storage mode: a
  // private texture gives the CPU no access, neither to read nor to write.
  EXPECT_EQ(priv->getBytes(bytes, 16, mtl::Region::Make2D(0, 0, 4, 1), 0).code, mtl::ErrorCode::InvalidState);
  EXPECT_EQ(priv->replaceRegion(mtl::Region::Make2D(0, 0, 4, 1), 0, bytes, 16).code, mtl::ErrorCode::InvalidState);

  // A render pass on a texture without render-target usage gives no encoder
  // and leaves the command buffer usable.
  auto sampled = Target(4, 4, mtl::PixelFormat::RGBA8Unorm, mtl::kTextureUsageShaderRead);
  auto cb = queue->commandBuffer();
  EXPECT_EQ(cb->renderCommandEncoderWithDescriptor(ClearPass(sampled)), nullptr);
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
}

TEST_F(ObjectsTest, UploadedLevelsAndSlicesReadBackAfterGpuCopy) {
  mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::R8Unorm, 4, 4, true);
  d.textureType = mtl::TextureType::Type2DArray;
  d.arrayLength = 2;
  auto src = device->newTextureWithDescriptor(d);
  auto dst = device->newTextureWithDescriptor(d);
  ASSERT_TRUE(src && dst);
  for (uint64_t slice = 0; slice < 2; ++slice) {
    for (uint64_t level = 0; level < 3; ++level) {
      uint64_t w = 4 >> level;
      // The value names its place: level 2 of slice 1 holds 10 * 1 + 2 + 1 = 13. The six values
      // differ, so a mixed-up level or slice shows.
      std::vector<uint8_t> texels(w * w, static_cast<uint8_t>(10 * slice + level + 1));
      ASSERT_FALSE(src->replaceRegion(mtl::Region::Make2D(0, 0, w, w), level, slice, texels.data(), w, 0));
    }
  }
  ASSERT_TRUE(CopyAndSynchronize(src, dst));
  for (uint64_t slice = 0; slice < 2; ++slice) {
    for (uint64_t level = 0; level < 3; ++level) {
      uint64_t w = 4 >> level;
      std::vector<uint8_t> out(w * w);
      ASSERT_FALSE(dst->getBytes(out.data(), w, 0, mtl::Region::Make2D(0, 0, w, w), level, slice));
      for (uint8_t v : out) EXPECT_EQ(v, 10 * slice + level + 1) << "slice " << slice << " level " << level;
    }
  }
}

// A texture made with its bytes holds what one made empty and then written
// whole holds, in its CPU copy and on the GPU (copied out to another
// texture), byte for byte: rows wider than the texture, odd sizes and the
// formats of the material images.
TEST_F(ObjectsTest, ATextureMadeWithItsBytesHoldsWhatAWholeUploadGives) {
  struct Case {
    mtl::PixelFormat format;
    uint64_t width, height, bytesPerPixel, padding;
  };
  // Source rows are 20, 40, 8 and 24 bytes long; the last three end in padding that must not reach
  // the texture.
  const Case cases[] = {{mtl::PixelFormat::RGBA8Unorm, 5, 3, 4, 0},
                        {mtl::PixelFormat::RGBA8Unorm_sRGB, 7, 2, 4, 12},
                        {mtl::PixelFormat::R8Unorm, 3, 5, 1, 5},
                        {mtl::PixelFormat::RGBA16Unorm, 2, 2, 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const uint64_t row = c.width * c.bytesPerPixel + c.padding;
    std::vector<uint8_t> bytes(row * c.height);
    // 37 is odd, so the pattern does not repeat within 256 bytes, and the largest image here has
    // 80. Each byte is thus unique within its image, and a shifted row or a padding byte taken for
    // a texel is noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    const mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(c.format, c.width, c.height, false);
    mtl::Error e;
    auto made = device->newTextureWithBytes(d, bytes.data(), row, 0, &e);
    ASSERT_TRUE(made) << e.message;
    auto written = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(written);
    ASSERT_FALSE(written->replaceRegion(mtl::Region::Make2D(0, 0, c.width, c.height), 0, bytes.data(), row));
    auto copied = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(copied);
    // getBytes reads a texture's CPU copy, so what made holds on the GPU is checked by copying it
    // there into a third texture and synchronising that one.
    ASSERT_TRUE(CopyAndSynchronize(made, copied));
    const uint64_t tight = c.width * c.bytesPerPixel;
    auto read = [&](const mtl::TexturePtr& t) {
      std::vector<uint8_t> out(tight * c.height);
      EXPECT_FALSE(t->getBytes(out.data(), tight, mtl::Region::Make2D(0, 0, c.width, c.height), 0));
      return out;
    };
    const std::vector<uint8_t> expected = read(written);
    for (uint64_t y = 0; y < c.height; ++y) {
      // The reference itself is first checked against the source rows without their padding;
      // otherwise two textures wrong in the same way would pass as equal.
      ASSERT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(y * row),
                             bytes.begin() + static_cast<std::ptrdiff_t>(y * row + tight),
                             expected.begin() + static_cast<std::ptrdiff_t>(y * tight)));
    }
    EXPECT_EQ(read(made), expected) << "CPU copy";
    EXPECT_EQ(read(copied), expected) << "on the GPU";
  }

  // Refused, with the reason, where one upload of the whole texture cannot be.
  uint8_t texels[256] = {};
  mtl::Error e;
  mtl::TextureDescriptor levels = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, true);
  // Three levels cannot be filled from the bytes of one.
  EXPECT_EQ(device->newTextureWithBytes(levels, texels, 16, 0, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidArgument);
  mtl::TextureDescriptor priv = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, false);
  priv.storageMode = mtl::StorageMode::Private;
  EXPECT_EQ(device->newTextureWithBytes(priv, texels, 16, 0, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidState);
  const mtl::TextureDescriptor plain = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, false);
  EXPECT_EQ(device->newTextureWithBytes(plain, texels, 8, 0, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidArgument);
  EXPECT_EQ(device->newTextureWithBytes(plain, nullptr, 16, 0, &e), nullptr);
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidArgument);
}

TEST_F(ObjectsTest, GeneratedMipmapsAverageTheLevelAbove) {
  mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 4, 4, true);
  auto tex = device->newTextureWithDescriptor(d);
  ASSERT_TRUE(tex);
  // Columns alternate between 0 and 200 in red, so every coarser level is 100.
  std::vector<Rgba> level0(16);
  // The width is even, so i % 2 follows the column in each row: 0, 200, 0, 200. Averaging a 2 x 2
  // block gives (0 + 200 + 0 + 200) / 4 = 100, while picking one texel would give 0 or 200. Green
  // is constant and must stay exactly 50.
  for (size_t i = 0; i < 16; ++i) level0[i] = {static_cast<uint8_t>(i % 2 ? 200 : 0), 50, 0, 255};
  ASSERT_FALSE(tex->replaceRegion(mtl::Region::Make2D(0, 0, 4, 4), 0, level0.data(), 16));
  auto cb = queue->commandBuffer();
  auto blit = cb->blitCommandEncoder();
  blit->generateMipmapsForTexture(tex);
  // The levels are generated on the GPU, so their CPU copies have to be brought up to date before
  // getBytes.
  blit->synchronizeResource(tex);
  blit->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  for (uint64_t level = 1; level < 3; ++level) {
    uint64_t w = 4 >> level;
    std::vector<Rgba> out(w * w);
    ASSERT_FALSE(tex->getBytes(out.data(), w * 4, mtl::Region::Make2D(0, 0, w, w), level));
    for (const Rgba& p : out) {
      // One code of tolerance leaves room for rounding in the filter.
      EXPECT_NEAR(p.r, 100, 1) << "level " << level;
      EXPECT_EQ(p.g, 50);
    }
  }
}

TEST_F(ObjectsTest, CommandBufferKeepsReleasedObjectsAliveUntilItCompletes) {
  auto target = Target(4, 4);
  // Weak pointers watch the objects without keeping them alive.
  std::weak_ptr<mtl::Buffer> weakVertices, weakColor;
  std::weak_ptr<mtl::RenderPipelineState> weakPipeline;
  std::weak_ptr<mtl::Texture> weakTexture;
  auto cb = queue->commandBuffer();
  {
    auto pso = MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream());
    auto vertices = Floats({-1, -1, 0, 3, -1, 0, -1, 3, 0});
    auto color = Floats({1, 0, 1, 1});
    // Bound at slot 3 though the fragment shader reads no texture: the binding alone must keep the
    // object alive.
    auto unused = Target(4, 4);
    weakVertices = vertices;
    weakColor = color;
    weakPipeline = pso;
    weakTexture = unused;
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(pso);
    enc->setVertexBuffer(vertices, 0, mtl::kVertexBufferBaseIndex);
    enc->setFragmentBuffer(color, 0, 0);
    enc->setFragmentTexture(unused, 3);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
  }
  // Only the command buffer refers to them now.
  EXPECT_FALSE(weakVertices.expired());
  EXPECT_FALSE(weakPipeline.expired());
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  // cb itself is still held here, so the references must be dropped at completion, not when the
  // command buffer is destroyed.
  EXPECT_TRUE(weakVertices.expired());
  EXPECT_TRUE(weakColor.expired());
  EXPECT_TRUE(weakPipeline.expired());
  EXPECT_TRUE(weakTexture.expired());
  auto px = ReadBack(target);
  // Pixel 5 of the 4 x 4 target is x = 1, y = 1. It must show the colour {1, 0, 1, 1}, whose
  // buffer the test released before commit.
  EXPECT_EQ(px[5].r, 255);
  EXPECT_EQ(px[5].b, 255);
}

// Finished command buffers hand their pools and fences on to later ones: a
// later buffer starts empty, keeps only its own objects alive, and draws what
// it records, also after a buffer that was dropped unsubmitted.
TEST_F(ObjectsTest, LaterCommandBuffersStartEmptyOnTheObjectsOfFinishedOnes) {
  auto target = Target(4, 4);
  auto pso = MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream());
  auto vertices = Floats({-1, -1, 0, 3, -1, 0, -1, 3, 0});
  // Neighbouring frames differ in colour, so a target left over from the last frame is noticed.
  const float colours[][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    // Before the third frame a buffer is recorded, never committed, and dropped at the end of this
    // block, so that frame starts right after an abandoned one.
    if (frame == 2) {
      auto dropped = queue->commandBuffer();
      auto enc = dropped->renderCommandEncoderWithDescriptor(ClearPass(target));
      enc->endEncoding();
    }
    std::weak_ptr<mtl::Buffer> weakColour;
    auto cb = queue->commandBuffer();
    ASSERT_TRUE(cb);
    {
      const float* c = colours[frame];
      auto colour = Floats({c[0], c[1], c[2], c[3]});
      weakColour = colour;
      auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
      enc->setRenderPipelineState(pso);
      enc->setVertexBuffer(vertices, 0, mtl::kVertexBufferBaseIndex);
      enc->setFragmentBuffer(colour, 0, 0);
      enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
      enc->endEncoding();
    }
    EXPECT_FALSE(weakColour.expired());
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
    EXPECT_TRUE(weakColour.expired());
    // Released before ReadBack asks the queue for its own command buffer, so the finished one can
    // be handed on.
    cb.reset();
    auto px = ReadBack(target);
    // The colours are 0 or 1, so the products are exactly 0 or 255.
    EXPECT_EQ(px[5].r, colours[frame][0] * 255);
    EXPECT_EQ(px[5].g, colours[frame][1] * 255);
    EXPECT_EQ(px[5].b, colours[frame][2] * 255);
  }
}

TEST_F(ObjectsTest, ObjectsKeepTheirDeviceAliveInAnyReleaseOrder) {
  std::weak_ptr<mtl::Device> weakDevice = device;
  // The objects are made first, because the fixture's helpers go through device, which is null
  // after the resets.
  auto buffer = device->newBufferWithLength(16, 0);
  auto sampler = device->newSamplerStateWithDescriptor({});
  auto fn = Compile(kPos3VS);
  auto pso = MakePipeline(device, fn, Compile(kColorFS), Float3Stream());
  auto tex = Target(2, 2);
  // A second reference to the queue, so resetting the fixture's member does not end it.
  auto q = queue;
  device.reset();
  queue.reset();
  EXPECT_FALSE(weakDevice.expired());
  // Still usable with the caller's references gone.
  auto cb = q->commandBuffer();
  ASSERT_TRUE(cb);
  auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(tex));
  enc->setRenderPipelineState(pso);
  // No draw is recorded; the clear alone gives the queue work to finish.
  enc->endEncoding();
  cb->commit();
  q.reset();  // releasing the queue waits for its work
  // The test never waited on cb, so Completed here shows that releasing the queue did.
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed);
  cb.reset();
  enc.reset();
  fn.reset();
  pso.reset();
  tex.reset();
  sampler.reset();
  // The buffer is the last object left, and it alone must hold the device until it goes. TearDown
  // later resets the two null members again, which does nothing.
  EXPECT_FALSE(weakDevice.expired());
  buffer.reset();
  EXPECT_TRUE(weakDevice.expired());
}

TEST_F(ObjectsTest, BindingsPersistAcrossDrawsAndUnsetSlotsReadZero) {
  // Colour = buffer 0 + buffer 1 (never set) + texture 0 (never set) + texture 1 sampled at its centre.
  const char* fs = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_BUFFER(0), std140) uniform A { vec4 a; };
layout(BRX_BUFFER(1), std140) uniform B { vec4 b; };
layout(BRX_TEXTURE(0)) uniform texture2D unsetTex;
layout(BRX_TEXTURE(1)) uniform texture2D setTex;
layout(BRX_SAMPLER(0)) uniform sampler samp;
layout(location = 0) out vec4 color;
void main() {
  color = a + b + texture(sampler2D(unsetTex, samp), vec2(0.5)) + texture(sampler2D(setTex, samp), vec2(0.5));
}
)";
  // With buffer 1 and texture 0 reading as zero, the sum is (1, 0, 0, 1) + (0, 0, 1, 0) = (1, 0,
  // 1, 1), the magenta expected at the end.
  auto pso = MakePipeline(device, Compile(kPos3VS), Compile(fs), Float3Stream());
  ASSERT_TRUE(pso);
  mtl::TextureDescriptor td = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 1, 1, false);
  auto blue = device->newTextureWithDescriptor(td);
  const Rgba texel{0, 0, 255, 0};
  ASSERT_FALSE(blue->replaceRegion(mtl::Region::Make2D(0, 0, 1, 1), 0, &texel, 4));
  auto target = Target(8, 8);
  // Two triangles cover the left half of clip space, x from -1 to 0, and right covers 0 to 1. The
  // halves share an edge and do not overlap, so each pixel comes from one draw.
  auto left = Floats({-1, -1, 0, 0, -1, 0, -1, 1, 0, 0, -1, 0, 0, 1, 0, -1, 1, 0});
  auto right = Floats({0, -1, 0, 1, -1, 0, 0, 1, 0, 1, -1, 0, 1, 1, 0, 0, 1, 0});
  auto cb = queue->commandBuffer();
  auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
  enc->setRenderPipelineState(pso);
  enc->setFragmentBuffer(Floats({1, 0, 0, 1}), 0, 0);
  enc->setFragmentTexture(blue, 1);
  enc->setVertexBuffer(left, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 6);
  // Only the vertex stream changes; the fragment bindings carry over.
  enc->setVertexBuffer(right, 0, mtl::kVertexBufferBaseIndex);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 6);
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  // The target was cleared to black, so a second draw that lost its bindings would show in the
  // right half.
  ExpectEveryPixel(target, {255, 0, 255, 255});
}

}  // namespace
