// test-links: brx_effect brx_scene
// test-labels: gpu
// The CPU vertex path's deformer in steady state: every frame writes the
// buffer made when it was prepared, without allocating; meshes it cannot
// read are left to the vertex program.
#include "engine/components/cpu_vertex_deformer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/rendering/render_buffer.h"
#include "engine/util/buffer.h"
#include "tests/effect/effect_gpu_fixture.h"
#include "tests/support/allocation_hook.h"

namespace brx {
namespace {

using Vertex = testing::SkinnedVertex;

class CpuVertexDeformerGpu : public testing::EffectGpuTest {
 protected:
  // A quad on two joints over eight influences, with two morph targets.
  std::shared_ptr<Mesh> MorphedSkinnedQuad() {
    std::vector<Vertex> v(4);
    for (size_t i = 0; i < 4; ++i) {
      v[i] = Vertex{};
      v[i].pos[0] = static_cast<float>(i % 2);
      v[i].pos[1] = static_cast<float>(i / 2);
      v[i].normal[2] = -1;
      v[i].tangent[0] = 1;
      v[i].tangent[3] = 1;
      v[i].w0[0] = 0.5f;
      v[i].i0[0] = 0;
      v[i].w1[0] = 0.5f;
      v[i].i1[0] = 1;
    }
    std::shared_ptr<Mesh> mesh = MakeQuadMesh(v);
    mesh->SetJointBindingSize(8);
    deltas_.assign(4 * 2 * 4, 0.0f);
    for (size_t i = 0; i < 4; ++i) {
      deltas_[i * 8 + 0] = 0.25f;  // target 0: +x
      deltas_[i * 8 + 5] = 0.5f;   // target 1: +y
    }
    MorphTargetResource& morph = mesh->GetMorphTargetResource();
    morph.morphType = 1;
    morph.weights = {0.0f, 0.0f};
    morph.streamData = deltas_.data();
    morph.streamByteSize = static_cast<uint32_t>(deltas_.size() * sizeof(float));
    return mesh;
  }

  std::vector<float> deltas_;
};

TEST_F(CpuVertexDeformerGpu, SteadyFramesWriteTheSameBufferWithoutAllocating) {
  if (!rc_) GTEST_SKIP();
  std::shared_ptr<Mesh> mesh = MorphedSkinnedQuad();
  CpuVertexDeformer deformer;
  ASSERT_TRUE(deformer.Prepare(mesh, rc_));
  ASSERT_TRUE(deformer.IsPreparedFor(mesh));
  const std::shared_ptr<Mesh> drawn = deformer.GetDrawMesh();
  ASSERT_TRUE(drawn);
  const std::shared_ptr<RenderBuffer> buffer = drawn->GetVertexStreams()[0].buffer;
  std::vector<Mat4> palette(CpuVertexDeformer::kPaletteSize, Mat4());
  CpuVertexDeformer::Skin skin;
  skin.transposedPalette = palette.data();
  deformer.Deform(*mesh, skin);  // the first frame may upload the morph stream

  std::vector<float>& weights = mesh->GetMorphTargetBuffer().weights;
  ASSERT_EQ(weights.size(), 2u);
  test_support::StartCountingAllocations();
  for (int frame = 1; frame <= 8; ++frame) {
    weights[0] = 0.1f * static_cast<float>(frame);
    weights[1] = frame % 2 ? 0.0f : 0.5f;
    // Joint 1 moves in x; entries are transposed, so its translation's x is
    // element 3.
    palette[1].m[3] = 0.05f * static_cast<float>(frame);
    deformer.Follow(*mesh);
    deformer.Deform(*mesh, skin);
  }
  EXPECT_EQ(test_support::StopCountingAllocations(), 0u);
  EXPECT_EQ(deformer.GetDrawMesh(), drawn);
  EXPECT_EQ(drawn->GetVertexStreams()[0].buffer, buffer);

  // The last frame is what the buffer holds: vertex 1 at x = 1 + 0.8 * 0.25
  // (morph) + 0.5 * 0.4 (half its weight on the moved joint), y = 0.5 * 0.5.
  std::shared_ptr<Buffer> view;
  ASSERT_EQ(buffer->Read(view, 0, -1), 0u);
  ASSERT_TRUE(view && view->data);
  float v1[3];
  std::memcpy(v1, view->data + 1 * 10 * sizeof(float), sizeof(v1));
  EXPECT_NEAR(v1[0], 1.0f + 0.2f + 0.2f, 1e-5f);
  EXPECT_NEAR(v1[1], 0.25f, 1e-5f);
  EXPECT_NEAR(v1[2], 0.0f, 1e-5f);
}

TEST_F(CpuVertexDeformerGpu, MeshesItCannotReadAreLeftToTheVertexProgram) {
  if (!rc_) GTEST_SKIP();
  struct Row {
    const char* name;
    uint32_t positionFormat;
    bool instanced;
    uint32_t jointBindingSize;
  };
  const Row rows[] = {
      {"half-float positions", VERTEX_FORMAT_HALF3, false, 0},
      {"instanced", VERTEX_FORMAT_FLOAT3, true, 0},
      {"joints without weights", VERTEX_FORMAT_FLOAT3, false, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<Mesh> mesh = rc_->CreateMesh();
    const float bytes[4 * 6] = {};
    ResourceData data{bytes, sizeof(bytes), 0};
    mesh->AddVertexAttribute(rc_->CreateVertexBuffer(sizeof(bytes), 0, &data), 0, 24, row.positionFormat,
                             VERTEX_SEMANTIC_POSITION, 0);
    mesh->SetInstancing(row.instanced, 2);
    mesh->SetJointBindingSize(row.jointBindingSize);
    CpuVertexDeformer deformer;
    EXPECT_FALSE(deformer.Prepare(mesh, rc_));
    EXPECT_FALSE(deformer.IsUsable());
    EXPECT_TRUE(deformer.IsPreparedFor(mesh));  // not tried again for the same mesh
  }
}

}  // namespace
}  // namespace brx
