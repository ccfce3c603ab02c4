// test-labels: gpu threads
//
// Texture passes of a frame, driven through Render: a colour request
// recolours a model's configured meshes and its request textures, request
// images are uploaded and blended onto the meshes a texture configuration
// names, and everything goes back to the model file's own texture when the
// request goes. Recoloured and blended texels are read back and compared
// with the colour-replacement and source-alpha blending formulas.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/effect/color_space_convert.h"
#include "engine/importer/ectf_loader.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/wrapper/avatar_host_test_util.h"
#include "tests/wrapper/avatar_pass_test_util.h"
#include "tests/wrapper/texture_pass_test_util.h"

namespace brx {

struct AvatarSimpleRendererTestAccess {
  static AvatarSimpleRenderer::ModelMap& Active(AvatarSimpleRenderer& r) { return r.activeModels; }
};

namespace {

using Access = AvatarSimpleRendererTestAccess;
using Param = AvatarSimpleRenderer::AvatarParam;
using namespace pass_test;
using namespace texture_pass_test;

// ---------------------------------------------------------------------------
// A minimal PNG writer (RGBA, 8 bits, no filtering).

void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(n >> s));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(crc >> s));
}

std::vector<uint8_t> Png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h}) {
    for (int s : {24, 16, 8, 0}) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  Chunk(out, "IHDR", ihdr);
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * w * 4, rgba.begin() + (y + 1) * w * 4);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(size);
  EXPECT_EQ(compress(z.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  z.resize(size);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", {});
  return out;
}

// The blend shader's sRGB decode.
float SpriteDecode(float c) { return std::pow(std::fabs(c + 0.055f) * 0.947867f, 2.4f); }

std::shared_ptr<BitmapBuffer> Bitmap(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  auto b = std::make_shared<BitmapBuffer>();
  EXPECT_TRUE(b->Allocate(w, h, PIXEL_FORMAT_RGBA8_UNORM));
  for (uint32_t y = 0; y < h; ++y) std::memcpy(b->data + y * b->stride, rgba.data() + y * w * 4, w * 4);
  return b;
}

// 2 x 2 texels: column 0 colour A (the reference at (0, 0)), column 1 colour B.
const uint8_t kA[4] = {200, 100, 50, 255};
const uint8_t kB[4] = {50, 150, 220, 255};
std::vector<uint8_t> TwoColumns() {
  std::vector<uint8_t> px;
  for (size_t y = 0; y < 2; ++y) {
    px.insert(px.end(), kA, kA + 4);
    px.insert(px.end(), kB, kB + 4);
  }
  return px;
}

class TexturePassTest : public RendererFixture {
 protected:
  Material* MaterialOf(const char* type, uint32_t mesh) {
    MeshComponent* c = Component(type, mesh);
    if (!c) return nullptr;
    std::shared_ptr<Mesh> m = c->GetMesh(0);
    return m ? m->GetMaterial().get() : nullptr;
  }
  std::shared_ptr<Texture>& Albedo(const char* type, uint32_t mesh) {
    return MaterialOf(type, mesh)->textures[MaterialResource::kBaseColor];
  }
  std::vector<float> ReadBack(const std::shared_ptr<Texture>& texture) {
    return texture_pass_test::ReadBack(renderer_.EngineContext(), texture);
  }
  // Puts a decoded image under `type` as the texture task does.
  void AddImage(const char* type, std::shared_ptr<BitmapBuffer> image, bool ready = true) {
    auto entry = std::make_shared<HumanJsonTexture>();
    entry->image = std::move(image);
    entry->ready.store(ready, std::memory_order_release);
    renderer_.Requests().StoreTexture(type, entry);
  }
  // A depth texture: the colour pass cannot render from it. Null when the
  // device makes none.
  std::shared_ptr<Texture> UnusableTexture() {
    RenderContext* rc = renderer_.EngineContext()->GetRenderContext();
    TextureDesc desc;
    desc.width = 2;
    desc.height = 2;
    desc.format = PIXEL_FORMAT_D32_FLOAT;
    desc.usage = USAGE_SHADER_READ;
    return rc->CreateTexture(&desc, nullptr, 0);
  }
  void SetColor(const char* type, int32_t r, int32_t g, int32_t b) {
    ColorRequest q;
    q.type = type;
    q.destinationColor[0] = r;
    q.destinationColor[1] = g;
    q.destinationColor[2] = b;
    q.changed = 1;
    renderer_.Requests().Colors()[type] = q;
  }
};

TestMesh Textured() {
  TestMesh m = Triangle();
  m.png = Png(2, 2, TwoColumns());
  return m;
}

TEST_F(TexturePassTest, AColourRequestRecoloursTheConfiguredMeshesInLinearColour) {
  ASSERT_EQ(Load("0", Model({Textured(), Textured()},
                            R"({"colorReplacing": {"meshIndex": [0, 7], "primitiveIndex": [0, 0]}})")),
            0u);
  const std::shared_ptr<Texture> base = Albedo("0", 0);
  const std::shared_ptr<Texture> other = Albedo("0", 1);
  ASSERT_TRUE(base);
  const ColorReplacingConfig& cr = State("0")->config.colorReplacing;
  ASSERT_EQ(cr.baseTextures.size(), 2u);
  EXPECT_EQ(cr.baseTextures[0], base);
  EXPECT_FALSE(cr.baseTextures[1]);  // mesh 7 does not exist

  SetColor("0", 128, 64, 32);
  ASSERT_EQ(Frame(), 0u);
  const std::shared_ptr<Texture> recolored = Albedo("0", 0);
  ASSERT_TRUE(recolored);
  EXPECT_NE(recolored, base);
  EXPECT_EQ(cr.recoloredTextures[0], recolored);
  EXPECT_EQ(Albedo("0", 1), other);  // not configured
  EXPECT_EQ(renderer_.Requests().Colors()["0"].changed, 0u);

  // The model texture is sampled as sRGB; the pass shifts in linear colour
  // towards the request colour converted to linear.
  auto lin = [](const uint8_t* c) {
    return std::array<float, 3>{SrgbToLinear(c[0] / 255.0f), SrgbToLinear(c[1] / 255.0f), SrgbToLinear(c[2] / 255.0f)};
  };
  const std::array<float, 3> d = {SrgbToLinear(128 / 255.0f), SrgbToLinear(64 / 255.0f), SrgbToLinear(32 / 255.0f)};
  EXPECT_NEAR(d[0], 0.216f, 1e-3f);
  const std::array<float, 3> atA = Recolor(lin(kA), lin(kA), d), atB = Recolor(lin(kB), lin(kA), d);
  const std::vector<float> px = ReadBack(recolored);
  for (uint32_t y = 0; y < 2; ++y) {
    ExpectTexel(px, 2, 0, y, {atA[0], atA[1], atA[2], 1.0f}, 4.0f / 255.0f);
    ExpectTexel(px, 2, 1, y, {atB[0], atB[1], atB[2], 1.0f}, 4.0f / 255.0f);
  }

  // An unchanged request keeps the recoloured texture without a new pass.
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(Albedo("0", 0), recolored);
  // A new colour draws again.
  SetColor("0", 255, 0, 0);
  ASSERT_EQ(Frame(), 0u);
  EXPECT_NE(Albedo("0", 0), recolored);
  EXPECT_NE(Albedo("0", 0), base);

  // Without a request the file's texture is back on the next frame.
  renderer_.Requests().Colors().clear();
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(Albedo("0", 0), base);
  EXPECT_FALSE(cr.recoloredTextures[0]);
}

TEST_F(TexturePassTest, RequestTexturesAreBlendedOntoTheConfiguredMeshesAndTakenAwayAgain) {
  ASSERT_EQ(
      Load("0", Model({Textured()},
                      R"({"textureConfig": [{"resourceType": ["5", "6"], "meshIndex": [0], "primitiveIndex": [0]}]})")),
      0u);
  const std::shared_ptr<Texture> base = Albedo("0", 0);
  ASSERT_TRUE(base);
  EXPECT_EQ(State("0")->config.textureConfig[0].baseTextures, std::vector<std::shared_ptr<Texture>>{base});

  // A half-transparent first layer over a transparent target.
  const uint8_t l1[4] = {200, 40, 90, 128};
  std::vector<uint8_t> img1;
  for (int i = 0; i < 8; ++i) img1.insert(img1.end(), l1, l1 + 4);  // 4 x 2
  AddImage("5", Bitmap(4, 2, img1));
  ASSERT_EQ(Frame(), 0u);
  HumanJsonTexture& t5 = *renderer_.Requests().Textures()["5"];
  ASSERT_TRUE(t5.texture);
  EXPECT_FALSE(t5.image);
  EXPECT_FALSE(t5.ready.load());
  EXPECT_EQ(t5.fresh, 0u);  // cleared once the blend has seen it
  const std::shared_ptr<Texture> one = Albedo("0", 0);
  ASSERT_TRUE(one);
  ASSERT_NE(one, base);
  EXPECT_EQ(one->GetDesc().width, 4u);
  EXPECT_EQ(State("0")->config.textureConfig[0].typeState, (std::vector<uint32_t>{1, 0}));
  const float a1 = l1[3] / 255.0f;
  auto layer1 = [&](size_t c) { return SpriteDecode(l1[c] / 255.0f); };
  std::vector<float> px = ReadBack(one);
  ExpectTexel(px, 4, 1, 1, {layer1(0) * a1, layer1(1) * a1, layer1(2) * a1, a1}, 3.0f / 255.0f);

  // An image still being decoded changes nothing.
  AddImage("6", nullptr, false);
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(Albedo("0", 0), one);

  // Once it is there, it is drawn over the first with source-alpha blending
  // into a target of the first layer's size.
  const uint8_t l2[4] = {20, 220, 60, 64};
  std::vector<uint8_t> img2;
  for (int i = 0; i < 4; ++i) img2.insert(img2.end(), l2, l2 + 4);  // 2 x 2
  renderer_.Requests().Textures()["6"]->image = Bitmap(2, 2, img2);
  renderer_.Requests().Textures()["6"]->ready.store(true, std::memory_order_release);
  ASSERT_EQ(Frame(), 0u);
  const std::shared_ptr<Texture> two = Albedo("0", 0);
  ASSERT_NE(two, one);
  EXPECT_EQ(two->GetDesc().width, 4u);
  const float a2 = l2[3] / 255.0f;
  auto layer2 = [&](size_t c) { return SpriteDecode(l2[c] / 255.0f); };
  px = ReadBack(two);
  std::array<float, 4> expected;
  for (size_t c = 0; c < 3; ++c) expected[c] = layer2(c) * a2 + layer1(c) * a1 * (1.0f - a2);
  expected[3] = a2 + a1 * (1.0f - a2);
  ExpectTexel(px, 4, 2, 0, expected, 3.0f / 255.0f);

  // A colour request for type "5" recolours its image, unconverted, and
  // blends again.
  SetColor("5", 0, 0, 255);
  ASSERT_EQ(Frame(), 0u);
  EXPECT_TRUE(t5.recoloredTexture);
  EXPECT_NE(Albedo("0", 0), two);
  renderer_.Requests().Colors().clear();
  ASSERT_EQ(Frame(), 0u);
  EXPECT_FALSE(t5.recoloredTexture);

  // No texture entries left: back to the model's own texture.
  renderer_.Requests().EraseTexture("5");
  renderer_.Requests().EraseTexture("6");
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(Albedo("0", 0), base);
}

TEST_F(TexturePassTest, UploadAndRecolourFailuresAreReportedByRender) {
  ASSERT_EQ(Load("0", Model({Textured()}, "{}")), 0u);
  // A ready entry without an image fails every frame while it stays.
  constexpr uint32_t kNoImage = MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 2381);
  AddImage("4", nullptr);
  EXPECT_EQ(Frame(), kNoImage);
  EXPECT_EQ(Frame(), kNoImage);
  renderer_.Requests().EraseTexture("4");
  EXPECT_EQ(Frame(), 0u);

  // A request texture the pass cannot render into fails at once.
  constexpr uint32_t kRecolor = MakeError(BRX_ERR_INVALID_SHADER, src::kWrapperAvatarSimpleRenderer, 2516);
  auto entry = std::make_shared<HumanJsonTexture>();
  entry->texture = UnusableTexture();
  if (!entry->texture) GTEST_SKIP() << "no depth texture to stand for an unusable image";
  renderer_.Requests().StoreTexture("4", entry);
  SetColor("4", 10, 20, 30);
  EXPECT_EQ(Frame(), kRecolor);
  EXPECT_TRUE(entry->fresh);
}

TEST_F(TexturePassTest, EctfNormalMapsGoOnlyOnMeshesWithTangentsAndSchemesFollowTheEffect) {
  TestMesh withTangents = Textured();
  withTangents.tangents = true;
  ASSERT_EQ(Load("0", Model({withTangents, Textured()}, "{}")), 0u);
  auto loader = std::make_shared<ECTFLoader>();
  NormalImageConfig nc;
  nc.appliedResourceType = "0";
  nc.meshIndex = {0, 1, 9};
  nc.primitiveIndex = {0, 0, 0};
  nc.normalScale = 0.5f;
  const float weights[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  std::copy(weights, weights + 4, nc.normalMaskWeights);
  nc.associatedResourceType = "8";
  NormalImageScheme s0{"0", 0.25f, {1, 0, 0, 0}}, s2{"2", 0.75f, {0, 0, 1, 0}};
  nc.scheme = {s0, s2};
  nc.normalImage = Bitmap(2, 2, std::vector<uint8_t>(16, 128));
  nc.normalMaskImage = Bitmap(2, 2, std::vector<uint8_t>(16, 255));
  nc.valid = 1;
  loader->normalImageConfigs.push_back(nc);
  renderer_.Requests().EctfLoaders()["3"] = loader;

  ASSERT_EQ(Frame(), 0u);
  const NormalImageConfig& bound = loader->normalImageConfigs[0];
  ASSERT_TRUE(bound.normalTexture);
  ASSERT_TRUE(bound.normalMaskTexture);
  Material* m0 = MaterialOf("0", 0);
  Material* m1 = MaterialOf("0", 1);
  EXPECT_EQ(m0->textures[MaterialResource::kNormal], bound.normalTexture);
  EXPECT_EQ(m0->textures[MaterialResource::kNormalMask], bound.normalMaskTexture);
  // Without an "effect" entry scheme "0" is in force.
  EXPECT_EQ(m0->normalScale, 0.25f);
  EXPECT_EQ(m0->normalMaskWeights[0], 1.0f);
  // No tangents: no normal map, and so no mask and no scheme either.
  EXPECT_FALSE(m1->textures[MaterialResource::kNormal]);
  EXPECT_FALSE(m1->textures[MaterialResource::kNormalMask]);
  EXPECT_EQ(m1->normalScale, 1.0f);

  renderer_.Requests().Effects()["8"] = HumanJson{"8", "2", "", ""};
  ASSERT_EQ(Frame(), 0u);
  EXPECT_EQ(m0->normalScale, 0.75f);
  EXPECT_EQ(m0->normalMaskWeights[0], 0.0f);
  EXPECT_EQ(m0->normalMaskWeights[2], 1.0f);
}

TEST_F(TexturePassTest, EctfNormalMapsGoWhenTheirContainerGoes) {
  TestMesh withTangents = Textured();
  withTangents.tangents = true;
  ASSERT_EQ(Load("0", Model({withTangents}, "{}")), 0u);
  Material* m0 = MaterialOf("0", 0);
  // The material's own values, which the container replaces.
  m0->normalScale = 0.8f;
  const float own[4] = {0.5f, 0.5f, 0.0f, 0.0f};
  std::copy(own, own + 4, m0->normalMaskWeights);
  auto container = [&](float scale) {
    auto loader = std::make_shared<ECTFLoader>();
    NormalImageConfig nc;
    nc.appliedResourceType = "0";
    nc.meshIndex = {0};
    nc.primitiveIndex = {0};
    nc.normalScale = scale;
    const float weights[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::copy(weights, weights + 4, nc.normalMaskWeights);
    nc.normalImage = Bitmap(2, 2, std::vector<uint8_t>(16, 128));
    nc.normalMaskImage = Bitmap(2, 2, std::vector<uint8_t>(16, 255));
    nc.valid = 1;
    loader->normalImageConfigs.push_back(nc);
    return loader;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    renderer_.Requests().EctfLoaders()["3"] = container(0.5f);
    ASSERT_EQ(Frame(), 0u);
    ASSERT_TRUE(m0->textures[MaterialResource::kNormal]);
    EXPECT_EQ(m0->normalScale, 0.5f);
    EXPECT_EQ(m0->normalMaskWeights[3], 0.4f);
    // Another container of the same type replaces it and its maps.
    renderer_.Requests().EctfLoaders()["3"] = container(0.25f);
    ASSERT_EQ(Frame(), 0u);
    EXPECT_EQ(m0->normalScale, 0.25f);
    EXPECT_EQ(m0->textures[MaterialResource::kNormal],
              renderer_.Requests().EctfLoaders()["3"]->normalImageConfigs[0].normalTexture);
    // The entry goes: the material has its own again on the next frame.
    renderer_.Requests().EctfLoaders().erase("3");
    ASSERT_EQ(Frame(), 0u);
    EXPECT_FALSE(m0->textures[MaterialResource::kNormal]);
    EXPECT_FALSE(m0->textures[MaterialResource::kNormalMask]);
    EXPECT_EQ(m0->normalScale, 0.8f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m0->normalMaskWeights[i], own[i]) << i;
  }
}

TEST_F(TexturePassTest, TheFirstFailedRecolourOfAFrameIsReported) {
  // Two meshes recoloured in one frame, the first one from a texture the
  // pass cannot render: the frame reports that failure although the
  // second pass succeeds.
  ASSERT_EQ(Load("0", Model({Textured(), Textured()},
                            R"({"colorReplacing": {"meshIndex": [0, 1], "primitiveIndex": [0, 0]}})")),
            0u);
  std::shared_ptr<Texture> unusable = UnusableTexture();
  if (!unusable) GTEST_SKIP() << "no depth texture to stand for an unusable image";
  ColorReplacingConfig& cr = State("0")->config.colorReplacing;
  ASSERT_EQ(cr.baseTextures.size(), 2u);
  ASSERT_TRUE(cr.baseTextures[1]);
  cr.baseTextures[0] = unusable;
  SetColor("0", 10, 20, 30);
  EXPECT_NE(Frame(), 0u);
  EXPECT_FALSE(cr.recoloredTextures[0]);
  EXPECT_TRUE(cr.recoloredTextures[1]);
}

// ---------------------------------------------------------------------------
// Through the host interface: a request's texture image blended onto a mesh
// that colour replacement recolours as well. The scene has one white
// ambient light, so a pixel shows its texel as sampled.

class DressingTest : public HostFrameTest {};

TEST_F(DressingTest, ABlendedTextureStaysOnAMeshThatIsAlsoRecoloured) {
  std::vector<QuadNode> nodes(1);
  nodes[0].name = "Face";
  nodes[0].quad = true;
  nodes[0].png = SolidPng(255, 0, 0, 255);
  Load("0", QuadGltf(nodes, R"("avatarConfig": {"sceneLights": [{"type": "ambient", "name": "a", "color": [1, 1, 1]}],
      "colorReplacing": {"meshIndex": [0], "primitiveIndex": [0]},
      "textureConfig": [{"resourceType": ["5"], "meshIndex": [0], "primitiveIndex": [0]}]})"));
  Host().SetThumbnailMode(1);
  auto expectPixel = [&](const std::array<float, 3>& rgb, const char* what) {
    SCOPED_TRACE(what);
    const std::array<float, 4> p = Pixel(kW / 4, kH / 2);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(p[c], rgb[c], 0.03f) << "channel " << c;
  };
  expectPixel({1, 0, 0}, "the file's texture");

  // A uniform texture recoloured towards blue becomes that blue; the
  // request's green image is blended over a clear target and shows as it is.
  const std::string green = File(SolidPng(0, 255, 0, 255), ".png");
  const std::string blue = R"("colorReplacing": [{"type": "0", "destinationColor": [0, 0, 255]}])";
  ASSERT_EQ(Request(R"({"model": [{"type": "5", "index": "g", "data_type": "1", "path": ")" + green + R"("}], )" +
                    blue + "}"),
            0u);
  for (int frame = 0; frame < 3; ++frame) expectPixel({0, 1, 0}, "the blend");
  // Without the image the recoloured texture shows, from the first frame.
  ASSERT_EQ(Request(R"({"model": [], )" + blue + "}"), 0u);
  for (int frame = 0; frame < 2; ++frame) expectPixel({0, 0, 1}, "the recoloured texture");
  ASSERT_EQ(Request(R"({"model": []})"), 0u);
  expectPixel({1, 0, 0}, "the file's texture again");
}

}  // namespace
}  // namespace brx
