// test-links: brx
// test-labels: threads gpu
//
// Goes through libbrx.so exactly as a host does: only the exported C
// functions and the virtual table of the interface.

#include "engine/wrapper/brx_simple_renderer.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A negative result from BRXGetErrorString becomes "?", so a failed lookup shows up as a text
// mismatch instead of a read of an unfilled buffer.
std::string ErrorText(uint32_t code) {
  char buffer[1024];
  return BRXGetErrorString(code, buffer) >= 0 ? std::string(buffer) : std::string("?");
}

// Polls once per millisecond and gives up after 20 seconds, so a renderer that never becomes idle
// fails the test instead of hanging it. The steady clock keeps the limit independent of changes to
// the system time.
bool WaitIdle(brx::ISimpleRenderer* r) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!r->IsIdle()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Exports, OnlyTypeZeroCreatesARenderer) {
  for (int32_t type : {1, -1, 2, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(CreateSimpleRenderer(type), nullptr);
  }
  brx::ISimpleRenderer* renderer = CreateSimpleRenderer(0);
  ASSERT_NE(renderer, nullptr);
  // Destroy takes the address of the pointer because it also clears the caller's copy, which the
  // next check relies on.
  DestroySimpleRenderer(&renderer);
  EXPECT_EQ(renderer, nullptr);
}

TEST(Exports, DestroyIgnoresNullAndNullTarget) {
  DestroySimpleRenderer(nullptr);
  brx::ISimpleRenderer* none = nullptr;
  DestroySimpleRenderer(&none);
  EXPECT_EQ(none, nullptr);
  brx::ISimpleRenderer* renderer = CreateSimpleRenderer(0);
  ASSERT_NE(renderer, nullptr);
  DestroySimpleRenderer(&renderer);
  DestroySimpleRenderer(&renderer);  // the pointer is null now: a second call does nothing
  EXPECT_EQ(renderer, nullptr);
}

TEST(Exports, HostSequenceUntilALoadFailureIsReported) {
  brx::ISimpleRenderer* renderer = CreateSimpleRenderer(0);
  ASSERT_NE(renderer, nullptr);
  // The whole text is compared, including the path and number in brackets, so a change to either
  // one breaks this expectation even if the error name stays the same.
  EXPECT_EQ(ErrorText(renderer->Render(0)), "[engine/wrapper/avatar_simple_renderer:753]:BRX_ERR_NO_DATA");
  EXPECT_EQ(renderer->Init({64, 32, nullptr}), 0u);
  // The call itself returns 0 although the file is missing, so the test has to wait for idle
  // before it asks Render for the outcome.
  EXPECT_EQ(renderer->LoadModel("0", "missing.gltf"), 0u);
  ASSERT_TRUE(WaitIdle(renderer));
  // The model file does not exist: the load failure reaches the host
  // through Render, every frame.
  const uint32_t answer = renderer->Render(0);
  EXPECT_EQ(ErrorText(answer), "[engine/importer/gltf2_loader:64]:BRX_ERR_INVALID_MODEL_FILE");
  // The returned value carries more than the enumerator: the text above also gives a place, and
  // BRXGetErrorCode reduces the same value to the plain code.
  EXPECT_EQ(BRXGetErrorCode(answer), static_cast<uint32_t>(BRX_ERR_INVALID_MODEL_FILE));
  EXPECT_EQ(renderer->Render(1), answer);
  brx::PlaneView view;
  uint32_t x = 1, y = 1;
  EXPECT_EQ(ErrorText(renderer->GetOutputBuffer(&view, &x, &y)),
            "[engine/wrapper/avatar_simple_renderer:1063]:BRX_ERR_NO_DATA");
  DestroySimpleRenderer(&renderer);
}

// The defined global symbols in the dynamic symbol table of the ELF file at
// `path`, without the linker's own markers.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that can't be opened reads as empty and ends here. The empty set then fails the
  // caller's comparison, so no separate error is needed.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
  // Copies section header `i` out of the raw bytes, which avoids alignment trouble. A header past
  // the end of the file stays zeroed, so its type is SHT_NULL and the loop below skips it.
  auto section = [&](size_t i) {
    Elf64_Shdr s{};
    const uint64_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    if (at + sizeof(s) <= file.size()) std::memcpy(&s, file.data() + at, sizeof(s));
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    // The dynamic table lists what the loader can see; the full symbol table would add internal
    // names and may be stripped.
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section holding its names.
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (uint64_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      if (at + sizeof(Elf64_Sym) > file.size()) break;
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + at, sizeof(sym));
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports. Weak definitions count as exports because other modules can
      // bind to them too.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (strings.sh_offset + sym.st_name >= file.size()) continue;
      const char* name = file.data() + strings.sh_offset + sym.st_name;
      // The length is capped at the end of the file in case the terminator is missing: with 1000
      // bytes, names at 900 and st_name 40, at most 60 are read.
      const std::string text(name, strnlen(name, file.size() - (strings.sh_offset + sym.st_name)));
      // Markers of the linker and of the sanitizer runtimes, not part of the interface.
      if (text.rfind("__", 0) == 0 || text == "_init" || text == "_fini" || text == "_edata" || text == "_end") {
        continue;
      }
      names.insert(text);
    }
  }
  return names;
}

TEST(Exports, TheLibraryExportsExactlyTheFiveCFunctions) {
  Dl_info info{};
  // Looking up the address of a linked function yields the path of the library actually loaded, so
  // the symbols are read from that same file.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&CreateSimpleRenderer), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  EXPECT_NE(std::string(info.dli_fname).find("libbrx.so"), std::string::npos) << info.dli_fname;
  // Set equality fails on a missing function as well as on an extra one that leaks out.
  EXPECT_EQ(ExportedSymbols(info.dli_fname),
            (std::set<std::string>{"BRXGetErrorCode", "BRXGetErrorString", "CreateSimpleRenderer",
                                   "DestroySimpleRenderer", "SetTraceCallBack"}));
}

}  // namespace
