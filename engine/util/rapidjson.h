#pragma once

// The one way the engine includes rapidjson. rapidjson's precondition macro
// must be defined the same way in every translation unit (its templates are
// instantiated everywhere and the linker keeps one copy), so no file may
// include a rapidjson header of its own: the check below turns a stray
// include that comes first into a compile error.
//
// JSON reaches the engine from model files, configuration and shader
// descriptions; a precondition that fails must never abort the host. It
// throws JsonAssertFailure instead, which every reader boundary catches and
// turns into its failure result. The readers test a value's type before
// they call a getter, so the throw is a last line of defence, never part of
// the normal flow.

#include <exception>

#if defined(RAPIDJSON_ASSERT) || defined(RAPIDJSON_VERSION_STRING)
#error "include engine/util/rapidjson.h before (and instead of) any rapidjson header"
#endif

namespace brx {

class JsonAssertFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "rapidjson assertion"; }
};

[[noreturn]] inline void ThrowJsonAssertFailure() { throw JsonAssertFailure(); }

}  // namespace brx

#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::brx::ThrowJsonAssertFailure())
// rapidjson's own static assertion trips -Wunused-local-typedefs under GCC.
#define RAPIDJSON_STATIC_ASSERT(x) static_assert(x, #x)

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace brx {

// Flags for every parse of outside JSON: the iterative parser keeps deeply
// nested hostile text from exhausting the stack.
inline constexpr unsigned kJsonParseFlags = rapidjson::kParseIterativeFlag;

}  // namespace brx
