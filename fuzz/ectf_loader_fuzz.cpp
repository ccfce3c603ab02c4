// test-links: brx_importer
// fuzz-seeds: fuzz/corpus/ectf_loader_fuzz tests/data/importer
// Hostile "ecTF" containers (plain or zlib-wrapped) through the loader; the
// decoded images are touched end to end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/importer/ectf_loader.h"
#include "engine/util/bitmap_buffer.h"
#include "fuzz/fuzz_input_file.h"

namespace {

volatile uint8_t g_sink;

void Touch(const std::shared_ptr<brx::BitmapBuffer>& image) {
  if (image && image->data && image->size) g_sink = image->data[0] ^ image->data[image->size - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = brx_fuzz::InputPath("brx_ectf_fuzz_", ".ectf");
  if (!brx_fuzz::WriteInput(path, data, size)) return 0;

  brx::ECTFLoader loader;
  if (loader.LoadFromFile(path) != 0) return 0;
  for (const auto& config : loader.normalImageConfigs) {
    Touch(config.normalImage);
    Touch(config.normalMaskImage);
    g_sink = static_cast<uint8_t>(config.scheme.size() + config.meshIndex.size());
  }
  for (const auto& config : loader.shapeConfigs) {
    for (const auto& scheme : config.scheme) g_sink = static_cast<uint8_t>(scheme.blendshapes.size());
  }
  return 0;
}
