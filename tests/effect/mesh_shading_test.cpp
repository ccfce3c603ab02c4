// test-labels: gpu
// The mesh programs of "ForwardRenderingCommon": lighting per light kind and
// light mode, material textures by permutation, skinning and morphing in the
// vertex shader or, on the CPU vertex path, into a vertex buffer that the
// plain permutation draws. Expected colours are computed here from the
// formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "engine/components/cpu_vertex_deformer.h"
#include "engine/effect/technique.h"
#include "tests/effect/effect_gpu_fixture.h"
#include "tests/support/shading_formula.h"

namespace brx {
namespace {

using testing::EffectGpuTest;

constexpr uint32_t kW = 8, kH = 8;

using namespace test_support;  // NOLINT: the formula helpers
static_assert(sizeof(LightRec) == 64);

LightRec Empty() {
  LightRec l{};
  l.type = -1;
  return l;
}
LightRec Make(int type, V3 color, V3 dir, V3 pos, float intensity, float radius = 10, float inner = 0,
              float outer = 0) {
  return LightRec{{color.x, color.y, color.z}, type,      {dir.x, dir.y, dir.z}, radius,
                  {pos.x, pos.y, pos.z},       intensity, {inner, outer},        {0, 0}};
}

// World position of pixel (x, y)'s centre on the full-screen quad at z 0.5
// with identity transforms.
V3 PixelWorld(uint32_t x, uint32_t y) {
  return {(static_cast<float>(x) + 0.5f) / kW * 2 - 1, 1 - (static_cast<float>(y) + 0.5f) / kH * 2, 0.5f};
}

using Vertex = testing::SkinnedVertex;
static_assert(sizeof(Vertex) == 112);

struct Predefines {
  int joints = 0, normal = 0, morph = 0, lightMode = 0, albedo = 0, mr = 0, mask = 0, occlusion = 0;
  // Light kinds built into the pixel shader, one per record; empty: read
  // from the light block.
  std::vector<int> lightTypes;
  // OCCLUSION_IN_METALLIC_ROUGHNESS when not negative.
  int packedOcclusion = -1;
  // POINT_PRIMITIVES when not negative.
  int points = -1;
  PredefineList List() const {
    PredefineList list = {{"JOINT_BIND_SIZE", std::to_string(joints)},
                          {"HAS_MATERIAL_NORMAL", std::to_string(normal)},
                          {"MORPH_TYPE", std::to_string(morph)},
                          {"LIGHT_MODE", std::to_string(lightMode)},
                          {"HAS_MATERIAL_ALBEDO", std::to_string(albedo)},
                          {"HAS_MATERIAL_METALLIC_ROUGHNESS", std::to_string(mr)},
                          {"HAS_MATERIAL_NORMAL_MASK", std::to_string(mask)},
                          {"HAS_MATERIAL_OCCLUSION", std::to_string(occlusion)}};
    for (size_t i = 0; i < lightTypes.size(); ++i) {
      list.emplace_back("LIGHT_TYPE_" + std::to_string(i), std::to_string(lightTypes[i]));
    }
    if (packedOcclusion >= 0) list.emplace_back("OCCLUSION_IN_METALLIC_ROUGHNESS", std::to_string(packedOcclusion));
    if (points >= 0) list.emplace_back("POINT_PRIMITIVES", std::to_string(points));
    return list;
  }
};

class MeshShadingGpu : public EffectGpuTest {
 protected:
  void SetUp() override {
    EffectGpuTest::SetUp();
    if (!rc_) return;
    material_ = {};
    material_.albedoFactor[0] = 0.5f;
    material_.albedoFactor[1] = 0.6f;
    material_.albedoFactor[2] = 0.7f;
    material_.albedoFactor[3] = 0.9f;
    material_.metallicFactor = 0.3f;
    material_.roughnessFactor = 0.5f;
    material_.occlusionFactor = 1.0f;
    material_.normalScale = 1.0f;
    material_.alphaCutoff = -1.0f;  // blended: the output alpha is the material's
    for (auto& l : lights_) l = Empty();
    for (size_t i = 0; i < 16; ++i)
      model_[i] = model_[16 + i] = model_[32 + i] = model_[48 + i] = (i % 5 == 0) ? 1.f : 0.f;
  }

  // A quad from (x0, y0) to (x1, y1) at z 0.5, normal and tangent as given.
  std::vector<Vertex> Quad(float x0, float x1, float y0, float y1, V3 n, V3 t = {1, 0, 0}) {
    std::vector<Vertex> v(4);
    const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    for (size_t i = 0; i < 4; ++i) {
      v[i] = Vertex{};
      v[i].pos[0] = xs[i];
      v[i].pos[1] = ys[i];
      v[i].pos[2] = 0.5f;
      v[i].uv[0] = (xs[i] + 1) / 2;
      v[i].uv[1] = (1 - ys[i]) / 2;
      v[i].normal[0] = n.x;
      v[i].normal[1] = n.y;
      v[i].normal[2] = n.z;
      v[i].tangent[0] = t.x;
      v[i].tangent[1] = t.y;
      v[i].tangent[2] = t.z;
      v[i].tangent[3] = 1;
      v[i].w0[0] = 1;
    }
    return v;
  }

  // Draws mesh with the permutation into a float target; returns RGBA floats.
  // With cpuPath_ a skinning or morphing permutation is replaced by the CPU
  // deformation of the mesh (its own morph target data, the palette in
  // joints_) drawn with the plain permutation.
  std::vector<float> Draw(const Predefines& asked, const std::shared_ptr<Mesh>& source) {
    Predefines p = asked;
    std::shared_ptr<Mesh> mesh = source;
    CpuVertexDeformer deformer;
    if (cpuPath_ && (p.joints || p.morph)) {
      source->SetJointBindingSize(static_cast<uint32_t>(p.joints));
      EXPECT_TRUE(deformer.Prepare(source, rc_));
      CpuVertexDeformer::Skin skin;
      if (!joints_.empty()) skin.transposedPalette = reinterpret_cast<const Mat4*>(joints_.data());
      const float* w = model_ + 16;  // transposed: the same determinant
      skin.worldDeterminant = w[0] * (w[5] * w[10] - w[6] * w[9]) - w[1] * (w[4] * w[10] - w[6] * w[8]) +
                              w[2] * (w[4] * w[9] - w[5] * w[8]);
      deformer.Deform(*source, skin);
      mesh = deformer.GetDrawMesh();
      if (!mesh) return {};
      p.joints = 0;
      p.morph = 0;
    }
    Technique* t = context_->GetEffect()->FindTechnique("ForwardRenderingCommon");
    EXPECT_NE(t, nullptr);
    TechniqueVariant* variant = t ? t->GetVariant(p.List()) : nullptr;
    EXPECT_NE(variant, nullptr);
    if (!variant) return {};
    float camera[24] = {cam_.x, cam_.y, cam_.z, 0};
    variant->SetBuffer("modelInfo", MakeConstant(model_, sizeof(model_)));
    variant->SetBuffer("lightInfo", MakeConstant(lights_, sizeof(lights_)));
    variant->SetBuffer("cameraInfo", MakeConstant(camera, sizeof(camera)));
    variant->SetBuffer("materialInfo", MakeConstant(&material_, sizeof(material_)));
    if (joints_.size()) variant->SetBuffer("joints", MakeConstant(joints_.data(), 38400));
    if (p.morph) {
      ResourceData md{morphDeltas_.data(), static_cast<uint32_t>(morphDeltas_.size() * 4), 0};
      variant->SetBuffer("morph_input", morphDeltas_.empty() ? nullptr : rc_->CreateStructuredBuffer(md.size, 0, &md));
      variant->SetBuffer("morph_weights", MakeConstant(morphWeights_, sizeof(morphWeights_)));
      variant->SetBuffer("MORPH_SIZE", MakeConstant(&morphSize_, 4));
      if (!morphList_.empty()) {
        ResourceData ld{morphList_.data(), static_cast<uint32_t>(morphList_.size() * 4), 0};
        variant->SetBuffer("morph_list", rc_->CreateStructuredBuffer(ld.size, 0, &ld));
      }
    }
    for (auto& [name, tex] : textures_) variant->SetTexture(name, tex);
    auto target = MakeTarget(kW, kH, PIXEL_FORMAT_RGBA32_FLOAT);
    auto depth = MakeTexture(kW, kH, PIXEL_FORMAT_D32_FLOAT, nullptr, USAGE_RENDER_TARGET);
    auto fb = MakeFrameBuffer(target, depth);
    EXPECT_EQ(context_->BeginFrame(), 0u);
    RenderPassInfo info;
    info.name = "mesh";
    info.frameBuffer = fb;
    rc_->BeginRenderPass(info);
    mesh->SetCurrentRenderState(nullptr);
    EXPECT_EQ(variant->Draw(mesh), 0u);
    rc_->EndRenderPass();
    EXPECT_EQ(rc_->SynchronizeTexture(target), 0u);
    EXPECT_EQ(context_->EndFrame(), 0u);
    return ReadFloats(target);
  }

  void ExpectPixels(const std::vector<float>& px, const std::function<bool(uint32_t, uint32_t, float*)>& expected,
                    float tol = 2e-3f) {
    ASSERT_EQ(px.size(), kW * kH * 4u);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        float e[4] = {0, 0, 0, 0};
        const bool covered = expected(x, y, e);
        const float* p = &px[(y * kW + x) * 4];
        for (int c = 0; c < 4; ++c) {
          ASSERT_TRUE(std::isfinite(p[c])) << x << "," << y;
          if (covered)
            ASSERT_NEAR(p[c], e[c], tol + std::fabs(e[c]) * 2e-3f) << x << "," << y << " c" << c;
          else
            ASSERT_EQ(p[c], 0.0f) << x << "," << y << " c" << c;
        }
      }
    }
  }

  std::shared_ptr<Texture> Texel(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    const uint8_t v[4] = {r, g, b, a};
    return MakeTexture(1, 1, PIXEL_FORMAT_RGBA8_UNORM, v, USAGE_SHADER_READ);
  }

  bool cpuPath_ = false;
  MaterialInfoBlock material_{};
  LightRec lights_[6];
  float model_[64];
  V3 cam_{0, 0, -3};
  std::vector<float> joints_;
  std::vector<float> morphDeltas_;
  float morphWeights_[800] = {};
  uint32_t morphSize_ = 0;
  std::vector<uint32_t> morphList_;  // count, then target indices
  std::vector<std::pair<std::string, std::shared_ptr<Texture>>> textures_;
};

TEST_F(MeshShadingGpu, LightKindsAndModesFollowTheFormulas) {
  const V3 n = Norm(V3{0.2f, 0.1f, -1.0f});
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n));
  struct Row {
    const char* name;
    int lightMode;
    std::vector<LightRec> lights;
  };
  const Row rows[] = {
      {"ambient only, intensity ignored", 0, {Make(0, {0.2f, 0.4f, 0.6f}, {0, 0, 1}, {0, 0, 0}, 7.0f)}},
      {"directional simple", 0, {Make(1, {1.0f, 0.9f, 0.8f}, Norm({0.3f, -0.5f, 0.8f}), {0, 0, 0}, 1.5f)}},
      {"directional pbr", 1, {Make(1, {1.0f, 0.9f, 0.8f}, Norm({0.3f, -0.5f, 0.8f}), {0, 0, 0}, 1.5f)}},
      {"point", 1, {Make(3, {1, 1, 1}, {0, 0, 1}, {0.3f, 0.2f, -1.0f}, 2.0f, 3.0f)}},
      {"spot across the cone", 0, {Make(2, {1, 1, 1}, {0, 0, 1}, {0, 0, -1.0f}, 3.0f, 10.0f, 0.97f, 0.90f)}},
      {"type -1 ignored",
       0,
       {Make(-1, {1, 1, 1}, {0, 0, 1}, {0, 0, -1}, 5.0f), Make(0, {0.1f, 0.1f, 0.1f}, {0, 0, 1}, {0, 0, 0}, 1)}},
      {"six lights summed",
       1,
       {Make(0, {0.05f, 0.05f, 0.05f}, {0, 0, 1}, {0, 0, 0}, 1), Make(1, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}, 1),
        Make(1, {0, 1, 0}, Norm({1, 0, 1}), {0, 0, 0}, 0.5f), Make(3, {0, 0, 1}, {0, 0, 1}, {0, 0, -1}, 1, 5),
        Make(2, {1, 1, 0}, {0, 0, 1}, {0, 0, -2}, 2, 10, 0.99f, 0.95f),
        Make(3, {0.5f, 0.5f, 0.5f}, {0, 0, 1}, {1, 1, -1}, 1, 4)}},
      {"zero falloff radius and equal cone cosines",
       0,
       {Make(3, {1, 1, 1}, {0, 0, 1}, {0, 0, -1}, 1, 0), Make(2, {1, 1, 1}, {0, 0, 1}, {0, 0, -1}, 1, 10, 0.9f, 0.9f)}},
  };
  // Each row with the kinds read from the block and with the kinds built
  // into the shader.
  for (const Row& row : rows) {
    for (bool fixedKinds : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.name << (fixedKinds ? ", kinds built in" : ", kinds read"));
      for (auto& l : lights_) l = Empty();
      for (size_t i = 0; i < row.lights.size(); ++i) lights_[i] = row.lights[i];
      Predefines p;
      p.lightMode = row.lightMode;
      if (fixedKinds) {
        for (const LightRec& l : lights_) p.lightTypes.push_back(l.type);
      }
      std::vector<float> px = Draw(p, mesh);
      const Surface s{{0.5f, 0.6f, 0.7f}, 1.0f, 0.3f, 0.5f};
      ExpectPixels(px, [&](uint32_t x, uint32_t y, float* e) {
        const V3 c = ShadeCpu(row.lightMode, n, PixelWorld(x, y), cam_, s, lights_);
        e[0] = c.x;
        e[1] = c.y;
        e[2] = c.z;
        e[3] = 0.9f;
        return true;
      });
      if (std::string(row.name) == "spot across the cone") {
        // Some pixels lie inside the cone and some outside it.
        float lit = 0, dark = 0;
        for (uint32_t k = 0; k < kW * kH; ++k) (px[k * 4] > 0 ? lit : dark) += 1;
        EXPECT_GT(lit, 0);
        EXPECT_GT(dark, 0);
      }
    }
  }
}

TEST_F(MeshShadingGpu, RoughnessZeroFacingTheLightStaysFinite) {
  const V3 n{0, 0, -1};
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n));
  material_.roughnessFactor = 0.0f;
  material_.metallicFactor = 0.0f;
  lights_[0] = Make(1, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}, 1);
  cam_ = {0, 0, -1000};  // V close to L, so N.H reaches 1
  Predefines p;
  p.lightMode = 1;
  std::vector<float> px = Draw(p, mesh);
  const Surface s{{0.5f, 0.6f, 0.7f}, 1, 0, 0};
  ExpectPixels(px, [&](uint32_t x, uint32_t y, float* e) {
    const V3 c = ShadeCpu(1, n, PixelWorld(x, y), cam_, s, lights_);
    e[0] = c.x, e[1] = c.y, e[2] = c.z, e[3] = 0.9f;
    return true;
  });
}

TEST_F(MeshShadingGpu, MaterialTexturesSwitchedOnByPermutation) {
  const V3 n{0, 0, -1};
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n, {1, 0, 0}));
  lights_[0] = Make(0, {0.3f, 0.3f, 0.3f}, {0, 0, 1}, {0, 0, 0}, 1);
  lights_[1] = Make(1, {1, 1, 1}, Norm({0.4f, 0.3f, 1}), {0, 0, 0}, 1.2f);
  material_.occlusionFactor = 0.5f;
  material_.normalScale = 0.8f;
  material_.normalMaskWeights[0] = 1.0f;
  material_.normalMaskWeights[1] = 0.5f;
  textures_ = {{"albedoTex", Texel(200, 100, 50, 128)},
               {"normalTex", Texel(180, 100, 220, 255)},
               {"occlusionTex", Texel(64, 0, 0, 255)},
               {"metallicRoughnessTex", Texel(0, 153, 102, 255)},
               {"normalMaskTex", Texel(100, 60, 0, 0)}};
  for (int albedo : {0, 1}) {
    for (int normal : {0, 1}) {
      for (int occlusion : {0, 1}) {
        for (int mr : {0, 1}) {
          for (int mask : {0, 1}) {
            if (mask && !normal) continue;
            SCOPED_TRACE(::testing::Message() << albedo << normal << occlusion << mr << mask);
            Predefines p;
            p.lightMode = 1;
            p.albedo = albedo, p.normal = normal, p.occlusion = occlusion, p.mr = mr, p.mask = mask;
            std::vector<float> px = Draw(p, mesh);
            Surface s{{0.5f, 0.6f, 0.7f}, 1, 0.3f, 0.5f};
            float alpha = 0.9f;
            if (albedo) {
              s.c = s.c * V3{200 / 255.f, 100 / 255.f, 50 / 255.f};
              alpha *= 128 / 255.f;
            }
            if (occlusion) s.ao = 1 + 0.5f * (64 / 255.f - 1);
            if (mr) {
              s.m *= 102 / 255.f;
              s.r *= 153 / 255.f;
            }
            V3 N = n;
            if (normal) {
              const V3 T{1, 0, 0};
              const V3 B = Cross(N, T);
              V3 t{(180 / 255.f * 2 - 1) * 0.8f, (100 / 255.f * 2 - 1) * 0.8f, 220 / 255.f * 2 - 1};
              if (mask) {
                const float m = std::min(100 / 255.f * 1.0f + 60 / 255.f * 0.5f, 1.0f);
                t = t * V3{m, m, 1};
              }
              N = Norm(T * t.x + B * t.y + N * t.z);
            }
            ExpectPixels(px, [&](uint32_t x, uint32_t y, float* e) {
              const V3 c = ShadeCpu(1, N, PixelWorld(x, y), cam_, s, lights_);
              e[0] = c.x, e[1] = c.y, e[2] = c.z, e[3] = alpha;
              return true;
            });
          }
        }
      }
    }
  }
}

// With OCCLUSION_IN_METALLIC_ROUGHNESS 1 the physically based mode takes the
// occlusion from the red channel of the metallic-roughness texture (the
// occlusion texture bound here differs, so reading it shows); without the
// switch, or in the simple mode, the occlusion texture is read.
TEST_F(MeshShadingGpu, PackedOcclusionIsReadFromTheMetallicRoughnessTexture) {
  const V3 n = Norm(V3{0.1f, -0.2f, -1.0f});
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n));
  lights_[0] = Make(0, {0.4f, 0.35f, 0.3f}, {0, 0, 1}, {0, 0, 0}, 1);
  lights_[1] = Make(1, {1, 1, 1}, Norm({0.4f, 0.3f, 1}), {0, 0, 0}, 1.2f);
  material_.occlusionFactor = 0.75f;
  const uint8_t orm[3] = {64, 153, 102};  // occlusion, roughness, metal
  const uint8_t occlusionOnly = 200;
  textures_ = {{"albedoTex", Texel(200, 100, 50, 255)},
               {"occlusionTex", Texel(occlusionOnly, 10, 20, 255)},
               {"metallicRoughnessTex", Texel(orm[0], orm[1], orm[2], 255)}};
  struct Row {
    int lightMode, packed;
    uint8_t occlusion;  // the red value expected to be read
  };
  for (const Row& row : {Row{1, 1, orm[0]}, Row{1, 0, occlusionOnly}, Row{0, 1, occlusionOnly}}) {
    SCOPED_TRACE(::testing::Message() << "light mode " << row.lightMode << ", packed " << row.packed);
    for (bool fixedKinds : {false, true}) {
      Predefines p;
      p.lightMode = row.lightMode;
      p.albedo = 1, p.occlusion = 1, p.mr = 1, p.packedOcclusion = row.packed;
      if (fixedKinds) {
        for (const LightRec& l : lights_) p.lightTypes.push_back(l.type);
      }
      std::vector<float> px = Draw(p, mesh);
      Surface s{V3{0.5f, 0.6f, 0.7f} * V3{200 / 255.f, 100 / 255.f, 50 / 255.f}, 1, 0, 1};
      s.ao = 1 + 0.75f * (static_cast<float>(row.occlusion) / 255.f - 1);
      if (row.lightMode == 1) {
        s.m = 0.3f * static_cast<float>(orm[2]) / 255.f;
        s.r = 0.5f * static_cast<float>(orm[1]) / 255.f;
      }
      ExpectPixels(px, [&](uint32_t x, uint32_t y, float* e) {
        const V3 c = ShadeCpu(row.lightMode, n, PixelWorld(x, y), cam_, s, lights_);
        e[0] = c.x, e[1] = c.y, e[2] = c.z, e[3] = 0.9f;
        return true;
      });
    }
  }
}

// Row-major engine matrix (row vectors, translation in elements 12..14)
// written transposed, as the joint palette is uploaded.
void PutJoint(std::vector<float>& joints, size_t index, const float m[16]) {
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) joints[index * 16 + r * 4 + c] = m[c * 4 + r];
  }
}

TEST_F(MeshShadingGpu, SkinningMovesPositionsAndNormals) {
  for (bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "CPU vertex path" : "GPU vertex path");
    cpuPath_ = cpu;
    lights_[0] = Make(0, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}, 1);
    material_.albedoFactor[3] = 1.0f;
    joints_.assign(600 * 16, 0.0f);
    const float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    PutJoint(joints_, 0, translate);
    PutJoint(joints_, 1, identity);
    const V3 c{0.5f, 0.6f, 0.7f};
    auto inside = [&](float lo, float hi) {
      return [&, lo, hi](uint32_t x, uint32_t y, float* e) {
        const float wx = PixelWorld(x, y).x;
        if (wx < lo || wx > hi) return false;
        e[0] = c.x, e[1] = c.y, e[2] = c.z, e[3] = 1;
        return true;
      };
    };
    // Four influences: the left-half quad moves right by one.
    {
      auto mesh = MakeQuadMesh(Quad(-1, 0, 1, -1, {0, 0, -1}));
      Predefines p;
      p.joints = 4;
      ExpectPixels(Draw(p, mesh), inside(0, 1));
    }
    // Eight influences: half on the translated joint, half on the identity.
    {
      auto v = Quad(-1, 0, 1, -1, {0, 0, -1});
      for (auto& vx : v) {
        vx.w0[0] = 0.5f;
        vx.w1[0] = 0.5f;
        vx.i1[0] = 1;
      }
      Predefines p;
      p.joints = 8;
      ExpectPixels(Draw(p, MakeQuadMesh(v)), inside(-0.5f, 0.5f));
    }
    // Joint indices past the palette and all-zero weights draw nothing and
    // produce no NaN.
    {
      auto v = Quad(-1, 1, 1, -1, {0, 0, -1});
      for (auto& vx : v) vx.i0[0] = 700;
      Predefines p;
      p.joints = 4;
      ExpectPixels(Draw(p, MakeQuadMesh(v)), [](uint32_t, uint32_t, float*) { return false; });
      for (auto& vx : v) vx.w0[0] = 0, vx.i0[0] = 0;
      ExpectPixels(Draw(p, MakeQuadMesh(v)), [](uint32_t, uint32_t, float*) { return false; });
    }
    // The normal follows the inverse transpose of skin then model: a
    // non-uniform scale and a rotation about z.
    {
      const float cs = std::cos(0.6f), sn = std::sin(0.6f);
      // scale (2, 1, 1) then rotate: rows of S * R.
      const float J[16] = {2 * cs, 2 * sn, 0, 0, -sn, cs, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      PutJoint(joints_, 0, J);
      const V3 n0 = Norm(V3{1, 1, -1});
      auto mesh = MakeQuadMesh(Quad(-3, 3, 3, -3, n0));
      for (auto& l : lights_) l = Empty();
      lights_[0] = Make(1, {1, 1, 1}, Norm({-0.2f, -0.9f, 0.4f}), {0, 0, 0}, 1);
      // Normal of the row-vector convention: n' = n * inverse(J)^T, upper 3 x 3.
      const float a = J[0], b = J[1], d = J[4], e = J[5];
      const float det = a * e - b * d;
      const float inv[4] = {e / det, -b / det, -d / det, a / det};  // inverse of [[a b][d e]]
      // (inverse)^T applied to a row vector: n'_j = sum_i n_i * inv[j][i]
      const V3 n1 = Norm(V3{n0.x * inv[0] + n0.y * inv[1], n0.x * inv[2] + n0.y * inv[3], n0.z});
      Predefines p;
      p.joints = 4;
      std::vector<float> px = Draw(p, mesh);
      const Surface s{c, 1, 0, 0};
      ExpectPixels(
          px,
          [&](uint32_t x, uint32_t y, float* e4) {
            const V3 col = ShadeCpu(0, n1, PixelWorld(x, y), cam_, s, lights_);
            e4[0] = col.x, e4[1] = col.y, e4[2] = col.z, e4[3] = 1;
            return true;
          },
          4e-3f);
    }
  }
}

TEST_F(MeshShadingGpu, MorphTargetsMovePositionsOnly) {
  lights_[0] = Make(0, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}, 1);
  material_.albedoFactor[3] = 1.0f;
  const V3 c{0.5f, 0.6f, 0.7f};
  auto mesh = MakeQuadMesh(Quad(-1, 0, 1, -1, {0, 0, -1}));
  // Two targets per vertex: (+1, 0, 0) and (0, 5, 0).
  morphDeltas_.clear();
  for (int v = 0; v < 4; ++v) {
    const float d[8] = {1, 0, 0, 0, 0, 5, 0, 0};
    morphDeltas_.insert(morphDeltas_.end(), d, d + 8);
  }
  morphWeights_[0] = 0.5f;
  morphWeights_[4] = 0.0f;
  // Only listed targets move the vertices; a listed index at or past
  // MORPH_SIZE is skipped.
  struct Row {
    uint32_t size;
    std::vector<uint32_t> list;
    float lo, hi;
  };
  const Row rows[] = {{2, {1, 0}, -0.5f, 0.5f},    {0, {1, 0}, -1, 0},          {2, {0}, -1, 0},
                      {2, {2, 1, 0}, -0.5f, 0.5f}, {2, {2, 0, 7}, -0.5f, 0.5f}, {2, {1, 2}, -1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.size << " " << row.list.size());
    morphSize_ = row.size;
    morphList_ = row.list;
    Predefines p;
    p.morph = 1;
    ExpectPixels(Draw(p, mesh), [&](uint32_t x, uint32_t y, float* e) {
      const float wx = PixelWorld(x, y).x;
      if (wx < row.lo || wx > row.hi) return false;
      e[0] = c.x, e[1] = c.y, e[2] = c.z, e[3] = 1;
      return true;
    });
  }
  // Counts beyond the weight block or the list never read past the stream.
  morphSize_ = 100000;
  morphList_ = {100000, 1, 199, 100000};
  Predefines p;
  p.morph = 1;
  std::vector<float> px = Draw(p, mesh);
  for (float v : px) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(MeshShadingGpu, AlphaFollowsTheMaterialsAlphaMode) {
  const V3 n{0, 0, -1};
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n));
  lights_[0] = Make(0, {0.5f, 0.5f, 0.5f}, {0, 0, 1}, {0, 0, 0}, 1);
  struct Row {
    const char* name;
    float cutoff;  // the block's value: -1 blended, 0 opaque, else masked
    bool textured;
    bool drawn;
    float alpha;
  };
  // Textured, the alpha is the factor's (0.9) times the texel's.
  const float texAlpha = 0.9f * 128 / 255.f;
  const Row rows[] = {
      {"blend, texture alpha", -1, true, true, texAlpha},
      {"opaque, texture alpha", 0, true, true, 1},
      {"mask, below the cutoff", 0.6f, true, false, 0},
      {"mask, the texel above the cutoff, the product below", 0.48f, true, false, 0},
      {"mask, above the cutoff", 0.4f, true, true, 1},
      {"opaque, factor alpha", 0, false, true, 1},
      {"blend, factor alpha", -1, false, true, 0.9f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    material_.alphaCutoff = row.cutoff;
    textures_.clear();
    if (row.textured) textures_ = {{"albedoTex", Texel(255, 255, 255, 128)}};
    Predefines p;
    p.albedo = row.textured;
    ExpectPixels(Draw(p, mesh), [&](uint32_t, uint32_t, float* e) {
      e[0] = 0.25f, e[1] = 0.3f, e[2] = 0.35f, e[3] = row.alpha;
      return row.drawn;
    });
  }
}

// Row-vector 4 x 4 helpers for the model block: world = p * W, normals by
// the inverse transpose.
struct M4 {
  float m[4][4];
};
M4 Mul(const M4& a, const M4& b) {
  M4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
  return r;
}
M4 Affine(const float a[3][3], V3 t) {
  M4 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = a[i][j];
  r.m[3][0] = t.x, r.m[3][1] = t.y, r.m[3][2] = t.z, r.m[3][3] = 1;
  return r;
}
// A rotation by angle about the unit axis (row vectors), then a translation.
M4 RotationAbout(V3 axis, float angle, V3 t) {
  const float c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  const float rot[3][3] = {
      {c + axis.x * axis.x * k, axis.x * axis.y * k + axis.z * s, axis.x * axis.z * k - axis.y * s},
      {axis.y * axis.x * k - axis.z * s, c + axis.y * axis.y * k, axis.y * axis.z * k + axis.x * s},
      {axis.z * axis.x * k + axis.y * s, axis.z * axis.y * k - axis.x * s, c + axis.z * axis.z * k}};
  return Affine(rot, t);
}
// Inverse of the upper 3 x 3 (by cofactors), as an affine matrix with the
// matching translation.
M4 InverseAffine(const M4& w) {
  const auto& a = w.m;
  const float det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                    a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                    a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  float inv[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
    }
  }
  M4 r = Affine(inv, {0, 0, 0});
  for (int j = 0; j < 3; ++j) {
    r.m[3][j] = -(a[3][0] * inv[0][j] + a[3][1] * inv[1][j] + a[3][2] * inv[2][j]);
  }
  return r;
}
V3 Point(V3 p, const M4& w) {
  return {p.x * w.m[0][0] + p.y * w.m[1][0] + p.z * w.m[2][0] + w.m[3][0],
          p.x * w.m[0][1] + p.y * w.m[1][1] + p.z * w.m[2][1] + w.m[3][1],
          p.x * w.m[0][2] + p.y * w.m[1][2] + p.z * w.m[2][2] + w.m[3][2]};
}
// n * inverse(W)^T for a row vector n.
V3 Normal(V3 n, const M4& inverse) {
  const auto& a = inverse.m;
  return {n.x * a[0][0] + n.y * a[0][1] + n.z * a[0][2], n.x * a[1][0] + n.y * a[1][1] + n.z * a[1][2],
          n.x * a[2][0] + n.y * a[2][1] + n.z * a[2][2]};
}

class ModelMatrixShading : public MeshShadingGpu {
 protected:
  // The block as the components write it: clip = the model-space quad (so
  // it still covers the target), world = p * W, and the normal matrix W^-1
  // untransposed.
  void SetWorld(const M4& w) {
    world_ = w;
    inverse_ = InverseAffine(w);
    for (int i = 0; i < 16; ++i) model_[i] = (i % 5 == 0) ? 1.f : 0.f;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        model_[16 + c * 4 + r] = w.m[r][c];  // transposed
        model_[32 + c * 4 + r] = w.m[r][c];
        model_[48 + r * 4 + c] = inverse_.m[r][c];
      }
    }
  }
  M4 world_{}, inverse_{};
};

TEST_F(ModelMatrixShading, RotatedNonUniformlyScaledModelTransformsNormalsByTheInverseTranspose) {
  // Scale (2, 0.5, 1.5), then a rotation of 0.7 rad about (1, 2, 3), then a
  // translation.
  const M4 rot = RotationAbout(Norm({1, 2, 3}), 0.7f, {0.3f, -0.2f, 0.4f});
  const float scale[3][3] = {{2, 0, 0}, {0, 0.5f, 0}, {0, 0, 1.5f}};
  SetWorld(Mul(Affine(scale, {0, 0, 0}), rot));
  const V3 n0 = Norm({0.3f, -0.4f, -1});
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n0));
  lights_[0] = Make(1, {1, 0.9f, 0.8f}, Norm({0.2f, -0.5f, 0.7f}), {0, 0, 0}, 1.2f);
  lights_[1] = Make(3, {0.6f, 0.7f, 1}, {0, 0, 1}, {0.5f, 0.8f, -1.5f}, 2, 6);
  const V3 n = Norm(Normal(n0, inverse_));
  for (int lightMode : {0, 1}) {
    SCOPED_TRACE(lightMode);
    Predefines p;
    p.lightMode = lightMode;
    const Surface surface{{0.5f, 0.6f, 0.7f}, 1, 0.3f, 0.5f};
    ExpectPixels(
        Draw(p, mesh),
        [&](uint32_t x, uint32_t y, float* e) {
          const V3 col = ShadeCpu(lightMode, n, Point(PixelWorld(x, y), world_), cam_, surface, lights_);
          e[0] = col.x, e[1] = col.y, e[2] = col.z, e[3] = 0.9f;
          return true;
        },
        4e-3f);
  }
}

TEST_F(ModelMatrixShading, NormalMapOnAMirroredModelIsLitFromItsOwnSide) {
  for (bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "CPU vertex path" : "GPU vertex path");
    cpuPath_ = cpu;
    const float mirror[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    SetWorld(Affine(mirror, {0, 0, 0}));
    // A tilted quad: normal and tangent off the axes, handedness +1.
    const V3 n0 = Norm({0.3f, 0.2f, -1});
    const V3 t0 = Norm(Cross({0, 1, 0}, n0));
    auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n0, t0));
    textures_ = {{"normalTex", Texel(150, 220, 180, 255)}};
    lights_[0] = Make(1, {1, 1, 1}, Norm({-0.3f, 0.6f, -0.7f}), {0, 0, 0}, 1);
    joints_.assign(600 * 16, 0.0f);
    for (size_t i = 0; i < 4; ++i) joints_[i * 5] = 1;  // joint 0: identity
    // The frame in world space: every vector of the model's frame mirrored.
    const V3 N = Norm(Point(n0, world_));
    const V3 T = Norm(Point(t0, world_));
    const V3 B = Point(Cross(n0, t0), world_);
    const V3 t{150 / 255.f * 2 - 1, 220 / 255.f * 2 - 1, 180 / 255.f * 2 - 1};
    const V3 shaded = Norm(T * t.x + B * t.y + N * t.z);
    for (int joints : {0, 4}) {
      SCOPED_TRACE(joints);
      Predefines p;
      p.normal = 1;
      p.joints = joints;
      const Surface surface{{0.5f, 0.6f, 0.7f}, 1, 0, 0};
      ExpectPixels(
          Draw(p, mesh),
          [&](uint32_t x, uint32_t y, float* e) {
            const V3 col = ShadeCpu(0, shaded, Point(PixelWorld(x, y), world_), cam_, surface, lights_);
            e[0] = col.x, e[1] = col.y, e[2] = col.z, e[3] = 0.9f;
            return true;
          },
          4e-3f);
    }
  }
}

// Albedo and normal map differ in every texel (red and the normal's x
// follow u, green and the normal's y follow v), on a rotated, non-uniformly
// scaled model lit by a point light, so each pixel shows the texture
// coordinate, world position, normal and tangent it was given. Every vertex
// program that feeds the pixel shader: plain and skinned on the GPU, the CPU
// path, and the plain one built for lines and triangles only.
TEST_F(ModelMatrixShading, TexturedNormalMappedQuadTakesEachTexelAtItsPixel) {
  const M4 rot = RotationAbout(Norm({1, 2, 3}), 0.7f, {0.3f, -0.2f, 0.4f});
  const float scale[3][3] = {{2, 0, 0}, {0, 0.5f, 0}, {0, 0, 1.5f}};
  SetWorld(Mul(Affine(scale, {0, 0, 0}), rot));
  const V3 n0 = Norm({0.3f, -0.4f, -1});
  const V3 t0 = Norm(Cross({0, 1, 0}, n0));
  auto mesh = MakeQuadMesh(Quad(-1, 1, 1, -1, n0, t0));
  // Texel (x, y) lands on pixel (x, y): the quad's coordinates run from 0 to
  // 1 over the target, so every pixel centre samples a texel centre.
  std::vector<uint8_t> albedo(kW * kH * 4), normals(kW * kH * 4);
  auto texel = [&](std::vector<uint8_t>& t, uint32_t x, uint32_t y) { return &t[(y * kW + x) * 4]; };
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* a = texel(albedo, x, y);
      a[0] = static_cast<uint8_t>(40 + 25 * x), a[1] = static_cast<uint8_t>(30 + 20 * y);
      a[2] = static_cast<uint8_t>(200 - 10 * x - 5 * y), a[3] = static_cast<uint8_t>(100 + 15 * y);
      uint8_t* n = texel(normals, x, y);
      n[0] = static_cast<uint8_t>(80 + 14 * x), n[1] = static_cast<uint8_t>(170 - 12 * y), n[2] = 220, n[3] = 255;
    }
  }
  lights_[0] = Make(0, {0.2f, 0.2f, 0.25f}, {0, 0, 1}, {0, 0, 0}, 1);
  lights_[1] = Make(3, {0.6f, 0.7f, 1}, {0, 0, 1}, {0.5f, 0.8f, -1.5f}, 2, 6);
  lights_[2] = Make(1, {1, 0.9f, 0.8f}, Norm({0.2f, -0.5f, 0.7f}), {0, 0, 0}, 0.8f);
  joints_.assign(600 * 16, 0.0f);
  for (size_t i = 0; i < 4; ++i) joints_[i * 5] = 1;  // joint 0: identity
  const V3 N = Norm(Normal(n0, inverse_));
  const V3 T = Norm(Normal(t0, inverse_));
  const V3 B = Cross(N, T);  // the model is not mirrored
  struct Row {
    const char* name;
    bool cpu;
    int joints;
    int points;
  };
  const Row rows[] = {{"plain", false, 0, -1},
                      {"plain, no points", false, 0, 0},
                      {"skinned", false, 4, -1},
                      {"skinned, no points", false, 4, 0},
                      {"CPU path", true, 4, 0}};
  for (const Row& row : rows) {
    cpuPath_ = row.cpu;
    for (int lightMode : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << row.name << ", light mode " << lightMode);
      textures_ = {{"albedoTex", MakeTexture(kW, kH, PIXEL_FORMAT_RGBA8_UNORM, albedo.data(), USAGE_SHADER_READ)},
                   {"normalTex", MakeTexture(kW, kH, PIXEL_FORMAT_RGBA8_UNORM, normals.data(), USAGE_SHADER_READ)}};
      Predefines p;
      p.lightMode = lightMode;
      p.albedo = 1;
      p.normal = 1;
      p.joints = row.joints;
      p.points = row.points;
      ExpectPixels(
          Draw(p, mesh),
          [&](uint32_t x, uint32_t y, float* e) {
            const uint8_t* a = texel(albedo, x, y);
            const uint8_t* n = texel(normals, x, y);
            const Surface surface{{0.5f * a[0] / 255.f, 0.6f * a[1] / 255.f, 0.7f * a[2] / 255.f}, 1, 0.3f, 0.5f};
            const V3 t{n[0] / 255.f * 2 - 1, n[1] / 255.f * 2 - 1, n[2] / 255.f * 2 - 1};
            const V3 shaded = Norm(T * t.x + B * t.y + N * t.z);
            const V3 col = ShadeCpu(lightMode, shaded, Point(PixelWorld(x, y), world_), cam_, surface, lights_);
            e[0] = col.x, e[1] = col.y, e[2] = col.z, e[3] = 0.9f * a[3] / 255.f;
            return true;
          },
          4e-3f);
    }
  }
}

// Both vertex paths on one morphed quad skinned to two joints over eight
// influences (one of them past the palette), under a rotated, non-uniformly
// scaled model transform; in the first row the model is mirrored, in the
// second the skin. Normal-mapped, so the tangent's handedness shows.
TEST_F(ModelMatrixShading, MorphedAndSkinnedQuadOnBothPathsFollowsTheFormulas) {
  const M4 rot = RotationAbout(Norm({1, 2, 3}), 0.7f, {0.3f, -0.2f, 0.4f});
  // A joint: a scale, then a rotation about z, then a translation (row
  // vectors), optionally mirrored in x first. It keeps planes of constant z.
  auto joint = [](V3 scale, float angle, V3 t, bool mirrored) {
    const float cz = std::cos(angle), sz = std::sin(angle), mx = mirrored ? -1.0f : 1.0f;
    const float a[3][3] = {
        {mx * scale.x * cz, mx * scale.x * sz, 0}, {-scale.y * sz, scale.y * cz, 0}, {0, 0, scale.z}};
    return Affine(a, t);
  };
  auto det3 = [](const M4& w) {
    const auto& a = w.m;
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  struct Row {
    const char* name;
    V3 modelScale;
    bool skinMirrored;
  };
  const Row rows[] = {{"mirrored model", {1.5f, 0.8f, -1.2f}, false}, {"mirrored skin", {2, 0.5f, 1.5f}, true}};
  const V3 n0 = Norm({0.3f, -0.4f, -1});
  const V3 t0 = Norm(Cross({0, 1, 0}, n0));
  const V3 texel{150 / 255.f * 2 - 1, 220 / 255.f * 2 - 1, 180 / 255.f * 2 - 1};
  // Three targets; the second has weight 0 and would carry the quad away.
  const V3 deltas[3] = {{0.2f, -0.1f, 0.05f}, {5, 5, 5}, {-0.1f, 0.3f, -0.02f}};
  const float weights[3] = {0.5f, 0, 0.25f};
  for (const Row& row : rows) {
    const float scale[3][3] = {{row.modelScale.x, 0, 0}, {0, row.modelScale.y, 0}, {0, 0, row.modelScale.z}};
    SetWorld(Mul(Affine(scale, {0, 0, 0}), rot));
    const M4 ja = joint({1.3f, 0.7f, 1.1f}, 0.5f, {0.1f, -0.05f, 0.02f}, row.skinMirrored);
    const M4 jb = joint({0.8f, 1.2f, 0.9f}, -0.3f, {-0.1f, 0.1f, 0}, row.skinMirrored);
    joints_.assign(600 * 16, 0.0f);
    PutJoint(joints_, 3, &ja.m[0][0]);
    PutJoint(joints_, 5, &jb.m[0][0]);
    // Joint 3 takes 0.3 + 0.1, joint 5 0.2 + 0.4; the 0.25 on joint 700 is
    // past the palette and contributes nothing.
    std::vector<Vertex> v = Quad(-4, 4, 4, -4, n0, t0);
    for (Vertex& vx : v) {
      vx.w0[0] = 0.3f, vx.i0[0] = 3;
      vx.w0[1] = 0.2f, vx.i0[1] = 5;
      vx.w0[2] = 0.25f, vx.i0[2] = 700;
      vx.w1[0] = 0.1f, vx.i1[0] = 3;
      vx.w1[1] = 0.4f, vx.i1[1] = 5;
    }
    morphDeltas_.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      for (const V3& d : deltas) morphDeltas_.insert(morphDeltas_.end(), {d.x, d.y, d.z, 0.0f});
    }
    std::fill(std::begin(morphWeights_), std::end(morphWeights_), 0.0f);
    for (int t = 0; t < 3; ++t) morphWeights_[4 * t] = weights[t];
    morphSize_ = 3;
    morphList_ = {2, 0, 2};
    // The expected frame: the skin S = 0.4 ja + 0.6 jb, then the model.
    M4 skin{};
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) skin.m[r][col] = 0.4f * ja.m[r][col] + 0.6f * jb.m[r][col];
    const V3 morphed = V3{0, 0, 0.5f} + deltas[0] * weights[0] + deltas[2] * weights[2];
    const float skinnedZ = Point(morphed, skin).z;  // the skin keeps the quad at one depth
    const M4 whole = Mul(skin, world_);
    const M4 inverse = InverseAffine(whole);
    const V3 N = Norm(Normal(n0, inverse));
    const V3 T = Norm(Normal(t0, inverse));
    const V3 B = Cross(N, T) * (det3(whole) < 0 ? -1.0f : 1.0f);
    const V3 shaded = Norm(T * texel.x + B * texel.y + N * texel.z);
    for (bool cpu : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.name << (cpu ? ", CPU vertex path" : ", GPU vertex path"));
      cpuPath_ = cpu;
      auto mesh = MakeQuadMesh(v);
      MorphTargetResource& morph = mesh->GetMorphTargetResource();
      morph.morphType = 1;
      morph.weights.assign(weights, weights + 3);
      morph.streamData = morphDeltas_.data();
      morph.streamByteSize = static_cast<uint32_t>(morphDeltas_.size() * sizeof(float));
      textures_ = {{"normalTex", Texel(150, 220, 180, 255)}};
      for (auto& l : lights_) l = Empty();
      lights_[0] = Make(1, {1, 0.9f, 0.8f}, Norm({0.2f, -0.5f, 0.7f}), {0, 0, 0}, 1.2f);
      lights_[1] = Make(3, {0.6f, 0.7f, 1}, {0, 0, 1}, {0.5f, 0.8f, -1.5f}, 2, 6);
      for (int lightMode : {0, 1}) {
        SCOPED_TRACE(lightMode);
        Predefines p;
        p.joints = 8;
        p.morph = 1;
        p.normal = 1;
        p.lightMode = lightMode;
        const Surface surface{{0.5f, 0.6f, 0.7f}, 1, 0.3f, 0.5f};
        ExpectPixels(
            Draw(p, mesh),
            [&](uint32_t x, uint32_t y, float* e) {
              const V3 clip = PixelWorld(x, y);
              const V3 world = Point(V3{clip.x, clip.y, skinnedZ}, world_);
              const V3 col = ShadeCpu(lightMode, shaded, world, cam_, surface, lights_);
              e[0] = col.x, e[1] = col.y, e[2] = col.z, e[3] = 0.9f;
              return true;
            },
            4e-3f);
      }
    }
  }
}

}  // namespace
}  // namespace brx
