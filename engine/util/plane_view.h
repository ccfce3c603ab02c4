#pragma once

#include <cstddef>
#include <cstdint>

namespace brx {

// Plane arrangements a PlaneView can describe. For a view of width w, height
// h and plane-0 stride s over memory d (h/2 and s/2 round down):
enum PlaneLayout : uint32_t {
  PLANE_LAYOUT_RGBA = 4,       // (d, s): packed RGBA pixels
  PLANE_LAYOUT_AYUV_I420 = 7,  // A (d, s), Y (d+s*h, s), U (d+2*s*h, s/2), V (U+(h/2)*(s/2), s/2)
  PLANE_LAYOUT_YUVA_I420 = 8,  // Y (d, s), U (d+s*h, s/2), V (U+(h/2)*(s/2), s/2), A (V+(h/2)*(s/2), s)
  PLANE_LAYOUT_NV12 = 9,       // Y (d, s), interleaved chroma (d+s*h, s)
  PLANE_LAYOUT_I420 = 10,      // Y (d, s), U (d+s*h, s/2), V (U+(h/2)*(s/2), s/2)
  PLANE_LAYOUT_PLANAR3 = 11,   // (d, s), (d+s*h, s), (d+2*s*h, s)
  PLANE_LAYOUT_I420_ALT = 12,  // same planes as PLANE_LAYOUT_I420
};
// Any other code describes a single plane (d, s).

// The host reads this record directly through the exported renderer
// interface, so its byte layout is frozen: 80 bytes, 64-bit pointers.
// Planes a layout does not use have a null pointer and stride 0; the
// reserved words are always zero.
struct PlaneView {
  uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t strides[4] = {0, 0, 0, 0};
  uint64_t reserved0 = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved1 = 0;
  uint32_t layout = 0;
  uint64_t reserved2 = 0;
};

static_assert(sizeof(void*) == 8, "the host record assumes 64-bit pointers");
static_assert(sizeof(PlaneView) == 80);
static_assert(offsetof(PlaneView, planes) == 0);
static_assert(offsetof(PlaneView, strides) == 32);
static_assert(offsetof(PlaneView, reserved0) == 48);
static_assert(offsetof(PlaneView, width) == 56);
static_assert(offsetof(PlaneView, height) == 60);
static_assert(offsetof(PlaneView, reserved1) == 64);
static_assert(offsetof(PlaneView, layout) == 68);
static_assert(offsetof(PlaneView, reserved2) == 72);

}  // namespace brx
