/*
 * Looks up object members by key and converts single JSON values to C++ types, reporting a
 * mismatch as false or null. Every lookup goes through FindMember, so a missing key and a value
 * that is not an object look the same to callers. The Has functions test a member's type, the
 * ValueTo functions convert a value of the right type, and the Get functions chain lookup and
 * conversion. When a conversion or a Get returns false, its output is unchanged, so a default set
 * beforehand survives.
 */
#include "engine/wrapper/config/avatar_config_json.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace brx::config_json {

namespace {

// The view points into the value's own storage, so it must not outlive the value or a change to
// it.
std::string_view StringOf(const Value& value) {
  // Only called on string values; the length keeps embedded NULs.
  return std::string_view(value.GetString(), value.GetStringLength());
}

}  // namespace

const Value* FindMember(const Value& object, std::string_view key) {
  // Iterating the members of a value that is not an object would break a RapidJSON precondition,
  // so this test must come first.
  if (!object.IsObject()) return nullptr;
  // The search is linear and returns the first match, so with duplicate keys the earliest one
  // wins. The pointer refers into the document and is valid only while that is alive and
  // unmodified.
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    // Member names are always strings in a parsed document.
    if (it->name.IsString() && StringOf(it->name) == key) return &it->value;
  }
  return nullptr;
}

// A member of another type is treated as absent, so callers can pass the result straight on as an
// object.
const Value* FindObject(const Value& object, std::string_view key) {
  const Value* member = FindMember(object, key);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

bool HasMember(const Value& object, std::string_view key) { return FindMember(object, key) != nullptr; }

bool HasObject(const Value& object, std::string_view key) { return FindObject(object, key) != nullptr; }

bool HasString(const Value& object, std::string_view key) {
  const Value* member = FindMember(object, key);
  return member != nullptr && member->IsString();
}

bool HasNumber(const Value& object, std::string_view key) {
  const Value* member = FindMember(object, key);
  return member != nullptr && member->IsNumber();
}

// True for integers in the unsigned 32-bit range: 3000000000 passes here but not in HasInt, -1
// does the opposite, and 5 passes both.
bool HasUInt(const Value& object, std::string_view key) {
  const Value* member = FindMember(object, key);
  return member != nullptr && member->IsUint();
}

bool HasInt(const Value& object, std::string_view key) {
  const Value* member = FindMember(object, key);
  return member != nullptr && member->IsInt();
}

bool ValueToString(const Value& value, std::string* out) {
  if (!value.IsString()) return false;
  out->assign(value.GetString(), value.GetStringLength());
  return true;
}

// Accepts integers as well as fractions, since GetDouble converts any JSON number. For example,
// 1e39 lies above FLT_MAX, about 3.4e38, and becomes positive infinity with a true result.
bool ValueToFloat(const Value& value, float* out) {
  if (!value.IsNumber()) return false;
  const double d = value.GetDouble();
  // A double outside the float range has no float value (the cast would be
  // undefined); it becomes the infinity of its sign, as IEEE rounding gives.
  if (d > static_cast<double>(FLT_MAX)) {
    *out = std::numeric_limits<float>::infinity();
  } else if (d < -static_cast<double>(FLT_MAX)) {
    *out = -std::numeric_limits<float>::infinity();
  } else {
    *out = static_cast<float>(d);
  }
  return true;
}

bool ValueToUInt(const Value& value, uint32_t* out) {
  // IsUint holds only for integer literals in 0 .. 2^32 - 1, never for 3.0.
  if (!value.IsUint()) return false;
  *out = value.GetUint();
  return true;
}

// Accepts integers from -2^31 to 2^31 - 1. A larger one is refused and not wrapped, so 2147483648
// returns false.
bool ValueToInt(const Value& value, int32_t* out) {
  if (!value.IsInt()) return false;
  *out = value.GetInt();
  return true;
}

// A value that is not a string compares unequal without conversion: the number 1 does not match
// the text "1".
bool StringEquals(const Value& value, std::string_view text) {
  return value.IsString() && StringOf(value) == text;
}

bool GetString(const Value& object, std::string_view key, std::string* out) {
  const Value* member = FindMember(object, key);
  return member != nullptr && ValueToString(*member, out);
}

bool GetNumber(const Value& object, std::string_view key, float* out) {
  const Value* member = FindMember(object, key);
  return member != nullptr && ValueToFloat(*member, out);
}

bool GetUInt(const Value& object, std::string_view key, uint32_t* out) {
  const Value* member = FindMember(object, key);
  return member != nullptr && ValueToUInt(*member, out);
}

bool GetInt(const Value& object, std::string_view key, int32_t* out) {
  const Value* member = FindMember(object, key);
  return member != nullptr && ValueToInt(*member, out);
}

// False covers an absent key as well as any other value, so a caller that must tell them apart
// needs HasMember too.
bool IsTrueLiteral(const Value& object, std::string_view key) {
  const Value* member = FindMember(object, key);
  return member != nullptr && member->IsTrue();
}

}  // namespace brx::config_json
