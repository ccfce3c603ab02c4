#pragma once

#include <cstdint>
#include <vector>

#include "engine/util/error_code.h"

namespace brx {

inline constexpr uint32_t kErrFileNotFound = MakeError(BRX_ERR_FILE_NOT_FOUND, src::kUtilFile, 69);
// The file could be opened but its content did not fit in memory.
inline constexpr uint32_t kErrFileNoMem = MakeError(BRX_ERR_NO_MEM, src::kUtilFile, 69);
// The file is larger than its reader accepts.
inline constexpr uint32_t kErrFileTooLarge = MakeError(BRX_ERR_NOT_SUPPORT, src::kUtilFile, 84);

// The largest text file the engine reads: request texts, pose presets,
// "ecTF" containers and model documents.
inline constexpr uint64_t kMaxTextFileBytes = uint64_t{64} << 20;

// Reads the whole file at `path` into `out` (resized to the file's size).
// `mode` is a stdio read mode ("rb", "r"); only reading modes are accepted,
// so a reader can never create or truncate a file. Only regular files are
// read: a missing file, a directory, a FIFO or device, a mode that would
// write, a null argument, or a read that returns fewer bytes than the file
// holds gives kErrFileNotFound; kErrFileNoMem when the content does not fit
// in memory. `out` is changed only on success.
uint32_t ReadFile(const char* path, const char* mode, std::vector<uint8_t>& out);

// ReadFile for a file of at most `limit` bytes: a regular file that is larger
// gives kErrFileTooLarge, found from its size before anything is read.
uint32_t ReadFileAtMost(const char* path, const char* mode, uint64_t limit, std::vector<uint8_t>& out);

// Reads the first min(file size, count) bytes of the regular file at `path`
// into `out`; the rest of a longer file is never read. Fails as ReadFile does
// (binary mode); `out` is changed only on success.
uint32_t ReadFilePrefix(const char* path, uint64_t count, std::vector<uint8_t>& out);

// A file's bytes as read into memory of their own, never filled with zeros
// before the read. A large file's memory is mapped in whole before the read
// instead of page by page as the read reaches it.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // `size` bytes whose content is unspecified, replacing what was held;
  // false (holding nothing) when the memory cannot be had.
  bool Allocate(uint64_t size);
  void swap(FileBytes& other) noexcept;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void Release();

  uint8_t* data_ = nullptr;  // null when empty
  uint64_t size_ = 0;
  bool mapped_ = false;
};

// ReadFilePrefix into FileBytes: the same checks and codes.
uint32_t ReadFilePrefix(const char* path, uint64_t count, FileBytes& out);

}  // namespace brx
