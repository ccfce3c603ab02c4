/*
 * Turns packed error codes into readable text and keeps the process-wide trace sink. A code is
 * split into kind, file index and line; the first two are looked up in constant tables, and the
 * pieces are joined by the same bounded formatter that the default sink uses for its lines. The C
 * functions at the end are thin wrappers over these helpers. The only mutable state is the atomic
 * sink pointer, which starts at the default sink and can be swapped from any thread.
 */
#include "engine/util/error_code.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace brx {
namespace {

// Indexed directly by the BRXErrorKind value, so the order must follow the enum. Slot 0 is empty
// because 0 means success.
constexpr const char* kKindNames[14] = {
    "",
    "BRX_ERR_UNKNOWN",
    "BRX_ERR_INVALID_ARG",
    "BRX_ERR_INVALID_INIT",
    "BRX_ERR_INVALID_INVOKE_FLOW",
    "BRX_ERR_INVALID_SHADER",
    "BRX_ERR_INVALID_MODEL_FILE",
    "BRX_ERR_INVALID_DATA",
    "BRX_ERR_NOT_SUPPORT",
    "BRX_ERR_NOT_IMPLEMENTED",
    "BRX_ERR_NO_MEM",
    "BRX_ERR_NO_DATA",
    "BRX_ERR_FILE_NOT_FOUND",
    "BRX_ERR_SYSTEM_ERROR",
};

struct SourceEntry {
  uint32_t index;
  const char* path;
};

// The non-empty entries of the 1024-entry source-file table.
constexpr SourceEntry kSourceEntries[] = {
    {1, "engine/wrapper/avatar_simple_renderer"},
    {2, "engine/rendering_d3d11/d3d11_shader"},
    {3, "engine/rendering_d3d11/d3d11_framebuffer"},
    {4, "engine/rendering_d3d11/d3d11_render_view"},
    {5, "engine/rendering_d3d11/d3d11_window"},
    {6, "engine/rendering_d3d11/d3d11_render_context"},
    {7, "engine/rendering_d3d11/d3d11_program"},
    {8, "engine/rendering_d3d11/d3d11_render_context_factory"},
    {9, "engine/rendering_d3d11/d3d11_render_state"},
    {10, "engine/rendering_d3d11/d3d11_render_buffer"},
    {11, "engine/rendering_d3d11/d3d11_mesh"},
    {12, "engine/rendering_d3d11/d3d11_texture"},
    {13, "engine/rendering_metal/metal_shader"},
    {14, "engine/rendering_metal/metal_render_context"},
    {15, "engine/rendering_metal/metal_framebuffer"},
    {16, "engine/rendering_metal/metal_render_state"},
    {17, "engine/rendering_metal/metal_render_buffer"},
    {18, "engine/rendering_metal/metal_mesh"},
    {19, "engine/rendering_metal/metal_texture"},
    {20, "engine/rendering_metal/metal_program"},
    {21, "engine/components/entity"},
    {22, "samples/androidsample/app/src/main/cpp/Rendering_A_Triangle"},
    {23, "engine/rendering_gles/gles_shader"},
    {24, "engine/rendering_gles/gles_render_view"},
    {25, "samples/androidsample/app/src/main/cpp/07.Lighting"},
    {26, "samples/06.Avatar_SimpleRenderer/06.Avatar_SimpleRenderer"},
    {27, "engine/effect/effect"},
    {28, "engine/effect/scene_renderer"},
    {29, "engine/effect/technique"},
    {30, "engine/effect/sprite2d_renderer"},
    {31, "engine/effect/forward_shading_renderer"},
    {32, "engine/components/light_component"},
    {33, "samples/08.PostProcess/08.PostProcess"},
    {34, "engine/components/camera_component"},
    {35, "engine/components/image_component"},
    {36, "engine/components/mesh_component"},
    {37, "engine/components/scene_component"},
    {38, "engine/rendering/render_state"},
    {39, "engine/scene_manager/scene_manager"},
    {40, "engine/rendering/render_context"},
    {41, "engine/rendering/program"},
    {42, "engine/rendering/mesh"},
    {43, "engine/rendering/framebuffer"},
    {44, "engine/rendering/shader"},
    {45, "engine/kernel/context"},
    {46, "samples/05.Assimp_Load_Mesh/05.Assimp_Load_Mesh"},
    {48, "samples/androidsample/app/src/main/cpp/06.Avatar_SimpleRenderer"},
    {52, "engine/effect/color_space_convert"},
    {53, "engine/effect/postprocess"},
    {54, "engine/rendering_gles/gles_framebuffer"},
    {55, "engine/components/skeletal_mesh_component"},
    {56, "engine/components/animation_component"},
    {57, "engine/components/animation_impl"},
    {58, "engine/rendering_gles/egl_core"},
    {59, "engine/rendering_gles/gles_mesh"},
    {60, "engine/rendering_gles/egl_surface"},
    {61, "engine/rendering_gles/gles_program"},
    {62, "engine/rendering_gles/gles_render_state"},
    {63, "engine/rendering_gles/gles_render_context"},
    {64, "engine/rendering_gles/gles_texture"},
    {65, "engine/rendering_gles/gles_render_buffer"},
    {66, "engine/wrapper/meta_simple_renderer"},
    {67, "engine/rendering/render_context"},
    {68, "engine/effect/ibl"},
    {69, "engine/rendering_d3d11/d3d11_shader_param_assign_helper"},
    {70, "engine/rendering_d3d11/d3d11_shader_param_assign_helper"},
    {71, "engine/rendering_gles/gles_surface"},
    {72, "samples/androidsample/app/src/main/cpp/05.Assimp_Load_Mesh"},
    {73, "engine/rendering_metal/metal_shader_param_assign_helper"},
    {74, "engine/util/file"},
    {75, "engine/components/skybox_component"},
    {76, "engine/rendering_metal/metal_shader_param_assign_helper"},
    {77, "samples/common/app_framework"},
    {78, "samples/10.Deferred_Shading/10.Deferred_Shading"},
    {79, "engine/effect/parameter"},
    {80, "engine/util/compression"},
    {81, "engine/importer/gltf2_loader"},
    {82, "engine/resource/resource_mgr"},
    {83, "engine/effect/taa"},
    {84, "engine/resource/resource_mgr"},
    {85, "samples/common/app_framework_windows"},
    {86, "samples/common/app_framework_linux"},
    {87, "engine/effect/deferred_shading_renderer"},
    {88, "engine/components/reflection_capture_component"},
    {89, "engine/effect/blur"},
    {90, "engine/components/spring_skeleton_component"},
    {91, "samples/07.Lighting/07.Lighting"},
    {99, "engine/components/shape_mesh_component"},
    {100, "engine/components/particle_component"},
    {120, "engine/wrapper/twod_wrapper"},
    {189, "engine/effect/gi"},
};

// Spreads the sparse entry list over all 1024 values a 10-bit file index can take, so a lookup is
// a plain array access.
struct SourceTable {
  const char* paths[1024];
  constexpr SourceTable() : paths{} {
    // Gaps such as index 47 must hold an empty string rather than null, because the paths are
    // later printed with %s.
    for (auto& p : paths) p = "";
    for (const auto& e : kSourceEntries) paths[e.index] = e.path;
  }
};

// Built during compilation, so an entry with an index of 1024 or more is a compile error, not a
// stray write.
constexpr SourceTable kSourceTable;

// Constant-initialized with a function address, so the default sink is in place before any dynamic
// initializer runs.
std::atomic<TraceCallback> g_sink{&DefaultTraceSink};

}  // namespace

const char* ErrorKindName(uint32_t kind) {
  // The kind is the top 8 bits of a code, so values 14 to 255 can arrive here from an arbitrary
  // code and give an empty name.
  return kind < sizeof(kKindNames) / sizeof(kKindNames[0]) ? kKindNames[kind] : "";
}

const char* ErrorSourcePath(uint32_t file_index) { return file_index < 1024 ? kSourceTable.paths[file_index] : ""; }

int FormatBounded(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || format == nullptr) return -400;
  // This cap also keeps the later cast of size to int in range.
  if (size > 0x10000) return -403;
  if (size == 0) return -402;
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(buffer, size, format, args);
  va_end(args);
  // vsnprintf returns the length the full text needs without its terminator, so a result equal to
  // size is already one byte too long. The comparison is signed so that a negative formatter error
  // is returned as it is instead of counting as too long.
  if (written < static_cast<int>(size)) return written;
  // A text that does not fit is dropped whole, so the caller never sees a truncated string.
  buffer[0] = '\0';
  return -406;
}

// Each format ends the line itself, and a null text prints as an empty message.
void DefaultTraceSink(int level, const char* text) {
  // The host owns standard output and its buffering; print and flush only.
  const char* format;
  switch (level) {
    case 1: format = "[BRX][ERROR] %s\n"; break;
    case 2: format = "[BRX][WARNING] %s\n"; break;
    case 3: format = "[BRX][INFO] %s\n"; break;
    default: format = "[BRX][UNKNOW] %s\n"; break;
  }
  // With the 13-character error prefix and the newline, a text of up to 885 characters fits: 13 +
  // 885 + 1 = 899, plus the terminator.
  char line[900];
  if (FormatBounded(line, sizeof(line), format, text != nullptr ? text : "") < 0) {
    // Too long for the line buffer: print it unbounded rather than lose it.
    std::fprintf(stdout, format, text != nullptr ? text : "");
  } else {
    // The line is already formatted, so it is written as plain text and a percent sign in it has
    // no effect.
    std::fputs(line, stdout);
  }
  std::fflush(stdout);
}

// The acquire load pairs with the release store in SetTraceCallBack: whatever a host wrote before
// installing its sink is visible to a thread that gets that pointer here. The result is a
// snapshot, so a replaced sink may still be called by a thread that loaded it earlier.
TraceCallback CurrentTraceSink() { return g_sink.load(std::memory_order_acquire); }

}  // namespace brx

extern "C" {

BRX_API uint32_t BRXGetErrorCode(uint32_t code) { return brx::ErrorKindOf(code); }

BRX_API int BRXGetErrorString(uint32_t code, char* buffer) {
  return brx::FormatBounded(buffer, 1024, "[%s:%d]:%s", brx::ErrorSourcePath(brx::ErrorFileOf(code)),
                            static_cast<int>(brx::ErrorLineOf(code)), brx::ErrorKindName(brx::ErrorKindOf(code)));
}

BRX_API void SetTraceCallBack(TraceCallback sink) { brx::g_sink.store(sink, std::memory_order_release); }
}
