/*
 * Loads a file's leading bytes once, at construction, then publishes a pointer and size that alias
 * the member buffer, so resizing that buffer later would leave them stale.
 */
#include "engine/util/file_resource.h"

#include "engine/util/file.h"

namespace brx {

FileResource::FileResource(const std::string& file_path) : FileResource(file_path, UINT64_MAX) {}

FileResource::FileResource(const std::string& file_path, uint64_t maxBytes) : IResource() {
  try {
    path = file_path;
  } catch (...) {
    return;  // not loaded
  }
  if (ReadFilePrefix(path.c_str(), maxBytes, bytes) != 0) return;
  data = bytes.data();
  size = bytes.size();
  loaded = true;
}

FileResource::~FileResource() = default;

}  // namespace brx
