/*
 * Covers the packing of error codes, their conversion to text, the bounded formatter and the
 * replaceable trace sink. A code carries its kind in the top 8 bits, a source file index in the
 * next 10 and a line number in the low 14. The text is built from those three parts, with a part
 * that has no name left empty. The trace sink is global to the process, so the test that replaces
 * it has to put the default back.
 */
#include "engine/util/error_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace brx {
namespace {

// For 0x0C128045 the kind is 12, the file index is 0x128045 >> 14 = 74 and the line is 0x45 = 69.
TEST(ErrorCode, PacksKindFileAndLine) {
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kUtilCompression, 13), 0x0214000Du);
  EXPECT_EQ(MakeError(BRX_ERR_FILE_NOT_FOUND, src::kUtilFile, 69), 0x0C128045u);
  EXPECT_EQ(BRXGetErrorCode(0x0214000D), 2u);
  EXPECT_EQ(BRXGetErrorCode(0), 0u);
}

// A source and its header may share a path, as the two render_context names do, so a path does not
// identify one index.
TEST(ErrorCode, NamedSourceIndicesMatchTablePaths) {
  struct Row {
    uint32_t index;
    const char* path;
  };
  const Row rows[] = {
      {src::kWrapperAvatarSimpleRenderer, "engine/wrapper/avatar_simple_renderer"},
      {src::kMetalRenderContext, "engine/rendering_metal/metal_render_context"},
      {src::kUtilFile, "engine/util/file"},
      {src::kUtilCompression, "engine/util/compression"},
      {src::kImporterGltf2Loader, "engine/importer/gltf2_loader"},
      {src::kRenderingRenderContext, "engine/rendering/render_context"},
      {src::kRenderingRenderContextHeader, "engine/rendering/render_context"},
      {src::kResourceMgrHeader, "engine/resource/resource_mgr"},
      {src::kComponentsSpringSkeletonComponent, "engine/components/spring_skeleton_component"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_STREQ(ErrorSourcePath(row.index), row.path);
  }
}

TEST(ErrorCode, TextOfEveryKindAndFileIndex) {
  char buffer[1024];
  struct Row {
    uint32_t code;
    const char* text;
  };
  // Kinds 200, 14 and 255 have no name and leave the text after the last colon empty; file indices
  // 47 and 1023 have no path. The line number is still printed.
  const Row rows[] = {
      {0x0214000D, "[engine/util/compression:13]:BRX_ERR_INVALID_ARG"},
      {0x0C128045, "[engine/util/file:69]:BRX_ERR_FILE_NOT_FOUND"},
      {0, "[:0]:"},
      {MakeError(BRX_ERR_UNKNOWN, 0, 0x3FFF), "[:16383]:BRX_ERR_UNKNOWN"},
      {(200u << 24) | (80u << 14) | 5, "[engine/util/compression:5]:"},
      {(14u << 24) | (47u << 14) | 1, "[:1]:"},
      {(255u << 24) | (1023u << 14) | 0x3FFF, "[:16383]:"},
      {MakeError(BRX_ERR_SYSTEM_ERROR, 189, 2), "[engine/effect/gi:2]:BRX_ERR_SYSTEM_ERROR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(BRXGetErrorString(row.code, buffer), static_cast<int>(std::strlen(row.text)));
    EXPECT_STREQ(buffer, row.text);
  }
  // Every code formats into the 1024-byte buffer.
  for (uint32_t kind = 0; kind < 256; ++kind) {
    // Visits every pair of kind and file index, 256 * 1024 in all, with the widest line number,
    // 16383.
    for (uint32_t file = 0; file < 1024; ++file) {
      const uint32_t code = (kind << 24) | (file << 14) | 0x3FFF;
      ASSERT_GT(BRXGetErrorString(code, buffer), 0) << code;
    }
  }
  EXPECT_EQ(BRXGetErrorString(1, nullptr), -400);
}

TEST(FormatBounded, Limits) {
  char buffer[16];
  EXPECT_EQ(FormatBounded(nullptr, 16, "x"), -400);
  EXPECT_EQ(FormatBounded(buffer, 16, nullptr), -400);
  EXPECT_EQ(FormatBounded(buffer, 65537, "x"), -403);
  EXPECT_EQ(FormatBounded(buffer, 0, "x"), -402);
  // Fifteen characters and the terminator just fill the 16 bytes. One more gives -406 and an empty
  // string rather than a cut one.
  EXPECT_EQ(FormatBounded(buffer, 16, "%s", "123456789012345"), 15);
  EXPECT_STREQ(buffer, "123456789012345");
  EXPECT_EQ(FormatBounded(buffer, 16, "%s", "1234567890123456"), -406);
  EXPECT_STREQ(buffer, "");
  std::string big(65536, 'x');
  // 65536 is the largest size accepted, as 65537 was refused above.
  EXPECT_EQ(FormatBounded(big.data(), 65536, "%s", "short"), 5);
}

std::string g_last_text;
int g_last_level = 0;
// The sink is a plain function pointer that cannot capture anything, so what it receives goes into
// globals. The text is copied and need not outlive the call.
void RecordingSink(int level, const char* text) {
  g_last_level = level;
  g_last_text = text;
}

TEST(TraceSink, SetterReplacesSinkAndDefaultPrints) {
  EXPECT_EQ(CurrentTraceSink(), &DefaultTraceSink);
  SetTraceCallBack(&RecordingSink);
  CurrentTraceSink()(2, "hello");
  EXPECT_EQ(g_last_level, 2);
  EXPECT_EQ(g_last_text, "hello");
  // Without this the recorder would stay installed for later tests in the same process.
  SetTraceCallBack(&DefaultTraceSink);
  testing::internal::CaptureStdout();
  DefaultTraceSink(1, "a");
  DefaultTraceSink(2, "b");
  DefaultTraceSink(3, "c");
  DefaultTraceSink(7, "d");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[BRX][ERROR] a\n[BRX][WARNING] b\n[BRX][INFO] c\n[BRX][UNKNOW] d\n");
}

}  // namespace
}  // namespace brx
