#pragma once

#include <string>

namespace brx {

// Replaces every occurrence of `from` in `s` by `to`, scanning left to right
// and resuming after each inserted text, so `to` is never matched again even
// when it contains `from`. An empty `from` leaves `s` unchanged.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to);

}  // namespace brx
