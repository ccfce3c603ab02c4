#pragma once

#include <cstdint>
#include <vector>

namespace brx {

// Where a frame goes inside targets larger than itself, for a rasteriser
// that bins a pass into square screen tiles and rasterises each tile on one
// thread: a tile holding the dense part of a model (a face of thousands of
// tiny triangles) keeps its thread busy long after the others are done.
// Moved by whole cells of kStep pixels, the frame's dense parts can be made
// to straddle tile borders, so that several threads share them.
//
// The work of a frame is estimated from points of what it draws, each
// standing for a share of the triangles, counted per cell of the frame.
class TileShift {
 public:
  static constexpr uint32_t kStep = 8;  // pixels; a cell's side

  struct Shift {
    uint32_t x = 0;
    uint32_t y = 0;
    bool operator==(const Shift&) const = default;
  };

  // Starts the estimate of a width x height frame. Storage is kept for the
  // next frame of the same size.
  void Begin(uint32_t width, uint32_t height);
  // Adds `work` at (x, y), in pixels of the frame; a point outside it (or
  // not finite) adds nothing.
  void Add(double x, double y, float work);
  // The shift, at most maxX and maxY and both multiples of kStep, that
  // leaves the least work in the busiest tile of `tile` pixels, for a frame
  // whose top left pixel lies at (originX, originY) of the targets before
  // the shift. `previous` is kept unless another shift takes a tenth or
  // more off its busiest tile; of equal shifts the smallest is taken.
  Shift Choose(uint32_t tile, uint32_t maxX, uint32_t maxY, uint32_t originX, uint32_t originY, Shift previous);
  // The work in the busiest tile under `shift` (the estimate as it stands).
  double BusiestTile(uint32_t tile, uint32_t originX, uint32_t originY, Shift shift);

 private:
  // Work in the cells [x0, x1) x [y0, y1), from the sums.
  double Sum(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const;

  uint32_t cellsX_ = 0;
  uint32_t cellsY_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<float> cells_;
  // Sums over the cells above and to the left, (cellsX_ + 1) per row.
  std::vector<double> sums_;
  bool summed_ = false;
};

}  // namespace brx
