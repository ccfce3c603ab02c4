/*
 * Replaces a shader's stored source text, turning out-of-range lengths and failed allocations into
 * an empty source instead of an error.
 */
#include "engine/rendering/shader.h"

#include <cstring>
#include <functional>
#include <new>

namespace brx {

void Shader::SetSource(const char* text, int64_t length) {
  if (length <= 0 || length > kMaxSourceLength) {
    source_.clear();
    return;
  }
  const size_t n = static_cast<size_t>(length);
  // A text inside the current storage would be clobbered by the resize.
  const char* begin = source_.data();
  const char* end = begin + source_.capacity();
  // std::less gives a total order even for pointers into unrelated arrays, where the built-in <
  // has an unspecified result.
  const bool overlaps = text && std::less_equal<const char*>()(begin, text) && std::less<const char*>()(text, end);
  try {
    if (overlaps) {
      source_.assign(n, '\0');
      return;
    }
    source_.assign(n, '\0');
    if (text) std::memcpy(source_.data(), text, n);
  } catch (const std::bad_alloc&) {
    source_.clear();
  }
}

}  // namespace brx
