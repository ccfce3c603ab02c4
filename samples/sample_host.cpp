// sample-links: brx
// A minimal host: creates a renderer through the C interface of libbrx.so,
// initialises it and calls Render until initialisation has answered, printing
// every answer that differs from the one before as error text.
//
// Exit status 0 when the renderer behaved as a host expects: Render answered
// "not ready yet" (BRX_ERR_NO_DATA) until initialisation finished, then gave
// one answer that it repeats on later frames.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>

#include "engine/wrapper/brx_simple_renderer.h"

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr int kMaxFrames = 2000;  // 10 s at 5 ms per frame
constexpr int kRepeatFrames = 5;  // frames that must repeat the settled answer

void PrintAnswer(int frame, uint32_t code) {
  if (code == 0) {
    std::printf("frame %d: Render -> 0 (frame rendered)\n", frame);
    return;
  }
  char text[1024];
  if (BRXGetErrorString(code, text) < 0) text[0] = '\0';
  std::printf("frame %d: Render -> 0x%08X %s\n", frame, static_cast<unsigned>(code), text);
}

void PrintReport(const char* text) { std::printf("report: %s\n", text); }

// The answer Render gives while the initialisation task has not finished.
bool IsNotReady(uint32_t code) {
  char text[1024];
  return BRXGetErrorCode(code) == BRX_ERR_NO_DATA && BRXGetErrorString(code, text) > 0 &&
         std::string_view(text).find("avatar_simple_renderer:753]") != std::string_view::npos;
}

}  // namespace

int main() {
  brx::ISimpleRenderer* renderer = CreateSimpleRenderer(0);
  if (!renderer) {
    std::printf("CreateSimpleRenderer(0) returned null\n");
    return 1;
  }

  const brx::ISimpleRenderer::InitInfo info{kWidth, kHeight, &PrintReport};
  const uint32_t initCode = renderer->Init(info);
  std::printf("Init(%ux%u) -> %u\n", static_cast<unsigned>(kWidth), static_cast<unsigned>(kHeight),
              static_cast<unsigned>(initCode));

  bool ok = initCode == 0;
  int frame = 0;
  uint32_t answer = 0;
  bool havePrinted = false;
  for (; ok && frame < kMaxFrames; ++frame) {
    answer = renderer->Render(0);
    if (!havePrinted) PrintAnswer(frame, answer);
    havePrinted = true;
    if (!IsNotReady(answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ok && frame == kMaxFrames) {
    std::printf("initialisation did not answer within %d frames\n", kMaxFrames);
    ok = false;
  }
  if (ok) {
    if (frame > 0) PrintAnswer(frame, answer);
    for (int i = 1; i <= kRepeatFrames; ++i) {
      const uint32_t again = renderer->Render(0);
      if (again != answer) {
        PrintAnswer(frame + i, again);
        std::printf("Render changed its answer after initialisation\n");
        ok = false;
        break;
      }
    }
    if (ok) std::printf("Render repeated that answer on %d more frames\n", kRepeatFrames);
  }

  DestroySimpleRenderer(&renderer);
  std::printf("%s\n", ok ? "sample: OK" : "sample: FAILED");
  return ok ? 0 : 1;
}
