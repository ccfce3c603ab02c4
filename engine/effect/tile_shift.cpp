/*
 * Gathers points of work into a grid of cells, then picks the frame offset whose busiest screen
 * tile has the least to do. The grid is turned into running sums when a tile is first queried, so
 * each candidate shift costs a few lookups per tile. Begin sizes the grid and has to come first;
 * adding a point marks the sums stale, and the next query rebuilds them.
 */
#include "engine/effect/tile_shift.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace brx {
namespace {

// The least k with k * d >= n, for d > 0.
int64_t CeilDiv(int64_t n, int64_t d) { return n >= 0 ? (n + d - 1) / d : -((-n) / d); }

}  // namespace

void TileShift::Begin(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  cellsX_ = (width + kStep - 1) / kStep;
  cellsY_ = (height + kStep - 1) / kStep;
  // The cells are zeroed but sums_ is just sized: clearing summed_ makes BusiestTile rewrite it
  // before reading. Partial cells round up, so a width of 100 gives 13 cells.
  cells_.assign(static_cast<size_t>(cellsX_) * cellsY_, 0.0f);
  sums_.resize(static_cast<size_t>(cellsX_ + 1) * (cellsY_ + 1));
  summed_ = false;
}

void TileShift::Add(double x, double y, float work) {
  // A negated test, so that NaN, which fails each comparison, is refused before the casts to
  // size_t.
  if (!(x >= 0.0 && y >= 0.0 && x < width_ && y < height_)) return;
  const auto cx = static_cast<size_t>(x) / kStep;
  const auto cy = static_cast<size_t>(y) / kStep;
  cells_[cy * cellsX_ + cx] += work;
  summed_ = false;
}

double TileShift::Sum(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
  x0 = std::clamp<int64_t>(x0, 0, cellsX_);
  x1 = std::clamp<int64_t>(x1, 0, cellsX_);
  y0 = std::clamp<int64_t>(y0, 0, cellsY_);
  y1 = std::clamp<int64_t>(y1, 0, cellsY_);
  if (x1 <= x0 || y1 <= y0) return 0.0;
  const auto row = static_cast<int64_t>(cellsX_) + 1;
  const auto at = [&](int64_t x, int64_t y) { return sums_[static_cast<size_t>(y * row + x)]; };
  // The corner above and to the left was subtracted twice, so it is added back once.
  return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
}

double TileShift::BusiestTile(uint32_t tile, uint32_t originX, uint32_t originY, Shift shift) {
  if (tile == 0 || cellsX_ == 0 || cellsY_ == 0) return 0.0;
  if (!summed_) {
    const size_t row = static_cast<size_t>(cellsX_) + 1;
    std::fill(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(row), 0.0);
    for (size_t y = 0; y < cellsY_; ++y) {
      double line = 0.0;
      sums_[(y + 1) * row] = 0.0;
      for (size_t x = 0; x < cellsX_; ++x) {
        line += cells_[y * cellsX_ + x];
        sums_[(y + 1) * row + x + 1] = sums_[y * row + x + 1] + line;
      }
    }
    summed_ = true;
  }
  // A cell belongs to the tile its first pixel falls into.
  const int64_t t = tile, step = kStep;
  const int64_t baseX = static_cast<int64_t>(originX) + shift.x;
  const int64_t baseY = static_cast<int64_t>(originY) + shift.y;
  const int64_t firstX = baseX / t, lastX = (baseX + (cellsX_ - 1) * step) / t;
  const int64_t firstY = baseY / t, lastY = (baseY + (cellsY_ - 1) * step) / t;
  double busiest = 0.0;
  for (int64_t ty = firstY; ty <= lastY; ++ty) {
    const int64_t y0 = CeilDiv(ty * t - baseY, step), y1 = CeilDiv((ty + 1) * t - baseY, step);
    for (int64_t tx = firstX; tx <= lastX; ++tx) {
      // With 32 pixel tiles and baseX 8, tile 0 starts at CeilDiv(-8, 8) = -1, which Sum clamps to
      // 0, and ends at CeilDiv(24, 8) = 3: cells 0 to 2. Tile 1 begins at cell 3.
      const int64_t x0 = CeilDiv(tx * t - baseX, step), x1 = CeilDiv((tx + 1) * t - baseX, step);
      busiest = std::max(busiest, Sum(x0, y0, x1, y1));
    }
  }
  return busiest;
}

TileShift::Shift TileShift::Choose(uint32_t tile, uint32_t maxX, uint32_t maxY, uint32_t originX, uint32_t originY,
                                   Shift previous) {
  maxX -= maxX % kStep;
  maxY -= maxY % kStep;
  if (tile == 0 || (maxX == 0 && maxY == 0)) return {};
  Shift best;
  double least = std::numeric_limits<double>::infinity();
  for (uint32_t y = 0; y <= maxY; y += kStep) {
    for (uint32_t x = 0; x <= maxX; x += kStep) {
      const double busiest = BusiestTile(tile, originX, originY, {x, y});
      // Strictly less, so the first of equal shifts stays: the lower y, then the lower x.
      if (busiest < least) {
        least = busiest;
        best = {x, y};
      }
    }
  }
  // No work anywhere: nothing to spread.
  if (least <= 0.0) return {};
  const bool previousFits = previous.x <= maxX && previous.y <= maxY && previous.x % kStep == 0 &&
                            previous.y % kStep == 0;
  // If the previous shift scores 100, a best of 95 keeps it and a best of 85 replaces it.
  if (previousFits && !(best == previous) && least > 0.9 * BusiestTile(tile, originX, originY, previous)) {
    return previous;
  }
  return best;
}

}  // namespace brx
