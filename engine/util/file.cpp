#include "engine/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace brx {

namespace {

bool IsReadMode(const char* mode) {
  return mode[0] == 'r' && std::strchr(mode, '+') == nullptr && std::strchr(mode, 'w') == nullptr &&
         std::strchr(mode, 'a') == nullptr;
}

// What to do with a file longer than the reader's limit.
enum class OverLimit { kRefuse, kReadPrefix };

uint32_t ReadRegular(int fd, uint64_t limit, OverLimit overLimit, std::vector<uint8_t>& out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return kErrFileNotFound;
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length > limit) {
    if (overLimit == OverLimit::kRefuse) return kErrFileTooLarge;
    length = limit;
  }
  std::vector<uint8_t> content;
  try {
    content.resize(length);
  } catch (const std::bad_alloc&) {
    return kErrFileNoMem;
  } catch (const std::length_error&) {
    return kErrFileNoMem;
  }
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
uint32_t ReadBounded(const char* path, const char* mode, uint64_t limit, OverLimit overLimit,
                     std::vector<uint8_t>& out) {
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

}  // namespace

uint32_t ReadFile(const char* path, const char* mode, std::vector<uint8_t>& out) {
  return ReadBounded(path, mode, UINT64_MAX, OverLimit::kRefuse, out);
}

uint32_t ReadFileAtMost(const char* path, const char* mode, uint64_t limit, std::vector<uint8_t>& out) {
  return ReadBounded(path, mode, limit, OverLimit::kRefuse, out);
}

uint32_t ReadFilePrefix(const char* path, uint64_t count, std::vector<uint8_t>& out) {
  return ReadBounded(path, "rb", count, OverLimit::kReadPrefix, out);
}

}  // namespace brx
