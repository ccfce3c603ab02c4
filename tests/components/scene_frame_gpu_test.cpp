// test-links: brx_effect brx_scene
// test-labels: gpu
// Frames through the engine context: the scene update runs a clip that sets
// a morph weight, the skeleton's palette follows a moved joint, and the
// forward renderer draws the component with the bindings it made, on either
// vertex path.
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/animation_component.h"
#include "engine/components/camera_component.h"
#include "engine/components/entity.h"
#include "engine/components/light_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

constexpr uint32_t kW = 8, kH = 8;

using Vertex = testing::SkinnedVertex;

class SceneFrameGpu : public testing::EffectGpuTest, public ::testing::WithParamInterface<VertexPath> {};

TEST_P(SceneFrameGpu, SkinnedMorphingMeshIsDrawnWhereClipAndJointPutIt) {
  if (!rc_) GTEST_SKIP();
  Context* ctx = context_.get();
  ctx->SetVertexPath(GetParam());

  // Output: the render context's screen frame buffer (no tone mapping).
  auto target = MakeTarget(kW, kH, PIXEL_FORMAT_RGBA32_FLOAT);
  auto depth = MakeTexture(kW, kH, PIXEL_FORMAT_D32_FLOAT, nullptr, USAGE_RENDER_TARGET);
  rc_->SetScreenFrameBuffer(MakeFrameBuffer(target, depth));
  context_->SetViewport(0, static_cast<uint64_t>(kW) | (static_cast<uint64_t>(kH) << 32));

  // Camera at the origin with an identity projection: world x, y are clip x, y.
  Entity cameraEntity(ctx, "camera");
  auto camera = std::make_shared<CameraComponent>(ctx);
  camera->SetProjectionMatrix(Mat4());
  cameraEntity.SetComponent(camera);
  ASSERT_EQ(cameraEntity.AttachToScene(), 0u);

  Entity lightEntity(ctx, "light");
  auto ambient = std::make_shared<AmbientLightComponent>(ctx);
  lightEntity.SetComponent(ambient);
  ASSERT_EQ(lightEntity.AttachToScene(), 0u);

  // A quad over x in [-1, 0] at depth 0.5, bound wholly to joint 0.
  std::vector<Vertex> v(4);
  const float xs[4] = {-1, 0, -1, 0}, ys[4] = {1, 1, -1, -1};
  for (size_t i = 0; i < 4; ++i) {
    v[i] = Vertex{};
    v[i].pos[0] = xs[i];
    v[i].pos[1] = ys[i];
    v[i].pos[2] = 0.5f;
    v[i].normal[2] = -1;
    v[i].tangent[0] = 1;
    v[i].tangent[3] = 1;
    v[i].w0[0] = 1;
  }
  auto mesh = MakeQuadMesh(v);
  mesh->SetJointBindingSize(4);
  auto material = std::make_shared<Material>();
  material->albedoFactor[0] = 0.5f;
  material->albedoFactor[1] = 0.6f;
  material->albedoFactor[2] = 0.7f;
  material->albedoFactor[3] = 1.0f;
  mesh->SetMaterial(material);
  // Two morph targets on the CPU side: "shift" moves every vertex by -0.5 in
  // x, "up" by +5 in y; both weights start at 0.
  std::vector<float> deltas;
  for (int i = 0; i < 4; ++i) {
    const float d[8] = {-0.5f, 0, 0, 0, 0, 5, 0, 0};
    deltas.insert(deltas.end(), d, d + 8);
  }
  MorphTargetResource& morph = mesh->GetMorphTargetResource();
  morph.morphType = 1;
  morph.weights = {0.0f, 0.0f};
  morph.targetNames = {"shift", "up"};
  morph.streamData = deltas.data();
  morph.streamByteSize = static_cast<uint32_t>(deltas.size() * sizeof(float));

  Entity model(ctx, "model");
  auto skin = std::make_shared<SkeletalMeshComponent>(ctx);
  skin->GetMeshes().push_back(mesh);
  model.SetComponent(skin);
  auto joint = std::make_shared<SceneComponent>(ctx);
  model.GetRoot()->AddChild(joint);
  skin->SetInverseBindMatrices({Mat4()});
  skin->SetJoints({joint});
  joint->SetTranslation(Vec3(1, 0, 0));  // the posed joint carries the quad right by one

  auto anim = std::make_shared<AnimationComponent>(ctx);
  auto track = anim->AddMorphTargetTrack();
  track->SetTarget(skin);
  track->AddKeyFrame()->weights = {1.0f, 0.0f};
  ClipState clip;
  clip.end = 1.0f;
  clip.state = BRX_CLIP_PLAYING;
  anim->clips.push_back(clip);
  model.AddComponent(anim);
  ASSERT_EQ(model.AttachToScene(), 0u);

  // Three frames; on the CPU path the drawn mesh and its vertex buffer are
  // made at the first and kept.
  std::shared_ptr<Mesh> drawn;
  std::shared_ptr<RenderBuffer> vertices;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(context_->BeginFrame(), 0u);
    ASSERT_EQ(context_->Update(), 0u);
    ASSERT_EQ(context_->Render(), 0u);
    EXPECT_EQ(rc_->SynchronizeTexture(target), 0u);
    ASSERT_EQ(context_->EndFrame(), 0u);
    EXPECT_EQ(ctx->GetDrawError(), 0u);
    std::shared_ptr<Mesh> now = skin->GetDrawnMesh(0);
    ASSERT_TRUE(now);
    ASSERT_FALSE(now->GetVertexStreams().empty());
    if (frame == 0) {
      drawn = now;
      vertices = now->GetVertexStreams()[0].buffer;
    }
    EXPECT_EQ(now, drawn);
    EXPECT_EQ(now->GetVertexStreams()[0].buffer, vertices);
  }
  EXPECT_EQ(mesh->GetMorphTargetBuffer().weights[0], 1.0f);
  if (GetParam() == VERTEX_PATH_CPU) {
    // Drawn as a plain mesh: no joints, no morph targets.
    EXPECT_NE(drawn, mesh);
    EXPECT_EQ(drawn->GetJointBindingSize(), 0u);
    EXPECT_FALSE(drawn->HasMorphTargets());
  } else {
    EXPECT_EQ(drawn, mesh);
  }

  // Expected: x in [-1, 0] moved by -0.5 (morph) and +1 (joint): [-0.5, 0.5],
  // lit by the white ambient light alone: the albedo factor.
  const std::vector<float> px = ReadFloats(target);
  ASSERT_EQ(px.size(), kW * kH * 4u);
  int covered = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const float wx = (static_cast<float>(x) + 0.5f) / kW * 2 - 1;
      const bool inside = wx > -0.5f && wx < 0.5f;
      const float* p = &px[(y * kW + x) * 4];
      const float expected[4] = {0.5f, 0.6f, 0.7f, 1.0f};
      for (int c = 0; c < 4; ++c) {
        ASSERT_TRUE(std::isfinite(p[c])) << x << "," << y;
        if (inside) {
          EXPECT_NEAR(p[c], expected[c], 3e-3f) << x << "," << y << " c" << c;
        } else {
          EXPECT_EQ(p[c], 0.0f) << x << "," << y << " c" << c;
        }
      }
      covered += inside ? 1 : 0;
    }
  }
  EXPECT_EQ(covered, 4 * static_cast<int>(kH));
}

INSTANTIATE_TEST_SUITE_P(VertexPaths, SceneFrameGpu, ::testing::Values(VERTEX_PATH_GPU, VERTEX_PATH_CPU),
                         [](const ::testing::TestParamInfo<VertexPath>& path) {
                           return path.param == VERTEX_PATH_CPU ? std::string("Cpu") : std::string("Gpu");
                         });

}  // namespace
}  // namespace brx
