#pragma once

// A model file a benchmark writes into the temporary folder the first time
// it is asked for, named after the process, and removes when the process
// ends.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace brx::bench {

class TempModelFile {
 public:
  // `write(path)` writes the file; `stem` and `extension` name it.
  template <class Write>
  TempModelFile(const std::string& stem, const std::string& extension, Write write)
      : path_((std::filesystem::temp_directory_path() / (stem + std::to_string(getpid()) + extension)).string()) {
    write(path_);
  }
  ~TempModelFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempModelFile(const TempModelFile&) = delete;
  TempModelFile& operator=(const TempModelFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace brx::bench
