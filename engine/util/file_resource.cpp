#include "engine/util/file_resource.h"

#include "engine/util/file.h"

namespace brx {

FileResource::FileResource(const std::string& file_path) : IResource() {
  try {
    path = file_path;
  } catch (...) {
    return;  // not loaded
  }
  if (ReadFile(path.c_str(), "rb", bytes) != 0) return;
  data = bytes.data();
  size = bytes.size();
  loaded = true;
}

FileResource::~FileResource() = default;

}  // namespace brx
