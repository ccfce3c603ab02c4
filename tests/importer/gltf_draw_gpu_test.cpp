// test-links: brx_importer brx_effect brx_scene
// test-labels: gpu
// Loaded glTF primitives drawn by the engine context: every primitive the
// loader keeps is drawn, whatever its mode and whatever an earlier primitive
// decided about a shared material, a draw that fails leaves out only its
// own mesh and is reported, and an image packing occlusion, roughness and
// metal is shaded from its three channels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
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
#include "tests/support/shading_formula.h"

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

  // The scene of the glTF text, loaded from a file and attached; null when
  // it does not load.
  std::shared_ptr<SceneComponent> LoadAndAttach(const std::string& gltf) {
    test::TempDir dir;
    test::WriteText(dir.File("model.gltf"), gltf);
    glTF2_Loader loader(context_.get());
    std::shared_ptr<SceneComponent> root;
    std::vector<std::shared_ptr<AnimationComponent>> animations;
    EXPECT_EQ(loader.LoadSceneFromFile(dir.File("model.gltf"), root, animations), 0u);
    if (root) Attach(root);
    return root;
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

  // One frame in the physically based mode under the ambient light
  // 0x405060 and a directional light; the target's RGBA floats, and the
  // light records and camera position as the program reads them.
  struct LitFrame {
    std::vector<float> px;
    test_support::LightRec lights[6];
    test_support::V3 cam;
  };
  void DrawLit(LitFrame* out) {
    context_->SetLightMode(1);
    light_->color = Color(0xFF405060u);
    auto sun = std::make_shared<DirectionalLightComponent>(context_.get());
    sun->SetDirection(Vec3(0.3f, -0.4f, 0.85f));
    sun->SetIntensity(0, 1.5f);
    Attach(sun);
    uint32_t drawError = 0xFFFFFFFFu;
    out->px = Frame(&drawError);
    ASSERT_EQ(out->px.size(), kSize * kSize * 4u);
    EXPECT_EQ(drawError, 0u) << std::hex << drawError;
    uint8_t lightBlock[kLightInfoSize];
    context_->GetSceneManager()->FillLightBlock(lightBlock);
    std::memcpy(out->lights, lightBlock, sizeof(out->lights));
    uint8_t cameraBlock[kCameraInfoSize];
    ASSERT_TRUE(context_->GetSceneManager()->FillCameraBlock(cameraBlock));
    std::memcpy(&out->cam, cameraBlock, sizeof(out->cam));
  }

  // See the definitions below the tests' helpers.
  void DrawOrmQuad(float strength);
  void DrawTwoSidedQuads(bool doubleSided, bool normalImage, bool mirrored = true, bool mirroredView = false);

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
  ASSERT_TRUE(LoadAndAttach(PrimitivesModel()));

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

// A 1 x 1 RGBA PNG of the given pixel.
test::Bytes OnePixelPng(const uint8_t rgba[4]) {
  test::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const test::Bytes& data) {
    const auto length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(length >> shift));
    test::Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    const auto crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
  };
  chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  const uint8_t row[5] = {0, rgba[0], rgba[1], rgba[2], rgba[3]};
  uLongf size = compressBound(sizeof(row));
  test::Bytes packed(size);
  EXPECT_EQ(compress(packed.data(), &size, row, sizeof(row)), Z_OK);
  packed.resize(size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

// The quad's node, which maps model m to world linear * m + offset: rotated
// about a slanted axis and scaled unevenly (mirrored by a negative scale).
struct NodeTransform {
  float rotation[4];  // glTF quaternion x, y, z, w
  float scale[3];
  float offset[3];
  // Rows of R * diag(scale) and of R * diag(1 / scale).
  float linear[3][3], inverseTranspose[3][3];
};

NodeTransform MakeNodeTransform(float sx = 0.7f, float sy = 0.45f, float sz = 1.3f, float oz = 0.5f) {
  NodeTransform t{};
  const float axis[3] = {0.6f, 0.7f, 0.3f};
  const float len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const float half = 0.35f;  // radians
  for (int i = 0; i < 3; ++i) t.rotation[i] = axis[i] / len * std::sin(half);
  t.rotation[3] = std::cos(half);
  const float s[3] = {sx, sy, sz}, o[3] = {0.05f, -0.08f, oz};
  std::copy(s, s + 3, t.scale);
  std::copy(o, o + 3, t.offset);
  const float x = t.rotation[0], y = t.rotation[1], z = t.rotation[2], w = t.rotation[3];
  const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                         {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                         {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      t.linear[i][j] = r[i][j] * s[j];
      t.inverseTranspose[i][j] = r[i][j] / s[j];
    }
  }
  return t;
}

// The glTF node of mesh 0 under the transform.
std::string NodeJson(const NodeTransform& t) {
  auto list = [](const float* v, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(v[i]);
    return text;
  };
  return "{\"mesh\":0,\"rotation\":[" + list(t.rotation, 4) + "],\"scale\":[" + list(t.scale, 3) +
         "],\"translation\":[" + list(t.offset, 3) + "]}";
}

// One material whose occlusion and metallic-roughness textures are one
// image (occlusion in red, roughness in green, metal in blue), on a quad in
// the model's z = 0 plane with a normal bent away from the plane's, lit in
// the physically based mode by an ambient and a directional light. Both
// slots get one texture object, and every covered pixel is the formula's
// value for the image's three channels, the occlusion applied with the
// occlusion texture's "strength" (below 0: the member is left out, 1).
void GltfDrawGpu::DrawOrmQuad(float strength) {
  const uint8_t orm[4] = {90, 170, 120, 255};
  const test_support::V3 normal = test_support::Norm({0.25f, -0.15f, -1.0f});
  const NodeTransform node = MakeNodeTransform();

  test::ModelBuilder b;
  const uint32_t positions =
      b.Floats({-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0}, "VEC3", 3, ",\"min\":[-1,-1,0],\"max\":[1,1,0]");
  std::vector<float> normals;
  for (int i = 0; i < 4; ++i) normals.insert(normals.end(), {normal.x, normal.y, normal.z});
  const uint32_t normalAccessor = b.Floats(normals, "VEC3", 3);
  const uint32_t uvs = b.Floats({0, 1, 1, 1, 0, 0, 1, 0}, "VEC2", 2);
  // Wound to face -z, the side the camera sees, as the normal does.
  const uint32_t indices = b.Add(std::vector<uint16_t>{0, 2, 1, 2, 3, 1}, gltf::kUnsignedShort, 6, "SCALAR");
  const test::Bytes png = OnePixelPng(orm);
  const uint32_t pngView = b.View(b.AddBytes(png), png.size());
  auto n = [](uint32_t i) { return std::to_string(i); };
  const std::string body =
      "\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[" + NodeJson(node) +
      "],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + n(positions) +
      ",\"NORMAL\":" + n(normalAccessor) + ",\"TEXCOORD_0\":" + n(uvs) + "},\"indices\":" + n(indices) +
      ",\"material\":0}]}],"
      "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.8,0.6,0.5,1],\"metallicFactor\":0.9,"
      "\"roughnessFactor\":0.7,\"metallicRoughnessTexture\":{\"index\":0}},\"occlusionTexture\":{\"index\":0" +
      (strength >= 0.0f ? ",\"strength\":" + std::to_string(strength) : std::string()) +
      "},"
      "\"doubleSided\":true}],"
      "\"textures\":[{\"source\":0}],\"images\":[{\"bufferView\":" +
      n(pngView) + ",\"mimeType\":\"image/png\"}]";
  const std::shared_ptr<SceneComponent> root = LoadAndAttach(b.Json(body));
  ASSERT_TRUE(root);
  LitFrame frame;
  DrawLit(&frame);
  if (HasFatalFailure()) return;
  const std::vector<float>& px = frame.px;

  // The one material of the one mesh.
  std::shared_ptr<Material> material;
  std::function<void(const std::shared_ptr<SceneComponent>&)> find = [&](const std::shared_ptr<SceneComponent>& c) {
    if (auto mesh = std::dynamic_pointer_cast<MeshComponent>(c)) {
      if (!mesh->GetMeshes().empty()) material = mesh->GetMesh(0)->GetMaterial();
    }
    for (const auto& child : c->GetChildren()) find(child);
  };
  find(root);
  ASSERT_TRUE(material);
  ASSERT_TRUE(material->textures[MaterialResource::kOcclusion]);
  EXPECT_EQ(material->textures[MaterialResource::kOcclusion], material->textures[MaterialResource::kMetallicRoughness]);

  const float(*A)[3] = node.linear;
  const float det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
  test_support::V3 N{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const float v = node.inverseTranspose[i][0] * normal.x + node.inverseTranspose[i][1] * normal.y +
                    node.inverseTranspose[i][2] * normal.z;
    (i == 0 ? N.x : i == 1 ? N.y : N.z) = v;
  }
  N = test_support::Norm(N);
  const float occlusionStrength = strength >= 0.0f ? strength : 1.0f;
  const test_support::Surface surface{{0.8f, 0.6f, 0.5f},
                                      1.0f + occlusionStrength * (orm[0] / 255.0f - 1.0f),
                                      0.9f * static_cast<float>(orm[2]) / 255.0f,
                                      0.7f * static_cast<float>(orm[1]) / 255.0f};
  uint32_t inside = 0, outside = 0;
  for (uint32_t r = 0; r < kSize; ++r) {
    for (uint32_t c = 0; c < kSize; ++c) {
      // The model point under the pixel centre, from the node's x and y rows.
      const float dx = PixelX(c) - node.offset[0], dy = PixelY(r) - node.offset[1];
      const float mx = (A[1][1] * dx - A[0][1] * dy) / det, my = (A[0][0] * dy - A[1][0] * dx) / det;
      const float edge = std::max(std::fabs(mx), std::fabs(my));
      if (edge > 0.85f && edge < 1.15f) continue;  // the edges are left out
      if (edge >= 1.15f) {
        ++outside;
        ExpectColour(px, c, r, nullptr);
        continue;
      }
      ++inside;
      const test_support::V3 world{PixelX(c), PixelY(r), node.offset[2] + A[2][0] * mx + A[2][1] * my};
      ASSERT_GT(world.z, 0.0f);
      ASSERT_LT(world.z, 1.0f);
      const test_support::V3 e = test_support::ShadeCpu(1, N, world, frame.cam, surface, frame.lights);
      const float* p = At(px, c, r);
      const float expected[4] = {e.x, e.y, e.z, 1.0f};
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(p[i], expected[i], 3e-3f + std::fabs(expected[i]) * 2e-3f) << c << "," << r << " channel " << i;
      }
    }
  }
  EXPECT_GT(inside, 20u);
  EXPECT_GT(outside, 20u);
}

// A mesh of one quad per material, material i over the clip rectangle
// [-1 + i / 2, -0.5 + i / 2] x [-0.5, 0.5] (pixels 4i to 4i + 3 of rows 4 to
// 11) at depth 0.5, under the node of scale (-0.5, 0.5, 1); texture k is a
// 1 x 1 image of texels[k].
std::string ClipQuadsModel(const std::vector<std::string>& materials,
                           const std::vector<std::array<uint8_t, 4>>& texels) {
  test::ModelBuilder b;
  auto n = [](uint32_t i) { return std::to_string(i); };
  const uint32_t indices = b.Add(std::vector<uint16_t>{0, 1, 2, 2, 1, 3}, gltf::kUnsignedShort, 6, "SCALAR");
  std::string primitives;
  for (uint32_t m = 0; m < materials.size(); ++m) {
    const float x0 = -1.0f + 0.5f * float(m), x1 = x0 + 0.5f, y0 = -0.5f, y1 = 0.5f;
    std::vector<float> v;
    for (const auto& [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
      v.insert(v.end(), {ModelX(x), ModelY(y), 0.5f});
    }
    const float lo[2] = {std::min(ModelX(x0), ModelX(x1)), ModelY(y0)};
    const float hi[2] = {std::max(ModelX(x0), ModelX(x1)), ModelY(y1)};
    const uint32_t positions = b.Floats(v, "VEC3", 3,
                                        ",\"min\":[" + std::to_string(lo[0]) + "," + std::to_string(lo[1]) +
                                            ",0.5],\"max\":[" + std::to_string(hi[0]) + "," + std::to_string(hi[1]) +
                                            ",0.5]");
    primitives += (m ? "," : "") + std::string("{\"attributes\":{\"POSITION\":") + n(positions) +
                  "},\"indices\":" + n(indices) + ",\"material\":" + n(m) + "}";
  }
  std::string textures, images;
  for (uint32_t k = 0; k < texels.size(); ++k) {
    const test::Bytes png = OnePixelPng(texels[k].data());
    const uint32_t view = b.View(b.AddBytes(png), png.size());
    textures += (k ? "," : "") + std::string("{\"source\":") + n(k) + "}";
    images += (k ? "," : "") + std::string("{\"bufferView\":") + n(view) + ",\"mimeType\":\"image/png\"}";
  }
  std::string body =
      "\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
      "\"nodes\":[{\"mesh\":0,\"scale\":[-0.5,0.5,1]}],\"meshes\":[{\"primitives\":[" +
      primitives + "]}],\"materials\":[";
  for (size_t m = 0; m < materials.size(); ++m) body += (m ? "," : "") + materials[m];
  body += "]";
  if (!texels.empty()) body += ",\"textures\":[" + textures + "],\"images\":[" + images + "]";
  return b.Json(body);
}

// A masked material's alpha is its base colour factor's alpha times its
// texture's: with a cutoff of 0.5, 0.5 x 0.8 is cut and 0.8 x 0.7 is kept,
// and so are fragments of a cutoff of 0 whatever their alpha; a factor of 0
// cuts a texel of 0.8.
TEST_F(GltfDrawGpu, MaskedAlphaIsTheFactorTimesTheTexture) {
  auto material = [](const char* factor, uint32_t texture, const char* cutoff) {
    return std::string("{\"pbrMetallicRoughness\":{\"baseColorFactor\":[") + factor +
           "],\"baseColorTexture\":{\"index\":" + std::to_string(texture) + "}},\"alphaMode\":\"MASK\"" + cutoff +
           ",\"doubleSided\":true}";
  };
  ASSERT_TRUE(LoadAndAttach(
      ClipQuadsModel({material("0.2,0.4,0.6,0.5", 0, ""), material("0.7,0.5,0.3,0.8", 1, ",\"alphaCutoff\":0.5"),
                      material("0.7,0.5,0.3,0", 0, ",\"alphaCutoff\":0"), material("0.7,0.5,0.3,0", 0, "")},
                     {{255, 255, 255, 204}, {255, 255, 255, 179}})));

  uint32_t drawError = 0xFFFFFFFFu;
  const std::vector<float> px = Frame(&drawError);
  ASSERT_EQ(px.size(), kSize * kSize * 4u);
  EXPECT_EQ(drawError, 0u) << std::hex << drawError;
  for (uint32_t r = 5; r < 11; ++r) {
    for (uint32_t c = 0; c < kSize; ++c) ExpectColour(px, c, r, c >= 4 && c < 12 ? kPlain : nullptr);
  }
}

// A blended material's alpha is its base colour factor's alpha times its
// texture's (0.5 x 0.8 and 1 x 0.7); untextured, the factor's (0.6). Drawn
// over the cleared target with source-over blending, a pixel is the colour
// times that alpha, and its alpha that alpha.
TEST_F(GltfDrawGpu, BlendedAlphaIsTheFactorTimesTheTexture) {
  context_->SetPerMaterialPipeline(true);
  auto material = [](const char* factor, const char* texture) {
    return std::string("{\"pbrMetallicRoughness\":{\"baseColorFactor\":[") + factor + "]" + texture +
           "},\"alphaMode\":\"BLEND\",\"doubleSided\":true}";
  };
  ASSERT_TRUE(LoadAndAttach(ClipQuadsModel(
      {material("0.2,0.4,0.6,0.5", ",\"baseColorTexture\":{\"index\":0}"),
       material("0.7,0.5,0.3,1", ",\"baseColorTexture\":{\"index\":1}"), material("0.7,0.5,0.3,0.6", "")},
      {{255, 255, 255, 204}, {255, 255, 255, 179}})));

  uint32_t drawError = 0xFFFFFFFFu;
  const std::vector<float> px = Frame(&drawError);
  ASSERT_EQ(px.size(), kSize * kSize * 4u);
  EXPECT_EQ(drawError, 0u) << std::hex << drawError;
  const float alphas[3] = {0.5f * 204.0f / 255.0f, 179.0f / 255.0f, 0.6f};
  for (uint32_t r = 5; r < 11; ++r) {
    for (uint32_t c = 0; c < kSize; ++c) {
      const float* p = At(px, c, r);
      const uint32_t quad = c / 4;
      const float a = quad < 3 ? alphas[quad] : 0.0f;
      const float* rgb = quad == 0 ? kShared : kPlain;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], rgb[i] * a, 3e-3f) << c << "," << r << " channel " << i;
      EXPECT_NEAR(p[3], a, 3e-3f) << c << "," << r << " alpha";
    }
  }
}

// Two quads of one mirrored (or not), rotated and unevenly scaled node side by side
// in the model's z = 0 plane, the left one wound to face the model's +z and
// the right one -z, each with its own normal bent away from the plane's; so
// the viewer (looking down +z) sees one from its front and the
// other from its back. A double-sided material lights a back face with its
// normal reversed (with a normal image, the normal the image makes); a
// single-sided one draws front faces only. Lit in the physically based mode
// by an ambient and a directional light, every covered pixel is the
// formula's value. With `mirroredView` the camera hangs, turned about z,
// under a parent scaled by -1 in y, so that the picture is mirrored across
// a slanted line; the viewer stays where it was.
void GltfDrawGpu::DrawTwoSidedQuads(bool doubleSided, bool normalImage, bool mirrored, bool mirroredView) {
  const test_support::V3 normals[2] = {test_support::Norm({0.25f, -0.15f, 1.0f}),
                                       test_support::Norm({-0.2f, 0.3f, -1.0f})};
  const uint8_t texel[4] = {150, 100, 220, 255};
  const NodeTransform node = MakeNodeTransform(mirrored ? -0.85f : 0.85f, 0.6f, 1.3f);

  test::ModelBuilder b;
  const uint32_t left =
      b.Floats({-1, -1, 0, 0, -1, 0, -1, 1, 0, 0, 1, 0}, "VEC3", 3, ",\"min\":[-1,-1,0],\"max\":[0,1,0]");
  const uint32_t right =
      b.Floats({0, -1, 0, 1, -1, 0, 0, 1, 0, 1, 1, 0}, "VEC3", 3, ",\"min\":[0,-1,0],\"max\":[1,1,0]");
  uint32_t normalAccessors[2];
  for (int q = 0; q < 2; ++q) {
    std::vector<float> v;
    for (int i = 0; i < 4; ++i) v.insert(v.end(), {normals[q].x, normals[q].y, normals[q].z});
    normalAccessors[q] = b.Floats(v, "VEC3", 3);
  }
  const uint32_t tangents = b.Floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4", 4);
  const uint32_t uvs = b.Floats({0, 1, 1, 1, 0, 0, 1, 0}, "VEC2", 2);
  const uint32_t ccw = b.Add(std::vector<uint16_t>{0, 1, 2, 2, 1, 3}, gltf::kUnsignedShort, 6, "SCALAR");
  const uint32_t cw = b.Add(std::vector<uint16_t>{0, 2, 1, 2, 3, 1}, gltf::kUnsignedShort, 6, "SCALAR");
  const test::Bytes png = OnePixelPng(texel);
  const uint32_t pngView = b.View(b.AddBytes(png), png.size());
  auto n = [](uint32_t i) { return std::to_string(i); };
  auto prim = [&](uint32_t positions, uint32_t normal, uint32_t indices) {
    return "{\"attributes\":{\"POSITION\":" + n(positions) + ",\"NORMAL\":" + n(normal) +
           ",\"TANGENT\":" + n(tangents) + ",\"TEXCOORD_0\":" + n(uvs) + "},\"indices\":" + n(indices) +
           ",\"material\":0}";
  };
  const std::string body =
      "\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[" + NodeJson(node) +
      "],\"meshes\":[{\"primitives\":[" + prim(left, normalAccessors[0], ccw) + "," +
      prim(right, normalAccessors[1], cw) +
      "]}],"
      "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.8,0.6,0.5,1],\"metallicFactor\":0.3,"
      "\"roughnessFactor\":0.6}" +
      (normalImage ? ",\"normalTexture\":{\"index\":0,\"scale\":0.8}" : "") +
      ",\"doubleSided\":" + (doubleSided ? "true" : "false") +
      "}],"
      "\"textures\":[{\"source\":0}],\"images\":[{\"bufferView\":" +
      n(pngView) + ",\"mimeType\":\"image/png\"}]";
  ASSERT_TRUE(LoadAndAttach(b.Json(body)));
  // The camera's world matrix: clip (x, y) shows world (x, y) times it.
  const float turn = mirroredView ? 0.6f : 0.0f, ct = std::cos(turn), st = std::sin(turn);
  const float flip = mirroredView ? -1.0f : 1.0f;
  const float toWorld[2][2] = {{ct, st * flip}, {-st, ct * flip}};
  if (mirroredView) {
    auto parent = std::make_shared<SceneComponent>(context_.get());
    parent->SetScale(Vec3(1.0f, -1.0f, 1.0f));
    Attach(parent);
    parent->AddChild(camera_);
    camera_->SetLocalMatrix(Mat4(ct, st, 0, 0, -st, ct, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
  }
  // Depth is z / 4 + 3 / 8, so that the tilted quads stay between the
  // planes.
  camera_->SetProjectionMatrix(Mat4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0.375f, 1));
  LitFrame frame;
  DrawLit(&frame);
  if (HasFatalFailure()) return;
  const std::vector<float>& px = frame.px;

  const float(*A)[3] = node.linear;
  const float det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
  const float det3 = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                     A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                     A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
  ASSERT_EQ(det3 < 0.0f, mirrored);
  auto normalTransform = [&](test_support::V3 v) {
    const float* it[3] = {node.inverseTranspose[0], node.inverseTranspose[1], node.inverseTranspose[2]};
    return test_support::V3{it[0][0] * v.x + it[0][1] * v.y + it[0][2] * v.z,
                            it[1][0] * v.x + it[1][1] * v.y + it[1][2] * v.z,
                            it[2][0] * v.x + it[2][1] * v.y + it[2][2] * v.z};
  };
  // The world normal of each quad's front side is the transformed model
  // normal of its winding; the viewer is on the -z side.
  const bool frontSeen[2] = {normalTransform({0, 0, 1}).z < 0.0f, normalTransform({0, 0, -1}).z < 0.0f};
  ASSERT_NE(frontSeen[0], frontSeen[1]);
  test_support::V3 shading[2];
  for (int q = 0; q < 2; ++q) {
    test_support::V3 N = test_support::Norm(normalTransform(normals[q]));
    if (normalImage) {
      const test_support::V3 T = test_support::Norm(normalTransform({1, 0, 0}));
      const test_support::V3 B = test_support::Cross(N, T) * (det3 < 0.0f ? -1.0f : 1.0f);
      const test_support::V3 t{(texel[0] / 255.0f * 2 - 1) * 0.8f, (texel[1] / 255.0f * 2 - 1) * 0.8f,
                               texel[2] / 255.0f * 2 - 1};
      N = test_support::Norm(T * t.x + B * t.y + N * t.z);
    }
    shading[q] = frontSeen[q] ? N : N * -1.0f;
  }
  const test_support::Surface surface{{0.8f, 0.6f, 0.5f}, 1.0f, 0.3f, 0.6f};
  uint32_t counts[2][2] = {};  // [quad][drawn]
  uint32_t outside = 0;
  for (uint32_t r = 0; r < kSize; ++r) {
    for (uint32_t c = 0; c < kSize; ++c) {
      const float wx = PixelX(c) * toWorld[0][0] + PixelY(r) * toWorld[1][0];
      const float wy = PixelX(c) * toWorld[0][1] + PixelY(r) * toWorld[1][1];
      const float dx = wx - node.offset[0], dy = wy - node.offset[1];
      const float mx = (A[1][1] * dx - A[0][1] * dy) / det, my = (A[0][0] * dy - A[1][0] * dx) / det;
      const float edge = std::max(std::fabs(mx), std::fabs(my));
      if ((edge > 0.85f && edge < 1.15f) || std::fabs(mx) < 0.15f) continue;  // the edges are left out
      if (edge >= 1.15f) {
        ++outside;
        ExpectColour(px, c, r, nullptr);
        continue;
      }
      const int q = mx < 0.0f ? 0 : 1;
      const bool drawn = doubleSided || frontSeen[q];
      ++counts[q][drawn ? 1 : 0];
      if (!drawn) {
        ExpectColour(px, c, r, nullptr);
        continue;
      }
      const test_support::V3 world{wx, wy, node.offset[2] + A[2][0] * mx + A[2][1] * my};
      ASSERT_GT(world.z, -1.5f);
      ASSERT_LT(world.z, 2.5f);
      const test_support::V3 e = test_support::ShadeCpu(1, shading[q], world, frame.cam, surface, frame.lights);
      const float* p = At(px, c, r);
      const float expected[4] = {e.x, e.y, e.z, 1.0f};
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(p[i], expected[i], 3e-3f + std::fabs(expected[i]) * 2e-3f)
            << c << "," << r << " quad " << q << " channel " << i;
      }
    }
  }
  for (int q = 0; q < 2; ++q) EXPECT_GT(counts[q][0] + counts[q][1], 8u) << q;
  EXPECT_GT(outside, 20u);
}

TEST_F(GltfDrawGpu, DoubleSidedBackFacesAreLitWithTheReversedNormal) { DrawTwoSidedQuads(true, false); }
TEST_F(GltfDrawGpu, DoubleSidedBackFacesReverseTheNormalImagesNormal) { DrawTwoSidedQuads(true, true); }
TEST_F(GltfDrawGpu, SingleSidedMaterialsDrawFrontFacesOnly) { DrawTwoSidedQuads(false, false); }
TEST_F(GltfDrawGpu, DoubleSidedBackFacesOfAPlainNodeAreLitWithTheReversedNormal) {
  DrawTwoSidedQuads(true, false, false);
}
// Under a mirroring camera the winding on screen turns over for every draw;
// the faces the viewer sees from the front stay front faces.
TEST_F(GltfDrawGpu, UnderAMirroringCameraDoubleSidedBackFacesAreLitWithTheReversedNormal) {
  DrawTwoSidedQuads(true, false, true, true);
}
TEST_F(GltfDrawGpu, UnderAMirroringCameraDoubleSidedBackFacesOfAPlainNodeAreLitWithTheReversedNormal) {
  DrawTwoSidedQuads(true, false, false, true);
}
TEST_F(GltfDrawGpu, UnderAMirroringCameraDoubleSidedBackFacesReverseTheNormalImagesNormal) {
  DrawTwoSidedQuads(true, true, true, true);
}
TEST_F(GltfDrawGpu, UnderAMirroringCameraSingleSidedMaterialsDrawFrontFacesOnly) {
  DrawTwoSidedQuads(false, false, true, true);
}
TEST_F(GltfDrawGpu, UnderAMirroringCameraSingleSidedMaterialsOfAPlainNodeDrawFrontFacesOnly) {
  DrawTwoSidedQuads(false, false, false, true);
}

// A material's emissive factor adds to the lit colour: under the white
// ambient light a quad shows its base colour plus that factor. One with an
// emissive image adds nothing, the image not being sampled.
TEST_F(GltfDrawGpu, TheEmissiveFactorAddsToTheLitColour) {
  auto material = [](const char* factor, const char* emissive) {
    return std::string("{\"pbrMetallicRoughness\":{\"baseColorFactor\":[") + factor + "]}" + emissive +
           ",\"doubleSided\":true}";
  };
  ASSERT_TRUE(LoadAndAttach(
      ClipQuadsModel({material("0.2,0.4,0.6,1", ",\"emissiveFactor\":[0.3,0.25,0.1]"),
                      material("0.7,0.5,0.3,1", ",\"emissiveFactor\":[0.3,0.25,0.1],\"emissiveTexture\":{\"index\":0}"),
                      material("0.7,0.5,0.3,1", "")},
                     {{255, 255, 255, 255}})));

  uint32_t drawError = 0xFFFFFFFFu;
  const std::vector<float> px = Frame(&drawError);
  ASSERT_EQ(px.size(), kSize * kSize * 4u);
  EXPECT_EQ(drawError, 0u) << std::hex << drawError;
  const float lit[3] = {0.2f + 0.3f, 0.4f + 0.25f, 0.6f + 0.1f};
  for (uint32_t r = 5; r < 11; ++r) {
    for (uint32_t c = 0; c < kSize; ++c) ExpectColour(px, c, r, c < 4 ? lit : c < 12 ? kPlain : nullptr);
  }
}

TEST_F(GltfDrawGpu, PackedOcclusionRoughnessMetalImageShadesFromItsThreeChannels) { DrawOrmQuad(-1.0f); }

// glTF's occlusion strength: the occlusion is 1 + strength * (texel - 1).
TEST_F(GltfDrawGpu, OcclusionStrengthScalesTheOcclusionImage) { DrawOrmQuad(0.4f); }
TEST_F(GltfDrawGpu, OcclusionStrengthZeroLeavesTheImageOut) { DrawOrmQuad(0.0f); }

}  // namespace
}  // namespace brx
