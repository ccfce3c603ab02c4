#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace brx {

class Context;
class PostProcess;

enum RendererReturnValue : uint32_t {
  RENDERER_CONTINUE = 1,
  RENDERER_FINISHED = 2,
};

enum RendererPassState : uint8_t {
  RENDERER_PASS_IDLE = 0,
  RENDERER_PASS_SCENE = 1,
  RENDERER_PASS_SPRITE = 2,
};

// Base of the frame renderers: each frame BuildStages fills the stage list
// and the Context runs it; every list ends with Finish.
class SceneRenderer {
 public:
  explicit SceneRenderer(Context* context) : context_(context) {}
  virtual ~SceneRenderer();

  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  virtual uint32_t Init() { return 0; }
  virtual uint32_t BuildStages() = 0;
  virtual uint32_t Reserved() { return 0; }

  void SetViewport(const uint32_t rect[4]);
  bool HasStages() const { return !stages_.empty(); }
  uint32_t RunStages();

  uint8_t GetPassState() const { return passState_; }
  bool IsResized() const { return resized_ != 0; }
  const uint32_t* GetViewport() const { return viewport_; }
  const uint32_t* GetTargetSize() const { return &target_[2]; }
  const std::shared_ptr<PostProcess>& GetPostProcess() const { return postProcess_; }

 protected:
  uint32_t RunPostProcess();
  uint32_t Finish();
  // A stage is a member function run on this renderer; the list is refilled
  // every frame into the storage it already has.
  using Stage = uint32_t (SceneRenderer::*)();
  void AddStage(Stage stage) { stages_.push_back(stage); }
  template <typename R>
  void AddOwnStage(uint32_t (R::*stage)()) {
    stages_.push_back(static_cast<Stage>(stage));
  }

  Context* context_;  // owns the renderer
  uint8_t passState_ = RENDERER_PASS_IDLE;
  std::vector<Stage> stages_;
  std::shared_ptr<PostProcess> postProcess_;
  uint8_t resized_ = 0;
  uint32_t target_[4] = {0, 0, 0, 0};
  uint32_t viewport_[4] = {0, 0, 0, 0};
};

}  // namespace brx
