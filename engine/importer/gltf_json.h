#pragma once

// JSON readers of the importer. Model and "ecTF" JSON comes from files the
// host hands us; each loader entry point catches the JsonAssertFailure of a
// failed rapidjson precondition and turns it into its document error code.

#include <cstdint>
#include <string>

#include "engine/util/rapidjson.h"

namespace brx {
namespace json {

inline constexpr unsigned kParseFlags = kJsonParseFlags;

// Parses `length` bytes (not NUL-terminated), skipping a leading UTF-8
// byte-order mark. True when the text parsed and its root is an object.
inline bool ParseObject(rapidjson::Document& doc, const uint8_t* text, uint64_t length) {
  if (length >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
    text += 3;
    length -= 3;
  }
  doc.Parse<kParseFlags>(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  return !doc.HasParseError() && doc.IsObject();
}

// A member of an object; null when `object` is not an object or lacks it.
inline const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// A member that is an array (null otherwise).
inline const rapidjson::Value* ArrayMember(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* v = Member(object, key);
  return v && v->IsArray() ? v : nullptr;
}

inline const rapidjson::Value* ObjectMember(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* v = Member(object, key);
  return v && v->IsObject() ? v : nullptr;
}

// Element `index` of an array value; null when out of range or not an array.
inline const rapidjson::Value* Element(const rapidjson::Value* array, uint32_t index) {
  if (!array || !array->IsArray() || index >= array->Size()) return nullptr;
  return &(*array)[index];
}

// Integers are JSON integers that fit u32; a real such as 1.0 is not one.
inline bool AsU32(const rapidjson::Value& v, uint32_t& out) {
  if (!v.IsUint()) return false;
  out = v.GetUint();
  return true;
}

inline bool AsF32(const rapidjson::Value& v, float& out) {
  if (!v.IsNumber()) return false;
  out = static_cast<float>(v.GetDouble());
  return true;
}

inline bool AsString(const rapidjson::Value& v, std::string& out) {
  if (!v.IsString()) return false;
  out.assign(v.GetString(), v.GetStringLength());
  return true;
}

// Member readers: false (and `out` unchanged) when the member is absent or
// of another JSON type, which counts as absent.
inline bool GetU32(const rapidjson::Value& object, const char* key, uint32_t& out) {
  const rapidjson::Value* v = Member(object, key);
  return v && AsU32(*v, out);
}

inline bool GetF32(const rapidjson::Value& object, const char* key, float& out) {
  const rapidjson::Value* v = Member(object, key);
  return v && AsF32(*v, out);
}

inline bool GetString(const rapidjson::Value& object, const char* key, std::string& out) {
  const rapidjson::Value* v = Member(object, key);
  return v && AsString(*v, out);
}

// Exactly `n` numbers into out[0..n-1]; false (out unchanged) otherwise.
inline bool GetFloats(const rapidjson::Value* array, uint32_t n, float* out) {
  if (!array || !array->IsArray() || array->Size() != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(*array)[i].IsNumber()) return false;
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<float>((*array)[i].GetDouble());
  return true;
}

inline bool GetFloats(const rapidjson::Value& object, const char* key, uint32_t n, float* out) {
  return GetFloats(Member(object, key), n, out);
}

}  // namespace json
}  // namespace brx
