#pragma once

#include <cstdint>
#include <memory>

#include "engine/importer/gltf2_loader.h"

namespace brx {

// Little-endian u32 at p (any alignment).
inline uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

enum class UnwrapResult {
  kNotWrapped,  // no wrapper mark: use the bytes as they are
  kInflated,    // `out` holds outSize inflated bytes
  kFailed,      // marked, but the stream cannot be inflated into its size
};

// The zlib wrapper: u32 0xFFFFFFFF, i32 inflated size, one zlib stream from
// byte 8. The declared size must be 1 byte to kMaxInflatedSize and within
// what deflate can expand the stream to; memory is taken without throwing.
// Fewer bytes than declared are accepted (outSize is what zlib produced);
// more fail.
UnwrapResult InflateWrapped(const uint8_t* data, uint64_t size, std::shared_ptr<uint8_t>& out, uint64_t& outSize);

// The inflated size that wrapped data declares (0 for a size below 1); 0 when
// `data` carries no wrapper header.
uint64_t DeclaredInflatedSize(const uint8_t* data, uint64_t size);

// Reads the GLB layout (any magic) from `size` bytes: false unless the data
// holds the 20-byte header, chunk 0 lies within it and, when the total
// length announces chunk 1, chunk 1's header and data do too. `header` is
// written only on success.
bool ReadContainerHeader(const uint8_t* data, uint64_t size, GLBHeader& header);

}  // namespace brx
