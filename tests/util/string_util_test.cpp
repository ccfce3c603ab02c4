/*
 * Checks three small helpers: in-place substring replacement, the exposure factor, and the clock a
 * timer reads when constructed.
 */
#include "engine/util/string_util.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/util/exposure.h"
#include "engine/util/timer.h"

namespace brx {
namespace {

// Replacing "a" with "aa" would never finish if inserted text were searched again.
TEST(ReplaceAllTest, InsertedTextIsNeverSearchedAgain) {
  struct Case {
    std::string s, from, to, expected;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"[[position]] x [[position]]", "[[position]]", "[[position, invariant]]",
       "[[position, invariant]] x [[position, invariant]]"},
      {"abcabc", "abc", "", ""},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"aaaa", "aa", "b", "bb"},
      {"xyz", "q", "r", "xyz"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.from);
    // Edits c.s in place, hence the non-const loop reference; the trace already holds the original
    // text.
    ReplaceAll(c.s, c.from, c.to);
    EXPECT_EQ(c.s, c.expected);
  }
}

TEST(ExposureTest, FollowsThePhotographicFormula) {
  EXPECT_FLOAT_EQ(ComputeExposure(1.0f, 1.0f, 100.0f), 1.0f / 1.2f);
  // 16 squared x 125 x 1.2 = 38400.
  EXPECT_FLOAT_EQ(ComputeExposure(16.0f, 1.0f / 125.0f, 100.0f), 1.0f / 38400.0f);
  // 2 squared / 0.5 = 8; doubling the third argument from 100 halves it.
  EXPECT_FLOAT_EQ(ComputeExposure(2.0f, 0.5f, 200.0f), 1.0f / (8.0f * 0.5f * 1.2f));
}

TEST(TimerTest, ClockIsMonotonicAndTimerStartsNow) {
  const double before = NowSeconds();
  Timer timer;
  const double after = NowSeconds();
  // Equality is allowed because successive readings can share a clock tick.
  EXPECT_LE(before, timer.start);
  EXPECT_LE(timer.start, after);
  EXPECT_GT(before, 0.0);
}

}  // namespace
}  // namespace brx
