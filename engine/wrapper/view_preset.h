#pragma once

#include "engine/math/transform.h"

namespace brx {

// One camera transition between view transforms (the camera node's local
// matrix is the inverse of a view transform's matrix).
struct ViewPreset {
  Transform base;     // where the camera rests while no transition runs
  Transform start;    // where the running transition began
  Transform target;   // where the running transition goes
  Transform current;  // the view used for this frame
  // Below -0.001: idle (the camera follows base); from 0 a transition runs;
  // 0.999 and above: finished, holding target.
  float progress = -1.0f;
  float step = 0.05f;  // added to progress per frame: 0.05 moves over 20 frames
};

}  // namespace brx
