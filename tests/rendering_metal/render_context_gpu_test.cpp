// test-labels: gpu
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/program.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_state.h"
#include "engine/rendering/sampler.h"
#include "engine/rendering/shader.h"
#include "engine/rendering/texture.h"
#include "engine/rendering_metal/metal_render_buffer.h"
#include "engine/rendering_metal/metal_render_context.h"
#include "engine/rendering_metal/metal_render_state.h"
#include "engine/rendering_metal/metal_shader.h"
#include "engine/rendering_metal/metal_texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/buffer.h"
#include "engine/util/error_code.h"
#include "tests/support/gpu_test_guard.h"

namespace brx {
namespace {

// Source ids for the expected error codes. MakeError combines a code, a source and a number, and
// the tests compare the whole value, so a call that fails in another check than the intended one
// does not pass.
constexpr uint32_t kRc = src::kMetalRenderContext;
constexpr uint32_t kSh = src::kMetalShader;

// Positions are already in clip space and pass through unchanged, which lets a test work out the
// covered pixels from its vertex list. The input name matters: the vertex semantic is taken from
// the part after in_var_.
const char* kColorVS = R"(#version 450
layout(location = 0) in vec3 in_var_POSITION;
void main() { gl_Position = vec4(in_var_POSITION, 1.0); }
)";

// One vec4 under std140 takes 16 bytes, the size that ColorBuffer allocates. The buffer sits in
// slot 0 and is bound under the block's name, Params.
const char* kColorPS = R"(#version 450
layout(BRX_BUFFER(0), std140) uniform Params { vec4 color; };
layout(location = 0) out vec4 outColor;
void main() { outColor = color; }
)";

// Reads texture coordinates as well as positions, so it needs a mesh that has both. The meshes
// made by Triangles carry positions only and cannot be drawn with it; the sampling tests use the
// screen quad instead.
const char* kTexVS = R"(#version 450
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec2 uv;
void main() { uv = in_var_TEXCOORD0; gl_Position = vec4(in_var_POSITION, 1.0); }
)";

// Texture and sampler are separate objects, each in slot 0 of its own kind, so a test can keep the
// texture and change just the sampler.
const char* kTexPS = R"(#version 450
layout(BRX_TEXTURE(0)) uniform texture2D tex;
layout(BRX_SAMPLER(0)) uniform sampler smp;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;
void main() { outColor = texture(sampler2D(tex, smp), uv); }
)";

// Each pixel stores its own coordinates: x / 255 in an 8-bit channel reads back as x, so pixel (9,
// 5) holds red 9 and green 5. A wrong group count or a swapped axis therefore shows up as a wrong
// number. The result is exact only while both coordinates stay below 256.
const char* kFillCS = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(BRX_TEXTURE(0), rgba8) uniform writeonly image2D outImage;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  imageStore(outImage, p, vec4(float(p.x) / 255.0, float(p.y) / 255.0, 0.5, 1.0));
}
)";

// Channels are plain ints rather than bytes, so they print as numbers and compare with a tolerance
// without wrapping.
struct Rgba {
  int r, g, b, a;
};

// Gives each test a fresh context under a validation watch, plus helpers that build targets, frame
// buffers, programs and meshes. The usual path is Target, Frame, MakeProgram and Triangles, then
// DrawFrame, then ReadBack and ExpectPixel. Tests that need several draws or passes in a frame
// make the context calls themselves, in the same order as DrawFrame.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watch starts before the context exists, so messages caused by device creation are
    // covered too.
    validation_.Start();
    ctx_ = std::make_unique<MetalRenderContext>(nullptr);
    if (ctx_->Init() != 0) BRX_GPU_UNAVAILABLE("no usable GPU device");
  }

  // Every test must leave the validation layer silent.
  void TearDown() override {
    // Order matters here: the shaders go while their context is still alive, then the context, and
    // the check comes last so that it also sees messages raised during destruction. A test may
    // have reset the context already; resetting it again does nothing.
    shaders_.clear();
    ctx_.reset();
    validation_.Check();
  }

  // The default usage suits a target that is drawn to, sampled and read back. Leaving out
  // USAGE_CPU_READ makes a later Read fail. The result can be null when creation fails, so tests
  // with unusual formats or usages assert on it.
  std::shared_ptr<Texture> Target(uint32_t w, uint32_t h, uint32_t format = PIXEL_FORMAT_RGBA8_UNORM,
                                  uint32_t usage = USAGE_RENDER_TARGET | USAGE_SHADER_READ | USAGE_CPU_READ) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = format;
    d.usage = usage;
    return ctx_->CreateTexture(&d, nullptr, 0);
  }

  std::shared_ptr<FrameBuffer> Frame(const std::shared_ptr<Texture>& colour, const float clear[4],
                                     const std::shared_ptr<Texture>& depth = nullptr, float clearDepth = 1.0f) {
    // A null clear leaves the colour load operation at its default, which is enough only when the
    // draw covers the whole target. Tests that look at uncovered pixels have to pass a clear
    // colour.
    auto fb = ctx_->CreateFrameBuffer();
    fb->SetColorAttachment(0, ctx_->CreateRenderView(colour));
    if (clear) {
      ClearValue cv;
      cv.loadOp = LOAD_OP_CLEAR;
      // The size comes from the destination because clear, although written as an array, is a
      // pointer here and sizeof(clear) would give the size of a pointer.
      std::memcpy(cv.value, clear, sizeof(cv.value));
      fb->SetClearColor(0, cv);
    }
    if (depth) {
      fb->SetDepthStencilAttachment(ctx_->CreateRenderView(depth));
      ClearValue dv;
      dv.loadOp = LOAD_OP_CLEAR;
      dv.value[0] = clearDepth;
      fb->SetDepthClear(dv);
      // The depth values matter only inside the pass: the tests judge them by which colours
      // survive, so nothing has to be kept when the pass ends.
      fb->SetDepthStoreOp(STORE_OP_DONT_CARE);
    }
    // The viewport covers the whole target, so clip-space -1 to 1 spans its full width and height.
    // The pixel positions expected in the tests rely on that.
    fb->viewport = {0, 0, colour->GetDesc().width, colour->GetDesc().height};
    return fb;
  }

  std::shared_ptr<Shader> MakeShader(uint8_t stage, const char* source, const char* entry = "main") {
    return ctx_->CreateShader(stage, "test", entry, source);
  }

  // A program owning its shaders for the test's lifetime.
  std::shared_ptr<Program> MakeProgram(const char* vs, const char* ps) {
    auto program = ctx_->CreateProgram();
    if (vs) {
      // SetShader gets a raw pointer, so shaders_ holds the owning reference until TearDown.
      // Growth of the vector moves the shared pointers, not the shaders, and the pointers handed
      // out earlier stay valid.
      shaders_.push_back(MakeShader(SHADER_STAGE_VS, vs));
      program->SetShader(shaders_.back().get());
    }
    if (ps) {
      shaders_.push_back(MakeShader(SHADER_STAGE_PS, ps));
      program->SetShader(shaders_.back().get());
    }
    return program;
  }

  // Triangles given as (x, y, z) clip-space positions.
  std::shared_ptr<Mesh> Triangles(const std::vector<float>& xyz, const std::vector<uint16_t>& indices = {}) {
    auto mesh = ctx_->CreateMesh();
    // Sizes are in bytes: a single triangle has 9 floats and gives 36 bytes, three vertices at the
    // 12-byte stride used below.
    ResourceData vd{xyz.data(), static_cast<uint32_t>(xyz.size() * 4), 0};
    auto vb = ctx_->CreateVertexBuffer(vd.size, 0, &vd);
    mesh->AddVertexAttribute(vb, 0, 12, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
    // Without indices the vertices are drawn in the order given. With them, each index takes 2
    // bytes, which must agree with INDEX_TYPE_UINT16: the 6 indices of a quad make 12 bytes.
    if (!indices.empty()) {
      ResourceData id{indices.data(), static_cast<uint32_t>(indices.size() * 2), 0};
      mesh->SetIndexBuffer(ctx_->CreateIndexBuffer(id.size, 0, &id), INDEX_TYPE_UINT16);
    }
    // A mesh starts without depth testing, since most targets here have no depth attachment. Tests
    // about depth, culling or blending replace this state before they draw.
    mesh->SetCurrentRenderState(ctx_->GetRenderState(GetNoDepthRenderStateDesc()));
    return mesh;
  }

  std::shared_ptr<RenderBuffer> ColorBuffer(float r, float g, float b, float a) {
    const float c[4] = {r, g, b, a};
    ResourceData d{c, sizeof(c), 0};
    return ctx_->CreateBuffer(16, USAGE_CPU_WRITE, &d);
  }

  std::shared_ptr<BitmapBuffer> ReadBack(const std::shared_ptr<Texture>& t) {
    auto out = std::make_shared<BitmapBuffer>();
    // EXPECT is used because ASSERT cannot return from a function with a result. The null
    // rectangle asks for the whole image. A failed read is recorded, but the bitmap is still
    // returned to the caller.
    EXPECT_EQ(0u, t->Read(out, nullptr));
    return out;
  }

  static Rgba Pixel(const std::shared_ptr<BitmapBuffer>& b, uint32_t x, uint32_t y) {
    // Rows are stride bytes apart, which may be more than width * 4. With a stride of 64, pixel
    // (5, 3) starts at byte 3 * 64 + 5 * 4 = 212. Neither coordinate is checked against the image,
    // and the channel order assumes an RGBA8 bitmap.
    const uint8_t* p = b->data + static_cast<size_t>(y) * b->stride + x * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  static void ExpectPixel(const std::shared_ptr<BitmapBuffer>& b, uint32_t x, uint32_t y, Rgba want, int tol = 2) {
    // Channels are checked one by one with a small tolerance, because values such as 0.5 * 255 =
    // 127.5 may round either way. All four are reported even when the first is wrong.
    const Rgba got = Pixel(b, x, y);
    EXPECT_NEAR(want.r, got.r, tol) << "at " << x << "," << y;
    EXPECT_NEAR(want.g, got.g, tol) << "at " << x << "," << y;
    EXPECT_NEAR(want.b, got.b, tol) << "at " << x << "," << y;
    EXPECT_NEAR(want.a, got.a, tol) << "at " << x << "," << y;
  }

  // One frame: a pass on fb drawing mesh with program and colour buffer.
  uint32_t DrawFrame(const std::shared_ptr<FrameBuffer>& fb, Program* program, const std::shared_ptr<Mesh>& mesh,
                     RenderBuffer* color, const std::shared_ptr<Texture>& readBack) {
    // The frame is always carried to its end, even when the draw fails: the draw's error is kept
    // and returned, while errors from the surrounding steps are recorded here. A caller can
    // therefore test for a failing draw without leaving a pass open.
    EXPECT_EQ(0u, ctx_->BeginFrame());
    EXPECT_EQ(0u, ctx_->BeginRenderPass({"test", fb}));
    // Bound after the pass has begun, because bindings are tracked per pass and do not carry over
    // from an earlier one.
    if (color) ctx_->SetConstantBuffer(SHADER_STAGE_PS, 0, color, "Params");
    // A null mesh gives a frame that only performs the load and store operations of the pass, such
    // as a clear, and reports 0.
    const uint32_t err = mesh ? ctx_->Draw(program, mesh) : 0;
    EXPECT_EQ(0u, ctx_->EndRenderPass());
    if (readBack) {
      // Comes after the pass that writes the texture and before the end of the frame, so the copy
      // for the CPU belongs to the same submitted work. ReadBack relies on it.
      EXPECT_EQ(0u, ctx_->SynchronizeTexture(readBack));
    }
    EXPECT_EQ(0u, ctx_->EndFrame());
    return err;
  }

  // Members are destroyed in reverse order, so the shaders would go before the context and the
  // context before the watch even without TearDown.
  test_support::ValidationWatch validation_;
  std::unique_ptr<MetalRenderContext> ctx_;
  std::vector<std::shared_ptr<Shader>> shaders_;
};

TEST_F(GpuTest, CapabilitiesFromTheDevice) {
  EXPECT_NE(nullptr, ctx_->GetDevice());
  EXPECT_TRUE(ctx_->IsSampleCountSupported(1));
  EXPECT_TRUE(ctx_->IsSampleCountSupported(4));
  // A count that is not a power of two is refused, while 1 and 4 are accepted; the multisampling
  // tests depend on 4.
  EXPECT_FALSE(ctx_->IsSampleCountSupported(3));
  EXPECT_EQ(8, ctx_->GetMaxColorAttachments());
  EXPECT_TRUE(ctx_->GetFormatCap(PIXEL_FORMAT_RGBA8_UNORM, FORMAT_CAP_RENDER_TARGET));
  // Packed 24-bit depth is not offered as a render target, so the depth tests use D32_FLOAT.
  EXPECT_FALSE(ctx_->GetFormatCap(PIXEL_FORMAT_D24_UNORM_S8_UINT, FORMAT_CAP_RENDER_TARGET));
}

TEST_F(GpuTest, ClearThroughTheScreenFrameBuffer) {
  auto colour = Target(16, 8);
  const float clear[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  auto fb = Frame(colour, clear);
  // Making this the screen frame buffer is what lets the read below work without a call to
  // SynchronizeTexture.
  ctx_->SetScreenFrameBuffer(fb);
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"clear", fb}));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  ASSERT_EQ(0u, ctx_->EndFrame());  // synchronises the screen target itself
  auto img = ReadBack(colour);
  ASSERT_EQ(16u, img->width);
  // The four corners together show that the clear reached the whole 16x8 image. 0.25 * 255 = 63.75
  // gives 64, and 0.75 * 255 = 191.25 gives 191.
  for (uint32_t y : {0u, 7u}) {
    for (uint32_t x : {0u, 15u}) ExpectPixel(img, x, y, {64, 128, 191, 255});
  }
  EXPECT_EQ(mtl::CommandBufferStatus::Completed, ctx_->GetLastStatus());
}

TEST_F(GpuTest, TriangleOrientationAndWinding) {
  // Clip-space y points up and the image origin is the top-left corner: this
  // triangle covers the upper-left corner of the image only.
  auto colour = Target(32, 32);
  const float clear[4] = {0, 0, 0, 0};
  auto fb = Frame(colour, clear);
  auto program = MakeProgram(kColorVS, kColorPS);
  // In a 32x32 image these corners land on pixel positions (0, 0), (16, 0) and (0, 16), so a pixel
  // is inside when its centre satisfies x + y < 16. Pixel (12, 2) gives 12.5 + 2.5 = 15 and is
  // covered; (14, 14) gives 29 and is not.
  auto mesh = Triangles({-1, 1, 0.5f, 0, 1, 0.5f, -1, 0, 0.5f});
  auto red = ColorBuffer(1, 0, 0, 1);
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), mesh, red.get(), colour));
  auto img = ReadBack(colour);
  ExpectPixel(img, 1, 1, {255, 0, 0, 255});
  ExpectPixel(img, 12, 2, {255, 0, 0, 255});
  ExpectPixel(img, 2, 12, {255, 0, 0, 255});
  ExpectPixel(img, 14, 14, {0, 0, 0, 0});  // beyond the hypotenuse
  // The other three corners stay clear. Red at (1, 30) would mean a vertical flip, and red at (30,
  // 1) a horizontal one.
  ExpectPixel(img, 30, 30, {0, 0, 0, 0});
  ExpectPixel(img, 1, 30, {0, 0, 0, 0});
  ExpectPixel(img, 30, 1, {0, 0, 0, 0});

  // On screen the triangle runs clockwise: back-face culling keeps it with
  // clockwise front faces and removes it with counter-clockwise ones.
  for (uint8_t ccw : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int(ccw));
    // Culling belongs to the render state, so each round asks for another state and leaves the
    // mesh data and the program as they are.
    RenderStateDesc d = GetNoDepthRenderStateDesc();
    d.rasterizer.cullMode = CULL_BACK;
    d.rasterizer.frontCounterClockwise = ccw;
    mesh->SetCurrentRenderState(ctx_->GetRenderState(d));
    ASSERT_EQ(0u, DrawFrame(fb, program.get(), mesh, red.get(), colour));
    // The pass clears the target again each time, so red left over from the previous round cannot
    // hide a triangle that was culled.
    ExpectPixel(ReadBack(colour), 2, 2, ccw ? Rgba{0, 0, 0, 0} : Rgba{255, 0, 0, 255});
  }
}

TEST_F(GpuTest, IndexedDrawAndDepthTest) {
  auto colour = Target(16, 16);
  // Depth is not read back, so it needs no CPU access.
  auto depth = Target(16, 16, PIXEL_FORMAT_D32_FLOAT, USAGE_RENDER_TARGET);
  ASSERT_NE(nullptr, depth);
  const float clear[4] = {0, 0, 0, 1};
  auto fb = Frame(colour, clear, depth, 0.5f);
  auto program = MakeProgram(kColorVS, kColorPS);
  // Left half at depth 0.7 (behind the cleared 0.5), right half at 0.3.
  auto mesh =
      Triangles({-1, 1, 0.7f, 0, 1, 0.7f, -1, -1, 0.7f, 0, -1, 0.7f, 0, 1, 0.3f, 1, 1, 0.3f, 0, -1, 0.3f, 1, -1, 0.3f},
                {0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7});
  // Replaces the state without depth testing that Triangles installed; with that one both halves
  // would turn green.
  mesh->SetCurrentRenderState(ctx_->GetRenderState(GetDefaultRenderStateDesc()));
  // Two quads of two triangles each: 4 * 3 = 12 indices over 8 vertices, with the second quad
  // starting at vertex 4.
  EXPECT_EQ(12u, mesh->GetIndexCount());
  auto green = ColorBuffer(0, 1, 0, 1);
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), mesh, green.get(), colour));
  auto img = ReadBack(colour);
  // x = 3 lies in the left half, where 0.7 loses against the cleared 0.5 and the clear colour
  // stays. x = 12 lies in the right half, where 0.3 passes.
  ExpectPixel(img, 3, 8, {0, 0, 0, 255});
  ExpectPixel(img, 12, 8, {0, 255, 0, 255});
}

TEST_F(GpuTest, DrawWithoutDepthTestIgnoresThePreviousDepthState) {
  auto colour = Target(16, 16);
  auto depth = Target(16, 16, PIXEL_FORMAT_D32_FLOAT, USAGE_RENDER_TARGET);
  const float clear[4] = {0, 0, 0, 1};
  auto fb = Frame(colour, clear, depth, 1.0f);
  auto program = MakeProgram(kColorVS, kColorPS);
  const std::vector<float> fullAt = {-1, 1, 0, 1, 1, 0, -1, -1, 0, 1, -1, 0};
  // Drawn first with depth testing, this quad covers the target at 0.2. The second quad lies
  // behind it at 0.9, so it would vanish if the depth state of the first draw stayed in force.
  auto nearQuad = Triangles({-1, 1, 0.2f, 1, 1, 0.2f, -1, -1, 0.2f, 1, -1, 0.2f}, {0, 1, 2, 2, 1, 3});
  nearQuad->SetCurrentRenderState(ctx_->GetRenderState(GetDefaultRenderStateDesc()));
  auto farQuad = Triangles({-1, 1, 0.9f, 1, 1, 0.9f, -1, -1, 0.9f, 1, -1, 0.9f}, {0, 1, 2, 2, 1, 3});
  farQuad->SetCurrentRenderState(ctx_->GetRenderState(GetNoDepthRenderStateDesc()));
  auto red = ColorBuffer(1, 0, 0, 1);
  auto blue = ColorBuffer(0, 0, 1, 1);
  // The steps are written out because both draws must share one pass. DrawFrame opens a new pass
  // for each draw, and the encoder would then start without the earlier depth state.
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"depth", fb}));
  ctx_->SetConstantBuffer(SHADER_STAGE_PS, 0, red.get(), "Params");
  ASSERT_EQ(0u, ctx_->Draw(program.get(), nearQuad));
  // Rebinding slot 0 between the draws affects the second one only; the first keeps red.
  ctx_->SetConstantBuffer(SHADER_STAGE_PS, 0, blue.get(), "Params");
  ASSERT_EQ(0u, ctx_->Draw(program.get(), farQuad));  // no depth test: always drawn
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  ASSERT_EQ(0u, ctx_->SynchronizeTexture(colour));
  ASSERT_EQ(0u, ctx_->EndFrame());
  ExpectPixel(ReadBack(colour), 8, 8, {0, 0, 255, 255});
}

TEST_F(GpuTest, MultisampleResolve) {
  auto colour = Target(16, 16);
  const float clear[4] = {0, 0, 0, 1};
  auto fb = Frame(colour, clear);
  // The sample count is set on the frame buffer while the colour texture stays single-sampled. The
  // pass then renders into a 4-sample texture held by the frame buffer and resolves into the view.
  fb->sampleCount = 4;
  auto program = MakeProgram(kColorVS, kColorPS);
  auto mesh = Triangles({-1, 1, 0.5f, 1, -1, 0.5f, -1, -1, 0.5f});  // lower-left half
  auto white = ColorBuffer(1, 1, 1, 1);
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), mesh, white.get(), colour));
  // Asked for after the frame, once a pass has needed the multisample texture.
  ASSERT_NE(nullptr, fb->GetMultisampleTexture(0));
  EXPECT_EQ(4u, fb->GetMultisampleTexture(0)->GetDesc().sampleCount);
  std::shared_ptr<BitmapBuffer> img = ReadBack(colour);
  ExpectPixel(img, 2, 13, {255, 255, 255, 255});
  ExpectPixel(img, 13, 2, {0, 0, 0, 255});
  // Pixels on the diagonal are partly covered: the resolve averages samples.
  int partial = 0;
  // The triangle's long edge runs from the top-left to the bottom-right corner, through the pixels
  // where x equals y. With about half of the samples white such a pixel resolves to a middle grey;
  // without multisampling it would be 0 or 255. More than half of the 16 pixels must be in
  // between.
  for (uint32_t i = 0; i < 16; ++i) {
    const int v = Pixel(img, i, i).r;
    if (v > 20 && v < 235) ++partial;
  }
  EXPECT_GT(partial, 8);

  // Back to one sample with nothing else changed: the pass renders straight
  // into the view's texture, so edge pixels are either covered or not.
  fb->sampleCount = 1;
  // Covers the opposite half, so white left over from the first part would show at (2, 13), which
  // has to be black again.
  auto upper = Triangles({-1, 1, 0.5f, 1, 1, 0.5f, 1, -1, 0.5f});  // upper-right half
  auto red = ColorBuffer(1, 0, 0, 1);
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), upper, red.get(), colour));
  img = ReadBack(colour);
  ExpectPixel(img, 13, 2, {255, 0, 0, 255});
  ExpectPixel(img, 2, 13, {0, 0, 0, 255});
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const Rgba p = Pixel(img, x, y);
      // With one sample a pixel is either fully red or fully clear. Green and blue must be 0,
      // which also rules out white from the multisampled frame.
      EXPECT_TRUE((p.r == 0 || p.r == 255) && p.g == 0 && p.b == 0) << "at " << x << "," << y << ": " << p.r;
    }
  }
}

TEST_F(GpuTest, WorkCommittedWithoutWaitingIsDoneWithoutAnotherFrame) {
  // Nothing begun: nothing to hand over, and frames go on as before.
  ctx_->CommitWithoutWaiting();
  auto colour = Target(4, 4);
  const float blue[4] = {0, 0, 1, 1};
  // No program, mesh or buffer: the frame consists of the clear alone, which is enough to show
  // that the early commit did not disturb the context.
  ASSERT_EQ(0u, DrawFrame(Frame(colour, blue), nullptr, nullptr, nullptr, colour));
  ExpectPixel(ReadBack(colour), 0, 0, {0, 0, 255, 255});

  const float green[4] = {0, 1, 0, 1};
  auto fb = Frame(colour, green);
  fb->sampleCount = 4;  // cleared, then resolved into the view
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"unwaited", fb}));
  // Requested while the pass is still open, and accepted: the colour becomes final only with the
  // resolve at the end of the pass.
  ASSERT_EQ(0u, ctx_->SynchronizeTexture(colour));
  ctx_->CommitWithoutWaiting();  // closes the open pass as well
  // No frame ends after it: the work handed over is on the device, and the
  // context waits for it when it goes.
  fb.reset();
  ctx_.reset();
  // The texture is held by the test and outlives the context. Green here shows that the clear, the
  // resolve and the copy for the CPU had finished by the time the context was gone.
  ExpectPixel(ReadBack(colour), 3, 3, {0, 255, 0, 255});
}

TEST_F(GpuTest, ComputeWritesAStorageTexture) {
  // USAGE_SHADER_WRITE is needed for the image the kernel stores to; no pass renders into this
  // texture, so it is not a render target.
  auto out = Target(16, 16, PIXEL_FORMAT_RGBA8_UNORM, USAGE_SHADER_READ | USAGE_SHADER_WRITE | USAGE_CPU_READ);
  ASSERT_NE(nullptr, out);
  auto program = ctx_->CreateProgram();
  auto cs = MakeShader(SHADER_STAGE_CS, kFillCS);
  ASSERT_EQ(0u, program->SetShader(cs.get()));
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ctx_->BeginComputePass({"fill", nullptr});
  ctx_->SetRWTexture(SHADER_STAGE_CS, 0, out.get(), "outImage");
  // Counts are thread groups, not pixels: 2 x 2 groups of the shader's 8 x 8 threads cover the
  // 16x16 image exactly.
  ASSERT_EQ(0u, ctx_->Dispatch(program.get(), 2, 2, 1));
  ctx_->EndComputePass();
  ASSERT_EQ(0u, ctx_->SynchronizeTexture(out));
  ASSERT_EQ(0u, ctx_->EndFrame());
  auto img = ReadBack(out);
  for (uint32_t y : {0u, 5u, 15u}) {
    // x = 9 and x = 15 fall into the second group across, so a dispatch of one group would leave
    // them unwritten. Blue is 0.5 * 255 = 127.5, hence 128 with a tolerance of 1.
    for (uint32_t x : {0u, 9u, 15u}) ExpectPixel(img, x, y, {int(x), int(y), 128, 255}, 1);
  }
}

// Expected red channel when sampling a 2x1 texture (values 0 and 200) at the
// centres of 4 pixels across.
int SampleRow(bool linear, bool wrap, int px) {
  const float texel[2] = {0.0f, 200.0f};
  // Pixel centres, not edges: the four pixels sample at 0.125, 0.375, 0.625 and 0.875.
  const float u = (static_cast<float>(px) + 0.5f) / 4.0f;
  if (!linear) return int(texel[u < 0.5f ? 0 : 1]);
  // Moves to texel space, where whole numbers are texel centres. Pixel 0 gives 0.125 * 2 - 0.5 =
  // -0.25, so it lies between texel -1 and texel 0.
  const float x = u * 2.0f - 0.5f;
  // Rounds down rather than towards zero: -0.25 has to give -1, with a weight of 0.75 for texel 0.
  const int i0 = int(std::floor(x));
  const float f = x - static_cast<float>(i0);
  // The remainder of a negative number is negative in C++, so 2 is added before the second
  // remainder: -1 becomes 1. For pixel 0, wrapping mixes in a quarter of 200 and gives 50, while
  // clamping stays on texel 0 and gives 0. Pixel 3 gives 150 and 200.
  auto at = [&](int i) { return texel[wrap ? ((i % 2) + 2) % 2 : std::min(std::max(i, 0), 1)]; };
  return int(std::lround(at(i0) * (1 - f) + at(i0 + 1) * f));
}

TEST_F(GpuTest, TextureSampledThroughEachPreset) {
  // Two RGBA texels that differ in red alone, 0 and 200, so the red channel of the result shows
  // directly how the two were mixed.
  const uint8_t texels[8] = {0, 0, 0, 255, 200, 0, 0, 255};
  TextureDesc td;
  td.width = 2;
  td.height = 1;
  td.format = PIXEL_FORMAT_RGBA8_UNORM;
  td.usage = USAGE_SHADER_READ | USAGE_CPU_WRITE;
  ResourceData data{texels, 8, 0};
  auto tex = ctx_->CreateTexture(&td, &data, 1);
  ASSERT_NE(nullptr, tex);
  auto colour = Target(4, 4);
  // No clear is needed, because the quad covers the whole target for each preset.
  auto fb = Frame(colour, nullptr);
  auto program = MakeProgram(kTexVS, kTexPS);
  auto quad = CreateScreenQuadMesh(ctx_.get(), nullptr);
  quad->SetCurrentRenderState(ctx_->GetRenderState(GetNoDepthRenderStateDesc()));
  // The flags state the expected behaviour of each named sampler and feed SampleRow, which
  // computes the reference on the CPU. The wrap flag makes a difference at pixels 0 and 3 only.
  struct Preset {
    const char* name;
    bool linear, wrap;
  } presets[] = {{"point_sampler", false, false},  {"linear_sampler", true, true},
                 {"bilinear_sampler", true, true}, {"anisotropic_sampler", true, false},
                 {"skybox_sampler", true, false},  {"prefilter_map_sampler", true, false}};
  // Each preset gets a frame of its own with the same texture, program and target, so the sampler
  // is the one thing that changes.
  for (const Preset& p : presets) {
    SCOPED_TRACE(p.name);
    auto sampler = ctx_->GetSampler(GetSamplerDescByName(p.name));
    ASSERT_NE(nullptr, sampler);
    ASSERT_EQ(0u, ctx_->BeginFrame());
    ASSERT_EQ(0u, ctx_->BeginRenderPass({"sample", fb}));
    ctx_->SetTexture(SHADER_STAGE_PS, 0, tex.get(), "tex");
    ctx_->SetSampler(SHADER_STAGE_PS, 0, sampler.get(), "smp");
    ASSERT_EQ(0u, ctx_->Draw(program.get(), quad));
    ASSERT_EQ(0u, ctx_->EndRenderPass());
    ASSERT_EQ(0u, ctx_->SynchronizeTexture(colour));
    ASSERT_EQ(0u, ctx_->EndFrame());
    auto img = ReadBack(colour);
    for (uint32_t x = 0; x < 4; ++x) {
      // One row is enough: the texture is a single texel high, so the rows do not differ. The
      // tolerance of 3 allows for the limited precision of filter weights on the device.
      EXPECT_NEAR(SampleRow(p.linear, p.wrap, static_cast<int>(x)), Pixel(img, x, 1).r, 3) << "pixel " << x;
    }
  }
}

TEST_F(GpuTest, RenderToTextureThenSampleInTheSameFrame) {
  // Both targets are cleared to black, so yellow in the second one can only have come through the
  // first.
  auto first = Target(8, 8);
  auto second = Target(8, 8);
  const float clearA[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  auto fbA = Frame(first, clearA);
  auto fbB = Frame(second, clearA);
  auto colorProgram = MakeProgram(kColorVS, kColorPS);
  auto texProgram = MakeProgram(kTexVS, kTexPS);
  auto full = Triangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f, 1, -1, 0.5f}, {0, 1, 2, 2, 1, 3});
  auto quad = CreateScreenQuadMesh(ctx_.get(), nullptr);
  quad->SetCurrentRenderState(ctx_->GetRenderState(GetNoDepthRenderStateDesc()));
  auto yellow = ColorBuffer(1, 1, 0, 1);
  auto sampler = ctx_->GetSampler(GetSamplerDescByName("point_sampler"));
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"draw", fbA}));
  ctx_->SetConstantBuffer(SHADER_STAGE_PS, 0, yellow.get(), "Params");
  ASSERT_EQ(0u, ctx_->Draw(colorProgram.get(), full));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  // The first pass has to be closed before its target is sampled. The second pass then reads what
  // the first stored, although neither has been waited for on the CPU.
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"copy", fbB}));
  ctx_->SetTexture(SHADER_STAGE_PS, 0, first.get(), "tex");
  ctx_->SetSampler(SHADER_STAGE_PS, 0, sampler.get(), "smp");
  ASSERT_EQ(0u, ctx_->Draw(texProgram.get(), quad));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  // Just the second texture is made readable; the first is used on the GPU alone.
  ASSERT_EQ(0u, ctx_->SynchronizeTexture(second));
  ASSERT_EQ(0u, ctx_->EndFrame());
  auto img = ReadBack(second);
  ExpectPixel(img, 0, 0, {255, 255, 0, 255});
  ExpectPixel(img, 7, 7, {255, 255, 0, 255});
}

TEST_F(GpuTest, BufferUpdateBetweenFrames) {
  auto colour = Target(4, 4);
  auto fb = Frame(colour, nullptr);
  auto program = MakeProgram(kColorVS, kColorPS);
  auto full = Triangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f, 1, -1, 0.5f}, {0, 1, 2, 2, 1, 3});
  auto params = ColorBuffer(1, 0, 0, 1);
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), full, params.get(), colour));
  ExpectPixel(ReadBack(colour), 1, 1, {255, 0, 0, 255});
  const float blue[4] = {0, 0, 1, 1};
  ResourceData d{blue, 16, 0};
  // The frame that used the buffer has ended before the contents change. Buffer, program and mesh
  // stay the same objects, so blue in the next frame shows that the new bytes are read even though
  // the binding looks identical.
  ASSERT_EQ(0u, params->Update(&d));
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), full, params.get(), colour));
  ExpectPixel(ReadBack(colour), 1, 1, {0, 0, 255, 255});
}

TEST_F(GpuTest, PipelinesPerTargetFormatAndBlendKeptAcrossFrameBuffers) {
  auto program = MakeProgram(kColorVS, kColorPS);
  auto full = Triangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f, 1, -1, 0.5f}, {0, 1, 2, 2, 1, 3});
  RenderStateDesc d = GetNoDepthRenderStateDesc();
  d.blend.renderTargets[0].blendEnable = 1;
  d.blend.renderTargets[0].srcBlend = BLEND_SRC_ALPHA;
  d.blend.renderTargets[0].destBlend = BLEND_INV_SRC_ALPHA;
  // Blending is switched on for slot 1 as well, although the frame buffers here have a colour
  // attachment in slot 0 only. The state must keep this setting and not drop it when slot 1 is
  // absent.
  d.blend.renderTargets[1] = d.blend.renderTargets[0];
  auto state = ctx_->GetRenderState(d);
  full->SetCurrentRenderState(state);
  auto half = ColorBuffer(1, 1, 1, 0.5f);
  const float clear[4] = {0, 0, 0, 1};
  // Only slot 0 first; then a target whose slot 1 is present too.
  auto rgba = Target(4, 4);
  auto fb1 = Frame(rgba, clear);
  ASSERT_EQ(0u, DrawFrame(fb1, program.get(), full, half.get(), rgba));
  ExpectPixel(ReadBack(rgba), 1, 1, {128, 128, 128, 128}, 3);  // alpha: one * 0.5 + zero
  // Another channel order is another attachment format, and a Metal pipeline is built for fixed
  // formats, so the same render state needs a second pipeline.
  auto bgra = Target(4, 4, PIXEL_FORMAT_BGRA8_UNORM);
  auto fb2 = Frame(bgra, clear);
  ASSERT_EQ(0u, DrawFrame(fb2, program.get(), full, half.get(), bgra));
  auto* metalState = static_cast<MetalRenderState*>(state.get());
  EXPECT_EQ(2u, metalState->GetPipelineCount());  // same state, two colour formats
  // No pass so far had an attachment in slot 1, yet its blend setting is still there for a frame
  // buffer that has one.
  EXPECT_TRUE(metalState->GetPipelineDescriptor().colorAttachments[1].blendingEnabled);
  // Going back to the first format must find the pipeline built earlier, so the count stays at 2.
  ASSERT_EQ(0u, DrawFrame(fb1, program.get(), full, half.get(), rgba));
  EXPECT_EQ(2u, metalState->GetPipelineCount());
}

// The pipelines prepared for a pass are the ones its draws use: each state
// holds one per distinct draw before the pass (its shaders compiled for it),
// and the draws build none. A draw whose pipeline cannot be prepared (the
// mesh lacks the texture coordinates the program reads; a pixel shader that
// does not compile) still fails, in the draw, as it would have.
TEST_F(GpuTest, PipelinesPreparedForAPassAreTheOnesItsDrawsUse) {
  auto program = MakeProgram(kColorVS, kColorPS);
  auto textured = MakeProgram(kTexVS, kTexPS);
  // The vertex shader of this program is valid and compiles; just the pixel shader fails. The two
  // can then be told apart after the preparation.
  auto broken = MakeProgram(kColorVS, "#version 450\nvoid main() { not glsl }\n");
  auto left = Triangles({-1, 1, 0.5f, 0, 1, 0.5f, -1, -1, 0.5f, 0, -1, 0.5f}, {0, 1, 2, 2, 1, 3});
  auto right = Triangles({0, 1, 0.5f, 1, 1, 0.5f, 0, -1, 0.5f, 1, -1, 0.5f}, {0, 1, 2, 2, 1, 3});
  RenderStateDesc blend = GetNoDepthRenderStateDesc();
  blend.blend.renderTargets[0].blendEnable = 1;
  blend.blend.renderTargets[0].srcBlend = BLEND_SRC_ALPHA;
  blend.blend.renderTargets[0].destBlend = BLEND_INV_SRC_ALPHA;
  auto blended = ctx_->GetRenderState(blend);
  // The left quad keeps the plain state and the right one gets the blended state, which gives one
  // pipeline to count in each.
  right->SetCurrentRenderState(blended);
  auto* plain = static_cast<MetalRenderState*>(left->GetCurrentRenderState().get());
  auto* blending = static_cast<MetalRenderState*>(blended.get());
  auto rgba = Target(4, 4);
  const float clear[4] = {0, 0, 0, 1};
  auto fb = Frame(rgba, clear);

  // The list mixes good and bad entries on purpose: the third repeats the first, the fourth lacks
  // texture coordinates, the fifth has a shader that does not compile, and the last has no
  // program. None of them may stop the others from being prepared.
  ctx_->PreparePipelines({{program.get(), left.get(), plain},
                          {program.get(), right.get(), blending},
                          {program.get(), left.get(), plain},
                          {textured.get(), left.get(), plain},
                          {broken.get(), left.get(), plain},
                          {nullptr, right.get(), blending}},
                         fb.get());
  // Built side by side from here; what the pass begins with waits for them.
  ctx_->FinishPreparedPipelines();
  // The textured shaders count as compiled too: that entry fails at matching the mesh to the
  // shader, which comes after compilation.
  for (const auto& shader : shaders_) {
    if (shader.get() != broken->GetShader(SHADER_STAGE_PS)) {
      EXPECT_TRUE(shader->IsCompiled());
    }
  }
  EXPECT_FALSE(broken->GetShader(SHADER_STAGE_PS)->IsCompiled());
  // Four entries name the plain state, but the duplicate shares a pipeline and the two bad ones
  // add none, so one remains.
  EXPECT_EQ(1u, plain->GetPipelineCount());
  EXPECT_EQ(1u, blending->GetPipelineCount());

  auto red = ColorBuffer(1, 0, 0, 0.5f);
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"test", fb}));
  ctx_->SetConstantBuffer(SHADER_STAGE_PS, 0, red.get(), "Params");
  EXPECT_EQ(0u, ctx_->Draw(program.get(), left));
  EXPECT_EQ(0u, ctx_->Draw(program.get(), right));
  // A failed draw leaves the pass usable: the next draw reports its own error, and the pass and
  // the frame still end without one.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderState, 203), ctx_->Draw(textured.get(), left));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INIT, kSh, 115), ctx_->Draw(broken.get(), left));
  EXPECT_EQ(0u, ctx_->EndRenderPass());
  EXPECT_EQ(0u, ctx_->SynchronizeTexture(rgba));
  ASSERT_EQ(0u, ctx_->EndFrame());
  // The counts are the same as before the pass, so the successful draws found their pipelines and
  // the failing ones added nothing.
  EXPECT_EQ(1u, plain->GetPipelineCount());
  EXPECT_EQ(1u, blending->GetPipelineCount());
  const auto pixels = ReadBack(rgba);
  ExpectPixel(pixels, 0, 1, {255, 0, 0, 128});  // plain: the colour as it is
  ExpectPixel(pixels, 3, 1, {128, 0, 0, 128});  // blended over black at alpha 0.5
}

TEST_F(GpuTest, BuffersAreSizedAsRequestedAndRangesChecked) {
  std::vector<uint8_t> bytes(64, 7);
  ResourceData d{bytes.data(), 64, 0};
  // The buffer is larger than its initial data: 100 bytes, of which 64 are supplied. The reads
  // below look at both sides of that border.
  auto vb = ctx_->CreateVertexBuffer(100, 0, &d);
  ASSERT_NE(nullptr, vb);
  auto* mb = static_cast<MetalRenderBuffer*>(vb.get());
  EXPECT_EQ(100u, mb->GetMTLBuffer()->length());
  std::shared_ptr<Buffer> view;
  // A length of -1 means up to the end: from offset 10 that is 100 - 10 = 90 bytes.
  ASSERT_EQ(0u, vb->Read(view, 10, -1));
  EXPECT_EQ(90u, view->size);
  // Byte 53 of the view is byte 10 + 53 = 63 of the buffer, the last one supplied.
  EXPECT_EQ(7, view->data[53]);
  EXPECT_EQ(0, view->data[60]);  // beyond the initial data: zero
  // A length past the end is cut to what is left instead of being refused. An offset equal to the
  // size, or a negative one, is an error.
  ASSERT_EQ(0u, vb->Read(view, 10, 1000));
  EXPECT_EQ(90u, view->size);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderBuffer, 85), vb->Read(view, 100, 1));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderBuffer, 85), vb->Read(view, -1, 1));
  std::vector<uint8_t> big(101, 9);
  // One byte more than the buffer holds. The update is refused as a whole, and the first byte
  // keeps its old value.
  ResourceData tooBig{big.data(), 101, 0};
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderBuffer, 66), vb->Update(&tooBig));
  EXPECT_EQ(7, static_cast<uint8_t*>(mb->GetMTLBuffer()->contents())[0]);  // unchanged
  // CreateVertexBuffer has already initialised the buffer, and a second Init is refused.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalRenderBuffer, 27), vb->Init(&d));
  // Made from another thread, as the loader's worker does.
  std::shared_ptr<RenderBuffer> fromWorker;
  // The join comes before the result is looked at, so fromWorker is never touched by two threads
  // at once.
  std::thread([&] { fromWorker = ctx_->CreateMorphTargetBuffer(64, USAGE_SHADER_READ, &d); }).join();
  ASSERT_NE(nullptr, fromWorker);
  EXPECT_EQ(64u, fromWorker->GetSize());
}

TEST_F(GpuTest, TextureErrors) {
  auto rgba = [](uint32_t w, uint32_t h, uint32_t usage) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = PIXEL_FORMAT_RGBA8_UNORM;
    d.usage = usage;
    return d;
  };
  const uint32_t kTx = src::kMetalTexture;
  std::vector<uint8_t> px(16 * 16 * 4, 1);
  ResourceData one{px.data(), 64, 0};
  TextureDesc cube = rgba(16, 16, USAGE_SHADER_READ);
  cube.type = TEXTURE_TYPE_CUBE;
  cube.mipLevels = 3;
  // Built directly instead of through the context, so that the test can see the code Init returns.
  MetalTexture cubeTex(nullptr, ctx_.get(), cube);
  // A cube needs one piece of data per face and mip level: 6 * 3 = 18. The count is compared
  // before the pieces are used, so passing the address of a single one does no harm here.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 333), cubeTex.Init(&one, 17));  // needs 18
  TextureDesc ms = rgba(16, 16, USAGE_RENDER_TARGET);
  ms.sampleCount = 4;
  // Multisampling combined with an array has no texture type to map to and gives the same error as
  // the unknown type below.
  ms.arraySize = 2;
  MetalTexture msTex(nullptr, ctx_.get(), ms);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 341), msTex.Init(nullptr, 0));
  TextureDesc bad = rgba(4, 4, USAGE_SHADER_READ);
  bad.type = 7;
  MetalTexture badTex(nullptr, ctx_.get(), bad);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 341), badTex.Init(nullptr, 0));

  const TextureDesc readableDesc = rgba(8, 8, USAGE_SHADER_READ | USAGE_CPU_READ | USAGE_CPU_WRITE);
  // For a texture the second field is the length of a row: 8 pixels of 4 bytes make 32, not the
  // 256 bytes of the whole image.
  ResourceData rows{px.data(), 32, 0};
  auto readable = ctx_->CreateTexture(&readableDesc, &rows, 1);
  ASSERT_NE(nullptr, readable);
  auto* mt = static_cast<MetalTexture*>(readable.get());
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INVOKE_FLOW, kTx, 322), mt->Init(nullptr, 0));
  auto out = std::make_shared<BitmapBuffer>();
  std::shared_ptr<BitmapBuffer> none;
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 525), readable->Read(none, nullptr));
  // Rectangles are left, right, top, bottom with the right and bottom edges excluded, so four
  // zeros describe an empty area, which is refused.
  const uint32_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 565), readable->Read(out, zero));
  const uint32_t pastEdge[4] = {4, 12, 0, 2};  // starts inside, runs past the right edge
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 565), readable->Read(out, pastEdge));
  // Width 6 - 2 = 4 and height 3 - 1 = 2; the bitmap takes the size of the rectangle, not of the
  // texture.
  const uint32_t inside[4] = {2, 6, 1, 3};
  ASSERT_EQ(0u, readable->Read(out, inside));
  EXPECT_EQ(4u, out->width);
  EXPECT_EQ(2u, out->height);
  EXPECT_EQ(1, out->data[0]);

  auto update = std::make_shared<BitmapBuffer>(8, 8, PIXEL_FORMAT_RGBA8_UNORM);
  std::memset(update->data, 200, update->size);
  // An empty list, another pixel format and a bitmap one pixel too wide are each refused. The
  // update that follows still works.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 479), readable->Update({}));
  auto wrong = std::make_shared<BitmapBuffer>(8, 8, PIXEL_FORMAT_BGRA8_UNORM);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 490), readable->Update({wrong}));
  auto large = std::make_shared<BitmapBuffer>(9, 8, PIXEL_FORMAT_RGBA8_UNORM);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kTx, 490), readable->Update({large}));
  ASSERT_EQ(0u, readable->Update({update}));
  ASSERT_EQ(0u, readable->Read(out, nullptr));
  EXPECT_EQ(200, out->data[0]);

  const TextureDesc noWriteDesc = rgba(8, 8, USAGE_SHADER_READ);
  auto noWrite = ctx_->CreateTexture(&noWriteDesc, nullptr, 0);
  ASSERT_NE(nullptr, noWrite);
  // The usage flags chosen at creation decide what the CPU may do later: without the write flag
  // Update is refused, and without the read flag Read is.
  EXPECT_EQ(MakeError(BRX_ERR_NOT_SUPPORT, kTx, 516), noWrite->Update({update}));
  EXPECT_EQ(MakeError(BRX_ERR_NOT_SUPPORT, kTx, 594), noWrite->Read(out, nullptr));
  TextureDesc depth = rgba(8, 8, USAGE_RENDER_TARGET | USAGE_CPU_READ);
  depth.format = PIXEL_FORMAT_D32_FLOAT;
  auto depthTex = ctx_->CreateTexture(&depth, nullptr, 0);
  ASSERT_NE(nullptr, depthTex);
  // The depth texture was created with the read flag, so this is a different answer from the one
  // above: reading depth is not implemented, whatever the usage.
  EXPECT_EQ(MakeError(BRX_ERR_NOT_IMPLEMENTED, kTx, 545), depthTex->Read(out, nullptr));
  // A private texture is skipped by synchronisation instead of failing the frame.
  ASSERT_EQ(0u, ctx_->BeginFrame());
  EXPECT_EQ(0u, ctx_->SynchronizeTexture(depthTex));
  EXPECT_EQ(0u, ctx_->EndFrame());

  const TextureDesc writeOnlyDesc = rgba(4, 4, USAGE_SHADER_WRITE);
  auto writeOnly = ctx_->CreateTexture(&writeOnlyDesc, nullptr, 0);
  if (writeOnly) {
    EXPECT_EQ(0u, static_cast<MetalTexture*>(writeOnly.get())->GetMTLTexture()->usage() &
                      (mtl::kTextureUsageShaderRead | mtl::kTextureUsageShaderWrite));
  }
}

TEST_F(GpuTest, FrameAndPassErrors) {
  auto program = MakeProgram(kColorVS, kColorPS);
  auto mesh = Triangles({-1, 1, 0.5f, 0, 1, 0.5f, -1, 0, 0.5f});
  // Without an open pass there is nothing to encode into, so the draw is refused although program
  // and mesh are valid.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INIT, kRc, 640), ctx_->Draw(program.get(), mesh));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_DATA, kRc, 599), ctx_->BeginRenderPass({"none", nullptr}));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kRc, 447), ctx_->SynchronizeTexture(nullptr));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kRc, 714), ctx_->Dispatch(nullptr, 1, 1, 1));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kRc, 160), ctx_->AttachLayer(nullptr));
  int fakeLayer = 0;
  // A pointer that is not null gets past the first check and reaches the second, so the two calls
  // return different codes. The int merely supplies an address.
  EXPECT_EQ(MakeError(BRX_ERR_NOT_SUPPORT, kRc, 161), ctx_->AttachLayer(&fakeLayer));
  // Ending a frame that never began commits an empty command buffer.
  EXPECT_EQ(0u, ctx_->EndFrame());

  // A screen frame buffer without a colour view ends the frame cleanly.
  ctx_->SetScreenFrameBuffer(ctx_->CreateFrameBuffer());
  ASSERT_EQ(0u, ctx_->BeginFrame());
  EXPECT_EQ(0u, ctx_->EndFrame());

  auto colour = Target(8, 8);
  const float clear[4] = {0, 0, 0, 1};
  auto fb = Frame(colour, clear);
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"a", fb}));
  // A second pass while one is open ends the first.
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"b", fb}));
  // This mesh differs from the first one only in having no render state, which isolates that check
  // while a pass is open.
  auto stateless = Triangles({-1, 1, 0.5f, 0, 1, 0.5f, -1, 0, 0.5f});
  stateless->SetCurrentRenderState(nullptr);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INVOKE_FLOW, kRc, 652), ctx_->Draw(program.get(), stateless));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  // Ending the pass brings back the error from the start of the test, even though the frame is
  // still open.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INIT, kRc, 640), ctx_->Draw(program.get(), mesh));

  // Dispatch outside a compute pass and without a compute shader.
  auto cs = MakeShader(SHADER_STAGE_CS, kFillCS);
  auto computeProgram = ctx_->CreateProgram();
  computeProgram->SetShader(cs.get());
  // The program has a valid compute shader; what is absent is the compute pass. The error
  // therefore comes from the shader and not from the context.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INVOKE_FLOW, kSh, 38), ctx_->Dispatch(computeProgram.get(), 1, 1, 1));
  ctx_->BeginComputePass({"c", nullptr});
  // Here it is the other way round: the pass is open, but the program has a vertex and a pixel
  // shader and no compute shader.
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kRc, 737), ctx_->Dispatch(program.get(), 1, 1, 1));
  // A compute pass left open is ended by the frame.
  EXPECT_EQ(0u, ctx_->EndFrame());
}

TEST_F(GpuTest, ShaderCompilationErrors) {
  // Each case gets past the checks of the one before it and fails one step later: source,
  // translation, entry point, vertex inputs, then the meaning of an input name.
  struct Case {
    const char* what;
    uint8_t stage;
    std::string source;
    const char* entry;
    uint32_t code;
  } cases[] = {
      {"empty source", SHADER_STAGE_PS, "", "main", MakeError(BRX_ERR_INVALID_INIT, kSh, 78)},
      {"does not compile", SHADER_STAGE_PS, "#version 450\nvoid main() { nope; }\n", "main",
       MakeError(BRX_ERR_INVALID_INIT, kSh, 115)},
      {"missing entry point", SHADER_STAGE_PS, kColorPS, "other", MakeError(BRX_ERR_INVALID_INIT, kSh, 127)},
      {"vertex function without inputs", SHADER_STAGE_VS,
       "#version 450\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n", "main",
       MakeError(BRX_ERR_INVALID_INIT, kSh, 138)},
      {"unknown vertex semantic", SHADER_STAGE_VS,
       "#version 450\nlayout(location = 0) in vec3 in_var_FOO;\nvoid main() { gl_Position = vec4(in_var_FOO, 1.0); }\n",
       "main", MakeError(BRX_ERR_NOT_SUPPORT, kSh, 189)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto shader = ctx_->CreateShader(c.stage, "s", c.entry, c.source);
    EXPECT_EQ(c.code, shader->Compile());
    EXPECT_FALSE(shader->IsCompiled());
    // A shader that failed to compile has no function and refuses to be bound, even with a valid
    // encoder state.
    EXPECT_EQ(MakeError(BRX_ERR_INVALID_INVOKE_FLOW, kSh, 27),
              static_cast<MetalShader*>(shader.get())->Bind(&ctx_->GetRenderEncoderState(), nullptr));
  }

  // Vertex inputs become semantics by location; a failed compilation is
  // retried with the new source.
  auto vs = ctx_->CreateShader(
      SHADER_STAGE_VS, "v", "main",
      "#version 450\nlayout(location = 0) in vec3 in_var_FOO;\nvoid main() { gl_Position = vec4(in_var_FOO, 1.0); }\n");
  EXPECT_NE(0u, vs->Compile());
  const std::string fixed = R"(#version 450
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec2 in_var_TEXCOORD;
layout(location = 2) in vec3 in_var_NORMAL;
layout(location = 3) in vec2 in_var_TEXCOORD1;
void main() { gl_Position = vec4(in_var_POSITION + in_var_NORMAL + vec3(in_var_TEXCOORD + in_var_TEXCOORD1, 0.0), 1.0); }
)";
  // A new source on the same object clears the way for another attempt; the earlier failure is not
  // remembered.
  vs->SetSource(fixed.data(), static_cast<int64_t>(fixed.size()));
  ASSERT_EQ(0u, vs->Compile());
  auto* mvs = static_cast<MetalShader*>(vs.get());
  // Entries follow the location numbers, and the same semantic may appear twice. The set numbers
  // in the second list tell the two TEXCOORD inputs apart: the one at location 3 has set 1.
  EXPECT_EQ((std::vector<uint8_t>{VERTEX_SEMANTIC_POSITION, VERTEX_SEMANTIC_TEXCOORD, VERTEX_SEMANTIC_NORMAL,
                                  VERTEX_SEMANTIC_TEXCOORD}),
            mvs->GetVertexSemantics());
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 1}), mvs->GetVertexSemanticIndices());
  // The compiled function does not keep the name of the GLSL entry point, main.
  EXPECT_EQ("main0", mvs->GetFunction()->name());

  // A mesh without TEXCOORD1 has no layout for this shader: the draw fails.
  auto program = ctx_->CreateProgram();
  auto ps = MakeShader(SHADER_STAGE_PS, kColorPS);
  program->SetShader(vs.get());
  program->SetShader(ps.get());
  // The screen quad has texture coordinates, as the sampling tests show, but not the second set
  // that this vertex shader asks for.
  auto quad = CreateScreenQuadMesh(ctx_.get(), nullptr);
  quad->SetCurrentRenderState(ctx_->GetRenderState(GetNoDepthRenderStateDesc()));
  auto colour = Target(4, 4);
  auto fb = Frame(colour, nullptr);
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"p", fb}));
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderState, 203), ctx_->Draw(program.get(), quad));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  EXPECT_EQ(0u, ctx_->EndFrame());

  // Parameter names must match the function's arguments.
  auto named = ctx_->CreateShader(SHADER_STAGE_CS, "c", "main", kFillCS);
  // The names are handed over as pointers, so the strings have to outlive the shader; being static
  // they do.
  static const std::string good = "outImage", missing = "nothing";
  named->GetParameterNames() = {&good};
  ASSERT_EQ(0u, named->Compile());
  // One declared name gives one binding index, found by looking the name up among the function's
  // arguments. A name that is not among them makes the compilation itself fail.
  EXPECT_EQ(1u, static_cast<MetalShader*>(named.get())->GetBindingIndices().size());
  auto unnamed = ctx_->CreateShader(SHADER_STAGE_CS, "c", "main", kFillCS);
  unnamed->GetParameterNames() = {&missing};
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_SHADER, kSh, 247), unnamed->Compile());
}

TEST_F(GpuTest, PredefinesBecomeNumericMacros) {
  // The macros appear inside float(), so each has to expand to a number for the source to compile
  // at all.
  const char* source = R"(#version 450
layout(location = 0) out vec4 outColor;
void main() { outColor = vec4(float(HAS_IBL), float(OTHER), 0.0, 1.0); }
)";
  auto colour = Target(4, 4);
  auto fb = Frame(colour, nullptr);
  auto vs = MakeShader(SHADER_STAGE_VS, kColorVS);
  auto ps = MakeShader(SHADER_STAGE_PS, source);
  // Set before the first draw, because that is when the shader is compiled here.
  ps->GetPredefines()["HAS_IBL"] = "1";
  ps->GetPredefines()["OTHER"] = "yes";  // not a number: 0
  auto program = ctx_->CreateProgram();
  program->SetShader(vs.get());
  program->SetShader(ps.get());
  auto full = Triangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f, 1, -1, 0.5f}, {0, 1, 2, 2, 1, 3});
  ASSERT_EQ(0u, DrawFrame(fb, program.get(), full, nullptr, colour));
  // Red 255 is HAS_IBL as 1; green 0 is the text "yes" turned into 0. Had the text been inserted
  // as it stands, the shader would not have compiled and the draw would have failed.
  ExpectPixel(ReadBack(colour), 2, 2, {255, 0, 0, 255});
}

TEST_F(GpuTest, FrameThatFailsOnTheGpuReportsASystemError) {
  // A thread-group size other than the kernel's makes the command buffer
  // complete with an error, which the frame end reports.
  auto out = Target(16, 16, PIXEL_FORMAT_RGBA8_UNORM, USAGE_SHADER_READ | USAGE_SHADER_WRITE | USAGE_CPU_READ);
  auto cs = MakeShader(SHADER_STAGE_CS, kFillCS);
  // The shader source declares 8 x 8 x 1, so this overrides it with a size that does not match.
  cs->SetThreadGroupSize(4, 4, 1);
  auto program = ctx_->CreateProgram();
  program->SetShader(cs.get());
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ctx_->BeginComputePass({"bad", nullptr});
  ctx_->SetRWTexture(SHADER_STAGE_CS, 0, out.get(), "outImage");
  // Encoding succeeds, since the mismatch is found when the work runs. The error can therefore be
  // seen no earlier than at EndFrame.
  ASSERT_EQ(0u, ctx_->Dispatch(program.get(), 1, 1, 1));
  ctx_->EndComputePass();
  EXPECT_EQ(MakeError(BRX_ERR_SYSTEM_ERROR, kRc, 587), ctx_->EndFrame());
  EXPECT_TRUE(static_cast<bool>(ctx_->GetLastError()));
  // The next frame starts afresh.
  ASSERT_EQ(0u, ctx_->BeginFrame());
  // Success here shows that the stored error belongs to the failed frame and is not reported
  // again.
  EXPECT_EQ(0u, ctx_->EndFrame());
}

TEST_F(GpuTest, CopyTextureAndTimerQuery) {
  const float clear[4] = {1.0f, 0.0f, 1.0f, 1.0f};
  auto source = Target(8, 8);
  // Not a render target, so magenta in it can only have arrived through the copy.
  auto destination = Target(8, 8, PIXEL_FORMAT_RGBA8_UNORM, USAGE_SHADER_READ | USAGE_CPU_READ);
  ASSERT_NE(nullptr, destination);
  auto fb = Frame(source, clear);
  auto query = ctx_->CreateTimerQuery();
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ctx_->BeginTimerQuery(query);
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"clear", fb}));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  // The copy follows the end of the pass that clears the source and precedes the synchronisation
  // of the destination. Any other order would read back something other than the copied pixels.
  ASSERT_EQ(0u, ctx_->CopyTexture(source, destination));
  ASSERT_EQ(0u, ctx_->SynchronizeTexture(destination));
  ctx_->EndTimerQuery(query);
  ASSERT_EQ(0u, ctx_->EndFrame());
  ExpectPixel(ReadBack(destination), 5, 5, {255, 0, 255, 255});
  EXPECT_TRUE(query->IsReady());
  // The elapsed time may be too small to measure, so zero is accepted.
  EXPECT_GE(query->GetElapsedSeconds(), 0.0);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, kRc, 470), ctx_->CopyTexture(nullptr, destination));
}

TEST_F(GpuTest, DeviceByIndexAndRecompileOnInvariance) {
  MetalRenderContext byIndex(nullptr);
  byIndex.SetDeviceSelection(0, nullptr);
  ASSERT_EQ(0u, byIndex.Init());
  // The same object is expected, not just a device of the same name: index 0 is the first entry of
  // the device list.
  EXPECT_EQ(mtl::CopyAllDevices()[0], byIndex.GetDevice());
  MetalRenderContext preset(nullptr);
  // Index -1 selects nothing by number, so the device passed in is used, and two contexts can
  // share it.
  preset.SetDeviceSelection(-1, ctx_->GetDevice());
  ASSERT_EQ(0u, preset.Init());
  EXPECT_EQ(ctx_->GetDevice(), preset.GetDevice());

  auto vs = ctx_->CreateShader(SHADER_STAGE_VS, "v", "main", kColorVS);
  ASSERT_EQ(0u, vs->Compile());
  const mtl::FunctionPtr first = static_cast<MetalShader*>(vs.get())->GetFunction();
  ASSERT_EQ(0u, vs->Compile());
  // An unchanged shader keeps its function, so repeated calls before each draw cost no new
  // compilation.
  EXPECT_EQ(first, static_cast<MetalShader*>(vs.get())->GetFunction());  // compiled once
  // The flag is part of what a vertex shader is compiled with. Changing it on the context makes
  // the next Compile build a new function, although the source is the same.
  ctx_->SetInvariancePosition(1);
  ASSERT_EQ(0u, vs->Compile());
  EXPECT_NE(first, static_cast<MetalShader*>(vs.get())->GetFunction());  // the flag changed
  ctx_->SetInvariancePosition(0);
}

TEST_F(GpuTest, RedundantBindingsAreFilteredPerPass) {
  auto tex = Target(4, 4);
  auto colour = Target(4, 4);
  auto fb = Frame(colour, nullptr);
  // A reference to the context's own record of what is bound, so the later checks see the changes
  // made by the calls in between.
  RenderEncoderState& state = ctx_->GetRenderEncoderState();
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"a", fb}));
  ctx_->SetTexture(SHADER_STAGE_PS, 0, tex.get(), "t");
  ctx_->SetTexture(SHADER_STAGE_PS, 0, tex.get(), "t");
  // Binding the same texture twice leaves it recorded once in its slot. The record holds the Metal
  // texture, not the engine object.
  EXPECT_EQ(static_cast<MetalTexture*>(tex.get())->GetMTLTexture(), state.textures[SHADER_STAGE_PS][0]);
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  // A new pass binds again: once the pass has ended no slot counts as bound.
  for (const auto& [slot, bound] : state.textures[SHADER_STAGE_PS]) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(nullptr, bound);
  }
  ASSERT_EQ(0u, ctx_->EndFrame());

  // A multisampled texture binds its resolve texture.
  TextureDesc ms;
  ms.width = 4;
  ms.height = 4;
  ms.sampleCount = 4;
  ms.format = PIXEL_FORMAT_RGBA8_UNORM;
  ms.usage = USAGE_RENDER_TARGET | USAGE_SHADER_READ;
  auto msTex = ctx_->CreateTexture(&ms, nullptr, 0);
  ASSERT_NE(nullptr, msTex);
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"b", fb}));
  ctx_->SetTexture(SHADER_STAGE_PS, 1, msTex.get(), "m");
  // A shader that expects an ordinary 2D texture cannot sample a multisampled one, so the slot
  // must hold the single-sample copy.
  EXPECT_EQ(static_cast<MetalTexture*>(msTex.get())->GetResolveTexture(), state.textures[SHADER_STAGE_PS][1]);
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  ASSERT_EQ(0u, ctx_->EndFrame());
}

TEST_F(GpuTest, CaptureAndPixelBuffersAreAbsentButHarmless) {
  auto colour = Target(4, 4);
  const float clear[4] = {0, 1, 0, 1};
  auto fb = Frame(colour, clear);
  // As the screen target it is made readable by the end of the frame, so this test needs no
  // explicit synchronisation.
  ctx_->SetScreenFrameBuffer(fb);
  // Capture brackets a frame; with no capture tool the frame still renders.
  ctx_->BeginCapture();
  ASSERT_EQ(0u, ctx_->BeginFrame());
  ASSERT_EQ(0u, ctx_->BeginRenderPass({"captured", fb}));
  ASSERT_EQ(0u, ctx_->EndRenderPass());
  ASSERT_EQ(0u, ctx_->EndFrame());
  ctx_->EndCapture();
  ExpectPixel(ReadBack(colour), 0, 0, {0, 255, 0, 255});
  int notAPixelBuffer = 0;
  // A pointer that is no pixel buffer and a null pointer both give an empty list, so callers test
  // for emptiness rather than for an error code.
  EXPECT_TRUE(ctx_->CreateTexturesFromPixelBuffer(&notAPixelBuffer, {PIXEL_FORMAT_R8_UNORM}).empty());
  EXPECT_TRUE(ctx_->CreateTexturesFromPixelBuffer(nullptr, {}).empty());
}

}  // namespace
}  // namespace brx
