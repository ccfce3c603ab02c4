// test-links: brx brx_sample_common
// The avatar renderer's own frame as a host runs it through libbrx.so:
// CreateSimpleRenderer, Init, LoadModel of the generated full-body avatar
// (samples/common/sample_avatar.h: four meshes, about 13k vertices, 69 morph
// targets, 65 joints, twelve 1024 x 1024 textures), then per frame
// SetTrackingData with all 52 ARKit channels, the head and spine pose and the
// eyes moving, Render and GetOutputBuffer; alpha plus I420 (live mode) and
// RGBA (thumbnail mode), at 1280 x 720 and 640 x 360.
//
// Time per iteration is one frame, wall clock; the CPU column is the whole
// process's (all threads, the driver's too). Counters:
//   cpu_ms          the same process CPU time per frame, from getrusage
//   first_frame_ms  from Init until the first Render that answers 0 (loading,
//                   GPU uploads, shader and pipeline builds)
//   faults          minor page faults per frame
//   rss_mb          resident memory after 1000 frames (BRX_AVATAR_BENCH_RSS_FRAMES),
//                   or when it passed kRssLimitMb first; rss_frames says how
//                   many frames ran
//   rss_growth_mb   resident memory gained from the end of the timed frames
//                   to that point
//   allocs          operator new calls per timed frame (every thread's)
// The timed loop runs a fixed number of frames (BRX_AVATAR_BENCH_FRAMES,
// default 200), so the slow model setup runs once per repetition.
//
// BRX_AVATAR_BENCH_VERTEX_PATHS=gpu,cpu registers every case once per listed
// vertex path (suffix /gpu or /cpu; the renderer is initialised with
// BRX_VERTEX_PATH set to it), to compare the two in one run, for example
// with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_usage.h"
#include "engine/wrapper/brx_simple_renderer.h"
#include "samples/common/sample_avatar.h"
#include "tests/support/allocation_hook.h"
#include "tests/support/scratch_dir.h"
#include "tests/wrapper/host_test_util.h"

namespace {

using brx::ISimpleRenderer;

constexpr double kRssLimitMb = 3072.0;
constexpr uint32_t kBlendshapeModeArkit = 1;

uint32_t EnvOr(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Written once per process into a folder that goes when the process ends.
const std::string& AvatarPath() {
  static const brx::test_support::ScratchDir dir("brx_avatar_bench_");
  static const std::string path = [] {
    const std::string p = dir.File("avatar.glb");
    brx::sample::WriteAvatar(p);
    return p;
  }();
  return path;
}

using brx::bench::ProcessUsage;
using brx::bench::ResidentMb;
using brx::bench::Usage;

// The engine reads BRX_VERTEX_PATH when the renderer initialises; an empty
// path leaves the environment as the process has it.
class VertexPathScope {
 public:
  explicit VertexPathScope(const std::string& path) : set_(!path.empty()) {
    if (!set_) return;
    const char* old = std::getenv("BRX_VERTEX_PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("BRX_VERTEX_PATH", path.c_str(), 1);
  }
  ~VertexPathScope() {
    if (!set_) return;
    if (had_) {
      setenv("BRX_VERTEX_PATH", old_.c_str(), 1);
    } else {
      unsetenv("BRX_VERTEX_PATH");
    }
  }

 private:
  bool set_;
  bool had_ = false;
  std::string old_;
};

void AvatarFrame(benchmark::State& state, uint32_t w, uint32_t h, bool rgba, const std::string& vertexPath) {
  const auto frames = static_cast<uint32_t>(state.max_iterations);
  const std::string model = AvatarPath();  // written once per process, outside the first frame's time
  static const uint32_t rssFrames = EnvOr("BRX_AVATAR_BENCH_RSS_FRAMES", 1000);
  std::unique_ptr<VertexPathScope> pathScope = std::make_unique<VertexPathScope>(vertexPath);
  ISimpleRenderer* renderer = CreateSimpleRenderer(0);
  if (!renderer) {
    state.SkipWithError("CreateSimpleRenderer gave null");
    return;
  }
  ISimpleRenderer::TrackingData data;
  std::memset(&data, 0, sizeof(data));
  brxtest::MovingTracking(data, 0);

  const auto start = std::chrono::steady_clock::now();
  renderer->Init({w, h, nullptr});
  renderer->SetBlendshapeMode(kBlendshapeModeArkit);
  renderer->SetThumbnailMode(rgba ? 1 : 0);
  renderer->LoadModel("0", model.c_str());
  renderer->SetTrackingData(&data);
  uint32_t code = 0;
  const auto deadline = start + std::chrono::minutes(5);
  while ((code = renderer->Render(0)) != 0) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double firstFrameMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  pathScope.reset();  // the context has read it
  if (code != 0) {
    char text[1024];
    const std::string message = BRXGetErrorString(code, text) >= 0 ? text : "the first frame failed";
    DestroySimpleRenderer(&renderer);
    state.SkipWithError(message.c_str());
    return;
  }

  brx::PlaneView view;
  uint32_t x = 0, y = 0;
  uint32_t n = 1;
  const Usage before = ProcessUsage();
  brx::test_support::StartCountingAllocations();
  for (auto _ : state) {
    brxtest::MovingTracking(data, n++);
    renderer->SetTrackingData(&data);
    code = renderer->Render(0);
    if (code == 0) code = renderer->GetOutputBuffer(&view, &x, &y);
    if (code != 0) {
      state.SkipWithError("a frame failed");
      break;
    }
  }
  const uint64_t allocations = brx::test_support::StopCountingAllocations();
  const Usage after = ProcessUsage();

  // Untimed: on to rssFrames frames for the memory figure, stopping early
  // when memory runs away.
  const double rssTimed = ResidentMb();
  double rss = rssTimed;
  while (code == 0 && n < rssFrames && rss < kRssLimitMb) {
    brxtest::MovingTracking(data, n++);
    renderer->SetTrackingData(&data);
    code = renderer->Render(0);
    if (n % 50 == 0) rss = ResidentMb();
  }
  rss = ResidentMb();
  DestroySimpleRenderer(&renderer);

  const double iterations = static_cast<double>(frames);
  state.counters["cpu_ms"] = (after.cpuMs - before.cpuMs) / iterations;
  state.counters["faults"] = static_cast<double>(after.minorFaults - before.minorFaults) / iterations;
  state.counters["first_frame_ms"] = firstFrameMs;
  state.counters["rss_mb"] = rss;
  state.counters["rss_growth_mb"] = rss - rssTimed;
  state.counters["rss_frames"] = n;
  state.counters["allocs"] = static_cast<double>(allocations) / iterations;
}

const bool kRegistered = [] {
  const uint32_t frames = EnvOr("BRX_AVATAR_BENCH_FRAMES", 200);
  const uint32_t sizes[][2] = {{1280, 720}, {640, 360}};
  std::vector<std::string> paths;
  if (const char* list = std::getenv("BRX_AVATAR_BENCH_VERTEX_PATHS")) {
    for (const char* name : {"gpu", "cpu"}) {
      if (std::strstr(list, name)) paths.emplace_back(name);
    }
  }
  if (paths.empty()) paths.emplace_back();
  for (const auto& s : sizes) {
    for (bool rgba : {false, true}) {
      for (const std::string& path : paths) {
        const std::string name = std::string("AvatarFrame/") + std::to_string(s[0]) + "x" + std::to_string(s[1]) +
                                 (rgba ? "/RGBA" : "/AYUV420") + (path.empty() ? "" : "/" + path);
        benchmark::RegisterBenchmark(name.c_str(), AvatarFrame, s[0], s[1], rgba, path)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Iterations(frames);
      }
    }
  }
  return true;
}();

}  // namespace
