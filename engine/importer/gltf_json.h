#pragma once

// The one way the importer includes rapidjson; include it before any other
// rapidjson header. Model and "ecTF" JSON comes from files the host hands us,
// so a rapidjson precondition that fails must never abort the host: it
// throws JsonAssertFailure, which each loader entry point catches and turns
// into its document error code. The readers below test every value's type
// before they call a getter, so the assertion is a last line of defence and
// never part of the normal flow.

#include <cstdint>
#include <exception>
#include <string>

namespace brx {

class JsonAssertFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "rapidjson assertion"; }
};

[[noreturn]] inline void ThrowJsonAssertFailure() { throw JsonAssertFailure(); }

}  // namespace brx

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::brx::ThrowJsonAssertFailure())
#endif
// rapidjson's static assertion macro trips -Wunused-local-typedefs under GCC.
#ifndef RAPIDJSON_STATIC_ASSERT
#define RAPIDJSON_STATIC_ASSERT(x) static_assert(x, #x)
#endif

#include <rapidjson/document.h>

namespace brx {
namespace json {

// Every parse of outside JSON: the iterative parser keeps deeply nested
// hostile text from exhausting the stack.
inline constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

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
