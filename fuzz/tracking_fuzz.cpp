// test-links: brx_sample_common
// fuzz-seeds: fuzz/corpus/tracking_fuzz
// Hostile tracking records through SetTrackingData and the frames that
// evaluate them: each input is up to four 896-byte records (a short last one
// is zero-filled), each followed by a frame of a small generated avatar at
// 16 x 16 on the Vulkan device. Whatever the record holds, the frame is
// drawn and its output is whole. Without a usable device every input is
// skipped.
#include "engine/wrapper/brx_exports.cpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz/fuzz_input_file.h"
#include "samples/common/sample_avatar.h"

namespace {

using brx::ISimpleRenderer;

constexpr size_t kRecord = sizeof(ISimpleRenderer::TrackingData);
constexpr size_t kMaxRecords = 4;

ISimpleRenderer* g_renderer = nullptr;
volatile uint8_t g_sink;

[[noreturn]] void Fail(const char* what, uint32_t code) {
  std::fprintf(stderr, "tracking_fuzz: %s (0x%08x)\n", what, code);
  std::abort();
}

void WaitIdle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!g_renderer->IsIdle()) {
    if (std::chrono::steady_clock::now() > deadline) Fail("the worker never became idle", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// The Vulkan driver keeps memory of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libvulkan.so\nleak:libLLVM\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string model = brx_fuzz::InputPath("brx_tracking_fuzz_", ".glb");
  if (!brx::sample::WriteAvatar(model, {600, 8})) Fail("cannot write the avatar", 0);
  g_renderer = CreateSimpleRenderer(0);
  if (!g_renderer) Fail("no renderer", 0);
  g_renderer->Init({16, 16, nullptr});
  WaitIdle();
  if (const uint32_t code = g_renderer->Render(0); code != brx::kErrRenderNoModel) {
    std::fprintf(stderr, "tracking_fuzz: no usable GPU device (0x%08x), inputs are skipped\n", code);
    DestroySimpleRenderer(&g_renderer);
    unlink(model.c_str());
    return 0;
  }
  g_renderer->LoadModel("0", model.c_str());
  WaitIdle();
  unlink(model.c_str());
  if (const uint32_t code = g_renderer->Render(0)) Fail("the avatar does not draw", code);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_renderer) return 0;
  const size_t records = size == 0 ? 1 : std::min(kMaxRecords, (size + kRecord - 1) / kRecord);
  for (size_t i = 0; i < records; ++i) {
    ISimpleRenderer::TrackingData record;
    std::memset(&record, 0, sizeof(record));
    const size_t offset = i * kRecord;
    if (offset < size) std::memcpy(&record, data + offset, std::min(kRecord, size - offset));
    g_renderer->SetTrackingData(&record);
    if (const uint32_t code = g_renderer->Render(0)) Fail("a frame failed", code);
    brx::PlaneView view;
    uint32_t x = 0, y = 0;
    if (const uint32_t code = g_renderer->GetOutputBuffer(&view, &x, &y)) Fail("no output", code);
    if (view.width != 16 || view.height != 16) Fail("the output has another size", view.width * 65536 + view.height);
    // Alpha, luma and both chroma planes, last byte each.
    g_sink = view.planes[0][15 * view.strides[0] + 15] ^ view.planes[1][15 * view.strides[1] + 15] ^
             view.planes[2][7 * view.strides[2] + 7] ^ view.planes[3][7 * view.strides[3] + 7];
  }
  return 0;
}
