/*
 * Checks Compress from the caller's side: error codes, a round trip and rejected arguments. Output
 * is unpacked with zlib's own uncompress, so the check does not rely on the project's code to undo
 * its work. A successful call returns 0 and a block that the caller must free.
 */
#include "engine/util/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace brx {
namespace {

// The extra byte gives an overlong stream room to show itself: the result then has the wrong
// length and the comparison fails. It also keeps the buffer from being empty.
std::vector<uint8_t> Inflate(const uint8_t* data, uint32_t size, size_t expected) {
  std::vector<uint8_t> out(expected + 1);
  uLongf length = out.size();
  EXPECT_EQ(uncompress(out.data(), &length, data, size), Z_OK);
  out.resize(length);
  return out;
}

TEST(CompressTest, CodesComeFromTheTable) {
  EXPECT_EQ(kErrCompressInvalidArg, 0x0214000Du);
  EXPECT_EQ(kErrCompressNoMem, 0x0A14001Fu);
  EXPECT_EQ(kErrCompressFailed, 0x01140025u);
  EXPECT_STREQ(ErrorSourcePath(ErrorFileOf(kErrCompressInvalidArg)), "engine/util/compression");
}

TEST(CompressTest, RoundTripsThroughZlib) {
  std::mt19937 random(1234);
  for (size_t size : {size_t{1}, size_t{2}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> source(size);
    // Random bytes hardly compress, so the output can exceed the input, which is where an output
    // block sized too tightly would fail.
    for (uint8_t& byte : source) byte = static_cast<uint8_t>(random());
    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(Compress(&out, &length, source.data(), static_cast<uint32_t>(size)), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_LE(length, compressBound(size));
    EXPECT_EQ(out[0], 0x78);  // zlib header
    EXPECT_EQ(out[1], 0xDA);  // ... at the best compression level
    EXPECT_EQ(Inflate(out, length, size), source);
    std::free(out);  // the host's way of releasing it
  }
}

// The sentinel address and the 99 reveal a write to either output, even when the right code is
// returned.
TEST(CompressTest, BadArgumentsLeaveOutputsUntouched) {
  const uint8_t byte = 7;
  uint8_t sentinel = 0;
  uint8_t* out = &sentinel;
  uint32_t length = 99;
  EXPECT_EQ(Compress(&out, &length, nullptr, 10), kErrCompressInvalidArg);
  EXPECT_EQ(Compress(&out, &length, &byte, 0), kErrCompressInvalidArg);
  EXPECT_EQ(Compress(nullptr, &length, &byte, 1), kErrCompressInvalidArg);
  EXPECT_EQ(Compress(&out, nullptr, &byte, 1), kErrCompressInvalidArg);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(length, 99u);
}

}  // namespace
}  // namespace brx
