// test-labels: gpu threads
// Objects created on worker threads while the host thread renders frames,
// then used by the host.

#include <atomic>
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

}  // namespace
