// Host requests in JSON: which model, texture, pose-preset and "ecTF" file
// each part type uses, the active camera preset, controller values, colour
// replacements and effect schemes. Each request is compared with the state
// the last one left, and only what changed is loaded or removed.

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/importer/ectf_loader.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/file.h"
#include "engine/util/image_decoder.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/human_json_reader.h"

namespace brx {

namespace {

// Usage texts longer than this are sent empty rather than cut.
constexpr size_t kReportSize = 512;

// A pose-preset file whose preset object does not read.
constexpr uint32_t kErrPosePresetUnreadable =
    MakeError(BRX_ERR_INVALID_DATA, src::kWrapperAvatarSimpleRenderer, 4500);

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
    AvatarViewState& vs = viewState;

    // A camera selection is a request of its own.
    if (request.hasActive) {
      if (request.activeType.empty() || request.activeType == vs.activeType) return 0;
      vs.activeType = std::move(request.activeType);
      SelectActivePreset();
      return 0;
    }

    if (request.hasModelIndex) {
      buildAvatar.store(request.modelIndex == "11_0" ? 1 : 0, std::memory_order_relaxed);
      if (request.modelIndex != vs.modelIndex) {
        vs.modelIndex = request.modelIndex;
        // Render holds frames back until every part of the new avatar is in.
        vs.modelIndexChanged = 1;
        vs.horizontalPreset = ViewPreset{};
        vs.verticalPreset = ViewPreset{};
      }
    }

    controllerValues = std::move(request.controllerValues);

    if (request.hasModel) {
      if (!request.modelReadable) return kErrRequestModelNotArray;
      std::vector<HumanJson>& models = request.models;
      // Stored parts first: changed ones are re-applied, missing ones removed.
      std::vector<std::string> storedTypes;
      storedTypes.reserve(requestEntries.size());
      for (const auto& [type, stored] : requestEntries) storedTypes.push_back(type);
      for (const std::string& type : storedTypes) {
        auto stored = requestEntries.find(type);
        if (stored == requestEntries.end()) continue;
        HumanJson* match = nullptr;
        for (HumanJson& candidate : models) {
          if (candidate.type == type) {
            match = &candidate;
            break;
          }
        }
        if (match) {
          // The same index under another data type is another part, so a
          // change of either one re-applies the entry.
          if (match->index != stored->second.index || match->dataType != stored->second.dataType) {
            HumanJson entry = *match;
            if (uint32_t err = ApplyModelEntry(entry)) return err;
          }
        } else {
          HumanJson removal = stored->second;
          removal.index.clear();
          if (uint32_t err = ApplyModelEntry(removal)) return err;
          requestEntries.erase(type);
        }
      }
      for (const HumanJson& candidate : models) {
        if (requestEntries.count(candidate.type)) continue;
        HumanJson entry = candidate;
        if (uint32_t err = ApplyModelEntry(entry)) return err;
      }
    }

    if (!request.hasColors) {
      colorRequests.clear();
    } else if (request.colorsReadable) {
      std::map<std::string, ColorRequest> next;
      for (const ColorRequest& read : request.colors) {
        ColorRequest color = read;
        auto previous = colorRequests.find(color.type);
        const bool unchanged = previous != colorRequests.end() && previous->second.changed == 0 &&
                               std::equal(std::begin(previous->second.destinationColor),
                                          std::end(previous->second.destinationColor),
                                          std::begin(color.destinationColor));
        color.changed = unchanged ? 0 : 1;
        next[color.type] = color;
      }
      colorRequests = std::move(next);
    }

    if (!request.hasEffects) {
      effectEntries.clear();
    } else if (request.effectsReadable) {
      effectEntries.clear();
      for (HumanJson& effect : request.effects) effectEntries[effect.type] = std::move(effect);
    }

    if (initInfo.report) {
      char text[kReportSize];
      if (FormatUsageReport(request, audioOnly.load(std::memory_order_relaxed), text, sizeof(text))) {
        initInfo.report(text);
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kErrRequestNoMem;
  } catch (...) {
    return kErrRequestUnknown;
  }
}

uint32_t AvatarSimpleRenderer::ApplyModelEntry(HumanJson& entry) {
  if (entry.index.empty()) entry.path.clear();
  auto stored = requestEntries.find(entry.type);
  const bool kindChanged = stored != requestEntries.end() && stored->second.dataType != entry.dataType;
  if (kindChanged) {
    // The part of the earlier kind goes first.
    HumanJson previous = stored->second;
    previous.path.clear();
    if (uint32_t err = ApplyModelEntry(previous)) return err;
  }
  // Only an entry whose part is in place is remembered, so that the same
  // entry sent again is tried again. After a failure the stored entry still
  // names the part that is in force, unless that part was just removed.
  const uint32_t result = ApplyRequestPart(entry);
  if (result == 0) {
    requestEntries[entry.type] = entry;
  } else if (kindChanged) {
    requestEntries.erase(entry.type);
  }
  return result;
}

uint32_t AvatarSimpleRenderer::ApplyRequestPart(const HumanJson& entry) {
  if (entry.dataType.size() != 1 || entry.dataType[0] < '0' || entry.dataType[0] > '3') return 0;

  switch (entry.dataType[0]) {
    case '0':
      return LoadModel(entry.type.c_str(), entry.path.c_str());
    case '1': {
      if (entry.path.empty()) {
        std::lock_guard<std::mutex> modelLock(modelMutex);
        humanJsonTextures.erase(entry.type);
        return 0;
      }
      // Everything that may fail comes before the entry is stored: an entry
      // whose task was never queued would never become ready. Only the host
      // appends, so the room reserved here is still there below.
      taskQueue.Reserve();
      auto texture = std::make_shared<HumanJsonTexture>();
      WorkerTask task{WorkerTask::Kind::kTexture, entry.type,
                      [this, copy = entry, texture] { TextureTask(copy, texture); }};
      {
        std::lock_guard<std::mutex> modelLock(modelMutex);
        humanJsonTextures[entry.type] = texture;
      }
      taskQueue.Append(std::move(task));
      return 0;
    }
    case '2': {
      if (entry.path.empty() || entry.path == "0") {
        posePresets.erase(entry.type);
        return 0;
      }
      std::vector<uint8_t> bytes;
      if (uint32_t err = ReadFileAtMost(entry.path.c_str(), "rb", kMaxTextFileBytes, bytes)) return err;
      PosePreset preset;
      // A file that is not a JSON object gives an empty preset, which still
      // takes the place of the type's earlier one; a preset object that does
      // not read is refused and the earlier one stays.
      if (ReadPosePresetFile(bytes.data(), bytes.size(), &preset) != 0) return kErrPosePresetUnreadable;
      preset.presetIndex = entry.index;
      posePresets[entry.type] = std::move(preset);
      return 0;
    }
    default: {
      if (entry.path.empty() || entry.path == "0") {
        ectfLoaders.erase(entry.type);
        return 0;
      }
      auto loader = std::make_shared<ECTFLoader>();
      if (uint32_t err = loader->LoadFromFile(entry.path)) return err;
      ectfLoaders[entry.type] = std::move(loader);
      return 0;
    }
  }
}

void AvatarSimpleRenderer::TextureTask(const HumanJson& entry,
                                       const std::shared_ptr<HumanJsonTexture>& target) {
  std::shared_ptr<BitmapBuffer> image;
  try {
    image = DecodeImageFile(entry.path, 0);
  } catch (...) {
    // Without memory for the image the entry is ready without one, as for a
    // file that does not decode.
  }
  std::lock_guard<std::mutex> modelLock(modelMutex);
  auto found = humanJsonTextures.find(entry.type);
  // Only the entry this task was queued for takes the image: one that a
  // later request put in its place waits for its own task, so an outdated
  // image is never shown in between.
  if (found == humanJsonTextures.end() || found->second != target) return;
  target->image = std::move(image);
  target->ready.store(true, std::memory_order_release);
}

void AvatarSimpleRenderer::ClearRequestState() {
  requestEntries.clear();
  posePresets.clear();
  colorRequests.clear();
  // Loaders are kept only for stored entries: with the entries gone nothing
  // would ever remove them, and their weights would reach the next avatar.
  ectfLoaders.clear();
  std::lock_guard<std::mutex> modelLock(modelMutex);
  humanJsonTextures.clear();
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
