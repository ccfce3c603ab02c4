// The SPIR-V cache of shader compilation: the words a hit returns are the
// compiler's, any change to what the compiler sees misses, and a damaged or
// foreign file in the cache directory is a miss that the next compilation
// replaces. No GPU is needed: compilation is shaderc's alone.

#include "platform/vk_shader_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using mtl::CompileOptions;
using mtl::ShaderStage;
using mtl::vk::CompileToSpirv;
using mtl::vk::ShaderCache;
using mtl::vk::ShaderCacheKey;

// Compiles one small fragment shader with CompileToSpirv, with and without a ShaderCache, and
// compares the resulting words. A compilation given a null cache supplies the reference. The
// fixture gives each test its own directory, and the number of .spv files in it shows whether a
// compilation stored a new entry. A cache also keeps words in memory, so the tests construct
// another ShaderCache on the same directory whenever they need the file itself to be read.
const char* kFragment = R"(#version 450
#pragma shader_stage(fragment)
layout(BRX_BUFFER(0)) uniform Tint { vec4 tint; };
layout(location = 0) out vec4 color;
void main() {
#if DOUBLE
  color = tint * 2.0;
#else
  color = tint;
#endif
}
)";

class ShaderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("brx_shader_cache_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left. The directory is not
    // created here, so the cache has to make it before it can store a file.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a cleanup problem does not fail
    // the test.
    std::filesystem::remove_all(dir_, ec);
  }

  size_t Files() const {
    std::error_code ec;
    // Iterating a missing directory would throw; before the first store the answer is simply zero.
    if (!std::filesystem::exists(dir_, ec)) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) n += e.path().extension() == ".spv";
    return n;
  }

  // The one entry file there is, and its key as its name gives it.
  std::filesystem::path OnlyFile(ShaderCacheKey* key) const {
    // Stays empty if there is no entry. With several entries the last one visited would win, so
    // callers use this while just one exists.
    std::filesystem::path found;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().extension() == ".spv") found = e.path();
    }
    const std::string hex = found.stem().string();
    // The name is 32 hex digits, the first 16 for hi and the last 16 for lo. With a name of
    // another length the key is left untouched.
    if (key && hex.size() == 32) {
      key->hi = std::stoull(hex.substr(0, 16), nullptr, 16);
      key->lo = std::stoull(hex.substr(16), nullptr, 16);
    }
    return found;
  }

  static std::vector<uint8_t> Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Passes no cache, so the words come straight from the compiler. An mtl::Error that tests false
  // means success.
  static std::vector<uint32_t> Fresh(const CompileOptions& options) {
    std::vector<uint32_t> words;
    ShaderStage stage;
    EXPECT_FALSE(CompileToSpirv(kFragment, options, nullptr, &stage, &words));
    return words;
  }

  std::filesystem::path dir_;
};

TEST_F(ShaderCacheTest, HitsGiveTheCompilersWordsFromMemoryAndFromDisk) {
  const CompileOptions options;
  const std::vector<uint32_t> fresh = Fresh(options);
  // A SPIR-V module opens with a five-word header, the first word being the magic number, so a
  // real module is longer than five words.
  ASSERT_GT(fresh.size(), 5u);
  ASSERT_EQ(fresh[0], 0x07230203u);

  ShaderCache first(dir_.string());
  ShaderStage stage;
  std::vector<uint32_t> words;
  ASSERT_FALSE(CompileToSpirv(kFragment, options, &first, &stage, &words));
  EXPECT_EQ(stage, ShaderStage::Fragment);
  EXPECT_EQ(words, fresh);
  EXPECT_EQ(Files(), 1u);
  // The second compilation through the same cache must give the same words and add no file.
  ASSERT_FALSE(CompileToSpirv(kFragment, options, &first, &stage, &words));
  EXPECT_EQ(words, fresh);
  EXPECT_EQ(Files(), 1u);

  // Another process (another cache on the same directory) reads the file,
  // and uses it: an entry whose words differ, well formed, is what it gets.
  ShaderCacheKey key;
  const std::filesystem::path file = OnlyFile(&key);
  std::vector<uint32_t> found;
  ShaderCache second(dir_.string());
  // This cache has compiled nothing, so a successful Find must have read the file.
  ASSERT_TRUE(second.Find(key, &found));
  EXPECT_EQ(found, fresh);
  std::vector<uint32_t> marked = fresh;
  // Changes only the last word and leaves the SPIR-V header alone. The compiler would never return
  // these words for this source, so getting them back below proves that the entry was used and
  // nothing was recompiled.
  marked.back() ^= 0x5A5A5A5Au;
  Write(file, ShaderCache::Encode(key, marked));
  ShaderCache third(dir_.string());
  ASSERT_FALSE(CompileToSpirv(kFragment, options, &third, &stage, &words));
  EXPECT_EQ(words, marked);

  // Memory only: nothing is written.
  std::filesystem::remove(file);
  ShaderCache memory("");
  ASSERT_FALSE(CompileToSpirv(kFragment, options, &memory, &stage, &words));
  EXPECT_EQ(words, fresh);
  // The directory holds no entry by now, so this hit can come only from the cache's memory.
  ASSERT_TRUE(memory.Find(key, &found));
  EXPECT_EQ(found, fresh);
  EXPECT_EQ(Files(), 0u);
}

// Uses the file count as the measure of a miss: every compilation with a new input must add
// exactly one file.
TEST_F(ShaderCacheTest, AnyChangeToWhatTheCompilerSeesMisses) {
  ShaderCache cache(dir_.string());
  ShaderStage stage;
  std::vector<uint32_t> words;
  CompileOptions plain;
  ASSERT_FALSE(CompileToSpirv(kFragment, plain, &cache, &stage, &words));
  ASSERT_EQ(Files(), 1u);

  CompileOptions doubled;
  doubled.preprocessorMacros["DOUBLE"] = "1";
  CompileOptions zero;
  // DOUBLE set to 0 selects the same branch as leaving it undefined, yet it must still get its own
  // entry, because the key follows the inputs and not the generated code.
  zero.preprocessorMacros["DOUBLE"] = "0";
  CompileOptions renamed;
  // The shader never reads this macro, but defining it still changes the key.
  renamed.preprocessorMacros["DOUBLE_"] = "1";
  const struct {
    const char* what;
    std::string source;
    CompileOptions options;
    bool compiles;
  } cases[] = {
      {"macro set", kFragment, doubled, true},
      {"macro value", kFragment, zero, true},
      {"macro name", kFragment, renamed, true},
      {"one character of the source", std::string(kFragment) + " ", plain, true},
  };
  size_t expected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> fresh;
    ASSERT_FALSE(CompileToSpirv(c.source, c.options, nullptr, &stage, &fresh));
    // Compared with an uncached compilation of the same input, so a wrong hit on an earlier entry
    // would show as different words as well as a missing file.
    ASSERT_FALSE(CompileToSpirv(c.source, c.options, &cache, &stage, &words));
    EXPECT_EQ(words, fresh);
    EXPECT_EQ(Files(), ++expected);
  }
  // The doubled colour is other code than the plain one.
  std::vector<uint32_t> a, b;
  ASSERT_FALSE(CompileToSpirv(kFragment, plain, &cache, &stage, &a));
  ASSERT_FALSE(CompileToSpirv(kFragment, doubled, &cache, &stage, &b));
  EXPECT_NE(a, b);
  EXPECT_NE(ShaderCache::KeyOf("a"), ShaderCache::KeyOf("b"));
  EXPECT_EQ(ShaderCache::KeyOf("same text"), ShaderCache::KeyOf("same text"));

  // The same text as another stage is another key; a failed compilation
  // stores nothing.
  CompileOptions vertex;
  vertex.stage = ShaderStage::Vertex;
  ASSERT_FALSE(CompileToSpirv(kFragment, vertex, &cache, &stage, &words));
  EXPECT_EQ(stage, ShaderStage::Vertex);
  EXPECT_EQ(Files(), ++expected);
  const std::string broken = std::string(kFragment) + "void broken() { undeclared(); }\n";
  // Run twice to show that the failure is not remembered as a success: the second attempt must
  // report an error again.
  EXPECT_TRUE(CompileToSpirv(broken, plain, &cache, &stage, &words));
  EXPECT_TRUE(CompileToSpirv(broken, plain, &cache, &stage, &words));
  EXPECT_EQ(Files(), expected);
}

TEST_F(ShaderCacheTest, DamagedOrForeignFilesAreMissesAndTheCompilationReplacesThem) {
  const CompileOptions options;
  const std::vector<uint32_t> fresh = Fresh(options);
  ShaderStage stage;
  std::vector<uint32_t> words;
  {
    ShaderCache cache(dir_.string());
    ASSERT_FALSE(CompileToSpirv(kFragment, options, &cache, &stage, &words));
  }
  ShaderCacheKey key;
  const std::filesystem::path file = OnlyFile(&key);
  const std::vector<uint8_t> good = Read(file);
  // Pins the file format: the file holds exactly what Encode gives for the key in its name and the
  // compiler's words.
  ASSERT_EQ(good, ShaderCache::Encode(key, fresh));
  // The payload is four bytes per word at the end of the file, so whatever precedes it is the
  // header. Offsets below are counted from this point.
  const size_t header = good.size() - fresh.size() * 4;

  using Damage = std::function<void(std::vector<uint8_t>&)>;
  // The rows rely on the header's layout: the word count starts 16 bytes before the payload, low
  // byte first, with its high byte at header - 9, and the checksum ends at header - 1. A change to
  // the format must move these offsets too.
  const struct {
    const char* what;
    Damage damage;
  } cases[] = {
      {"empty file", [](std::vector<uint8_t>& b) { b.clear(); }},
      {"header cut short", [&](std::vector<uint8_t>& b) { b.resize(header - 3); }},
      {"no words", [&](std::vector<uint8_t>& b) { b.resize(header); }},
      {"last word cut", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); }},
      {"half a word more",
       [](std::vector<uint8_t>& b) {
         b.insert(b.end(), {1, 2});
       }},
      {"a word more",
       [](std::vector<uint8_t>& b) {
         // Four extra bytes keep the payload a whole number of words, so the size has to be
         // compared with the stored count to notice them.
         b.insert(b.end(), {1, 2, 3, 4});
       }},
      {"one payload bit", [&](std::vector<uint8_t>& b) { b[header + 40] ^= 0x10; }},
      {"checksum", [&](std::vector<uint8_t>& b) { b[header - 1] ^= 0x01; }},
      {"word count", [&](std::vector<uint8_t>& b) { b[header - 16] += 1; }},
      {"huge word count", [&](std::vector<uint8_t>& b) { b[header - 9] = 0xFF; }},
      {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"another key's entry",
       [&](std::vector<uint8_t>& b) {
         ShaderCacheKey other = key;
         // The entry is intact in itself but was encoded for a key one bit away, so the key stored
         // inside must be compared with the one asked for.
         other.lo ^= 1;
         b = ShaderCache::Encode(other, fresh);
       }},
      {"words that are not SPIR-V",
       [&](std::vector<uint8_t>& b) {
         // Encoded with the right key and a matching count, so only a look at the words shows that
         // the SPIR-V magic number is absent.
         std::vector<uint32_t> text(fresh.size(), 0x20202020u);
         b = ShaderCache::Encode(key, text);
       }},
      {"random bytes",
       [](std::vector<uint8_t>& b) {
         // A fixed formula rather than a random source, so a failure can be repeated.
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case damages a new copy of the good bytes, so damage does not add up.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    Write(file, bytes);
    std::vector<uint32_t> found;
    EXPECT_FALSE(ShaderCache::Decode(key, bytes.data(), bytes.size(), &found));
    // Decode is tried directly and then through Find, which must also treat the damaged file as a
    // miss.
    ShaderCache reader(dir_.string());
    EXPECT_FALSE(reader.Find(key, &found));
    // Compiling through a cache that meets the damaged file compiles afresh
    // and leaves a sound file behind.
    ShaderCache compiler(dir_.string());
    ASSERT_FALSE(CompileToSpirv(kFragment, options, &compiler, &stage, &words));
    EXPECT_EQ(words, fresh);
    // The replaced file must match the original byte for byte, so encoding the same key and words
    // has to be deterministic.
    EXPECT_EQ(Read(file), good);
  }
  // A directory where the file should be is a miss too, and a store that
  // cannot write still keeps the words for the process.
  std::filesystem::remove(file);
  // A directory at the entry's path makes both reading and writing the file fail, without
  // depending on file permissions.
  std::filesystem::create_directory(file);
  ShaderCache blocked(dir_.string());
  ASSERT_FALSE(CompileToSpirv(kFragment, options, &blocked, &stage, &words));
  EXPECT_EQ(words, fresh);
  std::vector<uint32_t> found;
  // Nothing could be stored on disk, so this hit comes from memory.
  EXPECT_TRUE(blocked.Find(key, &found));
  EXPECT_EQ(found, fresh);
}

}  // namespace
