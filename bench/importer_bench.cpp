// test-links: brx_importer
// Load time of the largest public sample model as glTF JSON with data URIs,
// as GLB (buffer 0 in the binary chunk) and zlib-wrapped, in ms per load.
#include <benchmark/benchmark.h>

#ifndef BRX_TESTDATA_DIR
// Adjacent literals join, so BRX_SOURCE_DIR has to be a quoted string.
#define BRX_TESTDATA_DIR BRX_SOURCE_DIR "/tests/data"
#endif

#include <filesystem>

#include "engine/util/rapidjson.h"
#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

// Compares the sizes of the .gltf files themselves, so data embedded as URIs counts and separate
// buffer files do not. On a tie the first one listed stays; with no sample the result is an empty
// string.
std::string LargestSample() {
  std::string best;
  uintmax_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::SampleDir())) {
    if (entry.path().extension() != ".gltf") continue;
    if (entry.file_size() > size) {
      size = entry.file_size();
      best = entry.path().string();
    }
  }
  return best;
}

// The four paths come from one sample, so the cases load the same model in different packaging.
// dir is a member and hence ready before the constructor body asks it for paths.
struct Files {
  Files() {
    const std::string sample = LargestSample();
    const test::Bytes text = test::ReadBytes(sample);
    const test::Bytes glbBytes = test::GlbFromGltf(text);
    gltf = sample;
    glb = dir.File("model.glb");
    wrappedGlb = dir.File("model.glb.z");
    wrappedGltf = dir.File("model.gltf.z");
    test::WriteBytes(glb, glbBytes);
    test::WriteBytes(wrappedGlb, test::Wrap(glbBytes));
    test::WriteBytes(wrappedGltf, test::Wrap(text));
  }
  test::TempDir dir;
  std::string gltf, glb, wrappedGlb, wrappedGltf;
};

const Files& TheFiles() {
  static const Files files;
  return files;
}

// Loader, scene and animations are new in each iteration, so the time includes freeing them.
void Load(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    glTF2_Loader loader(nullptr);
    std::shared_ptr<SceneComponent> root;
    std::vector<std::shared_ptr<AnimationComponent>> animations;
    const uint32_t result = loader.LoadSceneFromFile(path, root, animations);
    if (result != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(root);
  }
  // The label names the source .gltf in the GLB and wrapped cases too.
  state.SetLabel(std::filesystem::path(TheFiles().gltf).filename().string());
}

// TheFiles() is evaluated before Load is entered, so writing the files on first use stays outside
// the timed loop.
void BM_LoadGltf(benchmark::State& state) { Load(state, TheFiles().gltf); }
void BM_LoadGlb(benchmark::State& state) { Load(state, TheFiles().glb); }
void BM_LoadZlibWrappedGlb(benchmark::State& state) { Load(state, TheFiles().wrappedGlb); }
void BM_LoadZlibWrappedGltf(benchmark::State& state) { Load(state, TheFiles().wrappedGltf); }

BENCHMARK(BM_LoadGltf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGlb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadZlibWrappedGlb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadZlibWrappedGltf)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brx
