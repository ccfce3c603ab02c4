// The pure parts of the per-frame driving: the nine mapping operations, the
// ramp, and the camera transitions between view presets.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/math/interpolation.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/view_preset.h"

namespace brx {
namespace {

// Tables and short frame runs pin down arithmetic that needs no renderer instance or GPU. Records
// with their inputs go through EvaluateBsMapEntry, and the ramp is also called directly at its
// joints. The view preset tests call UpdateViewPreset once per simulated frame on a plain
// ViewPreset, whose progress carries the state from one call to the next. The last test checks the
// blend of two transforms by itself.
BsMapEntry Record(uint32_t operation, std::vector<int32_t> channels, std::vector<float> coef = {}) {
  BsMapEntry r;
  r.operation = operation;
  r.boundChannels = std::move(channels);
  r.coef = std::move(coef);
  return r;
}

// A malformed record must give 0 rather than a partial result: a wrong channel count, a channel
// outside the inputs, too few coefficients, an unknown operation or a NaN input.
TEST(ChannelMapping, EveryOperationAgainstItsFormula) {
  struct Case {
    const char* what;
    BsMapEntry record;
    std::vector<float> inputs;
    float expected;
  };
  // Start, knee and end of the ramp, then its value at the knee. Input 0.8 is halfway from 0.6 to
  // 1.0, so the result is halfway from 0.5 to 1, which is 0.75.
  const std::vector<float> ramp = {0.2f, 0.6f, 1.0f, 0.5f};
  const Case cases[] = {
      {"copy", Record(1, {0}), {0.3f}, 0.3f},
      {"copy ignores coefficients", Record(1, {0}, {1.0f}), {0.3f}, 0.3f},
      {"copy clamps", Record(1, {0}), {1.7f}, 1.0f},
      {"copy clamps below", Record(1, {0}), {-0.4f}, 0.0f},
      {"max", Record(2, {0, 1}), {0.3f, 0.8f}, 0.8f},
      {"difference to zero", Record(5, {0, 1}), {0.3f, 0.8f}, 0.0f},
      {"difference", Record(5, {0, 1}), {0.8f, 0.3f}, 0.5f},
      {"upper half below", Record(6, {0}), {0.4f}, 0.0f},
      {"upper half", Record(6, {0}), {0.75f}, 0.5f},
      {"peak rising", Record(7, {0}), {0.25f}, 0.5f},
      {"peak falling", Record(7, {0}), {0.75f}, 0.5f},
      {"peak", Record(7, {0}), {0.5f}, 1.0f},
      {"ramp below start", Record(3, {0}, ramp), {0.1f}, 0.0f},
      {"ramp at knee", Record(3, {0}, ramp), {0.6f}, 0.5f},
      {"ramp upper part", Record(3, {0}, ramp), {0.8f}, 0.75f},
      {"ramp end", Record(3, {0}, ramp), {1.0f}, 1.0f},
      {"ramp of a degenerate span", Record(3, {0}, {0.5f, 0.5f, 1.0f, 0.5f}), {0.5f}, 0.0f},
      {"ramp needs four coefficients", Record(3, {0}, {0.2f, 0.6f, 1.0f}), {0.8f}, 0.0f},
      {"ramp of the max", Record(4, {0, 1}, ramp), {0.8f, 0.1f}, 0.75f},
      {"max with scaled sum", Record(8, {0, 1, 2}, {0.5f, 2.0f}), {0.2f, 0.3f, 0.1f}, 0.4f},
      {"max keeps the first", Record(8, {0, 1, 2}, {0.5f, 1.0f}), {0.6f, 0.3f, 0.1f}, 0.6f},
      {"scaled sum needs two coefficients", Record(8, {0, 1, 2}, {0.5f}), {0.6f, 0.3f, 0.1f}, 0.0f},
      {"ramp of scaled sum", Record(9, {0, 1, 2}, {1.0f, 0.2f}), {0.1f, 0.3f, 0.3f}, 0.5f},
      {"three channels for a two-channel kind", Record(2, {0, 1, 2}), {0.3f, 0.8f, 0.9f}, 0.0f},
      {"one channel for a two-channel kind", Record(5, {0}), {0.8f}, 0.0f},
      {"channel beyond the inputs", Record(1, {3}), {0.3f, 0.8f}, 0.0f},
      {"unbound channel", Record(2, {0, -1}), {0.3f, 0.8f}, 0.0f},
      {"unknown kind", Record(10, {0}), {0.3f}, 0.0f},
      {"kind zero", Record(0, {0}), {0.3f}, 0.0f},
      {"no channels", Record(1, {}), {0.3f}, 0.0f},
      {"not a number", Record(1, {0}), {std::numeric_limits<float>::quiet_NaN()}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The input count bounds the channel indices: channel 3 with two inputs has to give 0.
    EXPECT_NEAR(EvaluateBsMapEntry(c.record, c.inputs.data(), c.inputs.size()), c.expected, 1e-5f);
  }
}

TEST(ChannelMapping, RampPieces) {
  const float p[4] = {0.2f, 0.6f, 1.0f, 0.5f};
  EXPECT_EQ(EvaluateRamp(p, 0.2f), 0.0f);
  // Halfway from 0.2 to 0.6 gives half the knee value: 0.5 * 0.5 = 0.25.
  EXPECT_NEAR(EvaluateRamp(p, 0.4f), 0.25f, 1e-6f);
  EXPECT_EQ(EvaluateRamp(p, 1.5f), 1.0f);
  // Knee and end coincide, so the upper piece has no width and the result jumps from 0.4 to 1 just
  // past 0.5.
  const float flatTop[4] = {0.0f, 0.5f, 0.5f, 0.4f};
  EXPECT_EQ(EvaluateRamp(flatTop, 0.5f), 0.4f);  // at p1 the lower piece applies
  EXPECT_EQ(EvaluateRamp(flatTop, 0.50001f), 1.0f);
}

Transform At(float x, const Quat& r = Quat(0, 0, 0, 1)) {
  Transform t;
  t.SetTranslation(Vec3(x, 0, 0));
  t.SetRotation(r);
  return t;
}

// A preset with no transition started copies base into current, and its progress stays at -1, the
// idle mark.
TEST(ViewPresets, IdleFollowsTheBase) {
  ViewPreset p;
  p.base = At(3.0f);
  AvatarSimpleRenderer::UpdateViewPreset(p);
  EXPECT_EQ(p.current.translation.x, 3.0f);
  EXPECT_EQ(p.progress, -1.0f);
}

TEST(ViewPresets, ATransitionRunsTwentyFramesThenHoldsTheTarget) {
  ViewPreset p;
  p.base = At(0.0f);
  AvatarSimpleRenderer::UpdateViewPreset(p);  // current = base
  p.target = At(10.0f);
  p.progress = 0.0f;                          // what starting a transition does
  AvatarSimpleRenderer::UpdateViewPreset(p);  // takes the start, moves nothing yet
  EXPECT_EQ(p.current.translation.x, 0.0f);
  EXPECT_NEAR(p.progress, 0.05f, 1e-6f);
  std::vector<float> xs;
  // Each update blends with the progress so far, then adds 0.05, so xs[i] is 10 * 0.05 * (i + 1)
  // until the target is reached. The frames after xs[19] show that it holds.
  for (int frame = 0; frame < 25; ++frame) {
    AvatarSimpleRenderer::UpdateViewPreset(p);
    xs.push_back(p.current.translation.x);
  }
  for (size_t i = 0; i + 1 < xs.size(); ++i) EXPECT_LE(xs[i], xs[i + 1]) << i;
  EXPECT_NEAR(xs[0], 0.5f, 1e-4f);
  EXPECT_NEAR(xs[18], 9.5f, 1e-3f);  // the last blended frame
  EXPECT_EQ(xs[19], 10.0f);          // finished: the target itself
  EXPECT_EQ(xs.back(), 10.0f);
}

TEST(ViewPresets, BlendTakesTheShortArc) {
  const float s = std::sqrt(0.5f);
  const Transform a = At(0.0f);
  // q and -q are the same rotation, but this one's dot product with the identity is negative, so
  // the blend must flip a sign to go the short way.
  const Transform b = At(4.0f, Quat(0, 0, -s, -s));  // a quarter turn, written with negative w
  const Transform half = BlendTransforms(a, b, 0.5f);
  EXPECT_NEAR(half.translation.x, 2.0f, 1e-6f);
  const Quat expected = QuatSlerp(a.rotation, b.rotation, 0.5f);
  EXPECT_NEAR(half.rotation.z, expected.z, 1e-6f);
  EXPECT_NEAR(half.rotation.w, expected.w, 1e-6f);
  // Checked apart from QuatSlerp, which supplies the expected values above: the short way gives w
  // = cos(22.5°), about 0.92, the long way cos(67.5°), about 0.38.
  EXPECT_GT(half.rotation.w, 0.9f);  // an eighth turn, not three eighths
  // The matrix follows the blended parts.
  EXPECT_NEAR(half.GetMatrix().m[12], 2.0f, 1e-6f);
}

}  // namespace
}  // namespace brx
