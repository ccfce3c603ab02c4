#pragma once

// A folder of generated files for a test, made fresh under the system's
// temporary folder (its name starts with `prefix`), so tests and test
// executables run side by side never share files. It goes with everything in
// it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace brx::test_support {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "brx_test_") {
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    const char* made = mkdtemp(name.data());
    owned_ = made != nullptr;
    path_ = made ? made : std::filesystem::temp_directory_path().string();
  }
  // Only a folder it made: when none could be made the files went into the
  // temporary folder itself, which stays.
  ~ScratchDir() {
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& string() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path_) / name; }

  // Writes `bytes` as the file `name` in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string file = File(name);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::string path_;
  bool owned_ = false;
};

}  // namespace brx::test_support
