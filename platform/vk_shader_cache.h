#pragma once

// SPIR-V of compiled shaders, found again by the exact text that was
// compiled. Parsing GLSL is most of what a first frame costs, and every
// process compiles the same few dozen permutations, so the words are kept in
// memory for the process and, when a cache directory is known, in one file
// per shader that later processes read instead of compiling.
//
// The key is a 128-bit hash over everything the compiler sees (stage, source
// text, macros, compiler settings), so a changed source or macro simply
// misses. A file is trusted only when its header names the same key, its
// length and checksum agree and its words start like SPIR-V; anything else is
// a miss, and the fresh compilation replaces the file.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mtl.h"

namespace mtl::vk {

struct ShaderCacheKey {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const ShaderCacheKey& o) const { return lo == o.lo && hi == o.hi; }
  std::string Hex() const;
};

class ShaderCache {
 public:
  // `directory` empty: memory only. The directory is created on first store.
  explicit ShaderCache(std::string directory);

  // The process's cache. Its directory: $BRX_SHADER_CACHE_DIR when set (set
  // but empty: memory only), else $XDG_CACHE_HOME/brx/shaders, else
  // $HOME/.cache/brx/shaders.
  static ShaderCache& Process();

  static ShaderCacheKey KeyOf(std::string_view canonical);

  // True with the words when the key is in memory or has a sound file.
  bool Find(const ShaderCacheKey& key, std::vector<uint32_t>* spirv);
  // Keeps the words; writing the file is best effort (a read-only or full
  // disk only costs later processes the compilation).
  void Store(const ShaderCacheKey& key, const std::vector<uint32_t>& spirv);

  const std::string& Directory() const { return directory_; }
  std::string PathOf(const ShaderCacheKey& key) const;

  // The file format, exposed for the tests that damage files on purpose.
  static std::vector<uint8_t> Encode(const ShaderCacheKey& key, const std::vector<uint32_t>& spirv);
  static bool Decode(const ShaderCacheKey& key, const uint8_t* bytes, size_t size, std::vector<uint32_t>* spirv);

 private:
  struct KeyHash {
    size_t operator()(const ShaderCacheKey& k) const { return static_cast<size_t>(k.lo ^ (k.hi * 31)); }
  };
  bool ReadFile(const ShaderCacheKey& key, std::vector<uint32_t>* spirv) const;
  void WriteFile(const ShaderCacheKey& key, const std::vector<uint32_t>& spirv) const;

  std::mutex mutex_;
  std::unordered_map<ShaderCacheKey, std::vector<uint32_t>, KeyHash> memory_;
  std::string directory_;
};

// GLSL 4.50 source to SPIR-V with the options of newLibraryWithSource; the
// stage comes from the options or the source's #pragma. With a cache, words
// it holds for exactly this compilation are used instead of compiling, and
// fresh words are stored in it. (Defined with the libraries, vk_shader.cpp.)
Error CompileToSpirv(const std::string& source, const CompileOptions& options, ShaderCache* cache, ShaderStage* stage,
                     std::vector<uint32_t>* spirv);

}  // namespace mtl::vk
