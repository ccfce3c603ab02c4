// test-labels: gpu threads
//
// A second Init replaces the engine: the models and the request parts made
// for the first one go with it, so the same request sent again brings them
// back, and nothing made for the old engine outlives it.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/importer/ectf_loader.h"
#include "tests/support/allocation_hook.h"
#include "tests/support/task_gate.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {
namespace {

using namespace pass_test;

class ReinitHostTest : public HostFrameTest {
 protected:
  // A quad on the left half whose colour is the request texture of type
  // "5"; with tangents, for a container's normal map, and under one white
  // ambient light, so that a pixel is its albedo.
  std::string TexturedQuad() {
    std::vector<QuadNode> nodes(1);
    nodes[0].name = "Face";
    nodes[0].quad = true;
    nodes[0].tangents = true;
    return File(QuadGltf(nodes, R"("avatarConfig": {"textureConfig": [
        {"resourceType": ["5"], "meshIndex": [0], "primitiveIndex": [0]}],
        "sceneLights": [{"type": "ambient", "name": "a", "color": [1, 1, 1]}]})"));
  }
  // An "ecTF" container with a flat normal map for the quad.
  std::string FlatNormalContainer() {
    std::vector<uint8_t> normal = SolidPng(128, 128, 255, 255);
    const std::string normalLength = std::to_string(normal.size());
    normal.resize((normal.size() + 3) / 4 * 4, 0);
    std::string json = R"({"normalImageConfig": [{"appliedResourceType": "0", "meshIndex": [0],
        "primitiveIndex": [0], "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0,
        "byteLength": )" +
                       normalLength + "}}]}";
    json.resize((json.size() + 3) / 4 * 4, ' ');
    return File(sample::MakeContainer(kEctfMagic, json, &normal), ".ectf");
  }
  static std::string Entry(const char* type, const char* index, const char* dataType, const std::string& path) {
    return std::string(R"({"type": ")") + type + R"(", "index": ")" + index + R"(", "data_type": ")" + dataType +
           R"(", "path": ")" + path + R"("})";
  }
  void ExpectTexel(const uint8_t (&texel)[3]) {
    const std::array<uint8_t, 4> p = PixelBytes(kW / 4, kH / 2);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(p[k], texel[k], 3) << "channel " << k;
  }
  // Holds the worker in a task of its own until the gate opens.
  void BlockWorker(test_support::TaskGate& gate) {
    renderer_.TaskQueue().Append(WorkerTask{WorkerTask::Kind::kModel, "gate", [this, &gate] {
                                              worker_.store(std::this_thread::get_id());
                                              gate.entered.count_down();
                                              gate.opened.wait();
                                            }});
    gate.entered.wait();
  }

  static std::atomic<std::thread::id> worker_;
  static std::atomic<test_support::TaskGate*> heldAllocation_;
  // The worker's next allocation waits at `hold` once it is armed.
  static void HoldWorkerAllocation() {
    if (std::this_thread::get_id() != worker_.load()) return;
    test_support::TaskGate* hold = heldAllocation_.exchange(nullptr);
    if (!hold) return;
    hold->entered.count_down();
    hold->opened.wait();
  }
};

std::atomic<std::thread::id> ReinitHostTest::worker_{};
std::atomic<test_support::TaskGate*> ReinitHostTest::heldAllocation_{nullptr};

TEST_F(ReinitHostTest, TheSameRequestAfterASecondInitLoadsItsPartsAgain) {
  std::vector<QuadNode> nodes(1);
  nodes[0].name = "Face";
  nodes[0].quad = true;
  nodes[0].tangents = true;
  const std::string model = File(QuadGltf(nodes, R"("avatarConfig": {"textureConfig": [
      {"resourceType": ["5"], "meshIndex": [0], "primitiveIndex": [0]}]})"));
  const std::string png = File(SolidPng(10, 200, 30, 255), ".png");
  // A container whose normal map goes on the quad, which has tangents.
  const std::string container = FlatNormalContainer();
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

// What the host asks for after a second Init is for the engine that Init
// makes, whether the request (and a model loaded on its own) comes while
// that initialisation waits for the worker, while it runs, or after a Reset
// or a third Init: once the new engine is in use every part of it is in
// force, and the same request again finds them all in place. Until then the
// engine in use keeps drawing what was asked for before.
TEST_F(ReinitHostTest, ARequestMadeWhileASecondInitIsPendingIsInForceOnceItsEngineIsInUse) {
  const std::string model = TexturedQuad();
  const uint8_t before[3] = {10, 200, 30};
  const uint8_t after[3] = {200, 40, 90};
  const std::string first = R"({"model": [)" + Entry("0", "a", "0", model) + ", " +
                            Entry("5", "t", "1", File(SolidPng(before[0], before[1], before[2], 255), ".png")) + "]}";
  // The same model entry, another texture, a container and a colour.
  const std::string second = R"({"model": [)" + Entry("0", "a", "0", model) + ", " +
                             Entry("5", "u", "1", File(SolidPng(after[0], after[1], after[2], 255), ".png")) + ", " +
                             Entry("6", "n", "3", FlatNormalContainer()) +
                             R"(], "colorReplacing": [{"type": "7", "destinationColor": [1, 2, 3]}]})";
  const std::string right = File(QuadAvatar(0.0f, 1.0f, "{}"));
  auto ask = [&] {
    EXPECT_EQ(Host().LoadModelFromJson(second.c_str()), 0u);
    EXPECT_EQ(Host().LoadModel("1", right.c_str()), 0u);
  };
  enum class When { kInitWaits, kInitRuns, kAfterTwoInits, kAfterReset };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {
      {"while the init waits for the worker", When::kInitWaits},
      {"while the init runs", When::kInitRuns},
      {"after two Init calls in a row", When::kAfterTwoInits},
      {"after a Reset while the init waits", When::kAfterReset},
  };
  Host().SetThumbnailMode(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host().Reset();
    ASSERT_EQ(Request(first), 0u);
    ExpectCoverage(Coverage(), 0, kW / 2);
    ExpectTexel(before);

    // Both outlive the worker's waits on them: they go after WaitIdle.
    test_support::TaskGate gate;
    test_support::TaskGate hold;
    BlockWorker(gate);
    ASSERT_EQ(Host().Init({kW, kH, nullptr}), 0u);
    if (c.when == When::kAfterTwoInits) {
      ASSERT_EQ(Host().Init({kW, kH, nullptr}), 0u);
    }
    if (c.when == When::kInitRuns) {
      heldAllocation_.store(&hold);
      test_support::gAllocationHook.store(HoldWorkerAllocation);
      gate.Open();
      hold.entered.wait();
      test_support::gAllocationHook.store(nullptr);
      // The worker is inside the initialisation: there is no engine to draw with.
      EXPECT_EQ(Host().Render(0), kErrRenderNotReady);
      ask();
      hold.Open();
    } else if (c.when == When::kAfterReset) {
      // Reset waits for the task the worker runs.
      std::thread host([&] {
        Host().Reset();
        ask();
      });
      gate.Open();
      host.join();
    } else {
      // The engine in use keeps drawing what was asked for before.
      ask();
      ExpectCoverage(Coverage(), 0, kW / 2);
      ExpectTexel(before);
      gate.Open();
    }
    ASSERT_TRUE(WaitIdle());

    ExpectCoverage(Coverage(), 0, kW);
    ExpectCoverage(Coverage(), 0, kW);  // the request texture is blended by now
    ExpectTexel(after);
    EXPECT_EQ(renderer_.Requests().EctfLoaders().count("6"), 1u);
    EXPECT_EQ(renderer_.Requests().Colors().count("7"), 1u);
    // Every part is in place: the same request loads and decodes nothing.
    EXPECT_EQ(renderer_.Requests().Entries().size(), 3u);
    ASSERT_EQ(Host().LoadModelFromJson(second.c_str()), 0u);
    EXPECT_TRUE(Host().IsIdle());
    ExpectCoverage(Coverage(), 0, kW);
    ExpectTexel(after);
  }
}

// An Init that refuses its size makes no engine: the parts asked for stay
// in force, and the same request again changes nothing.
TEST_F(ReinitHostTest, AnInitThatRefusesItsSizeKeepsTheRequestInForce) {
  const uint8_t texel[3] = {10, 200, 30};
  const std::string request = R"({"model": [)" + Entry("0", "a", "0", TexturedQuad()) + ", " +
                              Entry("5", "t", "1", File(SolidPng(texel[0], texel[1], texel[2], 255), ".png")) + "]}";
  Host().SetThumbnailMode(1);
  ASSERT_EQ(Request(request), 0u);
  ExpectCoverage(Coverage(), 0, kW / 2);
  EXPECT_EQ(Host().Init({kW + 1, kH, nullptr}), kErrOutputSizeOdd);
  EXPECT_TRUE(Host().IsIdle());
  ASSERT_EQ(Host().LoadModelFromJson(request.c_str()), 0u);
  EXPECT_TRUE(Host().IsIdle());
  ExpectCoverage(Coverage(), 0, kW / 2);
  ExpectTexel(texel);
}

}  // namespace
}  // namespace brx
