/*
 * Undoes the zlib wrapper around a block of bytes and splits a GLB-layout block into its header
 * and up to two chunks. Sizes read from the data are checked against the byte count before
 * anything behind them is read. Inflating yields a new buffer, while the parsed header points into
 * the caller's bytes, which must outlive it.
 */
#include "engine/importer/gltf_container.h"

#include <zlib.h>

#include <new>

namespace brx {

namespace {

// Deflate cannot expand its input by more than about 1032 to 1; a declared
// size beyond that bound is a lie the stream could never meet, so no memory
// is spent on it.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kWrapperHeaderSize = 8;

}  // namespace

UnwrapResult InflateWrapped(const uint8_t* data, uint64_t size, std::shared_ptr<uint8_t>& out, uint64_t& outSize) {
  if (data == nullptr || size < 4 || ReadLE32(data) != kWrapperMark) return UnwrapResult::kNotWrapped;
  if (size < kWrapperHeaderSize) return UnwrapResult::kFailed;
  // Read as signed, so a stored size of 0x80000000 or more turns negative and is refused with
  // zero.
  const int32_t declared = static_cast<int32_t>(ReadLE32(data + 4));
  if (declared <= 0) return UnwrapResult::kFailed;
  const uint64_t want = static_cast<uint64_t>(declared);
  const uint64_t streamSize = size - kWrapperHeaderSize;
  // A 100-byte stream may declare at most 100 * 1032 + 64 = 103264 bytes.
  if (want > kMaxInflatedSize || want > streamSize * kMaxDeflateRatio + 64) return UnwrapResult::kFailed;
  // uLong has 32 bits on some platforms, where the cast below would cut a longer stream short.
  if (streamSize > static_cast<uint64_t>(static_cast<uLong>(-1))) return UnwrapResult::kFailed;

  std::shared_ptr<uint8_t> buffer(new (std::nothrow) uint8_t[want], default_array_deleter<uint8_t>());
  if (!buffer) return UnwrapResult::kFailed;
  uLongf produced = static_cast<uLongf>(want);
  const int rc = uncompress(buffer.get(), &produced, data + kWrapperHeaderSize, static_cast<uLong>(streamSize));
  if (rc != Z_OK || produced == 0) return UnwrapResult::kFailed;
  out = std::move(buffer);
  outSize = produced;
  return UnwrapResult::kInflated;
}

uint64_t DeclaredInflatedSize(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size < kWrapperHeaderSize || ReadLE32(data) != kWrapperMark) return 0;
  const int32_t declared = static_cast<int32_t>(ReadLE32(data + 4));
  return declared > 0 ? static_cast<uint64_t>(declared) : 0;
}

bool ReadContainerHeader(const uint8_t* data, uint64_t size, GLBHeader& header) {
  if (data == nullptr || size < 20) return false;
  GLBHeader h;
  h.magic = ReadLE32(data);
  h.version = ReadLE32(data + 4);
  h.length = ReadLE32(data + 8);
  h.chunk0Length = ReadLE32(data + 12);
  h.chunk0Type = ReadLE32(data + 16);
  // The sum is 64-bit, so a chunk length near 0xFFFFFFFF cannot wrap round and pass the check.
  const uint64_t chunk0End = 20ull + h.chunk0Length;
  if (chunk0End > size) return false;
  h.chunk0Data = data + 20;
  // With chunk0Length 100, chunk 0 ends at 120: a total length of 120 means no chunk 1, and 121
  // already demands its 8-byte header.
  if (chunk0End < h.length) {
    if (chunk0End + 8 > size) return false;
    h.chunk1Length = ReadLE32(data + chunk0End);
    h.chunk1Type = ReadLE32(data + chunk0End + 4);
    if (chunk0End + 8 + h.chunk1Length > size) return false;
    h.chunk1Data = data + chunk0End + 8;
  }
  header = h;
  return true;
}

}  // namespace brx
