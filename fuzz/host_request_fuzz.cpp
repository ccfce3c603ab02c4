// test-links: brx_config
// fuzz-seeds: fuzz/corpus/host_request_fuzz tests/data/request_seeds
// Arbitrary bytes as a host request (read as LoadModelFromJson reads it, up
// to the first NUL, with its usage text formatted in both modes) and as a
// pose-preset file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/wrapper/human_json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  brx::HostRequest request;
  brx::ReadHostRequest(text.c_str(), &request);
  char report[512];
  for (bool audioOnly : {false, true}) brx::FormatUsageReport(request, audioOnly, report, sizeof(report));

  brx::PosePreset preset;
  brx::ReadPosePresetFile(data, size, &preset);
  for (brx::PoseJoint& joint : preset.joints) (void)joint.transform.GetMatrix();
  return 0;
}
