#pragma once

// The error codes a host sees and the C functions that read them. A call of
// the host interface that can fail answers a 32-bit code, 0 for success:
// (kind << 24) | (source-file index << 14) | line, where the kind is one of
// the values below and the source-file index and line together identify the
// failure site by fixed numbers. BRXGetErrorString gives a code as
// "[source path:line]:KIND".

#include <cstdint>

#include "engine/util/export.h"

enum BRXErrorKind : uint32_t {
  BRX_ERR_UNKNOWN = 1,
  BRX_ERR_INVALID_ARG = 2,
  BRX_ERR_INVALID_INIT = 3,
  BRX_ERR_INVALID_INVOKE_FLOW = 4,
  BRX_ERR_INVALID_SHADER = 5,
  BRX_ERR_INVALID_MODEL_FILE = 6,
  BRX_ERR_INVALID_DATA = 7,
  BRX_ERR_NOT_SUPPORT = 8,
  BRX_ERR_NOT_IMPLEMENTED = 9,
  BRX_ERR_NO_MEM = 10,
  BRX_ERR_NO_DATA = 11,
  BRX_ERR_FILE_NOT_FOUND = 12,
  BRX_ERR_SYSTEM_ERROR = 13,
};

typedef void (*TraceCallback)(int level, const char* text);

// The exported names are the binary interface, SetTraceCallBack's capital B
// included; never rename them.
extern "C" {
// The kind of `code`.
BRX_API uint32_t BRXGetErrorCode(uint32_t code);
// `buffer` must hold 1024 bytes.
BRX_API int BRXGetErrorString(uint32_t code, char* buffer);
BRX_API void SetTraceCallBack(TraceCallback sink);
}
