#pragma once

// The one way this module includes rapidjson. Include it before any rapidjson
// header: configuration JSON comes from model files the host hands us, so a
// rapidjson precondition that fails must never abort the host process. The
// readers test every value's type before they call a getter, so the disabled
// assertion never guards anything they rely on.
#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ((void)0)
#endif

#include <rapidjson/document.h>

namespace brx {

// Flags for every parse of configuration text in this module: the iterative
// parser keeps deeply nested hostile input from exhausting the stack.
inline constexpr unsigned kConfigJsonParseFlags = rapidjson::kParseIterativeFlag;

}  // namespace brx
