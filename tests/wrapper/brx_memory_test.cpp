// test-labels: gpu
// test-links: brx_sample_common
//
// What a renderer leaves in the host's process once it is destroyed: the
// memory it used goes back to the system. The first renderer of a process
// also brings in the Vulkan instance and driver, which stay for the life of
// the process, so the comparison is made on the second one.

#include "engine/wrapper/brx_exports.cpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "samples/common/sample_avatar.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/sanitized.h"
#include "tests/wrapper/host_test_util.h"

namespace {

using brx::ISimpleRenderer;

using brxtest::ResidentBytes;
using brxtest::WaitIdle;

double MiB(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// One renderer's life: the avatar loaded at 320 x 240, a few frames.
// False when there is no usable GPU device; `live` receives the resident
// size with the model drawn.
bool RunOnce(const std::string& model, int64_t* live) {
  ISimpleRenderer* r = CreateSimpleRenderer(0);
  EXPECT_NE(r, nullptr);
  if (!r) return false;
  EXPECT_EQ(r->Init({320, 240, nullptr}), 0u);
  EXPECT_TRUE(WaitIdle(r));
  bool usable = r->Render(0) == brx::kErrRenderNoModel;
  if (usable) {
    EXPECT_EQ(r->LoadModel("0", model.c_str()), 0u);
    EXPECT_TRUE(WaitIdle(r));
    const ISimpleRenderer::TrackingData d = brxtest::RestTracking(0);
    r->SetTrackingData(&d);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r->Render(0), 0u);
  }
  *live = ResidentBytes();
  DestroySimpleRenderer(&r);
  EXPECT_EQ(r, nullptr);
  return usable;
}

TEST(RendererMemory, DestroyReturnsTheRenderersMemory) {
  const std::string model =
      (std::filesystem::temp_directory_path() / ("brx_memory_" + std::to_string(::getpid()) + ".glb")).string();
  ASSERT_TRUE(brx::sample::WriteAvatar(model, {13000, 256}));

  const int64_t start = ResidentBytes();
  int64_t live = 0;
  const bool usable = RunOnce(model, &live);
  const int64_t afterFirst = ResidentBytes();
  if (!usable) {
    std::filesystem::remove(model);
    BRX_GPU_UNAVAILABLE("no usable GPU device");
  }
  [[maybe_unused]] const int64_t beforeSecond = ResidentBytes();  // not checked under sanitizers
  RunOnce(model, &live);
  const int64_t afterSecond = ResidentBytes();
  std::filesystem::remove(model);

  std::printf(
      "resident: %.1f MiB before the first renderer, %.1f MiB after it (instance and driver stay); "
      "%.1f MiB with the second drawing, %.1f MiB after it\n",
      MiB(start), MiB(afterFirst), MiB(live), MiB(afterSecond));
#ifndef BRX_MEMORY_SANITIZED
  // Most of what the second renderer held (model, textures, targets,
  // pipelines) is gone from the process once it is destroyed.
  EXPECT_LE(afterSecond, live - (live - beforeSecond) / 2)
      << MiB(beforeSecond) << " MiB before, " << MiB(live) << " MiB drawing, " << MiB(afterSecond) << " MiB after";
#endif
}

}  // namespace
