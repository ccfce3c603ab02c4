// test-labels: gpu threads
// Objects created on worker threads while the host thread renders frames,
// then used by the host.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

class ThreadsTest : public GpuTest {};

TEST_F(ThreadsTest, WorkersCreateObjectsWhileTheHostRenders) {
  auto hostPso = MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream());
  ASSERT_TRUE(hostPso);
  const float tri[] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
  const char* sampleFs = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_TEXTURE(0)) uniform texture2D tex;
layout(BRX_SAMPLER(0)) uniform sampler samp;
layout(BRX_BUFFER(1), std140) uniform Tint { vec4 tint; };
layout(location = 0) out vec4 color;
void main() { color = texture(sampler2D(tex, samp), vec2(0.5)) + tint; }
)";

  struct Made {
    mtl::BufferPtr morph;
    mtl::TexturePtr texture;
    mtl::SamplerStatePtr sampler;
    mtl::RenderPipelineStatePtr pipeline;
  };
  std::mutex mutex;
  std::vector<Made> made;
  std::atomic<bool> failed{false};
  auto worker = [&](int id) {
    for (int i = 0; i < 6; ++i) {
      Made m;
      // A morph buffer with data, a texture with an upload, a sampler and a
      // pipeline compiled from source: what a model load may create.
      std::vector<float> weights(256, 0.25f * static_cast<float>(id));
      m.morph = device->newBufferWithBytes(weights.data(), weights.size() * 4, 0);
      mtl::TextureDescriptor td = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, 16, 16, false);
      m.texture = device->newTextureWithDescriptor(td);
      std::vector<Rgba> texels(256, Rgba{static_cast<uint8_t>(40 * id), 0, 0, 255});
      if (!m.texture || m.texture->replaceRegion(mtl::Region::Make2D(0, 0, 16, 16), 0, texels.data(), 64)) {
        failed = true;
        return;
      }
      m.sampler = device->newSamplerStateWithDescriptor({});
      mtl::Error e;
      auto vsLib = device->newLibraryWithSource(kPos3VS, {}, &e);
      auto fsLib = device->newLibraryWithSource(sampleFs, {}, &e);
      if (!vsLib || !fsLib) {
        failed = true;
        return;
      }
      mtl::RenderPipelineDescriptor pd;
      pd.vertexFunction = vsLib->newFunctionWithName("main0");
      pd.fragmentFunction = fsLib->newFunctionWithName("main0");
      pd.vertexDescriptor = Float3Stream();
      pd.colorAttachments[0].pixelFormat = mtl::PixelFormat::RGBA8Unorm;
      m.pipeline = device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e);
      if (!m.morph || !m.sampler || !m.pipeline) {
        failed = true;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      made.push_back(std::move(m));
    }
  };

  std::thread a(worker, 1), b(worker, 2);
  // The host keeps rendering frames meanwhile.
  const float green[] = {0, 1, 0, 1};
  for (int frame = 0; frame < 12; ++frame) {
    auto target = Target(8, 8);
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(hostPso);
    enc->setVertexBytes(tri, sizeof(tri), mtl::kVertexBufferBaseIndex);
    enc->setFragmentBytes(green, sizeof(green), 0);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    auto blit = cb->blitCommandEncoder();
    blit->synchronizeTexture(target, 0, 0);
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
    EXPECT_EQ(GetBytes(target)[0].g, 255);
  }
  a.join();
  b.join();
  ASSERT_FALSE(failed);
  ASSERT_EQ(made.size(), 12u);

  // Everything the workers made is usable on the host.
  for (const Made& m : made) {
    auto target = Target(4, 4);
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
    enc->setRenderPipelineState(m.pipeline);
    enc->setVertexBytes(tri, sizeof(tri), mtl::kVertexBufferBaseIndex);
    enc->setFragmentTexture(m.texture, 0);
    enc->setFragmentSamplerState(m.sampler, 0);
    enc->setFragmentBuffer(m.morph, 0, 1);
    enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
    const float w = static_cast<const float*>(m.morph->contents())[0];
    const int id = static_cast<int>(w / 0.25f + 0.5f);
    Rgba p = ReadBack(target)[0];
    EXPECT_NEAR(p.r, std::min(255, 40 * id + static_cast<int>(w * 255 + 0.5f)), 1);
    EXPECT_NEAR(p.g, static_cast<int>(w * 255 + 0.5f), 1);
  }
}

// Textures made with their bytes on several threads at once, as a model's
// material textures are, while the queue is still busy with a frame: their
// first uploads are not waited for, so each image must still hold its own
// bytes when a later command buffer reads it, whatever else was made, written,
// dropped or refused beside it; a texture written over at once shows the new
// bytes; one dropped at once goes cleanly.
TEST_F(ThreadsTest, TexturesMadeWithBytesSideBySideEachHoldTheirOwnBytes) {
  struct Case {
    mtl::PixelFormat format;
    uint64_t width, height, bytesPerPixel, padding;
  };
  const Case cases[] = {{mtl::PixelFormat::RGBA8Unorm_sRGB, 64, 48, 4, 0}, {mtl::PixelFormat::RGBA8Unorm, 33, 7, 4, 12},
                        {mtl::PixelFormat::R8Unorm, 17, 29, 1, 3},         {mtl::PixelFormat::RGBA16Unorm, 9, 5, 8, 8},
                        {mtl::PixelFormat::RG8Unorm, 40, 2, 2, 0},         {mtl::PixelFormat::RGBA8Unorm, 1, 1, 4, 0}};
  constexpr size_t kCases = std::size(cases);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 9;
  struct Made {
    size_t c = 0;
    std::vector<uint8_t> expected;  // tight rows
    mtl::TexturePtr texture;
    mtl::Error error;
    bool refused = false;  // made with too short a row: must fail, nothing made
    bool dropped = false;  // let go right after it was made
  };
  std::vector<Made> made(kThreads * kPerThread);

  // A frame in flight keeps the queue busy while the uploads go in.
  auto target = Target(256, 256);
  auto hostPso = MakePipeline(device, Compile(kPos3VS), Compile(kColorFS), Float3Stream());
  ASSERT_TRUE(hostPso);
  const float tri[] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
  const float green[] = {0, 1, 0, 1};
  auto frame = queue->commandBuffer();
  auto enc = frame->renderCommandEncoderWithDescriptor(ClearPass(target));
  enc->setRenderPipelineState(hostPso);
  enc->setVertexBytes(tri, sizeof(tri), mtl::kVertexBufferBaseIndex);
  enc->setFragmentBytes(green, sizeof(green), 0);
  for (int i = 0; i < 64; ++i) enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  frame->commit();

  auto worker = [&](int id) {
    for (int k = 0; k < kPerThread; ++k) {
      const size_t index = static_cast<size_t>(id * kPerThread + k);
      Made& m = made[index];
      m.c = index % kCases;
      const Case& c = cases[m.c];
      m.refused = index % 7 == 3;
      m.dropped = index % 5 == 1;
      const uint64_t tight = c.width * c.bytesPerPixel;
      const uint64_t row = tight + c.padding;
      std::vector<uint8_t> bytes(row * c.height);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + index * 7 + 1);
      const mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(c.format, c.width, c.height, false);
      m.texture = device->newTextureWithBytes(d, bytes.data(), m.refused ? tight - 1 : row, 0, &m.error);
      if (!m.texture) continue;
      // The caller's bytes may go at once.
      std::vector<uint8_t>().swap(bytes);
      m.expected.resize(tight * c.height);
      for (uint64_t y = 0; y < c.height; ++y) {
        for (uint64_t x = 0; x < tight; ++x)
          m.expected[y * tight + x] = static_cast<uint8_t>((y * row + x) * 31 + index * 7 + 1);
      }
      if (m.dropped) {
        m.texture.reset();
      } else if (index % 3 == 0) {
        // Written over at once: its first row takes other bytes.
        std::vector<uint8_t> first(tight, static_cast<uint8_t>(200 + id));
        m.error = m.texture->replaceRegion(mtl::Region::Make2D(0, 0, c.width, 1), 0, first.data(), tight);
        std::copy(first.begin(), first.end(), m.expected.begin());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();

  // One command buffer copies every texture kept into one made empty.
  auto cb = queue->commandBuffer();
  auto blit = cb->blitCommandEncoder();
  std::vector<mtl::TexturePtr> copies(made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    Made& m = made[i];
    SCOPED_TRACE(i);
    if (m.refused) {
      EXPECT_FALSE(m.texture);
      EXPECT_EQ(m.error.code, mtl::ErrorCode::InvalidArgument);
      continue;
    }
    if (m.dropped) continue;
    ASSERT_TRUE(m.texture) << m.error.message;
    ASSERT_FALSE(m.error) << m.error.message;
    const Case& c = cases[m.c];
    copies[i] = device->newTextureWithDescriptor(mtl::TextureDescriptor::Texture2D(c.format, c.width, c.height, false));
    ASSERT_TRUE(copies[i]);
    blit->copyFromTexture(m.texture, copies[i]);
    blit->synchronizeResource(copies[i]);
  }
  blit->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  frame->waitUntilCompleted();
  ASSERT_EQ(frame->status(), mtl::CommandBufferStatus::Completed) << frame->error().message;
  for (size_t i = 0; i < made.size(); ++i) {
    if (!copies[i]) continue;
    SCOPED_TRACE(i);
    const Case& c = cases[made[i].c];
    const uint64_t tight = c.width * c.bytesPerPixel;
    std::vector<uint8_t> gpu(tight * c.height), cpu(tight * c.height);
    ASSERT_FALSE(copies[i]->getBytes(gpu.data(), tight, mtl::Region::Make2D(0, 0, c.width, c.height), 0));
    ASSERT_FALSE(made[i].texture->getBytes(cpu.data(), tight, mtl::Region::Make2D(0, 0, c.width, c.height), 0));
    EXPECT_EQ(gpu, made[i].expected) << "on the GPU";
    EXPECT_EQ(cpu, made[i].expected) << "CPU copy";
  }
}

}  // namespace
