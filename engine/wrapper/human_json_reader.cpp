// Readers of host requests and pose-preset files. They only read: what a
// request changes is decided by the renderer, which applies the record these
// readers fill.

#include "engine/wrapper/human_json_reader.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/util/error_code.h"
#include "engine/util/json_reader.h"

namespace brx {

namespace {

using rapidjson::Value;

// A colour component: integers as they are, other numbers truncated and held
// inside the i32 range so that no conversion is undefined.
int32_t ColorComponent(const Value& value) {
  // The value must already be known to be a number, which ParseColorRequest checks. An integer too
  // large for 32 bits, such as 3000000000, fails IsInt and is clamped below to 2147483647.
  if (value.IsInt()) return value.GetInt();
  const double d = value.GetDouble();
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  // Truncates toward zero: 12.9 becomes 12 and -3.7 becomes -3.
  return static_cast<int32_t>(d);
}

}  // namespace

// Reports 0 whatever it finds; missing members are no error, and judging an incomplete entry is
// left to the user of the record.
int32_t ParseHumanJson(const Value& json, HumanJson* out) {
  json::GetString(json, "type", out->type);
  json::GetString(json, "index", out->index);
  json::GetString(json, "data_type", out->dataType);  // the one snake_case key; keep it
  json::GetString(json, "path", out->path);
  return 0;
}

int32_t ParseActiveEntry(const Value& json, std::string* type) {
  json::GetString(json, "type", *type);
  return 0;
}

// Appends to *out without clearing it, so the caller should pass an empty vector.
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
  json::GetString(json, "type", out->type);
  const Value* color = json::Member(json, "destinationColor");
  // An entry without a colour is valid and keeps the default of 0, 0, 0.
  if (!color) return 0;
  if (!color->IsArray() || color->Size() != 3) return kRequestBadColor;
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    // All three components are checked before the first is stored, so a rejected colour leaves
    // destinationColor as it was, and ColorComponent sees numbers only.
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
    // The first bad colour ends the list, but the entries before it stay in *out.
    if (int32_t result = ParseColorRequest(element, &request)) return result;
    out->push_back(std::move(request));
  }
  return 0;
}

// Null or unparsable text is handled as an empty object, so none of the groups is marked present.
// The has... flags record that a key is there, and the ...Readable flags that its value could be
// used.
void ReadHostRequest(const char* json, HostRequest* out) {
  rapidjson::Document doc;
  const Value emptyObject(rapidjson::kObjectType);
  const bool parsed = json && json::ParseObject(doc, json, std::strlen(json));
  // Both branches are lvalues of the same const type, so `root` refers to one of the two locals
  // and nothing is copied; rapidjson values cannot be copied implicitly.
  const Value& root = parsed ? static_cast<const Value&>(doc) : emptyObject;

  if (const Value* active = json::Member(root, "active")) {
    out->hasActive = true;
    ParseActiveEntry(*active, &out->activeType);
  }
  out->hasModelIndex = json::GetString(root, "modelIndex", out->modelIndex);
  if (const Value* attribute = json::ObjectMember(root, "attribute")) {
    if (const Value* controller = json::ObjectMember(*attribute, "controller")) {
      for (const auto& member : controller->GetObject()) {
        float value = 0.0f;
        // A controller whose value is not a number is not moved at all.
        if (!json::AsF32(member.value, value)) continue;
        // Built with the explicit length, so a name containing a NUL character is kept whole. Of
        // repeated names, the last one with a numeric value counts.
        out->controllerValues[std::string(member.name.GetString(), member.name.GetStringLength())] = value;
      }
    }
  }
  if (const Value* model = json::Member(root, "model")) {
    out->hasModel = true;
    // For a "model" that is not an array, hasModel is true and modelReadable false, which differs
    // from a request without the key.
    out->modelReadable = ParseHumanJsonArray(*model, &out->models) == 0;
  }
  if (const Value* colors = json::Member(root, "colorReplacing")) {
    out->hasColors = true;
    // When this is false, `colors` may still hold the entries before the bad one, so check the
    // flag before using the list.
    out->colorsReadable = ParseColorRequestArray(*colors, &out->colors) == 0;
  }
  if (const Value* effects = json::Member(root, "effect")) {
    out->hasEffects = true;
    out->effectsReadable = ParseHumanJsonArray(*effects, &out->effects) == 0;
  }
}

// Has two forms: a combined one for two or more models with colours, and a short one for exactly
// one model. No models, or several without colours or with modelIndex "11_0", give false and leave
// `text` unwritten.
bool FormatUsageReport(const HostRequest& request, bool audioOnly, char* text, size_t size) {
  if (!request.hasModelIndex || !request.hasModel) return false;
  const char* mode = audioOnly ? "Audio" : "Video";
  const std::vector<HumanJson>& models = request.models;
  if (models.size() >= 2 && request.hasColors && request.modelIndex != "11_0") {
    std::string value;
    // Models A/1 and B/2 with colour B 255, 0, 0 give "A_1_B_2_|B_255_0_0_"; the trailing
    // underscores are part of the format.
    for (const HumanJson& m : models) value += m.type + "_" + m.index + "_";
    value += "|";
    for (const ColorRequest& c : request.colors) {
      value += c.type + "_";
      // Printed as unsigned, so a component of -1 appears as 4294967295.
      for (int32_t component : c.destinationColor) value += std::to_string(static_cast<uint32_t>(component)) + "_";
    }
    FormatBounded(text, size, "3DAvatarMode=%s&3DHumanAvatar=%s", mode, value.c_str());
    return true;
  }
  if (models.size() == 1) {
    FormatBounded(text, size, "3DAvatarMode=%s&3DAvatarModel=%s", mode, models[0].index.c_str());
    return true;
  }
  return false;
}

int32_t ReadPosePresetFile(const uint8_t* bytes, size_t size, PosePreset* out) {
  rapidjson::Document doc;
  // A file that is not a JSON object reads as an empty preset.
  if (bytes == nullptr || size == 0) return 0;
  if (!json::ParseObject(doc, bytes, size)) return 0;
  // The only path that can return a non-zero code.
  return ParsePosePreset(doc, out);
}

}  // namespace brx
