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
  storedTypes.reserve(entries_.size());
  for (const auto& [type, stored] : entries_) storedTypes.push_back(type);
  for (const std::string& type : storedTypes) {
    auto stored = entries_.find(type);
    if (stored == entries_.end()) continue;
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
      entries_.erase(type);
    }
  }
  for (const HumanJson& candidate : models) {
    if (entries_.count(candidate.type)) continue;
    HumanJson entry = candidate;
    if (uint32_t err = ApplyEntry(entry, sink)) return err;
  }
  return 0;
}

uint32_t AvatarRequestState::ApplyEntry(HumanJson& entry, PartSink& sink) {
  if (entry.index.empty()) entry.path.clear();
  auto stored = entries_.find(entry.type);
  const bool kindChanged = stored != entries_.end() && stored->second.dataType != entry.dataType;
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
    entries_[entry.type] = entry;
  } else if (kindChanged) {
    entries_.erase(entry.type);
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
        posePresets_.erase(entry.type);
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
      posePresets_[entry.type] = std::move(preset);
      return 0;
    }
    default: {
      if (entry.path.empty() || entry.path == "0") {
        ectfLoaders_.erase(entry.type);
        return 0;
      }
      auto loader = std::make_shared<ECTFLoader>();
      if (uint32_t err = loader->LoadFromFile(entry.path)) return err;
      ectfLoaders_[entry.type] = std::move(loader);
      return 0;
    }
  }
}

void AvatarRequestState::UpdateColors(bool present, bool readable, const std::vector<ColorRequest>& colors) {
  if (!present) {
    colors_.clear();
    return;
  }
  if (!readable) return;
  std::map<std::string, ColorRequest> next;
  for (const ColorRequest& read : colors) {
    ColorRequest color = read;
    auto previous = colors_.find(color.type);
    const bool unchanged = previous != colors_.end() && previous->second.changed == 0 &&
                           std::equal(std::begin(previous->second.destinationColor),
                                      std::end(previous->second.destinationColor), std::begin(color.destinationColor));
    color.changed = unchanged ? 0 : 1;
    next[color.type] = color;
  }
  colors_ = std::move(next);
}

void AvatarRequestState::UpdateEffects(bool present, bool readable, std::vector<HumanJson>& effects) {
  if (present && !readable) return;
  effects_.clear();
  if (!present) return;
  for (HumanJson& effect : effects) effects_[effect.type] = std::move(effect);
}

void AvatarRequestState::StoreTexture(const std::string& type, std::shared_ptr<HumanJsonTexture> texture) {
  std::lock_guard<std::mutex> lock(texturesMutex_);
  textures_[type] = std::move(texture);
}

void AvatarRequestState::EraseTexture(const std::string& type) {
  std::lock_guard<std::mutex> lock(texturesMutex_);
  textures_.erase(type);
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
  auto found = textures_.find(entry.type);
  // Only the entry this task was queued for takes the image: one that a
  // later request put in its place waits for its own task, so an outdated
  // image is never shown in between.
  if (found == textures_.end() || found->second != target) return;
  target->image = std::move(image);
  target->ready.store(true, std::memory_order_release);
}

std::map<std::string, std::shared_ptr<HumanJsonTexture>> AvatarRequestState::TextureSnapshot() const {
  std::lock_guard<std::mutex> lock(texturesMutex_);
  return textures_;
}

void AvatarRequestState::Clear() {
  entries_.clear();
  posePresets_.clear();
  colors_.clear();
  // Loaders are kept only for stored entries: with the entries gone nothing
  // would ever remove them, and their weights would reach the next avatar.
  ectfLoaders_.clear();
  std::lock_guard<std::mutex> lock(texturesMutex_);
  textures_.clear();
}

}  // namespace brx
