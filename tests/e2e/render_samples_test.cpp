// test-labels: gpu
// test-links: brx_sample_common
// Whole frames of public glTF samples and of the generated sample head,
// loaded, framed and rendered through the engine on the machine's Vulkan
// device. The checks are properties every correct picture has: where the
// model may and must appear, the background keeps the clear colour, a
// texture shows its colours in their places, animation and morph weights
// move what they drive, and the alpha-plus-I420 planes follow from the RGBA
// frame through the conversion formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/importer/gltf_constants.h"
#include "engine/rendering/mesh.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/image_decoder.h"
#include "engine/util/pixel_format.h"
#include "platform/mtl.h"
#include "samples/common/glb_writer.h"
#include "samples/common/model_frame.h"
#include "tests/support/gpu_test_guard.h"

namespace brx::sample {
namespace {

constexpr float kClear[4] = {0.25f, 0.5f, 0.75f, 0.5f};

std::string SamplePath(const std::string& name) { return std::string(BRX_SHARED_TESTDATA_DIR) + "/gltf/" + name; }
std::string HeadPath() { return std::string(BRX_SOURCE_DIR) + "/samples/data/head.glb"; }

float SrgbEncode(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
float SrgbDecode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

// The clear colour as the sRGB target stores it.
void ClearBytes(uint8_t out[4]) {
  for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(std::lround(SrgbEncode(kClear[i]) * 255.0f));
  out[3] = static_cast<uint8_t>(std::lround(kClear[3] * 255.0f));
}

bool IsClear(const uint8_t* p, int tolerance = 2) {
  uint8_t c[4];
  ClearBytes(c);
  for (size_t i = 0; i < 4; ++i) {
    if (std::abs(p[i] - c[i]) > tolerance) return false;
  }
  return true;
}

struct Coverage {
  uint32_t count = 0;
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

Coverage Covered(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
  Coverage c;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (IsClear(&px[(y * w + x) * 4], 3)) continue;
      ++c.count;
      c.x0 = std::min(c.x0, static_cast<int>(x));
      c.y0 = std::min(c.y0, static_cast<int>(y));
      c.x1 = std::max(c.x1, static_cast<int>(x));
      c.y1 = std::max(c.y1, static_cast<int>(y));
    }
  }
  return c;
}

uint32_t CountDifferent(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tolerance = 4) {
  uint32_t n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (size_t c = 0; c < 4; ++c) {
      if (std::abs(a[i + c] - b[i + c]) > tolerance) {
        ++n;
        break;
      }
    }
  }
  return n;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override { validation_.Start(); }
  void TearDown() override {
    frame_.reset();
    validation_.Check();
  }

  // False (and the test skipped) without a usable device.
  bool Open(const std::string& path, uint32_t w = 160, uint32_t h = 120) {
    frame_ = std::make_unique<ModelFrame>();
    FrameOptions options;
    options.width = w;
    options.height = h;
    std::memcpy(options.clearColor, kClear, sizeof(kClear));
    if (frame_->Init(options) != 0) {
      frame_.reset();
      return false;
    }
    const uint32_t code = frame_->Load(path);
    EXPECT_EQ(code, 0u) << frame_->LastError();
    return code == 0;
  }
  std::vector<uint8_t> Render() {
    EXPECT_EQ(frame_->RenderFrame(true, false), 0u) << frame_->LastError();
    return frame_->Rgba();
  }
  // The screen position of a glTF-space point (the model root mirrors z).
  void Project(float x, float y, float z, float* sx, float* sy) {
    float r[4] = {0, 0, 0, 0};
    EXPECT_TRUE(frame_->ProjectBox(AABBox(Vec3(x, y, -z), Vec3(x, y, -z)), r));
    *sx = r[0];
    *sy = r[1];
  }

  std::unique_ptr<ModelFrame> frame_;
  brx::test_support::ValidationWatch validation_;
};

#define OPEN_OR_SKIP(...)                                          \
  do {                                                             \
    if (!Open(__VA_ARGS__)) {                                      \
      if (!frame_) BRX_GPU_UNAVAILABLE("no usable Vulkan device"); \
      return;                                                      \
    }                                                              \
  } while (0)

struct CoverageCase {
  const char* file;
  // Least share of the projected box's area the model must cover.
  float minShare;
  // The model's silhouette is its projected box (a box seen face on).
  bool tight;
};

class SampleCoverage : public E2eTest, public ::testing::WithParamInterface<CoverageCase> {};

// The model lies inside the projection of its bounding box and fills a fair
// part of it; everything outside keeps the clear colour.
TEST_P(SampleCoverage, ModelInsideItsProjectedBoxAndBackgroundCleared) {
  const CoverageCase& c = GetParam();
  const std::string path = std::string(c.file) == "head.glb" ? HeadPath() : SamplePath(c.file);
  OPEN_OR_SKIP(path);
  const std::vector<uint8_t> px = Render();
  const uint32_t w = frame_->Width(), h = frame_->Height();
  float r[4];
  ASSERT_TRUE(frame_->ProjectBox(frame_->ComputeWorldBounds(), r));
  // The framing keeps the whole box on screen.
  EXPECT_GE(r[0], 0.0f);
  EXPECT_GE(r[1], 0.0f);
  EXPECT_LE(r[2], static_cast<float>(w));
  EXPECT_LE(r[3], static_cast<float>(h));
  uint32_t outsideCovered = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
      const bool outside = fx + 1.0f < r[0] - 1.0f || fx > r[2] + 1.0f || fy + 1.0f < r[1] - 1.0f || fy > r[3] + 1.0f;
      if (outside && !IsClear(&px[(y * w + x) * 4])) ++outsideCovered;
    }
  }
  EXPECT_EQ(outsideCovered, 0u) << "pixels outside the projected box differ from the clear colour";
  const Coverage cov = Covered(px, w, h);
  const float area = (r[2] - r[0]) * (r[3] - r[1]);
  EXPECT_GE(cov.count, c.minShare * area) << "covered " << cov.count << " of a projected area of " << area;
  if (c.tight && cov.count > 0) {
    EXPECT_NEAR(cov.x0, r[0], 1.5);
    EXPECT_NEAR(cov.y0, r[1], 1.5);
    EXPECT_NEAR(cov.x1 + 1, r[2], 1.5);
    EXPECT_NEAR(cov.y1 + 1, r[3], 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SampleCoverage,
    ::testing::Values(CoverageCase{"Box.gltf", 0.9f, true}, CoverageCase{"BoxTextured.gltf", 0.9f, true},
                      CoverageCase{"BoxVertexColors.gltf", 0.9f, true}, CoverageCase{"Triangle.gltf", 0.4f, false},
                      CoverageCase{"TriangleWithoutIndices.gltf", 0.4f, false},
                      CoverageCase{"SimpleMeshes.gltf", 0.2f, false},
                      CoverageCase{"TextureCoordinateTest.gltf", 0.5f, false},
                      CoverageCase{"SimpleSkin.gltf", 0.3f, false}, CoverageCase{"RiggedSimple.gltf", 0.1f, false},
                      CoverageCase{"SimpleMorph.gltf", 0.1f, false}, CoverageCase{"head.glb", 0.3f, false}),
    [](const ::testing::TestParamInfo<CoverageCase>& test) {
      std::string name = test.param.file;
      name = name.substr(0, name.find('.'));
      return name;
    });

// The four squares of TextureCoordinateTest keep their places and colours:
// their texture is white away from its markings, tinted by each square's
// base colour factor.
TEST_F(E2eTest, TexturedSquaresShowTheirColoursInPlace) {
  OPEN_OR_SKIP(SamplePath("TextureCoordinateTest.gltf"), 320, 320);
  const std::vector<uint8_t> px = Render();
  const uint32_t w = frame_->Width();
  struct Square {
    float x, y;
    float factor[3];
    const char* name;
  };
  const Square squares[] = {{-0.55f, 0.55f, {0.8f, 0.8f, 0.0f}, "top left"},
                            {0.55f, 0.55f, {0.8f, 0.08f, 0.0f}, "top right"},
                            {-0.55f, -0.55f, {0.0f, 0.16f, 0.8f}, "bottom left"},
                            {0.55f, -0.55f, {0.0f, 0.8f, 0.0f}, "bottom right"}};
  float lit[4][3];
  for (size_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(squares[s].name);
    float sx, sy;
    Project(squares[s].x, squares[s].y, 0.0f, &sx, &sy);
    // The square is where its name says.
    EXPECT_EQ(sx < static_cast<float>(w) / 2.0f, squares[s].x < 0);
    EXPECT_EQ(sy<static_cast<float>(w) / 2.0f, squares[s].y> 0);
    const uint8_t* p = &px[(static_cast<uint32_t>(sy) * w + static_cast<uint32_t>(sx)) * 4];
    EXPECT_EQ(p[3], 255);
    for (int c = 0; c < 3; ++c) lit[s][c] = SrgbDecode(p[c] / 255.0f);
    // Channels the factor leaves dark stay dark; the bright ones are bright.
    for (int c = 0; c < 3; ++c) {
      if (squares[s].factor[c] == 0.0f) {
        EXPECT_LT(p[c], 40) << "channel " << c;
      }
      if (squares[s].factor[c] >= 0.8f) {
        EXPECT_GT(p[c], 120) << "channel " << c;
      }
    }
  }
  // One lighting for all four flat squares: the linear colour divided by the
  // factor is the same wherever the factor is large.
  const float k = lit[0][0] / 0.8f;
  EXPECT_NEAR(lit[0][1] / 0.8f, k, 0.05f * k);
  EXPECT_NEAR(lit[1][0] / 0.8f, k, 0.05f * k);
  EXPECT_NEAR(lit[2][2] / 0.8f, k, 0.05f * k);
  EXPECT_NEAR(lit[3][1] / 0.8f, k, 0.05f * k);
}

// A quad with a 2 x 2 texture (red, green / blue, white) seen face on: each
// quarter of the picture shows its texel, with one lighting factor for all.
TEST_F(E2eTest, TextureQuartersLandInTheirScreenQuarters) {
  GlbWriter g;
  const std::vector<float> pos = {-1, 1, 0, 1, 1, 0, -1, -1, 0, 1, -1, 0};
  const std::vector<float> nrm = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  const std::vector<float> uv = {0, 0, 1, 0, 0, 1, 1, 1};
  const std::vector<uint16_t> idx = {0, 2, 1, 1, 2, 3};
  const uint32_t aPos = g.AddFloats(pos, "VEC3", true), aNrm = g.AddFloats(nrm, "VEC3"), aUv = g.AddFloats(uv, "VEC2");
  const uint32_t aIdx = g.AddAccessor(idx.data(), 6, gltf::kUnsignedShort, "SCALAR");
  const uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  g.AddPngImage(EncodePngRgba(texels, 2, 2, 8));
  auto I = [](uint32_t v) { return std::to_string(v); };
  g.nodes = "[{\"mesh\":0}]";
  g.meshes = "[{\"primitives\":[{\"attributes\":{\"POSITION\":" + I(aPos) + ",\"NORMAL\":" + I(aNrm) +
             ",\"TEXCOORD_0\":" + I(aUv) + "},\"indices\":" + I(aIdx) + ",\"material\":0}]}]";
  g.materials =
      "[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},\"metallicFactor\":0,"
      "\"roughnessFactor\":1}}]";
  g.textures = "[{\"source\":0,\"sampler\":0}]";
  g.samplers = "[{\"magFilter\":" + std::to_string(gltf::kNearest) +
               ",\"minFilter\":" + std::to_string(gltf::kNearest) + "}]";
  const std::string file = ::testing::TempDir() + "/e2e_quad_" + std::to_string(::getpid()) + ".glb";
  ASSERT_TRUE(WriteFile(file, g.Finish()));
  const bool opened = Open(file, 200, 200);
  std::filesystem::remove(file);
  if (!opened) {
    if (!frame_) BRX_GPU_UNAVAILABLE("no usable Vulkan device");
    return;
  }
  const std::vector<uint8_t> px = Render();
  const uint32_t w = frame_->Width();
  const float texel[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const float where[4][2] = {{-0.5f, 0.5f}, {0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, -0.5f}};
  float white[3];
  {
    float sx, sy;
    Project(where[3][0], where[3][1], 0.0f, &sx, &sy);
    const uint8_t* p = &px[(static_cast<uint32_t>(sy) * w + static_cast<uint32_t>(sx)) * 4];
    for (int c = 0; c < 3; ++c) white[c] = p[c];
    EXPECT_NEAR(white[0], white[1], 2);
    EXPECT_NEAR(white[1], white[2], 2);
    EXPECT_GT(white[0], 60);
  }
  for (int q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    float sx, sy;
    Project(where[q][0], where[q][1], 0.0f, &sx, &sy);
    const uint8_t* p = &px[(static_cast<uint32_t>(sy) * w + static_cast<uint32_t>(sx)) * 4];
    for (int c = 0; c < 3; ++c) {
      // A full channel is lit like white's; an empty one gets nothing but
      // the little the default lights' specular adds.
      if (texel[q][c] > 0) {
        EXPECT_NEAR(p[c], white[c], 3) << "channel " << c;
      } else {
        EXPECT_LT(p[c], white[c] * 0.35f) << "channel " << c;
      }
    }
  }
}

// Skinned samples: two times of the clip give two poses; the same time gives
// the same picture; each pose stays inside the box its joints bound.
TEST_F(E2eTest, SkinnedPoseFollowsTheClip) {
  for (const std::string& path : {SamplePath("SimpleSkin.gltf"), SamplePath("RiggedSimple.gltf"), HeadPath()}) {
    SCOPED_TRACE(path);
    OPEN_OR_SKIP(path);
    ASSERT_TRUE(frame_->HasClip());
    const float t0 = frame_->ClipStart(), t1 = frame_->ClipStart() + 0.25f * (frame_->ClipEnd() - frame_->ClipStart());
    ASSERT_TRUE(frame_->PoseAt(t0));
    const std::vector<uint8_t> a = Render();
    ASSERT_TRUE(frame_->PoseAt(t1));
    const std::vector<uint8_t> b = Render();
    const uint32_t covered = Covered(b, frame_->Width(), frame_->Height()).count;
    EXPECT_GT(CountDifferent(a, b), covered / 20) << "the pose did not change between " << t0 << " and " << t1;
    float r[4];
    ASSERT_TRUE(frame_->ProjectBox(frame_->ComputeWorldBounds(), r));
    const Coverage cov = Covered(b, frame_->Width(), frame_->Height());
    EXPECT_GE(cov.x0, r[0] - 1.5f);
    EXPECT_GE(cov.y0, r[1] - 1.5f);
    EXPECT_LE(cov.x1, r[2] + 1.5f);
    EXPECT_LE(cov.y1, r[3] + 1.5f);
    ASSERT_TRUE(frame_->PoseAt(t0));
    const std::vector<uint8_t> again = Render();
    EXPECT_EQ(CountDifferent(a, again, 0), 0u) << "the same clip time gave another picture";
    frame_.reset();
  }
}

std::shared_ptr<Mesh> FirstMorphMesh(const std::shared_ptr<SceneComponent>& node) {
  if (!node) return nullptr;
  if (auto* mc = dynamic_cast<MeshComponent*>(node.get())) {
    for (auto& m : mc->GetMeshes()) {
      if (m && !m->GetMorphTargetResource().weights.empty()) return m;
    }
  }
  for (const auto& c : node->GetChildren()) {
    if (auto m = FirstMorphMesh(c)) return m;
  }
  return nullptr;
}

// Morph weights move the surface: weight 1 of a target gives another
// picture than weight 0, and only where the target displaces vertices.
TEST_F(E2eTest, MorphWeightChangesTheShape) {
  struct Case {
    std::string path;
    uint32_t target;
    // Rows above the projection of this glTF height stay as they were (the
    // target moves nothing higher); NaN when the target moves everything.
    float stillAbove;
  };
  const Case cases[] = {{SamplePath("SimpleMorph.gltf"), 0, NAN},
                        {SamplePath("SimpleMorph.gltf"), 1, NAN},
                        {HeadPath(), 0, 0.25f},
                        {HeadPath(), 1, 0.6f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " target " + std::to_string(c.target));
    OPEN_OR_SKIP(c.path, 200, 200);
    std::shared_ptr<Mesh> mesh = FirstMorphMesh(frame_->GetModelRoot());
    ASSERT_TRUE(mesh);
    MorphTargetData& morph = mesh->GetMorphTargetBuffer();
    ASSERT_GT(morph.weights.size(), c.target);
    std::fill(morph.weights.begin(), morph.weights.end(), 0.0f);
    const std::vector<uint8_t> zero = Render();
    morph.weights[c.target] = 1.0f;
    const std::vector<uint8_t> one = Render();
    const uint32_t changed = CountDifferent(zero, one);
    EXPECT_GT(changed, 50u);
    if (!std::isnan(c.stillAbove)) {
      float sx, sy;
      Project(0.0f, c.stillAbove, 0.9f, &sx, &sy);
      const uint32_t rows = static_cast<uint32_t>(std::max(0.0f, sy));
      const size_t bytes = static_cast<size_t>(rows) * frame_->Width() * 4;
      const std::vector<uint8_t> za(zero.data(), zero.data() + bytes), oa(one.data(), one.data() + bytes);
      EXPECT_EQ(CountDifferent(za, oa), 0u) << "rows above " << rows << " changed";
      EXPECT_LT(CountDifferent(za, oa), changed);
    }
    frame_.reset();
  }
}

// The alpha-plus-I420 planes of a frame agree with its RGBA read-back: the
// converter samples the sRGB target (decoded to linear), encodes it back to
// sRGB and applies the BT.601 limited-range matrix. Blocks with a channel
// byte of 5 or less are left out here: there the converter's curve (it has
// no linear segment) departs from sRGB; BlackConvertsToVideoBlack covers it.
TEST_F(E2eTest, AlphaPlusI420PlanesFollowTheRgbaFrame) {
  for (const std::string& path : {HeadPath(), SamplePath("TextureCoordinateTest.gltf")}) {
    SCOPED_TRACE(path);
    OPEN_OR_SKIP(path, 128, 96);
    ASSERT_EQ(frame_->RenderFrame(true, true), 0u) << frame_->LastError();
    const std::vector<uint8_t>& px = frame_->Rgba();
    const std::vector<uint8_t>& planes = frame_->Ayuv();
    const uint32_t w = frame_->Width(), h = frame_->Height(), n = w * h;
    ASSERT_EQ(planes.size(), n * 5u / 2);
    uint32_t bad = 0, checked = 0;
    for (uint32_t by = 0; by < h / 2; ++by) {
      for (uint32_t bx = 0; bx < w / 2; ++bx) {
        bool nearBlack = false;
        for (uint32_t k = 0; k < 4; ++k) {
          const uint8_t* p = &px[((by * 2 + (k >> 1)) * w + bx * 2 + (k & 1)) * 4];
          nearBlack = nearBlack || p[0] <= 5 || p[1] <= 5 || p[2] <= 5;
        }
        if (nearBlack) continue;
        ++checked;
        float su = 0, sv = 0;
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t x = bx * 2 + (k & 1), y = by * 2 + (k >> 1);
          const uint8_t* p = &px[(y * w + x) * 4];
          float rgb[3];
          for (int c = 0; c < 3; ++c) rgb[c] = SrgbEncode(SrgbDecode(p[c] / 255.0f));
          const float Y = 0.257f * rgb[0] + 0.504f * rgb[1] + 0.098f * rgb[2] + 0.0627f;
          su += -0.148f * rgb[0] - 0.291f * rgb[1] + 0.439f * rgb[2] + 0.502f;
          sv += 0.439f * rgb[0] - 0.368f * rgb[1] - 0.071f * rgb[2] + 0.502f;
          if (std::abs(planes[y * w + x] - p[3]) > 1) ++bad;
          if (std::fabs(planes[n + y * w + x] - Y * 255.0f) > 2.0f) ++bad;
        }
        const uint32_t chroma = by * (w / 2) + bx;
        if (std::fabs(planes[2 * n + chroma] - su / 4 * 255.0f) > 2.0f) ++bad;
        if (std::fabs(planes[9 * n / 4 + chroma] - sv / 4 * 255.0f) > 2.0f) ++bad;
      }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(checked, n / 8);
    frame_.reset();
  }
}

// The mesh shaders read POSITION, TEXCOORD and NORMAL, and glTF makes NORMAL
// and TEXCOORD_0 optional (Box.gltf has no TEXCOORD_0): the model is drawn
// all the same.
TEST_F(E2eTest, MeshWithoutTexcoordIsDrawn) {
  frame_ = std::make_unique<ModelFrame>();
  FrameOptions options;
  options.width = 64;
  options.height = 64;
  std::memcpy(options.clearColor, kClear, sizeof(kClear));
  if (frame_->Init(options) != 0) BRX_GPU_UNAVAILABLE("no usable Vulkan device");
  ASSERT_EQ(frame_->Load(SamplePath("Box.gltf")), 0u) << frame_->LastError();
  const std::vector<uint8_t> px = Render();
  EXPECT_GT(Covered(px, 64, 64).count, 64u * 64u / 4);
}

// The converter's RGB_TO_SRGB curve 1.055 |c|^(1/2.4) - 0.055 has no linear
// segment near zero: unclamped, black would become -0.055 before the matrix,
// Y 4 instead of the limited-range black 16 (U and V stay 128, their rows
// sum to 0).
TEST_F(E2eTest, BlackConvertsToVideoBlack) {
  frame_ = std::make_unique<ModelFrame>();
  FrameOptions options;
  options.width = 16;
  options.height = 16;
  options.clearColor[3] = 1.0f;  // opaque black
  if (frame_->Init(options) != 0) BRX_GPU_UNAVAILABLE("no usable Vulkan device");
  ASSERT_EQ(frame_->RenderFrame(true, true), 0u) << frame_->LastError();
  const std::vector<uint8_t>& planes = frame_->Ayuv();
  EXPECT_EQ(planes[0], 255);
  EXPECT_NEAR(planes[256], 16, 1);        // Y
  EXPECT_NEAR(planes[512], 128, 1);       // U
  EXPECT_NEAR(planes[512 + 64], 128, 1);  // V
}

// What the sample program writes as PNG decodes back to the frame's bytes.
TEST_F(E2eTest, PngOfAFrameDecodesToTheFrame) {
  OPEN_OR_SKIP(HeadPath(), 96, 64);
  const std::vector<uint8_t> px = Render();
  const std::vector<uint8_t> png = EncodePngRgba(px.data(), 96, 64, 96 * 4);
  ASSERT_FALSE(png.empty());
  std::shared_ptr<BitmapBuffer> back = DecodeImage(png.data(), png.size(), IMAGE_TYPE_PNG);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 96u);
  ASSERT_EQ(back->height, 64u);
  ASSERT_EQ(GetPixelFormatSize(back->format), 4u);
  uint32_t different = 0;
  for (uint32_t y = 0; y < 64; ++y) {
    different += std::memcmp(back->data + y * back->stride, &px[y * 96 * 4], 96 * 4) != 0;
  }
  EXPECT_EQ(different, 0u);
  EXPECT_GT(Covered(px, 96, 64).count, 96u * 64u / 10);
}

// Failures reach the host as codes with their text, and nothing is drawn.
TEST_F(E2eTest, UnreadableModelIsReportedWithItsCode) {
  frame_ = std::make_unique<ModelFrame>();
  FrameOptions options;
  if (frame_->Init(options) != 0) BRX_GPU_UNAVAILABLE("no usable Vulkan device");
  const uint32_t code = frame_->Load(::testing::TempDir() + "/no_such_model.glb");
  EXPECT_EQ(code, kErrGltfReadFile);
  EXPECT_NE(frame_->LastError().find("gltf2_loader:64]"), std::string::npos) << frame_->LastError();
  ModelFrame odd;
  options.width = 63;
  EXPECT_EQ(odd.Init(options), kHostFailure);
}

}  // namespace
}  // namespace brx::sample
