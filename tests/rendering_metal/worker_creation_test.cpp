// test-labels: gpu threads
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/texture.h"
#include "engine/rendering_metal/metal_render_context.h"
#include "engine/util/bitmap_buffer.h"
#include "tests/support/gpu_test_guard.h"

namespace brx {
namespace {

// The initialiser runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the pointer, which is why nothing here deletes it.
const auto* const kValidationWatch = ::testing::AddGlobalTestEnvironment(new test_support::ValidationWatchEnvironment);

// The loader's worker makes GPU objects (a mesh's morph stream, textures with
// data) while the host thread keeps encoding and finishing frames.
TEST(WorkerCreationTest, ObjectsMadeOnAWorkerWhileTheHostRenders) {
  MetalRenderContext ctx(nullptr);
  if (ctx.Init() != 0) BRX_GPU_UNAVAILABLE("no usable GPU device");
  TextureDesc target;
  target.width = 8;
  target.height = 8;
  target.format = PIXEL_FORMAT_RGBA8_UNORM;
  target.usage = USAGE_RENDER_TARGET | USAGE_CPU_READ;
  auto colour = ctx.CreateTexture(&target, nullptr, 0);
  ASSERT_NE(nullptr, colour);
  auto fb = ctx.CreateFrameBuffer();
  fb->SetColorAttachment(0, ctx.CreateRenderView(colour));
  ClearValue clear;
  clear.loadOp = LOAD_OP_CLEAR;
  fb->SetClearColor(0, clear);
  fb->viewport = {0, 0, 8, 8};
  ctx.SetScreenFrameBuffer(fb);

  constexpr int kObjects = 20;
  std::shared_ptr<Mesh> meshes[kObjects];
  // The meshes share this one buffer through a raw pointer, so it is declared outside the worker
  // and has to outlive the join. It holds 4 * 3 * 2 = 24 floats, which makes streamByteSize 96.
  std::vector<float> stream(4 * 3 * 2, 0.5f);
  for (auto& m : meshes) {
    m = ctx.CreateMesh();
    MorphTargetResource& res = m->GetMorphTargetResource();
    res.morphType = 1;
    res.weights.assign(2, 0.0f);
    res.streamData = stream.data();
    res.streamByteSize = static_cast<uint32_t>(stream.size() * sizeof(float));
  }
  // Sized before the worker starts, so the worker only assigns to existing elements and the vector
  // never reallocates. The host reads the elements after the join.
  std::vector<std::shared_ptr<Texture>> textures(kObjects);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::vector<uint8_t> pixels(16 * 16 * 4, 9);
    for (size_t i = 0; i < kObjects; ++i) {
      meshes[i]->UploadMorphStream();
      TextureDesc d;
      d.width = 16;
      d.height = 16;
      d.format = PIXEL_FORMAT_RGBA8_UNORM;
      d.usage = USAGE_SHADER_READ;
      // 64 is the byte length of one row: 16 pixels of 4 bytes.
      ResourceData data{pixels.data(), 64, 0};
      textures[i] = ctx.CreateTexture(&d, &data, 1);
    }
    // Pairs with the acquire load in the host's loop, so a host that sees true also sees the
    // uploads and textures written before it.
    done.store(true, std::memory_order_release);
  });
  int frames = 0;
  // Frames continue for as long as the worker is creating objects, and at least three are finished
  // even if it is done before the first.
  while (!done.load(std::memory_order_acquire) || frames < 3) {
    ASSERT_EQ(0u, ctx.BeginFrame());
    ASSERT_EQ(0u, ctx.BeginRenderPass({"host", fb}));
    ASSERT_EQ(0u, ctx.EndRenderPass());
    ASSERT_EQ(0u, ctx.EndFrame());
    ++frames;
  }
  worker.join();
  for (size_t i = 0; i < kObjects; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(nullptr, meshes[i]->GetMorphTargetBuffer().streamBuffer);
    EXPECT_NE(nullptr, textures[i]);
  }
  auto out = std::make_shared<BitmapBuffer>();
  ASSERT_EQ(0u, colour->Read(out, nullptr));
  EXPECT_EQ(255, out->data[0]);  // the default clear colour is white
}

}  // namespace
}  // namespace brx
