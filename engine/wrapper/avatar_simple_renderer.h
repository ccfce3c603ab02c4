#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/wrapper/avatar_view_state.h"
#include "engine/wrapper/brx_simple_renderer.h"
#include "engine/wrapper/worker_task.h"
#include "engine/util/error_code.h"

namespace brx {

// Codes of this renderer's failure sites. Hosts match on the codes below line
// 4000; sites added since take lines from 4000 on so that no two sites of
// this file ever share a code.
inline constexpr uint32_t kErrRenderNotReady =
    MakeError(BRX_ERR_NO_DATA, src::kWrapperAvatarSimpleRenderer, 753);
inline constexpr uint32_t kErrOutputNoData =
    MakeError(BRX_ERR_NO_DATA, src::kWrapperAvatarSimpleRenderer, 1063);
inline constexpr uint32_t kErrOutputNullArg =
    MakeError(BRX_ERR_INVALID_ARG, src::kWrapperAvatarSimpleRenderer, 1063);
inline constexpr uint32_t kErrLoadNoContext =
    MakeError(BRX_ERR_INVALID_INIT, src::kWrapperAvatarSimpleRenderer, 1324);
// The engine context does not exist in this build yet: initialisation, frame
// rendering and JSON requests answer with these.
inline constexpr uint32_t kErrInitNoEngine =
    MakeError(BRX_ERR_NOT_IMPLEMENTED, src::kWrapperAvatarSimpleRenderer, 4001);
inline constexpr uint32_t kErrRenderNoEngine =
    MakeError(BRX_ERR_NOT_IMPLEMENTED, src::kWrapperAvatarSimpleRenderer, 4002);
inline constexpr uint32_t kErrJsonNoEngine =
    MakeError(BRX_ERR_NOT_IMPLEMENTED, src::kWrapperAvatarSimpleRenderer, 4003);
// Exceptions from the standard library, turned into codes where they would
// leave a task or a host call.
inline constexpr uint32_t kErrInitTaskNoMem =
    MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4010);
inline constexpr uint32_t kErrInitTaskUnknown =
    MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4011);
inline constexpr uint32_t kErrLoadTaskNoMem =
    MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4012);
inline constexpr uint32_t kErrLoadTaskUnknown =
    MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4013);
inline constexpr uint32_t kErrInitNoMem =
    MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4020);
inline constexpr uint32_t kErrInitUnknown =
    MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4021);
inline constexpr uint32_t kErrLoadModelNoMem =
    MakeError(BRX_ERR_NO_MEM, src::kWrapperAvatarSimpleRenderer, 4022);
inline constexpr uint32_t kErrLoadModelUnknown =
    MakeError(BRX_ERR_UNKNOWN, src::kWrapperAvatarSimpleRenderer, 4023);

// The avatar renderer: host calls on one thread, slow work on a worker thread
// that runs queued tasks one at a time.
//
// Locks: queueMutex (with queueCondition) guards tasks and the queue's side
// of running; taskMutex is held for the whole of each task and by Reset;
// modelMutex guards pendingModels and every change of activeModels. Lock
// order is taskMutex before modelMutex, and queueMutex is never held while
// either of the others is taken.
class AvatarSimpleRenderer : public ISimpleRenderer {
 public:
  // The state of one loaded model, shared between the pending and active maps.
  struct AvatarParam {
    std::string name;  // the model type it is stored under
    std::string path;  // empty for a removal
    std::atomic<uint8_t> loaded{0};  // set with release order after loadError
    uint32_t loadError = 0;
    uint8_t hostsMergedMeshes = 0;
  };
  using ModelMap = std::map<std::string, std::shared_ptr<AvatarParam>>;

  // Starts the worker thread; creates no GPU object and no engine context.
  // Throws only what std::thread throws when no thread can be started.
  AvatarSimpleRenderer();
  // Stops the worker: a running task completes, queued tasks never run.
  ~AvatarSimpleRenderer() override;

  AvatarSimpleRenderer(const AvatarSimpleRenderer&) = delete;
  AvatarSimpleRenderer& operator=(const AvatarSimpleRenderer&) = delete;

  uint32_t Init(const InitInfo& info) override;
  uint32_t SetSize(uint32_t width, uint32_t height) override;
  uint32_t LoadModel(const char* type, const char* path) override;
  uint32_t LoadModelFromJson(const char* json) override;
  void Reset() override;
  void SetTrackingData(const TrackingData* data) override;
  void SetBackgroundColor(uint8_t r, uint8_t g, uint8_t b) override;
  void SetBlendshapeMode(uint32_t mode) override;
  void SetAudioOnly(bool audioOnly) override;
  void SetThumbnailMode(uint32_t mode) override;
  bool IsIdle() override;
  uint32_t Render(uint32_t viewportMode) override;
  uint32_t GetOutputBuffer(PlaneView* view, uint32_t* x, uint32_t* y) override;
  uint32_t ResetPose() override;
  uint32_t Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source,
                    uint32_t length) override;

  // Runs a task body and turns an exception escaping it into a code, so that
  // no exception ends the worker thread and the task still publishes a result.
  template <typename Body>
  static uint32_t CodeOfTaskBody(uint32_t noMemCode, uint32_t unknownCode, Body&& body) noexcept {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return noMemCode;
    } catch (...) {
      return unknownCode;
    }
  }

 private:
  friend struct AvatarSimpleRendererTestAccess;

  void WorkerLoop();
  // Makes room for one submission; throws bad_alloc, changing nothing, when
  // there is none. The caller holds queueMutex.
  void ReserveSubmission();
  // Appends a task and its "end" marker and wakes the worker; the caller
  // holds queueMutex. Both appends succeed or neither happens.
  void AppendSubmission(WorkerTask task);
  // Drops every queued task except initialisations and the "end" markers
  // that close them: an Init the host already made must still happen.
  void DropQueuedTasks();
  void InitTask(const InitInfo& info);
  void LoadTask(const std::string& type, const std::string& path);
  uint32_t LoadModelTask(const std::shared_ptr<AvatarParam>& param);
  void ClearModels();
  void SendResetReport();

  InitInfo initInfo{};
  std::atomic<uint8_t> ready{0};
  // Atomic because a second Init's task rewrites it while the host may still
  // be reading the first result.
  std::atomic<uint32_t> initError{0};
  // Read by the worker when it binds a model's configuration.
  std::atomic<uint32_t> blendshapeMode{0};
  std::atomic<bool> audioOnly{false};
  uint32_t thumbnailMode = 0;
  std::atomic<uint8_t> buildAvatar{0};
  ModelMap activeModels;
  ModelMap pendingModels;
  std::mutex modelMutex;
  AvatarViewState viewState;
  std::vector<WorkerTask> tasks;
  std::mutex queueMutex;
  std::condition_variable queueCondition;
  std::thread worker;
  // Written under queueMutex, read by the worker also outside it.
  std::atomic<bool> running{false};
  std::mutex taskMutex;
};

}  // namespace brx
