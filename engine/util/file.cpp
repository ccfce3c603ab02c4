#include "engine/util/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace brx {

namespace {

bool IsReadMode(const char* mode) {
  return mode[0] == 'r' && std::strchr(mode, '+') == nullptr && std::strchr(mode, 'w') == nullptr &&
         std::strchr(mode, 'a') == nullptr;
}

// What to do with a file longer than the reader's limit.
enum class OverLimit { kRefuse, kReadPrefix };

bool Allocate(std::vector<uint8_t>& content, uint64_t length) {
  try {
    content.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool Allocate(FileBytes& content, uint64_t length) { return content.Allocate(length); }

template <typename Bytes>
uint32_t ReadRegular(int fd, uint64_t limit, OverLimit overLimit, Bytes& out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return kErrFileNotFound;
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length > limit) {
    if (overLimit == OverLimit::kRefuse) return kErrFileTooLarge;
    length = limit;
  }
  Bytes content;
  if (!Allocate(content, length)) return kErrFileNoMem;
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = read(fd, content.data() + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kErrFileNotFound;
    }
    // A file that shrank while being read must not hand out a zero-filled tail.
    if (got == 0) return kErrFileNotFound;
    done += static_cast<uint64_t>(got);
  }
  out.swap(content);
  return 0;
}

// O_NONBLOCK keeps open() from waiting for a writer on a FIFO; the descriptor
// is rejected right after by fstat, and regular files ignore the flag.
template <typename Bytes>
uint32_t ReadBounded(const char* path, const char* mode, uint64_t limit, OverLimit overLimit, Bytes& out) {
  if (path == nullptr || mode == nullptr || !IsReadMode(mode)) return kErrFileNotFound;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kErrFileNotFound;
  const uint32_t result = ReadRegular(fd, limit, overLimit, out);
  close(fd);
  return result;
}

// From this size on, a file's memory is mapped in whole before the read:
// one call instead of a fault for every page the read reaches. Smaller
// files take memory from the heap, and so does every file where the heap is
// checked for reads past the end.
constexpr uint64_t kMappedFileBytes = uint64_t{1} << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeFiles = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeFiles = false;
#else
constexpr bool kMapLargeFiles = true;
#endif
#else
constexpr bool kMapLargeFiles = true;
#endif

}  // namespace

FileBytes::~FileBytes() { Release(); }

void FileBytes::Release() {
  if (mapped_) {
    munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

bool FileBytes::Allocate(uint64_t size) {
  Release();
  if (size == 0) return true;
  if (size > SIZE_MAX) return false;
  if (kMapLargeFiles && size >= kMappedFileBytes) {
    void* memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(memory);
    size_ = size;
    mapped_ = true;
    return true;
  }
  data_ = new (std::nothrow) uint8_t[size];
  if (data_ == nullptr) return false;
  size_ = size;
  return true;
}

void FileBytes::swap(FileBytes& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
}

uint32_t ReadFile(const char* path, const char* mode, std::vector<uint8_t>& out) {
  return ReadBounded(path, mode, UINT64_MAX, OverLimit::kRefuse, out);
}

uint32_t ReadFileAtMost(const char* path, const char* mode, uint64_t limit, std::vector<uint8_t>& out) {
  return ReadBounded(path, mode, limit, OverLimit::kRefuse, out);
}

uint32_t ReadFilePrefix(const char* path, uint64_t count, std::vector<uint8_t>& out) {
  return ReadBounded(path, "rb", count, OverLimit::kReadPrefix, out);
}

uint32_t ReadFilePrefix(const char* path, uint64_t count, FileBytes& out) {
  return ReadBounded(path, "rb", count, OverLimit::kReadPrefix, out);
}

}  // namespace brx
