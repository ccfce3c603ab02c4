// test-links: brx_importer brx_effect brx_scene
// test-labels: gpu
// Loaded glTF primitives drawn by the engine context: every primitive the
// loader keeps is drawn, whatever its mode and whatever an earlier primitive
// decided about a shared material, and a draw that fails leaves out only its
// own mesh and is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/camera_component.h"
#include "engine/components/light_component.h"
#include "engine/components/mesh_component.h"
#include "engine/effect/forward_shading_renderer.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/scene_manager/scene_manager.h"
#include "engine/util/error_code.h"
#include "tests/effect/effect_gpu_fixture.h"
#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

constexpr uint32_t kSize = 16;

// Lit by one white ambient light, a surface shows its base colour factor.
constexpr float kShared[3] = {0.2f, 0.4f, 0.6f};
constexpr float kPlain[3] = {0.7f, 0.5f, 0.3f};

// The model node maps model (x, y) to clip (-x / 2, y / 2): mirrored and
// scaled, under a camera with identity view and projection.
float ModelX(float clipX) { return -2.0f * clipX; }
float ModelY(float clipY) { return 2.0f * clipY; }
float PixelX(uint32_t c) { return -1.0f + (float(c) + 0.5f) / 8.0f; }
float PixelY(uint32_t r) { return 1.0f - (float(r) + 0.5f) / 8.0f; }

class GltfDrawGpu : public testing::EffectGpuTest {
 protected:
  void SetUp() override {
    EffectGpuTest::SetUp();
    if (!rc_) return;
    color_ = MakeTarget(kSize, kSize, PIXEL_FORMAT_RGBA32_FLOAT);
    auto depth = MakeTexture(kSize, kSize, PIXEL_FORMAT_D32_FLOAT, nullptr, USAGE_RENDER_TARGET);
    rc_->SetScreenFrameBuffer(MakeFrameBuffer(color_, depth));
    context_->SetViewport(0, static_cast<uint64_t>(kSize) | (static_cast<uint64_t>(kSize) << 32));
    camera_ = std::make_shared<CameraComponent>(context_.get());
    camera_->SetProjectionMatrix(Mat4());
    light_ = std::make_shared<AmbientLightComponent>(context_.get());
    Scene()->AddChild(camera_);
    Scene()->AddChild(light_);
  }
  void TearDown() override {
    if (rc_) {
      for (const auto& node : attached_) Scene()->RemoveChild(node);
      Scene()->RemoveChild(camera_);
      Scene()->RemoveChild(light_);
    }
    attached_.clear();
    EffectGpuTest::TearDown();
  }

  const std::shared_ptr<SceneComponent>& Scene() { return context_->GetSceneManager()->GetRoot(); }

  void Attach(const std::shared_ptr<SceneComponent>& node) {
    Scene()->AddChild(node);
    attached_.push_back(node);
  }

  // One frame; the colour target as RGBA floats.
  std::vector<float> Frame(uint32_t* drawError) {
    EXPECT_EQ(context_->BeginFrame(), 0u);
    EXPECT_EQ(context_->Update(), 0u);
    EXPECT_EQ(context_->Render(), 0u);
    *drawError = context_->GetDrawError();
    EXPECT_EQ(rc_->SynchronizeTexture(color_), 0u);
    EXPECT_EQ(context_->EndFrame(), 0u);
    return ReadFloats(color_);
  }

  static const float* At(const std::vector<float>& px, uint32_t c, uint32_t r) { return &px[(r * kSize + c) * 4]; }

  static void ExpectColour(const std::vector<float>& px, uint32_t c, uint32_t r, const float* rgb) {
    const float* p = At(px, c, r);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], rgb ? rgb[i] : 0.0f, 3e-3f) << c << "," << r << " channel " << i;
    EXPECT_NEAR(p[3], rgb ? 1.0f : 0.0f, 3e-3f) << c << "," << r << " alpha";
  }

  std::shared_ptr<Texture> color_;
  std::shared_ptr<CameraComponent> camera_;
  std::shared_ptr<AmbientLightComponent> light_;
  std::vector<std::shared_ptr<SceneComponent>> attached_;
};

// In clip space (pixel (c, r) has its centre at x = -1 + (c + 0.5) / 8,
// y = 1 - (r + 0.5) / 8):
// - a quad with TANGENT over pixels 0-3 of rows 0-3 and a quad without over
//   pixels 4-7, both of the normal-mapped material (the first loads it);
// - a TRIANGLE_FAN quad over pixels 8-11 of rows 0-3;
// - an indexed LINE_LOOP through the centres of pixels (1, 9), (6, 9),
//   (6, 14), (1, 14);
// - POINTS at the centres of pixels (10, 10), (12, 12) and (14, 9).
std::string PrimitivesModel() {
  test::ModelBuilder b;
  auto vec3s = [&](const std::vector<std::pair<float, float>>& clip) {
    std::vector<float> v;
    float lo[2] = {1e9f, 1e9f}, hi[2] = {-1e9f, -1e9f};
    for (const auto& [x, y] : clip) {
      const float m[2] = {ModelX(x), ModelY(y)};
      for (int i = 0; i < 2; ++i) {
        lo[i] = std::min(lo[i], m[i]);
        hi[i] = std::max(hi[i], m[i]);
      }
      v.insert(v.end(), {m[0], m[1], 0.5f});
    }
    return b.Floats(v, "VEC3", 3,
                    ",\"min\":[" + std::to_string(lo[0]) + "," + std::to_string(lo[1]) + ",0.5],\"max\":[" +
                        std::to_string(hi[0]) + "," + std::to_string(hi[1]) + ",0.5]");
  };
  auto quad = [&](float x0, float x1, float y0, float y1) { return vec3s({{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}); };
  const uint32_t withTangents = quad(-1.0f, -0.5f, 0.5f, 1.0f);
  const uint32_t tangents = b.Floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4", 4);
  const uint32_t without = quad(-0.5f, 0.0f, 0.5f, 1.0f);
  const uint32_t quadIndices = b.Add(std::vector<uint16_t>{0, 1, 2, 2, 1, 3}, gltf::kUnsignedShort, 6, "SCALAR");
  const uint32_t fan = vec3s({{0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 1.0f}, {0.0f, 1.0f}});
  const uint32_t loop =
      vec3s({{PixelX(6), PixelY(9)}, {PixelX(1), PixelY(14)}, {PixelX(1), PixelY(9)}, {PixelX(6), PixelY(14)}});
  const uint32_t loopIndices = b.Add(std::vector<uint16_t>{2, 0, 3, 1}, gltf::kUnsignedShort, 4, "SCALAR");
  const uint32_t points = vec3s({{PixelX(10), PixelY(10)}, {PixelX(12), PixelY(12)}, {PixelX(14), PixelY(9)}});
  const test::Bytes png = test::SeedImage("rgba8.png");
  const uint32_t pngView = b.View(b.AddBytes(png), png.size());

  auto n = [](uint32_t i) { return std::to_string(i); };
  const std::string primitives =
      "{\"attributes\":{\"POSITION\":" + n(withTangents) + ",\"TANGENT\":" + n(tangents) +
      "},\"indices\":" + n(quadIndices) + ",\"material\":0}," + "{\"attributes\":{\"POSITION\":" + n(without) +
      "},\"indices\":" + n(quadIndices) + ",\"material\":0}," + "{\"attributes\":{\"POSITION\":" + n(fan) +
      "},\"mode\":6,\"material\":1}," + "{\"attributes\":{\"POSITION\":" + n(loop) + "},\"indices\":" + n(loopIndices) +
      ",\"mode\":2,\"material\":1}," + "{\"attributes\":{\"POSITION\":" + n(points) + "},\"mode\":0,\"material\":1}";
  const std::string body =
      "\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
      "\"nodes\":[{\"mesh\":0,\"scale\":[-0.5,0.5,1]}],\"meshes\":[{\"primitives\":[" +
      primitives +
      "]}],"
      "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.2,0.4,0.6,1]},\"doubleSided\":true,"
      "\"normalTexture\":{\"index\":0}},"
      "{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.7,0.5,0.3,1]},\"doubleSided\":true}],"
      "\"textures\":[{\"source\":0}],\"images\":[{\"bufferView\":" +
      n(pngView) + ",\"mimeType\":\"image/png\"}]";
  return b.Json(body);
}

TEST_F(GltfDrawGpu, EveryPrimitiveIsDrawnWhateverItsModeOrItsTangents) {
  test::TempDir dir;
  test::WriteText(dir.File("primitives.gltf"), PrimitivesModel());
  glTF2_Loader loader(context_.get());
  std::shared_ptr<SceneComponent> root;
  std::vector<std::shared_ptr<AnimationComponent>> animations;
  ASSERT_EQ(loader.LoadSceneFromFile(dir.File("primitives.gltf"), root, animations), 0u);
  ASSERT_TRUE(root);
  Attach(root);

  uint32_t drawError = 0xFFFFFFFFu;
  const std::vector<float> px = Frame(&drawError);
  ASSERT_EQ(px.size(), kSize * kSize * 4u);
  EXPECT_EQ(drawError, 0u) << std::hex << drawError;

  for (uint32_t r = 0; r < 4; ++r) {
    for (uint32_t c = 0; c < 12; ++c) ExpectColour(px, c, r, c < 8 ? kShared : kPlain);
    for (uint32_t c = 12; c < kSize; ++c) ExpectColour(px, c, r, nullptr);
  }
  // The loop: the middle of every side, the closing one (left) included;
  // nothing inside.
  for (const auto& [c, r] : {std::pair{3u, 9u}, {6u, 11u}, {3u, 14u}, {1u, 11u}}) ExpectColour(px, c, r, kPlain);
  for (const auto& [c, r] : {std::pair{4u, 10u}, {3u, 12u}, {4u, 12u}, {3u, 11u}}) ExpectColour(px, c, r, nullptr);
  // The points: one pixel each.
  for (uint32_t r = 4; r < kSize; ++r) {
    for (uint32_t c = 8; c < kSize; ++c) {
      const bool point = (c == 10 && r == 10) || (c == 12 && r == 12) || (c == 14 && r == 9);
      ExpectColour(px, c, r, point ? kPlain : nullptr);
    }
  }
}

// A mesh whose vertex buffer cannot be made fails its draw: the frame still
// draws the other mesh and reports the failed draw's code.
TEST_F(GltfDrawGpu, AFailedDrawLeavesOutItsMeshOnlyAndIsReported) {
  auto component = std::make_shared<MeshComponent>(context_.get());
  for (int i = 0; i < 2; ++i) {
    std::vector<testing::SkinnedVertex> v(4);
    const float xs[4] = {-1, 0, -1, 0}, ys[4] = {1, 1, -1, -1};
    for (size_t k = 0; k < 4; ++k) {
      v[k] = testing::SkinnedVertex{};
      v[k].pos[0] = xs[k] + float(i);
      v[k].pos[1] = ys[k];
      v[k].pos[2] = 0.5f;
      v[k].normal[2] = -1;
    }
    std::shared_ptr<Mesh> mesh = MakeQuadMesh(v);
    auto material = std::make_shared<Material>();
    std::copy(kPlain, kPlain + 3, material->albedoFactor);
    material->doubleSided = 1;
    mesh->SetMaterial(material);
    component->GetMeshes().push_back(mesh);
  }
  // The first mesh's stream loses its buffer, as when its creation failed.
  component->GetMesh(0)->GetVertexStreams()[0].buffer.reset();
  Attach(component);

  uint32_t drawError = 0;
  const std::vector<float> px = Frame(&drawError);
  EXPECT_EQ(drawError, MakeError(BRX_ERR_INVALID_DATA, src::kMetalMesh, 190)) << std::hex << drawError;
  for (uint32_t r = 0; r < kSize; r += 3) {
    for (uint32_t c = 0; c < kSize; ++c) ExpectColour(px, c, r, c < kSize / 2 ? nullptr : kPlain);
  }
}

}  // namespace
}  // namespace brx
