// "ecTF" containers: container checks, normal-image and shape configurations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "engine/importer/ectf_loader.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/file.h"
#include "engine/util/pixel_format.h"
#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

using test::Bytes;

// Writes container bytes to a temporary directory, loads them with ECTFLoader and checks the
// result code and the configurations left in the loader. Most tests join the JSON in kConfig and
// the bytes from Chunk1 with test::MakeContainer and pass them to LoadBytes, which hands back
// loader and result together. Entries are checked by position, so the JSON, the chunk's size and
// the expected numbers have to change together. DescribeEntries turns loaded entries into text so
// that the mutation test can compare them with an unchanged load. The last test reads stored
// sample files, glTF models as well as ecTF containers.
struct Ectf {
  ECTFLoader loader;
  uint32_t result = 0;
};

// Each call overwrites the same c.ectf in the directory, so the file on disk belongs to the latest
// call only. Each call also makes a new loader, so nothing from an earlier load can show in its
// result; a test of reloading has to call the loader itself.
std::unique_ptr<Ectf> LoadBytes(const test::TempDir& dir, const Bytes& bytes) {
  test::WriteBytes(dir.File("c.ectf"), bytes);
  auto e = std::make_unique<Ectf>();
  e->result = e->loader.LoadFromFile(dir.File("c.ectf"));
  return e;
}

// Chunk 1 of 120 bytes: a PNG at 0, zeros after it.
Bytes Chunk1() {
  Bytes bin = test::SeedImage("rgba8.png");
  // The size is fixed at 120 whatever the length of the PNG, because the byte ranges in kConfig
  // are chosen against it: 100 + 50 must miss the end and 50 + 70 must meet it exactly.
  bin.resize(120, 0);
  return bin;
}

// The tests refer to these entries by index: eleven normal-image entries and two shape entries,
// with good and bad ones mixed to show that a bad entry does not disturb those after it. Insert
// new entries at the end of a list, or renumber the checks. The text "normalScale": 0.5 is also
// searched for and replaced by the mutation test, which expects its first occurrence in entry 0.
const char* kConfig = R"({
  "normalImageConfig": [
    {"appliedResourceType": "0", "meshIndex": [0, 2], "primitiveIndex": [1, 0],
     "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0, "byteLength": 79, "normalScale": 0.5},
     "normalMaskImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0, "byteLength": 79,
                         "normalMaskWeights": [0.1, 0.2, 0.3, 0.4]},
     "associatedResourceType": "1",
     "scheme": [{"index": "a", "normalScale": 2, "normalMaskWeights": [1, 2, 3, 4]}, {"normalScale": 3},
                {"index": "c", "normalMaskWeights": [1, 2, 3]}]},
    {"appliedResourceType": "0", "meshIndex": [0, 1], "primitiveIndex": [0]},
    {"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0],
     "normalImage": {"mimeType": "image/bmp", "buffer": 0, "byteOffset": 0, "byteLength": 10},
     "scheme": [{"index": "never"}]},
    {"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0],
     "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 100, "byteLength": 50}},
    {"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0],
     "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 50, "byteLength": 70}},
    {"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0]},
    {"appliedResourceType": "0", "meshIndex": ["0"], "primitiveIndex": [0]},
    {"appliedResourceType": 7, "meshIndex": [0], "primitiveIndex": [0]},
    {"meshIndex": [0], "primitiveIndex": [0]},
    {"appliedResourceType": "0", "meshIndex": [0], "primitiveIndex": [0],
     "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 4294967295, "byteLength": 4294967295}},
    "not an object"
  ],
  "shapeConfig": [
    {"appliedResourceType": "2", "meshIndex": [3], "primitiveIndex": [0], "associatedResourceType": "x",
     "scheme": [{"index": "1", "blendshapes": [{"targetName": "jawOpen"}, {"targetName": "smile", "weight": 0.5},
                                               {"weight": 1}]},
                {"blendshapes": [{"targetName": "a", "weight": 1}]}]},
    {"appliedResourceType": "2", "meshIndex": [3], "primitiveIndex": [0], "scheme": {}}
  ],
  "other": 1
})";

TEST(Ectf, ConfigurationsAreReadEntryByEntry) {
  test::TempDir dir;
  const Bytes bin = Chunk1();
  auto e = LoadBytes(dir, test::MakeContainer(kEctfMagic, kConfig, &bin));
  ASSERT_EQ(e->result, 0u);
  ASSERT_TRUE(e->loader.IsLoaded());
  const auto& n = e->loader.normalImageConfigs;
  // An abandoned entry keeps its place with valid at 0 and is not dropped, even when it is no
  // object at all. That is why the count equals the number of JSON elements and the indices below
  // line up with kConfig.
  ASSERT_EQ(n.size(), 11u);

  EXPECT_EQ(n[0].valid, 1);
  EXPECT_EQ(n[0].meshIndex, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(n[0].primitiveIndex, (std::vector<uint32_t>{1, 0}));
  ASSERT_TRUE(n[0].normalImage);
  EXPECT_GT(n[0].normalImage->width, 0u);
  ASSERT_TRUE(n[0].normalMaskImage);
  // In the JSON the scale is a member of normalImage and the weights are a member of
  // normalMaskImage, but both are read into the entry itself.
  EXPECT_FLOAT_EQ(n[0].normalScale, 0.5f);
  EXPECT_FLOAT_EQ(n[0].normalMaskWeights[3], 0.4f);
  EXPECT_EQ(n[0].associatedResourceType, "1");
  ASSERT_EQ(n[0].scheme.size(), 3u);
  EXPECT_EQ(n[0].scheme[0].index, "a");
  EXPECT_FLOAT_EQ(n[0].scheme[0].normalScale, 2.0f);
  EXPECT_FLOAT_EQ(n[0].scheme[0].normalMaskWeights[2], 3.0f);
  EXPECT_EQ(n[0].scheme[1].index, "");  // no "index": defaults
  // The JSON says 3 here. Without an "index" nothing of the scheme item is taken, yet the item
  // still holds its place in the list, so the scale is the default 1.
  EXPECT_FLOAT_EQ(n[0].scheme[1].normalScale, 1.0f);
  EXPECT_FLOAT_EQ(n[0].scheme[2].normalMaskWeights[0], 0.0f);  // three weights: ignored

  // [0, 1] against [0]: abandoned with what was read.
  EXPECT_EQ(n[1].valid, 0);
  EXPECT_EQ(n[1].appliedResourceType, "0");
  EXPECT_EQ(n[1].meshIndex, (std::vector<uint32_t>{0, 1}));
  // A BMP image abandons the entry before its scheme.
  EXPECT_EQ(n[2].valid, 0);
  EXPECT_TRUE(n[2].scheme.empty());
  // Image past chunk 1 (100 + 50 > 120): abandoned; 50 + 70 fits.
  EXPECT_EQ(n[3].valid, 0);
  // The range ends exactly at byte 120, so the entry is accepted. Bytes that do not decode are
  // treated more mildly than a bad range: the image pointer stays empty and valid stays 1.
  EXPECT_EQ(n[4].valid, 1);
  EXPECT_FALSE(n[4].normalImage);  // the bytes there do not decode
  // Neither an image nor a scheme is given, so both are optional.
  EXPECT_EQ(n[5].valid, 1);
  EXPECT_TRUE(n[5].scheme.empty());
  EXPECT_EQ(n[6].valid, 0);  // a string among the indices
  EXPECT_EQ(n[7].valid, 0);  // a type that is not a string
  // Here appliedResourceType is left out altogether, which abandons the entry just as a wrong type
  // does.
  EXPECT_EQ(n[8].valid, 0);
  EXPECT_EQ(n[9].valid, 0);  // offset + length overflowing 32 bits
  EXPECT_EQ(n[10].valid, 0);

  const auto& s = e->loader.shapeConfigs;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].valid, 1);
  EXPECT_EQ(s[0].associatedResourceType, "x");
  ASSERT_EQ(s[0].scheme.size(), 2u);
  ASSERT_EQ(s[0].scheme[0].blendshapes.size(), 3u);
  // The JSON names this one jawOpen but gives no weight. A blendshape needs both members, so the
  // name is not kept either; like the third one, which has only a weight, it stays in the list
  // with default values.
  EXPECT_EQ(s[0].scheme[0].blendshapes[0].targetName, "");
  EXPECT_FLOAT_EQ(s[0].scheme[0].blendshapes[0].weight, 0.0f);
  EXPECT_EQ(s[0].scheme[0].blendshapes[1].targetName, "smile");
  EXPECT_FLOAT_EQ(s[0].scheme[0].blendshapes[1].weight, 0.5f);
  EXPECT_TRUE(s[0].scheme[1].blendshapes.empty());  // no "index": defaults
  EXPECT_EQ(s[1].valid, 0);                         // "scheme" that is not an array

  // The header keeps lengths but no pointer into the released bytes.
  const GLBHeader* h = e->loader.GetHeader();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chunk1Length, 120u);
  EXPECT_EQ(h->chunk0Data, nullptr);
  EXPECT_EQ(h->chunk1Data, nullptr);
}

TEST(Ectf, GrayImagesReadAsGrayInEveryChannel) {
  // The mask is weighed over all four channels, so a gray PNG must not
  // come in as red alone.
  test::TempDir dir;
  const Bytes png = test::SeedImage("gray8_interlaced.png");
  Bytes bin = png;
  // Rounds up to a multiple of four, the chunk alignment of the GLB layout: 117 bytes would become
  // (117 + 3) / 4 * 4 = 120. The byteLength in the JSON is taken from the PNG before padding, so
  // the added zeros are not part of the image.
  bin.resize((bin.size() + 3) / 4 * 4, 0);
  const std::string length = std::to_string(png.size());
  // Both images name the same byte range, so the normal image and the mask are read from the same
  // gray source and can be held to the same checks.
  const std::string config = R"({"normalImageConfig": [{"appliedResourceType": "0", "meshIndex": [0],
      "primitiveIndex": [0], "normalImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0, "byteLength": )" +
                             length + R"(}, "normalMaskImage": {"mimeType": "image/png", "buffer": 0, "byteOffset": 0,
      "byteLength": )" + length +
                             R"(, "normalMaskWeights": [0, 1, 0, 0]}}]})";
  auto e = LoadBytes(dir, test::MakeContainer(kEctfMagic, config, &bin));
  ASSERT_EQ(e->result, 0u);
  ASSERT_EQ(e->loader.normalImageConfigs.size(), 1u);
  const auto& c = e->loader.normalImageConfigs[0];
  for (const auto& image : {c.normalImage, c.normalMaskImage}) {
    ASSERT_TRUE(image);
    // This has to hold before the loops run, because they step four bytes per pixel.
    ASSERT_EQ(image->format, uint32_t{PIXEL_FORMAT_RGBA8_UNORM});
    // An image that came in black everywhere would pass the channel comparisons, so at least one
    // pixel must have a value other than 0.
    bool shaded = false;
    for (uint32_t y = 0; y < image->height; ++y) {
      for (uint32_t x = 0; x < image->width; ++x) {
        // Rows are found through the stride, since a row may take more bytes than width * 4.
        const uint8_t* p = image->data + y * image->stride + x * 4;
        ASSERT_EQ(p[1], p[0]) << x << "," << y;
        ASSERT_EQ(p[2], p[0]) << x << "," << y;
        ASSERT_EQ(p[3], 255) << x << "," << y;
        shaded = shaded || p[0] != 0;
      }
    }
    EXPECT_TRUE(shaded);
  }
}

TEST(Ectf, WrappedContainerLoadsLikeThePlainOne) {
  test::TempDir dir;
  const Bytes bin = Chunk1();
  const Bytes plain = test::MakeContainer(kEctfMagic, kConfig, &bin);
  auto a = LoadBytes(dir, plain);
  // This replaces the file that the first load came from; the comparison below works on what each
  // loader kept in memory.
  auto b = LoadBytes(dir, test::Wrap(plain));
  ASSERT_EQ(b->result, 0u);
  ASSERT_EQ(a->loader.normalImageConfigs.size(), b->loader.normalImageConfigs.size());
  for (size_t i = 0; i < a->loader.normalImageConfigs.size(); ++i) {
    EXPECT_EQ(a->loader.normalImageConfigs[i].valid, b->loader.normalImageConfigs[i].valid);
    // Only the presence of an image is compared, so an entry whose image does not decode must be
    // without one in both loads.
    EXPECT_EQ(static_cast<bool>(a->loader.normalImageConfigs[i].normalImage),
              static_cast<bool>(b->loader.normalImageConfigs[i].normalImage));
  }
  EXPECT_EQ(b->loader.shapeConfigs.size(), 2u);
}

TEST(Ectf, ContainerFailures) {
  test::TempDir dir;
  const Bytes bin = Chunk1();
  const std::string json = "{}";
  Bytes corrupt = test::Wrap(test::MakeContainer(kEctfMagic, json, &bin));
  // The byte is changed after wrapping, so the damage is in the wrapped stream and not in the
  // container inside it. The expected code is therefore the one for inflating.
  corrupt[10] ^= 0x55;
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t expected;
  };
  // The expected codes follow the stage that refuses the input. kErrEctfInflate stands for the
  // wrapper, kErrEctfMagic for the container's structure, lengths included, and kErrEctfDocument
  // for JSON that cannot be used. The 100000 open brackets must come back as an error and not
  // exhaust the stack. A declared size of 2^31 reads as an inflate error, unlike the size just
  // over 64 MiB in a later test, which has a code of its own.
  const std::vector<Case> cases = {
      {"glb", test::MakeGlb(json, &bin), kErrEctfMagic},
      {"three bytes", Bytes{'e', 'c', 'T'}, kErrEctfMagic},
      {"empty", Bytes{}, kErrEctfMagic},
      {"header only", Bytes{'e', 'c', 'T', 'F', 2, 0, 0, 0}, kErrEctfMagic},
      {"chunk 1 past the end", test::MakeContainer(kEctfMagic, json, &bin, -1, 121), kErrEctfMagic},
      {"total length promising a missing chunk 1", test::MakeContainer(kEctfMagic, json, nullptr, 40), kErrEctfMagic},
      {"root not an object", test::MakeContainer(kEctfMagic, "[1]", &bin), kErrEctfDocument},
      {"deep nesting", test::MakeContainer(kEctfMagic, std::string(100000, '['), &bin), kErrEctfDocument},
      {"corrupt stream", corrupt, kErrEctfInflate},
      {"declared 2^31", test::Wrap(test::MakeContainer(kEctfMagic, json, &bin), 0x80000000ll), kErrEctfInflate},
      {"declared short", test::Wrap(test::MakeContainer(kEctfMagic, json, &bin), 10), kErrEctfInflate},
      {"short wrapper", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}, kErrEctfInflate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = LoadBytes(dir, c.bytes);
    EXPECT_EQ(e->result, c.expected);
    EXPECT_FALSE(e->loader.IsLoaded());
  }
  // Chunk 0 reaching past the data is a container fault; chunk 0 that fits
  // but is followed by a total length promising more is one as well.
  Bytes cut = test::MakeContainer(kEctfMagic, kConfig, &bin);
  // With a 12-byte header and 8-byte chunk headers, 19 bytes stop one short of the end of chunk
  // 0's header and 20 stop right after it. Taking off 121 removes the 120 bytes of chunk 1 and the
  // last byte of its header; taking off 1 removes only the last data byte.
  for (size_t n : {size_t{19}, size_t{20}, cut.size() - 121, cut.size() - 1}) {
    SCOPED_TRACE(n);
    auto e = LoadBytes(dir, Bytes(cut.data(), cut.data() + n));
    EXPECT_EQ(e->result, kErrEctfMagic);
  }

  // Opening a FIFO for reading normally waits for a writer, and there is none here. The loader has
  // to refuse it without waiting, or the test would hang.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir.File("missing"), dir.path(), dir.File("fifo")}) {
    SCOPED_TRACE(path);
    ECTFLoader loader;
    EXPECT_EQ(loader.LoadFromFile(path), kErrEctfReadFile);
    EXPECT_FALSE(loader.IsLoaded());
  }
}

// A container read on the host thread: larger than 64 MiB on disk or once
// inflated, it is refused before any of it is held.
TEST(Ectf, ContainersLargerThan64MiBAreRefused) {
  test::TempDir dir;
  const uint64_t limit = uint64_t{64} << 20;
  const Bytes plain = test::MakeContainer(kEctfMagic, kConfig, nullptr);
  test::WriteBytes(dir.File("edge"), plain);
  // Lengthens the file with zeros to exactly 64 MiB, or 67108864 bytes. The limit itself is still
  // allowed, and bytes after the container's own end do not spoil the load.
  ASSERT_EQ(truncate(dir.File("edge").c_str(), static_cast<off_t>(limit)), 0);
  ECTFLoader edge;
  EXPECT_EQ(edge.LoadFromFile(dir.File("edge")), 0u);
  EXPECT_EQ(edge.shapeConfigs.size(), 2u);

  test::WriteBytes(dir.File("big"), plain);
  ASSERT_EQ(truncate(dir.File("big").c_str(), static_cast<off_t>(limit + 1)), 0);
  ECTFLoader big;
  EXPECT_EQ(big.LoadFromFile(dir.File("big")), kErrFileTooLarge);
  EXPECT_FALSE(big.IsLoaded());

  // The content is small; only the size declared in the wrapper is one byte over the limit. The
  // refusal must come from that declaration, before anything is inflated.
  auto wrapped = LoadBytes(dir, test::Wrap(plain, static_cast<int64_t>(limit + 1)));
  EXPECT_EQ(wrapped->result, kErrFileTooLarge);
  EXPECT_FALSE(wrapped->loader.IsLoaded());
}

// One line per configuration entry with everything read into it.
std::vector<std::string> DescribeEntries(const ECTFLoader& loader, bool shapes) {
  std::vector<std::string> out;
  // The comma after every number keeps lists apart: {1, 2} gives "1,2," and {12} gives "12,".
  auto list = [](const std::vector<uint32_t>& v) {
    std::string s;
    for (uint32_t x : v) s += std::to_string(x) + ",";
    return s;
  };
  // Only the size of an image goes into the line, so two images of equal size but different pixels
  // read the same.
  auto image = [](const std::shared_ptr<BitmapBuffer>& b) {
    return b ? std::to_string(b->width) + "x" + std::to_string(b->height) : std::string("-");
  };
  if (!shapes) {
    for (const NormalImageConfig& c : loader.normalImageConfigs) {
      std::ostringstream o;
      o << int(c.valid) << " '" << c.appliedResourceType << "' " << list(c.meshIndex) << " " << list(c.primitiveIndex)
        << " " << c.normalScale << " '" << c.associatedResourceType << "' " << image(c.normalImage) << " "
        << image(c.normalMaskImage);
      // Streams print six significant digits by default, so a smaller difference between two
      // weights does not show in the text.
      for (float w : c.normalMaskWeights) o << " " << w;
      for (const NormalImageScheme& scheme : c.scheme) {
        o << " [" << scheme.index << " " << scheme.normalScale;
        for (float w : scheme.normalMaskWeights) o << " " << w;
        o << "]";
      }
      out.push_back(o.str());
    }
  } else {
    for (const ShapeConfig& c : loader.shapeConfigs) {
      std::ostringstream o;
      o << int(c.valid) << " '" << c.appliedResourceType << "' " << list(c.meshIndex) << " " << list(c.primitiveIndex)
        << " '" << c.associatedResourceType << "'";
      for (const ShapeScheme& scheme : c.scheme) {
        o << " [" << scheme.index;
        for (const BlendshapeWeight& w : scheme.blendshapes) o << " " << w.targetName << "=" << w.weight;
        o << "]";
      }
      out.push_back(o.str());
    }
  }
  return out;
}

// Every member replaced by a value of another type or out of range: the
// container still loads, and only the entry holding the member can read
// differently; every other entry and the other list read as before.
TEST(Ectf, WrongTypesAndOutOfRangeValuesForEveryMember) {
  test::TempDir dir;
  const Bytes bin = Chunk1();
  auto base = LoadBytes(dir, test::MakeContainer(kEctfMagic, kConfig, &bin));
  ASSERT_EQ(base->result, 0u);
  // Index 0 holds the normal-image entries and index 1 the shape entries. The section number and
  // the list loop in the callback use the same order.
  const std::vector<std::string> baseEntries[2] = {DescribeEntries(base->loader, false),
                                                   DescribeEntries(base->loader, true)};
  ASSERT_EQ(baseEntries[0].size(), 11u);
  ASSERT_EQ(baseEntries[1].size(), 2u);
  // Counted so that the test cannot pass without having checked anything, for instance if no
  // mutations were produced.
  size_t loads = 0, entryChecks = 0;
  test::ForEachMutation(kConfig, [&](const std::vector<std::string>& path, const std::string& text) {
    SCOPED_TRACE(::testing::PrintToString(path));
    auto e = LoadBytes(dir, test::MakeContainer(kEctfMagic, text, &bin));
    // Inside the lambda a failed ASSERT leaves only this call, so the remaining mutations still
    // run.
    ASSERT_EQ(e->result, 0u);
    ++loads;
    // A path step carries a one-letter prefix, "m" before a member name. Any other top-level
    // member, such as "other", gives -1, and then both lists must equal the baseline.
    const int section = path[0] == "mnormalImageConfig" ? 0 : path[0] == "mshapeConfig" ? 1 : -1;
    for (size_t list = 0; list < 2; ++list) {
      const std::vector<std::string> entries = DescribeEntries(e->loader, list == 1);
      if (static_cast<int>(list) != section) {
        EXPECT_EQ(entries, baseEntries[list]);
        continue;
      }
      if (path.size() < 2) continue;  // the whole list replaced
      // Even an entry replaced as a whole keeps its slot, so the sizes must match before entries
      // are compared by index.
      ASSERT_EQ(entries.size(), baseEntries[list].size());
      // Drops the prefix letter of the second step and reads the rest as the index of the entry
      // that was changed. That entry is left out of the comparison, because it may or may not read
      // differently.
      const size_t mutated = std::stoul(path[1].substr(1));
      for (size_t k = 0; k < entries.size(); ++k) {
        if (k != mutated) {
          EXPECT_EQ(entries[k], baseEntries[list][k]) << k;
        }
      }
      ++entryChecks;
    }
  });
  EXPECT_GT(loads, 500u);
  EXPECT_GT(entryChecks, 400u);
  // A normal scale that is not a number leaves the default of 1.
  std::string text = kConfig;
  const std::string scale = "\"normalScale\": 0.5";
  // Puts quotes around the number in entry 0, which makes it a string.
  text.replace(text.find(scale), scale.size(), "\"normalScale\": \"0.5\"");
  auto e = LoadBytes(dir, test::MakeContainer(kEctfMagic, text, &bin));
  ASSERT_EQ(e->result, 0u);
  ASSERT_FALSE(e->loader.normalImageConfigs.empty());
  EXPECT_EQ(e->loader.normalImageConfigs[0].normalScale, 1.0f);
  EXPECT_EQ(base->loader.normalImageConfigs[0].normalScale, 0.5f);
}

TEST(Ectf, AFailedReloadClearsTheEarlierConfigurations) {
  test::TempDir dir;
  const Bytes bin = Chunk1();
  test::WriteBytes(dir.File("good"), test::MakeContainer(kEctfMagic, kConfig, &bin));
  // The container around the lone bracket is well formed, so this load gets as far as the JSON
  // before it fails.
  test::WriteBytes(dir.File("bad"), test::MakeContainer(kEctfMagic, "[", &bin));
  ECTFLoader loader;
  ASSERT_EQ(loader.LoadFromFile(dir.File("good")), 0u);
  EXPECT_FALSE(loader.normalImageConfigs.empty());
  // The same loader is used again on purpose: the entries of the good file must be gone after the
  // failure, not left beside an error code.
  EXPECT_EQ(loader.LoadFromFile(dir.File("bad")), kErrEctfDocument);
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_TRUE(loader.normalImageConfigs.empty());
  EXPECT_TRUE(loader.shapeConfigs.empty());
}

}  // namespace
}  // namespace brx

namespace brx {
namespace {

// The fuzz seeds stay valid inputs, so fuzzing starts from whole models.
TEST(FuzzSeeds, LoadCompletely) {
  const std::string dir = std::string(BRX_TESTDATA_DIR) + "/importer/";
  for (const char* name : {"rich.gltf", "rich.glb", "rich.glb.z"}) {
    SCOPED_TRACE(name);
    test::Loaded l = test::LoadFile(dir + name);
    ASSERT_EQ(l.result, 0u);
    EXPECT_TRUE(std::dynamic_pointer_cast<SkeletalMeshComponent>(l.loader->GetNodesByName()["body"]));
    EXPECT_EQ(l.animations.size(), 1u);
  }
  // The plain and the wrapped file are held to the same expectations.
  for (const char* name : {"config.ectf", "config.ectf.z"}) {
    SCOPED_TRACE(name);
    ECTFLoader loader;
    ASSERT_EQ(loader.LoadFromFile(dir + name), 0u);
    ASSERT_EQ(loader.normalImageConfigs.size(), 1u);
    EXPECT_EQ(loader.normalImageConfigs[0].valid, 1);
    EXPECT_TRUE(loader.normalImageConfigs[0].normalImage);
    EXPECT_EQ(loader.shapeConfigs.size(), 1u);
  }
}

}  // namespace
}  // namespace brx
