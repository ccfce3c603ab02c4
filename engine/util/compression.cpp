/*
 * Compresses one block in a single zlib call, into a worst-case-sized heap buffer that passes to
 * the caller on success.
 */
#include "engine/util/compression.h"

#include <zlib.h>

#include <cstdlib>

namespace brx {

uint32_t Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source, uint32_t length) {
  if (source == nullptr || length == 0 || out == nullptr || outLength == nullptr) {
    return kErrCompressInvalidArg;
  }
  uLongf bound = compressBound(length);
  auto* buffer = static_cast<uint8_t*>(std::malloc(bound));
  if (buffer == nullptr) return kErrCompressNoMem;
  // compress2 overwrites bound with the bytes really written, so the range check sees the final
  // length.
  if (compress2(buffer, &bound, source, length, 9) != Z_OK || bound > UINT32_MAX) {
    std::free(buffer);
    return kErrCompressFailed;
  }
  *out = buffer;
  *outLength = static_cast<uint32_t>(bound);
  return 0;
}

}  // namespace brx
