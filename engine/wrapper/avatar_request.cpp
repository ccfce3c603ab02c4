// Host requests in JSON: which model, texture, pose-preset and "ecTF" file
// each part type uses, the active camera preset, controller values, colour
// replacements and effect schemes. Each request is compared with the state
// the last one left, and only what changed is loaded or removed.

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/util/file.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/human_json_reader.h"

namespace brx {

namespace {

// Usage texts longer than this are sent empty rather than cut.
constexpr size_t kReportSize = 512;

}  // namespace

// ---------------------------------------------------------------------------
// Requests (host thread).

uint32_t AvatarSimpleRenderer::LoadModelFromJson(const char* json) {
  const HostCall call(hostMutex);
  if (!call) return kErrHostCallLock;
  if (json != nullptr && strnlen(json, kMaxTextFileBytes + 1) > kMaxTextFileBytes) return kErrRequestTooLarge;
  try {
    HostRequest request;
    ReadHostRequest(json, &request);
    // A camera selection is a request of its own.
    if (request.hasActive) return SelectActiveCamera(std::move(request.activeType));
    if (request.hasModelIndex) ApplyModelIndex(request.modelIndex);
    requests.SetControllerValues(std::move(request.controllerValues));
    if (request.hasModel) {
      if (!request.modelReadable) return kErrRequestModelNotArray;
      RequestSink sink(*this);
      if (uint32_t err = requests.ApplyModels(request.models, sink)) return err;
    }
    requests.UpdateColors(request.hasColors, request.colorsReadable, request.colors);
    requests.UpdateEffects(request.hasEffects, request.effectsReadable, request.effects);
    SendUsageReport(request);
    return 0;
  } catch (const std::bad_alloc&) {
    return kErrRequestNoMem;
  } catch (...) {
    return kErrRequestUnknown;
  }
}

uint32_t AvatarSimpleRenderer::SelectActiveCamera(std::string type) {
  AvatarViewState& vs = viewState;
  if (type.empty() || type == vs.activeType) return 0;
  vs.activeType = std::move(type);
  SelectActivePreset();
  return 0;
}

void AvatarSimpleRenderer::ApplyModelIndex(const std::string& modelIndex) {
  AvatarViewState& vs = viewState;
  buildAvatar.store(modelIndex == "11_0" ? 1 : 0, std::memory_order_relaxed);
  if (modelIndex == vs.modelIndex) return;
  vs.modelIndex = modelIndex;
  // Render holds frames back until every part of the new avatar is in.
  vs.modelIndexChanged = 1;
  vs.horizontalPreset = ViewPreset{};
  vs.verticalPreset = ViewPreset{};
}

void AvatarSimpleRenderer::SendUsageReport(const HostRequest& request) {
  if (!initInfo.report) return;
  char text[kReportSize];
  if (FormatUsageReport(request, audioOnly.load(std::memory_order_relaxed), text, sizeof(text))) {
    initInfo.report(text);
  }
}

uint32_t AvatarSimpleRenderer::RequestSink::LoadModelPart(const HumanJson& entry) {
  return renderer_.LoadModel(entry.type.c_str(), entry.path.c_str());
}

uint32_t AvatarSimpleRenderer::RequestSink::QueueTexturePart(const HumanJson& entry) {
  AvatarSimpleRenderer& r = renderer_;
  // Everything that may fail comes before the entry is stored: an entry
  // whose task was never queued would never become ready. Only the host
  // appends, so the room reserved here is still there below.
  r.taskQueue.Reserve();
  auto texture = std::make_shared<HumanJsonTexture>();
  WorkerTask task{WorkerTask::Kind::kTexture, entry.type,
                  [&r, copy = entry, texture] { r.requests.DecodeTexture(copy, texture); }};
  r.requests.StoreTexture(entry.type, texture);
  r.taskQueue.Append(std::move(task));
  return 0;
}

// ---------------------------------------------------------------------------
// Camera presets (host thread).

uint32_t AvatarSimpleRenderer::SelectActivePreset() {
  AvatarViewState& vs = viewState;
  if (vs.activeType.empty()) {
    vs.horizontalPreset.progress = -1.0f;
    vs.verticalPreset.progress = -1.0f;
    return 0;
  }
  for (const auto& [type, model] : activeModels) {
    (void)type;
    if (!model) continue;
    for (const ActiveCameraConfig& camera : model->config.activeCameras) {
      for (const std::string& listed : camera.types) {
        if (listed != vs.activeType) continue;
        for (ViewPreset* preset : {&vs.horizontalPreset, &vs.verticalPreset}) {
          preset->progress = 0.0f;
          preset->step = camera.timegap;
        }
        vs.horizontalPreset.target = camera.viewTransformHorizontal;
        vs.verticalPreset.target = camera.viewTransformVertical;
        return 0;
      }
    }
  }
  if (!activeModels.empty() && vs.useViewPresets) {
    for (ViewPreset* preset : {&vs.horizontalPreset, &vs.verticalPreset}) {
      preset->progress = 0.0f;
      preset->target = preset->base;
    }
  }
  return 0;
}

}  // namespace brx
