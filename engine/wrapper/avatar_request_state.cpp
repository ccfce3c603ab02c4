#include "engine/wrapper/avatar_request_state.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/importer/ectf_loader.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"
#include "engine/util/file.h"
#include "engine/util/image_decoder.h"
#include "engine/wrapper/human_json_reader.h"

namespace brx {

namespace {

// A pose-preset file whose preset object does not read.
constexpr uint32_t kErrPosePresetUnreadable = MakeError(BRX_ERR_INVALID_DATA, src::kWrapperAvatarSimpleRenderer, 4500);

}  // namespace

uint32_t AvatarRequestState::ApplyModels(std::vector<HumanJson>& models, PartSink& sink) {
  // Stored parts first: changed ones are re-applied, missing ones removed.
  std::vector<std::string> storedTypes;
  storedTypes.reserve(asked_.entries.size());
  for (const auto& [type, stored] : asked_.entries) storedTypes.push_back(type);
  for (const std::string& type : storedTypes) {
    auto stored = asked_.entries.find(type);
    if (stored == asked_.entries.end()) continue;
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
        if (uint32_t err = ApplyEntry(entry, sink)) return err;
      }
    } else {
      HumanJson removal = stored->second;
      removal.index.clear();
      if (uint32_t err = ApplyEntry(removal, sink)) return err;
      asked_.entries.erase(type);
    }
  }
  for (const HumanJson& candidate : models) {
    if (asked_.entries.count(candidate.type)) continue;
    HumanJson entry = candidate;
    if (uint32_t err = ApplyEntry(entry, sink)) return err;
  }
  return 0;
}

uint32_t AvatarRequestState::ApplyEntry(HumanJson& entry, PartSink& sink) {
  if (entry.index.empty()) entry.path.clear();
  auto stored = asked_.entries.find(entry.type);
  const bool kindChanged = stored != asked_.entries.end() && stored->second.dataType != entry.dataType;
  if (kindChanged) {
    // The part of the earlier kind goes first.
    HumanJson previous = stored->second;
    previous.path.clear();
    if (uint32_t err = ApplyEntry(previous, sink)) return err;
  }
  // After a failure the stored entry still names the part that is in
  // force, unless that part was just removed.
  const uint32_t result = ApplyPart(entry, sink);
  if (result == 0) {
    asked_.entries[entry.type] = entry;
  } else if (kindChanged) {
    asked_.entries.erase(entry.type);
  }
  return result;
}

uint32_t AvatarRequestState::ApplyPart(const HumanJson& entry, PartSink& sink) {
  if (entry.dataType.size() != 1 || entry.dataType[0] < '0' || entry.dataType[0] > '3') return 0;

  switch (entry.dataType[0]) {
    case '0': return sink.LoadModelPart(entry);
    case '1':
      if (entry.path.empty()) {
        EraseTexture(entry.type);
        return 0;
      }
      return sink.QueueTexturePart(entry);
    case '2': {
      if (entry.path.empty() || entry.path == "0") {
        asked_.posePresets.erase(entry.type);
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
      asked_.posePresets[entry.type] = std::move(preset);
      return 0;
    }
    default: {
      if (entry.path.empty() || entry.path == "0") {
        asked_.ectfLoaders.erase(entry.type);
        return 0;
      }
      auto loader = std::make_shared<ECTFLoader>();
      if (uint32_t err = loader->LoadFromFile(entry.path)) return err;
      asked_.ectfLoaders[entry.type] = std::move(loader);
      return 0;
    }
  }
}

void AvatarRequestState::UpdateColors(bool present, bool readable, const std::vector<ColorRequest>& colors) {
  if (!present) {
    asked_.colors.clear();
    return;
  }
  if (!readable) return;
  std::map<std::string, ColorRequest> next;
  for (const ColorRequest& read : colors) {
    ColorRequest color = read;
    auto previous = asked_.colors.find(color.type);
    const bool unchanged = previous != asked_.colors.end() && previous->second.changed == 0 &&
                           std::equal(std::begin(previous->second.destinationColor),
                                      std::end(previous->second.destinationColor), std::begin(color.destinationColor));
    color.changed = unchanged ? 0 : 1;
    next[color.type] = color;
  }
  asked_.colors = std::move(next);
}

void AvatarRequestState::UpdateEffects(bool present, bool readable, std::vector<HumanJson>& effects) {
  if (present && !readable) return;
  asked_.effects.clear();
  if (!present) return;
  for (HumanJson& effect : effects) asked_.effects[effect.type] = std::move(effect);
}

void AvatarRequestState::StoreTexture(const std::string& type, std::shared_ptr<HumanJsonTexture> texture) {
  std::lock_guard<std::mutex> lock(texturesMutex_);
  asked_.textures[type] = std::move(texture);
}

void AvatarRequestState::EraseTexture(const std::string& type) {
  std::lock_guard<std::mutex> lock(texturesMutex_);
  asked_.textures.erase(type);
}

void AvatarRequestState::DecodeTexture(const HumanJson& entry, const std::shared_ptr<HumanJsonTexture>& target) {
  std::shared_ptr<BitmapBuffer> image;
  try {
    image = GrayAsRgba(DecodeImageFile(entry.path, 0));
  } catch (...) {
    // Without memory for the image the entry is ready without one, as for a
    // file that does not decode.
  }
  std::lock_guard<std::mutex> lock(texturesMutex_);
  // Only the entry this task was queued for takes the image: one that a
  // later request put in its place waits for its own task, so an outdated
  // image is never shown in between. An entry asked for before a second
  // initialisation may be among the retired parts by now.
  auto stored = [&](const Parts& parts) {
    auto found = parts.textures.find(entry.type);
    return found != parts.textures.end() && found->second == target;
  };
  if (!stored(asked_) && !(hasRetired_ && stored(retired_))) return;
  target->image = std::move(image);
  target->ready.store(true, std::memory_order_release);
}

std::map<std::string, std::shared_ptr<HumanJsonTexture>> AvatarRequestState::TextureSnapshot() const {
  std::lock_guard<std::mutex> lock(texturesMutex_);
  return asked_.textures;
}

void AvatarRequestState::Clear() {
  for (Parts* parts : {&asked_, &retired_}) {
    parts->entries.clear();
    parts->posePresets.clear();
    parts->colors.clear();
    // Loaders are kept only for stored entries: with the entries gone nothing
    // would ever remove them, and their weights would reach the next avatar.
    parts->ectfLoaders.clear();
  }
  std::lock_guard<std::mutex> lock(texturesMutex_);
  asked_.textures.clear();
  retired_.textures.clear();
}

void AvatarRequestState::Retire() {
  // What may fail comes first, so that a failure changes nothing.
  Parts next;
  next.effects = asked_.effects;
  next.controllerValues = asked_.controllerValues;
  Parts gone;
  {
    std::lock_guard<std::mutex> lock(texturesMutex_);
    if (hasRetired_) {
      gone = std::move(asked_);
    } else {
      retired_ = std::move(asked_);
      hasRetired_ = true;
    }
    asked_ = std::move(next);
  }
  // `gone` releases its GPU images outside the lock.
}

void AvatarRequestState::ReleaseRetired() {
  Parts gone;
  {
    std::lock_guard<std::mutex> lock(texturesMutex_);
    if (!hasRetired_) return;
    gone = std::move(retired_);
    retired_ = Parts{};
    hasRetired_ = false;
  }
}

}  // namespace brx
