// test-links: brx_effect
// One Context frame at 1280 x 720 of a 50k-triangle skinned mesh with 52
// morph targets and 60 joints, physically based lighting with tone mapping,
// read back as RGBA and as alpha plus I420; and the alpha plus I420
// conversion alone, of an sRGB colour target like the avatar renderer's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench/process_usage.h"
#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/pixel_format.h"
#include "tests/support/screen_targets.h"

namespace {

using namespace brx;

constexpr uint32_t kW = 1280, kH = 720;
constexpr uint32_t kGrid = 159;  // 159 x 159 quads = 50562 triangles
constexpr uint32_t kTargets = 52, kJoints = 60;

// One interleaved vertex of 16 four-byte values, 64 bytes. Build fills it by position in an
// aggregate initialiser, so reordering the fields means changing that initialiser too; the
// attribute offsets follow through offsetof.
struct Vertex {
  float pos[3], uv[2], normal[3], weights[4];
  uint32_t joints[4];
};

// Owns what a frame needs. ctx is declared first so that it is destroyed last, after the entity,
// target and converter made with it. Build must succeed before Frame or CentreDrawn is called.
struct Scene {
  std::unique_ptr<Context> ctx;
  std::shared_ptr<Texture> color;
  std::unique_ptr<Entity> entity;
  std::unique_ptr<ColorCvtRGBA2AYUVI420> cvt;
  std::vector<float> morph;

  bool Build(uint32_t samples) {
    ctx = std::make_unique<Context>();
    Context::InitInfo info;
    info.lightMode = 1;
    info.toneMapping = 1;
    info.sampleCount = samples;
    if (ctx->Init(info) != 0) return false;
    RenderContext* rc = ctx->GetRenderContext();
    color = test_support::AttachScreenTargets(ctx.get(), kW, kH).color;

    entity = std::make_unique<Entity>(ctx.get(), "avatar");
    auto camera = std::make_shared<CameraComponent>(ctx.get());
    // The cast keeps the aspect ratio at 1.78; integer division of 1280 by 720 would give 1.
    camera->SetPerspective(0.8f, static_cast<float>(kW) / kH, 0.1f, 100.0f);
    entity->SetComponent(camera);
    entity->SetComponent(std::make_shared<AmbientLightComponent>(ctx.get()));
    auto sun = std::make_shared<DirectionalLightComponent>(ctx.get());
    sun->SetDirection(Vec3(0.3f, -0.4f, 1.0f));
    entity->SetComponent(sun);

    auto skin = std::make_shared<SkeletalMeshComponent>(ctx.get());
    std::vector<std::shared_ptr<SceneComponent>> joints;
    std::vector<Mat4> inverseBind(kJoints);
    // The joints are siblings under the root, not a chain, so the offsets do not add up: joint j
    // is moved by 0.001 * j, at most 0.059.
    for (uint32_t j = 0; j < kJoints; ++j) {
      auto node = std::make_shared<SceneComponent>(ctx.get());
      node->SetTranslation(Vec3(0.001f * static_cast<float>(j), 0, 0));
      entity->GetRoot()->AddChild(node);
      joints.push_back(node);
    }
    skin->SetJoints(joints);
    skin->SetInverseBindMatrices(inverseBind);

    const uint32_t n = kGrid + 1;
    std::vector<Vertex> vertices(n * n);
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        Vertex& v = vertices[y * n + x];
        const float fx = static_cast<float>(x) / kGrid, fy = static_cast<float>(y) / kGrid;
        // x runs from -3 to 3, y from 2 down to -2, and z waves between 4.7 and 5.3; the bounding
        // box below repeats these ranges. The four weights sum to 1, and the modulo keeps the
        // joint indices below kJoints: x = 70, y = 10 gives joints 10, 10, 20 and 10.
        v = Vertex{{(fx - 0.5f) * 6, (0.5f - fy) * 4, 5 + 0.3f * std::sin(fx * 9)},
                   {fx, fy},
                   {0, 0, -1},
                   {0.4f, 0.3f, 0.2f, 0.1f},
                   {x % kJoints, y % kJoints, (x + y) % kJoints, (x * 7) % kJoints}};
      }
    }
    std::vector<uint32_t> indices;
    for (uint32_t y = 0; y < kGrid; ++y) {
      for (uint32_t x = 0; x < kGrid; ++x) {
        const uint32_t i = y * n + x;
        // Two triangles of the same winding share the diagonal from i + 1 to i + n. With n = 160
        // the first quad gives 0, 1, 160 and 160, 1, 161.
        indices.insert(indices.end(), {i, i + 1, i + n, i + n, i + 1, i + n + 1});
      }
    }
    auto mesh = rc->CreateMesh();
    ResourceData vd{vertices.data(), static_cast<uint32_t>(vertices.size() * sizeof(Vertex)), 0};
    auto vb = rc->CreateVertexBuffer(vd.size, 0, &vd);
    ResourceData id{indices.data(), static_cast<uint32_t>(indices.size() * 4), 0};
    mesh->SetIndexBuffer(rc->CreateIndexBuffer(id.size, 0, &id), INDEX_TYPE_UINT32);
    const uint32_t s = sizeof(Vertex);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, pos), s, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, uv), s, VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, normal), s, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_NORMAL, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, weights), s, VERTEX_FORMAT_FLOAT4, VERTEX_SEMANTIC_BLENDWEIGHT, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, joints), s, VERTEX_FORMAT_UINT4, VERTEX_SEMANTIC_BLENDINDEX, 0);
    mesh->SetJointBindingSize(4);
    mesh->SetBoundingBox(AABBox(Vec3(-3, -2, 4.7f), Vec3(3, 2, 5.3f)));
    // Four floats per vertex and target, 25600 * 52 * 4 = 5324800 in all. Just the third of each
    // four is set: element e gets 0.01 * (e % 52), so 0 to 0.51.
    morph.assign(static_cast<size_t>(n) * n * kTargets * 4, 0.0f);
    for (size_t k = 0; k < morph.size(); k += 4) morph[k + 2] = 0.01f * static_cast<float>((k / 4) % kTargets);
    MorphTargetResource& res = mesh->GetMorphTargetResource();
    res.morphType = 1;
    res.weights.assign(kTargets, 0.5f);
    res.targetNames.assign(kTargets, "t");
    // A bare pointer into morph, which is a member so that it outlives Build. Resizing morph later
    // would leave this pointer dangling.
    res.streamData = morph.data();
    res.streamByteSize = static_cast<uint32_t>(morph.size() * 4);
    auto material = std::make_shared<Material>();
    material->metallicFactor = 0.2f;
    material->roughnessFactor = 0.6f;
    mesh->SetMaterial(material);
    skin->GetMeshes().push_back(mesh);
    entity->SetComponent(skin);
    if (entity->AttachToScene() != 0) return false;
    cvt = std::make_unique<ColorCvtRGBA2AYUVI420>(ctx.get());
    return cvt->Init(true) == 0;
  }

  // The mesh covers the centre of the view; the clear colour has alpha 0.
  bool CentreDrawn() {
    auto bitmap = std::make_shared<BitmapBuffer>();
    if (color->Read(bitmap, nullptr) != 0 || !bitmap->data) return false;
    // Alpha is byte 3 of the pixel at column 640 of row 360. Rows are stepped by the bitmap's own
    // stride, not by an assumed kW * 4.
    return bitmap->data[(kH / 2) * bitmap->stride + (kW / 2) * 4 + 3] == 255;
  }

  // Nonzero codes mean failure, and the chain stops at the first one. The conversion goes between
  // Render, which fills color, and EndFrame; the read-back follows EndFrame. The read-back and its
  // newly allocated bitmap are part of the measured time.
  bool Frame(bool ai420) {
    if (ctx->BeginFrame() || ctx->Update() || ctx->Render()) return false;
    if (ai420 && cvt->Convert(color, nullptr, true)) return false;
    if (ctx->EndFrame()) return false;
    auto bitmap = std::make_shared<BitmapBuffer>();
    return (ai420 ? cvt->ReadBack(bitmap, nullptr) : color->Read(bitmap, nullptr)) == 0;
  }
};

void RunFrames(benchmark::State& state, bool ai420) {
  Scene scene;
  // The order matters, as Frame uses what Build made. This first frame runs before the timed loop,
  // so one-time setup it triggers is not counted, and it gives CentreDrawn a picture to test.
  if (!scene.Build(static_cast<uint32_t>(state.range(0))) || !scene.Frame(ai420)) {
    state.SkipWithError("no usable GPU device or the frame failed");
    return;
  }
  // Without this check, frames that draw nothing would still report a time.
  if (!scene.CentreDrawn()) {
    state.SkipWithError("the mesh was not drawn");
    return;
  }
  for (auto _ : state) {
    if (!scene.Frame(ai420)) {
      state.SkipWithError("frame failed");
      break;
    }
  }
}

void BM_ContextFrameRgba(benchmark::State& state) { RunFrames(state, false); }
void BM_ContextFrameAlphaI420(benchmark::State& state) { RunFrames(state, true); }

// Argument: MSAA sample count of the 3D pass (the avatar renderer asks for 4).
BENCHMARK(BM_ContextFrameRgba)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContextFrameAlphaI420)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame that only converts a width x height sRGB target to alpha plus
// I420 and reads the planes back. cpu_ms: the whole process's CPU time per
// frame (the driver's threads too).
void BM_ConvertAlphaI420(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  Context ctx;
  if (ctx.Init(Context::InitInfo()) != 0) {
    state.SkipWithError("no usable GPU device");
    return;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  // A fixed, uneven pattern, the same on each run: bits 24 to 31 of the product, so i = 1 gives
  // 158 and i = 2 gives 60.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  TextureDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = PIXEL_FORMAT_RGBA8_UNORM_SRGB;
  desc.usage = USAGE_SHADER_READ | USAGE_RENDER_TARGET;
  // For a texture the second field is the bytes of one row and the third those of the whole image:
  // 5120 and 3686400 at 1280 x 720.
  ResourceData rd{pixels.data(), w * 4, w * 4 * h};
  auto source = ctx.GetRenderContext()->CreateTexture(&desc, &rd, 1);
  ColorCvtRGBA2AYUVI420 cvt(&ctx);
  auto bitmap = std::make_shared<BitmapBuffer>();
  // There is no Update or Render here, so the conversion is the only work between BeginFrame and
  // EndFrame. One bitmap serves all frames, unlike in Scene::Frame.
  auto frame = [&] {
    return ctx.BeginFrame() == 0 && cvt.Convert(source, nullptr, true) == 0 && ctx.EndFrame() == 0 &&
           cvt.ReadBack(bitmap, nullptr) == 0;
  };
  // Evaluated left to right: the texture must exist and the converter be initialised before the
  // first, untimed frame.
  if (!source || cvt.Init(true) != 0 || !frame()) {
    state.SkipWithError("the conversion failed");
    return;
  }
  const brx::bench::Usage before = brx::bench::ProcessUsage();
  for (auto _ : state) {
    if (!frame()) {
      state.SkipWithError("the conversion failed");
      break;
    }
  }
  const brx::bench::Usage after = brx::bench::ProcessUsage();
  state.counters["cpu_ms"] = (after.cpuMs - before.cpuMs) / static_cast<double>(state.iterations());
}
// Each pair is width and height, read as range(0) and range(1). Both are even, so the half-size
// I420 chroma planes come out whole: 640 x 360 gives 320 x 180.
BENCHMARK(BM_ConvertAlphaI420)
    ->Args({1280, 720})
    ->Args({640, 360})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
