#pragma once
// For fuzz targets whose loader takes a path, not bytes: each input is written
// to one per-process file, in RAM when /dev/shm is writable.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace brx_fuzz {

// The same path for the whole run, so inputs never pile up on disk.
inline std::string InputPath(const char* stem, const char* extension) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/" + stem + std::to_string(getpid()) + extension;
}

// False when the file cannot be opened; the input is then skipped.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}

}  // namespace brx_fuzz
