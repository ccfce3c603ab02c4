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
  void SetControllerValues(std::map<std::string, float>&& values) { asked_.controllerValues = std::move(values); }

  // Stores the texture entry of `type` (host, under the lock).
  void StoreTexture(const std::string& type, std::shared_ptr<HumanJsonTexture> texture);
  void EraseTexture(const std::string& type);
  // Worker: decodes the image of a texture entry and hands it to the entry
  // still stored under its type, if that is `target`.
  void DecodeTexture(const HumanJson& entry, const std::shared_ptr<HumanJsonTexture>& target);
  // A copy of the texture entries, taken under the lock: for a thread other
  // than the host's.
  std::map<std::string, std::shared_ptr<HumanJsonTexture>> TextureSnapshot() const;

  // Forgets every stored part, the retired ones too, so that the next
  // request loads all of its entries again. Effect entries stay: every
  // request replaces them.
  void Clear();

  // Host, when an initialisation is queued to replace the engine in use:
  // the parts asked for so far stay with that engine, whose frames keep
  // drawing them, and requests from here on start from no parts at all (the
  // effect entries and controller values carry over, as Clear leaves them).
  // Parts asked for since an earlier Retire whose engine never came into use
  // were for that engine, and go.
  void Retire();
  // Host: the engine the retired parts were asked for is released, and they
  // go with it; the frames draw the parts asked for since Retire.
  void ReleaseRetired();

  // Host thread only: what the frames draw, which are the retired parts
  // while there are any. The frames update what they have drawn through the
  // writable views (the textures' GPU images, the colours' changed flags,
  // the containers' uploads); the texture maps themselves change only
  // through StoreTexture, EraseTexture, Clear, Retire and ReleaseRetired,
  // which take the lock.
  std::map<std::string, std::shared_ptr<HumanJsonTexture>>& Textures() { return Drawn().textures; }
  const std::map<std::string, PosePreset>& PosePresets() const { return Drawn().posePresets; }
  std::map<std::string, std::shared_ptr<ECTFLoader>>& EctfLoaders() { return Drawn().ectfLoaders; }
  std::map<std::string, ColorRequest>& Colors() { return Drawn().colors; }
  const std::map<std::string, float>& ControllerValues() const { return Drawn().controllerValues; }
  std::map<std::string, HumanJson>& Effects() { return Drawn().effects; }
  // The entries the next request is compared with.
  const std::map<std::string, HumanJson>& Entries() const { return asked_.entries; }

 private:
  // Everything one sequence of requests left in force.
  struct Parts {
    std::map<std::string, HumanJson> entries;
    std::map<std::string, std::shared_ptr<HumanJsonTexture>> textures;
    std::map<std::string, PosePreset> posePresets;
    std::map<std::string, std::shared_ptr<ECTFLoader>> ectfLoaders;
    std::map<std::string, ColorRequest> colors;
    std::map<std::string, float> controllerValues;
    std::map<std::string, HumanJson> effects;
  };

  Parts& Drawn() { return hasRetired_ ? retired_ : asked_; }
  const Parts& Drawn() const { return hasRetired_ ? retired_ : asked_; }
  // Loads, queues or removes the part one entry names; 0 once it is in
  // place (or queued, for models and textures).
  uint32_t ApplyPart(const HumanJson& entry, PartSink& sink);

  // What requests asked for; the parts of the engine to come while there
  // are retired ones.
  Parts asked_;
  // The parts of the engine in use that an initialisation will replace.
  Parts retired_;
  bool hasRetired_ = false;
  // Guards the structure of both texture maps and hasRetired_.
  mutable std::mutex texturesMutex_;
};

}  // namespace brx
