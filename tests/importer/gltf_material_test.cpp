// Materials, textures and images.
#include <gtest/gtest.h>

#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

using test::Bytes;
using test::Loaded;
using test::ModelBuilder;

// Model with one mesh whose primitives use the given materials; `tangents`
// says per primitive whether it has TANGENT.
std::string WithMaterials(ModelBuilder& b, const std::vector<std::pair<int, bool>>& prims,
                          const std::string& sections) {
  const uint32_t pos = b.Positions(3);
  const uint32_t tan = b.Floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4", 4);
  std::string p;
  for (size_t i = 0; i < prims.size(); ++i) {
    p += (i ? "," : "") + std::string("{\"attributes\":{\"POSITION\":") + std::to_string(pos) +
         (prims[i].second ? ",\"TANGENT\":" + std::to_string(tan) : std::string()) + "}" +
         (prims[i].first >= 0 ? ",\"material\":" + std::to_string(prims[i].first) : std::string()) + "}";
  }
  return b.Json(test::OneMesh(p) + "," + sections);
}

std::shared_ptr<MaterialResource> MaterialOf(Loaded& l, uint32_t primitive) {
  auto mesh = test::PrimitiveOf(l, 0, primitive);
  return mesh ? mesh->GetSourceMaterial() : nullptr;
}

TEST(GltfMaterial, FactorsModesAndExtensions) {
  test::TempDir dir;
  ModelBuilder b;
  const std::string materials =
      "\"materials\":["
      "{\"name\":\"m0\",\"alphaMode\":\"MASK\",\"alphaCutoff\":0.25,\"doubleSided\":true,"
      "\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.1,0.2,0.3,0.4],\"metallicFactor\":0.5,\"roughnessFactor\":0.6},"
      "\"emissiveFactor\":[0.7,0.8,0.9],\"extensions\":{\"KHR_materials_ior\":{\"ior\":1.45},"
      "\"KHR_materials_clearcoat\":{\"clearcoatFactor\":0.3,\"clearcoatRoughnessFactor\":0.2},"
      "\"KHR_materials_sheen\":{\"sheenColorFactor\":[0.5,0.6,0.7],\"sheenRoughnessFactor\":0.8},"
      "\"KHR_other\":{\"ior\":9}}},"
      "{\"alphaMode\":\"BLEND\",\"doubleSided\":1,\"extensions\":{\"KHR_materials_ior\":{}}},"
      "{\"alphaMode\":\"mask\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.1,0.2,0.3]}},"
      "{\"alphaMode\":\"OPAQUE\",\"doubleSided\":\"true\"}]";
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}, {1, false}, {2, false}, {3, false}, {9, false}, {-1, false}},
                                               materials));
  ASSERT_EQ(l.result, 0u);
  auto m0 = MaterialOf(l, 0);
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->name, "m0");
  EXPECT_EQ(m0->alphaMode, 1);
  EXPECT_FLOAT_EQ(m0->alphaCutoff, 0.25f);
  EXPECT_EQ(m0->doubleSided, 1);
  EXPECT_FLOAT_EQ(m0->baseColorFactor[3], 0.4f);
  EXPECT_FLOAT_EQ(m0->metallicFactor, 0.5f);
  EXPECT_FLOAT_EQ(m0->roughnessFactor, 0.6f);
  EXPECT_FLOAT_EQ(m0->emissiveFactor[2], 0.9f);
  EXPECT_FLOAT_EQ(m0->ior, 1.45f);
  EXPECT_FLOAT_EQ(m0->clearcoatFactor, 0.3f);
  EXPECT_FLOAT_EQ(m0->clearcoatRoughnessFactor, 0.2f);
  EXPECT_FLOAT_EQ(m0->sheenColorFactor[1], 0.6f);
  EXPECT_FLOAT_EQ(m0->sheenRoughnessFactor, 0.8f);
  auto m1 = MaterialOf(l, 1);
  EXPECT_EQ(m1->alphaMode, 2);
  EXPECT_EQ(m1->doubleSided, 0);
  EXPECT_FLOAT_EQ(m1->ior, 1.5f);
  auto m2 = MaterialOf(l, 2);
  EXPECT_EQ(m2->alphaMode, 0);
  EXPECT_FLOAT_EQ(m2->baseColorFactor[0], 1.0f);  // three numbers: ignored
  EXPECT_FLOAT_EQ(m2->ior, 0.0f);                 // no extension: the default
  auto m3 = MaterialOf(l, 3);
  EXPECT_EQ(m3->alphaMode, 0);
  EXPECT_EQ(m3->doubleSided, 0);
  // Material 9 does not exist: a default resource, not cached.
  auto m9 = MaterialOf(l, 4);
  ASSERT_TRUE(m9);
  EXPECT_FLOAT_EQ(m9->metallicFactor, 1.0f);
  EXPECT_FALSE(l.loader->LoadMaterial(9, false));
  // No "material": no source, a default GPU material.
  auto plain = test::PrimitiveOf(l, 0, 5);
  EXPECT_FALSE(plain->GetSourceMaterial());
  EXPECT_TRUE(plain->GetMaterial());
  // Primitives share their material's resource.
  EXPECT_EQ(l.loader->LoadMaterial(0, true), m0);
}

TEST(GltfMaterial, NormalMapsNeedTangentsOfTheFirstUser) {
  test::TempDir dir;
  ModelBuilder b;
  const Bytes png = test::SeedImage("rgba8.png");
  const uint32_t pngView = b.View(b.bin.Add(png), png.size());
  const std::string sections =
      "\"materials\":[{\"normalTexture\":{\"index\":0,\"scale\":0.5}},{\"normalTexture\":{\"index\":0,\"scale\":0.5},"
      "\"occlusionTexture\":{\"index\":0,\"strength\":0.5}}],"
      "\"textures\":[{\"source\":0}],\"images\":[{\"bufferView\":" + std::to_string(pngView) +
      ",\"mimeType\":\"image/png\"}]";
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}, {0, true}, {1, true}}, sections));
  auto first = MaterialOf(l, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->images[MaterialResource::kNormal]);
  EXPECT_FLOAT_EQ(first->normalScale, 1.0f);
  EXPECT_EQ(MaterialOf(l, 1), first);
  auto withTangents = MaterialOf(l, 2);
  ASSERT_TRUE(withTangents->images[MaterialResource::kNormal]);
  EXPECT_FLOAT_EQ(withTangents->normalScale, 0.5f);
  ASSERT_TRUE(withTangents->images[MaterialResource::kOcclusion]);
  for (int i : {MaterialResource::kBaseColor, MaterialResource::kEmissive, MaterialResource::kMetallicRoughness}) {
    EXPECT_FALSE(withTangents->images[i]);
  }
}

TEST(GltfImages, SharingKindsAndSources) {
  test::TempDir dir;
  ModelBuilder b;
  const Bytes png = test::SeedImage("rgba8.png");
  const Bytes jpg = test::SeedImage("small.jpg");
  const uint32_t pngView = b.View(b.bin.Add(png), png.size());
  const uint32_t jpgView = b.View(b.bin.Add(jpg), jpg.size());
  test::WriteBytes(dir.File("tex ture.png"), png);
  const std::string v = std::to_string(pngView), j = std::to_string(jpgView);
  const std::string images =
      "\"images\":["
      "{\"bufferView\":" + v + ",\"mimeType\":\"image/png\"},"      // 0
      "{\"bufferView\":" + v + ",\"mimeType\":\"image/png\"},"      // 1 shares 0
      "{\"bufferView\":" + j + ",\"mimeType\":\"image/jpeg\"},"     // 2
      "{\"bufferView\":" + j + "},"                                 // 3 decoded apart from 2
      "{\"bufferView\":" + v + ",\"mimeType\":\"image/webp\"},"     // 4 refused
      "{\"uri\":\"data:image/png;base64," + test::Base64Encode(png) + "\"},"  // 5
      "{\"uri\":\"tex%20ture.png\"},"                               // 6
      "{\"uri\":\"missing.png\"},"                                  // 7
      "{\"uri\":\"" + dir.File("tex ture.png") + "\"},"             // 8 absolute: refused
      "{\"uri\":\"data:image/png;base64,AAAA\"},"                   // 9 undecodable
      "{\"mimeType\":\"image/gif\",\"uri\":\"x.gif\"},"             // 10 refused
      "{}]";                                                        // 11
  Loaded l = test::LoadText(dir, b.Json(images + ",\"textures\":[{\"source\":0},{}]"));
  ASSERT_EQ(l.result, 0u);
  auto& loader = *l.loader;
  auto i0 = loader.LoadImage(0);
  ASSERT_TRUE(i0 && i0->bitmap);
  EXPECT_EQ(loader.LoadImage(1)->bitmap, i0->bitmap);
  auto i2 = loader.LoadImage(2);
  auto i3 = loader.LoadImage(3);
  ASSERT_TRUE(i2 && i2->bitmap && i3 && i3->bitmap);
  EXPECT_NE(i2->bitmap, i3->bitmap);
  EXPECT_EQ(i2->bitmap->width, i3->bitmap->width);
  EXPECT_FALSE(loader.LoadImage(4));
  auto i5 = loader.LoadImage(5);
  ASSERT_TRUE(i5 && i5->bitmap);
  EXPECT_EQ(i5->bitmap->width, i0->bitmap->width);
  auto i6 = loader.LoadImage(6);
  ASSERT_TRUE(i6 && i6->bitmap);
  EXPECT_EQ(i6->uri, "tex%20ture.png");
  // An unreadable file is not cached: a later request tries again.
  EXPECT_FALSE(loader.LoadImage(7));
  test::WriteBytes(dir.File("missing.png"), png);
  ASSERT_TRUE(loader.LoadImage(7));
  EXPECT_TRUE(loader.LoadImage(7)->bitmap);
  EXPECT_FALSE(loader.LoadImage(8));
  ASSERT_TRUE(loader.LoadImage(9));
  EXPECT_FALSE(loader.LoadImage(9)->bitmap);
  EXPECT_FALSE(loader.LoadImage(10));
  ASSERT_TRUE(loader.LoadImage(11));
  EXPECT_FALSE(loader.LoadImage(11)->bitmap);
  EXPECT_FALSE(loader.LoadImage(12));
  EXPECT_TRUE(loader.LoadTexture(0));
  EXPECT_FALSE(loader.LoadTexture(1));  // no source
}

}  // namespace
}  // namespace brx
