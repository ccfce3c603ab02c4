// test-links: brx_sample_common
// Memory and CPU cost of steady-state frames of a model with many meshes,
// in both light modes: 200 frames after a warm-up, reporting how much the
// resident set grew over them (it stays flat when nothing is built or kept
// per draw), page faults and process CPU time (all threads, the driver's
// included) per frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/process_usage.h"
#include "samples/common/glb_writer.h"
#include "samples/common/model_frame.h"
#include "tests/support/scratch_dir.h"

namespace {

using brx::sample::ModelFrame;

constexpr int kMeshes = 40;
constexpr int kFrames = 200;
constexpr int kWarmUp = 10;

// kMeshes quads in a grid, each its own mesh and node (so each is its own
// draw), sharing one buffer of positions, normals and indices.
std::string ManyMeshGltf() {
  brx::sample::GltfBuilder data;
  data.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, "VEC3", ",\"min\":[0,0,0],\"max\":[1,1,0]");  // 0 positions
  data.Floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");                                      // 1 normals
  data.Add(std::vector<uint16_t>{0, 1, 2, 2, 1, 3}, brx::gltf::kUnsignedShort, 6, "SCALAR");      // 2 indices
  std::string nodes, meshes, sceneNodes;
  for (int i = 0; i < kMeshes; ++i) {
    const char* sep = i ? "," : "";
    char node[160];
    std::snprintf(node, sizeof node, "%s{\"mesh\":%d,\"translation\":[%d,%d,0]}", sep, i, (i % 8) * 2, (i / 8) * 2);
    nodes += node;
    meshes += std::string(sep) +
              "{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1},\"indices\":2,\"material\":0}]}";
    sceneNodes += std::string(sep) + std::to_string(i);
  }
  return data.Gltf("\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[" + sceneNodes +
                   "]}],\"nodes\":[" + nodes + "],\"meshes\":[" + meshes +
                   "],\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.8,0.5,0.3,1]}}]");
}

// Written once per process into a folder that goes when the process ends.
const std::string& ModelPath() {
  static const brx::test_support::ScratchDir dir("brx_frame_memory_bench_");
  static const std::string path = dir.Write("many_meshes.gltf", ManyMeshGltf());
  return path;
}

void ManyMeshFrames(benchmark::State& state, uint32_t lightMode) {
  ModelFrame frame;
  brx::sample::FrameOptions options;
  options.width = 640;
  options.height = 360;
  options.lightMode = lightMode;
  if (frame.Init(options) != 0 || frame.Load(ModelPath()) != 0) {
    state.SkipWithError(frame.LastError().c_str());
    return;
  }
  for (int i = 0; i < kWarmUp; ++i) {
    if (frame.RenderFrame(false, true) != 0) {
      state.SkipWithError(frame.LastError().c_str());
      return;
    }
  }
  const double rssBefore = brx::bench::ResidentMb();
  const brx::bench::Usage before = brx::bench::ProcessUsage();
  for (auto _ : state) {
    if (frame.RenderFrame(false, true) != 0) {
      state.SkipWithError(frame.LastError().c_str());
      return;
    }
  }
  const brx::bench::Usage after = brx::bench::ProcessUsage();
  const double frames = static_cast<double>(state.iterations());
  state.counters["rss_growth_MiB"] = brx::bench::ResidentMb() - rssBefore;
  state.counters["faults_per_frame"] = static_cast<double>(after.minorFaults - before.minorFaults) / frames;
  state.counters["cpu_ms_per_frame"] = (after.cpuMs - before.cpuMs) / frames;
}

const bool kRegistered = [] {
  for (uint32_t mode : {0u, 1u}) {
    const std::string name = "ManyMeshFrames/" + std::to_string(kMeshes) + "meshes/lightMode" + std::to_string(mode);
    benchmark::RegisterBenchmark(name.c_str(), ManyMeshFrames, mode)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(kFrames);
  }
  return true;
}();

}  // namespace
