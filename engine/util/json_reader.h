#pragma once

// Typed reading of outside JSON: model files, "ecTF" containers, avatar
// configurations, host requests, pose presets and shader descriptions all
// go through these functions, so the rules hold in one place:
// - text may start with a UTF-8 byte-order mark, which is not part of the
//   JSON;
// - a member is found by exact, case-sensitive name; of repeated names the
//   first member counts; a value that is not an object has no members;
// - a member whose JSON type is not the one asked for counts as absent;
// - an integer is accepted only as a JSON integer inside the target type's
//   range (3.0, -1 for an unsigned field or 2^40 count as absent);
// - no rapidjson getter is ever called on a value of another type.
// Each reader stores into `out` only when it returns true.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/util/rapidjson.h"

namespace brx::json {

using Value = rapidjson::Value;

// Where the JSON starts: past a leading UTF-8 byte-order mark, if any.
size_t ByteOrderMarkLength(const void* text, size_t length);

// Parses `length` bytes (no terminator needed) with kJsonParseFlags after
// the byte-order mark; true when they are valid JSON.
bool Parse(rapidjson::Document& doc, const void* text, size_t length);
// The same, and the root must be an object.
bool ParseObject(rapidjson::Document& doc, const void* text, size_t length);

// The first member named `key` whatever its type, or null.
const Value* Member(const Value& object, std::string_view key);
// The member `key` when it is an object (an array), else null.
const Value* ObjectMember(const Value& object, std::string_view key);
const Value* ArrayMember(const Value& object, std::string_view key);
// Element `index` of an array value; null when out of range or not an array.
const Value* Element(const Value* array, uint32_t index);

// Presence tests with the type rules above.
bool HasMember(const Value& object, std::string_view key);
bool HasObject(const Value& object, std::string_view key);
bool HasString(const Value& object, std::string_view key);
bool HasNumber(const Value& object, std::string_view key);
bool HasU32(const Value& object, std::string_view key);
bool HasI32(const Value& object, std::string_view key);

// Conversions of a single value. A number outside the float range becomes
// the infinity of its sign.
bool AsString(const Value& value, std::string& out);
bool AsF32(const Value& value, float& out);
bool AsU32(const Value& value, uint32_t& out);
bool AsI32(const Value& value, int32_t& out);

// The same for the member `key`.
bool GetString(const Value& object, std::string_view key, std::string& out);
bool GetF32(const Value& object, std::string_view key, float& out);
bool GetU32(const Value& object, std::string_view key, uint32_t& out);
bool GetI32(const Value& object, std::string_view key, int32_t& out);

// Exactly `n` numbers into out[0..n-1] (out untouched otherwise).
bool GetFloats(const Value* array, uint32_t n, float* out);
bool GetFloats(const Value& object, std::string_view key, uint32_t n, float* out);

// True only for the JSON literal true.
bool IsTrue(const Value& object, std::string_view key);
// Whether a string value equals `text` exactly (false for non-strings).
bool StringEquals(const Value& value, std::string_view text);

}  // namespace brx::json
