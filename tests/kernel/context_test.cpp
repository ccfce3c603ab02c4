// test-labels: gpu
// The engine context: initialisation rules and whole frames of a scene built
// in code, read back as RGBA and as alpha plus I420.
#include "engine/kernel/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/mesh_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/effect/effect.h"
#include "engine/effect/forward_shading_renderer.h"
#include "engine/effect/scene_renderer.h"
#include "engine/effect/sprite2d_renderer.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"
#include "tests/effect/effect_gpu_fixture.h"
#include "tests/support/light_record.h"
#include "tests/support/screen_targets.h"

namespace brx {
namespace {

// Returns null when Init fails, and the callers take a null from their first call to mean that
// there is no usable GPU. A context that failed to initialise is destroyed here and never reaches
// a test.
std::unique_ptr<Context> MakeContext(uint8_t toneMapping = 0, uint32_t sampleCount = 1) {
  auto ctx = std::make_unique<Context>();
  Context::InitInfo info;
  info.toneMapping = toneMapping;
  info.sampleCount = sampleCount;
  if (ctx->Init(info) != 0) return nullptr;
  return ctx;
}

// Of the values 1 to 5 only 3 is accepted, and it is also what a default InitInfo leads to. The
// whole error value is compared, with its source id and number, not just the kind of error.
TEST(ContextInit, RenderApiAndSecondInit) {
  for (uint32_t api : {1u, 2u, 4u, 5u}) {
    SCOPED_TRACE(api);
    Context ctx;
    Context::InitInfo info;
    info.renderApi = api;
    EXPECT_EQ(ctx.Init(info), MakeError(BRX_ERR_NOT_SUPPORT, src::kKernelContext, 145));
    // A refused Init must leave the context as if it had never been called: no render context and
    // not initialised.
    EXPECT_EQ(ctx.GetRenderContext(), nullptr);
    EXPECT_FALSE(ctx.IsInitialized());
  }
  auto ctx = MakeContext();
  if (!ctx) BRX_GPU_UNAVAILABLE("no usable GPU device");
  EXPECT_EQ(ctx->GetRenderApi(), 3u);
  EXPECT_TRUE(ctx->IsInitialized());
  Context::InitInfo again;
  // Asks for a different sample count than the first Init used, so a second Init that overwrote
  // state before failing would show up in GetSampleCount below.
  again.sampleCount = 8;
  EXPECT_EQ(ctx->Init(again), MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kKernelContext, 57));
  EXPECT_EQ(ctx->GetSampleCount(), 1u);  // nothing changed
  // The nine built-in techniques are registered; there is no "NV12".
  for (const char* name : {"ColorReplace", "RGBAToAI420", "ForwardRenderingCommon", "ToneMapping", "Color", "AI420",
                           "RGBA", "RGBA_NDC", "RGBAVFlip"}) {
    EXPECT_NE(ctx->GetEffect()->FindTechnique(name), nullptr) << name;
  }
  EXPECT_EQ(ctx->GetEffect()->GetTechniqueVariant("NV12", EmptyPredefineList()), nullptr);
}

// The rule is to cap the request at 16, step down to the first count the device supports, and use
// 1 if none is found. On a device with 1, 2 and 4, a request for 5 gives 4. A request for 0 skips
// the loop and gives 1.
TEST(ContextInit, SampleCountFallsToTheNextSupported) {
  auto probe = MakeContext();
  if (!probe) BRX_GPU_UNAVAILABLE("no usable GPU device");
  // Borrowed from probe, which therefore has to stay alive for the whole loop.
  RenderContext* rc = probe->GetRenderContext();
  for (uint32_t asked : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 16u, 32u}) {
    SCOPED_TRACE(asked);
    uint32_t expected = std::min(asked, 16u);
    while (expected > 0 && !rc->IsSampleCountSupported(expected)) --expected;
    if (expected == 0) expected = 1;
    auto ctx = MakeContext(0, asked);
    // The probe already proved that a device exists, so a null context here is a failure and not a
    // reason to give up on the test.
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->GetSampleCount(), expected);
  }
}

TEST(ContextInit, VertexPathFollowsTheDeviceUnlessTheEnvironmentNamesOne) {
  struct Row {
    bool cpuDevice;
    const char* env;
    VertexPath expected;
  };
  // An exact "cpu" or "gpu" beats the device kind in both directions. Other text falls back to the
  // device: the empty string on a CPU device gives the CPU path, and "CPU" on a GPU device still
  // gives the GPU path because case matters.
  const Row rows[] = {
      {true, nullptr, VERTEX_PATH_CPU}, {false, nullptr, VERTEX_PATH_GPU}, {true, "gpu", VERTEX_PATH_GPU},
      {false, "cpu", VERTEX_PATH_CPU},  {true, "cpu", VERTEX_PATH_CPU},    {false, "gpu", VERTEX_PATH_GPU},
      {true, "", VERTEX_PATH_CPU},      {false, "CPU", VERTEX_PATH_GPU},   {true, "cpu ", VERTEX_PATH_CPU},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.cpuDevice << " " << (row.env ? row.env : "(unset)"));
    EXPECT_EQ(Context::DefaultVertexPath(row.cpuDevice, row.env), row.expected);
  }
  // The device's kind as the platform reports it, and the variable read at
  // Init.
  unsetenv("BRX_VERTEX_PATH");
  auto ctx = MakeContext();
  if (!ctx) BRX_GPU_UNAVAILABLE("no usable GPU device");
  const bool cpuDevice = ctx->GetRenderContext()->IsCpuDevice();
  const mtl::DevicePtr device = mtl::CreateSystemDefaultDevice();
  ASSERT_TRUE(device);
  // llvmpipe is Mesa's software rasteriser, so its name in the device string marks a device that
  // runs on the CPU.
  EXPECT_EQ(cpuDevice, device->name().find("llvmpipe") != std::string::npos);
  EXPECT_EQ(ctx->GetVertexPath(), Context::DefaultVertexPath(cpuDevice, nullptr));
  for (const char* value : {"cpu", "gpu"}) {
    SCOPED_TRACE(value);
    setenv("BRX_VERTEX_PATH", value, 1);
    auto overridden = MakeContext();
    // Init has already read the variable, so it is removed before the assertions. A failing
    // ASSERT_TRUE would otherwise leave the test with the variable still set for later ones.
    unsetenv("BRX_VERTEX_PATH");
    ASSERT_TRUE(overridden);
    EXPECT_EQ(overridden->GetVertexPath(), value[0] == 'c' ? VERTEX_PATH_CPU : VERTEX_PATH_GPU);
  }
}

// SetViewport only records the new rectangle and raises the changed flag. BeginFrame hands it to
// both renderers and lowers the flag, which is why the forward renderer still reports width 0
// before that call.
TEST(ContextFrame, ViewportReachesTheRenderersAtBeginFrame) {
  auto ctx = MakeContext();
  if (!ctx) BRX_GPU_UNAVAILABLE("no usable GPU device");
  // Both arguments pack two 32-bit values: x or width in the low half, y or height in the high
  // half. This one is 64 wide and 32 high.
  const uint64_t size = 64ull | (32ull << 32);
  ctx->SetViewport(0, size);
  EXPECT_TRUE(ctx->IsViewportChanged());
  EXPECT_EQ(ctx->GetForwardRenderer()->GetViewport()[2], 0u);
  ASSERT_EQ(ctx->BeginFrame(), 0u);
  EXPECT_FALSE(ctx->IsViewportChanged());
  // The renderer's viewport is ordered x, y, width, height, so index 2 is the width and index 3
  // the height.
  EXPECT_EQ(ctx->GetForwardRenderer()->GetViewport()[2], 64u);
  EXPECT_EQ(ctx->GetForwardRenderer()->GetViewport()[3], 32u);
  EXPECT_EQ(ctx->GetSprite2DRenderer()->GetViewport()[2], 64u);
  EXPECT_TRUE(ctx->GetForwardRenderer()->IsResized());
  // Setting the rectangle that is already in force does not count as a change, so the flag stays
  // down.
  ctx->SetViewport(0, size);
  EXPECT_FALSE(ctx->IsViewportChanged());
  // Moving only the origin keeps the target size.
  ctx->SetViewport(3ull | (4ull << 32), size);
  EXPECT_TRUE(ctx->IsViewportChanged());
  ASSERT_EQ(ctx->EndFrame(), 0u);

  EXPECT_EQ(ctx->Update(), 0u);
  // The pause makes sure that measurable time passes between the two updates, so the last delta
  // must be above zero. The upper limit is loose to allow for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(ctx->Update(), 0u);
  EXPECT_GT(ctx->GetLastDelta(), 0.0);
  EXPECT_LT(ctx->GetLastDelta(), 5.0);
}

// Eight tightly packed floats, 32 bytes in all. AddQuadBuffers relies on this layout through its
// byte offsets, so a change of member order or type has to be made there too.
struct Vertex {
  float pos[3], uv[2], normal[3];
};

// Two triangles (0 1 2, 2 1 3) over the four corners, position, texture
// coordinate and normal bound.
void AddQuadBuffers(RenderContext* rc, const std::shared_ptr<Mesh>& mesh, const Vertex (&v)[4]) {
  // The parameter is a reference to an array of exactly four vertices, so sizeof(v) is the full
  // 128 bytes. With a pointer parameter it would be the size of the pointer.
  ResourceData vd{v, sizeof(v), 0};
  auto vb = rc->CreateVertexBuffer(sizeof(v), 0, &vd);
  // With the corners given as top left, top right, bottom left and bottom right, both triangles
  // wind the same way, so face culling would treat them alike.
  static const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
  ResourceData id{idx, sizeof(idx), 0};
  mesh->SetIndexBuffer(rc->CreateIndexBuffer(sizeof(idx), 0, &id), INDEX_TYPE_UINT16);
  mesh->AddVertexAttribute(vb, 0, sizeof(Vertex), VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
  // All three attributes read from the same interleaved buffer. The offsets follow from Vertex: 12
  // is past the three position floats, 20 is past the two texture coordinates as well.
  mesh->AddVertexAttribute(vb, 12, sizeof(Vertex), VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD, 0);
  mesh->AddVertexAttribute(vb, 20, sizeof(Vertex), VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_NORMAL, 0);
}

// Runs each of its tests with tone mapping off and on, and with different sample counts. SetUp
// makes the context and targets, the test calls BuildScene itself, and ReadColor fetches the
// result to compare with Expected and ClearExpected.
class SceneFrame : public ::testing::TestWithParam<std::tuple<uint8_t, uint32_t>> {
 protected:
  static constexpr uint32_t kW = 64, kH = 32;

  void SetUp() override {
    ctx_ = MakeContext(ToneMapping(), std::get<1>(GetParam()));
    if (!ctx_) BRX_GPU_UNAVAILABLE("no usable GPU device");
    rc_ = ctx_->GetRenderContext();
    const test_support::ScreenTargets targets = test_support::AttachScreenTargets(ctx_.get(), kW, kH);
    color_ = targets.color;
    depth_ = targets.depth;
    // The alpha of 0 tells background from quad, which is drawn with alpha 1. ClearExpected
    // repeats these four numbers, so change both together.
    ctx_->SetClearColor(0.1f, 0.2f, 0.3f, 0.0f);
  }
  static uint8_t ToneMapping() { return std::get<0>(GetParam()); }
  void TearDown() override {
    // The entity and its components were built with a raw pointer to the context, so they are
    // destroyed while that context still exists. Both resets do nothing when SetUp stopped early.
    entity_.reset();
    ctx_.reset();
  }

  // A camera at the origin, an ambient light and a quad in front of the
  // camera covering the left half of the view.
  void BuildScene() {
    entity_ = std::make_unique<Entity>(ctx_.get(), "scene");
    auto camera = std::make_shared<CameraComponent>(ctx_.get());
    // A vertical field of view of 1 radian shows about 2.7 units above and below the axis at z =
    // 5, and with the 2:1 aspect about 5.5 units to each side.
    camera->SetPerspective(1.0f, static_cast<float>(kW) / kH, 0.1f, 100.0f);
    entity_->SetComponent(camera);
    auto light = std::make_shared<AmbientLightComponent>(ctx_.get());
    light->color = Color(100, 150, 200, 255);
    entity_->SetComponent(light);
    auto component = std::make_shared<MeshComponent>(ctx_.get());
    auto mesh = rc_->CreateMesh();
    const float z = 5.0f;
    // The corners at 50 units lie far outside the view, so only the edge at x = 0 is visible. It
    // falls on the boundary between pixel columns 31 and 32. The normals point back at the camera.
    const Vertex v[4] = {{{-50, 50, z}, {0, 0}, {0, 0, -1}},
                         {{0, 50, z}, {1, 0}, {0, 0, -1}},
                         {{-50, -50, z}, {0, 1}, {0, 0, -1}},
                         {{0, -50, z}, {1, 1}, {0, 0, -1}}};
    AddQuadBuffers(rc_, mesh, v);
    mesh->SetBoundingBox(AABBox(Vec3(-50, -50, z), Vec3(0, 50, z)));
    auto material = std::make_shared<Material>();
    material->albedoFactor[0] = 0.8f;
    material->albedoFactor[1] = 0.6f;
    material->albedoFactor[2] = 0.4f;
    material->albedoFactor[3] = 1.0f;
    mesh->SetMaterial(material);
    component->GetMeshes().push_back(mesh);
    entity_->SetComponent(component);
    ASSERT_EQ(entity_->AttachToScene(), 0u);
  }

  // The expected colour of the quad: albedo times the ambient colour.
  void Expected(float out[4]) const {
    // Matches the factors and the light colour set in BuildScene. In 8-bit steps the products are
    // 80, 90 and 80, or about 0.314, 0.353 and 0.314.
    const float c[3] = {0.8f * 100 / 255.f, 0.6f * 150 / 255.f, 0.4f * 200 / 255.f};
    for (int i = 0; i < 3; ++i) {
      out[i] = c[i];
    }
    out[3] = 1.0f;
    if (ToneMapping()) {  // the ACES curve of the tone-mapping pass
      auto aces = [](float v) {
        return (v * (v + 0.0245786f) - 0.000090537f) / (v * (0.983729f * v + 0.4329510f) + 0.238081f);
      };
      // Three steps: a matrix mixes the channels, the curve is applied to each, and a second
      // matrix mixes them back. The quad's (0.314, 0.353, 0.314) comes out near (0.228, 0.258,
      // 0.228). Alpha is not part of it and stays 1.
      const float v[3] = {0.59719f * c[0] + 0.35458f * c[1] + 0.04823f * c[2],
                          0.07600f * c[0] + 0.90834f * c[1] + 0.01566f * c[2],
                          0.02840f * c[0] + 0.13383f * c[1] + 0.83777f * c[2]};
      const float w[3] = {aces(v[0]), aces(v[1]), aces(v[2])};
      out[0] = 1.60475f * w[0] - 0.53108f * w[1] - 0.07367f * w[2];
      out[1] = -0.10208f * w[0] + 1.10813f * w[1] - 0.00605f * w[2];
      out[2] = -0.00327f * w[0] - 0.07276f * w[1] + 1.07602f * w[2];
    }
  }
  void ClearExpected(float out[4]) const {
    const float c[4] = {0.1f, 0.2f, 0.3f, 0.0f};
    if (!ToneMapping()) {
      for (int i = 0; i < 4; ++i) out[i] = c[i];
      return;
    }
    // The clear colour goes through the tone-mapping pass too.
    auto aces = [](float v) {
      return (v * (v + 0.0245786f) - 0.000090537f) / (v * (0.983729f * v + 0.4329510f) + 0.238081f);
    };
    const float v[3] = {0.59719f * c[0] + 0.35458f * c[1] + 0.04823f * c[2],
                        0.07600f * c[0] + 0.90834f * c[1] + 0.01566f * c[2],
                        0.02840f * c[0] + 0.13383f * c[1] + 0.83777f * c[2]};
    const float w[3] = {aces(v[0]), aces(v[1]), aces(v[2])};
    // The second matrix has negative weights, so a channel could drop below zero. The target is
    // read back as unsigned bytes and cannot hold that, hence the clamp.
    out[0] = std::max(0.0f, 1.60475f * w[0] - 0.53108f * w[1] - 0.07367f * w[2]);
    out[1] = std::max(0.0f, -0.10208f * w[0] + 1.10813f * w[1] - 0.00605f * w[2]);
    out[2] = std::max(0.0f, -0.00327f * w[0] - 0.07276f * w[1] + 1.07602f * w[2]);
    out[3] = 0.0f;
  }

  std::vector<uint8_t> ReadColor() {
    auto bitmap = std::make_shared<BitmapBuffer>();
    // A failed read is recorded without stopping the helper. The loop then skips a bitmap with no
    // data and the returned pixels stay zero.
    EXPECT_EQ(color_->Read(bitmap, nullptr), 0u);
    // The result is packed at kW * 4 bytes per row, so tests can index it directly. The bitmap is
    // copied row by row because its stride may be larger than that.
    std::vector<uint8_t> out(kW * kH * 4);
    for (uint32_t y = 0; y < kH && bitmap->data; ++y)
      memcpy(&out[y * kW * 4], bitmap->data + y * bitmap->stride, kW * 4);
    return out;
  }

  std::unique_ptr<Context> ctx_;
  // Owned by ctx_ and valid only as long as it lives.
  RenderContext* rc_ = nullptr;
  std::shared_ptr<Texture> color_, depth_;
  std::unique_ptr<Entity> entity_;
};

// One frame passes through the scene, the converter and both read-backs. The RGBA pixels are
// checked against computed colours first, and then serve as the reference for the converted
// planes.
TEST_P(SceneFrame, WholeFrameIntoRgbaAndAlphaPlusI420) {
  BuildScene();
  ColorCvtRGBA2AYUVI420 cvt(ctx_.get());
  ASSERT_EQ(cvt.Init(false), 0u);
  const uint32_t frame = ctx_->GetFrameCount();
  ASSERT_EQ(ctx_->BeginFrame(), 0u);
  ASSERT_EQ(ctx_->Update(), 0u);
  ASSERT_EQ(ctx_->Render(), 0u);
  // The conversion reads the colour target after Render has filled it, and is recorded before
  // EndFrame closes the frame.
  ASSERT_EQ(cvt.Convert(color_, nullptr, true), 0u);
  ASSERT_EQ(ctx_->EndFrame(), 0u);
  EXPECT_EQ(ctx_->GetFrameCount(), frame + 1);

  std::vector<uint8_t> px = ReadColor();
  float quad[4], clear[4];
  Expected(quad);
  ClearExpected(clear);
  for (uint32_t y = 0; y < kH; y += 5) {
    // Steps of 3 go from column 30 to column 33, so the two columns that touch the quad's edge are
    // not sampled. The tolerance is one and a half 8-bit steps.
    for (uint32_t x = 0; x < kW; x += 3) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const float* e = x < kW / 2 ? quad : clear;
      for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(px[(y * kW + x) * 4 + c] / 255.0f, e[c], 1.5f / 255) << c;
    }
  }

  // The converted planes agree with the RGBA read-back.
  auto bitmap = std::make_shared<BitmapBuffer>();
  ASSERT_EQ(cvt.ReadBack(bitmap, nullptr), 0u);
  // The planes follow each other without row padding: alpha at 0, Y at n, U at 2n and V at 9n/4.
  // Here n is 2048, so they start at 0, 2048, 4096 and 4608, each chroma plane taking 512 bytes.
  const uint32_t n = kW * kH;
  for (uint32_t y = 0; y < kH; y += 2) {
    for (uint32_t x = 0; x < kW; x += 2) {
      // One pixel can stand for its whole 2x2 chroma block because the image is flat on both sides
      // of the edge, and the edge at column 32 lies between two blocks.
      const uint8_t* p = &px[(y * kW + x) * 4];
      const float r = p[0] / 255.f, g = p[1] / 255.f, b = p[2] / 255.f;
      // BT.601 weights for limited range: 0.0627 is 16/255 and 0.502 is 128/255. White therefore
      // gives a Y of about 235, not 255.
      const float Y = 0.257f * r + 0.504f * g + 0.098f * b + 0.0627f;
      const float U = -0.148f * r - 0.291f * g + 0.439f * b + 0.502f;
      const float V = 0.439f * r - 0.368f * g - 0.071f * b + 0.502f;
      ASSERT_NEAR(bitmap->data[y * kW + x], p[3], 1);
      ASSERT_NEAR(bitmap->data[n + y * kW + x], Y * 255, 1.01);
      // Chroma rows are kW / 2 = 32 samples long. Pixel (10, 6) maps to 5 + 3 * 32 = 101.
      const uint32_t chroma = x / 2 + (y / 2) * kW / 2;
      ASSERT_NEAR(bitmap->data[2 * n + chroma], U * 255, 1.01);
      ASSERT_NEAR(bitmap->data[9 * n / 4 + chroma], V * 255, 1.01);
    }
  }
}

TEST_P(SceneFrame, NothingVisibleStillClearsTheTarget) {
  // Fill the target with a stale image first.
  BuildScene();
  ASSERT_EQ(ctx_->BeginFrame(), 0u);
  ASSERT_EQ(ctx_->Update(), 0u);
  ASSERT_EQ(ctx_->Render(), 0u);
  ASSERT_EQ(ctx_->EndFrame(), 0u);
  auto* component = static_cast<MeshComponent*>(entity_->GetComponent(BRX_COMPONENT_MESH));
  ASSERT_NE(component, nullptr);
  // The mesh stays attached and is only hidden. The second frame thus has a camera and a light but
  // nothing to draw, and must still replace the quad left by the first.
  component->GetMesh(0)->SetVisible(false);
  ASSERT_EQ(ctx_->BeginFrame(), 0u);
  ASSERT_EQ(ctx_->Update(), 0u);
  ASSERT_EQ(ctx_->Render(), 0u);
  EXPECT_TRUE(ctx_->GetForwardRenderer()->GetDrawList().empty());
  ASSERT_EQ(ctx_->EndFrame(), 0u);
  std::vector<uint8_t> px = ReadColor();
  float clear[4];
  ClearExpected(clear);
  // A step of 7 does not divide the row length of 64, so the sampled columns shift from row to row
  // and also cover the left half, where the old quad was.
  for (uint32_t k = 0; k < kW * kH; k += 7) {
    for (size_t c = 0; c < 4; ++c) ASSERT_NEAR(px[k * 4 + c] / 255.0f, clear[c], 1.5f / 255) << k;
  }
}

TEST_P(SceneFrame, ResizeRebuildsTheTargetsOnce) {
  BuildScene();
  // Returns void because the ASSERT macros of gtest need that. Each call is one complete frame in
  // the required order.
  auto frame = [&] {
    ASSERT_EQ(ctx_->BeginFrame(), 0u);
    ASSERT_EQ(ctx_->Update(), 0u);
    ASSERT_EQ(ctx_->Render(), 0u);
    ASSERT_EQ(ctx_->EndFrame(), 0u);
  };
  frame();
  ForwardShadingRenderer* r = ctx_->GetForwardRenderer();
  EXPECT_FALSE(r->IsResized());
  // Holding this reference keeps the first texture alive, so its replacement cannot be given the
  // same address and the inequality check below is meaningful.
  const std::shared_ptr<Texture> colour = r->GetColorTexture();
  // The renderer has a colour texture of its own only when tone mapping is on. Without it the
  // pointer is null in all three frames, and the later equality check holds trivially.
  EXPECT_EQ(static_cast<bool>(colour), ToneMapping() != 0);
  // Moving the origin keeps the float targets.
  ctx_->SetViewport(2ull | (2ull << 32), static_cast<uint64_t>(kW - 4) | (static_cast<uint64_t>(kH) << 32));
  frame();
  const std::shared_ptr<Texture> resized = r->GetColorTexture();
  // Goes from origin (2, 2) to (2, 0) with the size still 60 by 32, so the frame must reuse the
  // texture made by the one before.
  ctx_->SetViewport(2ull, static_cast<uint64_t>(kW - 4) | (static_cast<uint64_t>(kH) << 32));
  frame();
  EXPECT_EQ(r->GetColorTexture(), resized);
  EXPECT_FALSE(r->IsResized());
  if (ToneMapping()) {
    EXPECT_NE(resized, colour);
    EXPECT_EQ(resized->GetDesc().width, kW - 4);
  }
}

INSTANTIATE_TEST_SUITE_P(ToneMappingAndSamples, SceneFrame,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1), ::testing::Values(1u, 4u)));

// The light and camera blocks the scene manager writes are read by the
// mesh program as laid out: a directional light seen through the camera.
TEST(ContextFrame, SceneLightsReachTheMeshProgram) {
  auto ctx = MakeContext();
  if (!ctx) BRX_GPU_UNAVAILABLE("no usable GPU device");
  RenderContext* rc = ctx->GetRenderContext();
  constexpr uint32_t W = 32, H = 16;
  TextureDesc desc;
  desc.width = W;
  desc.height = H;
  desc.format = PIXEL_FORMAT_RGBA8_UNORM;
  desc.usage = USAGE_RENDER_TARGET | USAGE_SHADER_READ | USAGE_CPU_READ;
  auto color = rc->CreateTexture(&desc, nullptr, 0);
  // The descriptor is reused for the depth target. Only the colour target asks for CPU reads,
  // since it alone is read back.
  desc.format = PIXEL_FORMAT_D32_FLOAT;
  desc.usage = USAGE_RENDER_TARGET;
  auto depth = rc->CreateTexture(&desc, nullptr, 0);
  auto screen = rc->CreateFrameBuffer();
  screen->SetColorAttachment(0, rc->CreateRenderViewOfLevel(color, 0));
  screen->SetDepthStencilAttachment(rc->CreateRenderView(depth));
  rc->SetScreenFrameBuffer(screen);
  ctx->SetViewport(0, static_cast<uint64_t>(W) | (static_cast<uint64_t>(H) << 32));

  Entity entity(ctx.get(), "scene");
  auto camera = std::make_shared<CameraComponent>(ctx.get());
  const float fov = 1.0f, aspect = static_cast<float>(W) / H;
  camera->SetPerspective(fov, aspect, 0.1f, 100.0f);
  entity.SetComponent(camera);
  auto ambient = std::make_shared<AmbientLightComponent>(ctx.get());
  ambient->color = Color(40, 40, 40, 255);
  entity.SetComponent(ambient);
  auto sun = std::make_shared<DirectionalLightComponent>(ctx.get());
  sun->color = Color(255, 230, 200, 255);
  // The direction is deliberately usable without unit length (about 0.94 here), as the reference
  // below normalises it. It points along +z, away from the camera and onto the side of the quad
  // that the normals face.
  sun->SetDirection(Vec3(0.3f, -0.4f, 0.8f));
  entity.SetComponent(sun);
  auto component = std::make_shared<MeshComponent>(ctx.get());
  auto mesh = rc->CreateMesh();
  const float z = 4.0f;
  const Vertex v[4] = {{{-50, 50, z}, {0, 0}, {0, 0, -1}},
                       {{50, 50, z}, {1, 0}, {0, 0, -1}},
                       {{-50, -50, z}, {0, 1}, {0, 0, -1}},
                       {{50, -50, z}, {1, 1}, {0, 0, -1}}};
  AddQuadBuffers(rc, mesh, v);
  mesh->SetBoundingBox(AABBox(Vec3(-50, -50, z), Vec3(50, 50, z)));
  auto material = std::make_shared<Material>();
  material->albedoFactor[0] = 0.7f;
  material->albedoFactor[1] = 0.5f;
  material->albedoFactor[2] = 0.3f;
  mesh->SetMaterial(material);
  component->GetMeshes().push_back(mesh);
  entity.SetComponent(component);
  ASSERT_EQ(entity.AttachToScene(), 0u);

  ASSERT_EQ(ctx->BeginFrame(), 0u);
  ASSERT_EQ(ctx->Update(), 0u);
  ASSERT_EQ(ctx->Render(), 0u);
  ASSERT_EQ(ctx->EndFrame(), 0u);

  // What the scene wrote, as the shader reads it.
  using LightRec = test_support::LightRecord;
  LightRec lights[6];
  uint8_t block[kLightInfoSize];
  ctx->GetSceneManager()->FillLightBlock(block);
  // Copied out of the byte block instead of cast, since a plain byte array need not be aligned for
  // the record type.
  memcpy(lights, block, sizeof(lights));
  float cameraBlock[24];
  ASSERT_TRUE(ctx->GetSceneManager()->FillCameraBlock(reinterpret_cast<uint8_t*>(cameraBlock)));
  ASSERT_EQ(cameraBlock[0], 0.0f);
  ASSERT_EQ(cameraBlock[2], 0.0f);
  int directional = 0;
  // Adds up booleans, so the sum is the number of directional records. Exactly one must have
  // arrived from the scene.
  for (const LightRec& l : lights) directional += l.type == 1;
  ASSERT_EQ(directional, 1);

  auto bitmap = std::make_shared<BitmapBuffer>();
  ASSERT_EQ(color->Read(bitmap, nullptr), 0u);
  const float t = std::tan(fov * 0.5f);
  const float c[3] = {0.7f, 0.5f, 0.3f};
  for (uint32_t py = 0; py < H; py += 3) {
    for (uint32_t px = 0; px < W; px += 3) {
      SCOPED_TRACE(::testing::Message() << px << "," << py);
      // The point of the z = 4 plane seen through the pixel centre.
      const float nx = (static_cast<float>(px) + 0.5f) / W * 2 - 1, ny = 1 - (static_cast<float>(py) + 0.5f) / H * 2;
      // Inverts the projection. For pixel (0, 0), nx is -0.96875 and ny is 0.9375. With t about
      // 0.546 and aspect 2, the point is near (-4.23, 2.05, 4).
      const float wp[3] = {nx * z * t * aspect, ny * z * t, z};
      // The camera sits at the origin, so the vector from the surface point to the eye is just the
      // negated point.
      float V[3] = {-wp[0], -wp[1], -wp[2]};
      const float vl = std::sqrt(V[0] * V[0] + V[1] * V[1] + V[2] * V[2]);
      for (float& e : V) e /= vl;
      float sum[3] = {0, 0, 0};
      for (const LightRec& l : lights) {
        // A negative type marks an unused slot. Type 0 is ambient and adds albedo times colour
        // without regard to direction.
        if (l.type < 0) continue;
        if (l.type == 0) {
          for (int k = 0; k < 3; ++k) sum[k] += c[k] * l.color[k];
          continue;
        }
        ASSERT_EQ(l.type, 1);
        // The record stores the way the light travels, while shading needs the vector from the
        // surface to the light, hence the sign.
        float L[3] = {-l.direction[0], -l.direction[1], -l.direction[2]};
        const float ll = std::sqrt(L[0] * L[0] + L[1] * L[1] + L[2] * L[2]);
        for (float& e : L) e /= ll;
        float Hv[3] = {L[0] + V[0], L[1] + V[1], L[2] + V[2]};
        const float hl = std::sqrt(Hv[0] * Hv[0] + Hv[1] * Hv[1] + Hv[2] * Hv[2]);
        for (float& e : Hv) e /= hl;
        // The quad's normal is (0, 0, -1), so a dot product with it is the negated z component.
        // Surfaces turned away are cut to zero.
        const float NdotL = std::max(-L[2], 0.0f), NdotH = std::max(-Hv[2], 0.0f);
        // Blinn-Phong with a highlight exponent of 16 at half strength. The highlight is
        // multiplied by the albedo as well, not added as white.
        const float k = NdotL + 0.5f * std::pow(NdotH, 16.0f);
        for (int i = 0; i < 3; ++i) sum[i] += c[i] * l.color[i] * k * l.intensity;
      }
      const uint8_t* p = bitmap->data + py * bitmap->stride + px * 4;
      // The sum can exceed 1 where the highlight is strong and the target saturates, so the
      // reference is capped too. The wider tolerance leaves room for differences in the shader's
      // arithmetic.
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(p[k] / 255.0f, std::min(sum[k], 1.0f), 2.5f / 255) << k;
      ASSERT_EQ(p[3], 255);
    }
  }
}

// With no entity attached, neither renderer has stages after Render. Each call still succeeds, and
// EndFrame advances the counter as for a drawn frame.
TEST(ContextFrame, NoCameraNoSpritesRendersNothingAndCountsTheFrame) {
  auto ctx = MakeContext();
  if (!ctx) BRX_GPU_UNAVAILABLE("no usable GPU device");
  const uint32_t frame = ctx->GetFrameCount();
  ASSERT_EQ(ctx->BeginFrame(), 0u);
  ASSERT_EQ(ctx->Update(), 0u);
  ASSERT_EQ(ctx->Render(), 0u);
  EXPECT_FALSE(ctx->GetForwardRenderer()->HasStages());
  EXPECT_FALSE(ctx->GetSprite2DRenderer()->HasStages());
  ASSERT_EQ(ctx->EndFrame(), 0u);
  EXPECT_EQ(ctx->GetFrameCount(), frame + 1);
}

TEST(ContextFrame, SelectProgramOutsideTheScenePass) {
  auto ctx = MakeContext();
  if (!ctx) BRX_GPU_UNAVAILABLE("no usable GPU device");
  ForwardShadingRenderer* r = ctx->GetForwardRenderer();
  auto mesh = ctx->GetRenderContext()->CreateMesh();
  // An address that is never dereferenced. It differs from null, so the test can tell an output
  // left untouched from one that was cleared.
  TechniqueVariant* sentinel = reinterpret_cast<TechniqueVariant*>(0x1);
  TechniqueVariant* out = sentinel;
  EXPECT_EQ(r->SelectProgram(mesh, nullptr), MakeError(BRX_ERR_INVALID_ARG, src::kEffectForwardShadingRenderer, 33));
  EXPECT_EQ(r->SelectProgram(mesh, &out), MakeError(BRX_ERR_INVALID_SHADER, src::kEffectForwardShadingRenderer, 106));
  EXPECT_EQ(out, sentinel);
  Sprite2DRenderer* s = ctx->GetSprite2DRenderer();
  EXPECT_EQ(s->SelectProgram(nullptr, &out), MakeError(BRX_ERR_NOT_SUPPORT, src::kEffectSprite2dRenderer, 75));
}

// Plays back a fixed list of stage results so that Context::RunRenderer can be tested without a
// GPU or a context. BuildStages adds the same Step once per entry, and each run of Step returns
// the next one.
class ScriptedRenderer : public SceneRenderer {
 public:
  explicit ScriptedRenderer(std::vector<uint32_t> results) : SceneRenderer(nullptr), results_(std::move(results)) {}
  uint32_t BuildStages() override {
    stages_.clear();
    // Rewinds the script for a new run, but leaves calls counting on.
    next_ = 0;
    for (size_t i = 0; i < results_.size(); ++i) AddOwnStage(&ScriptedRenderer::Step);
    return 0;
  }
  int calls = 0;

 private:
  uint32_t Step() {
    ++calls;
    return next_ < results_.size() ? results_[next_++] : uint32_t{RENDERER_FINISHED};
  }
  std::vector<uint32_t> results_;
  size_t next_ = 0;
};

TEST(ContextFrame, StageResultsEndTheFrameOrFailIt) {
  struct Row {
    std::vector<uint32_t> results;
    uint32_t expected;
    int calls;
  };
  const uint32_t kBadStage = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kKernelContext, 282);
  // Bit 1 means continue and bit 2 means finished, which wins when both are set, as in 3. A result
  // with neither bit, such as 0 or 4, fails the frame at once, so {1, 0, 2} stops after two calls.
  const Row rows[] = {
      {{1, 1, 2}, 0, 3},         {{1, 2, 1}, 0, 2},  // stops at the finishing stage
      {{1, 0, 2}, kBadStage, 2},                     // neither continue nor finished: no endless loop
      {{4}, kBadStage, 1},       {{3}, 0, 1},        // the finished bit is set
  };
  for (const Row& row : rows) {
    // A new renderer for each row, so that calls starts from zero.
    ScriptedRenderer r(row.results);
    r.BuildStages();
    EXPECT_EQ(Context::RunRenderer(r), row.expected);
    EXPECT_EQ(r.calls, row.calls);
  }
}

}  // namespace
}  // namespace brx
