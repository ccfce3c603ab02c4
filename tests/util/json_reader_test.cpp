/*
 * Checks the JSON helpers with tables of inputs and expected results, on top of rapidjson
 * documents. One test covers which texts parse at all, the others parse a fixed object and query
 * its members. Outputs are filled with marker values before each query, so a failed lookup that
 * still writes something is noticed. Absent members, wrong types and null pointers are expected to
 * give false or null, not a rapidjson assertion.
 */
#include "engine/util/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace brx {
namespace {

// What text parses, and whether its root is an object: a byte-order mark at
// the very start is skipped; rapidjson's reader then drops each of the
// mark's three bytes that comes next in order (so a second mark, or any part
// of one, passes too), but nothing past that and nothing after whitespace.
TEST(JsonReader, ByteOrderMarkAndWhitespace) {
  // A text that does not parse has no object root either, so object is true only in rows where
  // parses is.
  struct Case {
    std::string text;
    bool parses;
    bool object;
  };
  // With three marks, json::Parse skips the first, rapidjson the second, and the third is a syntax
  // error. In BF EF the reader has already moved past EF when it accepts BF, so the EF is left
  // over and fails.
  const Case cases[] = {
      {"{}", true, true},
      {"\xEF\xBB\xBF{}", true, true},
      {"\xEF\xBB\xBF  {\"a\":1}\r\n", true, true},
      {" \t\r\n{} \n", true, true},
      {"\xEF\xBB\xBF[]", true, false},
      {"42", true, false},
      {"\xEF\xBB\xBF", false, false},
      {"\xEF\xBB{}", true, true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", true, true},
      {"\xEF\xBB\xBF\xEF{}", true, true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", false, false},
      {"\xBB\xBF{}", true, true},
      {"\xBF{}", true, true},
      {"\xBF\xEF{}", false, false},
      {" \xEF\xBB\xBF{}", false, false},
      {"", false, false},
      {"{} {}", false, false},
      {"{\"a\":}", false, false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the unprintable bytes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    rapidjson::Document doc;
    EXPECT_EQ(c.parses, json::Parse(doc, c.text.data(), c.text.size()));
    rapidjson::Document objectDoc;
    EXPECT_EQ(c.object, json::ParseObject(objectDoc, c.text.data(), c.text.size()));
  }
  EXPECT_EQ(3u, json::ByteOrderMarkLength("\xEF\xBB\xBF", 3));
  // The third byte is there in memory but outside the given length, so it must not count as a
  // mark.
  EXPECT_EQ(0u, json::ByteOrderMarkLength("\xEF\xBB\xBF", 2));
  // Only `length` bytes are read: no terminator, nothing after them.
  const char text[] = {'{', '}', 'x'};
  rapidjson::Document doc;
  EXPECT_TRUE(json::ParseObject(doc, text, 2));
  // With length 3 the x becomes trailing text after the root, which is an error.
  EXPECT_FALSE(json::ParseObject(doc, text, 3));
  EXPECT_FALSE(json::Parse(doc, nullptr, 0));
}

// Every typed getter on every kind of member: a member of another type, or
// out of the target's range, counts as absent and leaves the output alone.
TEST(JsonReader, TypedGettersTreatOtherTypesAsAbsent) {
  const std::string text = R"({"u": 3, "real": 3.0, "neg": -1, "big": 4294967296, "s": "x\u0000y",
      "obj": {}, "arr": [1, 2, 3], "t": true, "f": false, "n": null, "huge": -1e300,
      "dup": 7, "dup": "seven"})";
  rapidjson::Document doc;
  ASSERT_TRUE(json::ParseObject(doc, text.data(), text.size()));
  constexpr float kUntouched = -42.0f;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Each flag says whether that getter succeeds; the value beside it is looked at only when the
  // flag is true.
  struct Case {
    const char* key;
    bool u32;
    uint32_t u32Value;
    bool i32;
    int32_t i32Value;
    bool f32;
    float f32Value;
    bool string;
  };
  // 3.0 is stored as a double, so the integer getters refuse it although it is whole. 2^32 is a
  // power of two and so exact as a float, and -1e300 is beyond float range and becomes minus
  // infinity. For a repeated key the first member counts, so dup is 7. Keys are case-sensitive, so
  // U is absent.
  const Case cases[] = {
      {"u", true, 3, true, 3, true, 3.0f, false},      {"real", false, 0, false, 0, true, 3.0f, false},
      {"neg", false, 0, true, -1, true, -1.0f, false}, {"big", false, 0, false, 0, true, 4294967296.0f, false},
      {"s", false, 0, false, 0, false, 0, true},       {"obj", false, 0, false, 0, false, 0, false},
      {"arr", false, 0, false, 0, false, 0, false},    {"t", false, 0, false, 0, false, 0, false},
      {"n", false, 0, false, 0, false, 0, false},      {"huge", false, 0, false, 0, true, -kInf, false},
      {"dup", true, 7, true, 7, true, 7.0f, false},    {"missing", false, 0, false, 0, false, 0, false},
      {"U", false, 0, false, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    uint32_t u = 99;
    int32_t i = 99;
    float f = kUntouched;
    std::string s = "untouched";
    EXPECT_EQ(c.u32, json::GetU32(doc, c.key, u));
    // 99 is not an expected value in the table, so a stray write cannot pass as an untouched
    // output.
    EXPECT_EQ(c.u32 ? c.u32Value : 99u, u);
    EXPECT_EQ(c.u32, json::HasU32(doc, c.key));
    EXPECT_EQ(c.i32, json::GetI32(doc, c.key, i));
    EXPECT_EQ(c.i32 ? c.i32Value : 99, i);
    EXPECT_EQ(c.i32, json::HasI32(doc, c.key));
    EXPECT_EQ(c.f32, json::GetF32(doc, c.key, f));
    EXPECT_EQ(c.f32 ? c.f32Value : kUntouched, f);
    EXPECT_EQ(c.f32, json::HasNumber(doc, c.key));
    EXPECT_EQ(c.string, json::GetString(doc, c.key, s));
    EXPECT_EQ(c.string, json::HasString(doc, c.key));
    if (!c.string) {
      EXPECT_EQ("untouched", s);
    }
  }
  std::string s;
  ASSERT_TRUE(json::GetString(doc, "s", s));
  // The explicit length is needed, since building from the literal alone would stop at the NUL.
  EXPECT_EQ(std::string("x\0y", 3), s);  // embedded NULs are kept
  EXPECT_TRUE(json::StringEquals(*json::Member(doc, "s"), std::string_view("x\0y", 3)));
  // A comparison that stopped at the NUL would wrongly find these equal.
  EXPECT_FALSE(json::StringEquals(*json::Member(doc, "s"), "x"));
  EXPECT_FALSE(json::StringEquals(*json::Member(doc, "u"), "3"));

  EXPECT_NE(nullptr, json::ObjectMember(doc, "obj"));
  EXPECT_EQ(nullptr, json::ObjectMember(doc, "arr"));
  EXPECT_NE(nullptr, json::ArrayMember(doc, "arr"));
  EXPECT_EQ(nullptr, json::ArrayMember(doc, "obj"));
  EXPECT_TRUE(json::HasObject(doc, "obj"));
  // A member whose value is null still exists, although no typed getter accepts it.
  EXPECT_TRUE(json::HasMember(doc, "n"));
  EXPECT_TRUE(json::IsTrue(doc, "t"));
  EXPECT_FALSE(json::IsTrue(doc, "f"));
  // Only the boolean true counts; a nonzero number does not.
  EXPECT_FALSE(json::IsTrue(doc, "u"));

  // A value that is not an object has no members.
  const rapidjson::Value& array = *json::Member(doc, "arr");
  // rapidjson itself asserts on a member lookup in a non-object, so the helper has to check the
  // type first.
  EXPECT_EQ(nullptr, json::Member(array, "u"));
  uint32_t u = 5;
  EXPECT_FALSE(json::GetU32(array, "u", u));
  EXPECT_EQ(5u, u);
  ASSERT_NE(nullptr, json::Element(&array, 2));
  EXPECT_EQ(3, json::Element(&array, 2)->GetInt());
  EXPECT_EQ(nullptr, json::Element(&array, 3));
  EXPECT_EQ(nullptr, json::Element(json::Member(doc, "obj"), 0));
  // Null is accepted, so the result of Member can be passed on without a check in between.
  EXPECT_EQ(nullptr, json::Element(nullptr, 0));
}

// Exactly n numbers, or nothing is written.
TEST(JsonReader, FloatArraysNeedExactlyTheirCount) {
  const std::string text = R"({"three": [1, 2.5, -1e300], "mixed": [1, "2", 3], "scalar": 1})";
  rapidjson::Document doc;
  ASSERT_TRUE(json::ParseObject(doc, text.data(), text.size()));
  struct Case {
    const char* key;
    uint32_t n;
    bool read;
  };
  // The array length must equal n, not just reach it. An absent member is a failure even for n =
  // 0.
  for (const Case& c : {Case{"three", 3, true}, Case{"three", 2, false}, Case{"three", 4, false},
                        Case{"mixed", 3, false}, Case{"scalar", 1, false}, Case{"missing", 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.n);
    float out[4] = {9, 9, 9, 9};
    EXPECT_EQ(c.read, json::GetFloats(doc, c.key, c.n, out));
    if (c.read) {
      EXPECT_EQ(1.0f, out[0]);
      EXPECT_EQ(2.5f, out[1]);
      EXPECT_EQ(-std::numeric_limits<float>::infinity(), out[2]);
    } else {
      // In mixed the first element is a valid number, so writing while still checking would leave
      // 1 in out[0].
      for (float f : out) EXPECT_EQ(9.0f, f);
    }
  }
}

}  // namespace
}  // namespace brx
