// test-labels: gpu threads
//
// A second Init replaces the engine: the models and the request parts made
// for the first one go with it, so the same request sent again brings them
// back, and nothing made for the old engine outlives it.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brx
