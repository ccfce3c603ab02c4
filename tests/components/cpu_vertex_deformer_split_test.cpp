// test-links: brx_effect brx_scene
// test-labels: gpu threads
// A mesh large enough to be deformed in chunks on the worker pool comes out
// byte for byte as on the calling thread alone, box included, whatever the
// number of threads and however unevenly the vertices fall into chunks; and
// its vertices are where the morph and skin formulas put them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/components/cpu_vertex_deformer.h"
#include "engine/rendering/render_buffer.h"
#include "engine/util/buffer.h"
#include "engine/util/parallel_for.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

using Vertex = testing::SkinnedVertex;
constexpr uint32_t kTargets = 5;
constexpr uint32_t kJoints = 4;
constexpr uint32_t kOutFloats = 10;  // position, normal, tangent

// A repeatable spread of values in [-1, 1).
float Spread(uint32_t i, uint32_t salt) {
  uint32_t h = (i + 1) * 2654435761u ^ (salt + 1) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return static_cast<float>(h % 20000u) / 10000.0f - 1.0f;
}

// Rotation by `angle` about the unit `axis`, then the scales (one of them
// negative mirrors), then the move; as a palette entry holds it, m[r * 4 + c]
// of the matrix applied to column vectors.
Mat4 JointEntry(const double axis[3], double angle, const double scale[3], const double move[3]) {
  const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  const double r[3][3] = {{c + x * x * k, x * y * k - z * s, x * z * k + y * s},
                          {y * x * k + z * s, c + y * y * k, y * z * k - x * s},
                          {z * x * k - y * s, z * y * k + x * s, c + z * z * k}};
  Mat4 m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m.m[i * 4 + j] = static_cast<float>(r[i][j] * scale[j]);
    m.m[i * 4 + 3] = static_cast<float>(move[i]);
  }
  return m;
}

class CpuVertexDeformerSplit : public testing::EffectGpuTest {
 protected:
  // n vertices, a grid's worth of triangles, eight influences per vertex
  // (an index past the palette among them), kTargets morph targets. One
  // vertex lies at NaN.
  std::shared_ptr<Mesh> MakeMesh(uint32_t n) {
    std::vector<Vertex> v(n);
    for (uint32_t i = 0; i < n; ++i) {
      Vertex& x = v[i];
      x = Vertex{};
      for (int c = 0; c < 3; ++c) x.pos[c] = 2.0f * Spread(i, static_cast<uint32_t>(c));
      for (int c = 0; c < 3; ++c) x.normal[c] = Spread(i, 10u + static_cast<uint32_t>(c));
      for (int c = 0; c < 3; ++c) x.tangent[c] = Spread(i, 20u + static_cast<uint32_t>(c));
      x.tangent[3] = i % 3 ? 1.0f : -1.0f;
      float sum = 0;
      float w[8];
      for (int k = 0; k < 8; ++k) sum += w[k] = 1.0f + Spread(i, 30u + static_cast<uint32_t>(k));
      for (int k = 0; k < 4; ++k) {
        x.w0[k] = w[k] / sum;
        x.w1[k] = w[4 + k] / sum;
        x.i0[k] = (i + static_cast<uint32_t>(k)) % kJoints;
        x.i1[k] = (i * 7 + static_cast<uint32_t>(k)) % kJoints;
      }
      if (i % 11 == 0) x.i1[3] = CpuVertexDeformer::kPaletteSize + 3;
    }
    v[n / 2 + 1].pos[1] = std::nanf("");
    std::shared_ptr<Mesh> mesh = MakeQuadMesh(v);
    mesh->SetJointBindingSize(8);
    stream_.assign(static_cast<size_t>(n) * kTargets * 4, 0.0f);
    for (size_t e = 0; e < stream_.size(); ++e) stream_[e] = 0.5f * Spread(static_cast<uint32_t>(e), 99);
    MorphTargetResource& morph = mesh->GetMorphTargetResource();
    morph.morphType = 1;
    morph.weights.assign(kTargets, 0.0f);
    morph.streamData = stream_.data();
    morph.streamByteSize = static_cast<uint32_t>(stream_.size() * sizeof(float));
    return mesh;
  }

  // Frame f's weights (one target at 0, which the blend leaves out) and
  // joints.
  void SetFrame(Mesh& mesh, int f) {
    std::vector<float>& w = mesh.GetMorphTargetBuffer().weights;
    for (uint32_t t = 0; t < kTargets; ++t) w[t] = t == 2 ? 0.0f : 0.3f * Spread(t, static_cast<uint32_t>(f)) + 0.1f;
    const double a0[3] = {0, 0, 1}, a1[3] = {0.6, 0.8, 0}, a2[3] = {1, 0, 0}, a3[3] = {0.48, 0.6, 0.64};
    const double s0[3] = {1.5, 0.7, 1.2}, s1[3] = {-1.0, 1.3, 0.8}, s2[3] = {1, 1, 1}, s3[3] = {0.9, -0.6, 1.7};
    const double m0[3] = {0.1, -0.2, 0.3}, m1[3] = {-1, 0.5, 2}, m2[3] = {0, 0, 0}, m3[3] = {0.25, 3, -0.5};
    const double turn = 0.1 * f;
    palette_.assign(CpuVertexDeformer::kPaletteSize, Mat4());
    palette_[0] = JointEntry(a0, 0.7 + turn, s0, m0);
    palette_[1] = JointEntry(a1, -1.9 + turn, s1, m1);
    palette_[2] = JointEntry(a2, turn, s2, m2);
    palette_[3] = JointEntry(a3, 2.5 - turn, s3, m3);
    skin_.transposedPalette = palette_.data();
    skin_.worldDeterminant = f % 2 ? -0.5f : 2.0f;
  }

  static std::vector<float> Output(const CpuVertexDeformer& deformer, uint32_t n) {
    std::shared_ptr<Buffer> view;
    std::vector<float> out(static_cast<size_t>(n) * kOutFloats);
    EXPECT_EQ(deformer.GetDrawMesh()->GetVertexStreams()[0].buffer->Read(view, 0, -1), 0u);
    if (view && view->data && view->size >= out.size() * sizeof(float)) {
      std::memcpy(out.data(), view->data, out.size() * sizeof(float));
    }
    return out;
  }

  // Vertex i of the mesh MakeMesh made, from the formulas: the blended
  // position, then M = sum of weight * joint; position M (p, 1), normal and
  // tangent by the inverse transpose of M's 3 x 3, the handedness flipped
  // by the sign of det M.
  void ExpectFormulas(Mesh& mesh, const float* out, uint32_t i) {
    SCOPED_TRACE(::testing::Message() << "vertex " << i);
    const std::vector<float>& w = mesh.GetMorphTargetBuffer().weights;
    double p[3];
    for (int c = 0; c < 3; ++c) {
      p[c] = 2.0f * Spread(i, static_cast<uint32_t>(c));
      for (uint32_t t = 0; t < kTargets; ++t)
        p[c] += double{stream_[(i * kTargets + t) * 4 + static_cast<uint32_t>(c)]} * w[t];
    }
    double m[12] = {};
    float sum = 0;
    float ws[8];
    for (int k = 0; k < 8; ++k) sum += ws[k] = 1.0f + Spread(i, 30u + static_cast<uint32_t>(k));
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t joint = k < 4 ? (i + k) % kJoints : (i * 7 + k - 4) % kJoints;
      if (k == 7 && i % 11 == 0) continue;  // past the palette
      for (int e = 0; e < 12; ++e) m[e] += double{ws[k] / sum} * palette_[joint].m[e];
    }
    for (int r = 0; r < 3; ++r) {
      const double expected = m[r * 4] * p[0] + m[r * 4 + 1] * p[1] + m[r * 4 + 2] * p[2] + m[r * 4 + 3];
      EXPECT_NEAR(out[r], expected, 1e-4 * (1 + std::fabs(expected))) << "position " << r;
    }
    // Inverse transpose of the 3 x 3 a: cofactor(a) / det a.
    auto a = [&](int r, int c) { return m[r * 4 + c]; };
    double cof[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        cof[r][c] = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
      }
    }
    const double det = a(0, 0) * cof[0][0] + a(0, 1) * cof[0][1] + a(0, 2) * cof[0][2];
    const float rest[2][3] = {{Spread(i, 10), Spread(i, 11), Spread(i, 12)},
                              {Spread(i, 20), Spread(i, 21), Spread(i, 22)}};
    for (int which = 0; which < 2; ++which) {
      for (int r = 0; r < 3; ++r) {
        const double expected = (cof[r][0] * rest[which][0] + cof[r][1] * rest[which][1] + cof[r][2] * rest[which][2]) /
                                det;
        EXPECT_NEAR(out[3 + 3 * which + r], expected, 1e-4 * (1 + std::fabs(expected)))
            << (which ? "tangent " : "normal ") << r;
      }
    }
    EXPECT_EQ(out[9], (i % 3 ? 1.0f : -1.0f) * (det < 0 ? -1.0f : 1.0f));
  }

  std::vector<float> stream_;
  std::vector<Mat4> palette_;
  CpuVertexDeformer::Skin skin_;
};

TEST_F(CpuVertexDeformerSplit, ChunkedFramesMatchTheCallingThreadByteForByte) {
  if (!rc_) GTEST_SKIP();
  constexpr uint32_t kChunk = CpuVertexDeformer::kChunkVertices;
  // The smallest mesh that is split, and ones whose last chunk is short.
  const uint32_t sizes[] = {CpuVertexDeformer::kMinSplitVertices, 3 * kChunk + 17, 7 * kChunk - 1};
  const std::shared_ptr<WorkerPool> seven = std::make_shared<WorkerPool>(7);
  for (const uint32_t n : sizes) {
    SCOPED_TRACE(::testing::Message() << n << " vertices");
    std::shared_ptr<Mesh> mesh = MakeMesh(n);
    CpuVertexDeformer alone, shared, onSeven;
    ASSERT_TRUE(alone.Prepare(mesh, rc_));
    ASSERT_TRUE(shared.Prepare(mesh, rc_));
    ASSERT_TRUE(onSeven.Prepare(mesh, rc_));
    ASSERT_TRUE(shared.GetWorkers());
    alone.SetWorkers(nullptr);
    onSeven.SetWorkers(seven);
    for (int f = 0; f < 3; ++f) {
      SCOPED_TRACE(::testing::Message() << "frame " << f);
      SetFrame(*mesh, f);
      alone.Deform(*mesh, skin_);
      shared.Deform(*mesh, skin_);
      onSeven.Deform(*mesh, skin_);
      const std::vector<float> expected = Output(alone, n);
      for (const CpuVertexDeformer* split : {&shared, &onSeven}) {
        const std::vector<float> got = Output(*split, n);
        ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&split->GetBounds(), &alone.GetBounds(), sizeof(AABBox)), 0);
      }
      // The box: the origin and every coordinate that is not NaN.
      float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
      for (uint32_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
          const float x = expected[static_cast<size_t>(i) * kOutFloats + static_cast<size_t>(k)];
          if (std::isnan(x)) continue;
          lo[k] = std::min(lo[k], x);
          hi[k] = std::max(hi[k], x);
        }
      }
      const AABBox& bounds = alone.GetBounds();
      EXPECT_EQ(bounds.min.x, lo[0]);
      EXPECT_EQ(bounds.min.y, lo[1]);
      EXPECT_EQ(bounds.min.z, lo[2]);
      EXPECT_EQ(bounds.max.x, hi[0]);
      EXPECT_EQ(bounds.max.y, hi[1]);
      EXPECT_EQ(bounds.max.z, hi[2]);
      for (uint32_t i : {0u, kChunk - 1, kChunk, n / 2 + 2, n - 1}) {
        ExpectFormulas(*mesh, &expected[static_cast<size_t>(i) * kOutFloats], i);
      }
    }
  }
}

}  // namespace
}  // namespace brx
