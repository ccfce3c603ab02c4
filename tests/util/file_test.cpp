#include "engine/util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/util/file_resource.h"

namespace brx {
namespace {

// A scratch folder with a small file, an empty file, a sub-folder and a FIFO
// that nobody writes to (opening it for reading in the usual way would block).
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brx_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Write("data.bin", std::string("\x00\x01\x02hello\xFF", 9));
    Write("empty.bin", "");
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    for (const char* name : {"data.bin", "empty.bin", "fifo"}) unlink(Path(name).c_str());
    rmdir(Path("folder").c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    FILE* f = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  std::string dir_;
};

TEST_F(FileTest, ReadsWholeFileReplacingPreviousContent) {
  std::vector<uint8_t> out(100, 0xEE);
  ASSERT_EQ(ReadFile(Path("data.bin").c_str(), "rb", out), 0u);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("\x00\x01\x02hello\xFF", 9));
  std::vector<uint8_t> small;
  ASSERT_EQ(ReadFile(Path("data.bin").c_str(), "r", small), 0u);
  EXPECT_EQ(small.size(), 9u);
  ASSERT_EQ(ReadFile(Path("empty.bin").c_str(), "rb", out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST_F(FileTest, WhatIsNotAReadableRegularFileFails) {
  EXPECT_EQ(kErrFileNotFound, 0x0C128045u);
  EXPECT_STREQ(ErrorSourcePath(ErrorFileOf(kErrFileNotFound)), "engine/util/file");
  struct Case {
    const char* label;
    std::string path;
    const char* mode;
  } cases[] = {
      {"missing", Path("missing.bin"), "rb"},
      {"directory", Path("folder"), "rb"},
      {"fifo without writer", Path("fifo"), "rb"},
      {"device", "/dev/zero", "rb"},
      {"empty path", "", "rb"},
      {"write mode", Path("data.bin"), "wb"},
      {"append mode", Path("data.bin"), "a"},
      {"update mode", Path("data.bin"), "r+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(ReadFile(c.path.c_str(), c.mode, out), kErrFileNotFound);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));  // untouched on failure
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(ReadFile(nullptr, "rb", out), kErrFileNotFound);
  EXPECT_EQ(ReadFile(Path("data.bin").c_str(), nullptr, out), kErrFileNotFound);
  // The refused write modes left the file as it was.
  ASSERT_EQ(ReadFile(Path("data.bin").c_str(), "rb", out), 0u);
  EXPECT_EQ(out.size(), 9u);
}

TEST_F(FileTest, FileResourceHoldsTheContent) {
  FileResource file(Path("data.bin"));
  ASSERT_TRUE(file.IsLoaded());
  EXPECT_EQ(file.path, Path("data.bin"));
  EXPECT_EQ(file.size, 9u);
  EXPECT_EQ(file.data, file.bytes.data());
  EXPECT_EQ(file.data[3], 'h');
  EXPECT_TRUE(file.name.empty());

  FileResource empty(Path("empty.bin"));
  EXPECT_TRUE(empty.IsLoaded());
  EXPECT_EQ(empty.size, 0u);
}

TEST_F(FileTest, FileResourceOfNonFilesIsNotLoaded) {
  for (const char* name : {"missing.bin", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    FileResource file(Path(name));
    EXPECT_FALSE(file.IsLoaded());
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    EXPECT_TRUE(file.bytes.empty());
    EXPECT_EQ(file.path, Path(name));
  }
}

}  // namespace
}  // namespace brx
