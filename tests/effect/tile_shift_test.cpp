// Where TileShift puts a frame: the work of dense spots estimated per cell,
// and the shift that leaves the least of it in one tile.

#include "engine/effect/tile_shift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brx {
namespace {

// `n` x `n` points of equal work spread over the square [x0, x0 + side) x
// [y0, y0 + side), each at the middle of its share of the square.
void AddSquare(TileShift& shift, double x0, double y0, double side, int n, float work) {
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) shift.Add(x0 + (i + 0.5) * side / n, y0 + (j + 0.5) * side / n, work);
  }
}

TEST(TileShift, MovesADenseSpotOntoTheCornerOfFourTiles) {
  struct Case {
    const char* what;
    double x0, y0;              // the dense square's corner in the frame
    uint32_t originX, originY;  // the frame's corner in the targets
    uint32_t maxX, maxY;
    TileShift::Shift expected;
    double busiestShare;  // of the square's work, in the busiest tile after the shift
  };
  // The square is 32 pixels wide; a tile 64.
  const Case cases[] = {
      {"inside one tile: its middle (80, 80) goes to (128, 128)", 64, 64, 0, 0, 63, 63, {48, 48}, 0.25},
      {"already on a corner", 112, 112, 0, 0, 63, 63, {0, 0}, 0.25},
      {"on a column border, inside a row of tiles", 112, 72, 0, 0, 63, 63, {0, 40}, 0.25},
      {"the frame's corner counts", 64, 64, 16, 8, 63, 63, {32, 40}, 0.25},
      {"room to the right only", 64, 64, 0, 0, 63, 0, {48, 0}, 0.5},
      {"less room than the best move (24, 24)", 88, 88, 0, 0, 20, 20, {16, 16}, 0.75 * 0.75},
      {"no room", 64, 64, 0, 0, 7, 7, {0, 0}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TileShift shift;
    shift.Begin(256, 192);
    AddSquare(shift, c.x0, c.y0, 32, 16, 1.0f);
    const TileShift::Shift s = shift.Choose(64, c.maxX, c.maxY, c.originX, c.originY, {});
    EXPECT_EQ(s.x, c.expected.x);
    EXPECT_EQ(s.y, c.expected.y);
    EXPECT_NEAR(shift.BusiestTile(64, c.originX, c.originY, s), c.busiestShare * 256, 1e-6);
  }
}

TEST(TileShift, WorkOutsideTheFrameOrNotFiniteCountsForNothing) {
  TileShift shift;
  shift.Begin(128, 64);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& p : {std::pair{-0.5, 10.0}, {10.0, -0.5}, {128.0, 10.0}, {10.0, 64.0}, {nan, 10.0}, {10.0, inf}}) {
    shift.Add(p.first, p.second, 100.0f);
  }
  EXPECT_EQ(shift.BusiestTile(64, 0, 0, {}), 0.0);
  // Nothing to spread: the frame stays where it is.
  EXPECT_EQ(shift.Choose(64, 56, 56, 0, 0, {24, 24}), TileShift::Shift{});
  shift.Add(127.9, 63.9, 2.0f);
  EXPECT_EQ(shift.BusiestTile(64, 0, 0, {}), 2.0);
}

TEST(TileShift, KeepsTheLastShiftUntilAnotherIsATenthBetter) {
  // Work 10 at (4, 4) and `near` at (36, 4): moved right by 8 to 24 both are
  // in the first tile; by 32 to 56 they are in two.
  struct Case {
    float near;
    TileShift::Shift previous, expected;
  };
  const Case cases[] = {
      {0.5f, {}, {0, 0}},        // nothing before: the best, 10 against 10.5, is not a tenth better either
      {0.5f, {8, 0}, {8, 0}},    // 10.5 kept
      {2.0f, {8, 0}, {32, 0}},   // 12: 10 is more than a tenth less
      {2.0f, {40, 0}, {40, 0}},  // as good as the best
      {2.0f, {64, 0}, {32, 0}},  // no longer within the room
      {2.0f, {12, 0}, {32, 0}},  // not a whole cell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.near << " after " << c.previous.x);
    TileShift shift;
    shift.Begin(128, 128);
    shift.Add(4, 4, 10.0f);
    shift.Add(36, 4, c.near);
    const TileShift::Shift s = shift.Choose(64, 56, 0, 0, 0, c.previous);
    EXPECT_EQ(s.x, c.expected.x);
    EXPECT_EQ(s.y, c.expected.y);
  }
}

}  // namespace
}  // namespace brx
