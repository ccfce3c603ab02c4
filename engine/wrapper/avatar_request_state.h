#pragma once

// What the host's requests left in force: the stored entry of each part
// type, the texture entries the worker decodes, pose presets, "ecTF"
// containers, colour requests, controller values and effect entries. Each
// request is compared with this state, and only what changed is loaded or
// removed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/wrapper/config/avatar_config.h"
#include "engine/wrapper/human_json.h"

namespace brx {

class ECTFLoader;

// Host thread only, except the texture entries: the host inserts and
// erases them under the state's own lock, and the worker looks an entry up
// and sets its image under it (DecodeTexture). The lock is taken last: no
// other lock is ever taken while it is held.
class AvatarRequestState {
 public:
  // The parts the state cannot put in place itself: models, and the
  // decoding of texture images on the worker.
  class PartSink {
   public:
    virtual ~PartSink() = default;
    // Loads, or with an empty path removes, the model of `entry.type`.
    virtual uint32_t LoadModelPart(const HumanJson& entry) = 0;
    // Queues the decoding of a texture entry with a path. Whatever may fail
    // comes before StoreTexture, so that a stored entry always has its task.
    virtual uint32_t QueueTexturePart(const HumanJson& entry) = 0;
  };

  AvatarRequestState() = default;
  AvatarRequestState(const AvatarRequestState&) = delete;
  AvatarRequestState& operator=(const AvatarRequestState&) = delete;

  // A readable "model" member: stored parts whose entry changed are applied
  // again, stored parts the member no longer names are removed, then the new
  // ones are applied. The first failure ends the call with its code.
  uint32_t ApplyModels(std::vector<HumanJson>& models, PartSink& sink);
  // Applies one entry, first removing the part of another kind stored under
  // its type. Only an entry whose part is in place is remembered, so that
  // the same entry sent again is tried again.
  uint32_t ApplyEntry(HumanJson& entry, PartSink& sink);

  // The "colorReplacing" member: absent clears the colours, unreadable keeps
  // them. A colour stays changed until the frame has drawn it.
  void UpdateColors(bool present, bool readable, const std::vector<ColorRequest>& colors);
  // The "effect" member: absent clears, unreadable keeps, readable replaces.
  void UpdateEffects(bool present, bool readable, std::vector<HumanJson>& effects);
  void SetControllerValues(std::map<std::string, float>&& values) { controllerValues_ = std::move(values); }

  // Stores the texture entry of `type` (host, under the lock).
  void StoreTexture(const std::string& type, std::shared_ptr<HumanJsonTexture> texture);
  void EraseTexture(const std::string& type);
  // Worker: decodes the image of a texture entry and hands it to the entry
  // still stored under its type, if that is `target`.
  void DecodeTexture(const HumanJson& entry, const std::shared_ptr<HumanJsonTexture>& target);
  // A copy of the texture entries, taken under the lock: for a thread other
  // than the host's.
  std::map<std::string, std::shared_ptr<HumanJsonTexture>> TextureSnapshot() const;

  // Forgets every stored part, so that the next request loads all of its
  // entries again. Effect entries stay: every request replaces them.
  void Clear();

  // Host thread only. The frames update what they have drawn through the
  // writable views (the textures' GPU images, the colours' changed flags,
  // the containers' uploads); the texture map itself changes only through
  // StoreTexture, EraseTexture and Clear, which take the lock.
  const std::map<std::string, HumanJson>& Entries() const { return entries_; }
  std::map<std::string, std::shared_ptr<HumanJsonTexture>>& Textures() { return textures_; }
  const std::map<std::string, PosePreset>& PosePresets() const { return posePresets_; }
  std::map<std::string, std::shared_ptr<ECTFLoader>>& EctfLoaders() { return ectfLoaders_; }
  std::map<std::string, ColorRequest>& Colors() { return colors_; }
  const std::map<std::string, float>& ControllerValues() const { return controllerValues_; }
  std::map<std::string, HumanJson>& Effects() { return effects_; }

 private:
  // Loads, queues or removes the part one entry names; 0 once it is in
  // place (or queued, for models and textures).
  uint32_t ApplyPart(const HumanJson& entry, PartSink& sink);

  std::map<std::string, HumanJson> entries_;
  std::map<std::string, std::shared_ptr<HumanJsonTexture>> textures_;
  mutable std::mutex texturesMutex_;
  std::map<std::string, PosePreset> posePresets_;
  std::map<std::string, std::shared_ptr<ECTFLoader>> ectfLoaders_;
  std::map<std::string, ColorRequest> colors_;
  std::map<std::string, float> controllerValues_;
  std::map<std::string, HumanJson> effects_;
};

}  // namespace brx
