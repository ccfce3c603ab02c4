#pragma once

// What tests that drive the renderer as a host share: waiting for the
// worker, a tracking record at rest, and the process's resident size.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/wrapper/brx_simple_renderer.h"

namespace brxtest {

// False when the renderer is still busy after `seconds`.
inline bool WaitIdle(brx::ISimpleRenderer* r, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!r->IsIdle()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Identity eye, camera and pose matrices, every weight 0.
inline brx::ISimpleRenderer::TrackingData RestTracking(int32_t weightCount) {
  brx::ISimpleRenderer::TrackingData d;
  std::memset(&d, 0, sizeof(d));
  for (float* m : {d.eyeMatrix, d.cameraViewMatrix, d.neckPoseMatrix, d.spinePoseMatrix}) {
    for (int i = 0; i < 16; i += 5) m[i] = 1.0f;
  }
  d.weightCount = weightCount;
  return d;
}

inline int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace brxtest
