#pragma once

namespace brx::shaderlib {

// GLSL 4.50 bodies of the built-in shaders. Each permutation's text is the
// version line, the stage pragma, one #define per predefine and per derived
// slot or location, and then one of these bodies (see shader_library.cpp).
// Resources are declared through the platform layer's BRX_BUFFER /
// BRX_TEXTURE / BRX_SAMPLER macros so the binding numbers cannot disagree
// with the binding calls.
extern const char kPostProcessVS[];
extern const char kSprite2DVS[];
extern const char kSprite2DVFlipVS[];
extern const char kSprite2DNdcVS[];
extern const char kToneMappingPS[];
extern const char kColorReplacePS[];
extern const char kColorSpaceCvtColorPS[];
extern const char kColorSpaceCvtRgbaPS[];
extern const char kColorSpaceCvtAi420PS[];
extern const char kCopyPS[];
extern const char kRgbaToAi420CS[];
extern const char kMeshRenderingVS[];
extern const char kForwardRenderingCommonPS[];

}  // namespace brx::shaderlib
