/*
 * Checks the decoder through its three results: the byte count, the output block and the null
 * pointer that stands for no output. Texts with known answers come first, then inputs that must
 * give nothing, then random texts checked against a size bound. The Decode helper hands over a
 * pointer that is already non-null, so a decoder that forgets to set it is noticed, and it
 * releases the block after copying the bytes.
 */
#include "engine/util/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace brx {
namespace {

struct Decoded {
  int64_t count;
  std::string bytes;
  bool out_null;
};

// The block belongs to the caller and is released with free, so the bytes are copied first. The
// null state is recorded before that, because the pointer means nothing afterwards.
Decoded Decode(const std::string& text) {
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);  // must be overwritten
  const int64_t count = Base64Decode(text.data(), text.size(), &out);
  Decoded result{count, {}, out == nullptr};
  if (out != nullptr && count > 0) result.bytes.assign(reinterpret_cast<char*>(out), static_cast<size_t>(count));
  std::free(out);
  return result;
}

TEST(Base64Test, DecodesTextsWithPaddingJunkAndMissingPadding) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TW Fu", "Man"},
      {"TWFuTQ", "Man"},  // unfinished group dropped
      {"TW\r\nFu\tTWE=", "ManMa"},
      {std::string("TW\0Fu", 5), "Man"},
      {"\x80T\xFFWFu*!", "Man"},
      {"TWE=junk after padding", "Ma"},
      {"////", "\xFF\xFF\xFF"},
      {"++++", "\xFB\xEF\xBE"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Decoded d = Decode(c.text);
    EXPECT_EQ(d.count, static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(d.bytes, c.expected);
    EXPECT_FALSE(d.out_null);
  }
}

TEST(Base64Test, NothingDecodedGivesZeroAndNullOutput) {
  // "TWFu=" holds a complete group, yet the stray padding after it makes the whole result empty;
  // "TWF" is a group that never completes.
  for (const std::string& text : {std::string("TWFu="), std::string("T="), std::string("="), std::string("TWF"),
                                  std::string("!!!!"), std::string("  \n"), std::string(1000, '*')}) {
    SCOPED_TRACE(text.substr(0, 20));
    const Decoded d = Decode(text);
    EXPECT_EQ(d.count, 0);
    EXPECT_TRUE(d.out_null);  // no block left for the caller to free
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
  EXPECT_EQ(Base64Decode(nullptr, 4, &out), 0);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<uint8_t*>(0x1);
  EXPECT_EQ(Base64Decode("TWFu", 0, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Base64Decode("TWFu", 4, nullptr), 0);
}

TEST(Base64Test, RandomJunkNeverOverrunsTheBlock) {
  // ASan checks every write against the block sized from the text length.
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 40, '\0');
    for (char& ch : text) {
      const uint32_t pick = random() % 4;
      // About a quarter of the characters are '=', a quarter are arbitrary bytes and half come
      // from the base64 alphabet, so complete groups and misplaced padding both turn up often.
      ch = pick == 0 ? '=' : pick == 1 ? static_cast<char>(random()) : "QUJD"[random() % 4];
    }
    const Decoded d = Decode(text);
    // The cast turns a negative count into a huge number, which fails the bound as well. A text of
    // 39 characters may give at most 29 bytes.
    EXPECT_LE(static_cast<uint64_t>(d.count), text.size() * 3 / 4);
    EXPECT_EQ(d.out_null, d.count == 0);
  }
}

}  // namespace
}  // namespace brx
