#pragma once

// Readers of the members of a host request. Every member is optional and a
// member of another JSON type counts as absent; the array readers return
// kRequestNotArray when the member is not an array and the "colorReplacing"
// element reader kRequestBadColor when "destinationColor" is not an array of
// three numbers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/util/rapidjson.h"
#include "engine/wrapper/config/avatar_config.h"
#include "engine/wrapper/human_json.h"

namespace brx {

inline constexpr int32_t kRequestNotArray = -277;
inline constexpr int32_t kRequestBadColor = -289;

// "type", "index", "data_type", "path"; a value that is not an object leaves
// every string empty.
int32_t ParseHumanJson(const rapidjson::Value& json, HumanJson* out);
// The "type" of an "active" object; empty when absent.
int32_t ParseActiveEntry(const rapidjson::Value& json, std::string* type);
int32_t ParseHumanJsonArray(const rapidjson::Value& json, std::vector<HumanJson>* out);
int32_t ParseColorRequest(const rapidjson::Value& json, ColorRequest* out);
int32_t ParseColorRequestArray(const rapidjson::Value& json, std::vector<ColorRequest>* out);

// A whole request as read, before anything is applied. Text that is not
// valid JSON, or not an object, reads as an object without members.
struct HostRequest {
  bool hasActive = false;
  std::string activeType;
  bool hasModelIndex = false;
  std::string modelIndex;
  std::map<std::string, float> controllerValues;
  // Each array member: whether it is there, and whether it could be read.
  bool hasModel = false;
  bool modelReadable = false;
  std::vector<HumanJson> models;
  bool hasColors = false;
  bool colorsReadable = false;
  std::vector<ColorRequest> colors;
  bool hasEffects = false;
  bool effectsReadable = false;
  std::vector<HumanJson> effects;
};
// Reads `json` (null-terminated, may be null). Throws only bad_alloc.
void ReadHostRequest(const char* json, HostRequest* out);

// The usage text a request sends, into `text` (cut to an empty text when it
// does not fit); false when the request sends none.
bool FormatUsageReport(const HostRequest& request, bool audioOnly, char* text, size_t size);

// The bytes of a pose-preset file. A file that is not a JSON object gives an
// empty preset and 0; otherwise the result of ParsePosePreset, and a
// non-zero result leaves `out` partly filled, not to be used.
int32_t ReadPosePresetFile(const uint8_t* bytes, size_t size, PosePreset* out);

}  // namespace brx
