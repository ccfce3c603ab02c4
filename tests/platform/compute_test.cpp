// test-labels: gpu
// Compute passes: storage-texture writes read back, hazards between passes
// and dispatches, the thread-group size rule, textures made on buffers, and
// texture views in another pixel format.

#include <cmath>
#include <cstring>

#include "tests/platform/gpu_fixture.h"

using namespace brxtest;

namespace {

// Each texel carries its own position: red is x / 255 and green y / 255, so an 8-bit channel
// stores exactly x and y while both stay below 256. A texel that is misplaced or skipped therefore
// shows up in CheckGradient.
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
  // A compile or pipeline error is recorded as a failed expectation with its text and gives null,
  // which the tests turn into a stop with ASSERT_TRUE. The reflection is for callers that pass
  // one.
  mtl::ComputePipelineStatePtr Kernel(const char* source, mtl::ComputePipelineReflection* refl = nullptr) {
    auto fn = Compile(source);
    if (!fn) return nullptr;
    mtl::Error e;
    auto p = device->newComputePipelineStateWithFunction(fn, mtl::kPipelineOptionArgumentInfo, refl, &e);
    EXPECT_TRUE(p) << e.message;
    return p;
  }
  // Shader-write usage is needed for imageStore. A failed creation records nothing here, so a null
  // has to be caught by the caller.
  mtl::TexturePtr Storage(uint32_t w, uint32_t h) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, w, h, false);
    d.usage = mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite;
    return device->newTextureWithDescriptor(d);
  }
  // One dispatch of `kernel` at its own thread-group size in a command
  // buffer of its own, waited for; textures[i] is bound at index i (a null
  // one is left unbound). True when the command buffer completed.
  bool RunKernel(const mtl::ComputePipelineStatePtr& kernel, const std::vector<mtl::TexturePtr>& textures,
                 mtl::Size groups) {
    auto cb = queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(kernel);
    for (size_t i = 0; i < textures.size(); ++i) {
      // The kernels here that write an image bind it at index 1, so {nullptr, out} skips index 0
      // and the position in the vector stays equal to the binding index.
      if (textures[i]) enc->setTexture(textures[i], i);
    }
    // groups counts thread groups, not texels: {4, 4, 1} with a group of 8 x 4 covers 32 x 16
    // texels. The group size comes from the pipeline because a different one fails the command
    // buffer.
    enc->dispatchThreadgroups(groups, kernel->threadgroupSize());
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
    // The status is returned as well as expected, so a caller can stop before it reads texels that
    // were never written.
    return cb->status() == mtl::CommandBufferStatus::Completed;
  }
  // Expects w * h tightly packed texels in row order. Neither side may exceed 256, since red and
  // green hold x and y in one byte each.
  static void CheckGradient(const std::vector<Rgba>& px, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const Rgba& p = px[y * w + x];
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(p.r, x);
        EXPECT_EQ(p.g, y);
        // 0.5 * 255 is 127.5, which may be stored as 127 or 128, so one code of tolerance is
        // given.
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
  // The image is the kernel's one resource, and it is reported at the index given in the shader,
  // not at its position in the list.
  ASSERT_EQ(refl.arguments.size(), 1u);
  EXPECT_EQ(refl.arguments[0].name, "outImage");
  EXPECT_EQ(refl.arguments[0].type, mtl::ArgumentType::Texture);
  EXPECT_EQ(refl.arguments[0].index, 1u);
  EXPECT_EQ(refl.arguments[0].access, mtl::ArgumentAccess::WriteOnly);

  auto out = Storage(32, 16);
  ASSERT_TRUE(out);
  ASSERT_TRUE(RunKernel(kernel, {nullptr, out}, {4, 4, 1}));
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
  // The kernel declares 8 x 4 x 1 and is asked to run as 16 x 16 x 1. The call returns nothing, so
  // the refusal has to be read from the command buffer after commit.
  enc->dispatchThreadgroups({1, 1, 1}, {16, 16, 1});
  enc->endEncoding();
  bool completedRan = false;
  // The handler writes a local through a reference, so the wait below must come before the test
  // returns. The flag becomes true only if the handler also runs for a failed buffer and already
  // sees the Error status.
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
  // texelFetch reads one texel by integer position without filtering; the sampler is there to form
  // the sampler2D, and the test sets none. The row length 4 in the index matches the 4 x 4 target,
  // so one group fills values[0] to values[15].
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
  // Its buffers sit at indices 2 and 3, apart from index 0 of the copy kernel, so X can be bound
  // as output and as input in the same encoder.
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
  // One triangle with corners (-1,-1), (3,-1) and (-1,3) contains the whole clip-space square, so
  // each pixel of the target is drawn.
  float tri[] = {-1, -1, 0, 3, -1, 0, -1, 3, 0};
  // 100 / 255 is stored as code 100; the copy kernel computes about 100.5 and truncates to 100,
  // and the second kernel makes 200 of it.
  float green[] = {0, 100.0f / 255.0f, 0, 1};

  auto cb = queue->commandBuffer();
  auto r = cb->renderCommandEncoderWithDescriptor(ClearPass(target));
  r->setRenderPipelineState(pso);
  r->setVertexBytes(tri, sizeof(tri), mtl::kVertexBufferBaseIndex);
  r->setFragmentBytes(green, sizeof(green), 0);
  r->drawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
  r->endEncoding();
  // No barrier or fence is recorded between the render pass and this encoder, nor between the two
  // dispatches: the order of recording alone must make the earlier writes visible.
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
  // The width is rounded up to a multiple of the alignment and then taken times 4 bytes per texel.
  // With an alignment of 16, for example, 24 texels become 32 and a row takes 128 bytes, 32 of
  // them padding.
  const uint64_t rowPitch = (width + align - 1) / align * align * 4;
  auto buffer = device->newBufferWithLength(rowPitch * height, 0);
  ASSERT_TRUE(buffer);
  // A known pattern written before the texture exists lets the read below tell whether the texture
  // took over these bytes.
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

  ASSERT_TRUE(RunKernel(kernel, {nullptr, tex}, {3, 2, 1}));
  // No synchronise: the buffer itself holds the texels.
  std::vector<Rgba> px(width * height);
  // Rows are copied one at a time because rowPitch can exceed the 96 bytes of texels, while
  // CheckGradient expects no padding.
  for (uint64_t row = 0; row < height; ++row)
    std::memcpy(&px[row * width], static_cast<uint8_t*>(buffer->contents()) + row * rowPitch, width * 4);
  CheckGradient(px, width, height);
}

// Copies a texture's texels, as the kernel reads them, into an RGBA8 storage
// texture.
const char* kCopyCS = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
#pragma shader_stage(compute)
layout(local_size_x = 8, local_size_y = 4) in;
layout(BRX_TEXTURE(0)) uniform texture2D src;
layout(BRX_TEXTURE(1), rgba8) uniform writeonly image2D dst;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  imageStore(dst, p, texelFetch(src, p, 0));
}
)";

// Writes one 32-bit word per texel: x | y << 8 | 0xC0DE0000.
const char* kWordsCS = R"(#version 450
#pragma shader_stage(compute)
layout(local_size_x = 8, local_size_y = 4) in;
layout(BRX_TEXTURE(1), r32ui) uniform writeonly uimage2D dst;
void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  imageStore(dst, ivec2(p), uvec4(p.x | (p.y << 8u) | 0xC0DE0000u));
}
)";

// The sRGB decode of a code, as a shader reads it, rounded to a code.
uint8_t Decoded(uint8_t code) {
  const double c = code / 255.0;
  // The sRGB curve is a straight line near black and a power above it. Code 10 (0.0392) takes the
  // line, code 11 (0.0431) the power; code 200 gives 0.5776 and so 147.
  const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return static_cast<uint8_t>(std::lround(linear * 255.0));
}

TEST_F(ComputeTest, AViewReadsTheTexelsInItsOwnFormat) {
  auto copy = Kernel(kCopyCS);
  ASSERT_TRUE(copy);
  const uint32_t w = 16, h = 8;
  std::vector<Rgba> codes(w * h);
  // i runs from 0 to 127, so i * 2 and 255 - i fit a byte, while i * 7 wraps: i = 37 gives 259,
  // stored as 3. The constant alpha of 200 would reveal a decode wrongly applied to alpha.
  for (uint32_t i = 0; i < w * h; ++i)
    codes[i] = {static_cast<uint8_t>(i * 2), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), 200};
  struct Row {
    const char* name;
    mtl::PixelFormat texture, view;
    mtl::TextureUsage usage;
    bool decodes;  // the view reads decoded sRGB values
  };
  // An sRGB form and its linear form view each other without the
  // pixel-format-view usage, also on a texture shaders write (whose sRGB
  // view cannot be written).
  const Row rows[] = {
      {"linear view of sRGB", mtl::PixelFormat::RGBA8Unorm_sRGB, mtl::PixelFormat::RGBA8Unorm,
       mtl::kTextureUsageShaderRead | mtl::kTextureUsageRenderTarget, false},
      {"sRGB view of linear", mtl::PixelFormat::RGBA8Unorm, mtl::PixelFormat::RGBA8Unorm_sRGB,
       mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite, true},
      {"same format", mtl::PixelFormat::RGBA8Unorm_sRGB, mtl::PixelFormat::RGBA8Unorm_sRGB,
       mtl::kTextureUsageShaderRead, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(row.texture, w, h, false);
    d.usage = row.usage;
    auto texture = device->newTextureWithBytes(d, codes.data(), w * 4, 0);
    ASSERT_TRUE(texture);
    mtl::Error e;
    auto view = texture->newTextureViewWithPixelFormat(row.view, &e);
    ASSERT_TRUE(view) << e.message;
    EXPECT_EQ(view->pixelFormat(), row.view);
    EXPECT_EQ(view->parentTexture(), texture);
    EXPECT_EQ(view->width(), w);
    // A view of the view has the first texture as its parent.
    auto again = view->newTextureViewWithPixelFormat(row.texture, &e);
    ASSERT_TRUE(again) << e.message;
    EXPECT_EQ(again->parentTexture(), texture);
    texture.reset();  // the view keeps the texels

    auto out = Storage(w, h);
    // The output is plain RGBA8Unorm, so it stores what the kernel read: the codes themselves from
    // a linear view, decoded values from an sRGB one.
    ASSERT_TRUE(RunKernel(copy, {view, out}, {2, 2, 1}));
    const std::vector<Rgba> px = ReadBack(out);
    // CPU reads of a view are its parent's bytes.
    const std::vector<Rgba> cpu = GetBytes(view);
    for (uint32_t i = 0; i < w * h; ++i) {
      SCOPED_TRACE(i);
      const Rgba& c = codes[i];
      const Rgba want = row.decodes ? Rgba{Decoded(c.r), Decoded(c.g), Decoded(c.b), c.a} : c;
      // A decoded value is computed and rounded by the GPU on its own, so it may be one code off;
      // undecoded codes must match exactly.
      EXPECT_NEAR(px[i].r, want.r, row.decodes ? 1 : 0);
      EXPECT_NEAR(px[i].g, want.g, row.decodes ? 1 : 0);
      EXPECT_NEAR(px[i].b, want.b, row.decodes ? 1 : 0);
      EXPECT_EQ(px[i].a, c.a);
      EXPECT_EQ(cpu[i].r, c.r);
    }
  }
}

TEST_F(ComputeTest, ViewsOfAnotherLayoutNeedTheirUsageAndWriteTheParentsTexels) {
  auto words = Kernel(kWordsCS);
  ASSERT_TRUE(words);
  const uint64_t w = 16, h = 4;
  mtl::Error e;
  auto plain = Target(w, h, mtl::PixelFormat::RGBA8Unorm, mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite);
  ASSERT_TRUE(plain);
  // R32Uint also takes 4 bytes per texel, so size is no obstacle: the refusal comes from the
  // missing pixel-format-view usage, which the texture further down has.
  EXPECT_FALSE(plain->newTextureViewWithPixelFormat(mtl::PixelFormat::R32Uint, &e));
  EXPECT_EQ(e.code, mtl::ErrorCode::InvalidArgument);
  EXPECT_FALSE(plain->newTextureViewWithPixelFormat(mtl::PixelFormat::RG8Unorm));      // another size
  EXPECT_FALSE(plain->newTextureViewWithPixelFormat(mtl::PixelFormat::Depth32Float));  // depth
  EXPECT_FALSE(plain->newTextureViewWithPixelFormat(mtl::PixelFormat::GBGR422));

  // A texture on a buffer shows what its view's pass wrote, like one written
  // directly: the parent's texels are brought to the buffer.
  const uint64_t align = device->minimumLinearTextureAlignmentForPixelFormat(mtl::PixelFormat::RGBA8Unorm);
  const uint64_t rowPitch = (w + align - 1) / align * align * 4;
  auto buffer = device->newBufferWithLength(rowPitch * h, 0);
  ASSERT_TRUE(buffer);
  mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, w, h, false);
  d.usage = mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite | mtl::kTextureUsagePixelFormatView;
  auto texture = buffer->newTextureWithDescriptor(d, 0, rowPitch, &e);
  ASSERT_TRUE(texture) << e.message;
  auto view = texture->newTextureViewWithPixelFormat(mtl::PixelFormat::R32Uint, &e);
  ASSERT_TRUE(view) << e.message;
  // Two groups of 8 x 4 side by side cover the 16 x 4 texels. The kernel writes through the view,
  // and the check reads the buffer under the parent with no synchronise between.
  ASSERT_TRUE(RunKernel(words, {nullptr, view}, {2, 1, 1}));
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      uint32_t word = 0;
      std::memcpy(&word, static_cast<uint8_t*>(buffer->contents()) + y * rowPitch + x * 4, 4);
      // x and y are below 256, so they occupy separate bytes: x = 5, y = 2 gives 0xC0DE0205.
      EXPECT_EQ(word, x | (y << 8) | 0xC0DE0000u);
    }
  }
}

}  // namespace
