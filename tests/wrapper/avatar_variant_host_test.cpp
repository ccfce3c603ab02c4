// test-labels: gpu threads
//
// Normal maps that an "ecTF" container puts on a material, seen in the
// output: the container's map and scale light the quad while its request
// entry is there, and the material's own come back once the entry is
// removed. A directional light makes the shading depend on the normal.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/importer/gltf2_loader.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {
namespace {

using namespace pass_test;

class VariantHostTest : public HostFrameTest {
 protected:
  // An "ecTF" container with one normal-map entry for mesh 0 of model type
  // "10": a 2 x 2 PNG of `texel` as the map, with `scale`.
  std::string NormalContainer(const std::array<uint8_t, 3>& texel, float scale) {
    std::vector<uint8_t> png = SolidPng(texel[0], texel[1], texel[2], 255);
    const uint32_t pngLength = static_cast<uint32_t>(png.size());
    png.resize((png.size() + 3) / 4 * 4, 0);
    std::string json = R"({"normalImageConfig": [{"appliedResourceType": "10", "meshIndex": [0], "primitiveIndex": [0],
        "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0, "byteLength": )" +
                       std::to_string(pngLength) + R"(, "normalScale": )" + std::to_string(scale) + "}}]}";
    json.resize((json.size() + 3) / 4 * 4, ' ');
    const std::vector<uint8_t> container = sample::MakeContainer(kEctfMagic, json, &png);
    return File(std::string(container.begin(), container.end()), ".ectf");
  }
  // Sets (path "0" removes) the container of type "6"; every request gets
  // an index of its own, so none is taken for a repeat of the last.
  uint32_t SetContainer(const std::string& path) {
    return Request(R"({"model": [{"type": "6", "index": "n)" + std::to_string(requests_++) +
                   R"(", "data_type": "3", "path": ")" + path + R"("}]})");
  }
  int requests_ = 0;
  // The RGB bytes of the pixel at (col, row) of one thumbnail frame.
  std::array<int, 3> Bytes(uint32_t col, uint32_t row) {
    const std::array<uint8_t, 4> p = PixelBytes(col, row);
    return {p[0], p[1], p[2]};
  }
  static int Distance(const std::array<int, 3>& a, const std::array<int, 3>& b) {
    int d = 0;
    for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
    return d;
  }
  // A quad with tangents over the left half, lit by one white directional
  // light, with the simple shading of model type "10".
  void LoadQuad(const std::vector<uint8_t>& ownNormal, float ownScale) {
    std::vector<QuadNode> nodes(1);
    nodes[0].name = "Face";
    nodes[0].quad = true;
    nodes[0].tangents = true;
    nodes[0].normalPng = ownNormal;
    nodes[0].normalScale = ownScale;
    Load("10", QuadGltf(nodes, R"("avatarConfig": {"sceneLights": [{"type": "directional", "name": "d",
        "color": [1, 1, 1], "intensity": 0.4}]})"));
    Host().SetThumbnailMode(1);
  }
  static constexpr uint32_t kCol = kW / 4, kRow = kH / 2;
  // The pixel at (kCol, kRow) before the container (stored in `own`), with
  // it and after its entry is removed, twice: the last is the first again,
  // the middle one is not.
  void ExpectContainerComesAndGoes(const std::array<uint8_t, 3>& texel, float scale, std::array<int, 3>& own) {
    const uint32_t col = kCol, row = kRow;
    own = Bytes(col, row);
    EXPECT_GT(std::max({own[0], own[1], own[2]}), 20) << "the quad is lit";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(SetContainer(NormalContainer(texel, scale)), 0u);
      const std::array<int, 3> with = Bytes(col, row);
      EXPECT_GE(Distance(own, with), 20) << "the container's map lights the quad: " << with[0] << " against " << own[0];
      ASSERT_EQ(SetContainer("0"), 0u);
      for (int frame = 0; frame < 2; ++frame) {
        const std::array<int, 3> after = Bytes(col, row);
        EXPECT_LE(Distance(own, after), 1) << "frame " << frame << ": " << after[0] << " against " << own[0];
      }
    }
  }
};

// Texels are 0 or 255 in every channel, which read the same whether the
// map is sampled as sRGB or as linear data.

TEST_F(VariantHostTest, AContainersNormalMapGoesWithItsEntry) {
  // The material has no normal map of its own; the container's map tilts
  // the normal 55 degrees off the light while it lasts.
  LoadQuad({}, 1.0f);
  std::array<int, 3> own{};
  ExpectContainerComesAndGoes({255, 255, 255}, 1.0f, own);
  // Without a map the quad faces the light, which shines along +z, the way
  // the camera at the origin looks: colour x (N.L + 0.5 (N.H)^16) x
  // intensity, with N.L = 1 and H halfway between the light and the view.
  const float x = -1.0f + 2.0f * (kCol + 0.5f) / kW, y = 1.0f - 2.0f * (kRow + 0.5f) / kH, z = 0.5f;
  const float cosView = z / std::sqrt(x * x + y * y + z * z);
  const float nDotH = std::sqrt((1.0f + cosView) / 2.0f);
  const float expected = (1.0f + 0.5f * std::pow(nDotH, 16.0f)) * 0.4f;
  ASSERT_LT(expected, 0.95f);
  for (size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(SrgbDecode(static_cast<float>(own[c]) / 255.0f), expected, 0.01f) << "channel " << c;
}

TEST_F(VariantHostTest, TheMaterialsOwnNormalMapAndScaleComeBackWithoutTheContainer) {
  // The material's own map leans 23 degrees at its scale of 0.3; the
  // container's points away from the light, at any scale, so its map
  // left behind darkens the quad even with the material's scale.
  LoadQuad(SolidPng(255, 255, 255, 255), 0.3f);
  std::array<int, 3> own{};
  ExpectContainerComesAndGoes({255, 255, 0}, 1.0f, own);
}

TEST_F(VariantHostTest, TheMaterialsOwnNormalScaleComesBackWithoutTheContainer) {
  // The container brings a map like the material's own at another scale:
  // only the scale lights the quad differently, so a scale left behind
  // shows even when the map is put back.
  LoadQuad(SolidPng(255, 255, 255, 255), 0.3f);
  std::array<int, 3> own{};
  ExpectContainerComesAndGoes({255, 255, 255}, 1.0f, own);
}

}  // namespace
}  // namespace brx
