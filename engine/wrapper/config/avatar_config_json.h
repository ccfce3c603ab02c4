#pragma once

// Typed access to the members of configuration objects. Every reader of the
// avatar configuration goes through these functions, so the rules hold in one
// place:
// - a member is found by exact, case-sensitive name; of repeated names the
//   first member counts;
// - a member whose JSON type is not the one asked for counts as absent;
// - an integer is accepted only as a JSON integer inside the target type's
//   range (3.0, -1 for an unsigned field or 2^40 count as absent);
// - no rapidjson getter is ever called on a value of another type.
// A value that is not an object has no members.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/util/rapidjson.h"

namespace brx::config_json {

using Value = rapidjson::Value;

// The first member named `key` whatever its type, or null.
const Value* FindMember(const Value& object, std::string_view key);

// The member `key` when it is a JSON object, else null.
const Value* FindObject(const Value& object, std::string_view key);

// Presence tests with the type rules above.
bool HasMember(const Value& object, std::string_view key);
bool HasObject(const Value& object, std::string_view key);
bool HasString(const Value& object, std::string_view key);
bool HasNumber(const Value& object, std::string_view key);
bool HasUInt(const Value& object, std::string_view key);
bool HasInt(const Value& object, std::string_view key);

// Each stores the member into *out and returns true when it is present with
// the right type; otherwise *out is left as it was and the result is false.
bool GetString(const Value& object, std::string_view key, std::string* out);
bool GetNumber(const Value& object, std::string_view key, float* out);
bool GetUInt(const Value& object, std::string_view key, uint32_t* out);
bool GetInt(const Value& object, std::string_view key, int32_t* out);

// True only for the JSON literal true.
bool IsTrueLiteral(const Value& object, std::string_view key);

// Conversions of a single value; each returns false (out untouched) for a
// value of another type.
bool ValueToString(const Value& value, std::string* out);
bool ValueToFloat(const Value& value, float* out);
bool ValueToUInt(const Value& value, uint32_t* out);
bool ValueToInt(const Value& value, int32_t* out);

// Whether a string value equals `text` exactly (false for non-strings).
bool StringEquals(const Value& value, std::string_view text);

}  // namespace brx::config_json
