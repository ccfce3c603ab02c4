#include "engine/wrapper/avatar_simple_renderer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/components/entity.h"
#include "engine/effect/color_space_convert.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/kernel/context.h"
#include "engine/math/mat4.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/compression.h"

namespace brx {

namespace {

// Host strings may be null; they count as "".
std::string HostString(const char* text) { return text ? std::string(text) : std::string(); }

constexpr int32_t kMaxWeights = 100;
constexpr size_t kAnimationChannels = 10;

}  // namespace

AvatarSimpleRenderer::HostCall::HostCall(std::recursive_mutex& mutex) noexcept : mutex_(mutex) {
  try {
    mutex_.lock();
    held_ = true;
  } catch (...) {
    held_ = false;
  }
}

AvatarSimpleRenderer::HostCall::~HostCall() {
  if (held_) mutex_.unlock();
}

AvatarSimpleRenderer::AvatarSimpleRenderer() {
  // SetTrackingData then never allocates for the weights and commands.
  viewState.channelWeights.reserve(kMaxWeights);
  viewState.animationCommands.reserve(kAnimationChannels);
  running.store(true);
  worker = std::thread([this] { WorkerLoop(); });
}

AvatarSimpleRenderer::~AvatarSimpleRenderer() {
  try {
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      running.store(false);
    }
    queueCondition.notify_one();
    if (worker.joinable()) worker.join();
  } catch (...) {
    // Only a broken mutex or thread gets here; the destructor must not throw,
    // and a worker that cannot be joined would outlive the members it uses.
    if (worker.joinable()) worker.detach();
    return;
  }
  // Models and output objects hold raw pointers into their context: they go
  // before it.
  ClearModels();
  ReleaseHostEngineObjects();
  publishedEngine = EngineObjects{};
  workerContext.reset();
  workerRenderContext = nullptr;
}

void AvatarSimpleRenderer::WorkerLoop() {
  while (running.load()) {
    std::function<void()> run;
    try {
      {
        std::unique_lock<std::mutex> lock(queueMutex);
        if (tasks.empty() && workerRenderContext) workerRenderContext->DoneCurrent();
        queueCondition.wait(lock, [this] { return !running.load() || !tasks.empty(); });
        if (!running.load()) break;
        run = std::move(tasks.front().run);
        tasks.erase(tasks.begin());
      }
      std::lock_guard<std::mutex> taskLock(taskMutex);
      if (run) run();
    } catch (...) {
      // The task bodies publish their own failures; whatever still escapes
      // must not end the worker, which would leave every later task unrun.
    }
  }
  if (workerRenderContext) workerRenderContext->DoneCurrent();
}

void AvatarSimpleRenderer::ReserveSubmission() {
  if (tasks.capacity() - tasks.size() < 2) tasks.reserve(std::max<size_t>(8, 2 * tasks.size() + 2));
}

void AvatarSimpleRenderer::AppendSubmission(WorkerTask task) {
  ReserveSubmission();
  // Neither push can throw now: the capacity is there and the moves are
  // noexcept, so the task never sits in the queue without its "end".
  tasks.push_back(std::move(task));
  tasks.push_back(WorkerTask{WorkerTask::Kind::kEnd, "end", nullptr});
}

uint32_t AvatarSimpleRenderer::Init(const InitInfo& info) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  try {
    // A size SetSize refuses refuses the whole call: nothing is queued.
    if (uint32_t err = SetSize(info.width, info.height)) return err;
    initInfo = info;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      // The task keeps its own copy of the record: a later Init rewrites
      // initInfo on the host thread while this task may still be running.
      AppendSubmission(
          WorkerTask{WorkerTask::Kind::kInit, "init", [this, info] { InitTask(info); }});
    }
    queueCondition.notify_one();
    return 0;
  } catch (const std::bad_alloc&) {
    return kErrInitNoMem;
  } catch (...) {
    return kErrInitUnknown;
  }
}

uint32_t AvatarSimpleRenderer::SetSize(uint32_t width, uint32_t height) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  if (uint32_t err = CheckOutputSize(width, height)) return err;
  viewState.requestedWidth = width;
  viewState.requestedHeight = height;
  return 0;
}

uint32_t AvatarSimpleRenderer::LoadModel(const char* type, const char* path) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  try {
    if (EngineReady() && renderContext) {
      if (uint32_t err = renderContext->DoneCurrent()) return err;
    }
    std::string modelType = HostString(type);
    std::string modelPath = HostString(path);
    // The model is bound the way the host asks for now, whatever it sets
    // before the worker gets to it.
    BindFlags flags;
    flags.blendshapeMode = blendshapeMode.load(std::memory_order_relaxed);
    flags.audioOnly = audioOnly.load(std::memory_order_relaxed);
    flags.buildAvatar = buildAvatar.load(std::memory_order_relaxed) != 0;
    WorkerTask task{WorkerTask::Kind::kModel, modelType,
                    [this, modelType, modelPath, flags] { LoadTask(modelType, modelPath, flags); }};
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      // Room first: when it cannot be had, the earlier load stays queued.
      ReserveSubmission();
      // Of several loads of one type queued in a row only the last runs; a
      // load already running is not affected and its result is replaced.
      std::erase_if(tasks, [&](const WorkerTask& queued) {
        return queued.kind == WorkerTask::Kind::kModel && queued.name == modelType;
      });
      AppendSubmission(std::move(task));
    }
    queueCondition.notify_one();
    return 0;
  } catch (const std::bad_alloc&) {
    return kErrLoadModelNoMem;
  } catch (...) {
    return kErrLoadModelUnknown;
  }
}

void AvatarSimpleRenderer::DropQueuedTasks() {
  std::lock_guard<std::mutex> lock(queueMutex);
  // Compacts in place (swaps of tasks cannot throw), so the queue is never
  // left half rebuilt.
  size_t keptCount = 0;
  bool keptPrevious = false;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const bool keep = tasks[i].kind == WorkerTask::Kind::kInit ||
                      (tasks[i].kind == WorkerTask::Kind::kEnd && keptPrevious);
    if (keep) {
      if (keptCount != i) std::swap(tasks[keptCount], tasks[i]);
      ++keptCount;
    }
    keptPrevious = keep;
  }
  tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(keptCount), tasks.end());
}

void AvatarSimpleRenderer::Reset() {
  const HostCall call(hostMutex);
  if (!call) return;
  try {
    DropQueuedTasks();
    {
      // Waits for a running task and keeps the worker from starting another.
      std::lock_guard<std::mutex> taskLock(taskMutex);
      EngineReady();
      if (renderContext) renderContext->MakeCurrent();
      ClearModels();
      viewState.activeType.clear();
      viewState.modelIndex.clear();
      ClearRequestState();
      if (renderContext) renderContext->DoneCurrent();
    }
    SendResetReport();
  } catch (...) {
    // Reset has no way to report; what was cleared stays cleared.
  }
}

void AvatarSimpleRenderer::ClearModels() {
  std::lock_guard<std::mutex> modelLock(modelMutex);
  pendingModels.clear();
  // Models that host meshes merged in from others go last, so the merged
  // meshes are taken off their nodes while those nodes still exist.
  for (auto it = activeModels.begin(); it != activeModels.end();) {
    if (it->second && it->second->hostsMergedMeshes) {
      ++it;
    } else {
      it = activeModels.erase(it);
    }
  }
  activeModels.clear();
}

void AvatarSimpleRenderer::SendResetReport() {
  if (!initInfo.report) return;
  char text[256];
  FormatBounded(text, sizeof(text), "3DAvatarMode=%s&3DAvatarModel=-1",
                audioOnly.load(std::memory_order_relaxed) ? "Audio" : "Video");
  initInfo.report(text);
}

void AvatarSimpleRenderer::SetTrackingData(const TrackingData* data) {
  const HostCall call(hostMutex);
  if (!call || !data) return;
  try {
    AvatarViewState& vs = viewState;
    vs.rotation = data->rotation;
    vs.leftEye = Mat4(data->eyeMatrix);
    vs.rightEye = Mat4(data->eyeMatrix);
    vs.cameraView = Mat4(data->cameraViewMatrix);
    vs.headPose[1] = Mat4(data->neckPoseMatrix);
    vs.headPose[2] = Mat4(data->spinePoseMatrix);
    const int32_t n = std::clamp(data->weightCount, 0, kMaxWeights);
    vs.channelWeights.assign(data->weights, data->weights + n);
    vs.animationCommands.assign(data->animationCommands,
                                data->animationCommands + kAnimationChannels);
  } catch (...) {
    // Only the first insertion of a head-pose entry allocates; without memory
    // the frame keeps the pose it had.
  }
}

void AvatarSimpleRenderer::SetBackgroundColor(uint8_t r, uint8_t g, uint8_t b) {
  const HostCall call(hostMutex);
  if (!call) return;
  // The clear colour belongs to the engine context; without a successfully
  // initialised one the call has no effect and nothing is remembered.
  try {
    if (!EngineReady() || !context) return;
    context->SetClearColor(r / 255.0f, g / 255.0f, b / 255.0f, 0.0f);
  } catch (...) {
    // Only a broken mutex gets here; the colour stays as it was.
  }
}

void AvatarSimpleRenderer::SetBlendshapeMode(uint32_t mode) {
  const HostCall call(hostMutex);
  if (!call) return;
  blendshapeMode.store(mode, std::memory_order_relaxed);
}

void AvatarSimpleRenderer::SetAudioOnly(bool value) {
  const HostCall call(hostMutex);
  if (!call) return;
  audioOnly.store(value, std::memory_order_relaxed);
}

void AvatarSimpleRenderer::SetThumbnailMode(uint32_t mode) {
  const HostCall call(hostMutex);
  if (call) thumbnailMode = mode;
}

bool AvatarSimpleRenderer::IsIdle() {
  const HostCall call(hostMutex);
  if (!call) return false;
  try {
    std::lock_guard<std::mutex> lock(queueMutex);
    return tasks.empty();
  } catch (...) {
    return false;
  }
}

}  // namespace brx
