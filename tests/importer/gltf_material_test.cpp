// test-labels: threads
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
  // The builder hands back accessor indices, which go straight into the primitives' attribute
  // objects. All primitives share these two accessors, so they differ just in whether they name
  // TANGENT and which material they use.
  const uint32_t pos = b.Positions(3);
  // One tangent for each of the three vertices: direction (1, 0, 0) with 1 as the fourth
  // component. The accessor is added even when no primitive refers to it.
  const uint32_t tan = b.Floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4", 4);
  std::string p;
  for (size_t i = 0; i < prims.size(); ++i) {
    // A negative material index leaves the "material" key out altogether. The pair {0, true} gives
    // {"attributes":{"POSITION":p,"TANGENT":t},"material":0}, while {-1, false} gives only the
    // attributes with POSITION.
    p += (i ? "," : "") + std::string("{\"attributes\":{\"POSITION\":") + std::to_string(pos) +
         (prims[i].second ? ",\"TANGENT\":" + std::to_string(tan) : std::string()) + "}" +
         (prims[i].first >= 0 ? ",\"material\":" + std::to_string(prims[i].first) : std::string()) + "}";
  }
  // The comma is added unconditionally, so `sections` must hold at least one top-level member.
  // Callers add their image views to the builder first, because `sections` already spells out the
  // view indices.
  return b.Json(test::OneMesh(p) + "," + sections);
}

// A view of its own over `bytes` in the model's buffer.
uint32_t ViewOf(ModelBuilder& b, const Bytes& bytes) { return b.View(b.AddBytes(bytes), bytes.size()); }

// Looks only in mesh 0, the single mesh that WithMaterials writes. Null can mean that the
// primitive was not found or that it names no material, so a test that must tell these apart asks
// for the primitive itself, as the check of primitive 5 does.
std::shared_ptr<MaterialResource> MaterialOf(Loaded& l, uint32_t primitive) {
  auto mesh = test::PrimitiveOf(l, 0, primitive);
  return mesh ? mesh->GetSourceMaterial() : nullptr;
}

// One model covers all cases: primitives 0 to 3 use the material of the same number, primitive 4
// names a material past the end of the list, and primitive 5 names none.
TEST(GltfMaterial, FactorsModesAndExtensions) {
  test::TempDir dir;
  ModelBuilder b;
  // The first material gives each field a value of its own, so that a mixed-up field shows.
  // KHR_other also carries an "ior", which must not be taken for the one in KHR_materials_ior. The
  // later materials hold values of the wrong type, case or length.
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
  Loaded l = test::LoadText(
      dir, WithMaterials(b, {{0, false}, {1, false}, {2, false}, {3, false}, {9, false}, {-1, false}}, materials));
  ASSERT_EQ(l.result, 0u);
  auto m0 = MaterialOf(l, 0);
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->name, "m0");
  // The modes come out as numbers: 0 for OPAQUE, 1 for MASK and 2 for BLEND.
  EXPECT_EQ(m0->alphaMode, 1);
  EXPECT_FLOAT_EQ(m0->alphaCutoff, 0.25f);
  EXPECT_EQ(m0->doubleSided, 1);
  // Checking the last component shows that the array was read through to its end; the emissive and
  // sheen checks below also look past the first element.
  EXPECT_FLOAT_EQ(m0->baseColorFactor[3], 0.4f);
  EXPECT_FLOAT_EQ(m0->metallicFactor, 0.5f);
  EXPECT_FLOAT_EQ(m0->roughnessFactor, 0.6f);
  EXPECT_FLOAT_EQ(m0->emissiveFactor[2], 0.9f);
  // A value of 9 here would mean that the unknown extension had been read.
  EXPECT_FLOAT_EQ(m0->ior, 1.45f);
  EXPECT_FLOAT_EQ(m0->clearcoatFactor, 0.3f);
  EXPECT_FLOAT_EQ(m0->clearcoatRoughnessFactor, 0.2f);
  EXPECT_FLOAT_EQ(m0->sheenColorFactor[1], 0.6f);
  EXPECT_FLOAT_EQ(m0->sheenRoughnessFactor, 0.8f);
  auto m1 = MaterialOf(l, 1);
  EXPECT_EQ(m1->alphaMode, 2);
  // The JSON holds the number 1, not a boolean, so the flag keeps its default.
  EXPECT_EQ(m1->doubleSided, 0);
  // An extension that is present but empty gives 1.5, unlike a material without the extension,
  // which keeps 0, as checked for the third material.
  EXPECT_FLOAT_EQ(m1->ior, 1.5f);
  auto m2 = MaterialOf(l, 2);
  // Mode names are matched by case: "mask" is not MASK and falls back to opaque.
  EXPECT_EQ(m2->alphaMode, 0);
  EXPECT_FLOAT_EQ(m2->baseColorFactor[0], 1.0f);  // three numbers: ignored
  EXPECT_FLOAT_EQ(m2->ior, 0.0f);                 // no extension: the default
  auto m3 = MaterialOf(l, 3);
  EXPECT_EQ(m3->alphaMode, 0);
  // The string "true" is no boolean either.
  EXPECT_EQ(m3->doubleSided, 0);
  // Material 9 does not exist: a default resource, not cached.
  auto m9 = MaterialOf(l, 4);
  ASSERT_TRUE(m9);
  EXPECT_FLOAT_EQ(m9->metallicFactor, 1.0f);
  // Asking the loader directly for the same index gives null, so the default resource above
  // belongs to the primitive's path and was not stored under index 9.
  EXPECT_FALSE(l.loader->LoadMaterial(9, false));
  // No "material": no source, a default GPU material.
  auto plain = test::PrimitiveOf(l, 0, 5);
  EXPECT_FALSE(plain->GetSourceMaterial());
  EXPECT_TRUE(plain->GetMaterial());
  // Primitives share their material's resource.
  EXPECT_EQ(l.loader->LoadMaterial(0, true), m0);
}

// A material is built once, for the first primitive that uses it, and whether that primitive has
// tangents decides if the normal map is kept. Material 0 is used first without tangents and then
// with them; material 1 is used with them from the start.
TEST(GltfMaterial, NormalMapsNeedTangentsOfTheFirstUser) {
  test::TempDir dir;
  ModelBuilder b;
  const Bytes png = test::SeedImage("rgba8.png");
  const uint32_t pngView = ViewOf(b, png);
  const std::string sections =
      "\"materials\":[{\"normalTexture\":{\"index\":0,\"scale\":0.5}},{\"normalTexture\":{\"index\":0,\"scale\":0.5},"
      "\"occlusionTexture\":{\"index\":0,\"strength\":0.5}}],"
      "\"textures\":[{\"source\":0}],\"images\":[{\"bufferView\":" +
      std::to_string(pngView) + ",\"mimeType\":\"image/png\"}]";
  // The order of the pairs is the point of the test: with the first two swapped, material 0 would
  // be built for a primitive that has tangents.
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}, {0, true}, {1, true}}, sections));
  auto first = MaterialOf(l, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->images[MaterialResource::kNormal]);
  // The scale goes with the map: the JSON says 0.5, but the default stays when the map is left
  // out.
  EXPECT_FLOAT_EQ(first->normalScale, 1.0f);
  // The second user has tangents, yet gets the resource already built, without a normal map.
  // Nothing is rebuilt for it.
  EXPECT_EQ(MaterialOf(l, 1), first);
  auto withTangents = MaterialOf(l, 2);
  ASSERT_TRUE(withTangents->images[MaterialResource::kNormal]);
  EXPECT_FLOAT_EQ(withTangents->normalScale, 0.5f);
  ASSERT_TRUE(withTangents->images[MaterialResource::kOcclusion]);
  // Slots that the material does not name stay empty.
  for (int i : {MaterialResource::kBaseColor, MaterialResource::kEmissive, MaterialResource::kMetallicRoughness}) {
    EXPECT_FALSE(withTangents->images[i]);
  }
}

// There is no mesh here: each image is requested by index. The results fall into three kinds: null
// for a refused or unreadable source, a resource without a bitmap when there is nothing to decode
// or decoding fails, and a resource with a bitmap.
TEST(GltfImages, SharingKindsAndSources) {
  test::TempDir dir;
  ModelBuilder b;
  const Bytes png = test::SeedImage("rgba8.png");
  const Bytes jpg = test::SeedImage("small.jpg");
  const uint32_t pngView = ViewOf(b, png);
  const uint32_t jpgView = ViewOf(b, jpg);
  // The name holds a space, so the file is found only if the %20 in its URI is unescaped first.
  test::WriteBytes(dir.File("tex ture.png"), png);
  const std::string v = std::to_string(pngView), j = std::to_string(jpgView);
  // The number beside each entry is the index that the LoadImage calls below pass.
  const std::string images =
      "\"images\":["
      "{\"bufferView\":" +
      v +
      ",\"mimeType\":\"image/png\"},"  // 0
      "{\"bufferView\":" +
      v +
      ",\"mimeType\":\"image/png\"},"  // 1 shares 0
      "{\"bufferView\":" +
      j +
      ",\"mimeType\":\"image/jpeg\"},"  // 2
      "{\"bufferView\":" +
      j +
      "},"  // 3 decoded apart from 2
      "{\"bufferView\":" +
      v +
      ",\"mimeType\":\"image/webp\"},"  // 4 refused
      "{\"uri\":\"data:image/png;base64," +
      test::Base64Encode(png) +
      "\"},"                           // 5
      "{\"uri\":\"tex%20ture.png\"},"  // 6
      "{\"uri\":\"missing.png\"},"     // 7
      "{\"uri\":\"" +
      dir.File("tex ture.png") +
      "\"},"                                             // 8 absolute: refused
      "{\"uri\":\"data:image/png;base64,AAAA\"},"        // 9 undecodable
      "{\"mimeType\":\"image/gif\",\"uri\":\"x.gif\"},"  // 10 refused
      "{}]";                                             // 11
  Loaded l = test::LoadText(dir, b.Json(images + ",\"textures\":[{\"source\":0},{}]"));
  ASSERT_EQ(l.result, 0u);
  auto& loader = *l.loader;
  auto i0 = loader.LoadImage(0);
  ASSERT_TRUE(i0 && i0->bitmap);
  // Two image entries with the same view and MIME type end up with one bitmap, compared here by
  // pointer.
  EXPECT_EQ(loader.LoadImage(1)->bitmap, i0->bitmap);
  auto i2 = loader.LoadImage(2);
  auto i3 = loader.LoadImage(3);
  ASSERT_TRUE(i2 && i2->bitmap && i3 && i3->bitmap);
  // The same bytes with and without a MIME type are decoded separately, so the bitmaps are
  // different objects, though of the same picture, as the equal widths suggest.
  EXPECT_NE(i2->bitmap, i3->bitmap);
  EXPECT_EQ(i2->bitmap->width, i3->bitmap->width);
  // The bytes are a valid PNG, so it is the declared type that gets the image refused.
  EXPECT_FALSE(loader.LoadImage(4));
  auto i5 = loader.LoadImage(5);
  ASSERT_TRUE(i5 && i5->bitmap);
  EXPECT_EQ(i5->bitmap->width, i0->bitmap->width);
  auto i6 = loader.LoadImage(6);
  ASSERT_TRUE(i6 && i6->bitmap);
  // The resource keeps the URI as written in the model, still escaped, although the file was
  // opened under its unescaped name.
  EXPECT_EQ(i6->uri, "tex%20ture.png");
  // An unreadable file is not cached: a later request tries again.
  EXPECT_FALSE(loader.LoadImage(7));
  // The file must appear only after the first request has failed. If that failure had been
  // remembered, the next request would still give null.
  test::WriteBytes(dir.File("missing.png"), png);
  ASSERT_TRUE(loader.LoadImage(7));
  EXPECT_TRUE(loader.LoadImage(7)->bitmap);
  // The file does exist at this path, since image 6 was read from it, so null here comes from the
  // absolute path and not from a failed read.
  EXPECT_FALSE(loader.LoadImage(8));
  // The URI decodes to three zero bytes, which are no image. Unlike a missing file, this yields a
  // resource, only without a bitmap.
  ASSERT_TRUE(loader.LoadImage(9));
  EXPECT_FALSE(loader.LoadImage(9)->bitmap);
  EXPECT_FALSE(loader.LoadImage(10));
  ASSERT_TRUE(loader.LoadImage(11));
  EXPECT_FALSE(loader.LoadImage(11)->bitmap);
  // The list ends at index 11, so 12 is the first index out of range.
  EXPECT_FALSE(loader.LoadImage(12));
  EXPECT_TRUE(loader.LoadTexture(0));
  EXPECT_FALSE(loader.LoadTexture(1));  // no source
}

// Reads one channel of a bitmap with four 16-bit channels, that is 8 bytes per pixel and 2 per
// channel. For x = 2 and c = 1 the sample lies 18 bytes into the row. Rows are found by stride,
// which may be larger than the pixels need, and memcpy avoids any demand on alignment. The caller
// must have checked the format and the bounds.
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
  // Each texture serves one colour slot and one data slot: the gray image is base colour and
  // occlusion, the 16-bit image is emissive and metallic-roughness. The 16-bit image therefore has
  // to yield two different bitmaps within one material.
  const std::string sections =
      "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
      "\"metallicRoughnessTexture\":{\"index\":1}},\"emissiveTexture\":{\"index\":1},\"occlusionTexture\":{\"index\":0}"
      "}],"
      "\"textures\":[{\"source\":0},{\"source\":1}],\"images\":[{\"bufferView\":" +
      std::to_string(grayView) + ",\"mimeType\":\"image/png\"},{\"bufferView\":" + std::to_string(rgb16View) +
      ",\"mimeType\":\"image/png\"}]";
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}}, sections));
  ASSERT_EQ(l.result, 0u);
  auto m = MaterialOf(l, 0);
  ASSERT_TRUE(m);

  // The decoder's own output is the reference. It has one byte per pixel, which shows that the
  // spreading to four channels is done by the loader and not by the decoder.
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
        // The two bitmaps have different pixel sizes, one byte against four, so each row is found
        // with the stride of its own bitmap.
        const uint8_t v = rawGray->data[static_cast<uint64_t>(y) * rawGray->stride + x];
        const uint8_t* p = g->data + static_cast<uint64_t>(y) * g->stride + 4ull * x;
        ASSERT_EQ(p[0], v);
        ASSERT_EQ(p[1], v);
        ASSERT_EQ(p[2], v);
        // Gray has no alpha of its own, so the pixel must come out opaque.
        ASSERT_EQ(p[3], 255);
      }
    }
  }

  // The RGB file is decoded to four channels, so Sample16 can read the reference and both slots in
  // the same way.
  const auto raw16 = DecodeImage(rgb16.data(), rgb16.size(), IMAGE_TYPE_PNG);
  ASSERT_TRUE(raw16);
  ASSERT_EQ(raw16->format, PIXEL_FORMAT_RGBA16_UNORM);
  const auto& colour = m->images[MaterialResource::kEmissive];
  const auto& data = m->images[MaterialResource::kMetallicRoughness];
  ASSERT_TRUE(colour && data);
  ASSERT_EQ(colour->format, PIXEL_FORMAT_RGBA16_UNORM);
  ASSERT_EQ(data->format, PIXEL_FORMAT_RGBA16_UNORM);
  // Entry 0 is set by a sample up to half of full scale, entry 1 by one above it. Both must be set
  // at the end, or the comparison would have covered only part of the curve.
  bool darkAndLight[2] = {false, false};
  for (uint32_t y = 0; y < raw16->height; ++y) {
    for (uint32_t x = 0; x < raw16->width; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        const uint16_t v = Sample16(*raw16, x, y, c);
        // The data slot must match bit for bit; no tolerance is allowed here.
        ASSERT_EQ(Sample16(*data, x, y, c), v);
        const double e = v / 65535.0;
        // The sRGB curve is straight near black and a power above that, while alpha is linear
        // already. For v = 655, e is about 0.01 and the result is 655 / 12.92, about 50.7, stored
        // as 51. For v = 32768 the power branch gives about 0.214 of full scale.
        const double linear = c == 3 ? e : e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
        // Rounding to the nearest integer can be off by one half at most; the small extra leaves
        // room for floating-point error.
        ASSERT_NEAR(Sample16(*colour, x, y, c), linear * 65535.0, 0.5001) << x << "," << y << "," << c;
        if (c < 3) darkAndLight[e > 0.5] = true;
      }
    }
  }
  EXPECT_TRUE(darkAndLight[0] && darkAndLight[1]);
  EXPECT_EQ(l.loader->GetImageLimitError(), 0u);
}

// A PNG of width x height pixels (colour type 6: RGBA, 2: RGB, 0: gray)
// whose filtered rows are `pixels`, stored without filters; with no pixels,
// one empty data chunk: enough for the decoder to size the image, which then
// fails on the missing rows.
Bytes Png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, const Bytes& pixels = {}) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Appends one chunk: payload length, type, payload and checksum. The numbers are written with
  // the highest byte first, so a length of 13 becomes 0, 0, 0, 13.
  auto chunk = [&](const char* type, const Bytes& payload) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    Bytes body(type, type + 4);
    body.insert(body.end(), payload.begin(), payload.end());
    out.insert(out.end(), body.begin(), body.end());
    // The checksum covers the type and the payload but not the length, which is why these two are
    // first joined in `body`.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  };
  Bytes ihdr;
  for (uint32_t v : {width, height}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // After the two sizes come the depth, the colour type and three zeros for compression, filter
  // and interlace method, making 13 bytes.
  ihdr.insert(ihdr.end(), {depth, colourType, 0, 0, 0});
  chunk("IHDR", ihdr);
  if (pixels.empty()) {
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  } else {
    // `pixels` must hold height times rowBytes bytes. A row of 40 RGBA pixels at depth 8 takes 40
    // * 4 * 8 / 8 = 160 bytes, and 161 in the packed data, as each row starts with its filter
    // byte.
    const uint32_t channels = colourType == 6 ? 4 : colourType == 2 ? 3 : 1;
    const size_t rowBytes = static_cast<size_t>(width) * channels * depth / 8;
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
      raw.push_back(0);  // no filter
      raw.insert(raw.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                 pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    }
    // compressBound gives the worst case for the buffer; compress then sets `size` to what it
    // really wrote. Without the resize, the chunk's length and checksum would take in the unused
    // tail.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    chunk("IDAT", packed);
  }
  chunk("IEND", {});
  return out;
}

// With 16 bits in each of four channels a pixel takes 8 bytes decoded, so a file of a few dozen
// bytes can announce an image of gigabytes.
Bytes PngHeaderOnly(uint32_t width, uint32_t height) { return Png(width, height, 16, 6); }

// Pixels that differ from image to image and place to place.
Bytes Pattern(size_t count, uint32_t seed) {
  // The same seed gives the same bytes on each run, so failures can be repeated. The unsigned
  // arithmetic wraps at 32 bits, and only the top byte of the state is used: seed 0 starts at 1
  // and first yields 60.
  Bytes out(count);
  uint32_t v = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    v = v * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(v >> 24);
  }
  return out;
}

// Compares sizes, format and stride, then just the pixel bytes of each row. Padding between the
// end of the pixels and the stride is left out, as it holds no image data.
bool SameBitmap(const BitmapBuffer& a, const BitmapBuffer& b) {
  if (a.width != b.width || a.height != b.height || a.format != b.format || a.stride != b.stride) return false;
  const uint64_t rowBytes = static_cast<uint64_t>(a.width) * GetPixelFormatSize(a.format);
  for (uint32_t y = 0; y < a.height; ++y) {
    if (std::memcmp(a.data + static_cast<uint64_t>(y) * a.stride, b.data + static_cast<uint64_t>(y) * b.stride,
                    rowBytes) != 0) {
      return false;
    }
  }
  return true;
}

// A scene's images are decoded side by side; each slot holds exactly what
// the decoder makes of its image alone, an image used twice is decoded once,
// and the model's image memory counts each bitmap once.
TEST(GltfImages, SceneImagesDecodeAsEachAlone) {
  test::TempDir dir;
  ModelBuilder b;
  std::vector<Bytes> images;
  // Sizes grow from 40 x 24 to 88 x 48 and the types cycle through RGBA, RGB and gray, so images 2
  // and 5 are gray. As no two of these share a size, a result put into the wrong slot cannot pass.
  for (uint32_t i = 0; i < 7; ++i) {
    const uint32_t w = 40 + 8 * i, h = 24 + 4 * i;
    const uint8_t type = i % 3 == 0 ? 6 : i % 3 == 1 ? 2 : 0;
    const uint32_t channels = type == 6 ? 4 : type == 2 ? 3 : 1;
    images.push_back(Png(w, h, 8, type, Pattern(static_cast<size_t>(w) * h * channels, i)));
  }
  // These become images 7 and 8; the comparisons further down rely on 7 being the only JPEG.
  images.push_back(test::SeedImage("small.jpg"));
  images.push_back(test::SeedImage("rgb16.png"));
  std::string imageList, textureList;
  for (size_t i = 0; i < images.size(); ++i) {
    const bool jpeg = i == 7;
    imageList += (i ? "," : "") + std::string("{\"bufferView\":") + std::to_string(ViewOf(b, images[i])) +
                 ",\"mimeType\":\"image/" + (jpeg ? "jpeg" : "png") + "\"}";
    textureList += (i ? "," : "") + std::string("{\"source\":") + std::to_string(i) + "}";
  }
  auto ref = [](uint32_t t) { return "{\"index\":" + std::to_string(t) + "}"; };
  // Slots of the three materials, in the order the loader reads them.
  const std::string sections =
      "\"materials\":["
      "{\"pbrMetallicRoughness\":{\"baseColorTexture\":" +
      ref(0) + ",\"metallicRoughnessTexture\":" + ref(1) + "},\"normalTexture\":" + ref(2) +
      ",\"occlusionTexture\":" + ref(3) + ",\"emissiveTexture\":" + ref(4) +
      "},"
      "{\"pbrMetallicRoughness\":{\"baseColorTexture\":" +
      ref(7) + ",\"metallicRoughnessTexture\":" + ref(8) + "},\"occlusionTexture\":" + ref(5) +
      ",\"emissiveTexture\":" + ref(0) +
      "},"
      "{\"pbrMetallicRoughness\":{\"baseColorTexture\":" +
      ref(6) + "},\"occlusionTexture\":" + ref(2) +
      "}],"
      "\"textures\":[" +
      textureList + "],\"images\":[" + imageList + "]";
  // Only the first material has a normal map, so only its primitive needs tangents; without them
  // that slot would be empty.
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, true}, {1, false}, {2, false}}, sections));
  ASSERT_EQ(l.result, 0u);
  // Mirrors the JSON above as slot and image pairs. Images 0 and 2 appear twice, each time in
  // slots of the same kind (colour for 0, data for 2), so one bitmap can serve both. The 16-bit
  // image 8 sits in a data slot; in a colour slot it would be converted and no longer equal the
  // plain decode.
  const std::vector<std::vector<std::pair<int, uint32_t>>> slots = {
      {{MaterialResource::kBaseColor, 0},
       {MaterialResource::kMetallicRoughness, 1},
       {MaterialResource::kNormal, 2},
       {MaterialResource::kOcclusion, 3},
       {MaterialResource::kEmissive, 4}},
      {{MaterialResource::kBaseColor, 7},
       {MaterialResource::kMetallicRoughness, 8},
       {MaterialResource::kOcclusion, 5},
       {MaterialResource::kEmissive, 0}},
      {{MaterialResource::kBaseColor, 6}, {MaterialResource::kOcclusion, 2}}};
  uint64_t expectedBytes = 0;
  // Holds the bitmap first met for each image, so that a second use can be checked by pointer.
  std::vector<const BitmapBuffer*> seen(images.size(), nullptr);
  for (uint32_t m = 0; m < slots.size(); ++m) {
    auto material = MaterialOf(l, m);
    ASSERT_TRUE(material);
    for (const auto& [slot, image] : slots[m]) {
      SCOPED_TRACE(testing::Message() << "material " << m << " slot " << slot << " image " << image);
      const auto& bitmap = material->images[slot];
      ASSERT_TRUE(bitmap);
      if (seen[image]) {
        EXPECT_EQ(bitmap.get(), seen[image]);
        // Skipping the rest also keeps a shared bitmap from being added to the expected total
        // twice.
        continue;
      }
      seen[image] = bitmap.get();
      auto alone =
          DecodeImage(images[image].data(), images[image].size(), image == 7 ? IMAGE_TYPE_JPEG : IMAGE_TYPE_PNG);
      ASSERT_TRUE(alone);
      // The loader spreads gray to four channels, so the two bitmaps differ in format and
      // SameBitmap would reject them; the pixels are compared by hand instead.
      if (alone->format == PIXEL_FORMAT_R8_UNORM) {
        ASSERT_EQ(bitmap->format, PIXEL_FORMAT_RGBA8_UNORM);
        for (uint32_t y = 0; y < alone->height; ++y) {
          for (uint32_t x = 0; x < alone->width; ++x) {
            const uint8_t v = alone->data[static_cast<uint64_t>(y) * alone->stride + x];
            const uint8_t* p = bitmap->data + static_cast<uint64_t>(y) * bitmap->stride + 4ull * x;
            ASSERT_TRUE(p[0] == v && p[1] == v && p[2] == v && p[3] == 255) << x << "," << y;
          }
        }
      } else {
        EXPECT_TRUE(SameBitmap(*bitmap, *alone));
      }
      // Memory is counted as stride times height, row padding included, and from the loader's
      // bitmap, since a gray image takes more room there than in the decoder's output.
      expectedBytes += static_cast<uint64_t>(bitmap->stride) * bitmap->height;
    }
  }
  EXPECT_EQ(l.loader->GetImageBytes(), expectedBytes);
  EXPECT_EQ(l.loader->GetImageLimitError(), 0u);
}

// More images than decode threads, from the model's buffer, data URIs and
// files of their own, decode while the scene is still read: each slot holds
// what the decoder makes of its image alone. A walk that then fails on a
// missing file waits for the decodes it started and reports the file.
TEST(GltfImages, ImagesDecodeWhileTheSceneIsRead) {
  test::TempDir dir;
  // Both rounds share the directory; the second writes the same image files again with the same
  // bytes.
  for (const bool missingBuffer : {false, true}) {
    SCOPED_TRACE(missingBuffer ? "a later buffer file is missing" : "complete");
    ModelBuilder b;
    // At three times the thread limit plus one, the decodes cannot all run at once, so some have
    // to wait for a free thread.
    constexpr uint32_t kImages = 3 * kMaxImageDecodeThreads + 1;
    std::vector<Bytes> images;
    std::string materials, textures, imageList;
    std::vector<std::pair<int, bool>> prims;
    for (uint32_t i = 0; i < kImages; ++i) {
      const uint32_t w = 24 + 2 * i, h = 16 + i % 5;
      images.push_back(Png(w, h, 8, 6, Pattern(static_cast<size_t>(w) * h * 4, 100 + i)));
      const std::string n = std::to_string(i), sep = i ? "," : "";
      materials += sep + "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":" + n + "}}}";
      textures += sep + "{\"source\":" + n + "}";
      std::string image;
      // The sources take turns: 0, 3, 6 and so on from the model's buffer, 1, 4, 7 from data URIs
      // and 2, 5, 8 from files.
      if (i % 3 == 0) {
        image = "{\"bufferView\":" + std::to_string(ViewOf(b, images[i])) + ",\"mimeType\":\"image/png\"}";
      } else if (i % 3 == 1) {
        image = "{\"uri\":\"data:image/png;base64," + sample::Base64Encode(images[i]) + "\"}";
      } else {
        const std::string name = "image" + n + ".png";
        test::WriteBytes(dir.path() + "/" + name, images[i]);
        image = "{\"uri\":\"" + name + "\"}";
      }
      imageList += sep + image;
      prims.push_back({static_cast<int>(i), false});
    }
    std::string sections = "\"materials\":[" + materials + "],\"textures\":[" + textures + "],\"images\":[" +
                           imageList + "]";
    std::string text = WithMaterials(b, prims, sections);
    if (missingBuffer) {
      // One more primitive, read after the others' materials, whose
      // positions are in a file that is not there.
      const std::string accessor = std::to_string(b.accessors.size());
      // The text is already built, so the builder's current counts are the indices that entries
      // appended to the end of its lists will get.
      const std::string view = std::to_string(b.views.size());
      // The edits below rely on the layout of the generated text. The first "]}]" after "meshes"
      // closes the primitive list, the mesh and the mesh list, so the new primitive lands last in
      // its mesh.
      text.insert(text.find("]}]", text.find("\"meshes\"")), ",{\"attributes\":{\"POSITION\":" + accessor + "}}");
      text.insert(text.find("],\"bufferViews\""),
                  ",{\"bufferView\":" + view + ",\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}");
      // Three positions of three 4-byte floats make 36 bytes. The view points at buffer 1, the
      // second buffer, which the next line adds.
      text.insert(text.find("],\"buffers\""), ",{\"buffer\":1,\"byteLength\":36}");
      // The text ends with the two characters that close the buffer list and the document, so the
      // new buffer goes just before them.
      text.insert(text.size() - 2, ",{\"byteLength\":36,\"uri\":\"missing.bin\"}");
    }
    Loaded l = test::LoadText(dir, text);
    if (missingBuffer) {
      // The error is that of the buffer file, although image decodes had been started before the
      // walk reached it.
      EXPECT_EQ(l.result, kErrGltfBufferFile);
      continue;
    }
    ASSERT_EQ(l.result, 0u);
    for (uint32_t i = 0; i < kImages; ++i) {
      SCOPED_TRACE(i);
      auto material = MaterialOf(l, i);
      ASSERT_TRUE(material);
      const auto& bitmap = material->images[MaterialResource::kBaseColor];
      ASSERT_TRUE(bitmap);
      auto alone = DecodeImage(images[i].data(), images[i].size(), IMAGE_TYPE_PNG);
      ASSERT_TRUE(alone);
      EXPECT_TRUE(SameBitmap(*bitmap, *alone));
    }
  }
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
      "\"images\":[{\"bufferView\":" +
      std::to_string(hugeView) + ",\"mimeType\":\"image/png\"},{\"bufferView\":" + std::to_string(smallView) +
      ",\"mimeType\":\"image/png\"}]";
  Loaded l = test::LoadText(dir, WithMaterials(b, {{0, false}}, sections));
  ASSERT_EQ(l.result, 0u);
  ASSERT_TRUE(l.root);
  auto m = MaterialOf(l, 0);
  ASSERT_TRUE(m);
  // The refused image only leaves its slot empty; the load result above is still 0.
  EXPECT_FALSE(m->images[MaterialResource::kBaseColor]);
  const auto& kept = m->images[MaterialResource::kMetallicRoughness];
  ASSERT_TRUE(kept);
  // The refusal is reported through the loader and not through the load result, so a caller has to
  // ask for it.
  EXPECT_EQ(l.loader->GetImageLimitError(), kErrGltfImageMemory);
  EXPECT_EQ(l.loader->GetImageBytes(), static_cast<uint64_t>(kept->stride) * kept->height);
  // The decoder's limit is the bitmap's padded size: 64 x 64 x 8 bytes fit
  // in 32768 (and then fail on the empty data), not in one byte less.
  const Bytes header = PngHeaderOnly(64, 64);
  // Starts as true so that the first check can pass only if the decoder itself clears the flag.
  bool tooLarge = true;
  // Both calls return null, so the flag alone tells them apart: here the size was accepted and
  // decoding failed later, while one byte less is refused for its size.
  EXPECT_FALSE(DecodeImage(header.data(), header.size(), IMAGE_TYPE_PNG, 32768, &tooLarge));
  EXPECT_FALSE(tooLarge);
  // The limit also holds when the caller does not name the image type.
  EXPECT_FALSE(DecodeImage(header.data(), header.size(), IMAGE_TYPE_UNKNOWN, 32767, &tooLarge));
  EXPECT_TRUE(tooLarge);

  // Which images fit follows the order the scene uses them in, however many
  // decode side by side: an image that fails after its header takes no
  // memory, so the images after it may fit.
  const Bytes half = PngHeaderOnly(8192, 8192);    // 512 MiB, then fails
  const Bytes whole = PngHeaderOnly(16384, 8192);  // exactly 1 GiB, then fails
  struct Case {
    const char* name;
    std::vector<const Bytes*> order;
    bool limited;
  };
  // Two halves add up to exactly 1 GiB, so the small image after them fits only if their memory
  // was given back; the same goes for the failing whole. Once the small image is held, a whole no
  // longer fits, but a half still does. In the last case the first image alone sets the limit
  // error.
  const Case cases[] = {
      {"two failing halves, then small", {&half, &half, &small}, false},
      {"a failing whole, then small", {&whole, &small}, false},
      {"small, then a whole", {&small, &whole}, true},
      {"a failing half, small, a whole", {&half, &small, &whole}, true},
      {"too large, small, two failing halves", {&huge, &small, &half, &half}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder mb;
    std::string materials, textures, images;
    std::vector<std::pair<int, bool>> prims;
    size_t smallAt = 0;
    // The images are listed in the opposite order to their use.
    const size_t count = c.order.size();
    // Material i uses texture i, whose source is count - 1 - i, and the entry listed there is
    // order[i]. With three images, the first one used is the last one listed, so a loader that
    // went by list order would give other results.
    for (size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i), sep = i ? "," : "";
      // Occlusion needs no tangents, so the primitives can go without them.
      materials += sep + "{\"occlusionTexture\":{\"index\":" + n + "}}";
      textures += sep + "{\"source\":" + std::to_string(count - 1 - i) + "}";
      images += sep + "{\"bufferView\":" + std::to_string(ViewOf(mb, *c.order[count - 1 - i])) +
                ",\"mimeType\":\"image/png\"}";
      prims.push_back({static_cast<int>(i), false});
      // Found by address, which works because the cases point at the same objects; each case holds
      // the small image once.
      if (c.order[i] == &small) smallAt = i;
    }
    Loaded cl = test::LoadText(dir, WithMaterials(mb, prims,
                                                  "\"materials\":[" + materials + "],\"textures\":[" + textures +
                                                      "],\"images\":[" + images + "]"));
    ASSERT_EQ(cl.result, 0u);
    for (size_t i = 0; i < c.order.size(); ++i) {
      auto material = MaterialOf(cl, static_cast<uint32_t>(i));
      ASSERT_TRUE(material);
      // The small image is the only one that can be decoded in full, so the other slots are empty
      // whether their image was refused or failed.
      EXPECT_EQ(static_cast<bool>(material->images[MaterialResource::kOcclusion]), i == smallAt) << i;
    }
    const auto& smallBitmap = MaterialOf(cl, static_cast<uint32_t>(smallAt))->images[MaterialResource::kOcclusion];
    ASSERT_TRUE(smallBitmap);
    // Only the small bitmap is counted: nothing remains on the account from images that failed
    // after their header.
    EXPECT_EQ(cl.loader->GetImageBytes(), static_cast<uint64_t>(smallBitmap->stride) * smallBitmap->height);
    // This is what separates the two kinds of empty slot: an image refused for its size sets the
    // error, one that merely fails to decode does not.
    EXPECT_EQ(cl.loader->GetImageLimitError(), c.limited ? kErrGltfImageMemory : 0u);
  }
}

}  // namespace
}  // namespace brx
