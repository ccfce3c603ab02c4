// test-labels: gpu
// Compute passes: storage-texture writes read back, hazards between passes
// and dispatches, the thread-group size rule, and textures made on buffers.

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

const char* kGradientCS = R"(#version 450
#pragma shader_stage(compute)
layout(local_size_x = 8, local_size_y = 4) in;
layout(BRX_TEXTURE(1), rgba8) uniform writeonly image2D outImage;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  imageStore(outImage, p, vec4(float(p.x) / 255.0, float(p.y) / 255.0, 0.5, 1.0));
}
)";

class ComputeTest : public GpuTest {
 protected:
  mtl::ComputePipelineStatePtr Kernel(const char* source, mtl::ComputePipelineReflection* refl = nullptr) {
    auto fn = Compile(source);
    if (!fn) return nullptr;
    mtl::Error e;
    auto p = device->newComputePipelineStateWithFunction(fn, mtl::kPipelineOptionArgumentInfo, refl, &e);
    EXPECT_TRUE(p) << e.message;
    return p;
  }
  mtl::TexturePtr Storage(uint32_t w, uint32_t h) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, w, h, false);
    d.usage = mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite;
    return device->newTextureWithDescriptor(d);
  }
  static void CheckGradient(const std::vector<Rgba>& px, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const Rgba& p = px[y * w + x];
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(p.r, x);
        EXPECT_EQ(p.g, y);
        EXPECT_NEAR(p.b, 128, 1);
        EXPECT_EQ(p.a, 255);
      }
    }
  }
};

TEST_F(ComputeTest, KernelWritesStorageTextureWithItsOwnThreadGroupSize) {
  mtl::ComputePipelineReflection refl;
  auto kernel = Kernel(kGradientCS, &refl);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->threadgroupSize().width, 8u);
  EXPECT_EQ(kernel->threadgroupSize().height, 4u);
  EXPECT_EQ(kernel->threadgroupSize().depth, 1u);
  ASSERT_EQ(refl.arguments.size(), 1u);
  EXPECT_EQ(refl.arguments[0].name, "outImage");
  EXPECT_EQ(refl.arguments[0].type, mtl::ArgumentType::Texture);
  EXPECT_EQ(refl.arguments[0].index, 1u);
  EXPECT_EQ(refl.arguments[0].access, mtl::ArgumentAccess::WriteOnly);

  auto out = Storage(32, 16);
  ASSERT_TRUE(out);
  auto cb = queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(kernel);
  enc->setTexture(out, 1);
  enc->dispatchThreadgroups({4, 4, 1}, kernel->threadgroupSize());
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  CheckGradient(ReadBack(out), 32, 16);
}

TEST_F(ComputeTest, ThreadGroupSizeOtherThanTheKernelsFailsTheCommandBuffer) {
  auto kernel = Kernel(kGradientCS);
  ASSERT_TRUE(kernel);
  auto out = Storage(8, 8);
  auto cb = queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(kernel);
  enc->setTexture(out, 1);
  enc->dispatchThreadgroups({1, 1, 1}, {16, 16, 1});
  enc->endEncoding();
  bool completedRan = false;
  cb->addCompletedHandler([&](mtl::CommandBuffer& c) { completedRan = c.status() == mtl::CommandBufferStatus::Error; });
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Error);
  EXPECT_EQ(cb->error().code, mtl::ErrorCode::InvalidState);
  EXPECT_NE(cb->error().message.find("local size"), std::string::npos) << cb->error().message;
  EXPECT_TRUE(completedRan);
}

TEST_F(ComputeTest, DispatchesAndPassesSeeEarlierWrites) {
  // Pass 1 renders a colour target; dispatch A copies it into buffer X,
  // dispatch B (same encoder) doubles X into Y.
  auto target = Target(4, 4);
  const char* copyCS = R"(#version 450
#pragma shader_stage(compute)
layout(local_size_x = 4, local_size_y = 4) in;
layout(BRX_TEXTURE(0)) uniform texture2D src;
layout(BRX_SAMPLER(0)) uniform sampler samp;
layout(BRX_BUFFER(0), std430) buffer Dst { uint values[]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  values[p.y * 4 + p.x] = uint(texelFetch(sampler2D(src, samp), p, 0).g * 255.0 + 0.5);
}
)";
  const char* doubleCS = R"(#version 450
#pragma shader_stage(compute)
layout(local_size_x = 16) in;
layout(BRX_BUFFER(2), std430) readonly buffer Src { uint inValues[]; };
layout(BRX_BUFFER(3), std430) writeonly buffer Dst { uint outValues[]; };
void main() { outValues[gl_GlobalInvocationID.x] = inValues[gl_GlobalInvocationID.x] * 2u; }
)";
  auto copy = Kernel(copyCS), twice = Kernel(doubleCS);
  ASSERT_TRUE(copy && twice);
  auto x = device->newBufferWithLength(64, 0), y = device->newBufferWithLength(64, 0);
  auto vs = Compile(kPos3VS), fs = Compile(kColorFS);
  auto pso = MakePipeline(device, vs, fs, Float3Stream());
  float tri[] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
  float green[] = {0, 100.0f / 255.0f, 0, 1};

  auto cb = queue->commandBuffer();
  auto r = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
  r->setRenderPipelineState(pso);
  r->setVertexBytes(tri, sizeof(tri), mtl::kVertexBufferBaseIndex);
  r->setFragmentBytes(green, sizeof(green), 0);
  r->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  r->endEncoding();
  auto c = cb->computeCommandEncoder();
  c->setComputePipelineState(copy);
  c->setTexture(target, 0);
  c->setBuffer(x, 0, 0);
  c->dispatchThreadgroups({1, 1, 1}, copy->threadgroupSize());
  c->setComputePipelineState(twice);
  c->setBuffer(x, 0, 2);
  c->setBuffer(y, 0, 3);
  c->dispatchThreadgroups({1, 1, 1}, twice->threadgroupSize());
  c->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  const uint32_t* xs = static_cast<const uint32_t*>(x->contents());
  const uint32_t* ys = static_cast<const uint32_t*>(y->contents());
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(xs[i], 100u);
    EXPECT_EQ(ys[i], 200u);
  }
}

TEST_F(ComputeTest, TextureMadeOnABufferShowsGpuWritesInTheBuffer) {
  auto kernel = Kernel(kGradientCS);
  ASSERT_TRUE(kernel);
  const uint64_t width = 24, height = 8;
  const uint64_t align = device->minimumLinearTextureAlignmentForPixelFormat(mtl::PixelFormat::RGBA8Unorm);
  ASSERT_GT(align, 0u);
  const uint64_t rowPitch = (width + align - 1) / align * align * 4;
  auto buffer = device->newBufferWithLength(rowPitch * height, 0);
  ASSERT_TRUE(buffer);
  std::memset(buffer->contents(), 0xAB, buffer->length());
  mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, width, height, false);
  d.usage = mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite;
  mtl::Error e;
  auto tex = buffer->newTextureWithDescriptor(d, 0, rowPitch, &e);
  ASSERT_TRUE(tex) << e.message;
  EXPECT_EQ(tex->buffer(), buffer);
  EXPECT_EQ(tex->storageMode(), mtl::StorageMode::Shared);
  // The texture starts with what the buffer holds.
  std::vector<Rgba> before = GetBytes(tex);
  EXPECT_EQ(before[0].r, 0xAB);

  auto cb = queue->commandBuffer();
  auto enc = cb->computeCommandEncoder();
  enc->setComputePipelineState(kernel);
  enc->setTexture(tex, 1);
  enc->dispatchThreadgroups({3, 2, 1}, kernel->threadgroupSize());
  enc->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  ASSERT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
  // No synchronise: the buffer itself holds the texels.
  std::vector<Rgba> px(width * height);
  for (uint64_t row = 0; row < height; ++row)
    std::memcpy(&px[row * width], static_cast<uint8_t*>(buffer->contents()) + row * rowPitch, width * 4);
  CheckGradient(px, width, height);
}

}  // namespace
