// test-labels: gpu threads
//
// What a load puts into the scene, seen in the output: the configured
// lights, and accessories merged into the model they dress. Expected
// colours come from the simple shading formula, coverage from the quads'
// places in clip space.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {
namespace {

using namespace pass_test;

class LoadTest : public HostFrameTest {};

TEST_F(LoadTest, SpotLightIntensityIsSpreadOverItsConfiguredCone) {
  // Model type "10" draws with the simple lighting: colour x (N.L + 0.5
  // (N.H)^16) x falloff x intensity, the intensity of a spot light being
  // the configured one over the solid angle 2 pi (1 - cos outer). The light
  // sits at the camera (the origin) looking along +z; the pixel is well
  // inside both inner cones.
  constexpr float kPi = 3.14159265f;
  const uint32_t col = 8, row = 8;
  const float x = -1.0f + 2.0f * (col + 0.5f) / kW, y = 1.0f - 2.0f * (row + 0.5f) / kH, z = 0.5f;
  const float d2 = x * x + y * y + z * z;
  const float nDotL = z / std::sqrt(d2);  // the view and light directions coincide, so N.H = N.L
  const float falloff = std::pow(1.0f - (d2 / 100.0f) * (d2 / 100.0f), 2.0f) / d2;  // range 10
  for (const float outer : {1.0f, 1.4f}) {
    SCOPED_TRACE(outer);
    Load("10", QuadAvatar(-1.0f, 0.0f, R"({"sceneLights": [{"type": "spot", "name": "s", "color": [1, 1, 1],
        "intensity": 1.5, "range": 10, "spot": {"innerConeAngle": 0.9, "outerConeAngle": )" +
                                                std::to_string(outer) + "}}]}"));
    Host().SetThumbnailMode(1);
    const float expected = (nDotL + 0.5f * std::pow(nDotL, 16.0f)) * falloff * 1.5f /
                           (2.0f * kPi * (1.0f - std::cos(outer)));
    ASSERT_LT(expected, 0.95f);
    const std::array<float, 4> p = Pixel(col, row);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expected, 0.01f) << "channel " << c;
    Host().SetThumbnailMode(0);
  }
}

}  // namespace
}  // namespace brx
