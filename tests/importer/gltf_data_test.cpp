// Containers (file, zlib wrapper, GLB, JSON) and the data layer (buffers,
// views, accessors, data URIs) of the glTF loader, with hostile input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "engine/importer/gltf_container.h"
#include "engine/util/file.h"
#include "engine/util/file_resource.h"
#include "engine/util/rapidjson.h"
#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

using test::Bytes;
using test::Loaded;

// The text stops inside the first buffer object, right after its byteLength, so each user must
// close it: with "}]}" alone, or after adding a uri or more buffers. The 44 bytes are 6 for three
// 16-bit indices, 2 of padding so that the floats start at offset 8, and 36 for three VEC3
// positions.
const std::string kTriangle = [] {
  test::BinBuilder bin;
  bin.AddBytes(std::vector<uint16_t>{0, 1, 2});
  bin.AddBytes(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0});
  return std::string("{\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],") +
         "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":1},\"indices\":0}]}]," +
         "\"accessors\":[{\"bufferView\":0,\"componentType\":5123,\"count\":3,\"type\":\"SCALAR\"}," +
         "{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]}]," +
         "\"bufferViews\":[{\"buffer\":0,\"byteLength\":6},{\"buffer\":0,\"byteOffset\":8,\"byteLength\":36}]," +
         "\"buffers\":[{\"byteLength\":44";
}();

// The triangle with its buffer as GLB chunk 1 (no "uri").
std::string TriangleGlbJson() { return kTriangle + "}]}"; }
// The values and their order must agree with the views and accessors in kTriangle: indices at
// offset 0, positions at offset 8, 44 bytes in total.
Bytes TriangleBin() {
  test::BinBuilder bin;
  bin.AddBytes(std::vector<uint16_t>{0, 1, 2});
  bin.AddBytes(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0});
  return bin.bytes;
}
// Self-contained form: the same 44 bytes travel in a data URI, so no second file is needed. The
// bytes are put into a new builder only to use its DataUri.
std::string TriangleJson() {
  test::BinBuilder bin;
  bin.bytes = TriangleBin();
  return kTriangle + ",\"uri\":\"" + bin.DataUri() + "\"}]}";
}

// Besides the result code this needs a root, three vertices and three indices, because a load can
// return 0 and still have dropped the mesh data. PrimitiveOf runs before the result is looked at,
// so it is also called on loads that gave no triangle. The order of the tests guards each pointer
// before it is used.
bool HasTriangle(Loaded& l) {
  auto mesh = test::PrimitiveOf(l, 0);
  return l.result == 0 && l.root && mesh && test::ResourceVertexCount(*mesh) == 3 && mesh->GetIndicesResource() &&
         mesh->GetIndicesResource()->indexCount == 3;
}

TEST(GltfFile, UnreadablePathsFailWithTheReadCode) {
  test::TempDir dir;
  // A FIFO with no writer blocks a plain open for reading, so a loader that opened it that way
  // would hang here instead of failing.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // The directory and the FIFO exist, so a check for existence alone would let them through. All
  // four paths must end in the same read error and leave no root.
  for (const std::string& path : {dir.File("missing.gltf"), dir.path(), dir.File("fifo"), std::string()}) {
    SCOPED_TRACE(path);
    Loaded l = test::LoadFile(path);
    EXPECT_EQ(l.result, kErrGltfReadFile);
    EXPECT_FALSE(l.root);
  }
}

TEST(GltfFile, PlainGlbAndWrappedFormsLoad) {
  test::TempDir dir;
  const Bytes bin = TriangleBin();
  const Bytes glb = test::MakeGlb(TriangleGlbJson(), &bin);
  const std::string text = TriangleJson();
  // A UTF-8 byte order mark in front of the JSON, which the loader has to step over before
  // parsing.
  const std::string bom = "\xEF\xBB\xBF" + text;
  // The names carry no extension, so the loader can tell the five forms apart only by their
  // content. Both wrapped forms must be inflated first and then examined again, as the inside may
  // be GLB or JSON.
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"plain", Bytes(text.begin(), text.end())}, {"bom", Bytes(bom.begin(), bom.end())}, {"glb", glb},
      {"wrapped-glb", test::Wrap(glb)},           {"wrapped-json", test::Wrap(text)},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    test::WriteBytes(dir.File(name), bytes);
    Loaded l = test::LoadFile(dir.File(name));
    EXPECT_TRUE(HasTriangle(l));
    EXPECT_EQ(l.root->GetName(), dir.File(name));
  }
}

TEST(GltfFile, ZlibWrapperSizesAreChecked) {
  test::TempDir dir;
  const std::string text = TriangleJson();
  Bytes corrupt = test::Wrap(text);
  // Flips all bits of one byte and leaves the declared size as it was, so this case differs from a
  // good file only in damaged data.
  corrupt[12] ^= 0xFF;
  // Five bytes cannot hold a compressed model, yet the expected code is the inflate error and not
  // the document error: this start is already taken for a wrapper, not for JSON text.
  Bytes shortWrap = {0xFF, 0xFF, 0xFF, 0xFF, 0x10};
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t expected;
  };
  // The second argument of Wrap is the size the wrapper declares for the inflated data. One byte
  // less than the text leaves no room for its last byte and fails. A hundred bytes more still
  // loads, so the declared size acts as a bound and not as an exact length, but 2^28 for this
  // short text is refused. 2^31-1 and 2^31 lie on either side of the largest signed 32-bit value.
  const std::vector<Case> cases = {
      {"declared 2^31", test::Wrap(text, 0x80000000ll), kErrGltfInflate},
      {"declared 2^31-1", test::Wrap(text, 0x7FFFFFFFll), kErrGltfInflate},
      {"declared 0", test::Wrap(text, 0), kErrGltfInflate},
      {"declared one byte short", test::Wrap(text, std::ssize(text) - 1), kErrGltfInflate},
      {"declared far beyond the stream", test::Wrap(text, 1 << 28), kErrGltfInflate},
      {"corrupt stream", corrupt, kErrGltfInflate},
      {"wrapper of 5 bytes", shortWrap, kErrGltfInflate},
      {"declared a little more", test::Wrap(text, std::ssize(text) + 100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(dir.File("m"), c.bytes);
    Loaded l = test::LoadFile(dir.File("m"));
    EXPECT_EQ(l.result, c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(HasTriangle(l));
    }
  }
}

TEST(GltfFile, TruncatedGlbNeverReadsPastItsData) {
  test::TempDir dir;
  const Bytes bin = TriangleBin();
  const std::string json = TriangleGlbJson();
  const Bytes glb = test::MakeGlb(json, &bin);
  // The JSON follows 12 bytes of file header and 8 bytes of chunk header, so chunk 1 starts at 20
  // plus the JSON length. The value only appears in the failure message.
  const size_t chunk1 = 20 + json.size();
  // The loop covers every prefix from the empty file to one byte short of the whole, so cuts fall
  // inside the file header, both chunk headers and both chunk bodies.
  for (size_t cut = 0; cut < glb.size(); ++cut) {
    SCOPED_TRACE(cut);
    test::WriteBytes(dir.File("m.glb"), Bytes(glb.data(), glb.data() + cut));
    Loaded l = test::LoadFile(dir.File("m.glb"));
    if (cut < 4) {
      // Too short to carry the magic: parsed as (broken) JSON text.
      EXPECT_EQ(l.result, kErrGltfDocument);
    } else {
      // Every cut leaves the total length announcing bytes that are missing.
      EXPECT_EQ(l.result, kErrGltfDocument) << "chunk 1 header at " << chunk1;
    }
    // A refused container must not leave a header behind, or later code could take its lengths for
    // valid ones.
    EXPECT_FALSE(l.loader->GetGLBHeader());
  }
}

TEST(GltfFile, LyingGlbLengths) {
  test::TempDir dir;
  const Bytes bin = TriangleBin();
  const std::string json = TriangleGlbJson();
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t expected;
    // Compared only when the expected code is 0, where it separates a load that kept the mesh data
    // from one that succeeded without it.
    bool triangle;
  };
  Bytes longChunk0 = test::MakeGlb(json, &bin);
  // Bytes 12 to 15 hold the little-endian length of chunk 0. Setting the lower two to 0xFF makes
  // it at least 65535, more than this whole file.
  longChunk0[12] = 0xFF;
  longChunk0[13] = 0xFF;
  Bytes hugeChunk0 = test::MakeGlb(json, &bin);
  // With a length of 2^32-1, a 32-bit sum of 20 + length would wrap to 19 and seem to fit, so the
  // bounds check has to hold without wrapping.
  for (size_t i = 12; i < 16; ++i) hugeChunk0[i] = 0xFF;
  // 43 bytes where the JSON declares 44. The container itself is consistent, so the load succeeds
  // and only buffer 0 is refused.
  Bytes shortBin(bin.begin(), bin.end() - 1);
  // A chunk length that runs past the data fails the whole load, while a total length that is too
  // large does not: 2^20 loads because both chunks still lie within the file. A total that ends
  // after chunk 0 hides chunk 1 even though its bytes are there.
  const std::vector<Case> cases = {
      {"chunk 0 past the end", longChunk0, kErrGltfDocument, false},
      {"chunk 0 of 2^32-1", hugeChunk0, kErrGltfDocument, false},
      {"chunk 1 past the end", test::MakeContainer(kGlbMagic, json, &bin, -1, 0xFFFFFFF0ll), kErrGltfDocument, false},
      // Total length 20 + J: no chunk 1, so buffer 0 has no bytes.
      {"no chunk 1 announced", test::MakeContainer(kGlbMagic, json, &bin, 20 + std::ssize(json)), 0, false},
      {"total longer than the data", test::MakeContainer(kGlbMagic, json, &bin, 1 << 20), 0, true},
      {"chunk 1 shorter than the buffer", test::MakeGlb(json, &shortBin), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(dir.File("m.glb"), c.bytes);
    Loaded l = test::LoadFile(dir.File("m.glb"));
    EXPECT_EQ(l.result, c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(HasTriangle(l), c.triangle);
      if (!c.triangle) {
        // A GLB buffer without enough bytes leaves the result at 0, unlike a missing external
        // buffer file, which fails the load. Callers notice it only through the empty buffer and
        // mesh.
        EXPECT_FALSE(l.loader->LoadBuffer(0));
        // The primitive stays, without streams or indices.
        auto mesh = test::PrimitiveOf(l, 0);
        ASSERT_TRUE(mesh);
        EXPECT_TRUE(mesh->GetVertexAttributeResource().streams.empty());
        EXPECT_FALSE(mesh->GetIndicesResource());
      }
    }
  }
}

TEST(GltfJson, DocumentLargerThan64MiBIsRefused) {
  test::TempDir dir;
  std::string text = R"({"asset": {"version": "2.0"}})";
  // Spaces after the object are valid JSON, so padding changes the size and nothing else. Exactly
  // 67108864 bytes must pass, and the one space added below must tip it over.
  text.resize(uint64_t{64} << 20, ' ');
  EXPECT_EQ(test::LoadText(dir, text).result, 0u);
  text += ' ';
  EXPECT_EQ(test::LoadText(dir, text).result, kErrFileTooLarge);
  // The same over-long text inside a GLB has to give the size error too, so packing it in a
  // container is no way around the limit.
  const Bytes glb = test::MakeGlb(text, nullptr);
  test::WriteBytes(dir.File("big.glb"), glb);
  EXPECT_EQ(test::LoadFile(dir.File("big.glb")).result, kErrFileTooLarge);
}

TEST(GltfJson, DocumentsThatAreNotObjects) {
  test::TempDir dir;
  // A parser that calls itself once per level could run out of stack at a depth of 100000. This
  // text is well formed and is refused because its root is an array.
  std::string deepArrays(100000, '[');
  deepArrays += std::string(100000, ']');
  std::string deepMember = "{\"extras\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deepOpen = "{\"a\":" + std::string(100000, '{');
  // Only a single complete object counts as a document: other root types, unfinished text and a
  // second value after the first all give the same code.
  for (const std::string& text : {std::string("[]"), std::string("42"), std::string("{\"a\":"), std::string(""),
                                  std::string("garbage"), deepArrays, deepOpen, std::string("{} {}")}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(test::LoadText(dir, text).result, kErrGltfDocument);
  }
  // Deep nesting the loader never reads parses fine.
  Loaded deep = test::LoadText(dir, deepMember);
  // A document without a scene is no error: the code is 0 and the root stays null, so a caller has
  // to test both.
  EXPECT_EQ(deep.result, 0u);
  EXPECT_FALSE(deep.root);
  Loaded noScene = test::LoadText(dir, "{\"nodes\":[{}]}");
  EXPECT_EQ(noScene.result, 0u);
  EXPECT_FALSE(noScene.root);
  EXPECT_TRUE(noScene.animations.empty());
}

TEST(GltfJson, RootNameIsThePath) {
  test::TempDir dir;
  // The scene has a name of its own, which must not replace the path, and its empty node list must
  // still produce a root.
  Loaded l = test::LoadText(dir, "{\"scene\":0,\"scenes\":[{\"name\":\"Named\",\"nodes\":[]}]}");
  ASSERT_TRUE(l.root);
  EXPECT_EQ(l.root->GetName(), dir.File("model.gltf"));
}

TEST(GltfHelpers, DataUrisAndBase64) {
  // The second value is the offset at which the base64 text begins, which is the length of the
  // prefix: 5 for "data:", 24 for the media type and 8 for ";base64," make 37.
  EXPECT_EQ(DecodeDataUri("data:application/octet-stream;base64,AA").second, 37u);
  EXPECT_EQ(DecodeDataUri("data:application/gltf-buffer;base64,").second, 36u);
  EXPECT_TRUE(DecodeDataUri("data:image/png;base64,").first);
  EXPECT_TRUE(DecodeDataUri("data:image/jpeg;base64,").first);
  EXPECT_FALSE(DecodeDataUri("data:text/plain;base64,").first);
  // The prefix has to match from the first character, so a leading space is enough for a refusal.
  EXPECT_FALSE(DecodeDataUri(" data:image/png;base64,").first);
  // Starts as a non-null dummy, so the null check after the first failure proves that the function
  // itself cleared the pointer.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  // Four base64 characters without padding decode to 3 bytes. Asking for 2 or 0 is refused, and
  // only the exact size 3 succeeds.
  EXPECT_FALSE(DecodeBase64Exact("AAAA", 4, 2, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(DecodeBase64Exact("AAAA", 4, 0, &out));
  ASSERT_TRUE(DecodeBase64Exact("AAAA", 4, 3, &out));
  // On success the caller owns the decoded block and releases it with free.
  std::free(out);
}

TEST(GltfHelpers, AttributeSemantics) {
  // Each row holds the name, the semantic code and the set number, with code 0 for a name that is
  // not recognised. Matching is case-sensitive. The set is a single digit: "TEXCOORD_10" is
  // rejected as a whole, while the letter in "COLOR_a" keeps the semantic and gives set 0.
  const std::vector<std::tuple<std::string, uint8_t, uint32_t>> cases = {
      {"POSITION", 1, 0},    {"TEXCOORD_1", 2, 1}, {"JOINTS_0", 6, 0}, {"WEIGHTS_1", 5, 1}, {"COLOR_a", 4, 0},
      {"TEXCOORD_10", 0, 0}, {"_CUSTOM", 0, 0},    {"position", 0, 0}, {"TANGENT", 7, 0},   {"NORMAL", 3, 0},
  };
  for (const auto& [name, semantic, set] : cases) {
    SCOPED_TRACE(name);
    const auto parsed = ParseAttributeSemantic(name);
    EXPECT_EQ(parsed.first, semantic);
    // The set number has no meaning for an unrecognised name, so it is left unchecked there.
    if (semantic) {
      EXPECT_EQ(parsed.second, set);
    }
  }
}

TEST(GltfHelpers, UriPaths) {
  std::string out;
  // The decoded uri takes the place of the model's file name, so the model's directory stays in
  // front; %20 becomes a space, and below %41 becomes "A".
  EXPECT_TRUE(ResolveUriPath("/models/a/b.gltf", "my%20data.bin", out));
  EXPECT_EQ(out, "/models/a/my data.bin");
  EXPECT_TRUE(ResolveUriPath("/models/a/b.gltf", "tex/%41.png", out));
  EXPECT_EQ(out, "/models/a/tex/A.png");
  // A model path without a directory yields the bare file name, with no slash put before it.
  EXPECT_TRUE(ResolveUriPath("b.gltf", "x.bin", out));
  EXPECT_EQ(out, "x.bin");
  EXPECT_TRUE(ResolveUriPath("/m/b.gltf", "100%.bin", out));  // a lone % stays
  EXPECT_EQ(out, "/m/100%.bin");
  // The encoded "%2Fetc%2Fpasswd" is refused like its plain form, so the test for absolute paths
  // must see the decoded text. A decoded %00 would end the path early in C file calls, which would
  // then open "a" instead of the name that was checked.
  for (const char* refused : {"", "/etc/passwd", "%2Fetc%2Fpasswd", "file:///etc/passwd", "http://x/y.bin", "C:/x.bin",
                              "data:application/octet-stream;base64,AA", "a%00b"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(ResolveUriPath("/m/b.gltf", refused, out));
  }
}

// The view always asks for 4 bytes from offset 0, so with a 4-byte buffer it loads exactly when
// the buffer does.
std::string OneBufferModel(const std::string& buffer) {
  return "{\"buffers\":[" + buffer + "],\"bufferViews\":[{\"buffer\":0,\"byteLength\":4}]}";
}

TEST(GltfBuffers, DataUrisMustDecodeToTheirLength) {
  test::TempDir dir;
  const std::string four = test::Base64Encode({1, 2, 3, 4});
  // In padded base64 four and five bytes both take eight characters, so the length of the text
  // cannot tell them apart; the decoder has to count the bytes it really gets.
  const std::string five = test::Base64Encode({1, 2, 3, 4, 5});
  struct Case {
    std::string buffer;
    bool loads;
  };
  // A byteLength must be a JSON integer above zero: the string "4" and the real 4.0 are refused
  // even though the data beside them is right.
  const std::vector<Case> cases = {
      {"{\"byteLength\":4,\"uri\":\"data:application/octet-stream;base64," + four + "\"}", true},
      {"{\"byteLength\":4,\"uri\":\"data:image/png;base64," + four + "\"}", true},
      {"{\"byteLength\":4,\"uri\":\"data:application/octet-stream;base64," + five + "\"}", false},
      {"{\"byteLength\":0,\"uri\":\"data:application/octet-stream;base64,\"}", false},
      {"{\"byteLength\":4,\"uri\":\"data:text/plain;base64," + four + "\"}", false},
      {"{\"byteLength\":4}", false},  // no uri and no GLB chunk
      {"{\"byteLength\":\"4\",\"uri\":\"data:application/octet-stream;base64," + four + "\"}", false},
      {"{\"byteLength\":4.0,\"uri\":\"data:application/octet-stream;base64," + four + "\"}", false},
      {"{\"byteLength\":4,\"uri\":7}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer.substr(0, 60));
    Loaded l = test::LoadText(dir, OneBufferModel(c.buffer));
    // No scene refers to the buffer, so a bad one does not fail the load. It first shows when
    // LoadBuffer asks for it.
    ASSERT_EQ(l.result, 0u);
    auto buffer = l.loader->LoadBuffer(0);
    EXPECT_EQ(static_cast<bool>(buffer), c.loads);
    EXPECT_EQ(static_cast<bool>(l.loader->LoadBufferView(0)), c.loads);
    if (buffer) {
      EXPECT_EQ(buffer->data[3], 4);
    }
    // A failed buffer is not read again: the same (empty) entry comes back.
    EXPECT_EQ(l.loader->LoadBuffer(0), buffer);
  }
}

TEST(GltfBuffers, ExternalFilesNextToTheModel) {
  test::TempDir dir;
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  // Five bytes, so that declared lengths of 4, 5 and 6 test a shorter read, an exact one and one
  // beyond the end of the file.
  test::WriteBytes(dir.File("sub/my data.bin"), {9, 8, 7, 6, 5});
  ASSERT_EQ(mkdir(dir.File("folder.bin").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo.bin").c_str(), 0600), 0);
  // This file exists and lies under the model's directory, so the two absolute cases can be
  // refused only for the form of their uri.
  const std::string absolute = dir.File("sub/my data.bin");
  struct Case {
    std::string uri;
    uint32_t byteLength;
    bool loads;
  };
  // The space is accepted both as %20 and as it stands. The folder and the FIFO exist under their
  // names but are not regular files, and must come back empty without blocking.
  const std::vector<Case> cases = {
      {"sub/my%20data.bin", 5, true}, {"sub/my%20data.bin", 4, true}, {"sub/my%20data.bin", 6, false},
      {"sub/my data.bin", 5, true},   {absolute, 5, false},           {"file://" + absolute, 5, false},
      {"folder.bin", 1, false},       {"fifo.bin", 1, false},         {"missing.bin", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " " + std::to_string(c.byteLength));
    Loaded l = test::LoadText(
        dir, "{\"buffers\":[{\"byteLength\":" + std::to_string(c.byteLength) + ",\"uri\":\"" + c.uri + "\"}]}");
    ASSERT_EQ(l.result, 0u);
    auto buffer = l.loader->LoadBuffer(0);
    EXPECT_EQ(static_cast<bool>(buffer), c.loads);
    if (buffer) {
      EXPECT_EQ(buffer->data[0], 9);
      EXPECT_EQ(buffer->resource->size, c.byteLength);
      // No more of the file is read than the buffer declares.
      ASSERT_EQ(buffer->resource->dependencies.size(), 1u);
      // The buffer holds its file as its only dependency, which keeps the bytes behind its data
      // pointer alive.
      auto file = std::dynamic_pointer_cast<FileResource>(buffer->resource->dependencies[0]);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->bytes.size(), c.byteLength);
      EXPECT_EQ(buffer->path, dir.File("sub/my data.bin"));
    }
  }
}

// A buffer or image file that the scene or an animation needs and that
// cannot be read fails the load with a code naming its kind; a file that
// nothing uses is never opened.
TEST(GltfBuffers, MissingFilesTheModelNeedsFailTheLoad) {
  // Ends buffer 0 with a file name and adds buffer 1, which nothing in this text uses. The outer
  // object stays open so that materials can be appended. No case built on it writes extra.bin, so
  // the successful ones prove that an unused file is not needed.
  const std::string triangle = kTriangle + ",\"uri\":\"tri.bin\"},{\"byteLength\":4,\"uri\":\"extra.bin\"}]";
  // Builds the chain from material to texture to image, then patches the primitive to use material
  // 0. Without that patch the image would be unused and its absence would not matter.
  auto withMaterial = [&](const std::string& imageUri) {
    std::string text = triangle + ",\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}]," +
                       "\"textures\":[{\"source\":0}],\"images\":[{\"uri\":\"" + imageUri + "\"}]}";
    // This must match the text in kTriangle exactly: if find came back empty, replace would throw
    // out_of_range.
    const std::string from = "\"indices\":0}";
    text.replace(text.find(from), from.size(), "\"indices\":0,\"material\":0}");
    return text;
  };
  // A clip whose key times lie in buffer 1 ("extra.bin", 4 bytes).
  const std::string animated =
      "{\"scene\":0,\"scenes\":[{\"nodes\":[0,1]}],\"nodes\":[{\"mesh\":0},{\"name\":\"n\"}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":1},\"indices\":0}]}],"
      "\"accessors\":[{\"bufferView\":0,\"componentType\":5123,\"count\":3,\"type\":\"SCALAR\"},"
      "{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]},"
      "{\"bufferView\":2,\"componentType\":5126,\"count\":1,\"type\":\"SCALAR\"}],"
      "\"bufferViews\":[{\"buffer\":0,\"byteLength\":6},{\"buffer\":0,\"byteOffset\":8,\"byteLength\":36},"
      "{\"buffer\":1,\"byteLength\":4}],"
      "\"buffers\":[{\"byteLength\":44,\"uri\":\"tri.bin\"},{\"byteLength\":4,\"uri\":\"extra.bin\"}],"
      "\"animations\":[{\"samplers\":[{\"input\":2,\"output\":2}],"
      "\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"translation\"}}]}]}";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> files;
    uint32_t expected;
  };
  // With both files missing the buffer code wins over the image code. In the animated model,
  // accessor 2 serves as both input and output of the sampler, so the clip depends on extra.bin
  // alone and the mesh on tri.bin alone.
  const Case cases[] = {
      {"buffer present", triangle + "}", {"tri.bin"}, 0},
      {"buffer missing", triangle + "}", {}, kErrGltfBufferFile},
      {"image present", withMaterial("t.png"), {"tri.bin", "t.png"}, 0},
      {"image missing", withMaterial("t.png"), {"tri.bin"}, kErrGltfImageFile},
      {"image and buffer missing", withMaterial("t.png"), {}, kErrGltfBufferFile},
      {"animation buffer present", animated, {"tri.bin", "extra.bin"}, 0},
      {"animation buffer missing", animated, {"tri.bin"}, kErrGltfBufferFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a file written for an earlier one cannot stand in for
    // one that should be missing.
    test::TempDir dir;
    for (const std::string& f : c.files) {
      // The four zero bytes for extra.bin form one float, a single key at time 0.
      test::WriteBytes(dir.File(f), f == "t.png"       ? test::SeedImage("rgba8.png")
                                    : f == "extra.bin" ? Bytes(4, 0)
                                                       : TriangleBin());
    }
    Loaded l = test::LoadText(dir, c.text);
    EXPECT_EQ(l.result, c.expected);
    EXPECT_EQ(l.root != nullptr, c.expected == 0);
    if (c.expected == 0) {
      EXPECT_TRUE(HasTriangle(l));
    }
  }
}

TEST(GltfBuffers, ViewsAndAccessorsStayInsideTheirData) {
  test::TempDir dir;
  // Sixteen bytes hold exactly four floats, the limit that the cases below reach or cross.
  const std::string buffer = "\"buffers\":[{\"byteLength\":16,\"uri\":\"data:application/octet-stream;base64," +
                             test::Base64Encode(Bytes(16, 1)) + "\"}]";
  struct Case {
    std::string views;
    std::string accessor;
    // The view and the accessor are judged separately: a valid view can carry an unreadable
    // accessor, but no accessor is readable through a refused view.
    bool view;
    bool readable;
  };
  // Five floats need 20 bytes of 16. A view at 8 with length 12 ends at 20, and 4294967295 + 2
  // would wrap to 1 in 32 bits. With stride 12, two scalars end at 12 + 4 = 16 and just fit, while
  // two VEC2 from offset 4 end at 4 + 12 + 8 = 24. The largest count times stride 252 needs more
  // than 32 bits.
  const std::vector<Case> cases = {
      {"{\"buffer\":0,\"byteLength\":16}", "\"componentType\":5126,\"count\":4,\"type\":\"SCALAR\"", true, true},
      {"{\"buffer\":0,\"byteLength\":16}", "\"componentType\":5126,\"count\":5,\"type\":\"SCALAR\"", true, false},
      {"{\"buffer\":0,\"byteOffset\":4,\"byteLength\":12}", "\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"",
       true, true},
      {"{\"buffer\":0,\"byteOffset\":8,\"byteLength\":12}", "\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"",
       false, false},
      {"{\"buffer\":0,\"byteOffset\":4294967295,\"byteLength\":2}",
       "\"componentType\":5126,\"count\":1,\"type\":\"SCALAR\"", false, false},
      // Strided: offset + (count - 1) * stride + element size must fit.
      {"{\"buffer\":0,\"byteLength\":16,\"byteStride\":12}", "\"componentType\":5126,\"count\":2,\"type\":\"VEC\"",
       true, false},
      {"{\"buffer\":0,\"byteLength\":16,\"byteStride\":12}", "\"componentType\":5126,\"count\":2,\"type\":\"SCALAR\"",
       true, true},
      {"{\"buffer\":0,\"byteLength\":16,\"byteStride\":12}",
       "\"byteOffset\":4,\"componentType\":5126,\"count\":2,\"type\":\"VEC2\"", true, false},
      {"{\"buffer\":0,\"byteLength\":16,\"byteStride\":252}",
       "\"componentType\":5126,\"count\":4294967295,\"type\":\"SCALAR\"", true, false},
      {"{\"buffer\":0,\"byteLength\":16}", "\"componentType\":5127,\"count\":1,\"type\":\"SCALAR\"", true, false},
      {"{\"buffer\":0,\"byteLength\":16}", "\"componentType\":5126,\"count\":0,\"type\":\"SCALAR\"", true, false},
      {"{\"buffer\":0,\"byteLength\":16}", "\"componentType\":5126,\"count\":1,\"type\":\"MAT5\"", true, false},
      {"{\"buffer\":1,\"byteLength\":16}", "\"componentType\":5126,\"count\":1,\"type\":\"SCALAR\"", false, false},
      {"{\"buffer\":0}", "\"componentType\":5126,\"count\":1,\"type\":\"SCALAR\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.views + " " + c.accessor);
    Loaded l = test::LoadText(dir, "{" + buffer + ",\"bufferViews\":[" + c.views +
                                       "],\"accessors\":[{\"bufferView\":0," + c.accessor + "}]}");
    ASSERT_EQ(l.result, 0u);
    EXPECT_EQ(static_cast<bool>(l.loader->LoadBufferView(0)), c.view);
    glTF2_Loader::AccessorData data;
    EXPECT_EQ(l.loader->ReadAccessor(0, data), c.readable);
  }
}

TEST(GltfBuffers, AccessorTypesAndMembers) {
  test::TempDir dir;
  Loaded l = test::LoadText(
      dir,
      "{\"accessors\":[{\"componentType\":5126,\"count\":2,\"type\":\"MAT5\",\"min\":[1,2],\"max\":[3,\"x\"]},"
      "{\"componentType\":5126,\"count\":2,\"type\":\"vec3\"},{\"componentType\":5126,\"count\":2,\"type\":\"MAT4\","
      "\"name\":\"n\"},{\"componentType\":5126,\"type\":\"MAT4\"},{\"componentType\":5126,\"count\":2.0,\"type\":"
      "\"VEC2\"}]}");
  auto a0 = l.loader->LoadAccessor(0);
  ASSERT_TRUE(a0);
  // An unknown type name does not refuse the accessor: it loads with type 0 and a component count
  // of 0. The lower-case "vec3" below ends the same way.
  EXPECT_EQ(a0->type, 0u);
  EXPECT_EQ(ComponentCountOfType(a0->type), 0u);
  EXPECT_EQ(a0->min, (std::vector<float>{1, 2}));
  // One string among the numbers discards the whole array, so no half-filled bounds remain.
  EXPECT_TRUE(a0->max.empty());
  ASSERT_TRUE(l.loader->LoadAccessor(1));
  EXPECT_EQ(l.loader->LoadAccessor(1)->type, 0u);
  ASSERT_TRUE(l.loader->LoadAccessor(2));
  EXPECT_EQ(l.loader->LoadAccessor(2)->type, 7u);
  EXPECT_EQ(l.loader->LoadAccessor(2)->name, "n");
  // A missing bufferView is stored as kNoIndex and not as 0, which would point at a real view. The
  // accessor loads, but reading it fails.
  EXPECT_EQ(l.loader->LoadAccessor(2)->bufferView, kNoIndex);
  EXPECT_FALSE(l.loader->LoadAccessor(3));  // no count
  EXPECT_FALSE(l.loader->LoadAccessor(4));  // a real is not an integer
  // The document has five accessors, 0 to 4, so this is the first index past the end.
  EXPECT_FALSE(l.loader->LoadAccessor(5));
  glTF2_Loader::AccessorData data;
  EXPECT_FALSE(l.loader->ReadAccessor(2, data));  // no view
}

TEST(GltfBuffers, TwoViewsShareOneBufferReadOnce) {
  test::TempDir dir;
  test::WriteBytes(dir.File("b.bin"), Bytes(8, 3));
  Loaded l = test::LoadText(dir,
                            "{\"buffers\":[{\"byteLength\":8,\"uri\":\"b.bin\"}],\"bufferViews\":[{\"buffer\":0,"
                            "\"byteLength\":4},{\"buffer\":0,\"byteOffset\":4,\"byteLength\":4}]}");
  auto v0 = l.loader->LoadBufferView(0);
  auto v1 = l.loader->LoadBufferView(1);
  ASSERT_TRUE(v0 && v1);
  // The views start at offsets 0 and 4 of the same block, so their pointers differ by exactly 4
  // only if the buffer was read once and shared.
  EXPECT_EQ(v0->data + 4, v1->data);
  EXPECT_EQ(v0->resource->dependencies[0], v1->resource->dependencies[0]);
  // Asking again returns the same object, not a second view with equal content.
  EXPECT_EQ(l.loader->LoadBufferView(0), v0);
}

// Lines of a model description without the animations, or with the
// materials cut from the mesh lines.
std::string WithoutAnimations(const std::string& description) {
  std::istringstream in(description);
  std::string line, out;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so a line that mentions an
    // animation further on is kept.
    if (line.rfind("animation", 0) != 0) out += line + "\n";
  }
  return out;
}

// On a line without a material, find returns npos and substr then keeps the whole line, so only
// mesh lines with a material get shorter.
std::string WithoutMaterials(const std::string& description) {
  std::istringstream in(description);
  std::string line, out;
  while (std::getline(in, line)) out += line.substr(0, line.find(" material '")) + "\n";
  return out;
}

// Every member the loader reads, replaced by a value of each other JSON
// type, and every integer by an index far out of range: the load still
// succeeds, the object holding it is refused or the member ignored, and
// nothing reads garbage (the sanitizers watch). What the other sections
// give is unchanged, and a factor of the wrong type keeps its default.
TEST(GltfJson, WrongTypesAndOutOfRangeIndicesForEveryMember) {
  test::TempDir dir;
  // The description of the unchanged model, against which each altered load is compared.
  std::string base;
  {
    Loaded l = test::LoadText(dir, test::RichModel(), "base.gltf");
    ASSERT_EQ(l.result, 0u);
    base = test::Describe(l);
  }
  using Read = std::function<float(Loaded&)>;
  auto material = [](Loaded& l) { return test::PrimitiveOf(l, 0)->GetSourceMaterial(); };
  struct Leaf {
    // Each step starts with a letter for its kind: "m" for an object member and "e" for an array
    // element, so "mior" is the member "ior" and "e0" is element 0.
    std::vector<std::string> path;
    Read read;
    float fallback;  // what a value of another type leaves
  };
  const std::vector<Leaf> leaves = {
      {{"mmaterials", "e0", "mpbrMetallicRoughness", "mmetallicFactor"},
       [&](Loaded& l) { return material(l)->metallicFactor; },
       1.0f},
      {{"mmaterials", "e0", "mpbrMetallicRoughness", "mroughnessFactor"},
       [&](Loaded& l) { return material(l)->roughnessFactor; },
       1.0f},
      {{"mmaterials", "e0", "malphaCutoff"}, [&](Loaded& l) { return material(l)->alphaCutoff; }, 0.5f},
      {{"mmaterials", "e0", "mnormalTexture", "mscale"}, [&](Loaded& l) { return material(l)->normalScale; }, 1.0f},
      {{"mmaterials", "e0", "mextensions", "mKHR_materials_ior", "mior"},
       [&](Loaded& l) { return material(l)->ior; },
       1.5f},
      {{"mmaterials", "e0", "mextensions", "mKHR_materials_clearcoat", "mclearcoatFactor"},
       [&](Loaded& l) { return material(l)->clearcoatFactor; },
       1.0f},
      {{"mmeshes", "e0", "mweights", "e0"},
       [](Loaded& l) { return test::PrimitiveOf(l, 0)->GetMorphTargetResource().weights.at(0); },
       0.0f},
  };
  size_t loads = 0, leafChecks = 0;
  test::ForEachMutation(test::RichModel(), [&](const std::vector<std::string>& path, const std::string& text) {
    // Replacing the buffer object itself would take away the data that the other sections are
    // compared on. Deeper paths such as its byteLength are still altered.
    if (path.size() == 2 && path[0] == "mbuffers") return;  // keeps the data reachable
    SCOPED_TRACE(::testing::PrintToString(path) + " " + text.substr(0, 120));
    test::WriteText(dir.File("m.gltf"), text);
    Loaded l = test::LoadFile(dir.File("m.gltf"));
    ++loads;
    // A uri turned into a file name names a file that is not there.
    if (path.back() == "muri" && l.result != 0) {
      EXPECT_TRUE(l.result == kErrGltfBufferFile || l.result == kErrGltfImageFile) << l.result;
      return;
    }
    // A fatal failure inside the lambda leaves only this call, so the remaining mutations still
    // run.
    ASSERT_EQ(l.result, 0u);
    const std::string described = test::Describe(l);
    const std::string& section = path[0];
    // A change in one section may alter only its own part of the description. That part is cut
    // from both texts before they are compared, so any other difference is damage spreading to
    // another section.
    if (section == "manimations") {
      EXPECT_EQ(WithoutAnimations(described), WithoutAnimations(base));
    }
    if (section == "mmaterials" || section == "mtextures" || section == "mimages") {
      EXPECT_EQ(WithoutMaterials(described), WithoutMaterials(base));
    }
    if (section == "masset" || section == "mextensionsUsed") {
      EXPECT_EQ(described, base);
    }
    for (const Leaf& leaf : leaves) {
      if (path != leaf.path) continue;
      rapidjson::Document doc;
      // The altered text is parsed a second time to find out which value this mutation put at the
      // path. A number must arrive in the material or weight as it is, even an absurdly large one,
      // and any other type must leave the default.
      json::ParseObject(doc, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      const rapidjson::Value* value = test::WalkJson(doc, path);
      const float expected = value->IsNumber() ? static_cast<float>(value->GetDouble()) : leaf.fallback;
      EXPECT_EQ(leaf.read(l), expected);
      ++leafChecks;
    }
  });
  // Guards against a mutation helper that calls back rarely or never, in which case the checks
  // above would pass without testing anything.
  EXPECT_GT(loads, 1000u);
  // Seven mutations for each of the seven leaves make 49. A misspelt path would match nothing and
  // lower the count, and a change to the set of replacement values means this factor has to change
  // too.
  EXPECT_EQ(leafChecks, 7u * leaves.size());
}

// Fixes what the unchanged model must contain. The mutation test compares only against its own
// baseline and would not notice if the model had lost a part before any change.
TEST(GltfJson, RichModelLoadsWhole) {
  test::TempDir dir;
  Loaded l = test::LoadText(dir, test::RichModel());
  ASSERT_EQ(l.result, 0u);
  auto body = std::dynamic_pointer_cast<SkeletalMeshComponent>(l.loader->GetNodesByName()["body"]);
  // Catches both a missing node and one that was built as some other component type.
  ASSERT_TRUE(body);
  EXPECT_EQ(body->GetJoints().size(), 2u);
  auto mesh = body->GetMesh(0);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->GetVertexAttributeResource().streams.size(), 6u);
  EXPECT_EQ(mesh->GetMorphTargetResource().targetNames, (std::vector<std::string>{"smile"}));
  // This weight and the ior of 1.45 below differ from their fallbacks of 0 and 1.5, so they prove
  // that the values came from the document.
  EXPECT_FLOAT_EQ(mesh->GetMorphTargetResource().weights[0], 0.25f);
  auto m = mesh->GetSourceMaterial();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->images[MaterialResource::kBaseColor]);
  EXPECT_TRUE(m->images[MaterialResource::kNormal]);
  EXPECT_TRUE(m->images[MaterialResource::kMetallicRoughness]);
  EXPECT_NEAR(m->ior, 1.45f, 1e-6f);
  ASSERT_EQ(l.animations.size(), 1u);
  EXPECT_EQ(l.animations[0]->transformTracks.size(), 3u);
  EXPECT_EQ(l.animations[0]->morphTracks.size(), 1u);
}

}  // namespace
}  // namespace brx

namespace brx {
namespace {

TEST(GltfFile, ALoaderReusedForAnotherFileForgetsTheFirst) {
  test::TempDir dir;
  test::WriteText(dir.File("a.gltf"), TriangleJson());
  test::WriteText(dir.File("b.gltf"), "{\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"name\":\"only\"}]}");
  // One loader object serves both loads, so anything it caches by index could leak from the first
  // file into the second.
  glTF2_Loader loader(nullptr);
  std::shared_ptr<SceneComponent> root;
  std::vector<std::shared_ptr<AnimationComponent>> animations;
  ASSERT_EQ(loader.LoadSceneFromFile(dir.File("a.gltf"), root, animations), 0u);
  EXPECT_EQ(loader.GetMeshCache().size(), 1u);
  // The second root gets its own variable, so that the first model is still held when it is
  // examined at the end.
  std::shared_ptr<SceneComponent> second;
  ASSERT_EQ(loader.LoadSceneFromFile(dir.File("b.gltf"), second, animations), 0u);
  // The second file has neither meshes nor buffers, so a cached mesh or a buffer at index 0 could
  // only come from the first.
  EXPECT_TRUE(loader.GetMeshCache().empty());
  EXPECT_FALSE(loader.LoadBuffer(0));
  ASSERT_EQ(loader.GetNodesByName().size(), 1u);
  EXPECT_EQ(second->GetChild(0)->GetName(), "only");
  // The first model's objects stay usable on their own.
  EXPECT_EQ(test::ResourceVertexCount(*std::dynamic_pointer_cast<MeshComponent>(root->GetChild(0))->GetMesh(0)), 3u);
}

}  // namespace
}  // namespace brx
