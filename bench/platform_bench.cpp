// test-links: brx_platform
// Baselines of the GPU platform layer at 1280 x 720: whole frames of textured
// triangles read back to the CPU, and one compute dispatch over the frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/mtl.h"

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;

// Locations 0 and 1 must match attributes[0] and attributes[1] of the pipeline's vertex
// descriptor. Every triangle gets the same depth, 0.5.
const char* kVS = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec2 in_var_POSITION;
layout(location = 1) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec2 uv;
void main() { gl_Position = vec4(in_var_POSITION, 0.5, 1.0); uv = in_var_TEXCOORD0; }
)";

const char* kFS = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_TEXTURE(0)) uniform texture2D albedo;
layout(BRX_SAMPLER(0)) uniform sampler samp;
layout(BRX_BUFFER(0), std140) uniform materialInfo { vec4 tint; };
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(sampler2D(albedo, samp), uv) * tint; }
)";

// The 8 x 8 local size is tied to the group counts in the dispatch call; changing one without the
// other leaves pixels unwritten or runs past the image. texelFetch reads an exact texel without
// filtering, and the result holds the luma in red and the source alpha in green.
const char* kCS = R"(#version 450
#pragma shader_stage(compute)
layout(local_size_x = 8, local_size_y = 8) in;
layout(BRX_TEXTURE(0)) uniform texture2D src;
layout(BRX_SAMPLER(0)) uniform sampler samp;
layout(BRX_TEXTURE(1), rgba8) uniform writeonly image2D dst;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  vec4 c = texelFetch(sampler2D(src, samp), p, 0);
  float y = dot(c.rgb, vec3(0.299, 0.587, 0.114));
  imageStore(dst, p, vec4(y, c.a, 0.0, 1.0));
}
)";

struct Gpu {
  mtl::DevicePtr device;
  mtl::CommandQueuePtr queue;
  // A missing device leaves queue null, so one test covers both failures. SkipWithError only marks
  // the run as failed, so the caller still has to return when this gives false.
  bool Init(benchmark::State& state) {
    device = mtl::CreateSystemDefaultDevice();
    if (device) queue = device->newCommandQueue();
    if (!queue) state.SkipWithError("no Vulkan device");
    return queue != nullptr;
  }
  // The entry point is looked up as main0 although the GLSL names it main. A library that does not
  // compile gives null here, which the callers catch through their pipeline check.
  mtl::FunctionPtr Compile(const char* source) {
    auto lib = device->newLibraryWithSource(source, {});
    return lib ? lib->newFunctionWithName("main0") : nullptr;
  }
};

// One frame: clear, `draws` draw calls sharing `triangles` textured triangles,
// synchronise the target and copy it into CPU memory.
void RunFrames(benchmark::State& state, uint64_t triangles, uint64_t draws) {
  Gpu gpu;
  if (!gpu.Init(state)) return;
  mtl::TextureDescriptor td = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, kWidth, kHeight, false);
  td.usage = mtl::kTextureUsageRenderTarget | mtl::kTextureUsageShaderRead;
  auto target = gpu.device->newTextureWithDescriptor(td);
  mtl::TextureDescriptor ad = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm_sRGB, 256, 256, false);
  auto albedo = gpu.device->newTextureWithDescriptor(ad);
  std::vector<uint32_t> texels(256 * 256);
  // The product wraps modulo 2^32 and the shift leaves 24 bits of colour under a full alpha byte.
  // For i = 1 the product is 0x9E3779B1, so the texel is 0xFF9E3779. Neighbouring texels differ
  // strongly, so the texture is not one flat colour.
  for (uint32_t i = 0; i < texels.size(); ++i) texels[i] = 0xFF000000u | (i * 2654435761u >> 8);
  albedo->replaceRegion(mtl::Region::Make2D(0, 0, 256, 256), 0, texels.data(), 256 * 4);
  mtl::SamplerDescriptor sd;
  sd.minFilter = sd.magFilter = mtl::SamplerMinMagFilter::Linear;
  sd.sAddressMode = sd.tAddressMode = mtl::SamplerAddressMode::Repeat;
  auto sampler = gpu.device->newSamplerStateWithDescriptor(sd);

  mtl::RenderPipelineDescriptor pd;
  pd.vertexFunction = gpu.Compile(kVS);
  pd.fragmentFunction = gpu.Compile(kFS);
  // Each vertex is four floats: position at byte 0, texture coordinate at byte 8, 16 bytes in all.
  // The buffer index must be the one setVertexBuffer uses in the frame loop.
  pd.vertexDescriptor.attributes[0] = {mtl::VertexFormat::Float2, 0, mtl::kVertexBufferBaseIndex};
  pd.vertexDescriptor.attributes[1] = {mtl::VertexFormat::Float2, 8, mtl::kVertexBufferBaseIndex};
  pd.vertexDescriptor.layouts[mtl::kVertexBufferBaseIndex].stride = 16;
  pd.colorAttachments[0].pixelFormat = mtl::PixelFormat::RGBA8Unorm;
  // Texels are opaque and the tint's alpha is 0.8, so a triangle contributes 0.8 of its colour and
  // keeps 0.2 of what lies below. Overlapping triangles therefore depend on draw order.
  pd.colorAttachments[0].blendingEnabled = true;
  pd.colorAttachments[0].sourceRGBBlendFactor = mtl::BlendFactor::SourceAlpha;
  pd.colorAttachments[0].destinationRGBBlendFactor = mtl::BlendFactor::OneMinusSourceAlpha;
  mtl::Error e;
  auto pso = gpu.device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e);
  if (!target || !albedo || !sampler || !pso) {
    state.SkipWithError(("setup failed: " + e.message).c_str());
    return;
  }
  // Triangles of about 1/400 of the screen scattered over it.
  std::mt19937 rng(7);
  // The generator's fixed seed repeats the same triangles from run to run, which keeps timings
  // comparable.
  std::uniform_real_distribution<float> pos(-1.0f, 1.0f);
  std::vector<float> vertices;
  vertices.reserve(triangles * 12);
  for (uint64_t t = 0; t < triangles; ++t) {
    float x = pos(rng), y = pos(rng);
    // In clip space, which spans 2 units, 0.1 is 64 pixels across and 36 pixels down. Corners that
    // pass 1.0 are clipped at the right or top edge.
    const float d = 0.1f;
    const float v[12] = {x, y, 0, 0, x + d, y, 1, 0, x, y + d, 0, 1};
    vertices.insert(vertices.end(), v, v + 12);
  }
  auto vb = gpu.device->newBufferWithBytes(vertices.data(), vertices.size() * 4, 0);
  const float tint[4] = {1, 1, 1, 0.8f};
  auto ub = gpu.device->newBufferWithBytes(tint, sizeof(tint), 0);
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  // draws must be nonzero and should divide triangles, since a remainder would not be drawn. The
  // callers pass 1 or the triangle count itself: 1000 triangles give one draw of 1000 or 1000
  // draws of one.
  const uint64_t perDraw = triangles / draws;

  // The timed part covers recording, submission, the wait for the GPU and the copy to the CPU.
  // Resources and the pipeline are made once, outside it.
  for (auto _ : state) {
    auto cb = gpu.queue->commandBuffer();
    mtl::RenderPassDescriptor rp;
    rp.colorAttachments[0].texture = target;
    rp.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
    rp.colorAttachments[0].storeAction = mtl::StoreAction::Store;
    auto enc = cb->renderCommandEncoderWithDescriptor(rp);
    enc->setRenderPipelineState(pso);
    enc->setVertexBuffer(vb, 0, mtl::kVertexBufferBaseIndex);
    enc->setFragmentBuffer(ub, 0, 0);
    enc->setFragmentTexture(albedo, 0);
    enc->setFragmentSamplerState(sampler, 0);
    for (uint64_t d = 0; d < draws; ++d)
      enc->drawPrimitives(mtl::PrimitiveType::Triangle, d * perDraw * 3, perDraw * 3);
    enc->endEncoding();
    auto blit = cb->blitCommandEncoder();
    // The synchronisation is recorded after the render pass in the same command buffer, so it
    // applies to the finished frame that getBytes reads below.
    blit->synchronizeTexture(target, 0, 0);
    blit->endEncoding();
    cb->commit();
    // Without this wait, getBytes could read a frame still being drawn, and the status below would
    // not yet be final.
    cb->waitUntilCompleted();
    target->getBytes(pixels.data(), kWidth * 4, mtl::Region::Make2D(0, 0, kWidth, kHeight), 0);
    benchmark::DoNotOptimize(pixels.data());
    // After SkipWithError the loop has to be left by hand, hence the break.
    if (cb->status() != mtl::CommandBufferStatus::Completed) {
      state.SkipWithError(cb->error().message.c_str());
      break;
    }
  }
  state.counters["triangles"] = static_cast<double>(triangles);
}

void BM_FrameTexturedTriangles(benchmark::State& state) { RunFrames(state, static_cast<uint64_t>(state.range(0)), 1); }
// The thread mostly waits for the GPU, so wall-clock time is measured; CPU time would leave that
// wait out.
BENCHMARK(BM_FrameTexturedTriangles)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames with one draw call per triangle: per-draw layer overhead
// (state, vertex-buffer binding and descriptor pushes).
void BM_FrameOneDrawPerTriangle(benchmark::State& state) {
  const auto triangles = static_cast<uint64_t>(state.range(0));
  RunFrames(state, triangles, triangles);
}
BENCHMARK(BM_FrameOneDrawPerTriangle)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComputeDispatch1280x720(benchmark::State& state) {
  Gpu gpu;
  if (!gpu.Init(state)) return;
  mtl::TextureDescriptor sd = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, kWidth, kHeight, false);
  sd.usage = mtl::kTextureUsageShaderRead;
  auto src = gpu.device->newTextureWithDescriptor(sd);
  // The descriptor is reused for the second texture, with write usage added because the shader
  // stores into it.
  sd.usage = mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite;
  auto dst = gpu.device->newTextureWithDescriptor(sd);
  auto sampler = gpu.device->newSamplerStateWithDescriptor({});
  mtl::Error e;
  auto fn = gpu.Compile(kCS);
  // A null function skips pipeline creation and leaves kernel null, so the check below covers both
  // failures; e then has no message from this call.
  auto kernel = fn ? gpu.device->newComputePipelineStateWithFunction(fn, 0, nullptr, &e) : nullptr;
  if (!src || !dst || !kernel) {
    state.SkipWithError(("setup failed: " + e.message).c_str());
    return;
  }
  const bool readBack = state.range(0) != 0;
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  for (auto _ : state) {
    auto cb = gpu.queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(kernel);
    enc->setTexture(src, 0);
    enc->setSamplerState(sampler, 0);
    enc->setTexture(dst, 1);
    // 1280 / 8 = 160 and 720 / 8 = 90 groups of 64 pixels cover all 921600 pixels. The division
    // truncates, so a frame size that is not a multiple of 8 would lose its right or bottom edge.
    enc->dispatchThreadgroups({kWidth / 8, kHeight / 8, 1}, kernel->threadgroupSize());
    enc->endEncoding();
    // With argument 0 only the dispatch and its wait are timed; with 1 the synchronisation and the
    // CPU copy are added, so the difference between the two is the cost of reading back.
    if (readBack) {
      auto blit = cb->blitCommandEncoder();
      blit->synchronizeTexture(dst, 0, 0);
      blit->endEncoding();
    }
    cb->commit();
    cb->waitUntilCompleted();
    if (readBack) dst->getBytes(pixels.data(), kWidth * 4, mtl::Region::Make2D(0, 0, kWidth, kHeight), 0);
    if (cb->status() != mtl::CommandBufferStatus::Completed) {
      state.SkipWithError(cb->error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_ComputeDispatch1280x720)
    ->ArgName("readback")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
