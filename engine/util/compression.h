#pragma once

#include <cstdint>

#include "engine/util/error_code.h"

namespace brx {

inline constexpr uint32_t kErrCompressInvalidArg = MakeError(BRX_ERR_INVALID_ARG, src::kUtilCompression, 13);
inline constexpr uint32_t kErrCompressNoMem = MakeError(BRX_ERR_NO_MEM, src::kUtilCompression, 31);
inline constexpr uint32_t kErrCompressFailed = MakeError(BRX_ERR_UNKNOWN, src::kUtilCompression, 37);

// Compresses `length` bytes into a zlib stream (header and Adler-32, level 9).
// On success *out holds memory from malloc, which the caller (also the host)
// releases with free, and *outLength its size. A null or empty source or a
// null out-pointer is kErrCompressInvalidArg; allocation failure
// kErrCompressNoMem; a zlib failure (or a result larger than 32 bits can
// count) kErrCompressFailed. On any failure *out and *outLength are untouched.
uint32_t Compress(uint8_t** out, uint32_t* outLength, const uint8_t* source, uint32_t length);

}  // namespace brx
