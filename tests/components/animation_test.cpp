/*
 * Checks how playback time turns into node transforms and mesh morph weights. A clip's state and
 * time decide what Update does; tracks then find the key interval for that time, blend its keys
 * and write the result to their target. Some tests drive this whole path through Update, others
 * call a track's evaluate or apply functions directly to isolate one step. The expected values
 * follow from small hand-made key lists, and failures are compared as complete error codes.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/animation_component.h"
#include "engine/components/animation_impl.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/util/error_code.h"
#include "tests/components/scene_test_util.h"

namespace brx {
namespace {

using test::AxisAngle;
using test::ExpectVecNear;
using test::SceneTest;

// Builds a mesh without geometry, just enough for a morph track to write to. The weight list may
// be shorter than the name list; one test relies on that.
std::shared_ptr<Mesh> MorphMesh(const std::vector<std::string>& names, const std::vector<float>& weights) {
  auto mesh = std::make_shared<Mesh>(nullptr, nullptr);
  MorphTargetData& data = mesh->GetMorphTargetBuffer();
  data.morphType = 1;
  data.targetNames = names;
  data.weights = weights;
  return mesh;
}

// GoogleTest builds a new fixture for each test, so tests may freely change the clip, the keys and
// the node. Tracks that a test adds come on top of this one, which stays in place and still moves
// node when the clip plays.
class AnimationTest : public SceneTest {
 protected:
  // A translation track over keys (0: x=0), (1: x=2), (2: x=2, y=4), with a
  // clip covering it.
  void SetUp() override {
    SceneTest::SetUp();
    node = std::make_shared<SceneComponent>(ctx());
    anim = std::make_shared<AnimationComponent>(ctx());
    track = anim->AddTransformTrack();
    track->SetTarget(node);
    const float times[] = {0, 1, 2};
    const Vec3 values[] = {Vec3(0, 0, 0), Vec3(2, 0, 0), Vec3(2, 4, 0)};
    for (int i = 0; i < 3; ++i) {
      auto key = track->AddKeyFrame();
      key->time = times[i];
      key->SetTranslation(values[i]);
    }
    ClipState clip;
    clip.start = 0;
    clip.end = 2;
    anim->clips.push_back(clip);
  }

  std::shared_ptr<SceneComponent> node;
  std::shared_ptr<AnimationComponent> anim;
  std::shared_ptr<TransformAnimationTrack> track;
};

TEST_F(AnimationTest, ClipStateMachine) {
  // A reference into the clip list, so the checks below see each change at once. It would dangle
  // if the list grew.
  ClipState& clip = anim->clips[0];
  anim->Update(0.5f);  // stopped: nothing moves
  EXPECT_EQ(clip.current, 0.0f);
  EXPECT_EQ(node->GetLocalTransform().translation.x, 0.0f);

  anim->PlayClip(0);
  anim->Update(0.5f);
  EXPECT_FLOAT_EQ(clip.current, 0.5f);
  // Time 0.5 lies halfway between the keys at 0 and 1, so x is half of 2.
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(1, 0, 0));

  anim->PauseClip(0);
  anim->Update(0.5f);
  EXPECT_FLOAT_EQ(clip.current, 0.5f);
  anim->PlayClip(0);  // resumes where it paused
  EXPECT_EQ(clip.state, BRX_CLIP_PLAYING);
  anim->Update(0.25f);
  EXPECT_FLOAT_EQ(clip.current, 0.75f);

  // Past the end without loop: the last pose, then stopped at the start.
  anim->Update(5.0f);
  EXPECT_EQ(clip.state, BRX_CLIP_STOPPED);
  EXPECT_EQ(clip.current, 0.0f);
  // The time is back at 0 but the node keeps the pose of the end: 0.75 + 5 is past the last key,
  // which is held.
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(2, 4, 0));

  anim->ReplayClip(0);
  EXPECT_EQ(clip.state, BRX_CLIP_PLAYING);
  EXPECT_EQ(clip.current, 0.0f);

  // Moves the time off the start, so that the reset by StopClip shows. StopClip and FinishClip
  // also pose the node themselves, with no Update in between: the first at the start, the second
  // at the end.
  clip.current = 1.5f;
  anim->StopClip(0);
  EXPECT_EQ(clip.state, BRX_CLIP_STOPPED);
  EXPECT_EQ(clip.current, 0.0f);
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(0, 0, 0));

  anim->FinishClip(0);
  EXPECT_EQ(clip.state, BRX_CLIP_STOPPED);
  EXPECT_EQ(clip.current, 0.0f);
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(2, 4, 0));

  // Indices past the clip list are ignored.
  anim->PlayClip(1);
  anim->PauseClip(7);
  anim->ReplayClip(2);
  anim->StopClip(3);
  anim->FinishClip(4);
  anim->UpdateClip(9, 1.0f);
  EXPECT_EQ(anim->clips.size(), 1u);
  // The calls with bad indices leave nothing behind that makes a later Update fail.
  EXPECT_EQ(anim->Update(1.0f), 0u);
}

// The time wraps to its remainder by the end time, not by the clip's length. For the clip from 1
// to 3, 2.8 + 0.5 = 3.3 becomes 0.3, where the length would give 1.3. A step of several rounds
// wraps in one go: 0.5 + 4.25 = 4.75 becomes 0.75.
TEST_F(AnimationTest, LoopWrapsByTheEndTime) {
  struct Case {
    float start, end, current, dt, expected;
  };
  const Case cases[] = {
      {0, 2, 1.5f, 1.0f, 0.5f},
      {1, 3, 2.8f, 0.5f, 0.3f},
      {0, 2, 0.5f, 4.25f, 0.75f},
      {0, 0, 0.0f, 0.1f, 0.0f},  // nothing to wrap by: no NaN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " from " << c.current << " by " << c.dt);
    // The cases share one clip, so each sets all the fields it depends on.
    ClipState& clip = anim->clips[0];
    clip.start = c.start;
    clip.end = c.end;
    clip.current = c.current;
    clip.loop = 1;
    clip.state = BRX_CLIP_PLAYING;
    anim->Update(c.dt);
    EXPECT_NEAR(clip.current, c.expected, 1e-5f);
    // Unlike a clip without loop, this one goes on playing after it passes the end.
    EXPECT_EQ(clip.state, BRX_CLIP_PLAYING);
    EXPECT_FALSE(std::isnan(node->GetLocalTransform().translation.x));
  }
}

TEST_F(AnimationTest, TransformInterpolationModes) {
  struct Case {
    uint32_t interpolation;
    float t;
    Vec3 expected;
  };
  const Case cases[] = {
      {BRX_INTERPOLATION_STEP, 0.99f, Vec3(0, 0, 0)},
      {BRX_INTERPOLATION_STEP, 1.5f, Vec3(2, 0, 0)},
      {BRX_INTERPOLATION_STEP, 1.0f, Vec3(2, 0, 0)},  // at a key time: that key
      {BRX_INTERPOLATION_STEP, 0.0f, Vec3(0, 0, 0)},
      {BRX_INTERPOLATION_STEP, 2.0f, Vec3(2, 4, 0)},
      {BRX_INTERPOLATION_STEP, 9.0f, Vec3(2, 4, 0)},
      {BRX_INTERPOLATION_LINEAR, 0.5f, Vec3(1, 0, 0)},
      {2, 1.25f, Vec3(2, 1, 0)},
      {BRX_INTERPOLATION_LINEAR, -3.0f, Vec3(0, 0, 0)},  // clamped to the first key
      {BRX_INTERPOLATION_LINEAR, 9.0f, Vec3(2, 4, 0)},   // and to the last
      {BRX_INTERPOLATION_CUBICSPLINE, 1.0f, Vec3(2, 0, 0)},
      {7, 0.5f, Vec3(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interpolation " << c.interpolation << " t " << c.t);
    track->SetInterpolation(c.interpolation);
    // A new output for each case, so no value from the case before can pass for a result.
    TransformKeyFrame out(track.get());
    ASSERT_EQ(track->EvaluateWithMode(out, 0, c.t), 0u);
    // The keys set a translation alone, and the result must not claim a rotation or scale.
    EXPECT_EQ(out.channels, static_cast<uint32_t>(BRX_CHANNEL_TRANSLATION));
    ExpectVecNear(out.translation, c.expected, 1e-5f);
  }
}

// The keys hold x = 0, 10, 20 and 30 in list order. At t = 1.5 the interval from 0 to 2 gives 10 *
// 0.75 = 7.5, while the one from 1 to 3 would give 22.5. At t = 1 the first interval still counts
// and gives 5, although a key with x = 20 has exactly that time.
TEST_F(AnimationTest, OutOfOrderKeysGiveTheFirstIntervalWhateverPlayedBefore) {
  // Times 0, 2, 1, 3: both [0, 2] and [1, 3] hold t = 1.5; the first counts.
  auto shuffled = anim->AddTransformTrack();
  const float times[] = {0, 2, 1, 3};
  for (int i = 0; i < 4; ++i) {
    auto key = shuffled->AddKeyFrame();
    key->time = times[i];
    key->SetTranslation(Vec3(10.0f * float(i), 0, 0));
  }
  struct Case {
    std::vector<float> before;  // times evaluated first
    float t;
    float x;
  };
  const Case cases[] = {
      {{}, 1.5f, 7.5f},           {{2.5f}, 1.5f, 7.5f},
      {{2.5f, 2.9f}, 1.5f, 7.5f}, {{0.5f}, 2.5f, 27.5f},  // only [1, 3] holds 2.5
      {{2.5f}, 1.0f, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "t " << c.t << " after " << c.before.size() << " searches");
    // These searches move the place where the next one starts. The track is also shared by the
    // cases, so its search position carries over from one to the next.
    for (float b : c.before) {
      TransformKeyFrame ignored(shuffled.get());
      ASSERT_EQ(shuffled->EvaluateWithMode(ignored, 0, b), 0u);
    }
    TransformKeyFrame out(shuffled.get());
    ASSERT_EQ(shuffled->EvaluateWithMode(out, 0, c.t), 0u);
    EXPECT_NEAR(out.translation.x, c.x, 1e-5f);
  }
}

TEST_F(AnimationTest, StepAtAKeyTimeGivesThatKeyFromAnyStart) {
  track->SetInterpolation(BRX_INTERPOLATION_STEP);
  // Played forward (the search starts near the previous interval) and from a
  // fresh start, the key at t = 1 has taken over.
  for (float t : {0.25f, 0.75f, 1.0f}) {
    TransformKeyFrame out(track.get());
    ASSERT_EQ(track->EvaluateWithMode(out, 0, t), 0u);
    ExpectVecNear(out.translation, t < 1.0f ? Vec3(0, 0, 0) : Vec3(2, 0, 0), 0.0f);
  }
  anim->clips[0].state = BRX_CLIP_PLAYING;
  // The clip's time is still 0, so a single step lands exactly on the key at 1. The tolerance of 0
  // allows no trace of a blend.
  anim->Update(1.0f);
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(2, 0, 0), 0.0f);
}

// Tangents are scaled by the time between the keys, which is why the span is 2 and not 1: x comes
// to 0.125 + 0.5 + 0.25 = 0.875, and would be 0.6875 without the scaling.
TEST_F(AnimationTest, CubicSplineIsHermiteWithTheKeysTangents) {
  auto spline = anim->AddTransformTrack();
  spline->SetInterpolation(BRX_INTERPOLATION_CUBICSPLINE);
  auto k0 = spline->AddKeyFrame();
  k0->time = 0;
  k0->SetTranslation(Vec3(0, 0, 0));
  k0->SetRotation(Quat());
  k0->outTangent.translation = Vec3(0.5f, 0, 0);
  auto k1 = spline->AddKeyFrame();
  k1->time = 2;
  k1->SetTranslation(Vec3(1, 0, 0));
  k1->SetRotation(AxisAngle(Vec3(0, 0, 1), 3.14159265f / 2));
  k1->inTangent.translation = Vec3(-1.0f, 0, 0);
  TransformKeyFrame out(spline.get());
  ASSERT_EQ(spline->EvaluateWithMode(out, 0, 1.0f), 0u);
  // s = 0.5 over a span of 2: h00 = h01 = 0.5, h10 = 0.125, h11 = -0.125.
  EXPECT_NEAR(out.translation.x, 0.125f * 2 * 0.5f + 0.5f * 1.0f + -0.125f * 2 * -1.0f, 1e-5f);
  // Zero rotation tangents: halfway between the keys, normalised.
  const Quat half = AxisAngle(Vec3(0, 0, 1), 3.14159265f / 4);
  // Half of each quaternion gives a sum shorter than 1, with z near 0.354 and w near 0.854.
  // Dividing by its length, about 0.924, gives the 45 degree turn expected here.
  EXPECT_NEAR(out.rotation.z, half.z, 1e-4f);
  EXPECT_NEAR(out.rotation.w, half.w, 1e-4f);

  auto morph = anim->AddMorphTargetTrack();
  morph->SetInterpolation(BRX_INTERPOLATION_CUBICSPLINE);
  auto m0 = morph->AddKeyFrame();
  m0->weights = {0.0f, 1.0f};
  m0->outTangents = {0.5f};  // the second tangent is missing: zero
  auto m1 = morph->AddKeyFrame();
  m1->time = 2;
  // No incoming tangents are set here either, and they count as zero. The first weight is then
  // 0.125 + 0.5 = 0.625, the second just the mean of 1 and 0.
  m1->weights = {1.0f, 0.0f};
  MorphTargetKeyFrame mout(morph.get());
  ASSERT_EQ(morph->Evaluate(mout, 1.0f), 0u);
  ASSERT_EQ(mout.weights.size(), 2u);
  EXPECT_NEAR(mout.weights[0], 0.125f * 2 * 0.5f + 0.5f, 1e-5f);
  EXPECT_NEAR(mout.weights[1], 0.5f, 1e-5f);
}

// A single key has no interval to search, so its value holds before, at and after its time in each
// mode tried.
TEST_F(AnimationTest, SingleKeyAndEqualTimesEvaluateToTheKey) {
  auto single = anim->AddTransformTrack();
  auto key = single->AddKeyFrame();
  key->time = 2;
  key->SetScale(Vec3(3, 3, 3));
  for (uint32_t interpolation : {0u, 1u, 3u}) {
    single->SetInterpolation(interpolation);
    for (float t : {-1.0f, 0.0f, 2.0f, 5.0f}) {
      SCOPED_TRACE(testing::Message() << "interpolation " << interpolation << " t " << t);
      TransformKeyFrame out(single.get());
      ASSERT_EQ(single->EvaluateWithMode(out, 0, t), 0u);
      ExpectVecNear(out.scale, Vec3(3, 3, 3), 0.0f);
    }
  }
  // Evaluating must not add a key or move the one there is.
  ASSERT_EQ(single->GetKeyFrames().size(), 1u);
  EXPECT_EQ(single->GetKeyFrames()[0]->time, 2.0f);

  // Two keys at one time make an interval of length 0, and dividing by it would give NaN. The
  // first key wins, even with STEP, which otherwise switches to the later key at its time.
  auto same = anim->AddMorphTargetTrack();
  auto a = same->AddKeyFrame();
  a->time = 1;
  a->weights = {0.25f};
  auto b = same->AddKeyFrame();
  b->time = 1;
  b->weights = {0.75f};
  for (uint32_t interpolation : {0u, 1u, 3u}) {
    SCOPED_TRACE(testing::Message() << "interpolation " << interpolation);
    same->SetInterpolation(interpolation);
    MorphTargetKeyFrame out(same.get());
    ASSERT_EQ(same->Evaluate(out, 1.0f), 0u);
    ASSERT_EQ(out.weights.size(), 1u);
    EXPECT_EQ(out.weights[0], 0.25f);
  }
}

TEST_F(AnimationTest, TrackFailuresAreCodesAndWriteNothing) {
  // The expected codes name a source and a number besides the kind of error. The first two differ
  // in that number alone, so the test tells an empty track from a time that no interval holds.
  const uint32_t noKeys = MakeError(BRX_ERR_INVALID_DATA, src::kComponentsAnimationComponent, 137);
  const uint32_t noInterval = MakeError(BRX_ERR_INVALID_DATA, src::kComponentsAnimationComponent, 161);
  const uint32_t applyNoKeys = MakeError(BRX_ERR_INVALID_INIT, src::kComponentsAnimationImpl, 55);
  const uint32_t sizes = MakeError(BRX_ERR_INVALID_DATA, src::kComponentsAnimationImpl, 337);

  auto empty = anim->AddTransformTrack();
  float t = 0.5f;
  uint32_t index = 0;
  EXPECT_EQ(empty->FindKeyFrame(t, index), noKeys);
  EXPECT_EQ(empty->ApplyWithMode(0, 0.5f), 0u);  // no target: nothing to do
  empty->SetTarget(node);
  // With a target set, applying an empty track fails with a code of its own, not the one from
  // FindKeyFrame.
  EXPECT_EQ(empty->ApplyWithMode(0, 0.5f), applyNoKeys);

  // NaN compares false with any key time, so neither clamping nor the search can place it.
  t = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(track->FindKeyFrame(t, index), noInterval);
  // A mark that no key holds: applying at NaN reports success, yet the node must keep this value.
  node->SetTranslation(Vec3(9, 9, 9));
  EXPECT_EQ(track->ApplyWithMode(0, t), 0u);
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(9, 9, 9), 0.0f);

  auto morph = anim->AddMorphTargetTrack();
  morph->AddKeyFrame()->weights = {0.1f, 0.2f};
  auto second = morph->AddKeyFrame();
  second->time = 1;
  second->weights = {0.3f};
  MorphTargetKeyFrame out(morph.get());
  // The keys have two weights and one, so there is no partner to blend the second weight with, and
  // the evaluation is refused.
  EXPECT_EQ(morph->Evaluate(out, 0.5f), sizes);
}

TEST_F(AnimationTest, AdditiveModeAddsTheRelativeKeys) {
  for (auto& key : track->GetKeyFrames()) {
    // The cast is valid because AddKeyFrame of a transform track created these keys.
    auto* k = static_cast<TransformKeyFrame*>(key.get());
    k->relativeTranslation = k->translation;  // rest at the origin
  }
  node->SetTranslation(Vec3(0, 0, 1));
  ASSERT_EQ(track->ApplyWithMode(BRX_TRANSFORM_BLEND_ADDITIVE, 0.5f), 0u);
  // Each call adds to what the node holds by then. At 0.5 the relative x is 1, so two calls take
  // the node from (0, 0, 1) to (2, 0, 1); overwriting would have lost the z.
  ASSERT_EQ(track->ApplyWithMode(BRX_TRANSFORM_BLEND_ADDITIVE, 0.5f), 0u);
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(2, 0, 1));
  ASSERT_EQ(track->ApplyWithMode(5, 0.5f), 0u);  // unknown modes write nothing
  ExpectVecNear(node->GetLocalTransform().translation, Vec3(2, 0, 1));
}

TEST_F(AnimationTest, MorphTrackWritesTargetAndLinkedMeshesByName) {
  auto target = std::make_shared<MeshComponent>(ctx());
  target->GetMeshes().push_back(MorphMesh({"a", "b", "c"}, {0, 0, 0}));
  target->GetMeshes().push_back(MorphMesh({"x"}, {0.5f}));  // other count: untouched
  auto linked = std::make_shared<MeshComponent>(ctx());
  // Other order, a name without match, and a weight list shorter than the names.
  linked->GetMeshes().push_back(MorphMesh({"c", "zz", "a", "b"}, {0.1f, 0.2f, 0.3f}));

  auto morph = anim->AddMorphTargetTrack();
  morph->SetTarget(target);
  morph->AddLinkedMesh(linked);
  morph->AddLinkedMesh(linked);
  // Linking the same mesh twice keeps one entry, and one removal below is enough to empty the
  // list.
  EXPECT_EQ(morph->GetLinkedMeshes().size(), 1u);
  auto k0 = morph->AddKeyFrame();
  k0->weights = {0.2f, 0.4f, 0.8f};
  auto k1 = morph->AddKeyFrame();
  k1->time = 1;
  k1->weights = {0.4f, 0.8f, 1.0f};

  ASSERT_EQ(morph->ApplyWithMode(BRX_MORPH_BLEND_OVERWRITE, 0.5f), 0u);
  // Both w and lw refer to the live weight lists, so the checks after later calls see the new
  // values without fetching them again.
  const auto& w = target->GetMesh(0)->GetMorphTargetBuffer().weights;
  EXPECT_NEAR(w[0], 0.3f, 1e-6f);
  EXPECT_NEAR(w[1], 0.6f, 1e-6f);
  EXPECT_NEAR(w[2], 0.9f, 1e-6f);
  EXPECT_EQ(target->GetMesh(1)->GetMorphTargetBuffer().weights[0], 0.5f);
  const auto& lw = linked->GetMesh(0)->GetMorphTargetBuffer().weights;
  // "b" is the fourth name but has no weight to go with it; it is skipped and the list does not
  // grow.
  ASSERT_EQ(lw.size(), 3u);
  EXPECT_NEAR(lw[0], 0.9f, 1e-6f);  // "c"
  EXPECT_EQ(lw[1], 0.2f);           // "zz" keeps its weight
  EXPECT_NEAR(lw[2], 0.3f, 1e-6f);  // "a"

  // The key at 1 is added to the weights left by the call before: 0.3 + 0.4 = 0.7, while 0.6 + 0.8
  // and 0.9 + 1.0 are cut to 1.
  ASSERT_EQ(morph->ApplyWithMode(BRX_MORPH_BLEND_ADD, 1.0f), 0u);
  EXPECT_NEAR(w[0], 0.7f, 1e-6f);
  EXPECT_EQ(w[1], 1.0f);  // clamped
  EXPECT_EQ(w[2], 1.0f);
  EXPECT_EQ(lw[0], 1.0f);

  morph->RemoveLinkedMesh(linked);
  EXPECT_TRUE(morph->GetLinkedMeshes().empty());

  // STEP holds the earlier key up to the later key's time.
  morph->SetInterpolation(BRX_INTERPOLATION_STEP);
  // Mode 0 replaces the weight: it falls from 0.7 to the 0.2 of the first key. Removing the linked
  // mesh has not stopped the track from writing to its target.
  ASSERT_EQ(morph->ApplyWithMode(0, 0.99f), 0u);
  EXPECT_EQ(w[0], 0.2f);
  ASSERT_EQ(morph->ApplyWithMode(0, 1.0f), 0u);
  EXPECT_EQ(w[0], 0.4f);
}

// Adding gives 0.5 + 0.25 = 0.75, overwriting would give 0.25, so the result shows that the clip's
// mode reaches the track. With one key the time of 0.1 does not matter, and these fractions are
// exact in binary, which allows the strict comparison.
TEST_F(AnimationTest, ClipsDriveMorphTracksWithTheirBlendMode) {
  auto target = std::make_shared<MeshComponent>(ctx());
  target->GetMeshes().push_back(MorphMesh({"a"}, {0.5f}));
  auto morph = anim->AddMorphTargetTrack();
  morph->SetTarget(target);
  morph->AddKeyFrame()->weights = {0.25f};
  ClipState& clip = anim->clips[0];
  clip.morphBlendMode = BRX_MORPH_BLEND_ADD;
  anim->PlayClip(0);
  anim->Update(0.1f);
  EXPECT_EQ(target->GetMesh(0)->GetMorphTargetBuffer().weights[0], 0.75f);
}

}  // namespace
}  // namespace brx
