// Host requests in JSON: which model, texture, pose-preset and "ecTF" file
// each part type uses, the active camera preset, controller values, colour
// replacements and effect schemes. Each request is compared with the state
// the last one left, and only what changed is loaded or removed.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/importer/ectf_loader.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/file.h"
#include "engine/util/image_decoder.h"
#include "engine/wrapper/avatar_config_json.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "engine/wrapper/human_json_reader.h"

namespace brx {

namespace {

using rapidjson::Value;

// Usage texts longer than this are sent empty rather than cut.
constexpr size_t kReportSize = 512;

// A colour component: integers as they are, other numbers truncated and held
// inside the i32 range so that no conversion is undefined.
int32_t ColorComponent(const Value& value) {
  if (value.IsInt()) return value.GetInt();
  const double d = value.GetDouble();
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}

// Parses the request text; anything that is not a JSON object reads as an
// object without members.
bool ParseRequest(const char* json, rapidjson::Document& doc) {
  if (!json) return false;
  size_t length = std::strlen(json);
  if (length >= 3 && std::memcmp(json, "\xEF\xBB\xBF", 3) == 0) {
    json += 3;
    length -= 3;
  }
  doc.Parse<kJsonParseFlags>(json, length);
  return !doc.HasParseError() && doc.IsObject();
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

int32_t ParseHumanJson(const Value& json, HumanJson* out) {
  config_json::GetString(json, "type", &out->type);
  config_json::GetString(json, "index", &out->index);
  config_json::GetString(json, "data_type", &out->dataType);
  config_json::GetString(json, "path", &out->path);
  return 0;
}

int32_t ParseActiveEntry(const Value& json, std::string* type) {
  config_json::GetString(json, "type", type);
  return 0;
}

int32_t ParseHumanJsonArray(const Value& json, std::vector<HumanJson>* out) {
  if (!json.IsArray()) return kRequestNotArray;
  out->reserve(json.Size());
  for (const Value& element : json.GetArray()) {
    HumanJson entry;
    ParseHumanJson(element, &entry);
    out->push_back(std::move(entry));
  }
  return 0;
}

int32_t ParseColorRequest(const Value& json, ColorRequest* out) {
  config_json::GetString(json, "type", &out->type);
  const Value* color = config_json::FindMember(json, "destinationColor");
  if (!color) return 0;
  if (!color->IsArray() || color->Size() != 3) return kRequestBadColor;
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    if (!(*color)[i].IsNumber()) return kRequestBadColor;
  }
  for (rapidjson::SizeType i = 0; i < 3; ++i) out->destinationColor[i] = ColorComponent((*color)[i]);
  return 0;
}

int32_t ParseColorRequestArray(const Value& json, std::vector<ColorRequest>* out) {
  if (!json.IsArray()) return kRequestNotArray;
  out->reserve(json.Size());
  for (const Value& element : json.GetArray()) {
    ColorRequest request;
    if (int32_t result = ParseColorRequest(element, &request)) return result;
    out->push_back(std::move(request));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Requests (host thread).

uint32_t AvatarSimpleRenderer::LoadModelFromJson(const char* json) {
  if (json != nullptr && strnlen(json, kMaxTextFileBytes + 1) > kMaxTextFileBytes) return kErrRequestTooLarge;
  try {
    rapidjson::Document doc;
    const Value emptyObject(rapidjson::kObjectType);
    const Value& root = ParseRequest(json, doc) ? static_cast<const Value&>(doc) : emptyObject;
    AvatarViewState& vs = viewState;

    // A camera selection is a request of its own.
    if (const Value* active = config_json::FindMember(root, "active")) {
      std::string type;
      ParseActiveEntry(*active, &type);
      if (type.empty() || type == vs.activeType) return 0;
      vs.activeType = std::move(type);
      SelectActivePreset();
      return 0;
    }

    std::string modelIndex;
    const bool hasModelIndex = config_json::GetString(root, "modelIndex", &modelIndex);
    if (hasModelIndex) {
      buildAvatar.store(modelIndex == "11_0" ? 1 : 0, std::memory_order_relaxed);
      if (modelIndex != vs.modelIndex) {
        vs.modelIndex = modelIndex;
        // Render holds frames back until every part of the new avatar is in.
        vs.modelIndexChanged = 1;
        vs.horizontalPreset = ViewPreset{};
        vs.verticalPreset = ViewPreset{};
      }
    }

    controllerValues.clear();
    if (const Value* attribute = config_json::FindObject(root, "attribute")) {
      if (const Value* controller = config_json::FindObject(*attribute, "controller")) {
        for (const auto& member : controller->GetObject()) {
          float value = 0.0f;
          // A controller whose value is not a number is not moved at all.
          if (!config_json::ValueToFloat(member.value, &value)) continue;
          controllerValues[std::string(member.name.GetString(), member.name.GetStringLength())] = value;
        }
      }
    }

    std::vector<HumanJson> models;
    const Value* modelMember = config_json::FindMember(root, "model");
    if (modelMember) {
      if (ParseHumanJsonArray(*modelMember, &models) != 0) return kErrRequestModelNotArray;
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

    std::vector<ColorRequest> colors;
    const Value* colorMember = config_json::FindMember(root, "colorReplacing");
    if (!colorMember) {
      colorRequests.clear();
    } else if (ParseColorRequestArray(*colorMember, &colors) == 0) {
      std::map<std::string, ColorRequest> next;
      for (ColorRequest& request : colors) {
        auto previous = colorRequests.find(request.type);
        const bool unchanged = previous != colorRequests.end() && previous->second.changed == 0 &&
                               std::equal(std::begin(previous->second.destinationColor),
                                          std::end(previous->second.destinationColor),
                                          std::begin(request.destinationColor));
        request.changed = unchanged ? 0 : 1;
        next[request.type] = request;
      }
      colorRequests = std::move(next);
    }

    const Value* effectMember = config_json::FindMember(root, "effect");
    if (!effectMember) {
      effectEntries.clear();
    } else {
      std::vector<HumanJson> effects;
      if (ParseHumanJsonArray(*effectMember, &effects) == 0) {
        effectEntries.clear();
        for (HumanJson& effect : effects) effectEntries[effect.type] = std::move(effect);
      }
    }

    if (initInfo.report && hasModelIndex && modelMember) {
      const char* mode = audioOnly.load(std::memory_order_relaxed) ? "Audio" : "Video";
      char text[kReportSize];
      bool send = false;
      if (models.size() >= 2 && colorMember && modelIndex != "11_0") {
        std::string value;
        for (const HumanJson& m : models) value += m.type + "_" + m.index + "_";
        value += "|";
        for (const ColorRequest& c : colors) {
          value += c.type + "_";
          for (int32_t component : c.destinationColor) {
            value += std::to_string(static_cast<uint32_t>(component)) + "_";
          }
        }
        FormatBounded(text, sizeof(text), "3DAvatarMode=%s&3DHumanAvatar=%s", mode, value.c_str());
        send = true;
      } else if (models.size() == 1) {
        FormatBounded(text, sizeof(text), "3DAvatarMode=%s&3DAvatarModel=%s", mode, models[0].index.c_str());
        send = true;
      }
      if (send) initInfo.report(text);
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
  if (stored != requestEntries.end() && stored->second.dataType != entry.dataType) {
    // The part of the earlier kind goes first.
    HumanJson previous = stored->second;
    previous.path.clear();
    if (uint32_t err = ApplyModelEntry(previous)) return err;
  }
  requestEntries[entry.type] = entry;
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
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        ReserveSubmission();
      }
      auto texture = std::make_shared<HumanJsonTexture>();
      WorkerTask task{WorkerTask::Kind::kTexture, entry.type,
                      [this, copy = entry, texture] { TextureTask(copy, texture); }};
      {
        std::lock_guard<std::mutex> modelLock(modelMutex);
        humanJsonTextures[entry.type] = texture;
      }
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        AppendSubmission(std::move(task));
      }
      queueCondition.notify_one();
      return 0;
    }
    case '2': {
      if (entry.path.empty() || entry.path == "0") {
        posePresets.erase(entry.type);
        return 0;
      }
      std::vector<uint8_t> bytes;
      if (uint32_t err = ReadFileAtMost(entry.path.c_str(), "rb", kMaxTextFileBytes, bytes)) return err;
      size_t begin = 0;
      if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) begin = 3;
      rapidjson::Document doc;
      doc.Parse<kJsonParseFlags>(reinterpret_cast<const char*>(bytes.data()) + begin,
                                       bytes.size() - begin);
      PosePreset preset;
      // A file that is not a pose-preset object gives an empty preset, which
      // still takes the place of the type's earlier one.
      if (!doc.HasParseError() && doc.IsObject()) ParsePosePreset(doc, &preset);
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
