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
#include "engine/effect/forward_shading_renderer.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

constexpr uint32_t kW = 8, kH = 8;

using Vertex = testing::SkinnedVertex;

// Four corners at depth z facing -z, each bound wholly to joint 0.
std::vector<Vertex> QuadOnJointZero(const float xs[4], const float ys[4], float z) {
  std::vector<Vertex> v(4);
  for (size_t i = 0; i < 4; ++i) {
    v[i] = Vertex{};
    v[i].pos[0] = xs[i];
    v[i].pos[1] = ys[i];
    v[i].pos[2] = z;
    v[i].normal[2] = -1;
    v[i].tangent[0] = 1;
    v[i].tangent[3] = 1;
    v[i].w0[0] = 1;
  }
  return v;
}

class SceneFrameGpu : public testing::EffectGpuTest, public ::testing::WithParamInterface<VertexPath> {
 protected:
  // Output into a w x h float target through the render context's screen
  // frame buffer (no tone mapping); a camera at the origin with an identity
  // projection (world x, y are clip x, y) and a white ambient light. Null
  // when the scene does not take them.
  std::shared_ptr<Texture> SetUpScreen(uint32_t w, uint32_t h) {
    Context* ctx = context_.get();
    auto target = MakeTarget(w, h, PIXEL_FORMAT_RGBA32_FLOAT);
    auto depth = MakeTexture(w, h, PIXEL_FORMAT_D32_FLOAT, nullptr, USAGE_RENDER_TARGET);
    rc_->SetScreenFrameBuffer(MakeFrameBuffer(target, depth));
    context_->SetViewport(0, static_cast<uint64_t>(w) | (static_cast<uint64_t>(h) << 32));
    cameraEntity_ = std::make_unique<Entity>(ctx, "camera");
    auto camera = std::make_shared<CameraComponent>(ctx);
    camera->SetProjectionMatrix(Mat4());
    cameraEntity_->SetComponent(camera);
    lightEntity_ = std::make_unique<Entity>(ctx, "light");
    lightEntity_->SetComponent(std::make_shared<AmbientLightComponent>(ctx));
    if (cameraEntity_->AttachToScene() != 0 || lightEntity_->AttachToScene() != 0) return nullptr;
    return target;
  }
  // `mesh` skinned on the model, with one joint under its root (identity
  // inverse bind); returns the joint.
  std::shared_ptr<SceneComponent> SkinOnOneJoint(Entity& model, const std::shared_ptr<Mesh>& mesh,
                                                 std::shared_ptr<SkeletalMeshComponent>* skin) {
    Context* ctx = context_.get();
    *skin = std::make_shared<SkeletalMeshComponent>(ctx);
    (*skin)->GetMeshes().push_back(mesh);
    model.SetComponent(*skin);
    auto joint = std::make_shared<SceneComponent>(ctx);
    model.GetRoot()->AddChild(joint);
    (*skin)->SetInverseBindMatrices({Mat4()});
    (*skin)->SetJoints({joint});
    return joint;
  }
  // One frame through the engine context, its target read back into the
  // texture's CPU copy.
  void RenderFrame(const std::shared_ptr<Texture>& target) {
    ASSERT_EQ(context_->BeginFrame(), 0u);
    ASSERT_EQ(context_->Update(), 0u);
    ASSERT_EQ(context_->Render(), 0u);
    EXPECT_EQ(rc_->SynchronizeTexture(target), 0u);
    ASSERT_EQ(context_->EndFrame(), 0u);
    EXPECT_EQ(context_->GetDrawError(), 0u);
  }
  void TearDown() override {
    lightEntity_.reset();
    cameraEntity_.reset();
    EffectGpuTest::TearDown();
  }

  std::unique_ptr<Entity> cameraEntity_, lightEntity_;
};

TEST_P(SceneFrameGpu, SkinnedMorphingMeshIsDrawnWhereClipAndJointPutIt) {
  if (!rc_) GTEST_SKIP();
  Context* ctx = context_.get();
  ctx->SetVertexPath(GetParam());

  auto target = SetUpScreen(kW, kH);
  ASSERT_TRUE(target);

  // A quad over x in [-1, 0] at depth 0.5, bound wholly to joint 0.
  const float xs[4] = {-1, 0, -1, 0}, ys[4] = {1, 1, -1, -1};
  auto mesh = MakeQuadMesh(QuadOnJointZero(xs, ys, 0.5f));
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
  std::shared_ptr<SkeletalMeshComponent> skin;
  auto joint = SkinOnOneJoint(model, mesh, &skin);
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
    ASSERT_NO_FATAL_FAILURE(RenderFrame(target));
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

// Four samples per pixel. On the CPU path the scene pass covers only the
// rectangle its meshes can reach; what an earlier frame drew elsewhere is
// gone, and nothing of the meshes is cut, on either path.
class SceneBoundsGpu : public SceneFrameGpu {
 protected:
  SceneBoundsGpu() { sampleCount_ = 4; }
};

// Row-vector transform: x and y scaled, turned by `degrees`, then moved.
Mat4 Placement(float sx, float sy, float degrees, float tx, float ty) {
  const float a = degrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a);
  return Mat4(sx * c, sx * s, 0, 0, -sy * s, sy * c, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1);
}

struct Point {
  double x, y;
};
Point Apply(const Mat4& m, double x, double y) {
  return {x * m.m[0] + y * m.m[4] + m.m[12], x * m.m[1] + y * m.m[5] + m.m[13]};
}
// Whether p lies inside the convex polygon, either winding.
bool InsideConvex(const std::vector<Point>& poly, Point p) {
  int sign = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point a = poly[i], b = poly[(i + 1) % poly.size()];
    const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    const int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
    if (s == 0) return false;
    if (sign == 0) sign = s;
    if (s != sign) return false;
  }
  return true;
}

TEST_P(SceneBoundsGpu, APassOverTheMeshesAloneLeavesEveryPixelAsAWholePassWould) {
  if (!rc_) GTEST_SKIP();
  Context* ctx = context_.get();
  ctx->SetVertexPath(GetParam());
  constexpr uint32_t kBw = 40, kBh = 30;
  auto target = SetUpScreen(kBw, kBh);
  ASSERT_TRUE(target);

  auto materialOf = [](float r, float g, float b) {
    auto m = std::make_shared<Material>();
    m->albedoFactor[0] = r;
    m->albedoFactor[1] = g;
    m->albedoFactor[2] = b;
    m->albedoFactor[3] = 1.0f;
    m->doubleSided = 1;
    return m;
  };
  // The skinned quad: the unit square around the origin, bound to joint 0,
  // which turns, mirrors, squashes and moves it.
  const float qx[4] = {-1, 1, -1, 1}, qy[4] = {1, 1, -1, -1};
  const std::vector<Vertex> quad = QuadOnJointZero(qx, qy, 0.5f);
  auto skinnedMesh = MakeQuadMesh(quad);
  skinnedMesh->SetJointBindingSize(4);
  skinnedMesh->SetMaterial(materialOf(0.5f, 0.6f, 0.7f));
  Entity model(ctx, "model");
  std::shared_ptr<SkeletalMeshComponent> skin;
  auto joint = SkinOnOneJoint(model, skinnedMesh, &skin);
  ASSERT_EQ(model.AttachToScene(), 0u);

  // A mesh drawn as stored: a thin quad the entity mirrors in y and turns.
  std::vector<Vertex> bar = quad;
  for (Vertex& v : bar) {
    v.pos[2] = 0.25f;
    v.w0[0] = 0;
  }
  auto storedMesh = MakeQuadMesh(bar);
  storedMesh->SetMaterial(materialOf(0.2f, 0.9f, 0.1f));
  const Mat4 barPlace = Placement(0.12f, -0.3f, -20.0f, 0.6f, -0.3f);
  Entity stored(ctx, "stored");
  auto plain = std::make_shared<MeshComponent>(ctx);
  plain->GetMeshes().push_back(storedMesh);
  stored.SetComponent(plain);
  stored.GetRoot()->SetLocalMatrix(barPlace);
  ASSERT_EQ(stored.AttachToScene(), 0u);

  // The first frame puts the skinned quad top left, the second bottom right.
  const Mat4 first = Placement(-0.3f, 0.2f, 30.0f, -0.55f, 0.5f);
  const Mat4 second = Placement(-0.35f, 0.25f, 35.0f, 0.1f, -0.5f);
  for (const Mat4& place : {first, second}) {
    joint->SetLocalMatrix(place);
    ASSERT_NO_FATAL_FAILURE(RenderFrame(target));
  }

  std::vector<Point> quadArea, barArea;
  for (int i : {0, 1, 3, 2}) quadArea.push_back(Apply(second, qx[i], qy[i]));
  for (int i : {0, 1, 3, 2}) barArea.push_back(Apply(barPlace, qx[i], qy[i]));
  auto toPixel = [&](Point p) { return Point{(p.x + 1) * 0.5 * kBw, (1 - p.y) * 0.5 * kBh}; };
  for (Point& p : quadArea) p = toPixel(p);
  for (Point& p : barArea) p = toPixel(p);

  const PixelRect bounds = ctx->GetForwardRenderer()->GetLastContentBounds();
  if (GetParam() == VERTEX_PATH_CPU) {
    // Known on the CPU path, and well short of the whole target.
    EXPECT_GT(bounds.width, 0u);
    EXPECT_LT(static_cast<uint64_t>(bounds.width) * bounds.height, kBw * kBh * 3 / 4);
  } else {
    EXPECT_EQ(bounds.width, 0u);
  }
  const std::vector<float> px = ReadFloats(target);
  ASSERT_EQ(px.size(), kBw * kBh * 4u);
  int quadPixels = 0, barPixels = 0;
  for (uint32_t y = 0; y < kBh; ++y) {
    for (uint32_t x = 0; x < kBw; ++x) {
      // Whole pixels only: all of a pixel's sample area in or out.
      int inQuad = 0, inBar = 0;
      for (double dy : {0.1, 0.9}) {
        for (double dx : {0.1, 0.9}) {
          inQuad += InsideConvex(quadArea, {x + dx, y + dy}) ? 1 : 0;
          inBar += InsideConvex(barArea, {x + dx, y + dy}) ? 1 : 0;
        }
      }
      if (inQuad % 4 != 0 || inBar % 4 != 0) continue;
      const float* p = &px[(y * kBw + x) * 4];
      const float quadColour[4] = {0.5f, 0.6f, 0.7f, 1.0f}, barColour[4] = {0.2f, 0.9f, 0.1f, 1.0f};
      const float none[4] = {0, 0, 0, 0};
      const float* expected = inBar ? barColour : (inQuad ? quadColour : none);
      if (inQuad && bounds.width > 0) {
        EXPECT_TRUE(x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height)
            << x << "," << y;
      }
      quadPixels += inQuad ? 1 : 0;
      barPixels += inBar ? 1 : 0;
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(p[c], expected[c], 3e-3f) << x << "," << y << " c" << c;
    }
  }
  EXPECT_GT(quadPixels, 40);
  EXPECT_GT(barPixels, 10);
}

INSTANTIATE_TEST_SUITE_P(VertexPaths, SceneBoundsGpu, ::testing::Values(VERTEX_PATH_GPU, VERTEX_PATH_CPU),
                         [](const ::testing::TestParamInfo<VertexPath>& path) {
                           return path.param == VERTEX_PATH_CPU ? std::string("Cpu") : std::string("Gpu");
                         });

INSTANTIATE_TEST_SUITE_P(VertexPaths, SceneFrameGpu, ::testing::Values(VERTEX_PATH_GPU, VERTEX_PATH_CPU),
                         [](const ::testing::TestParamInfo<VertexPath>& path) {
                           return path.param == VERTEX_PATH_CPU ? std::string("Cpu") : std::string("Gpu");
                         });

}  // namespace
}  // namespace brx
