#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brx {

// Hash of a string key that also takes a string_view or a C string, so a
// lookup by a name literal builds no std::string.
struct StringKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A map from names that find and count also by string_view.
template <typename T>
using StringKeyMap = std::unordered_map<std::string, T, StringKeyHash, std::equal_to<>>;

// Replaces every occurrence of `from` in `s` by `to`, scanning left to right
// and resuming after each inserted text, so `to` is never matched again even
// when it contains `from`. An empty `from` leaves `s` unchanged.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to);

}  // namespace brx
