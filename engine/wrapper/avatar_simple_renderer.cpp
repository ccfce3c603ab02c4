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
}

AvatarSimpleRenderer::~AvatarSimpleRenderer() {
  // A worker that could not be joined may still be using the members below,
  // so they are left as they are.
  if (!taskQueue.Stop()) return;
  // Models and output objects hold raw pointers into their context: they go
  // before it.
  ClearModels();
  requests.Clear();
  ReleaseHostEngineObjects();
  engineHandover.Clear();
  workerContext.reset();
  workerRenderContext = nullptr;
}

void AvatarSimpleRenderer::WorkerIdle() {
  if (workerRenderContext) workerRenderContext->DoneCurrent();
}

uint32_t AvatarSimpleRenderer::Init(const InitInfo& info) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  try {
    // A size SetSize refuses refuses the whole call: nothing is queued.
    if (uint32_t err = SetSize(info.width, info.height)) return err;
    initInfo = info;
    // The task keeps its own copy of the record: a later Init rewrites
    // initInfo on the host thread while this task may still be running.
    const uint64_t number = initCount + 1;
    WorkerTask task{WorkerTask::Kind::kInit, "init", [this, info, number] { InitTask(info, number); }};
    // Room first: once the request state has changed hands below, the
    // task is queued whatever happens.
    taskQueue.Reserve();
    // What the host asked for until now stays with the engine in use, which
    // keeps drawing it until this task's engine replaces it; what it asks
    // for from here on is for that new engine. Requests before a first Init
    // are for the first engine.
    if (initCount != 0) requests.Retire();
    taskQueue.Append(std::move(task));
    initCount = number;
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
    // Of several loads of one type queued in a row only the last runs; a
    // load already running is not affected and its result is replaced.
    taskQueue.AppendReplacing(std::move(task));
    return 0;
  } catch (const std::bad_alloc&) {
    return kErrLoadModelNoMem;
  } catch (...) {
    return kErrLoadModelUnknown;
  }
}

void AvatarSimpleRenderer::Reset() {
  const HostCall call(hostMutex);
  if (!call) return;
  try {
    taskQueue.Drop();
    {
      // Waits for a running task and keeps the worker from starting another.
      const std::unique_lock<std::mutex> taskLock = taskQueue.HoldTasks();
      EngineReady();
      if (renderContext) renderContext->MakeCurrent();
      ClearModels();
      viewState.activeType.clear();
      viewState.modelIndex.clear();
      requests.Clear();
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
    vs.animationCommands.assign(data->animationCommands, data->animationCommands + kAnimationChannels);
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
  return call && taskQueue.IsIdle();
}

}  // namespace brx
