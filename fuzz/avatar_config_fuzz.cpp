// test-links: brx_config
// fuzz-seeds: fuzz/corpus/avatar_config_fuzz tests/data
// Arbitrary bytes as configuration JSON, read in all three animation modes
// and as a pose preset.

#include <cstddef>
#include <cstdint>

#include "engine/wrapper/config/avatar_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rapidjson::Document doc;
  doc.Parse<brx::kConfigJsonParseFlags>(reinterpret_cast<const char*>(data), size);
  if (doc.HasParseError()) return 0;
  const bool modes[][2] = {{false, false}, {true, false}, {false, true}};
  for (const auto& mode : modes) {
    brx::AvatarConfig config;
    brx::ParseAvatarConfig(doc, &config, mode[0], mode[1]);
    // The copied body views carry their cached matrices along.
    (void)config.viewTransformHorizontalForBody.GetMatrix();
  }
  brx::PosePreset preset;
  brx::ParsePosePreset(doc, &preset);
  return 0;
}
