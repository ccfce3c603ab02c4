#pragma once

// Pieces every renderer-level wrapper test needs: base64 and binary-buffer
// helpers for the glTF files the tests write, and a fixture owning an
// initialised renderer and a scratch folder for those files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/wrapper/avatar_simple_renderer.h"
#include "samples/common/gltf_builder.h"
#include "tests/support/gpu_test_guard.h"
#include "tests/support/scratch_dir.h"
#include "tests/wrapper/host_test_util.h"

namespace brx::pass_test {

inline std::string Base64(const std::vector<uint8_t>& data) { return sample::Base64Encode(data); }

// `count` elements of `type` from `values` as an accessor over buffer view
// 0, which the caller adds over the floats once they are all in; with
// `bounds`, each component's min and max.
inline uint32_t FloatAccessor(sample::GltfBuilder& data, const std::vector<float>& values, const char* type,
                              uint32_t count, bool bounds) {
  std::string extra = ",\"byteOffset\":" + std::to_string(data.AddBytes(values));
  if (bounds && count > 0) {
    const uint32_t n = static_cast<uint32_t>(values.size() / count);
    std::string lo, hi;
    for (uint32_t c = 0; c < n; ++c) {
      float mn = values[c], mx = values[c];
      for (uint32_t i = 0; i < count; ++i) {
        mn = std::min(mn, values[i * n + c]);
        mx = std::max(mx, values[i * n + c]);
      }
      lo += (c ? "," : "") + std::to_string(mn);
      hi += (c ? "," : "") + std::to_string(mx);
    }
    extra += ",\"min\":[" + lo + "],\"max\":[" + hi + "]";
  }
  return data.Accessor(0, gltf::kFloat, count, type, extra);
}

// Appends the raw bytes of `values` to a glTF binary buffer being built.
template <typename T>
void Append(std::vector<uint8_t>& bytes, const std::vector<T>& values) {
  const auto* p = reinterpret_cast<const uint8_t*>(values.data());
  bytes.insert(bytes.end(), p, p + values.size() * sizeof(T));
}

// The quad the morph-target test models start their buffer with: x from -1
// to 0, y from -1 to 1 at z = 0.5, facing -z. Positions at byte 0, normals
// at 48, uv at 96 (128 bytes); kQuadAccessors are accessors 0, 1 and 2 on
// buffer view 0 for them.
inline std::vector<uint8_t> QuadBuffer() {
  std::vector<uint8_t> bin;
  Append(bin, std::vector<float>{-1, -1, 0.5f, 0, -1, 0.5f, -1, 1, 0.5f, 0, 1, 0.5f});  // 0 positions
  Append(bin, std::vector<float>{0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1});              // 48 normals
  Append(bin, std::vector<float>{0, 1, 1, 1, 0, 0, 1, 0});                              // 96 uv
  return bin;
}
inline constexpr const char* kQuadAccessors = R"(
      {"bufferView": 0, "byteOffset": 0, "componentType": 5126, "count": 4, "type": "VEC3",
       "min": [-1, -1, 0.5], "max": [0, 1, 0.5]},
      {"bufferView": 0, "byteOffset": 48, "componentType": 5126, "count": 4, "type": "VEC3"},
      {"bufferView": 0, "byteOffset": 96, "componentType": 5126, "count": 4, "type": "VEC2"})";

// Waits (at most a minute) until everything submitted to the renderer has
// finished.
inline bool WaitIdle(ISimpleRenderer& renderer) { return brxtest::WaitIdle(&renderer); }

// A renderer initialised for 32 x 16 output; skips the test without a GPU.
// Each test gets its own scratch folder (its name starts with `dirPrefix`)
// and fails if the device layer reported anything during the test.
class RendererTest : public ::testing::Test {
 protected:
  explicit RendererTest(const char* dirPrefix) : dir_(dirPrefix) {}

  void SetUp() override {
    validation_.Start();
    ASSERT_EQ(renderer_.Init({32, 16, nullptr}), 0u);
    ASSERT_TRUE(WaitIdle());
    if (renderer_.Render(0) != kErrRenderNoModel) BRX_GPU_UNAVAILABLE("no usable GPU device");
  }
  void TearDown() override { validation_.Check(); }

  bool WaitIdle() { return pass_test::WaitIdle(renderer_); }

  test_support::ValidationWatch validation_;
  test_support::ScratchDir dir_;
  int counter_ = 0;
  AvatarSimpleRenderer renderer_;
};

}  // namespace brx::pass_test
