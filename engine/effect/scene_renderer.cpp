/*
 * Keeps a frame renderer's viewport and runs its stages in order until one returns something other
 * than RENDERER_CONTINUE, as Finish does after clearing the resize flag.
 */
#include "engine/effect/scene_renderer.h"

#include "engine/effect/postprocess.h"

namespace brx {

SceneRenderer::~SceneRenderer() = default;

void SceneRenderer::SetViewport(const uint32_t rect[4]) {
  const bool sameSize = viewport_[2] != 0 && viewport_[3] != 0 && viewport_[2] == rect[2] && viewport_[3] == rect[3];
  // Moving from (0, 0, 800, 600) to (10, 0, 800, 600) keeps the target and the flag; only a new
  // size changes them.
  if (!sameSize) {
    resized_ = 1;
    target_[0] = 0;
    target_[1] = 0;
    target_[2] = rect[2];
    target_[3] = rect[3];
  }
  for (int i = 0; i < 4; ++i) viewport_[i] = rect[i];
}

uint32_t SceneRenderer::RunStages() {
  for (Stage stage : stages_) {
    const uint32_t r = (this->*stage)();
    if (r != RENDERER_CONTINUE) return r;
  }
  return RENDERER_CONTINUE;
}

uint32_t SceneRenderer::RunPostProcess() {
  passState_ = RENDERER_PASS_IDLE;
  if (postProcess_) postProcess_->Run();
  return RENDERER_CONTINUE;
}

uint32_t SceneRenderer::Finish() {
  passState_ = RENDERER_PASS_IDLE;
  resized_ = 0;
  return RENDERER_FINISHED;
}

}  // namespace brx
