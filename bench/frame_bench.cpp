// test-links: brx_sample_common
// The whole frame as the avatar renderer runs it (scene update, draw, 4x
// MSAA resolve into the sRGB target, read-back), milliseconds per frame:
// the sample head (the heaviest model shipped; its clip advances every
// frame), the effects benchmark mesh (about 50k triangles, 52 morph targets,
// 60 joints, PBR) and the heaviest public sample (RiggedSimple, skinned and
// animated), each read back as RGBA and as alpha plus I420, at 1280 x 720
// and 640 x 360.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "samples/common/glb_writer.h"
#include "samples/common/model_frame.h"
#include "tests/support/scratch_dir.h"

namespace {

using brx::sample::ModelFrame;

// Written once per process into a folder that goes when the process ends.
const std::string& HeavyMeshPath() {
  static const brx::test_support::ScratchDir dir("brx_frame_bench_");
  static const std::string path = [] {
    const std::string p = dir.File("heavy.glb");
    brx::sample::WriteFile(p, brx::sample::MakeHeavyMesh(50000, 52, 60));
    return p;
  }();
  return path;
}

void Frame(benchmark::State& state, std::string model, uint32_t w, uint32_t h, bool ayuv) {
  ModelFrame frame;
  brx::sample::FrameOptions options;
  options.width = w;
  options.height = h;
  if (frame.Init(options) != 0 || frame.Load(model) != 0) {
    state.SkipWithError(frame.LastError().c_str());
    return;
  }
  // First frame outside the timing: GPU buffers, textures and pipelines.
  if (frame.RenderFrame(!ayuv, ayuv) != 0) {
    state.SkipWithError(frame.LastError().c_str());
    return;
  }
  float t = frame.ClipStart();
  for (auto _ : state) {
    if (frame.HasClip()) {
      t += 1.0f / 30.0f;
      if (t > frame.ClipEnd()) t = frame.ClipStart();
      frame.PoseAt(t);
    }
    if (frame.RenderFrame(!ayuv, ayuv) != 0) {
      state.SkipWithError(frame.LastError().c_str());
      return;
    }
  }
}

const bool kRegistered = [] {
  const std::string head = std::string(BRX_SOURCE_DIR) + "/samples/data/head.glb";
  const std::string rigged = std::string(BRX_SHARED_TESTDATA_DIR) + "/gltf/RiggedSimple.gltf";
  struct Model {
    const char* name;
    std::string path;
  };
  const Model models[] = {{"head", head}, {"heavy50k", HeavyMeshPath()}, {"RiggedSimple", rigged}};
  const uint32_t sizes[][2] = {{1280, 720}, {640, 360}};
  for (const Model& m : models) {
    for (const auto& s : sizes) {
      for (bool ayuv : {false, true}) {
        const std::string name = std::string("Frame/") + m.name + "/" + std::to_string(s[0]) + "x" +
                                 std::to_string(s[1]) + (ayuv ? "/AYUV420" : "/RGBA");
        benchmark::RegisterBenchmark(name.c_str(), Frame, m.path, s[0], s[1], ayuv)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
      }
    }
  }
  return true;
}();

}  // namespace
