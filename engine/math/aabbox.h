#pragma once

#include <type_traits>

#include "engine/math/vec3.h"

namespace brx {

// Axis-aligned bounding box. The default box is the zero box (it contains the
// origin), not an inverted one, so merging into it always keeps the origin.
struct AABBox {
  Vec3 min;
  Vec3 max;

  constexpr AABBox() = default;
  constexpr AABBox(const Vec3& min_, const Vec3& max_) : min(min_), max(max_) {}

  // Grows this box to cover o.
  AABBox& Merge(const AABBox& o) {
    min = Vec3Min(min, o.min);
    max = Vec3Max(max, o.max);
    return *this;
  }

  // Adds o's corners to this box's corners, component-wise: widens a box by
  // the box of a set of offsets (o.min <= 0 <= o.max).
  AABBox& operator+=(const AABBox& o) {
    min += o.min;
    max += o.max;
    return *this;
  }

  Vec3 GetCenter() const { return (min + max) * 0.5f; }
};

// Arrays of AABBox are read from and written to packed float data.
static_assert(sizeof(AABBox) == 24 && std::is_trivially_copyable_v<AABBox>);

}  // namespace brx
