// test-labels: gpu threads
//
// A second Init replaces the engine: the models and the request parts made
// for the first one go with it, so the same request sent again brings them
// back, and nothing made for the old engine outlives it.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/importer/ectf_loader.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {
namespace {

using namespace pass_test;

class ReinitHostTest : public HostFrameTest {};

TEST_F(ReinitHostTest, TheSameRequestAfterASecondInitLoadsItsPartsAgain) {
  std::vector<QuadNode> nodes(1);
  nodes[0].name = "Face";
  nodes[0].quad = true;
  nodes[0].tangents = true;
  const std::string model = File(QuadGltf(nodes, R"("avatarConfig": {"textureConfig": [
      {"resourceType": ["5"], "meshIndex": [0], "primitiveIndex": [0]}]})"));
  const std::string png = File(SolidPng(10, 200, 30, 255), ".png");
  // A container whose normal map goes on the quad, which has tangents.
  std::vector<uint8_t> normal = SolidPng(128, 128, 255, 255);
  const std::string normalLength = std::to_string(normal.size());
  normal.resize((normal.size() + 3) / 4 * 4, 0);
  std::string json = R"({"normalImageConfig": [{"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0],
      "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0, "byteLength": )" +
                     normalLength + "}}]}";
  json.resize((json.size() + 3) / 4 * 4, ' ');
  const std::string container = File(sample::MakeContainer(kEctfMagic, json, &normal), ".ectf");
  const std::string request = R"({"model": [{"type": "0", "index": "a", "data_type": "0", "path": ")" + model +
                              R"("}, {"type": "5", "index": "t", "data_type": "1", "path": ")" + png +
                              R"("}, {"type": "6", "index": "n", "data_type": "3", "path": ")" + container + R"("}]})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Request(request), 0u);
    ExpectCoverage(Coverage(), 0, kW / 2);
    ExpectCoverage(Coverage(), 0, kW / 2);  // the request texture is blended by now
    ASSERT_EQ(Host().Init({kW, kH, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Host().Render(0), kErrRenderNoModel);
  }
  ASSERT_EQ(Request(request), 0u);
  ExpectCoverage(Coverage(), 0, kW / 2);
}

// A request sent once a second initialisation has finished, with no frame
// in between, is compared with what the new engine holds, which is nothing:
// every part it names comes into force, whatever entry the request lists
// first.
TEST_F(ReinitHostTest, ARequestAfterASecondInitHasRunNeedsNoFrameFirst) {
  std::vector<QuadNode> nodes(1);
  nodes[0].name = "Face";
  nodes[0].quad = true;
  // Under one white ambient light a pixel is its albedo.
  const std::string model = File(QuadGltf(nodes, R"("avatarConfig": {"textureConfig": [
      {"resourceType": ["5"], "meshIndex": [0], "primitiveIndex": [0]}],
      "sceneLights": [{"type": "ambient", "name": "a", "color": [1, 1, 1]}]})"));
  const uint8_t texel[3] = {10, 200, 30};
  const std::string png = File(SolidPng(texel[0], texel[1], texel[2], 255), ".png");
  const std::string modelEntry = R"({"type": "0", "index": "a", "data_type": "0", "path": ")" + model + R"("})";
  const std::string textureEntry = R"({"type": "5", "index": "t", "data_type": "1", "path": ")" + png + R"("})";
  struct Case {
    const char* name;
    bool resetFirst;  // the request state is empty when the request comes
    std::string request;
  };
  const Case cases[] = {
      {"the same request again", false, R"({"model": [)" + modelEntry + ", " + textureEntry + "]}"},
      {"the texture listed first", true, R"({"model": [)" + textureEntry + ", " + modelEntry + "]}"},
  };
  Host().SetThumbnailMode(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Request(R"({"model": [)" + modelEntry + ", " + textureEntry + "]}"), 0u);
    ExpectCoverage(Coverage(), 0, kW / 2);
    if (c.resetFirst) Host().Reset();
    ASSERT_EQ(Host().Init({kW, kH, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Request(c.request), 0u);
    ExpectCoverage(Coverage(), 0, kW / 2);
    const std::array<uint8_t, 4> p = PixelBytes(kW / 4, kH / 2);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(p[k], texel[k], 3) << "channel " << k;
    Host().Reset();
  }
}

}  // namespace
}  // namespace brx
