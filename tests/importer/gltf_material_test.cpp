// Materials, textures and images.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>

#include "engine/util/image_decoder.h"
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

// A view of its own over `bytes` in the model's buffer.
uint32_t ViewOf(ModelBuilder& b, const Bytes& bytes) { return b.View(b.bin.Add(bytes), bytes.size()); }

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
  const uint32_t pngView = ViewOf(b, png);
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
  const uint32_t pngView = ViewOf(b, png);
  const uint32_t jpgView = ViewOf(b, jpg);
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

uint16_t Sample16(const BitmapBuffer& b, uint32_t x, uint32_t y, uint32_t c) {
  uint16_t v;
  std::memcpy(&v, b.data + static_cast<uint64_t>(y) * b.stride + 8ull * x + 2 * c, 2);
  return v;
}

// Gray images read as gray in every channel, not as red; 16-bit colour
// images in colour slots are decoded from sRGB like 8-bit ones (the GPU has
// no 16-bit sRGB format), while data slots keep the values as stored.
TEST(GltfImages, GrayIsGrayAnd16BitColourIsSrgb) {
  test::TempDir dir;
  ModelBuilder b;
  const Bytes gray = test::SeedImage("gray8_interlaced.png");
  const Bytes rgb16 = test::SeedImage("rgb16.png");
  const uint32_t grayView = ViewOf(b, gray);
  const uint32_t rgb16View = ViewOf(b, rgb16);
  const std::string sections =
      "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
      "\"metallicRoughnessTexture\":{\"index\":1}},\"emissiveTexture\":{\"index\":1},\"occlusionTexture\":{\"index\":0}}],"
      "\"textures\":[{\"source\":0},{\"source\":1}],\"images\":[{\"bufferView\":" + std::to_string(grayView) +
      ",\"mimeType\":\"image/png\"},{\"bufferView\":" + std::to_string(rgb16View) + ",\"mimeType\":\"image/png\"}]";
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}}, sections));
  ASSERT_EQ(l.result, 0u);
  auto m = MaterialOf(l, 0);
  ASSERT_TRUE(m);

  const auto rawGray = DecodeImage(gray.data(), gray.size(), IMAGE_TYPE_PNG);
  ASSERT_TRUE(rawGray);
  ASSERT_EQ(rawGray->format, PIXEL_FORMAT_R8_UNORM);
  for (int slot : {MaterialResource::kBaseColor, MaterialResource::kOcclusion}) {
    SCOPED_TRACE(slot);
    const auto& g = m->images[slot];
    ASSERT_TRUE(g);
    ASSERT_EQ(g->format, PIXEL_FORMAT_RGBA8_UNORM);
    ASSERT_EQ(g->width, rawGray->width);
    ASSERT_EQ(g->height, rawGray->height);
    for (uint32_t y = 0; y < g->height; ++y) {
      for (uint32_t x = 0; x < g->width; ++x) {
        const uint8_t v = rawGray->data[static_cast<uint64_t>(y) * rawGray->stride + x];
        const uint8_t* p = g->data + static_cast<uint64_t>(y) * g->stride + 4ull * x;
        ASSERT_EQ(p[0], v);
        ASSERT_EQ(p[1], v);
        ASSERT_EQ(p[2], v);
        ASSERT_EQ(p[3], 255);
      }
    }
  }

  const auto raw16 = DecodeImage(rgb16.data(), rgb16.size(), IMAGE_TYPE_PNG);
  ASSERT_TRUE(raw16);
  ASSERT_EQ(raw16->format, PIXEL_FORMAT_RGBA16_UNORM);
  const auto& colour = m->images[MaterialResource::kEmissive];
  const auto& data = m->images[MaterialResource::kMetallicRoughness];
  ASSERT_TRUE(colour && data);
  ASSERT_EQ(colour->format, PIXEL_FORMAT_RGBA16_UNORM);
  ASSERT_EQ(data->format, PIXEL_FORMAT_RGBA16_UNORM);
  bool darkAndLight[2] = {false, false};
  for (uint32_t y = 0; y < raw16->height; ++y) {
    for (uint32_t x = 0; x < raw16->width; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        const uint16_t v = Sample16(*raw16, x, y, c);
        ASSERT_EQ(Sample16(*data, x, y, c), v);
        const double e = v / 65535.0;
        const double linear = c == 3 ? e : e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
        ASSERT_NEAR(Sample16(*colour, x, y, c), linear * 65535.0, 0.5001) << x << "," << y << "," << c;
        if (c < 3) darkAndLight[e > 0.5] = true;
      }
    }
  }
  EXPECT_TRUE(darkAndLight[0] && darkAndLight[1]);
  EXPECT_EQ(l.loader->GetImageLimitError(), 0u);
}

// A PNG whose header declares width x height RGBA, 16 bits, with one empty
// data chunk: enough for the decoder to size the image.
Bytes PngHeaderOnly(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, const Bytes& payload) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    Bytes body(type, type + 4);
    body.insert(body.end(), payload.begin(), payload.end());
    out.insert(out.end(), body.begin(), body.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  };
  Bytes ihdr;
  for (uint32_t v : {width, height}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return out;
}

// A model's decoded images stay within 1 GiB: an image that would pass it
// is refused before its memory is taken, the rest of the model loads.
TEST(GltfImages, DecodedImageMemoryPerModelIsLimited) {
  test::TempDir dir;
  ModelBuilder b;
  const Bytes huge = PngHeaderOnly(16384, 16384);  // 2 GiB decoded
  const Bytes small = test::SeedImage("rgba8.png");
  const uint32_t hugeView = ViewOf(b, huge);
  const uint32_t smallView = ViewOf(b, small);
  const std::string sections =
      "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
      "\"metallicRoughnessTexture\":{\"index\":1}}}],\"textures\":[{\"source\":0},{\"source\":1}],"
      "\"images\":[{\"bufferView\":" + std::to_string(hugeView) + ",\"mimeType\":\"image/png\"},{\"bufferView\":" +
      std::to_string(smallView) + ",\"mimeType\":\"image/png\"}]";
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}}, sections));
  ASSERT_EQ(l.result, 0u);
  ASSERT_TRUE(l.root);
  auto m = MaterialOf(l, 0);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->images[MaterialResource::kBaseColor]);
  const auto& kept = m->images[MaterialResource::kMetallicRoughness];
  ASSERT_TRUE(kept);
  EXPECT_EQ(l.loader->GetImageLimitError(), kErrGltfImageMemory);
  EXPECT_EQ(l.loader->GetImageBytes(), static_cast<uint64_t>(kept->stride) * kept->height);
  // The decoder's limit is the bitmap's padded size: 64 x 64 x 8 bytes fit
  // in 32768 (and then fail on the empty data), not in one byte less.
  const Bytes header = PngHeaderOnly(64, 64);
  bool tooLarge = true;
  EXPECT_FALSE(DecodeImage(header.data(), header.size(), IMAGE_TYPE_PNG, 32768, &tooLarge));
  EXPECT_FALSE(tooLarge);
  EXPECT_FALSE(DecodeImage(header.data(), header.size(), IMAGE_TYPE_UNKNOWN, 32767, &tooLarge));
  EXPECT_TRUE(tooLarge);
}

}  // namespace
}  // namespace brx
