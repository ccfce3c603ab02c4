/*
 * Tests reading files whole, up to a limit that refuses longer ones, or as a prefix that cuts
 * them, along with the FileResource object and the FileBytes storage. Each test gets its own
 * temporary folder holding an ordinary file, an empty one, a directory and a FIFO, and the folder
 * is removed afterwards. Results are compared byte for byte, and failed reads must leave the
 * caller's container as it was.
 */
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
  // mkdtemp writes the generated name into its argument, which is why the pattern is an array and
  // not a string literal.
  void SetUp() override {
    char pattern[] = "/tmp/brx_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The explicit length of 9 is needed because the content starts with a zero byte, where a C
    // string would end.
    Write("data.bin", std::string("\x00\x01\x02hello\xFF", 9));
    Write("empty.bin", "");
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    // Names that a test never created simply fail to unlink. A test that makes a file under a new
    // name must add it here, or rmdir will find the folder not empty and leave it behind.
    for (const char* name : {"data.bin", "empty.bin", "fifo", "huge.bin", "large.bin"}) unlink(Path(name).c_str());
    rmdir(Path("folder").c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The ASSERT macros return from the function they are in, so this one has to be void.
  void Write(const std::string& name, const std::string& content) {
    FILE* f = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  std::string dir_;
};

TEST_F(FileTest, ReadsWholeFileReplacingPreviousContent) {
  // Starting with 100 bytes shows that the result shrinks to the 9 of the file, with nothing of
  // the old content left behind it.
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

// The limit is inclusive: the 9-byte file is refused at 8 and read whole at 9. A prefix read
// succeeds at any limit, even at 0, where it hands out nothing.
TEST_F(FileTest, BoundedReadsRefuseOrCutWhatIsLongerThanTheirLimit) {
  EXPECT_STREQ(ErrorKindName(ErrorKindOf(kErrFileTooLarge)), "BRX_ERR_NOT_SUPPORT");
  EXPECT_STREQ(ErrorSourcePath(ErrorFileOf(kErrFileTooLarge)), "engine/util/file");
  const std::string whole("\x00\x01\x02hello\xFF", 9);
  struct Case {
    uint64_t limit;
    uint32_t atMost;      // ReadFileAtMost's result
    size_t prefixLength;  // what ReadFilePrefix hands out
  } cases[] = {{0, kErrFileTooLarge, 0}, {1, kErrFileTooLarge, 1}, {8, kErrFileTooLarge, 8}, {9, 0, 9}, {10, 0, 9},
               {UINT64_MAX, 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<uint8_t> out = {7};
    EXPECT_EQ(ReadFileAtMost(Path("data.bin").c_str(), "rb", c.limit, out), c.atMost);
    if (c.atMost == 0) {
      EXPECT_EQ(std::string(out.begin(), out.end()), whole);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{7});  // untouched
    }
    std::vector<uint8_t> prefix = {7};
    ASSERT_EQ(ReadFilePrefix(Path("data.bin").c_str(), c.limit, prefix), 0u);
    EXPECT_EQ(std::string(prefix.begin(), prefix.end()), whole.substr(0, c.prefixLength));
    // Given a limit, FileResource cuts like ReadFilePrefix instead of refusing, and still counts
    // as loaded.
    FileResource file(Path("data.bin"), c.limit);
    ASSERT_TRUE(file.IsLoaded());
    EXPECT_EQ(file.size, c.prefixLength);
  }
  std::vector<uint8_t> out;
  // An empty file does not exceed a limit of 0, so this is a success.
  EXPECT_EQ(ReadFileAtMost(Path("empty.bin").c_str(), "rb", 0, out), 0u);
  for (const char* name : {"missing.bin", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFileAtMost(Path(name).c_str(), "rb", 100, out), kErrFileNotFound);
    EXPECT_EQ(ReadFilePrefix(Path(name).c_str(), 100, out), kErrFileNotFound);
    EXPECT_FALSE(FileResource(Path(name), 100).IsLoaded());
  }
  EXPECT_EQ(ReadFileAtMost(Path("data.bin").c_str(), "wb", 100, out), kErrFileNotFound);
}

// A sparse file claims gigabytes without using the disk: the size alone must
// stop the read, long before any of it would be held in memory.
TEST_F(FileTest, HugeFileIsRefusedFromItsSizeAlone) {
  const std::string huge = Path("huge.bin");
  FILE* f = std::fopen(huge.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Extending the file with ftruncate leaves a 4 GiB hole that reads as zeros, which is why the
  // 16-byte prefix below is all zero.
  ASSERT_EQ(ftruncate(fileno(f), off_t{4} << 30), 0);
  std::fclose(f);
  std::vector<uint8_t> out;
  EXPECT_EQ(ReadFileAtMost(huge.c_str(), "rb", kMaxTextFileBytes, out), kErrFileTooLarge);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(ReadFilePrefix(huge.c_str(), 16, out), 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
  unlink(huge.c_str());
}

TEST_F(FileTest, FileResourceHoldsTheContent) {
  FileResource file(Path("data.bin"));
  ASSERT_TRUE(file.IsLoaded());
  EXPECT_EQ(file.path, Path("data.bin"));
  EXPECT_EQ(file.size, 9u);
  // `data` points into the object's own `bytes` and is not a separate copy.
  EXPECT_EQ(file.data, file.bytes.data());
  EXPECT_EQ(file.data[3], 'h');
  EXPECT_TRUE(file.name.empty());

  FileResource empty(Path("empty.bin"));
  // An empty file is loaded with size 0, so success has to be read from IsLoaded and not from the
  // size.
  EXPECT_TRUE(empty.IsLoaded());
  EXPECT_EQ(empty.size, 0u);
}

// Files on both sides of the size from which the memory is mapped in whole
// before the read: every byte is the file's, whole or as a prefix, and what
// is not a readable file gives the same code at any size.
TEST_F(FileTest, FileBytesOfSmallAndLargeFilesAreTheFilesBytes) {
  // The sizes sit one byte below 1 MiB, exactly on it and well above it with an uneven tail, next
  // to a tiny file.
  for (const uint64_t size : {uint64_t{9}, (uint64_t{1} << 20) - 1, uint64_t{1} << 20, (uint64_t{3} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // i * 7919 alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4096-byte blocks
    // differ, so a block read into the wrong place is noticed.
    for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919u + i / 4096u) & 0xFFu);
    Write("large.bin", content);
    FileResource file(Path("large.bin"));
    ASSERT_TRUE(file.IsLoaded());
    ASSERT_EQ(file.size, size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data), file.size), content);

    FileBytes prefix;
    // Three bytes short of the file, so the 1 MiB file is asked for a prefix that falls below 1
    // MiB.
    ASSERT_EQ(ReadFilePrefix(Path("large.bin").c_str(), size - 3, prefix), 0u);
    ASSERT_EQ(prefix.size(), size - 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(prefix.data()), prefix.size()), content.substr(0, size - 3));
    // A failed read leaves what was held.
    EXPECT_EQ(ReadFilePrefix(Path("missing.bin").c_str(), size, prefix), kErrFileNotFound);
    EXPECT_EQ(ReadFilePrefix(Path("folder").c_str(), size, prefix), kErrFileNotFound);
    EXPECT_EQ(prefix.size(), size - 3);
    // size - 4 is the last byte of the held prefix, still readable after both failures.
    EXPECT_EQ(prefix.data()[size - 4], static_cast<uint8_t>(content[size - 4]));
  }

  FileBytes a;
  EXPECT_TRUE(a.Allocate(uint64_t{2} << 20));
  FileBytes b;
  EXPECT_TRUE(b.Allocate(5));
  // One side is above 1 MiB and the other only 5 bytes, so the swap has to exchange blocks of very
  // different sizes.
  a.swap(b);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(b.size(), uint64_t{2} << 20);
  // Allocating 0 bytes succeeds and drops the 2 MiB block, leaving a null pointer.
  EXPECT_TRUE(b.Allocate(0));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
}

TEST_F(FileTest, FileResourceOfNonFilesIsNotLoaded) {
  for (const char* name : {"missing.bin", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    FileResource file(Path(name));
    EXPECT_FALSE(file.IsLoaded());
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    EXPECT_TRUE(file.bytes.empty());
    // The path is kept even when loading fails, so a caller can still report which file it was.
    EXPECT_EQ(file.path, Path(name));
  }
}

}  // namespace
}  // namespace brx
