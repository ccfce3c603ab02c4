// test-links: brx_config

#include "engine/wrapper/config/channel_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace brx {
namespace {

// Pins three channel name lists by size, order and exact position, so that moving, renaming or
// dropping a covered name fails a test. The first test checks each list as a whole, the second
// compares the two face lists slot by slot, and the last looks up chosen names in all three.
// Lookups go through a linear, case-sensitive search that gives the index of the first match, or
// -1 when the name is absent.
int Find(const std::vector<std::string>& list, const std::string& name) {
  const auto it = std::find(list.begin(), list.end(), name);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TEST(ChannelNamesTest, SizesAndOrder) {
  // Sizes are asserted first because the iterator offsets of 52 below would run past the end of a
  // shorter list.
  ASSERT_EQ(ArkitChannelNames.size(), 52u);
  ASSERT_EQ(FaceChannelNames.size(), 66u);
  ASSERT_EQ(AnimationChannelNames.size(), 10u);
  EXPECT_TRUE(std::is_sorted(ArkitChannelNames.begin(), ArkitChannelNames.end()));
  // Sorting alone would let equal neighbours through; the set size rules out duplicates.
  EXPECT_EQ(std::set<std::string>(ArkitChannelNames.begin(), ArkitChannelNames.end()).size(), 52u);
  // The face list holds the same 52 names, then the 14 visemes.
  EXPECT_EQ(std::set<std::string>(FaceChannelNames.begin(), FaceChannelNames.begin() + 52),
            std::set<std::string>(ArkitChannelNames.begin(), ArkitChannelNames.end()));
  const std::vector<std::string> visemes = {"pp", "ff", "th", "dd", "kk", "ch", "ss",
                                            "nn", "rr", "aa", "e",  "i",  "o",  "u"};
  EXPECT_EQ(std::vector<std::string>(FaceChannelNames.begin() + 52, FaceChannelNames.end()), visemes);
}

TEST(ChannelNamesTest, TheFaceListsDifferOnlyIn33To38) {
  for (size_t i = 0; i < 52; ++i) {
    SCOPED_TRACE(i);
    if (i >= 33 && i <= 38) continue;
    EXPECT_EQ(ArkitChannelNames[i], FaceChannelNames[i]);
  }
  // The end offset 39 is exclusive, so this covers slots 33 to 38.
  EXPECT_EQ(std::vector<std::string>(ArkitChannelNames.begin() + 33, ArkitChannelNames.begin() + 39),
            (std::vector<std::string>{"mouthLowerDown_L", "mouthLowerDown_R", "mouthPress_L", "mouthPress_R",
                                      "mouthPucker", "mouthRight"}));
  // Here mouthRight leads the run instead of closing it, which pushes the other five names up by
  // one: mouthPucker goes from 37 to 38.
  EXPECT_EQ(std::vector<std::string>(FaceChannelNames.begin() + 33, FaceChannelNames.begin() + 39),
            (std::vector<std::string>{"mouthRight", "mouthLowerDown_L", "mouthLowerDown_R", "mouthPress_L",
                                      "mouthPress_R", "mouthPucker"}));
}

TEST(ChannelNamesTest, Lookups) {
  struct Case {
    const char* name;
    int face, arkit, animation;
  };
  // Indices 32 and 39 sit just outside the reordered run, and 52 and 65 are the first and last
  // visemes.
  const Case cases[] = {
      {"browDown_L", 0, 0, -1},
      {"mouthLeft", 32, 32, -1},
      {"mouthRight", 33, 38, -1},
      {"mouthPucker", 38, 37, -1},
      {"mouthRollLower", 39, 39, -1},
      {"tongueOut", 51, 51, -1},
      {"pp", 52, -1, -1},
      {"aa", 61, -1, -1},
      {"u", 65, -1, -1},
      {"MouthLeft", -1, -1, -1},
      {"randomAnimation0", -1, -1, 0},
      {"randomAnimation4", -1, -1, 4},
      {"triggerAnimation0", -1, -1, 5},
      {"triggerAnimation4", -1, -1, 9},
      {"", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Find(FaceChannelNames, c.name), c.face);
    EXPECT_EQ(Find(ArkitChannelNames, c.name), c.arkit);
    EXPECT_EQ(Find(AnimationChannelNames, c.name), c.animation);
  }
}

}  // namespace
}  // namespace brx
