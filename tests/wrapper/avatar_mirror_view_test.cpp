// test-labels: gpu threads
//
// A camera view matrix from the host that mirrors the picture: the avatar
// is drawn as the mirror image of what the same view without the mirror
// shows, its front faces kept and lit from the side that faces the camera.
// Expected pixels come from the geometry and the lighting formula of the
// mesh program (physically based mode), never from another frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/allocation_hook.h"
#include "tests/support/shading_formula.h"
#include "tests/wrapper/avatar_host_test_util.h"

namespace brx {

namespace {

using namespace pass_test;
using test_support::Cross;
using test_support::Dot;
using test_support::LightRec;
using test_support::Norm;
using test_support::V3;

// Affine matrices for row vectors (p' = p M), row-major, translation in the
// last row: the layout of the host's matrices and of a glTF "matrix".
struct M4 {
  float m[16];
};

M4 Identity4() {
  M4 r{};
  for (int i = 0; i < 16; i += 5) r.m[i] = 1.0f;
  return r;
}

M4 Mul(const M4& a, const M4& b) {
  M4 r{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += a.m[i * 4 + k] * b.m[k * 4 + j];
      r.m[i * 4 + j] = s;
    }
  }
  return r;
}

// The identity with x, y, z at elements first, first + step, first + 2 step.
M4 Placed(int first, int step, float x, float y, float z) {
  M4 r = Identity4();
  r.m[first] = x;
  r.m[first + step] = y;
  r.m[first + 2 * step] = z;
  return r;
}
M4 Scale(float x, float y, float z) { return Placed(0, 5, x, y, z); }
M4 Translate(float x, float y, float z) { return Placed(12, 1, x, y, z); }

// A turn by `angle` taking axis a towards axis b (0 x, 1 y, 2 z).
M4 Turn(int a, int b, float angle) {
  M4 r = Identity4();
  const float c = std::cos(angle), s = std::sin(angle);
  r.m[a * 4 + a] = c;
  r.m[a * 4 + b] = s;
  r.m[b * 4 + a] = -s;
  r.m[b * 4 + b] = c;
  return r;
}

V3 Point(V3 p, const M4& m) {
  return {p.x * m.m[0] + p.y * m.m[4] + p.z * m.m[8] + m.m[12], p.x * m.m[1] + p.y * m.m[5] + p.z * m.m[9] + m.m[13],
          p.x * m.m[2] + p.y * m.m[6] + p.z * m.m[10] + m.m[14]};
}

V3 Direction(V3 d, const M4& m) {
  return {d.x * m.m[0] + d.y * m.m[4] + d.z * m.m[8], d.x * m.m[1] + d.y * m.m[5] + d.z * m.m[9],
          d.x * m.m[2] + d.y * m.m[6] + d.z * m.m[10]};
}

// The inverse of an affine matrix, by the adjugate of its upper 3 x 3.
M4 InverseAffine(const M4& a) {
  const float* m = a.m;
  const float c[9] = {m[5] * m[10] - m[6] * m[9], m[6] * m[8] - m[4] * m[10], m[4] * m[9] - m[5] * m[8],
                      m[2] * m[9] - m[1] * m[10], m[0] * m[10] - m[2] * m[8], m[1] * m[8] - m[0] * m[9],
                      m[1] * m[6] - m[2] * m[5],  m[2] * m[4] - m[0] * m[6],  m[0] * m[5] - m[1] * m[4]};
  const float det = m[0] * c[0] + m[1] * c[1] + m[2] * c[2];
  M4 r = Identity4();
  // Inverse[i][j] = cofactor[j][i] / det.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[i * 4 + j] = c[j * 3 + i] / det;
  }
  const V3 t = Point({0, 0, 0}, a);
  const V3 back = Direction(t, r);
  r.m[12] = -back.x;
  r.m[13] = -back.y;
  r.m[14] = -back.z;
  return r;
}

// A normal through the model matrix m: n (m^-1)^T.
V3 NormalThrough(V3 n, const M4& m) {
  const M4 inv = InverseAffine(m);
  return {Dot(n, {inv.m[0], inv.m[1], inv.m[2]}), Dot(n, {inv.m[4], inv.m[5], inv.m[6]}),
          Dot(n, {inv.m[8], inv.m[9], inv.m[10]})};
}

std::vector<float> Floats(const M4& m) { return std::vector<float>(m.m, m.m + 16); }

std::string Numbers(const float* v, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char number[32];
    std::snprintf(number, sizeof(number), "%.9g", static_cast<double>(v[i]));
    text += (i ? ", " : "") + std::string(number);
  }
  return text;
}

// The light colours as the configuration stores them: bytes of c * 255.
float ConfigColour(float c) { return static_cast<float>(static_cast<uint32_t>(c * 255.0f)) / 255.0f; }

constexpr float kAmbient[3] = {0.1f, 0.15f, 0.2f};
constexpr float kSun[3] = {1.0f, 0.8f, 0.6f};
constexpr float kSunIntensity = 0.2f;
// The renderer's camera keeps its default exposure (aperture 16, 1/125 s,
// ISO 100), which the physically based mode scales by 120000.
constexpr float kExposure = 1.0f / (16.0f * 16.0f / 0.008f * 100.0f / 100.0f * 1.2f) * 120000.0f;

class MirrorViewTest : public HostFrameTest {
 protected:
  // The avatar: under the root "Neck" (model matrix `root`), the quad
  // "Front" over x from -0.9 to -0.1 wound to face -z, and the quad "Back",
  // the same quad turned half about y (and moved back to z = 0.5), over
  // x from 0.1 to 0.9 facing +z. Lit by an ambient and a directional light.
  std::string Avatar(const M4& root, bool doubleSided) {
    std::vector<QuadNode> nodes(3);
    nodes[0].name = "Neck";
    nodes[0].matrix = Floats(root);
    for (int q = 0; q < 2; ++q) {
      QuadNode& quad = nodes[static_cast<size_t>(1 + q)];
      quad.name = q == 0 ? "Front" : "Back";
      quad.parent = 0;
      quad.quad = true;
      quad.x0 = -0.9f;
      quad.x1 = -0.1f;
      quad.doubleSided = doubleSided;
      quad.matrix = Floats(QuadMatrix(q));
    }
    const V3 d = SunDirection();
    const V3 side = Norm(Cross({0, 1, 0}, d));
    const V3 up = Cross(d, side);
    const float sun[16] = {side.x, side.y, side.z, 0, up.x, up.y, up.z, 0, d.x, d.y, d.z, 0, 0, 0, 0, 1};
    const std::string config = R"("avatarConfig": {"sceneLights": [{"type": "ambient", "name": "a", "color": [)" +
                               Numbers(kAmbient, 3) + R"(]}, {"type": "directional", "name": "sun", "color": [)" +
                               Numbers(kSun, 3) + R"(], "intensity": )" + Numbers(&kSunIntensity, 1) +
                               R"(, "matrix": [)" + Numbers(sun, 16) + "]}]}";
    return QuadGltf(nodes, config);
  }

  static M4 QuadMatrix(int q) { return q == 0 ? Identity4() : Mul(Turn(0, 2, 3.14159265f), Translate(0, 0, 1)); }
  static V3 SunDirection() { return Norm({0.3f, -0.4f, 0.85f}); }

  // Per pixel of a frame through `view` (the projection stays the identity,
  // so view space is clip space): the quad it shows (-1 none, -2 an edge
  // pixel, left unchecked), and its expected colour.
  struct Expected {
    int quad = -1;
    V3 rgb{0, 0, 0};
  };
  std::vector<Expected> Expect(const M4& root, const M4& view, bool doubleSided) {
    LightRec lights[6] = {};
    for (LightRec& l : lights) l.type = -1;
    lights[0].type = 0;
    lights[1].type = 1;
    for (int i = 0; i < 3; ++i) {
      lights[0].color[i] = ConfigColour(kAmbient[i]);
      lights[1].color[i] = ConfigColour(kSun[i]);
    }
    const V3 d = SunDirection();
    lights[1].direction[0] = d.x;
    lights[1].direction[1] = d.y;
    lights[1].direction[2] = d.z;
    lights[1].intensity = kSunIntensity * kExposure;
    const test_support::Surface surface{{1, 1, 1}, 1.0f, 0.0f, 1.0f};

    const M4 toView = InverseAffine(view);
    const V3 cam = Point({0, 0, 0}, toView);
    // The viewer looks along view +z.
    const V3 towardsViewer = Direction({0, 0, -1}, toView);
    M4 world[2], clip[2];
    V3 normal[2];
    bool frontSeen[2];
    for (int q = 0; q < 2; ++q) {
      world[q] = Mul(QuadMatrix(q), root);
      clip[q] = Mul(world[q], view);
      normal[q] = Norm(NormalThrough({0, 0, -1}, world[q]));
      frontSeen[q] = Dot(normal[q], towardsViewer) > 0.0f;
    }
    EXPECT_NE(frontSeen[0], frontSeen[1]);
    // Which quad covers clip point (x, y), and where in the quad's model
    // plane z = 0.5 it is.
    auto cover = [&](float x, float y, float* mx, float* my) {
      for (int q = 0; q < 2; ++q) {
        const float* m = clip[q].m;
        const float a = m[0], b = m[4], c = m[1], e = m[5];
        const float ox = x - (0.5f * m[8] + m[12]), oy = y - (0.5f * m[9] + m[13]);
        const float det = a * e - b * c;
        const float u = (ox * e - oy * b) / det, v = (oy * a - ox * c) / det;
        if (u > -0.9f && u < -0.1f && v > -1.0f && v < 1.0f) {
          *mx = u;
          *my = v;
          return q;
        }
      }
      return -1;
    };
    std::vector<Expected> out(kW * kH);
    for (uint32_t r = 0; r < kH; ++r) {
      for (uint32_t c = 0; c < kW; ++c) {
        const float x = -1.0f + (static_cast<float>(c) + 0.5f) * 2.0f / kW;
        const float y = 1.0f - (static_cast<float>(r) + 0.5f) * 2.0f / kH;
        float mx = 0, my = 0, ignored;
        const int q = cover(x, y, &mx, &my);
        Expected& e = out[r * kW + c];
        e.quad = q;
        // A pixel whose corners are not all on the same quad is an edge.
        for (float dx : {-1.0f, 1.0f}) {
          for (float dy : {-1.0f, 1.0f}) {
            if (cover(x + dx / kW, y + dy / kH, &ignored, &ignored) != q) e.quad = -2;
          }
        }
        if (e.quad < 0 || !(doubleSided || frontSeen[q])) {
          if (e.quad == q) e.quad = -1;
          continue;
        }
        const V3 wp = Point({mx, my, 0.5f}, world[q]);
        const V3 N = frontSeen[q] ? normal[q] : normal[q] * -1.0f;
        const V3 lit = test_support::ShadeCpu(1, N, wp, cam, surface, lights);
        e.rgb = {std::min(lit.x, 1.0f), std::min(lit.y, 1.0f), std::min(lit.z, 1.0f)};
      }
    }
    return out;
  }

  // One thumbnail frame through `view`: every pixel as linear RGBA.
  std::vector<std::array<float, 4>> Frame(const M4& view) {
    ISimpleRenderer::TrackingData data = brxtest::RestTracking(0);
    std::copy(view.m, view.m + 16, data.cameraViewMatrix);
    Host().SetTrackingData(&data);
    std::vector<std::array<float, 4>> px(kW * kH);
    EXPECT_EQ(Host().Render(0), 0u);
    PlaneView plane;
    uint32_t x = 0, y = 0;
    EXPECT_EQ(Host().GetOutputBuffer(&plane, &x, &y), 0u);
    EXPECT_EQ(plane.layout, PLANE_LAYOUT_RGBA);
    if (!plane.planes[0] || plane.layout != PLANE_LAYOUT_RGBA || plane.width != kW || plane.height != kH) return px;
    for (uint32_t r = 0; r < kH; ++r) {
      for (uint32_t c = 0; c < kW; ++c) {
        const uint8_t* p = plane.planes[0] + r * plane.strides[0] + c * 4;
        for (size_t i = 0; i < 3; ++i) px[r * kW + c][i] = SrgbDecode(p[i] / 255.0f);
        px[r * kW + c][3] = p[3] / 255.0f;
      }
    }
    return px;
  }

  // Every pixel of the frame against the expected one; the count of
  // covered pixels checked, per quad.
  static std::array<int, 2> Check(const std::vector<std::array<float, 4>>& px, const std::vector<Expected>& expected) {
    std::array<int, 2> covered{};
    int wrong = 0;
    for (uint32_t i = 0; i < kW * kH; ++i) {
      const Expected& e = expected[i];
      if (e.quad == -2) continue;
      const std::array<float, 4>& p = px[i];
      bool right = std::fabs(p[3] - (e.quad >= 0 ? 1.0f : 0.0f)) < 0.02f;
      if (e.quad >= 0) {
        ++covered[static_cast<size_t>(e.quad)];
        const float want[3] = {e.rgb.x, e.rgb.y, e.rgb.z};
        for (size_t c = 0; c < 3; ++c) right = right && std::fabs(p[c] - want[c]) < 0.01f + 0.02f * want[c];
      }
      if (!right && ++wrong <= 4) {
        ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << ": " << p[0] << " " << p[1] << " " << p[2] << " "
                      << p[3] << ", expected quad " << e.quad << ": " << e.rgb.x << " " << e.rgb.y << " " << e.rgb.z;
      }
    }
    EXPECT_EQ(wrong, 0);
    return covered;
  }
};

// For single- and double-sided materials, on a plain and on a mirrored
// (rotated, tilted, unevenly scaled) root: through a view that turns,
// scales unevenly and moves the picture, and through the same view
// mirrored in x.
TEST_F(MirrorViewTest, AMirroringViewShowsTheMirrorImageWithItsFrontFaces) {
  const M4 view = Mul(Mul(Turn(0, 1, 0.3f), Scale(1.1f, 0.9f, 1.0f)), Translate(0.08f, 0.05f, 0.0f));
  const M4 mirroredView = Mul(view, Scale(-1, 1, 1));
  const struct {
    const char* name;
    bool doubleSided;
    float rootScaleX;
  } rows[] = {{"single-sided", false, 0.75f},
              {"single-sided, mirrored root", false, -0.75f},
              {"double-sided", true, 0.75f},
              {"double-sided, mirrored root", true, -0.75f}};
  Host().SetThumbnailMode(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const M4 root = Mul(Mul(Mul(Scale(row.rootScaleX, 0.55f, 1.3f), Turn(1, 2, 0.3f)), Turn(0, 1, 0.4f)),
                        Translate(0.05f, -0.1f, -0.1f));
    Load("0", Avatar(root, row.doubleSided));
    std::vector<std::array<float, 4>> frames[2];
    std::vector<Expected> expected[2];
    for (int mirrored = 0; mirrored < 2; ++mirrored) {
      SCOPED_TRACE(mirrored ? "mirrored view" : "plain view");
      const M4& v = mirrored ? mirroredView : view;
      frames[mirrored] = Frame(v);
      expected[mirrored] = Expect(root, v, row.doubleSided);
      const std::array<int, 2> covered = Check(frames[mirrored], expected[mirrored]);
      // The quad facing the camera shows in every row, the other one only
      // with the double-sided material.
      EXPECT_GT(covered[0] + covered[1], 40);
      EXPECT_EQ(covered[0] > 0 && covered[1] > 0, row.doubleSided);
    }
    // And the mirrored picture is the plain one turned over left to right.
    int differ = 0;
    for (uint32_t r = 0; r < kH; ++r) {
      for (uint32_t c = 0; c < kW; ++c) {
        const uint32_t mirror = r * kW + (kW - 1 - c);
        if (expected[1][r * kW + c].quad == -2 || expected[0][mirror].quad == -2) continue;
        for (size_t i = 0; i < 4; ++i) {
          if (std::fabs(frames[1][r * kW + c][i] - frames[0][mirror][i]) > 0.01f) ++differ;
        }
      }
    }
    EXPECT_EQ(differ, 0);
  }
}

// Frames that go back and forth between the plain and the mirroring view,
// once both have been drawn, make no object: the two windings' states are
// kept.
TEST_F(MirrorViewTest, FramesSwitchingBetweenMirroredAndPlainViewsAllocateNothing) {
  const M4 view = Mul(Turn(0, 1, 0.3f), Scale(1.1f, 0.9f, 1.0f));
  const M4 mirroredView = Mul(view, Scale(-1, 1, 1));
  Load("0", Avatar(Mul(Scale(0.75f, 0.55f, 1.3f), Turn(1, 2, 0.3f)), true));
  Host().SetThumbnailMode(1);
  ISimpleRenderer::TrackingData data[2] = {brxtest::RestTracking(0), brxtest::RestTracking(0)};
  std::copy(view.m, view.m + 16, data[0].cameraViewMatrix);
  std::copy(mirroredView.m, mirroredView.m + 16, data[1].cameraViewMatrix);
  constexpr int kWarmUp = 4, kCounted = 8;
  uint32_t codes[kWarmUp + kCounted][2] = {};
  PlaneView plane;
  uint32_t x = 0, y = 0;
  for (int n = 0; n < kWarmUp + kCounted; ++n) {
    if (n == kWarmUp) test_support::StartCountingAllocations();
    Host().SetTrackingData(&data[n % 2]);
    codes[n][0] = Host().Render(0);
    codes[n][1] = Host().GetOutputBuffer(&plane, &x, &y);
  }
  const uint64_t allocations = test_support::StopCountingAllocations();
  for (int n = 0; n < kWarmUp + kCounted; ++n) {
    EXPECT_EQ(codes[n][0], 0u) << n;
    EXPECT_EQ(codes[n][1], 0u) << n;
  }
  // The validation layer allocates on every call it checks.
  const char* layers = std::getenv("VK_INSTANCE_LAYERS");
  if (layers && *layers) return;
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace brx
