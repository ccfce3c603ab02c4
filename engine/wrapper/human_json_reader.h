#pragma once

// Readers of the members of a host request. Every member is optional and a
// member of another JSON type counts as absent; the array readers return
// kRequestNotArray when the member is not an array and the "colorReplacing"
// element reader kRequestBadColor when "destinationColor" is not an array of
// three numbers.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/util/rapidjson.h"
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

}  // namespace brx
