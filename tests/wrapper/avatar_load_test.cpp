// test-labels: gpu threads
//
// What a load puts into the scene, seen in the output: the configured
// lights, and accessories merged into the model they dress. Expected
// colours come from the simple shading formula, coverage from the quads'
// places in clip space.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/texture.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {
namespace {

using namespace pass_test;

class LoadTest : public HostFrameTest {};

TEST_F(LoadTest, SpotLightIntensityIsSpreadOverItsConfiguredCone) {
  // Model type "10" draws with the simple lighting: colour x (N.L + 0.5
  // (N.H)^16) x falloff x intensity, the intensity of a spot light being
  // the configured one over the solid angle 2 pi (1 - cos outer). The light
  // sits at the camera (the origin) looking along +z; the pixel is well
  // inside both inner cones.
  constexpr float kPi = 3.14159265f;
  const uint32_t col = 8, row = 8;
  const float x = -1.0f + 2.0f * (col + 0.5f) / kW, y = 1.0f - 2.0f * (row + 0.5f) / kH, z = 0.5f;
  const float d2 = x * x + y * y + z * z;
  const float nDotL = z / std::sqrt(d2);  // the view and light directions coincide, so N.H = N.L
  const float falloff = std::pow(1.0f - (d2 / 100.0f) * (d2 / 100.0f), 2.0f) / d2;  // range 10
  for (const float outer : {1.0f, 1.4f}) {
    SCOPED_TRACE(outer);
    Load("10", QuadAvatar(-1.0f, 0.0f,
                          R"({"sceneLights": [{"type": "spot", "name": "s", "color": [1, 1, 1],
        "intensity": 1.5, "range": 10, "spot": {"innerConeAngle": 0.9, "outerConeAngle": )" +
                              std::to_string(outer) + "}}]}"));
    Host().SetThumbnailMode(1);
    const float expected = (nDotL + 0.5f * std::pow(nDotL, 16.0f)) * falloff * 1.5f /
                           (2.0f * kPi * (1.0f - std::cos(outer)));
    ASSERT_LT(expected, 0.95f);
    const std::array<float, 4> p = Pixel(col, row);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expected, 0.01f) << "channel " << c;
    Host().SetThumbnailMode(0);
  }
}

// A target model: its "Neck" moved by `shift`, with a face quad from -1 to
// -0.5 under it; and an accessory whose hat quad (0 to 0.5) hangs under a
// "Neck" of its own, which the merge swaps for the target's.
std::string Target(float shift) {
  std::vector<QuadNode> nodes(2);
  nodes[0].name = "Neck";
  nodes[0].translation[0] = shift;
  nodes[1].name = "Face";
  nodes[1].parent = 0;
  nodes[1].quad = true;
  nodes[1].x0 = -1.0f;
  nodes[1].x1 = -0.5f;
  return QuadGltf(nodes, R"("avatarConfig": {})");
}
std::string Accessory() {
  std::vector<QuadNode> nodes(2);
  nodes[0].name = "Neck";
  nodes[1].name = "Hat";
  nodes[1].parent = 0;
  nodes[1].quad = true;
  nodes[1].x0 = 0.0f;
  nodes[1].x1 = 0.5f;
  return QuadGltf(nodes, R"("avatarConfig": {"mergeTargetResourceType": "0"})");
}

TEST_F(LoadTest, AMergedAccessoryFollowsItsTargetWhenTheTargetIsLoadedAgain) {
  // Columns of x: (x + 1) * 16.
  Load("0", Target(0.25f));
  Load("1", Accessory());
  ExpectCoverage(Coverage(), {{4, 12}, {20, 28}});  // the hat moves with the target's neck

  // Another target: the hat goes with it, under its neck.
  Load("0", Target(-0.25f));
  ExpectCoverage(Coverage(), {{0, 4}, {12, 20}});
  ExpectCoverage(Coverage(), {{0, 4}, {12, 20}});

  // Without a target the accessory waits, not drawn, and the frames go on.
  Load("0", "");
  ExpectCoverage(Coverage(), {});
  Load("0", Target(0.25f));
  ExpectCoverage(Coverage(), {{4, 12}, {20, 28}});

  // The accessory itself can still be replaced and removed.
  Load("1", Accessory());
  ExpectCoverage(Coverage(), {{4, 12}, {20, 28}});
  Load("1", "");
  ExpectCoverage(Coverage(), {{4, 12}});
}

// The textures of a loaded model are made by the load, all of them side by
// side on the worker, and the frame samples exactly the texels of each file.
TEST_F(LoadTest, AModelsTexturesAreMadeByItsLoadAndShowAsTheirFilesHoldThem) {
  struct Quad {
    float x0, x1;
    uint8_t rgb[3];
  };
  const Quad quads[] = {{-1.0f, -0.5f, {255, 0, 0}},
                        {-0.5f, 0.0f, {0, 200, 40}},
                        {0.0f, 0.5f, {30, 60, 250}},
                        {0.5f, 1.0f, {128, 128, 16}}};
  std::vector<QuadNode> nodes;
  for (const Quad& q : quads) {
    QuadNode node;
    node.name = "Q" + std::to_string(nodes.size());
    node.quad = true;
    node.x0 = q.x0;
    node.x1 = q.x1;
    node.png = SolidPng(q.rgb[0], q.rgb[1], q.rgb[2], 255);
    node.normalPng = SolidPng(128, 128, 255, 255);
    node.tangents = true;
    nodes.push_back(node);
  }
  Load("0",
       QuadGltf(nodes, R"("avatarConfig": {"sceneLights": [{"type": "ambient", "name": "a", "color": [1, 1, 1]}]})"));

  // Handed over, not drawn yet: every mesh already has its material, with
  // a base-colour and a normal texture.
  const auto pending = renderer_.PendingModels();
  auto model = pending.find("0");
  ASSERT_NE(model, pending.end());
  ASSERT_TRUE(model->second && model->second->loader);
  size_t meshes = 0;
  for (const auto& [index, instances] : model->second->loader->GetMeshInstances()) {
    for (const auto& component : instances) {
      for (const std::shared_ptr<Mesh>& mesh : component->GetMeshes()) {
        SCOPED_TRACE(meshes);
        ++meshes;
        EXPECT_TRUE(mesh->PlanMaterialTextures().empty()) << "no material yet";
        const std::shared_ptr<Material>& material = mesh->GetMaterial();
        ASSERT_NE(material, nullptr);
        ASSERT_NE(material->textures[MaterialResource::kBaseColor], nullptr);
        EXPECT_EQ(material->textures[MaterialResource::kBaseColor]->GetDesc().format, PIXEL_FORMAT_RGBA8_UNORM_SRGB);
        ASSERT_NE(material->textures[MaterialResource::kNormal], nullptr);
        EXPECT_EQ(material->textures[MaterialResource::kNormal]->GetDesc().format, PIXEL_FORMAT_RGBA8_UNORM);
      }
    }
  }
  EXPECT_EQ(meshes, std::size(quads));

  // Under one white ambient light a pixel is its texel: the sRGB bytes of
  // each file come back, to rounding.
  Host().SetThumbnailMode(1);
  for (size_t i = 0; i < std::size(quads); ++i) {
    SCOPED_TRACE(i);
    const auto col = static_cast<uint32_t>((quads[i].x0 + quads[i].x1 + 2.0f) * 0.25f * kW);
    const std::array<uint8_t, 4> p = PixelBytes(col, kH / 2);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(p[c], quads[i].rgb[c], 2) << "channel " << c;
  }
}

}  // namespace
}  // namespace brx
