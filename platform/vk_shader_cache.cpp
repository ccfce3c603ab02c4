/*
 * Keeps compiled SPIR-V words under a 128-bit key, in a map for this process and in one file per
 * key for later ones. KeyOf turns the canonical text into the key. Find tries the map first and
 * then the file, whose bytes Decode checks before the words are copied into the map. Store fills
 * the map and then writes the file that Encode lays out. The mutex guards the map alone and is not
 * held during file access, so threads can read and write files side by side.
 */
#include "platform/vk_shader_cache.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace mtl::vk {

namespace {

constexpr char kMagic[8] = {'B', 'R', 'X', 'S', 'P', 'V', '1', '\0'};
constexpr size_t kHeaderSize = sizeof(kMagic) + 4 * sizeof(uint64_t);  // magic, key lo, key hi, words, checksum
constexpr uint32_t kSpirvMagic = 0x07230203u;
// No shader of the engine comes near this; a larger file is not read.
constexpr size_t kMaxFileSize = 16u << 20;

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

// A second, unrelated 64-bit hash (a one-lane MurmurHash3 shape), so that the
// two halves of a key do not collide together.
uint64_t Murmur(const uint8_t* p, size_t n) {
  uint64_t h = 0x9368e53c2f6af274ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t k;
    std::memcpy(&k, p + i, 8);
    k *= 0x87c37b91114253d5ull;
    k = Rotl(k, 31);
    k *= 0x4cf5ad432745937full;
    h ^= k;
    h = Rotl(h, 27) * 5 + 0x52dce729;
  }
  // The loop above leaves up to seven bytes, packed here lowest first: for n = 11 it takes eight
  // and the tail holds three. Mixing in n at the end tells apart inputs whose tails differ by
  // trailing zero bytes alone.
  uint64_t tail = 0;
  for (size_t j = 0; i + j < n; ++j) tail |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  h ^= Mix(tail * 0x87c37b91114253d5ull);
  return Mix(h ^ n);
}

// Shifting the bytes out lowest first gives the header fields one byte order on every host; GetU64
// is the inverse.
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string DefaultDirectory() {
  if (const char* dir = std::getenv("BRX_SHADER_CACHE_DIR")) return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) return std::string(xdg) + "/brx/shaders";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/brx/shaders";
  return {};
}

}  // namespace

std::string ShaderCacheKey::Hex() const {
  // Two halves of 16 zero-padded digits and the terminator make 33 characters. The fixed width
  // keeps the file names of different keys different.
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return text;
}

ShaderCache::ShaderCache(std::string directory) : directory_(std::move(directory)) {}

ShaderCache& ShaderCache::Process() {
  // Never destroyed: devices may still compile while static objects go.
  static ShaderCache* cache = new ShaderCache(DefaultDirectory());
  return *cache;
}

ShaderCacheKey ShaderCache::KeyOf(std::string_view canonical) {
  const auto* p = reinterpret_cast<const uint8_t*>(canonical.data());
  return {Fnv1a(p, canonical.size()), Murmur(p, canonical.size())};
}

bool ShaderCache::Find(const ShaderCacheKey& key, std::vector<uint32_t>* spirv) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = memory_.find(key);
    if (it != memory_.end()) {
      *spirv = it->second;
      return true;
    }
  }
  // Read without the lock, so a slow disk does not hold up other lookups. Two threads may both
  // read the same file.
  if (directory_.empty() || !ReadFile(key, spirv)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace keeps an entry that another thread added in the meantime; the caller still gets the
  // words read here.
  memory_.emplace(key, *spirv);
  return true;
}

void ShaderCache::Store(const ShaderCacheKey& key, const std::vector<uint32_t>& spirv) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_[key] = spirv;
  }
  if (!directory_.empty()) WriteFile(key, spirv);
}

std::string ShaderCache::PathOf(const ShaderCacheKey& key) const { return directory_ + "/" + key.Hex() + ".spv"; }

std::vector<uint8_t> ShaderCache::Encode(const ShaderCacheKey& key, const std::vector<uint32_t>& spirv) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
  const auto* payload = reinterpret_cast<const uint8_t*>(spirv.data());
  const size_t bytes = spirv.size() * sizeof(uint32_t);
  PutU64(out, key.lo);
  PutU64(out, key.hi);
  PutU64(out, spirv.size());
  PutU64(out, Fnv1a(payload, bytes));
  out.insert(out.end(), payload, payload + bytes);
  return out;
}

bool ShaderCache::Decode(const ShaderCacheKey& key, const uint8_t* bytes, size_t size, std::vector<uint32_t>* spirv) {
  if (!bytes || size < kHeaderSize || std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) return false;
  const uint8_t* h = bytes + sizeof(kMagic);
  if (GetU64(h) != key.lo || GetU64(h + 8) != key.hi) return false;
  const uint64_t words = GetU64(h + 16);
  const size_t payloadBytes = size - kHeaderSize;
  // Dividing the payload size, rather than multiplying the stored count, means a huge count cannot
  // overflow. A file of 52 bytes has 12 after the 40-byte header, so the count must be 3.
  if (words == 0 || payloadBytes % sizeof(uint32_t) != 0 || words != payloadBytes / sizeof(uint32_t)) return false;
  const uint8_t* payload = bytes + kHeaderSize;
  if (Fnv1a(payload, payloadBytes) != GetU64(h + 24)) return false;
  uint32_t first;
  std::memcpy(&first, payload, sizeof(first));
  if (first != kSpirvMagic) return false;
  // The output is first touched here, so a rejected file leaves the caller's vector as it was.
  spirv->resize(static_cast<size_t>(words));
  std::memcpy(spirv->data(), payload, payloadBytes);
  return true;
}

bool ShaderCache::ReadFile(const ShaderCacheKey& key, std::vector<uint32_t>* spirv) const {
  FILE* f = std::fopen(PathOf(key).c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n = 0;
  bool tooLarge = false;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
    // Tested before the chunk is appended, so the buffer stays within the limit however long the
    // file is.
    if (bytes.size() + n > kMaxFileSize) {
      tooLarge = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (tooLarge || readError) return false;
  return Decode(key, bytes.data(), bytes.size(), spirv);
}

void ShaderCache::WriteFile(const ShaderCacheKey& key, const std::vector<uint32_t>& spirv) const {
  // Written under a name of its own and renamed into place, so a reader in
  // another process sees the old file, no file or the whole new one.
  static std::atomic<uint32_t> counter{0};
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) return;
  const std::string path = PathOf(key);
  // The process id separates processes and the counter separates writes within one. The name stays
  // in the same directory, so the rename does not cross file systems.
  const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::vector<uint8_t> bytes = Encode(key, spirv);
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed on either outcome, and because buffered bytes
  // may fail to reach the disk only then. The rename is reached only after a full write.
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
  }
}

}  // namespace mtl::vk
