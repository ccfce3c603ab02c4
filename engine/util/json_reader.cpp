/*
 * Parses JSON text into a rapidjson document and reads typed values out of it. Keyed readers look
 * the name up through Member, then hand the value to a type check or a single-value conversion, so
 * a missing member and one of the wrong type both end in false or null. Returned pointers refer
 * into the document, which must outlive them unchanged.
 */
#include "engine/util/json_reader.h"

#include <cfloat>
#include <cstring>
#include <limits>

namespace brx::json {

namespace {

// The view borrows the value's own characters, so it must not outlive the value.
std::string_view StringOf(const Value& value) {
  // Only called on string values; the length keeps embedded NULs.
  return std::string_view(value.GetString(), value.GetStringLength());
}

// Whether the member `key` is there and its value passes `is`.
bool MemberIs(const Value& object, std::string_view key, bool (Value::*is)() const) {
  const Value* member = Member(object, key);
  return member != nullptr && (member->*is)();
}

}  // namespace

size_t ByteOrderMarkLength(const void* text, size_t length) {
  // The length test comes first so that memcmp never reads past a shorter text. For the five bytes
  // EF BB BF 7B 7D the result is 3, and Parse hands on the remaining two, "{}".
  return text != nullptr && length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

bool Parse(rapidjson::Document& doc, const void* text, size_t length) {
  // Returns before touching doc, which then still holds whatever it held before the call.
  if (text == nullptr) return false;
  const size_t skip = ByteOrderMarkLength(text, length);
  doc.Parse<kJsonParseFlags>(static_cast<const char*>(text) + skip, length - skip);
  return !doc.HasParseError();
}

bool ParseObject(rapidjson::Document& doc, const void* text, size_t length) {
  return Parse(doc, text, length) && doc.IsObject();
}

// Linear scan, so each lookup costs time proportional to the members before the match.
const Value* Member(const Value& object, std::string_view key) {
  if (!object.IsObject()) return nullptr;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    // Member names are always strings in a parsed document.
    if (it->name.IsString() && StringOf(it->name) == key) return &it->value;
  }
  return nullptr;
}

const Value* ObjectMember(const Value& object, std::string_view key) {
  const Value* member = Member(object, key);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

const Value* ArrayMember(const Value& object, std::string_view key) {
  const Value* member = Member(object, key);
  return member != nullptr && member->IsArray() ? member : nullptr;
}

const Value* Element(const Value* array, uint32_t index) {
  // Size() may be asked only once the value is known to be an array. With two elements, index 1 is
  // the last accepted and 2 gives null.
  if (array == nullptr || !array->IsArray() || index >= array->Size()) return nullptr;
  return &(*array)[index];
}

bool HasMember(const Value& object, std::string_view key) { return Member(object, key) != nullptr; }

bool HasObject(const Value& object, std::string_view key) { return ObjectMember(object, key) != nullptr; }

bool HasString(const Value& object, std::string_view key) { return MemberIs(object, key, &Value::IsString); }

bool HasNumber(const Value& object, std::string_view key) { return MemberIs(object, key, &Value::IsNumber); }

bool HasU32(const Value& object, std::string_view key) { return MemberIs(object, key, &Value::IsUint); }

bool HasI32(const Value& object, std::string_view key) { return MemberIs(object, key, &Value::IsInt); }

bool AsString(const Value& value, std::string& out) {
  if (!value.IsString()) return false;
  out.assign(value.GetString(), value.GetStringLength());
  return true;
}

bool AsF32(const Value& value, float& out) {
  if (!value.IsNumber()) return false;
  const double d = value.GetDouble();
  // A double outside the float range has no float value (the cast would be
  // undefined).
  if (d > static_cast<double>(FLT_MAX)) {
    // Still a success: 1e39 is stored as infinity and returns true, so a caller that needs a
    // finite number must test for it.
    out = std::numeric_limits<float>::infinity();
  } else if (d < -static_cast<double>(FLT_MAX)) {
    out = -std::numeric_limits<float>::infinity();
  } else {
    // Rounds to the nearest float, so the integer 16777217 becomes 16777216.
    out = static_cast<float>(d);
  }
  return true;
}

bool AsU32(const Value& value, uint32_t& out) {
  // IsUint holds only for integer literals in 0 .. 2^32 - 1, never for 3.0.
  if (!value.IsUint()) return false;
  out = value.GetUint();
  return true;
}

bool AsI32(const Value& value, int32_t& out) {
  // 2147483648 fails here although AsU32 takes it, and -1 is the reverse.
  if (!value.IsInt()) return false;
  out = value.GetInt();
  return true;
}

bool GetString(const Value& object, std::string_view key, std::string& out) {
  const Value* member = Member(object, key);
  return member != nullptr && AsString(*member, out);
}

bool GetF32(const Value& object, std::string_view key, float& out) {
  // With {"a":"x","a":1} this finds the string and fails; the later number is not tried.
  const Value* member = Member(object, key);
  return member != nullptr && AsF32(*member, out);
}

bool GetU32(const Value& object, std::string_view key, uint32_t& out) {
  const Value* member = Member(object, key);
  return member != nullptr && AsU32(*member, out);
}

bool GetI32(const Value& object, std::string_view key, int32_t& out) {
  const Value* member = Member(object, key);
  return member != nullptr && AsI32(*member, out);
}

bool GetFloats(const Value* array, uint32_t n, float* out) {
  if (array == nullptr || !array->IsArray() || array->Size() != n) return false;
  // Checks every element before the first store, so [1,"x",3] fails without changing out[0].
  for (uint32_t i = 0; i < n; ++i) {
    if (!(*array)[i].IsNumber()) return false;
  }
  for (uint32_t i = 0; i < n; ++i) AsF32((*array)[i], out[i]);
  return true;
}

bool GetFloats(const Value& object, std::string_view key, uint32_t n, float* out) {
  // A missing key arrives as null, which the array overload rejects.
  return GetFloats(Member(object, key), n, out);
}

bool IsTrue(const Value& object, std::string_view key) {
  const Value* member = Member(object, key);
  return member != nullptr && member->IsTrue();
}

bool StringEquals(const Value& value, std::string_view text) { return value.IsString() && StringOf(value) == text; }

}  // namespace brx::json
