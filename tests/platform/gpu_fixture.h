/*
 * Gives each GPU test a fresh device and queue and the steps from shader source to checked pixels.
 * SetUp creates the two before the test body and TearDown releases them after it, with the
 * validation watch around both. In between, a test can compile functions, build a pipeline and a
 * clear pass with the free helpers, submit a command buffer and read the target back. The helpers
 * record a failed expectation and carry on, so a test that depends on a result has to assert it.
 * ReadBack synchronises a texture before reading its CPU copy; GetBytes reads that copy as it
 * stands.
 */
#pragma once

// Shared fixture of the GPU platform tests: a device and queue on the
// machine's default Vulkan device, shader compilation, pixel read-back, and a
// check that the validation layer stayed silent during the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mtl.h"
#include "tests/support/gpu_test_guard.h"

namespace brxtest {

// Four bytes in the channel order of an RGBA8 texel with no padding, so texture bytes can be read
// straight into an array of these.
struct Rgba {
  uint8_t r, g, b, a;
};

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watch starts before the device is created so that messages from creation count too.
    validation_.Start();
    device = mtl::CreateSystemDefaultDevice();
    if (!device) BRX_GPU_UNAVAILABLE("no Vulkan 1.3 device");
    queue = device->newCommandQueue();
    ASSERT_TRUE(queue);
  }

  void TearDown() override {
    // The queue and device go first, so that the check also covers messages raised while they are
    // released.
    queue.reset();
    device.reset();
    validation_.Check();
  }

  mtl::FunctionPtr Compile(const std::string& source, const mtl::CompileOptions& options = {}) {
    mtl::Error error;
    mtl::LibraryPtr lib = device->newLibraryWithSource(source, options, &error);
    EXPECT_TRUE(lib) << error.message;
    if (!lib) return nullptr;
    // The entry point is asked for as main0, although the GLSL sources declare main.
    mtl::FunctionPtr fn = lib->newFunctionWithName("main0");
    EXPECT_TRUE(fn);
    return fn;
  }

  mtl::TexturePtr Target(uint32_t w, uint32_t h, mtl::PixelFormat format = mtl::PixelFormat::RGBA8Unorm,
                         mtl::TextureUsage usage = mtl::kTextureUsageRenderTarget | mtl::kTextureUsageShaderRead) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::Texture2D(format, w, h, false);
    d.usage = usage;
    mtl::Error e;
    mtl::TexturePtr t = device->newTextureWithDescriptor(d, &e);
    EXPECT_TRUE(t) << e.message;
    return t;
  }

  // Copies a managed texture's GPU contents into its CPU copy and reads
  // level 0, tightly packed.
  template <class T = Rgba>
  std::vector<T> ReadBack(const mtl::TexturePtr& texture) {
    mtl::CommandBufferPtr cb = queue->commandBuffer();
    auto blit = cb->blitCommandEncoder();
    // Slice 0, level 0. The work that fills the texture must have been committed before this call,
    // or the copy would miss it.
    blit->synchronizeTexture(texture, 0, 0);
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << cb->error().message;
    return GetBytes<T>(texture);
  }

  // Every pixel of the texture's level 0 equals `expected`, exactly.
  void ExpectEveryPixel(const mtl::TexturePtr& texture, Rgba expected) {
    for (const Rgba& p : ReadBack(texture)) {
      EXPECT_EQ(p.r, expected.r);
      EXPECT_EQ(p.g, expected.g);
      EXPECT_EQ(p.b, expected.b);
      EXPECT_EQ(p.a, expected.a);
    }
  }

  // T has to be the size of one texel, since the row length is width * sizeof(T): a row of 4 Rgba
  // pixels is 16 bytes.
  template <class T = Rgba>
  std::vector<T> GetBytes(const mtl::TexturePtr& texture) {
    std::vector<T> out(texture->width() * texture->height());
    mtl::Error e = texture->getBytes(out.data(), texture->width() * sizeof(T),
                                     mtl::Region::Make2D(0, 0, texture->width(), texture->height()), 0);
    EXPECT_FALSE(e) << e.message;
    return out;
  }

  mtl::DevicePtr device;
  mtl::CommandQueuePtr queue;

 private:
  brx::test_support::ValidationWatch validation_;
};

// A vertex shader that passes 2D positions through and a fragment shader
// that writes one colour from a uniform block (fragment buffer 0).
inline const char* kPassVS = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec2 in_var_POSITION;
void main() { gl_Position = vec4(in_var_POSITION, 0.5, 1.0); }
)";

inline const char* kColorFS = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_BUFFER(0), std140) uniform Params { vec4 color; };
layout(location = 0) out vec4 out_color;
void main() { out_color = color; }
)";

// Shader location 0 reads two floats from the start of each 8-byte vertex.
inline mtl::VertexDescriptor Float2Stream() {
  mtl::VertexDescriptor vd;
  vd.attributes[0] = {mtl::VertexFormat::Float2, 0, mtl::kVertexBufferBaseIndex};
  vd.layouts[mtl::kVertexBufferBaseIndex].stride = 8;
  return vd;
}

}  // namespace brxtest

namespace brxtest {

// Position (vec3) stream at vertex-buffer index 16.
inline const char* kPos3VS = R"(#version 450
#pragma shader_stage(vertex)
layout(location = 0) in vec3 in_var_POSITION;
void main() { gl_Position = vec4(in_var_POSITION, 1.0); }
)";

inline mtl::VertexDescriptor Float3Stream() {
  mtl::VertexDescriptor vd;
  vd.attributes[0] = {mtl::VertexFormat::Float3, 0, mtl::kVertexBufferBaseIndex};
  vd.layouts[mtl::kVertexBufferBaseIndex].stride = 12;
  return vd;
}

// The colour format has to equal that of the pass's target, or a draw fails the command buffer.
// Invalid as the depth format stands for a pipeline without a depth attachment.
inline mtl::RenderPipelineStatePtr MakePipeline(const mtl::DevicePtr& device, const mtl::FunctionPtr& vs,
                                                const mtl::FunctionPtr& fs, const mtl::VertexDescriptor& vd,
                                                mtl::PixelFormat color = mtl::PixelFormat::RGBA8Unorm,
                                                mtl::PixelFormat depth = mtl::PixelFormat::Invalid,
                                                uint64_t samples = 1) {
  mtl::RenderPipelineDescriptor pd;
  pd.vertexFunction = vs;
  pd.fragmentFunction = fs;
  pd.vertexDescriptor = vd;
  pd.colorAttachments[0].pixelFormat = color;
  pd.depthAttachmentPixelFormat = depth;
  pd.rasterSampleCount = samples;
  mtl::Error e;
  auto p = device->newRenderPipelineStateWithDescriptor(pd, 0, nullptr, &e);
  EXPECT_TRUE(p) << e.message;
  return p;
}

inline mtl::RenderPassDescriptor ClearPass(const mtl::TexturePtr& target, mtl::ClearColor c = {0, 0, 0, 1}) {
  mtl::RenderPassDescriptor rp;
  rp.colorAttachments[0].texture = target;
  rp.colorAttachments[0].loadAction = mtl::LoadAction::Clear;
  // Store keeps the pass's result in the texture, which a later read-back or copy relies on.
  rp.colorAttachments[0].storeAction = mtl::StoreAction::Store;
  rp.colorAttachments[0].clearColor = c;
  return rp;
}

}  // namespace brxtest
