#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/util/export.h"

// Error codes: (kind << 24) | (source-file index << 14) | line.
// Every failure site owns one fixed code, declared as a named constant next to
// the code that returns it, built with brx::MakeError from the kind, the
// source-file index below and the site's line number.

enum BRXErrorKind : uint32_t {
  BRX_ERR_UNKNOWN = 1,
  BRX_ERR_INVALID_ARG = 2,
  BRX_ERR_INVALID_INIT = 3,
  BRX_ERR_INVALID_INVOKE_FLOW = 4,
  BRX_ERR_INVALID_SHADER = 5,
  BRX_ERR_INVALID_MODEL_FILE = 6,
  BRX_ERR_INVALID_DATA = 7,
  BRX_ERR_NOT_SUPPORT = 8,
  BRX_ERR_NOT_IMPLEMENTED = 9,
  BRX_ERR_NO_MEM = 10,
  BRX_ERR_NO_DATA = 11,
  BRX_ERR_FILE_NOT_FOUND = 12,
  BRX_ERR_SYSTEM_ERROR = 13,
};

typedef void (*TraceCallback)(int level, const char* text);

extern "C" {
BRX_API uint32_t BRXGetErrorCode(uint32_t code);
// `buffer` must hold 1024 bytes.
BRX_API int BRXGetErrorString(uint32_t code, char* buffer);
BRX_API void SetTraceCallBack(TraceCallback sink);
}

namespace brx {

using ErrorKind = BRXErrorKind;

// Source-file indices of the error-code table. Indices name the file that
// raises a code; several entries of the table belong to back ends this engine
// does not have and keep their numbers.
namespace src {
inline constexpr uint32_t kWrapperAvatarSimpleRenderer = 1;
inline constexpr uint32_t kMetalShader = 13;
inline constexpr uint32_t kMetalRenderContext = 14;
inline constexpr uint32_t kMetalFramebuffer = 15;
inline constexpr uint32_t kMetalRenderState = 16;
inline constexpr uint32_t kMetalRenderBuffer = 17;
inline constexpr uint32_t kMetalMesh = 18;
inline constexpr uint32_t kMetalTexture = 19;
inline constexpr uint32_t kMetalProgram = 20;
inline constexpr uint32_t kComponentsEntity = 21;
inline constexpr uint32_t kEffectEffect = 27;
inline constexpr uint32_t kEffectSceneRenderer = 28;
inline constexpr uint32_t kEffectTechnique = 29;
inline constexpr uint32_t kEffectSprite2dRenderer = 30;
inline constexpr uint32_t kEffectForwardShadingRenderer = 31;
inline constexpr uint32_t kComponentsLightComponent = 32;
inline constexpr uint32_t kComponentsCameraComponent = 34;
inline constexpr uint32_t kComponentsImageComponent = 35;
inline constexpr uint32_t kComponentsMeshComponent = 36;
inline constexpr uint32_t kComponentsSceneComponent = 37;
inline constexpr uint32_t kRenderingRenderState = 38;
inline constexpr uint32_t kSceneManager = 39;
inline constexpr uint32_t kRenderingRenderContext = 40;
inline constexpr uint32_t kRenderingProgram = 41;
inline constexpr uint32_t kRenderingMesh = 42;
inline constexpr uint32_t kRenderingFramebuffer = 43;
inline constexpr uint32_t kRenderingShader = 44;
inline constexpr uint32_t kKernelContext = 45;
inline constexpr uint32_t kEffectColorSpaceConvert = 52;
inline constexpr uint32_t kEffectPostprocess = 53;
inline constexpr uint32_t kComponentsSkeletalMeshComponent = 55;
inline constexpr uint32_t kComponentsAnimationComponent = 56;
inline constexpr uint32_t kComponentsAnimationImpl = 57;
inline constexpr uint32_t kWrapperMetaSimpleRenderer = 66;
inline constexpr uint32_t kRenderingRenderContextHeader = 67;
inline constexpr uint32_t kMetalShaderParamAssignHelper = 73;
inline constexpr uint32_t kUtilFile = 74;
inline constexpr uint32_t kMetalShaderParamAssignHelperHeader = 76;
inline constexpr uint32_t kEffectParameter = 79;
inline constexpr uint32_t kUtilCompression = 80;
inline constexpr uint32_t kImporterGltf2Loader = 81;
inline constexpr uint32_t kResourceMgr = 82;
inline constexpr uint32_t kResourceMgrHeader = 84;
inline constexpr uint32_t kComponentsSpringSkeletonComponent = 90;
}  // namespace src

constexpr uint32_t MakeError(ErrorKind kind, uint32_t file_index, uint32_t line) {
  return (static_cast<uint32_t>(kind) << 24) | ((file_index & 0x3FFu) << 14) | (line & 0x3FFFu);
}

constexpr uint32_t ErrorKindOf(uint32_t code) { return code >> 24; }
constexpr uint32_t ErrorFileOf(uint32_t code) { return (code >> 14) & 0x3FFu; }
constexpr uint32_t ErrorLineOf(uint32_t code) { return code & 0x3FFFu; }

// Table lookups; entries that are empty give "".
const char* ErrorKindName(uint32_t kind);
const char* ErrorSourcePath(uint32_t file_index);

// Bounded printf: -400 null buffer or format, -403 size > 65536, -402 size 0,
// -406 text did not fit (buffer emptied), else the formatter's result.
int FormatBounded(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void DefaultTraceSink(int level, const char* text);
TraceCallback CurrentTraceSink();

}  // namespace brx
