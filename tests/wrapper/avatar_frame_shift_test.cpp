// test-labels: gpu
//
// Frames moved inside larger targets (on a device that rasterises each
// screen tile on one thread) are handed out as if drawn in place. The avatar
// is a square grid of 3,200 small triangles, which the identity view and
// projection of a model without a camera put at pixels [72, 120) x [40, 88)
// of a 256 x 128 output: inside one column of 64-pixel tiles, its middle on
// a row border. Spread over four tiles it is moved right by 32 pixels; each
// output pixel must still be where the geometry puts it, in both output
// forms, with the background around it.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/gpu_test_guard.h"
#include "tests/support/scratch_dir.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace {

using brx::ISimpleRenderer;
using brx::PlaneView;
using brx::pass_test::Append;
using brx::pass_test::Base64;

constexpr uint32_t kW = 256;
constexpr uint32_t kH = 128;
constexpr uint32_t kLeft = 72, kRight = 120, kTop = 40, kBottom = 88;  // the square, in pixels
constexpr int kCells = 40;                                             // quads per side
constexpr uint8_t kBg[3] = {51, 102, 204};

// The grid in clip space, facing the camera, lit by its emissive factor
// alone: white where it covers a pixel.
std::string GridModel() {
  std::vector<float> positions, normals, uvs;
  const float x0 = 2.0f * kLeft / kW - 1, x1 = 2.0f * kRight / kW - 1;
  const float y0 = 1 - 2.0f * kBottom / kH, y1 = 1 - 2.0f * kTop / kH;
  for (int j = 0; j <= kCells; ++j) {
    for (int i = 0; i <= kCells; ++i) {
      positions.insert(positions.end(), {x0 + (x1 - x0) * static_cast<float>(i) / kCells,
                                         y0 + (y1 - y0) * static_cast<float>(j) / kCells, 0.5f});
      normals.insert(normals.end(), {0, 0, -1});
      uvs.insert(uvs.end(), {static_cast<float>(i) / kCells, static_cast<float>(j) / kCells});
    }
  }
  std::vector<uint16_t> indices;
  for (int j = 0; j < kCells; ++j) {
    for (int i = 0; i < kCells; ++i) {
      const auto a = static_cast<uint16_t>(j * (kCells + 1) + i);
      const auto b = static_cast<uint16_t>(a + 1), c = static_cast<uint16_t>(a + kCells + 1);
      const auto d = static_cast<uint16_t>(c + 1);
      indices.insert(indices.end(), {a, b, c, c, b, d});
    }
  }
  const size_t vertices = positions.size() / 3;
  std::vector<uint8_t> bin;
  Append(bin, positions);
  Append(bin, normals);
  Append(bin, uvs);
  const size_t floats = bin.size();
  Append(bin, indices);
  const std::string n = std::to_string(vertices);
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
    "nodes": [{"name": "Grid", "mesh": 0}],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3,
      "material": 0}]}],
    "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1], "metallicFactor": 0,
      "roughnessFactor": 1}, "emissiveFactor": [1, 1, 1], "doubleSided": true}],
    "buffers": [{"byteLength": )" +
         std::to_string(bin.size()) + R"(, "uri": "data:application/octet-stream;base64,)" + Base64(bin) + R"("}],
    "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": )" +
         std::to_string(floats) + R"(},
                    {"buffer": 0, "byteOffset": )" +
         std::to_string(floats) + R"(, "byteLength": )" + std::to_string(indices.size() * 2) + R"(}],
    "accessors": [
      {"bufferView": 0, "byteOffset": 0, "componentType": 5126, "count": )" +
         n + R"(, "type": "VEC3", "min": [)" + std::to_string(x0) + "," + std::to_string(y0) + ",0.5], \"max\": [" +
         std::to_string(x1) + "," + std::to_string(y1) + R"(,0.5]},
      {"bufferView": 0, "byteOffset": )" +
         std::to_string(vertices * 12) + R"(, "componentType": 5126, "count": )" + n + R"(, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": )" +
         std::to_string(vertices * 24) + R"(, "componentType": 5126, "count": )" + n + R"(, "type": "VEC2"},
      {"bufferView": 1, "componentType": 5123, "count": )" +
         std::to_string(indices.size()) + R"(, "type": "SCALAR"}],
    "avatarConfig": {"bsConfigSet": [], "boneConfigSet": []}})";
}

float SrgbEncode(float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f; }

// Whether pixel (x, y) is inside the square, on its one-pixel multisampled
// border (neither), or outside.
enum class Place { kInside, kBorder, kOutside };
Place PlaceOf(uint32_t x, uint32_t y) {
  const auto near = [](uint32_t v, uint32_t edge) { return v + 1 >= edge && v <= edge; };
  if (near(x, kLeft) || near(x, kRight) || near(y, kTop) || near(y, kBottom)) return Place::kBorder;
  return x >= kLeft && x < kRight && y >= kTop && y < kBottom ? Place::kInside : Place::kOutside;
}

class AvatarFrameShift : public ::testing::Test {
 public:
  void SetUp() override {
    validation_.Start();
    renderer_ = CreateSimpleRenderer(0);
    ASSERT_NE(renderer_, nullptr);
    ASSERT_EQ(renderer_->Init({kW, kH, nullptr}), 0u);
    ASSERT_TRUE(brx::pass_test::WaitIdle(*renderer_));
    if (renderer_->Render(0) != brx::kErrRenderNoModel) BRX_GPU_UNAVAILABLE("no usable GPU device");
    renderer_->SetBackgroundColor(kBg[0], kBg[1], kBg[2]);
    ASSERT_EQ(renderer_->LoadModel("0", dir_.Write("grid.gltf", GridModel()).c_str()), 0u);
    ASSERT_TRUE(brx::pass_test::WaitIdle(*renderer_));
  }
  void TearDown() override {
    DestroySimpleRenderer(&renderer_);
    validation_.Check();
  }

  // Renders a frame and, where the device works in tiles, expects it moved
  // by what spreads the square over four of them.
  PlaneView Frame() {
    EXPECT_EQ(renderer_->Render(0), 0u);
    PlaneView view;
    uint32_t x = 9, y = 9;
    EXPECT_EQ(renderer_->GetOutputBuffer(&view, &x, &y), 0u);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(view.width, kW);
    EXPECT_EQ(view.height, kH);
    uint32_t sx = 0, sy = 0;
    const uint32_t tile = static_cast<brx::AvatarSimpleRenderer*>(renderer_)->GetOutputShift(&sx, &sy);
    if (tile == 64) {
      EXPECT_EQ(sx, 32u);
      EXPECT_EQ(sy, 0u);
    } else if (tile == 0) {
      EXPECT_EQ(sx, 0u);
      EXPECT_EQ(sy, 0u);
    }
    return view;
  }

  brx::test_support::ValidationWatch validation_;
  brx::test_support::ScratchDir dir_{"brx_frame_shift_"};
  ISimpleRenderer* renderer_ = nullptr;
};

// Renders three frames in thumbnail mode `mode` and checks every pixel off
// the square's border of each with `check`(view, x, y, inside), which gives
// the pixel's values as text when they are wrong (empty when right);
// reports the first few wrong pixels of a frame.
template <typename Check>
void ExpectFrames(AvatarFrameShift& test, uint32_t mode, Check&& check) {
  test.renderer_->SetThumbnailMode(mode);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode << ", frame " << frame);
    const PlaneView view = test.Frame();
    ASSERT_NE(view.planes[0], nullptr);
    int wrong = 0;
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        const Place place = PlaceOf(x, y);
        if (place == Place::kBorder) continue;
        const std::string found = check(view, x, y, place == Place::kInside);
        if (!found.empty() && ++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y << " is " << found;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(AvatarFrameShift, MovedFramesAreHandedOutInPlace) {
  ExpectFrames(*this, 1, [](const PlaneView& rgba, uint32_t x, uint32_t y, bool inside) {
    const uint8_t* p = rgba.planes[0] + y * rgba.strides[0] + x * 4;
    bool right = p[3] == (inside ? 255 : 0);
    for (int i = 0; i < 3; ++i) {
      const float expected = inside ? 255.0f : SrgbEncode(kBg[i] / 255.0f) * 255;
      right = right && std::abs(p[i] - expected) <= 1.5f;
    }
    return right ? std::string() : ::testing::PrintToString(std::vector<int>(p, p + 4));
  });

  // Live output: the alpha plane covers the square alone, and the luma is
  // white's (235) there.
  ExpectFrames(*this, 0, [](const PlaneView& live, uint32_t x, uint32_t y, bool inside) {
    const uint8_t a = live.planes[0][y * live.strides[0] + x];
    const uint8_t luma = live.planes[1][y * live.strides[1] + x];
    const bool right = a == (inside ? 255 : 0) && (!inside || luma >= 234);
    return right ? std::string() : "A " + std::to_string(a) + " Y " + std::to_string(luma);
  });
}

}  // namespace
