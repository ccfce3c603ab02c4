#pragma once

#include <cstdint>

namespace brx {

// Decodes standard base64 (RFC 4648 alphabet). Characters outside the
// alphabet (white space, line breaks, NUL, bytes >= 0x80) are skipped; "="
// ends the text; an unfinished group at the end is dropped, and "=" after 0
// or 1 pending digits makes the text invalid.
//
// Returns the number of bytes decoded. *out is always set: to a malloc'ed
// block the caller releases with free when the count is positive, to null
// when it is 0 (invalid text, nothing decoded, null text or no memory).
// A null `out` returns 0.
int64_t Base64Decode(const char* text, uint64_t length, uint8_t** out);

}  // namespace brx
