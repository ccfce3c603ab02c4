#pragma once

// One entry of the shaders' LightInfo block as the tests expect it, written
// out here field by field rather than taken from the engine, so a change of
// the engine's layout shows up as a failing test.

#include <cstdint>

namespace brx::test_support {

struct LightRecord {
  float color[3];
  int32_t type;
  float direction[3];
  float falloffRadius;
  float posWorld[3];
  float intensity;
  float inOutCutoff[2];
  int32_t t1[2];
};
static_assert(sizeof(LightRecord) == 64);

}  // namespace brx::test_support
