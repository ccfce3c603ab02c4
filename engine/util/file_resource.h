#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/util/file.h"
#include "engine/util/resource.h"

namespace brx {

// The whole content of one regular file, read at construction. It carries no
// error code: a file that is missing, not a regular file or cannot be read
// fully leaves the resource not loaded, with null data and size 0.
class FileResource : public IResource {
 public:
  explicit FileResource(const std::string& path);
  // Only the first min(file size, maxBytes) bytes, the rest is never read.
  FileResource(const std::string& path, uint64_t maxBytes);
  ~FileResource() override;

  FileBytes bytes;
  std::string path;
  const uint8_t* data = nullptr;  // start of bytes once loaded (null for an empty file)
  uint64_t size = 0;
};

}  // namespace brx
