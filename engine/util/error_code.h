#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/util/brx_error_code.h"

// Every failure site owns one fixed code, declared as a named constant next to
// the code that returns it and built with brx::MakeError from its kind, a
// source-file index below and a line number. The index and the line are part
// of the code's fixed value, not the place of the site: moving or editing the
// code that raises it leaves them as they are.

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
int FormatBounded(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

void DefaultTraceSink(int level, const char* text);
TraceCallback CurrentTraceSink();

}  // namespace brx
