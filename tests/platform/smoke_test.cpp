// test-labels: gpu
#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

// Draws one green triangle over a red clear and reads the first pixel back, taking the shortest
// path through compiling, pipeline creation, encoding, submission and readback.
TEST_F(GpuTest, Smoke) {
  auto target = Target(8, 8);
  auto vs = Compile(kPassVS);
  auto fs = Compile(kColorFS);
  mtl::RenderPipelineDescriptor pd;
  pd.vertexFunction = vs;
  pd.fragmentFunction = fs;
  pd.vertexDescriptor = Float2Stream();
  pd.colorAttachments[0].pixelFormat = mtl::PixelFormat::RGBA8Unorm;
  mtl::Error e;
  auto pso = device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e);
  ASSERT_TRUE(pso) << e.message;
  // Corners at 3 reach past the clip range of -1 to 1, so a single triangle covers the target.
  float verts[] = {-1, -1, 3, -1, -1, 3};
  auto vb = device->newBufferWithBytes(verts, sizeof(verts), 0);
  float color[4] = {0, 1, 0, 1};
  auto ub = device->newBufferWithBytes(color, sizeof(color), 0);
  auto cb = queue->commandBuffer();
  mtl::RenderPassDescriptor rp;
  rp.colorAttachments[0].texture = target;
  rp.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
  rp.colorAttachments[0].clearColor = {1, 0, 0, 1};
  auto enc = cb->renderCommandEncoderWithDescriptor(rp);
  ASSERT_TRUE(enc);
  enc->setRenderPipelineState(pso);
  enc->setVertexBuffer(vb, 0, 16);
  enc->setFragmentBuffer(ub, 0, 0);
  enc->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  enc->endEncoding();
  auto blit = cb->blitCommandEncoder();
  // Encoded after the draw so that the CPU readback sees the finished pixels.
  blit->synchronizeTexture(target, 0, 0);
  blit->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  auto px = GetBytes(target);
  // Green alone would not rule out blending with the clear, so red must be gone too.
  EXPECT_EQ(px[0].g, 255);
  EXPECT_EQ(px[0].r, 0);
}
