// Animations: one component and clip per glTF animation, tracks and keys.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/math/mat4.h"
#include "engine/math/quat.h"
#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

using test::Loaded;
using test::ModelBuilder;

// Builds small glTF models as JSON text, loads them and checks the animation components, clips,
// tracks and key frames that come out. A test first adds its accessors to a ModelBuilder and puts
// the returned indices into Channel rows; Animation turns the rows into samplers and channels, and
// Model places the animations beside five fixed nodes. Node numbers in the tests therefore refer
// to that scene, and expected relative values to its rest transforms. Some tests also apply a
// track at chosen times and read the node's transform or the mesh's live morph weights.
struct Channel {
  uint32_t node;
  std::string path;
  // Accessor indices: input holds the key times, output the values. Nothing here checks that their
  // counts or types fit, which lets the tests pair them wrongly on purpose.
  uint32_t input;
  uint32_t output;
  std::string interpolation;  // empty: member left out
};

// Every channel gets a sampler of its own at the same index, even when two share accessors. A row
// {0, "translation", 3, 4, ""} becomes a sampler with input 3 and output 4 and a channel with that
// sampler's number, targeting node 0. Strings go in without escaping, so names and paths must not
// contain quotes. Without channels both arrays are empty.
std::string Animation(const std::vector<Channel>& channels, const std::string& name = "") {
  std::string samplers, chans;
  for (size_t i = 0; i < channels.size(); ++i) {
    const auto& c = channels[i];
    samplers += (i ? "," : "") + std::string("{\"input\":") + std::to_string(c.input) +
                ",\"output\":" + std::to_string(c.output) +
                (c.interpolation.empty() ? std::string() : ",\"interpolation\":\"" + c.interpolation + "\"") + "}";
    chans += (i ? "," : "") + std::string("{\"sampler\":") + std::to_string(i) +
             ",\"target\":{\"node\":" + std::to_string(c.node) + ",\"path\":\"" + c.path + "\"}}";
  }
  // An empty name leaves the member out, so that the loader's default name can be tested.
  return "{" + (name.empty() ? std::string() : "\"name\":\"" + name + "\",") + "\"samplers\":[" + samplers +
         "],\"channels\":[" + chans + "]}";
}

// Nodes: 0 rest translation (0,1,0), 1 rest scale (2,1,1), 2 a mesh with
// three morph targets, 3 rest scale with a zero axis, 4 a node turned
// about x.
std::string Model(ModelBuilder& b, const std::vector<std::string>& animations) {
  const uint32_t pos = b.Positions(2);
  // One offset for each of the two vertices from Positions(2). All three morph targets share this
  // accessor; the number of targets matters to the tests, since it sets how many weights belong to
  // a key.
  const uint32_t t = b.Floats({0, 1, 0, 0, 1, 0}, "VEC3", 3);
  std::string anims;
  for (size_t i = 0; i < animations.size(); ++i) anims += (i ? "," : "") + animations[i];
  return b.Json(
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,3,4]}],\"nodes\":[{\"name\":\"t\",\"translation\":[0,1,0]},"
      "{\"name\":\"s\",\"scale\":[2,1,1]},{\"name\":\"m\",\"mesh\":0},{\"name\":\"z\",\"scale\":[0,1,2]},"
      "{\"name\":\"r\",\"rotation\":[0.6,0,0,0.8]}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
      std::to_string(pos) + "},\"targets\":[{\"POSITION\":" + std::to_string(t) + "},{\"POSITION\":" +
      std::to_string(t) + "},{\"POSITION\":" + std::to_string(t) + "}]}]}],\"animations\":[" + anims + "]");
}

std::shared_ptr<TransformKeyFrame> TKey(const std::shared_ptr<TransformAnimationTrack>& track, size_t k) {
  // The cast is unchecked: the track must hold transform keys, and k must be below its key count.
  return std::static_pointer_cast<TransformKeyFrame>(track->GetKeyFrames()[k]);
}

TEST(GltfAnimation, ClipsSpanEveryChannel) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t times3 = b.Floats({0, 1, 2}, "SCALAR", 1);
  const uint32_t times2 = b.Floats({0.5f, 1.5f}, "SCALAR", 1);
  const uint32_t trans = b.Floats({0, 1, 0, 0, 1.1f, 0, 0, 2, 0}, "VEC3", 3);
  const uint32_t rots = b.Floats({0, 0, 0, 1, 0, 0, 0, 1}, "VEC4", 4);
  Loaded l = test::LoadText(
      dir, Model(b, {Animation({{0, "translation", times3, trans, "LINEAR"}, {4, "rotation", times2, rots, ""}}, "a"),
                     Animation({{4, "rotation", times2, rots, "STEP"}, {0, "translation", times3, trans, ""}}),
                     Animation({{42, "translation", times3, trans, ""}}), Animation({})}));
  ASSERT_EQ(l.result, 0u);
  ASSERT_EQ(l.animations.size(), 4u);
  // Also holds for the animations that end up without tracks, and must hold before clips[0] is
  // read below.
  for (const auto& a : l.animations) ASSERT_EQ(a->clips.size(), 1u);
  EXPECT_EQ(l.animations[0]->GetName(), "a");
  EXPECT_EQ(l.animations[1]->GetName(), "AnimationComponent");
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    const ClipState& clip = l.animations[i]->clips[0];
    // The channels run from 0 to 2 and from 0.5 to 1.5, and the clip covers both. The second
    // animation lists them the other way round, so a range taken from only the first or only the
    // last channel would fail in one of the two.
    EXPECT_FLOAT_EQ(clip.start, 0.0f);
    EXPECT_FLOAT_EQ(clip.end, 2.0f);
    EXPECT_FLOAT_EQ(clip.current, 0.0f);
    EXPECT_EQ(clip.loop, 1);
    EXPECT_EQ(clip.state, BRX_CLIP_STOPPED);
    EXPECT_EQ(clip.transformBlendMode, BRX_TRANSFORM_BLEND_ABSOLUTE);
  }
  // The checks in this test and the cubic one fix the numbers: 0 for STEP, 1 for LINEAR and 3 for
  // CUBICSPLINE. A missing member counts as LINEAR.
  EXPECT_EQ(l.animations[0]->transformTracks[0]->GetInterpolation(), 1u);
  EXPECT_EQ(l.animations[0]->transformTracks[1]->GetInterpolation(), 1u);  // no "interpolation"
  EXPECT_EQ(l.animations[1]->transformTracks[0]->GetInterpolation(), 0u);
  // A channel whose node cannot be loaded: no track, and a clip of its own (0 to 0).
  EXPECT_TRUE(l.animations[2]->transformTracks.empty());
  EXPECT_FLOAT_EQ(l.animations[2]->clips[0].start, 0.0f);
  EXPECT_FLOAT_EQ(l.animations[2]->clips[0].end, 0.0f);
  // An animation without channels still gives a component with one clip.
  EXPECT_TRUE(l.animations[3]->transformTracks.empty());
}

TEST(GltfAnimation, KeysRelativeToTheRestPose) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t times = b.Floats({0, 1}, "SCALAR", 1);
  const uint32_t trans = b.Floats({0, 1.1f, 0, 0, 2, 0}, "VEC3", 3);
  const uint32_t scales = b.Floats({2, 2, 2, 4, 1, 1}, "VEC3", 3);
  // The second key turns about y, which does not commute with the rest
  // turn about x.
  const uint32_t rots = b.Floats({0, 0, 0, 1, 0, 0.6f, 0, 0.8f}, "VEC4", 4);
  const uint32_t vec3 = b.Floats({1, 2, 3, 4, 5, 6}, "VEC3", 3);
  Loaded l = test::LoadText(dir, Model(b, {Animation({{0, "translation", times, trans, ""},
                                                      {1, "scale", times, scales, ""},
                                                      {3, "scale", times, scales, ""},
                                                      {4, "rotation", times, rots, ""},
                                                      {4, "rotation", times, vec3, ""}})}));
  ASSERT_EQ(l.animations.size(), 1u);
  auto& tracks = l.animations[0]->transformTracks;
  // The rotation with a VEC3 output keeps its track as well, so the indices below follow the order
  // of the channels.
  ASSERT_EQ(tracks.size(), 5u);
  auto t0 = TKey(tracks[0], 0);
  EXPECT_EQ(t0->channels, BRX_CHANNEL_TRANSLATION);
  // Relative translation is a difference: key 1.1 minus rest 1. The subtraction rounds in float,
  // hence the tolerance.
  EXPECT_NEAR(t0->relativeTranslation.y, 0.1f, 1e-6f);
  EXPECT_FLOAT_EQ(t0->relativeTranslation.x, 0.0f);
  auto s0 = TKey(tracks[1], 0);
  EXPECT_EQ(s0->channels, BRX_CHANNEL_SCALE);
  // Relative scale is a quotient per axis: key (2, 2, 2) over rest (2, 1, 1) gives (1, 2, 2).
  EXPECT_FLOAT_EQ(s0->relativeScale.x, 1.0f);
  EXPECT_FLOAT_EQ(s0->relativeScale.y, 2.0f);
  EXPECT_FLOAT_EQ(s0->relativeScale.z, 2.0f);
  // A rest scale of 0 is not divided by.
  auto z0 = TKey(tracks[2], 0);
  // The rest scale is (0, 1, 2). On x the relative scale stays 1 in place of 2 / 0, while z is the
  // ordinary 2 / 2.
  EXPECT_FLOAT_EQ(z0->relativeScale.x, 1.0f);
  EXPECT_FLOAT_EQ(z0->relativeScale.z, 1.0f);
  // Key 1 is used because key 0 is the identity, and with that the order of the product would make
  // no difference.
  auto r1 = TKey(tracks[3], 1);
  EXPECT_EQ(r1->channels, BRX_CHANNEL_ROTATION);
  // The inverse rest turn followed by the key: as a Hamilton product
  // key * rest^-1 = (0, 0.6, 0, 0.8)(-0.6, 0, 0, 0.8) = (-0.48, 0.48, 0.36, 0.64);
  // the reversed product would give z = -0.36.
  EXPECT_NEAR(r1->relativeRotation.x, -0.48f, 1e-6f);
  EXPECT_NEAR(r1->relativeRotation.y, 0.48f, 1e-6f);
  EXPECT_NEAR(r1->relativeRotation.z, 0.36f, 1e-6f);
  EXPECT_NEAR(r1->relativeRotation.w, 0.64f, 1e-6f);
  // As matrices: the key's turn is the rest turn followed by the relative one.
  const Mat4 composed = Mat4Multiply(QuatToMatrix(Quat(0.6f, 0, 0, 0.8f)), QuatToMatrix(r1->relativeRotation));
  const Mat4 key = QuatToMatrix(Quat(0, 0.6f, 0, 0.8f));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(composed.m[i], key.m[i], 1e-5f) << i;
  // A VEC3 rotation output: keys with time only.
  ASSERT_EQ(tracks[4]->GetKeyFrames().size(), 2u);
  // No channel bit is set, so the key carries its time but no value to apply.
  EXPECT_EQ(TKey(tracks[4], 1)->channels, 0u);
  EXPECT_FLOAT_EQ(TKey(tracks[4], 1)->time, 1.0f);
}

TEST(GltfAnimation, CubicSplineTriplesAndMorphWeights) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t times2 = b.Floats({0, 1}, "SCALAR", 1);
  // (in, value, out) per key.
  const uint32_t cubic = b.Floats({-1, -1, -1, 1, 2, 3, 9, 9, 9, -2, -2, -2, 4, 5, 6, 8, 8, 8}, "VEC3", 3);
  // Two elements, where two cubic keys need 2 * 3 = 6.
  const uint32_t tooFew = b.Floats({1, 2, 3, 4, 5, 6}, "VEC3", 3);
  std::vector<float> times10, weights30, cubicWeights;
  for (int k = 0; k < 10; ++k) times10.push_back(static_cast<float>(k));
  // Ten keys of three weights each. A value is its index over 100, so it shows where it was read
  // from: key 9 starts at 27 and must begin with 0.27.
  for (int i = 0; i < 30; ++i) weights30.push_back(static_cast<float>(i) / 100.0f);
  // Two keys, each with in-tangent, value and out-tangent for three targets, which makes 18
  // floats. Each value equals its index.
  for (int i = 0; i < 2 * 3 * 3; ++i) cubicWeights.push_back(static_cast<float>(i));
  const uint32_t t10 = b.Floats(times10, "SCALAR", 1);
  const uint32_t w30 = b.Floats(weights30, "SCALAR", 1);
  const uint32_t cw = b.Floats(cubicWeights, "SCALAR", 1);
  const uint32_t intTimes = b.Add(std::vector<uint16_t>{0, 1}, gltf::kUnsignedShort, 2, "SCALAR");
  Loaded l = test::LoadText(dir, Model(b, {Animation({{0, "translation", times2, cubic, "CUBICSPLINE"},
                                                      {0, "translation", times2, tooFew, "CUBICSPLINE"},
                                                      {2, "weights", t10, w30, ""},
                                                      {2, "weights", times2, cw, "CUBICSPLINE"},
                                                      {0, "translation", times2, cubic, "SMOOTH"},
                                                      {0, "translation", intTimes, cubic, ""},
                                                      {0, "pointer", times2, cubic, ""}})}));
  ASSERT_EQ(l.result, 0u);
  auto& anim = *l.animations[0];
  // Of the seven channels four give transform tracks, two give morph tracks, and the one with the
  // path "pointer" gives none. The two kinds are numbered separately, so the SMOOTH channel is
  // transform track 2.
  ASSERT_EQ(anim.transformTracks.size(), 4u);
  auto& c = anim.transformTracks[0];
  ASSERT_EQ(c->GetKeyFrames().size(), 2u);
  EXPECT_EQ(c->GetInterpolation(), 3u);
  // The middle element of the first triple, (1, 2, 3), is the key's value; reading the first
  // element would give -1.
  EXPECT_FLOAT_EQ(TKey(c, 0)->translation.x, 1.0f);
  EXPECT_FLOAT_EQ(TKey(c, 1)->translation.z, 6.0f);
  EXPECT_FLOAT_EQ(TKey(c, 1)->inTangent.translation.x, -2.0f);
  EXPECT_FLOAT_EQ(TKey(c, 1)->outTangent.translation.y, 8.0f);
  EXPECT_FLOAT_EQ(TKey(c, 0)->relativeTranslation.y, 1.0f);      // 2 - rest 1
  // A sampler that cannot be used leaves its track in place without keys, and the load as a whole
  // still succeeds.
  EXPECT_TRUE(anim.transformTracks[1]->GetKeyFrames().empty());  // 2 elements for 2 cubic keys
  EXPECT_TRUE(anim.transformTracks[2]->GetKeyFrames().empty());  // unknown interpolation
  EXPECT_TRUE(anim.transformTracks[3]->GetKeyFrames().empty());  // integer times
  EXPECT_EQ(l.loader->GetNodeCache().count(0), 1u);

  ASSERT_EQ(anim.morphTracks.size(), 2u);
  const auto& keys = anim.morphTracks[0]->GetKeyFrames();
  ASSERT_EQ(keys.size(), 10u);
  auto k9 = std::static_pointer_cast<MorphTargetKeyFrame>(keys[9]);
  ASSERT_EQ(k9->weights.size(), 3u);
  EXPECT_FLOAT_EQ(k9->weights[0], 0.27f);
  EXPECT_FLOAT_EQ(k9->weights[2], 0.29f);
  const auto& ck = anim.morphTracks[1]->GetKeyFrames();
  ASSERT_EQ(ck.size(), 2u);
  auto k1 = std::static_pointer_cast<MorphTargetKeyFrame>(ck[1]);
  // Key 1 starts at float 9: in 9..11, value 12..14, out 15..17.
  EXPECT_EQ(k1->weights, (std::vector<float>{12, 13, 14}));
  EXPECT_EQ(k1->inTangents, (std::vector<float>{9, 10, 11}));
  EXPECT_EQ(k1->outTangents, (std::vector<float>{15, 16, 17}));
  // The weights run to time 9 although the other usable channels end at 1, so morph channels count
  // towards the clip's range too.
  EXPECT_FLOAT_EQ(anim.clips[0].end, 9.0f);
}

// STEP holds each key's value up to the next key's time, for morph weights
// as for transforms, also in the later half of an interval and with times
// that do not start at 0.
TEST(GltfAnimation, StepWeightsHoldTheEarlierKeyUpToTheNext) {
  test::TempDir dir;
  ModelBuilder b;
  // Unequal intervals with middles at 2 and 3.5, so that the times tested below fall on both sides
  // of a middle.
  const uint32_t times = b.Floats({1, 3, 4}, "SCALAR", 1);
  const std::vector<float> values = {0.2f, 0.4f, 0.6f, 0.8f, 0.7f, 0.5f, 0.1f, 0.3f, 0.9f};
  const uint32_t weights = b.Floats(values, "SCALAR", 1);
  const uint32_t trans = b.Floats({0, 1, 0, 0, 2, 0, 0, 3, 0}, "VEC3", 3);
  Loaded l = test::LoadText(
      dir, Model(b, {Animation({{2, "weights", times, weights, "STEP"}, {0, "translation", times, trans, "STEP"}})}));
  ASSERT_EQ(l.result, 0u);
  ASSERT_EQ(l.animations.size(), 1u);
  auto& anim = *l.animations[0];
  ASSERT_EQ(anim.morphTracks.size(), 1u);
  ASSERT_EQ(anim.transformTracks.size(), 1u);
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  // A reference to the mesh's own weights, so each ApplyWithMode below shows up here without
  // fetching them again.
  const std::vector<float>& live = mesh->GetMorphTargetBuffer().weights;
  ASSERT_EQ(live.size(), 3u);
  auto node = l.loader->GetNodeCache().at(0);
  // Each row gives a time and the key expected to hold. At 2.9 and 3.6 the later key is the nearer
  // one, but the earlier must still hold; at exactly 3 key 1 takes over. Before the first key, at
  // 0, key 0 is used, and after the last, at 7, key 2.
  const struct {
    float t;
    uint32_t key;
  } cases[] = {{0.0f, 0}, {1.0f, 0}, {1.5f, 0}, {2.0f, 0}, {2.9f, 0}, {3.0f, 1}, {3.6f, 1}, {4.0f, 2}, {7.0f, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    ASSERT_EQ(anim.morphTracks[0]->ApplyWithMode(BRX_MORPH_BLEND_OVERWRITE, c.t), 0u);
    ASSERT_EQ(anim.transformTracks[0]->ApplyWithMode(BRX_TRANSFORM_BLEND_ABSOLUTE, c.t), 0u);
    // The weights lie key after key: at 3.6 key 1 holds, so live must equal values[3] to
    // values[5], which are 0.8, 0.7 and 0.5.
    for (uint32_t j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(live[j], values[3 * c.key + j]) << j;
    // Key k stores y = k + 1. The node's rest y of 1 must not be added, since the absolute mode
    // replaces it.
    EXPECT_FLOAT_EQ(node->GetLocalTransform().translation.y, static_cast<float>(c.key + 1));
  }
}

// Rotations and morph weights may be stored as normalised integers: signed
// bytes and shorts give c / 127 and c / 32767 (at least -1), unsigned ones
// c / 255 and c / 65535, and rotation keys are then made unit length.
// Translations and scales are floats only.
TEST(GltfAnimation, NormalisedIntegerRotationsAndWeights) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t times = b.Floats({0, 2}, "SCALAR", 1);
  // Identity, then a quarter turn about y.
  const uint32_t shorts =
      b.Add(std::vector<int16_t>{0, 0, 0, 32767, 0, 23170, 0, 23170}, gltf::kShort, 2, "VEC4", ",\"normalized\":true");
  // The first key has -128 in z, and -128 / 127 is below -1. The second has length about 1.002
  // after division, so it is not quite a unit quaternion until it is normalised.
  const uint32_t bytes =
      b.Add(std::vector<int8_t>{0, 0, -128, 0, 0, -90, 0, 90}, gltf::kByte, 2, "VEC4", ",\"normalized\":true");
  // Six scalars are three weights for each of the two keys. The last argument is extra text for
  // the accessor's JSON; it marks the integers as normalised.
  const uint32_t ushorts = b.Add(std::vector<uint16_t>{0, 65535, 32768, 65535, 0, 0}, gltf::kUnsignedShort, 6, "SCALAR",
                                 ",\"normalized\":true");
  const uint32_t ubytes =
      b.Add(std::vector<uint8_t>{255, 0, 51, 0, 255, 102}, gltf::kUnsignedByte, 6, "SCALAR", ",\"normalized\":true");
  const uint32_t shortTranslation =
      b.Add(std::vector<int16_t>{1, 2, 3, 4, 5, 6}, gltf::kShort, 2, "VEC3", ",\"normalized\":true");
  Loaded l = test::LoadText(dir, Model(b, {Animation({{4, "rotation", times, shorts, ""},
                                                      {4, "rotation", times, bytes, "STEP"},
                                                      {2, "weights", times, ushorts, ""},
                                                      {2, "weights", times, ubytes, ""},
                                                      {0, "translation", times, shortTranslation, ""}})}));
  ASSERT_EQ(l.result, 0u);
  auto& anim = *l.animations[0];
  ASSERT_EQ(anim.transformTracks.size(), 3u);
  ASSERT_EQ(anim.morphTracks.size(), 2u);
  // Sine and cosine of 45 degrees, half the angle of a quarter turn, as a quaternion stores them.
  const float h = std::sqrt(0.5f);
  auto k1 = TKey(anim.transformTracks[0], 1);
  EXPECT_EQ(k1->channels, BRX_CHANNEL_ROTATION);
  EXPECT_NEAR(k1->rotation.y, h, 2e-5f);
  EXPECT_NEAR(k1->rotation.w, h, 2e-5f);
  EXPECT_NEAR(TKey(anim.transformTracks[0], 0)->rotation.w, 1.0f, 2e-5f);
  // Relative to the rest turn about x, (0.6, 0, 0, 0.8).
  const Quat relative = QuatMultiply(QuatInverse(Quat(0.6f, 0, 0, 0.8f)), Quat(0, h, 0, h));
  EXPECT_NEAR(k1->relativeRotation.x, relative.x, 2e-5f);
  // The two turns are about x and y, so swapping the factors changes only the sign of z. This
  // check is the one that fixes the order.
  EXPECT_NEAR(k1->relativeRotation.z, relative.z, 2e-5f);
  // Half way, the turn is an eighth about y.
  auto node = l.loader->GetNodeCache().at(4);
  ASSERT_EQ(anim.transformTracks[0]->ApplyWithMode(BRX_TRANSFORM_BLEND_ABSOLUTE, 1.0f), 0u);
  // Time 1 is the middle of the keys at 0 and 2. Half of the quarter turn is 45 degrees, and a
  // quaternion holds half of that angle, pi / 8.
  const Quat half = node->GetLocalTransform().rotation;
  EXPECT_NEAR(half.y, std::sin(3.14159265f / 8), 1e-4f);
  EXPECT_NEAR(half.w, std::cos(3.14159265f / 8), 1e-4f);
  // Signed bytes: -128 is clamped to -1.
  auto b0 = TKey(anim.transformTracks[1], 0);
  EXPECT_NEAR(b0->rotation.z, -1.0f, 2e-5f);
  // Integer keys are made unit length: (0, -90, 0, 90) / 127 is a turn
  // about -y by a quarter.
  auto b1 = TKey(anim.transformTracks[1], 1);
  // -90 / 127 is about -0.7087, and dividing by the length gives -0.7071. The tolerance is small
  // enough to tell the two apart.
  EXPECT_NEAR(b1->rotation.y, -std::sqrt(0.5f), 2e-5f);
  EXPECT_NEAR(b1->rotation.w, std::sqrt(0.5f), 2e-5f);
  // Three weights per key.
  auto w1 = std::static_pointer_cast<MorphTargetKeyFrame>(anim.morphTracks[0]->GetKeyFrames()[1]);
  // Key 1 takes scalars 3 to 5: 65535, 0 and 0.
  EXPECT_EQ(w1->weights, (std::vector<float>{1.0f, 0.0f, 0.0f}));
  auto w0 = std::static_pointer_cast<MorphTargetKeyFrame>(anim.morphTracks[0]->GetKeyFrames()[0]);
  // 32768 / 65535 lies slightly above one half, so the divisor is 65535 and not 65536.
  EXPECT_FLOAT_EQ(w0->weights[2], 32768.0f / 65535.0f);
  auto u1 = std::static_pointer_cast<MorphTargetKeyFrame>(anim.morphTracks[1]->GetKeyFrames()[1]);
  // From 0, 255 and 102 over 255. Unlike rotations, weights are not scaled to unit length, so 1
  // and 0.4 stay as they are.
  EXPECT_EQ(u1->weights, (std::vector<float>{0.0f, 1.0f, 0.4f}));
  // An integer translation output: keys with time only.
  ASSERT_EQ(anim.transformTracks[2]->GetKeyFrames().size(), 2u);
  EXPECT_EQ(TKey(anim.transformTracks[2], 1)->channels, 0u);
}

}  // namespace
}  // namespace brx
