#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace dt_test {

// Points and triangles of a (cols x rows)-vertex grid in the z = 0 plane with
// spacing h; vertex (c, r) is r * cols + c, two counter-clockwise triangles
// per cell.
struct Grid {
  Eigen::VectorXf points;
  std::vector<uint32_t> triangles;
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint32_t At(uint32_t c, uint32_t r) const { return r * cols + c; }
};

inline Grid MakeGrid(uint32_t cols, uint32_t rows, float h = 1.0f) {
  Grid g;
  g.cols = cols;
  g.rows = rows;
  g.points.resize(3 * Eigen::Index(cols) * rows);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const Eigen::Index i = g.At(c, r);
      g.points.segment<3>(3 * i) = Eigen::Vector3f(float(c) * h, float(r) * h, 0.0f);
    }
  }
  for (uint32_t r = 0; r + 1 < rows; ++r) {
    for (uint32_t c = 0; c + 1 < cols; ++c) {
      const uint32_t a = g.At(c, r), b = g.At(c + 1, r), d = g.At(c, r + 1), e = g.At(c + 1, r + 1);
      g.triangles.insert(g.triangles.end(), {a, b, e, a, e, d});
    }
  }
  return g;
}

// A smooth bump of height `height` over the grid's middle, along z.
inline Eigen::VectorXf WithBump(const Grid& g, float height) {
  Eigen::VectorXf p = g.points;
  const float cx = 0.5f * float(g.cols - 1), cy = 0.5f * float(g.rows - 1);
  const float sigma2 = 0.25f * cx * cx + 1e-3f;
  for (Eigen::Index i = 0; i < p.size() / 3; ++i) {
    const float dx = p[3 * i] - cx, dy = p[3 * i + 1] - cy;
    p[3 * i + 2] += height * std::exp(-(dx * dx + dy * dy) / sigma2);
  }
  return p;
}

inline Eigen::MatrixXf AsRows(const Eigen::VectorXf& points) {
  Eigen::MatrixXf m(points.size() / 3, 3);
  for (Eigen::Index i = 0; i < m.rows(); ++i) m.row(i) = points.segment<3>(3 * i).transpose();
  return m;
}

}  // namespace dt_test
