// The request state on its own: which parts a sequence of "model" members
// loads, removes or leaves alone, in which order, and what a failed part
// leaves stored.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/wrapper/avatar_request_state.h"

namespace brx {
namespace {

// Records what the state asks for; a model part whose path is `failPath`
// fails with kFailure.
class RecordingSink : public AvatarRequestState::PartSink {
 public:
  static constexpr uint32_t kFailure = 77;

  uint32_t LoadModelPart(const HumanJson& entry) override {
    calls.push_back("model " + entry.type + " '" + entry.path + "'");
    return !failPath.empty() && entry.path == failPath ? kFailure : 0;
  }
  uint32_t QueueTexturePart(const HumanJson& entry) override {
    calls.push_back("texture " + entry.type + " '" + entry.path + "'");
    return 0;
  }

  std::vector<std::string> calls;
  std::string failPath;
};

HumanJson Entry(const char* type, const char* index, const char* dataType, const char* path) {
  return HumanJson{type, index, dataType, path};
}

TEST(RequestState, ModelMembersApplyOnlyWhatChangedInOrder) {
  AvatarRequestState state;
  RecordingSink sink;
  struct Step {
    const char* name;
    std::vector<HumanJson> models;
    std::vector<std::string> calls;
    uint32_t code;
    std::vector<std::string> storedTypes;
  };
  const Step steps[] = {
      {"first request",
       {Entry("1", "a", "0", "p1"), Entry("2", "b", "1", "tex"), Entry("9", "z", "7", "x")},
       {"model 1 'p1'", "texture 2 'tex'"},
       0,
       {"1", "2", "9"}},
      {"the same again",
       {Entry("1", "a", "0", "p1"), Entry("2", "b", "1", "tex"), Entry("9", "z", "7", "x")},
       {},
       0,
       {"1", "2", "9"}},
      // A new path under the same index is the same part; an empty index
      // removes one (a texture is removed by the state itself).
      {"new path, empty index",
       {Entry("1", "a", "0", "other"), Entry("2", "", "1", "tex"), Entry("9", "z", "7", "x")},
       {},
       0,
       {"1", "2", "9"}},
      // Stored types come first, in type order: "1" is missing and removed,
      // "2" changes kind (its texture goes, then the model loads), and "9"
      // is missing too.
      {"missing and changed kind", {Entry("2", "b", "0", "m2")}, {"model 1 ''", "model 2 'm2'"}, 0, {"2"}},
      {"a failing part",
       {Entry("2", "b", "0", "m2"), Entry("3", "x", "0", "bad")},
       {"model 3 'bad'"},
       RecordingSink::kFailure,
       {"2"}},
      {"tried again",
       {Entry("2", "b", "0", "m2"), Entry("3", "x", "0", "bad")},
       {"model 3 'bad'"},
       RecordingSink::kFailure,
       {"2"}},
      {"nothing", {}, {"model 2 ''"}, 0, {}},
  };
  sink.failPath = "bad";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    sink.calls.clear();
    std::vector<HumanJson> models = step.models;
    EXPECT_EQ(state.ApplyModels(models, sink), step.code);
    EXPECT_EQ(sink.calls, step.calls);
    std::vector<std::string> stored;
    for (const auto& [type, entry] : state.Entries()) stored.push_back(type);
    EXPECT_EQ(stored, step.storedTypes);
  }
}

TEST(RequestState, AnEntryThatFailsWhileReplacingAnotherKindLeavesNothingStored) {
  AvatarRequestState state;
  RecordingSink sink;
  std::vector<HumanJson> models = {Entry("5", "a", "0", "m")};
  ASSERT_EQ(state.ApplyModels(models, sink), 0u);
  // The model goes first; the "ecTF" file then fails to load.
  models = {Entry("5", "b", "3", "/no/such.ectf")};
  sink.calls.clear();
  EXPECT_NE(state.ApplyModels(models, sink), 0u);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"model 5 ''"}));
  EXPECT_TRUE(state.Entries().empty());
  EXPECT_TRUE(state.EctfLoaders().empty());
}

TEST(RequestState, ClearForgetsThePartsButNotTheEffects) {
  AvatarRequestState state;
  RecordingSink sink;
  std::vector<HumanJson> models = {Entry("1", "a", "0", "p")};
  ASSERT_EQ(state.ApplyModels(models, sink), 0u);
  state.StoreTexture("2", std::make_shared<HumanJsonTexture>());
  ColorRequest color;
  color.type = "1";
  state.UpdateColors(true, true, {color});
  std::vector<HumanJson> effects = {Entry("7", "x", "", "")};
  state.UpdateEffects(true, true, effects);
  state.SetControllerValues({{"c", 0.5f}});
  state.Clear();
  EXPECT_TRUE(state.Entries().empty());
  EXPECT_TRUE(state.TextureSnapshot().empty());
  EXPECT_TRUE(state.Colors().empty());
  EXPECT_EQ(state.Effects().size(), 1u);
  // The next request loads its parts again.
  sink.calls.clear();
  ASSERT_EQ(state.ApplyModels(models, sink), 0u);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"model 1 'p'"}));
}

// Retired parts are what the frames draw until they are released; requests
// meanwhile start from nothing, and a second Retire before the release
// drops what was asked for in between.
TEST(RequestState, RetiredPartsAreDrawnUntilReleasedWhileRequestsStartAfresh) {
  AvatarRequestState state;
  RecordingSink sink;
  auto colors = [&] {
    std::vector<std::string> types;
    for (const auto& [type, color] : state.Colors()) types.push_back(type);
    return types;
  };
  auto colorOf = [](const char* type) {
    ColorRequest color;
    color.type = type;
    return std::vector<ColorRequest>{color};
  };
  std::vector<HumanJson> models = {Entry("1", "a", "0", "p"), Entry("2", "b", "1", "/no/such.png")};
  ASSERT_EQ(state.ApplyModels(models, sink), 0u);
  const auto texture = std::make_shared<HumanJsonTexture>();
  state.StoreTexture("2", texture);
  state.UpdateColors(true, true, colorOf("9"));

  state.Retire();
  EXPECT_TRUE(state.Entries().empty());
  EXPECT_EQ(colors(), (std::vector<std::string>{"9"}));
  // A decode queued before still reaches its entry among the retired parts.
  state.DecodeTexture(models[1], texture);
  EXPECT_TRUE(texture->ready.load());
  EXPECT_EQ(state.Textures().count("2"), 1u);
  // The same request is compared with nothing and applies every part.
  sink.calls.clear();
  ASSERT_EQ(state.ApplyModels(models, sink), 0u);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"model 1 'p'", "texture 2 '/no/such.png'"}));
  state.UpdateColors(true, true, colorOf("8"));
  EXPECT_EQ(colors(), (std::vector<std::string>{"9"}));

  state.Retire();
  EXPECT_TRUE(state.Entries().empty());
  EXPECT_EQ(colors(), (std::vector<std::string>{"9"}));
  state.UpdateColors(true, true, colorOf("7"));
  state.ReleaseRetired();
  EXPECT_EQ(colors(), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(state.Textures().empty());
  EXPECT_TRUE(state.Entries().empty());
}

}  // namespace
}  // namespace brx
