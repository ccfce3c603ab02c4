/*
 * Checks lights and cameras as scene components. The light tests go through CreateLight or build a
 * light directly, change it by a setter and compare the shading intensity, direction or world
 * matrix that results. The camera tests set projections in turn on one camera, then follow the
 * view matrix through a change further up its chain of parents. Conversions, projections and
 * ignored input are compared exactly, while results that pass through rotations get a tolerance.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "engine/components/camera_component.h"
#include "engine/components/light_component.h"
#include "engine/math/mat4.h"
#include "tests/components/scene_test_util.h"

namespace brx {
namespace {

using test::AxisAngle;
using test::ExpectMatNear;
using test::ExpectVecNear;
using test::SceneTest;

class LightTest : public SceneTest {};

TEST_F(LightTest, CreateLightKindsAndNames) {
  // An unknown kind and a null context both give a null pointer, so callers have to test the
  // result.
  EXPECT_EQ(CreateLight(ctx(), 4, "x"), nullptr);
  EXPECT_EQ(CreateLight(nullptr, BRX_LIGHT_POINT, "x"), nullptr);
  auto spot = CreateLight(ctx(), BRX_LIGHT_SPOT, "key");
  ASSERT_NE(spot, nullptr);
  EXPECT_EQ(spot->GetName(), "key");
  EXPECT_EQ(spot->GetKind(), BRX_LIGHT_SPOT);
  EXPECT_EQ(spot->GetType(), BRX_COMPONENT_LIGHT);
  auto* s = dynamic_cast<SpotLightComponent*>(spot.get());
  ASSERT_NE(s, nullptr);
  // The default half angles are 0.3 and 0.375 of pi, that is 54 and 67.5 degrees.
  EXPECT_EQ(s->innerConeAngle, 0.9424778f);
  EXPECT_EQ(s->outerConeAngle, 1.1780972f);
  // The call goes through the pointer CreateLight returned and is read back through the derived
  // one, which shows that it reaches the spot light's own fields.
  spot->SetConeAngles({0.1f, 0.2f});
  EXPECT_EQ(s->outerConeAngle, 0.2f);
  EXPECT_EQ(spot->color.ToWord(), 0xFFFFFFFFu);
  EXPECT_EQ(spot->range, 10.0f);
  EXPECT_EQ(PointLightComponent(ctx()).GetName(), "PointLightComponent");
  EXPECT_EQ(AmbientLightComponent(ctx()).GetName(), "AmbientLightComponent");
}

TEST_F(LightTest, IntensityConversionIsExactPerKindAndUnit) {
  const float fourPi = 12.566371f;
  // This is the float just below the nearest one to two pi. Expected values must use the same
  // constant, since the results are compared bit for bit.
  const float twoPi1 = std::bit_cast<float>(0x40C90FDAu);
  // A cone of half angle a covers the solid angle 2 pi (1 - cos a). Here that is 0.6173 * 6.2832 =
  // 3.879, and 100 / 3.879 = 25.78.
  const float spotLumen = 100.0f / ((1.0f - std::cos(1.1780972f)) * twoPi1);
  struct Case {
    uint32_t kind;
    int32_t unit;
    float value;
    float expected;
  };
  // Unit 0 divides by the solid angle for points and spots and leaves a directional value alone.
  // With a unit it doesn't know, a point light passes the value through but a spot gives 0. An
  // ambient light gives 0 in both units tried.
  const Case cases[] = {
      {BRX_LIGHT_POINT, 0, fourPi, std::bit_cast<float>(0x3F800001u)},  // 1.0000001: the pi is one ulp low
      {BRX_LIGHT_POINT, 0, 1.0f, 0.25f / std::bit_cast<float>(0x40490FDAu)},
      {BRX_LIGHT_POINT, 1, 7.5f, 7.5f},
      {BRX_LIGHT_POINT, 5, 7.5f, 7.5f},
      {BRX_LIGHT_SPOT, 1, 3.0f, 3.0f},
      {BRX_LIGHT_SPOT, 0, 100.0f, spotLumen},
      {BRX_LIGHT_SPOT, 2, 3.0f, 0.0f},
      {BRX_LIGHT_DIRECTIONAL, 0, 2.5f, 2.5f},
      {BRX_LIGHT_DIRECTIONAL, 9, 2.5f, 2.5f},
      {BRX_LIGHT_AMBIENT, 0, 2.5f, 0.0f},
      {BRX_LIGHT_AMBIENT, 1, 2.5f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " unit " << c.unit << " value " << c.value);
    auto light = CreateLight(ctx(), c.kind, "l");
    light->SetIntensity(c.unit, c.value);
    // Comparing the bits also tells 0 from -0, which a float comparison would let pass.
    EXPECT_EQ(std::bit_cast<uint32_t>(light->GetShadingIntensity()), std::bit_cast<uint32_t>(c.expected));
  }
  EXPECT_NEAR(spotLumen, 25.782f, 1e-3f);
}

TEST_F(LightTest, SetDirectionPointsWorldForwardAlongTheDirection) {
  // The six axis directions include the one opposite to the forward axis, where the shortest
  // rotation has no unique axis. The longer vectors show that the length doesn't matter.
  const Vec3 directions[] = {Vec3(1, 0, 0),  Vec3(-1, 0, 0), Vec3(0, 1, 0),     Vec3(0, -1, 0), Vec3(0, 0, 1),
                             Vec3(0, 0, -1), Vec3(1, 1, 1),  Vec3(-2, 0.5f, 3), Vec3(0, 5, 0)};
  for (const Vec3& d : directions) {
    SCOPED_TRACE(testing::Message() << d.x << ", " << d.y << ", " << d.z);
    auto parent = std::make_shared<SceneComponent>(ctx());
    // With a turned parent, the light's local rotation differs from its world rotation, so
    // SetDirection has to allow for the parent.
    parent->SetRotation(AxisAngle(Vec3(0, 1, 0), 0.8f));
    parent->SetTranslation(Vec3(1, 2, 3));
    auto light = std::make_shared<DirectionalLightComponent>(ctx());
    parent->AddChild(light);
    light->SetTranslation(Vec3(0, 0, 4));
    const Vec3 position = light->GetPosition();
    light->SetDirection(d);
    ExpectVecNear(light->GetDirection(), d / Vec3Length(d), 1e-4f);
    ExpectVecNear(light->GetPosition(), position, 1e-4f);
    const Quat r = light->GetLocalTransform().rotation;
    EXPECT_FALSE(std::isnan(r.x) || std::isnan(r.y) || std::isnan(r.z) || std::isnan(r.w));
  }
}

TEST_F(LightTest, SetDirectionIgnoresZeroAndNonFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // None of these can be normalised to a finite unit vector.
  const Vec3 bad[] = {Vec3(0, 0, 0), Vec3(nan, 0, 1), Vec3(0, inf, 0), Vec3(-inf, 0, 0)};
  for (const Vec3& d : bad) {
    SCOPED_TRACE(testing::Message() << d.x << ", " << d.y << ", " << d.z);
    auto light = std::make_shared<SpotLightComponent>(ctx());
    // Starting from a rotation other than the identity makes a reset show up as a change.
    light->SetRotation(AxisAngle(Vec3(1, 0, 0), 0.3f));
    const Mat4 before = light->GetWorldMatrix();
    light->SetDirection(d);
    ExpectMatNear(light->GetWorldMatrix(), before, 0.0f);
  }
}

class CameraTest : public SceneTest {};

TEST_F(CameraTest, ProjectionsAndTheirParameters) {
  CameraComponent camera(ctx(), BRX_CAMERA_ORTHOGRAPHIC, "cam");
  EXPECT_EQ(camera.GetProjectionType(), BRX_CAMERA_ORTHOGRAPHIC);
  // The constructor sets only the type; the matrix stays the identity until a projection is set.
  ExpectMatNear(camera.GetProjectionMatrix(), Mat4::Identity(), 0.0f);
  camera.SetPerspective(0.9f, 1.5f, 0.1f, 100.0f);
  EXPECT_EQ(camera.GetProjectionType(), BRX_CAMERA_PERSPECTIVE);
  ExpectMatNear(camera.GetProjectionMatrix(), Mat4PerspectiveFovLH(0.9f, 1.5f, 0.1f, 100.0f), 0.0f);
  EXPECT_EQ(camera.GetNear(), 0.1f);
  EXPECT_EQ(camera.GetFar(), 100.0f);
  camera.SetOrthographic(4.0f, 2.0f, 1.0f, 9.0f);
  EXPECT_EQ(camera.GetAspect(), 2.0f);
  ExpectMatNear(camera.GetProjectionMatrix(), Mat4OrthoLH(4.0f, 2.0f, 1.0f, 9.0f), 0.0f);
  const Mat4 custom = test::Translation(1, 2, 3);
  camera.SetProjectionMatrix(custom);
  ExpectMatNear(camera.GetProjectionMatrix(), custom, 0.0f);
  // A custom matrix leaves the stored near plane as the orthographic call set it.
  EXPECT_EQ(camera.GetNear(), 1.0f);
}

TEST_F(CameraTest, ViewIsInverseWorldAfterAnyAncestorChange) {
  auto grand = std::make_shared<SceneComponent>(ctx());
  auto parent = std::make_shared<SceneComponent>(ctx());
  auto camera = std::make_shared<CameraComponent>(ctx());
  grand->AddChild(parent);
  parent->AddChild(camera);
  camera->SetTranslation(Vec3(0, 1, -3));
  ExpectMatNear(camera->GetViewMatrix(), camera->GetWorldInverseMatrix());
  grand->SetRotation(AxisAngle(Vec3(0, 1, 0), 0.6f));
  // The rotation was set two levels up, so the dirty mark has to travel down through the parent.
  // It is checked before GetViewMatrix, which rebuilds the matrix and clears it.
  EXPECT_TRUE(camera->IsViewDirty());
  const Mat4 view = camera->GetViewMatrix();
  ExpectMatNear(Mat4Multiply(camera->GetWorldMatrix(), view), Mat4::Identity());
  EXPECT_FALSE(camera->IsViewDirty());
}

}  // namespace
}  // namespace brx
