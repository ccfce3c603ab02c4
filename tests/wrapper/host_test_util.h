#pragma once

// What tests that drive the renderer as a host share: waiting for the
// worker, a tracking record at rest, and the process's resident size.

#include <unistd.h>

#include <chrono>
#include <cmath>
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

// Row-major rotation for row vectors into `m`: R = Rz(roll) * Rx(pitch) * Ry(yaw).
inline void SetRotation(float* m, float yaw, float pitch, float roll) {
  const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const float cr = std::cos(roll), sr = std::sin(roll);
  const float rz[9] = {cr, sr, 0, -sr, cr, 0, 0, 0, 1};
  const float rx[9] = {1, 0, 0, 0, cp, sp, 0, -sp, cp};
  const float ry[9] = {cy, 0, -sy, 0, 1, 0, sy, 0, cy};
  float a[9], r[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      a[i * 3 + j] = 0;
      for (int k = 0; k < 3; ++k) a[i * 3 + j] += rz[i * 3 + k] * rx[k * 3 + j];
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i * 3 + j] = 0;
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * ry[k * 3 + j];
    }
  }
  std::memset(m, 0, 16 * sizeof(float));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i * 4 + j] = r[i * 3 + j];
  }
  m[15] = 1.0f;
}

// Tracking data of frame `n` of a live session: each of the 52 ARKit
// channels on its own slow wave, the head nodding and turning, the chest
// following a little, the eyes looking about, and the first animation
// channel asked to play.
inline void MovingTracking(brx::ISimpleRenderer::TrackingData& d, uint32_t n) {
  constexpr uint32_t kArkitChannels = 52;
  const float t = static_cast<float>(n) / 30.0f;
  for (uint32_t c = 0; c < kArkitChannels; ++c) {
    const auto channel = static_cast<float>(c);
    d.weights[c] = 0.5f + 0.5f * std::sin(t * (0.7f + 0.13f * channel) + 0.9f * channel);
  }
  d.weightCount = static_cast<int32_t>(kArkitChannels);
  SetRotation(d.neckPoseMatrix, 0.35f * std::sin(t * 0.8f), 0.2f * std::sin(t * 1.3f), 0.1f * std::sin(t * 0.5f));
  SetRotation(d.spinePoseMatrix, 0.1f * std::sin(t * 0.8f + 0.5f), 0.05f * std::sin(t * 1.1f), 0.0f);
  SetRotation(d.eyeMatrix, 0.3f * std::sin(t * 2.1f), 0.15f * std::sin(t * 1.7f), 0.0f);
  SetRotation(d.cameraViewMatrix, 0, 0, 0);
  d.animationCommands[0] = 1;
}

inline int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace brxtest
