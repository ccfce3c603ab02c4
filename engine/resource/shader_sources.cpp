#include "engine/resource/shader_sources.h"

namespace brx::shaderlib {

// Full-screen and sprite vertex shaders: the quad's corner (-1, 1) samples
// texture coordinate (0, 0). The full-screen pass and the NDC sprite take
// position only and derive the texture coordinate from it, so they share one
// text.
#define BRX_NDC_QUAD_VS                                                                          \
  "\n"                                                                                           \
  "layout(location = 0) in vec3 in_var_POSITION;\n"                                              \
  "layout(location = 0) out vec2 out_var_TEXCOORD0;\n"                                           \
  "void main() {\n"                                                                              \
  "  gl_Position = vec4(in_var_POSITION, 1.0);\n"                                                \
  "  out_var_TEXCOORD0 = vec2(in_var_POSITION.x * 0.5 + 0.5, -in_var_POSITION.y * 0.5 + 0.5);\n" \
  "}\n"

// The position is taken as clip space with w = 1, so no matrix is involved and z goes straight to
// depth. The coordinate is u = x * 0.5 + 0.5 and v = -y * 0.5 + 0.5: corner (1, -1) gives (1, 1)
// and the centre (0, 0) gives (0.5, 0.5). Because the mapping is linear, it also holds for a
// single oversized triangle: a vertex at x = 3 gets u = 2, and the part inside the screen still
// runs from 0 to 1. The minus sign makes v grow downwards while y grows upwards.
const char kPostProcessVS[] = BRX_NDC_QUAD_VS;
// A separate array with its own name, though any edit to the macro changes both shaders. The
// texture coordinate follows from where the sprite lies on the target, not from the sprite itself:
// a quad covering x from 0 to 1 samples u from 0.5 to 1, the part of the texture that a
// full-screen quad would show there. A sprite that must show a whole texture in a smaller
// rectangle needs kSprite2DVS, which takes its coordinates from the vertices.
const char kSprite2DNdcVS[] = BRX_NDC_QUAD_VS;

#undef BRX_NDC_QUAD_VS

// Passes both attributes through, so the caller supplies positions already in clip space and is
// free to pick any part of the texture per vertex. The attribute locations 0 and 1 are the ones
// FullScreenVS(true) reports; the output's location 0 belongs to a separate numbering and does not
// clash with the position. With w fixed at 1 the coordinate is interpolated linearly across the
// screen, without perspective.
const char kSprite2DVS[] = R"GLSL(
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec2 out_var_TEXCOORD0;
void main() {
  gl_Position = vec4(in_var_POSITION, 1.0);
  out_var_TEXCOORD0 = in_var_TEXCOORD0;
}
)GLSL";

// Has the same interface as kSprite2DVS, so the two can be swapped with no change to the vertex
// data. The flip is about the middle of the whole texture, not of the sprite: v = 0 becomes 1 and
// 0.25 becomes 0.75. A sprite that uses only v from 0 to 0.25 therefore reads the strip from 1
// down to 0.75, which is a different region and not the same strip upside down. Only a sprite
// using the full height shows the same image mirrored.
const char kSprite2DVFlipVS[] = R"GLSL(
layout(location = 0) in vec3 in_var_POSITION;
layout(location = 1) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec2 out_var_TEXCOORD0;
void main() {
  gl_Position = vec4(in_var_POSITION, 1.0);
  out_var_TEXCOORD0 = vec2(in_var_TEXCOORD0.x, 1.0 - in_var_TEXCOORD0.y);
}
)GLSL";

// ACES fitted curve.
const char kToneMappingPS[] = R"GLSL(
layout(location = 0) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec4 out_var_SV_Target0;
layout(BRX_TEXTURE(0)) uniform texture2D src_rgba;
layout(BRX_SAMPLER(0)) uniform sampler linear_sampler;
void main() {
  vec4 s = texture(sampler2D(src_rgba, linear_sampler), in_var_TEXCOORD0);
  vec3 v = vec3(dot(vec3(0.59719, 0.35458, 0.04823), s.rgb),
                dot(vec3(0.07600, 0.90834, 0.01566), s.rgb),
                dot(vec3(0.02840, 0.13383, 0.83777), s.rgb));
  vec3 w = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.4329510) + 0.238081);
  vec3 o = vec3(dot(vec3(1.60475, -0.53108, -0.07367), w),
                dot(vec3(-0.10208, 1.10813, -0.00605), w),
                dot(vec3(-0.00327, -0.07276, 1.07602), w));
  out_var_SV_Target0 = vec4(clamp(o, 0.0, 1.0), s.a);
}
)GLSL";

// Colour shift in L*a*b* space. The XYZ matrices are applied to the stored
// values as they are (no linearisation); the constants are the library's.
const char kColorReplacePS[] = R"GLSL(
#extension GL_EXT_samplerless_texture_functions : require
layout(location = 0) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec4 out_var_SV_Target0;
layout(BRX_BUFFER(0), std140) uniform GlobalParams {
  vec3 srcColor;
  float cr_pad0;
  vec3 dstColor;
  float cr_pad1;
};
layout(BRX_TEXTURE(0)) uniform texture2D inputImage;
layout(BRX_SAMPLER(0)) uniform sampler linear_sampler;

float labF(float u) { return u > 0.008856452 ? pow(u, 1.0 / 3.0) : 7.787037 * u + 0.137931; }
float labG(float u) {
  float u3 = u * u * u;
  return u3 > 0.008856452 ? u3 : 0.1284185 * (u - 0.137931);
}
vec3 rgbToLab(vec3 c) {
  float X = dot(vec3(0.4124564, 0.3575761, 0.1804375), c);
  float Y = dot(vec3(0.2126729, 0.7151522, 0.0721750), c);
  float Z = dot(vec3(0.0193339, 0.1191920, 0.9503041), c);
  float fx = labF(X * 1.052111);
  float fy = labF(Y);
  float fz = labF(Z * 0.918417);
  return vec3((116.0 * fy - 16.0) * 2.55, 500.0 * (fx - fy) + 128.0, 200.0 * (fy - fz) + 128.0);
}
vec3 labToRgb(vec3 lab) {
  float L = lab.x * 0.4 + 16.0;
  float fy = L / 116.0;
  float fx = fy + (lab.y - 128.0) * 0.002;
  float fz = fy - (lab.z - 128.0) * 0.005;
  vec3 xyz = vec3(0.95047 * labG(fx), labG(fy), 1.08883 * labG(fz));
  return vec3(dot(vec3(3.2409699, -1.5373832, -0.4986108), xyz),
              dot(vec3(-0.9692436, 1.8759675, 0.0415551), xyz),
              dot(vec3(0.0556301, -0.2039770, 1.0569715), xyz));
}
void main() {
  vec4 t = texture(sampler2D(inputImage, linear_sampler), in_var_TEXCOORD0);
  if (t.a == 0.0) {
    out_var_SV_Target0 = t;
    return;
  }
  if (texelFetch(inputImage, ivec2(0, 1), 0).r == 0.0) {
    out_var_SV_Target0 = vec4(dstColor, t.a);
    return;
  }
  vec3 ref = texelFetch(inputImage, ivec2(0, 0), 0).rgb;
  vec3 lab = clamp(rgbToLab(t.rgb) + rgbToLab(dstColor) - rgbToLab(ref), 0.0, 255.0);
  out_var_SV_Target0 = vec4(labToRgb(lab), t.a);
}
)GLSL";

// Shared by the three ColorSpaceCvt bodies; each adds its own main after it. Under std140 the
// members lie at offsets 0, 16, 20, 24, 32, 36 and 40, which makes the 48 bytes in the layout's
// GlobalParams entry, so reordering them breaks the match with the data the host writes.
// DecodeSrgb applies its power curve over the whole range, where 0.5 becomes about 0.214 and 1
// stays 1. The abs matters because pow is undefined for a negative base, which the YUV conversion
// can produce. The mix with a bvec3 selects instead of blending, and alpha passes through.
#define BRX_SPRITE_PARAMS                                         \
  "layout(BRX_BUFFER(0), std140) uniform GlobalParams {\n"        \
  "  vec4 color;\n"                                               \
  "  int srgb_to_rgb;\n"                                          \
  "  float alpha;\n"                                              \
  "  ivec2 valid_rt_size;\n"                                      \
  "  int present_mode;\n"                                         \
  "  float t0;\n"                                                 \
  "  vec2 t1;\n"                                                  \
  "};\n"                                                          \
  "vec4 DecodeSrgb(vec4 c) {\n"                                   \
  "  vec3 d = pow(abs(c.rgb + 0.055) * 0.947867, vec3(2.4));\n"   \
  "  return vec4(mix(c.rgb, d, bvec3(srgb_to_rgb == 1)), c.a);\n" \
  "}\n"

// Fills the covered area with the block's colour. It declares no input, so the texture coordinate
// that the vertex shader writes simply goes unread. The two alphas multiply while the colour is
// not scaled by them: a colour alpha of 0.5 with alpha 0.5 outputs 0.25 beside an unchanged rgb,
// so blending has to expect straight alpha. The literal starts without a line break, which works
// because SourceText ends each line of its header with one.
const char kColorSpaceCvtColorPS[] = "layout(location = 0) out vec4 out_var_SV_Target0;\n" BRX_SPRITE_PARAMS R"GLSL(
void main() {
  vec4 c = DecodeSrgb(color);
  out_var_SV_Target0 = vec4(c.rgb, alpha * c.a);
}
)GLSL";

// Takes the colour from the texture where kColorSpaceCvtColorPS takes it from the block; decoding
// and alpha are handled alike. The sampler filters before DecodeSrgb runs, so neighbouring texels
// are blended as stored and the result is decoded afterwards. If the texture is bound through an
// sRGB view, the hardware has already decoded it, and srgb_to_rgb set to 1 would apply the curve a
// second time. The input location 0 is the one PixelLayout reports when texcoordInput is true.
const char kColorSpaceCvtRgbaPS[] =
    "layout(location = 0) in vec2 in_var_TEXCOORD0;\n"
    "layout(location = 0) out vec4 out_var_SV_Target0;\n" BRX_SPRITE_PARAMS R"GLSL(
layout(BRX_TEXTURE(0)) uniform texture2D Texture0;
layout(BRX_SAMPLER(0)) uniform sampler linear_sampler;
void main() {
  vec4 c = DecodeSrgb(texture(sampler2D(Texture0, linear_sampler), in_var_TEXCOORD0));
  out_var_SV_Target0 = vec4(c.rgb, alpha * c.a);
}
)GLSL";

// BT.601 limited range.
const char kColorSpaceCvtAi420PS[] =
    "layout(location = 0) in vec2 in_var_TEXCOORD0;\n"
    "layout(location = 0) out vec4 out_var_SV_Target0;\n" BRX_SPRITE_PARAMS R"GLSL(
layout(BRX_TEXTURE(0)) uniform texture2D Texture0;
layout(BRX_TEXTURE(1)) uniform texture2D Texture1;
layout(BRX_TEXTURE(2)) uniform texture2D Texture2;
layout(BRX_TEXTURE(3)) uniform texture2D Texture3;
layout(BRX_SAMPLER(0)) uniform sampler linear_sampler;
void main() {
  vec2 uv = in_var_TEXCOORD0;
  float A = texture(sampler2D(Texture0, linear_sampler), uv).r;
  float Y = texture(sampler2D(Texture1, linear_sampler), uv).r;
  float U = texture(sampler2D(Texture2, linear_sampler), uv).r;
  float V = texture(sampler2D(Texture3, linear_sampler), uv).r;
  vec4 c = vec4(1.164 * Y + 1.596 * V - 0.87075,
                1.164 * Y - 0.392 * U - 0.812 * V + 0.52925,
                1.164 * Y + 2.016 * U - 1.08075, 1.0);
  c = DecodeSrgb(c);
  out_var_SV_Target0 = vec4(c.rgb, alpha * A);
}
)GLSL";

#undef BRX_SPRITE_PARAMS

// Writes all four channels as sampled, with no decoding and no alpha factor, and so needs no
// constant buffer. Despite its name, the sampler's filter is whatever the host binds. The copy is
// exact with nearest filtering when source and target have the same size: in a target 4 pixels
// wide, pixel 1 has its centre at u = 1.5 / 4 = 0.375, the centre of texel 1. At other sizes
// nearest filtering repeats or skips texels. Conversion to the target's format happens after the
// shader.
const char kCopyPS[] = R"GLSL(
layout(location = 0) in vec2 in_var_TEXCOORD0;
layout(location = 0) out vec4 out_var_SV_Target0;
layout(BRX_TEXTURE(0)) uniform texture2D src_tex;
layout(BRX_SAMPLER(0)) uniform sampler point_sampler;
void main() {
  out_var_SV_Target0 = texture(sampler2D(src_tex, point_sampler), in_var_TEXCOORD0);
}
)GLSL";

// One thread per 8 x 2 pixels (four 2 x 2 blocks) of the copy rectangle. The
// planes are written in rows padded to a multiple of 8 bytes (4 for U and V),
// so that every thread stores whole 32-bit words of its own: byte k of the
// planes is byte k % 4 of word k / 4 of a 32-bit texture whose rows hold
// 1024 words (2048 for the few padded blocks that 1024 would make too tall).
// A width that is a multiple of 8 has no padding; for other widths the host
// drops it when it reads the planes back. A last column or row without a
// partner (odd width or height) is not converted.
const char kRgbaToAi420CS[] = R"GLSL(
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(BRX_BUFFER(0), std140) uniform copy_rect {
  uint rect_x;
  uint rect_y;
  uint rect_w;
  uint rect_h;
};
layout(BRX_TEXTURE(0), r32ui) uniform writeonly uimage2D dst_ai420;
layout(BRX_TEXTURE(1)) uniform texture2D src_rgba;

// The texture's width in texels is a power of two: 1 << row_shift.
uint row_shift;
// Bytes k to k + 3 of the planes (k a multiple of 4), the first in the low byte.
void Put(uint k, vec4 bytes) {
  uint i = k >> 2u;
  ivec2 texel = ivec2(int(i & ((1u << row_shift) - 1u)), int(i >> row_shift));
  imageStore(dst_ai420, texel, uvec4(packUnorm4x8(bytes)));
}
#ifndef SOURCE_SRGB_BYTES
#define SOURCE_SRGB_BYTES 0
#endif
vec3 Encode(vec3 c) {
#if RGB_TO_SRGB == 1 && SOURCE_SRGB_BYTES == 1
  // The source's sRGB texels, read through a linear view: c holds the stored
  // codes, which the sRGB decode and the curve below give back unchanged
  // from 11/255 up. The curve has no linear segment, so it takes the codes
  // below that lower (to 0 for 0 to 2/255); a quadratic follows it there
  // within 0.07/255, without the decode and the power.
  vec3 low = max((-16.5444 * c + 2.18016) * c - 0.0210366, vec3(0.0));
  c = mix(c, low, lessThan(c, vec3(0.0412)));
#elif RGB_TO_SRGB == 1
  // The curve has no linear segment and dips below 0 near black; clamped,
  // black stays video black.
  c = clamp(1.055 * pow(abs(c), vec3(1.0 / 2.4)) - 0.055, 0.0, 1.0);
#endif
  return c;
}
float Luma(vec3 c) { return 0.257 * c.r + 0.504 * c.g + 0.098 * c.b + 0.0627; }
float Cb(vec3 c) { return -0.148 * c.r - 0.291 * c.g + 0.439 * c.b + 0.502; }
float Cr(vec3 c) { return 0.439 * c.r - 0.368 * c.g - 0.071 * c.b + 0.502; }

void main() {
  uint w = rect_w;
  uint h = rect_h;
  uint gx = gl_GlobalInvocationID.x;
  uint gy = gl_GlobalInvocationID.y;
  uint x0 = 8u * gx;
  uint y0 = 2u * gy;
  // w or h below 2 has no complete block (and w - 1 would wrap). All four
  // tests are evaluated, so no branch depends on the block alone.
  if (any(bvec4(w < 2u, h < 2u, x0 >= w - 1u, y0 >= h - 1u))) return;
  row_shift = uint(findMSB(uint(imageSize(dst_ai420).x)));
  uint pitch = (w + 7u) & ~7u;
  uint plane = pitch * h;
  uint rowA = y0 * pitch + x0;
  uint rowB = rowA + pitch;
  uint chroma = 2u * plane + gy * (pitch / 2u) + x0 / 2u;
  uint chromaPlane = (pitch / 2u) * (h / 2u);
  // Columns past the last block read it again; they land in the padding.
  uint last = rect_x + (w & ~1u) - 1u;
  int ya = int(rect_y + y0);
  int yb = ya + 1;
  vec4 u;
  vec4 v;
#define BRX_PIXEL(i)                                              \
  int px##i = int(min(rect_x + x0 + uint(i), last));              \
  vec4 a##i = texelFetch(src_rgba, ivec2(px##i, ya), 0);           \
  vec4 b##i = texelFetch(src_rgba, ivec2(px##i, yb), 0);           \
  vec3 ca##i = Encode(a##i.rgb);                                  \
  vec3 cb##i = Encode(b##i.rgb);
  // Summed in the order top left, top right, bottom left, bottom right.
#define BRX_BLOCK(j, l, r)                                               \
  u[j] = (((0.0 + Cb(ca##l)) + Cb(ca##r)) + Cb(cb##l)) + Cb(cb##r);   \
  v[j] = (((0.0 + Cr(ca##l)) + Cr(ca##r)) + Cr(cb##l)) + Cr(cb##r);
  // Four columns at a time: a word of each of A and Y in both rows, two blocks.
#define BRX_HALF(H, i0, i1, i2, i3, j0, j1)                                                        \
  {                                                                                                \
    BRX_PIXEL(i0) BRX_PIXEL(i1) BRX_PIXEL(i2) BRX_PIXEL(i3)                                        \
    Put(rowA + 4u * H, vec4(a##i0.a, a##i1.a, a##i2.a, a##i3.a));                                   \
    Put(rowB + 4u * H, vec4(b##i0.a, b##i1.a, b##i2.a, b##i3.a));                                   \
    Put(plane + rowA + 4u * H, vec4(Luma(ca##i0), Luma(ca##i1), Luma(ca##i2), Luma(ca##i3)));       \
    Put(plane + rowB + 4u * H, vec4(Luma(cb##i0), Luma(cb##i1), Luma(cb##i2), Luma(cb##i3)));       \
    BRX_BLOCK(j0, i0, i1) BRX_BLOCK(j1, i2, i3)                                                    \
  }
  BRX_HALF(0u, 0, 1, 2, 3, 0, 1)
  BRX_HALF(1u, 4, 5, 6, 7, 2, 3)
#undef BRX_HALF
#undef BRX_BLOCK
#undef BRX_PIXEL
  Put(chroma, u * 0.25);
  Put(chroma + chromaPlane, v * 0.25);
}
)GLSL";

// Morph targets, skinning and transforms. Slot and location numbers
// (MODEL_SLOT, BLENDWEIGHT0_LOC, ...) are defined per permutation by the
// library, from the same table that writes the reflect text.
//
// The texture coordinate rides in the last components of the world position
// (u) and the normal (v): a software rasteriser sets up and stores every
// varying slot of every triangle, and the three-component varyings leave
// room for it. Each component is interpolated on its own, so where it sits
// changes no result.
//
// POINT_PRIMITIVES 0, fixed when a variant's shader is built, says that the
// program draws no point primitives: then no point size is written, which
// such a rasteriser would otherwise carry with every vertex. Not given, the
// size is written.
const char kMeshRenderingVS[] = R"GLSL(
layout(location = POSITION_LOC) in vec3 in_var_POSITION;
layout(location = TEXCOORD_LOC) in vec2 in_var_TEXCOORD0;
layout(location = NORMAL_LOC) in vec3 in_var_NORMAL;
#if HAS_MATERIAL_NORMAL == 1
layout(location = TANGENT_LOC) in vec4 in_var_TANGENT;
#endif
#if JOINT_BIND_SIZE >= 4
layout(location = BLENDWEIGHT0_LOC) in vec4 in_var_BLENDWEIGHT0;
layout(location = BLENDINDEX0_LOC) in uvec4 in_var_BLENDINDEX0;
#endif
#if JOINT_BIND_SIZE == 8
layout(location = BLENDWEIGHT1_LOC) in vec4 in_var_BLENDWEIGHT1;
layout(location = BLENDINDEX1_LOC) in uvec4 in_var_BLENDINDEX1;
#endif

// xyz world position, w texture coordinate u.
layout(location = 0) out vec4 out_var_POSITION;
// xyz normal, w texture coordinate v.
layout(location = 1) out vec4 out_var_NORMAL;
#if HAS_MATERIAL_NORMAL == 1
layout(location = 2) out vec4 out_var_TANGENT;
#endif

#ifndef POINT_PRIMITIVES
#define POINT_PRIMITIVES 1
#endif

#if MORPH_TYPE == 1
layout(BRX_BUFFER(MORPH_INPUT_SLOT), std430) readonly buffer morph_input { vec4 morph_data[]; };
layout(BRX_BUFFER(MORPH_WEIGHTS_SLOT), std140) uniform morph_weights { vec4 morph_w[200]; };
layout(BRX_BUFFER(MORPH_SIZE_SLOT), std140) uniform MORPH_SIZE { uint morph_count; };
// The targets of this draw with a non-zero weight, as indices into the
// weights. The loop runs over this list, so its bound is read from a storage
// buffer rather than from a block a driver may specialise the shader on.
layout(BRX_BUFFER(MORPH_LIST_SLOT), std430) readonly buffer morph_list {
  uint morph_active_count;
  uint morph_active[];
};
#endif
#if JOINT_BIND_SIZE >= 4
layout(BRX_BUFFER(JOINTS_SLOT), std140) uniform joints { mat4 joint_mat[600]; };
#endif
layout(BRX_BUFFER(MODEL_SLOT), std140) uniform modelInfo {
  mat4 mvpMatrix;
  mat4 modelMatrix;
  mat4 modelViewMatrix;
  mat4 normalMatrix;
};

#if HAS_MATERIAL_NORMAL == 1
// The pixel shader's bitangent is cross(N, T) of the transformed vectors,
// which turns over under a mirroring transform; the handedness makes up for
// it.
float MirrorSign(mat3 m) { return mix(1.0, -1.0, determinant(m) < 0.0); }
#endif

#if JOINT_BIND_SIZE >= 4
// Joint indices past the palette contribute nothing instead of reading
// beyond the block.
void AddInfluence(inout mat4 S, float weight, uint index) {
  if (index < 600u) S += weight * transpose(joint_mat[index]);
}
// Inverse by cofactors. A singular matrix (all skin weights zero) yields
// its adjugate (zero for a zero matrix) instead of infinities.
mat4 InverseByCofactors(mat4 m) {
  float a00 = m[0][0], a01 = m[0][1], a02 = m[0][2], a03 = m[0][3];
  float a10 = m[1][0], a11 = m[1][1], a12 = m[1][2], a13 = m[1][3];
  float a20 = m[2][0], a21 = m[2][1], a22 = m[2][2], a23 = m[2][3];
  float a30 = m[3][0], a31 = m[3][1], a32 = m[3][2], a33 = m[3][3];
  float b00 = a00 * a11 - a01 * a10;
  float b01 = a00 * a12 - a02 * a10;
  float b02 = a00 * a13 - a03 * a10;
  float b03 = a01 * a12 - a02 * a11;
  float b04 = a01 * a13 - a03 * a11;
  float b05 = a02 * a13 - a03 * a12;
  float b06 = a20 * a31 - a21 * a30;
  float b07 = a20 * a32 - a22 * a30;
  float b08 = a20 * a33 - a23 * a30;
  float b09 = a21 * a32 - a22 * a31;
  float b10 = a21 * a33 - a23 * a31;
  float b11 = a22 * a33 - a23 * a32;
  float det = b00 * b11 - b01 * b10 + b02 * b09 + b03 * b08 - b04 * b07 + b05 * b06;
  float inv = 1.0 / (det != 0.0 ? det : 1.0);
  return mat4(
      vec4(a11 * b11 - a12 * b10 + a13 * b09, a02 * b10 - a01 * b11 - a03 * b09,
           a31 * b05 - a32 * b04 + a33 * b03, a22 * b04 - a21 * b05 - a23 * b03) * inv,
      vec4(a12 * b08 - a10 * b11 - a13 * b07, a00 * b11 - a02 * b08 + a03 * b07,
           a32 * b02 - a30 * b05 - a33 * b01, a20 * b05 - a22 * b02 + a23 * b01) * inv,
      vec4(a10 * b10 - a11 * b08 + a13 * b06, a01 * b08 - a00 * b10 - a03 * b06,
           a30 * b04 - a31 * b02 + a33 * b00, a21 * b02 - a20 * b04 - a23 * b00) * inv,
      vec4(a11 * b07 - a10 * b09 - a12 * b06, a00 * b09 - a01 * b07 + a02 * b06,
           a31 * b01 - a30 * b03 - a32 * b00, a20 * b03 - a21 * b01 + a22 * b00) * inv);
}
#endif

void main() {
  vec4 p = vec4(in_var_POSITION, 1.0);
#if MORPH_TYPE == 1
  // The weight block holds 200 entries and the stream is uploaded with at
  // most 200 targets per vertex; reads stay inside both, inside the list and
  // inside the stream's real length.
  uint count = min(morph_count, 200u);
  uint base = uint(gl_VertexIndex) * count;
  uint total = uint(morph_data.length());
  uint listed = min(morph_active_count, min(uint(morph_active.length()), 200u));
  for (uint k = 0u; k < listed; ++k) {
    uint i = morph_active[k];
    if (i < count && base + i < total) p += morph_data[base + i] * morph_w[i].x;
  }
#endif
#if JOINT_BIND_SIZE >= 4
  mat4 S = mat4(0.0);
  AddInfluence(S, in_var_BLENDWEIGHT0.x, in_var_BLENDINDEX0.x);
  AddInfluence(S, in_var_BLENDWEIGHT0.y, in_var_BLENDINDEX0.y);
  AddInfluence(S, in_var_BLENDWEIGHT0.z, in_var_BLENDINDEX0.z);
  AddInfluence(S, in_var_BLENDWEIGHT0.w, in_var_BLENDINDEX0.w);
#if JOINT_BIND_SIZE == 8
  AddInfluence(S, in_var_BLENDWEIGHT1.x, in_var_BLENDINDEX1.x);
  AddInfluence(S, in_var_BLENDWEIGHT1.y, in_var_BLENDINDEX1.y);
  AddInfluence(S, in_var_BLENDWEIGHT1.z, in_var_BLENDINDEX1.z);
  AddInfluence(S, in_var_BLENDWEIGHT1.w, in_var_BLENDINDEX1.w);
#endif
  vec4 q = S * p;
  q.w = 1.0;
  out_var_POSITION = vec4((q * modelMatrix).xyz, in_var_TEXCOORD0.x);
  gl_Position = q * mvpMatrix;
  mat4 M = transpose(modelMatrix) * S;
  mat4 Nm = transpose(InverseByCofactors(M));
  out_var_NORMAL = vec4((Nm * vec4(in_var_NORMAL, 0.0)).xyz, in_var_TEXCOORD0.y);
#if HAS_MATERIAL_NORMAL == 1
  out_var_TANGENT = vec4((Nm * vec4(in_var_TANGENT.xyz, 0.0)).xyz, in_var_TANGENT.w * MirrorSign(mat3(M)));
#endif
#else
  out_var_POSITION = vec4((p * modelMatrix).xyz, in_var_TEXCOORD0.x);
  gl_Position = p * mvpMatrix;
  out_var_NORMAL = vec4((vec4(in_var_NORMAL, 0.0) * normalMatrix).xyz, in_var_TEXCOORD0.y);
#if HAS_MATERIAL_NORMAL == 1
  out_var_TANGENT =
      vec4((vec4(in_var_TANGENT.xyz, 0.0) * normalMatrix).xyz, in_var_TANGENT.w * MirrorSign(mat3(modelMatrix)));
#endif
#endif
#if POINT_PRIMITIVES == 1
  // Point primitives take their size from here: one pixel.
  gl_PointSize = 1.0;
#endif
}
)GLSL";

// Up to six lights, simple (LIGHT_MODE 0) or physically based (1). Floors
// only where a value would otherwise be NaN: a zero normal, roughness 0 at
// N.H = 1, a zero falloff radius and a spot cone with equal cosines.
//
// No branch or loop condition depends on block values alone: a software
// driver that specialises the shader on such values would build a new shader
// for nearly every draw. A light's kind is either fixed when the shader is
// built (LIGHT_TYPE_0 .. LIGHT_TYPE_5) or read from the block and used only
// to select between results. OCCLUSION_IN_METALLIC_ROUGHNESS 1, also fixed
// at build, says that the occlusion and metallic-roughness slots hold the
// same texture (occlusion in red, roughness in green, metal in blue), which
// is then sampled once.
const char kForwardRenderingCommonPS[] = R"GLSL(
// The vertex shader's varyings: the texture coordinate is (POSITION.w,
// NORMAL.w).
layout(location = 0) in vec4 in_var_POSITION;
layout(location = 1) in vec4 in_var_NORMAL;
#if HAS_MATERIAL_NORMAL == 1
layout(location = 2) in vec4 in_var_TANGENT;
#endif
layout(location = 0) out vec4 out_var_SV_Target0;

struct LightInfo {
  vec3 color;
  int type;
  vec3 direction;
  float falloffRadius;
  vec3 posWorld;
  float intensity;
  vec2 inOutCutoff;
  ivec2 t1;
};
layout(BRX_BUFFER(0), std140) uniform materialInfo {
  ivec4 hasBasicTex;
  vec4 albedoFactor;
  float metallicFactor;
  float roughnessFactor;
  float occlusionFactor;
  float normalScale;
  vec3 emissiveFactor;
  float alphaCutoff;
  vec4 normalMaskWeights;
  ivec4 hasPbrTex;
  ivec4 options;
};
layout(BRX_BUFFER(1), std140) uniform lightInfo { LightInfo lights[6]; };
layout(BRX_BUFFER(2), std140) uniform cameraInfo {
  vec3 cam_posWorld;
  float cam_t0;
  vec2 cam_nearFarPlane;
  vec2 cam_t1;
  mat4 cam_bgMatrix;
};
#if HAS_ALBEDO_TEX
layout(BRX_TEXTURE(ALBEDO_TEX_SLOT)) uniform texture2D albedoTex;
#endif
#if HAS_NORMAL_TEX
layout(BRX_TEXTURE(NORMAL_TEX_SLOT)) uniform texture2D normalTex;
#endif
#if HAS_OCCLUSION_TEX
layout(BRX_TEXTURE(OCCLUSION_TEX_SLOT)) uniform texture2D occlusionTex;
#endif
#if HAS_METALLIC_ROUGHNESS_TEX
layout(BRX_TEXTURE(METALLIC_ROUGHNESS_TEX_SLOT)) uniform texture2D metallicRoughnessTex;
#endif
#if HAS_NORMAL_MASK_TEX
layout(BRX_TEXTURE(NORMAL_MASK_TEX_SLOT)) uniform texture2D normalMaskTex;
#endif
#if HAS_ANY_TEX
layout(BRX_SAMPLER(0)) uniform sampler linear_sampler;
#endif

#ifndef OCCLUSION_IN_METALLIC_ROUGHNESS
#define OCCLUSION_IN_METALLIC_ROUGHNESS 0
#endif
#ifndef LIGHT_TYPE_0
#define LIGHT_TYPE_0 lights[0].type
#endif
#ifndef LIGHT_TYPE_1
#define LIGHT_TYPE_1 lights[1].type
#endif
#ifndef LIGHT_TYPE_2
#define LIGHT_TYPE_2 lights[2].type
#endif
#ifndef LIGHT_TYPE_3
#define LIGHT_TYPE_3 lights[3].type
#endif
#ifndef LIGHT_TYPE_4
#define LIGHT_TYPE_4 lights[4].type
#endif
#ifndef LIGHT_TYPE_5
#define LIGHT_TYPE_5 lights[5].type
#endif

const float kFloatMin = 1.175494351e-38;

vec3 SafeNormalize(vec3 v) {
  float len2 = dot(v, v);
  return len2 > 0.0 ? v * inversesqrt(len2) : v;
}
// smoothstep from e0 to e1; equal edges become a step at e0.
float SpotFactor(float e0, float e1, float x) {
  float d = e1 - e0;
  bool level = d == 0.0;
  float t = clamp((x - e0) / mix(d, 1.0, level), 0.0, 1.0);
  return mix(t * t * (3.0 - 2.0 * t), step(e0, x), level);
}

// What light record i adds, for a light of the given kind (below 0 none,
// 0 ambient, 1 directional, 2 spot, anything else point).
vec3 ShadeLight(int i, int type, vec3 N, vec3 V, vec3 wp, vec3 c, float ao, float m, float r) {
  vec3 color = lights[i].color;
  vec3 d = lights[i].posWorld - wp;
  float d2 = dot(d, d);
  vec3 toPoint = normalize(d);
  float R = lights[i].falloffRadius;
  float x = d2 / max(R * R, kFloatMin);
  float f = max(1.0 - x * x, 0.0);
  float falloff = f * f / max(d2, 0.0001);
  float cone = SpotFactor(lights[i].inOutCutoff.y, lights[i].inOutCutoff.x, dot(lights[i].direction, -toPoint));
  bool directional = type == 1;
  // The block's writer stores unit directions (or zero).
  vec3 L = mix(toPoint, -lights[i].direction, bvec3(directional));
  float a = mix(mix(falloff, falloff * cone, type == 2), 1.0, directional);
  vec3 H = normalize(L + V);
  float intensity = lights[i].intensity;
#if LIGHT_MODE == 0
  // Powers as products (x^16 by squaring here, x^5 in the other mode):
  // cheaper than pow, which a software driver evaluates as exp2(log2).
  float s = max(dot(N, H), 0.0);
  s *= s;
  s *= s;
  s *= s;
  s *= s;
  vec3 lit = c * color * (max(dot(N, L), 0.0) + 0.5 * s) * a * intensity;
#else
  float NdotL = max(dot(N, L), 0.0);
  float NdotV = max(dot(N, V), 0.0);
  float NdotH = max(dot(N, H), 0.0);
  float alpha = r * r;
  float alpha2 = alpha * alpha;
  float dd = NdotH * NdotH * (alpha2 - 1.0) + 1.0;
  float D = alpha2 / max(3.1415927410 * dd * dd, kFloatMin);
  float f1 = clamp(1.0 - max(dot(H, V), 0.0), 0.0, 1.0);
  float f2 = f1 * f1;
  float fr = f2 * f2 * f1;
  vec3 F0 = mix(vec3(0.04), c, m);
  vec3 F = fr + F0 * (1.0 - fr);
  float k = (r + 1.0) * (r + 1.0) / 8.0;
  float Vis = 0.25 / ((NdotV * (1.0 - k) + k) * (NdotL * (1.0 - k) + k));
  vec3 lit = (c * (1.0 - m) * 0.3183098733 + F * D * Vis) * color * NdotL * intensity * a;
#endif
  vec3 ambient = c * ao * color;
  return mix(mix(lit, ambient, bvec3(type == 0)), vec3(0.0), bvec3(type < 0));
}

void main() {
  vec2 uv = vec2(in_var_POSITION.w, in_var_NORMAL.w);
  vec3 N = SafeNormalize(in_var_NORMAL.xyz);
#if HAS_MATERIAL_NORMAL == 1
  vec3 T = SafeNormalize(in_var_TANGENT.xyz);
  vec3 B = cross(N, T) * in_var_TANGENT.w;
  vec3 t = (texture(sampler2D(normalTex, linear_sampler), uv).rgb * 2.0 - 1.0) *
           vec3(normalScale, normalScale, 1.0);
#if HAS_NORMAL_MASK_TEX
  float mask = min(dot(texture(sampler2D(normalMaskTex, linear_sampler), uv), normalMaskWeights), 1.0);
  t *= vec3(mask, mask, 1.0);
#endif
  N = SafeNormalize(T * t.x + B * t.y + N * t.z);
#endif
  // A double-sided material (options.x 1) is lit on a back face from that
  // face's side: the normal, the normal image's included, turns over. The
  // flag scales instead of selecting, so that it is no branch condition.
  N *= 1.0 - 2.0 * float(options.x) * float(!gl_FrontFacing);
  vec3 wp = in_var_POSITION.xyz;
  vec3 V = normalize(cam_posWorld - wp);
  vec3 c = albedoFactor.rgb;
  float outAlpha = albedoFactor.a;
#if HAS_ALBEDO_TEX
  vec4 albedo = texture(sampler2D(albedoTex, linear_sampler), uv);
  c *= albedo.rgb;
  outAlpha *= albedo.a;
  // A negative cutoff (blended materials) keeps every fragment, 0 (opaque)
  // too. Without the texture the alpha is the same for the whole draw,
  // which the mesh leaves out instead when it is below the cutoff.
  if (outAlpha < alphaCutoff) discard;
#endif
  // Opaque and masked materials cover what they draw.
  outAlpha = mix(outAlpha, 1.0, alphaCutoff >= 0.0);
#if HAS_METALLIC_ROUGHNESS_TEX
  vec4 mr = texture(sampler2D(metallicRoughnessTex, linear_sampler), uv);
#endif
  float ao = 1.0;
#if HAS_OCCLUSION_TEX
#if HAS_METALLIC_ROUGHNESS_TEX && OCCLUSION_IN_METALLIC_ROUGHNESS == 1
  // Both slots hold the same texture: one fetch serves both.
  float occlusion = mr.r;
#else
  float occlusion = texture(sampler2D(occlusionTex, linear_sampler), uv).r;
#endif
  ao = 1.0 + occlusionFactor * (occlusion - 1.0);
#endif
  float m = 0.0;
  float r = 1.0;
#if LIGHT_MODE == 1
  m = metallicFactor;
  r = roughnessFactor;
#if HAS_METALLIC_ROUGHNESS_TEX
  m *= mr.b;
  r *= mr.g;
#endif
#endif
  vec3 sum = vec3(0.0);
  sum += ShadeLight(0, LIGHT_TYPE_0, N, V, wp, c, ao, m, r);
  sum += ShadeLight(1, LIGHT_TYPE_1, N, V, wp, c, ao, m, r);
  sum += ShadeLight(2, LIGHT_TYPE_2, N, V, wp, c, ao, m, r);
  sum += ShadeLight(3, LIGHT_TYPE_3, N, V, wp, c, ao, m, r);
  sum += ShadeLight(4, LIGHT_TYPE_4, N, V, wp, c, ao, m, r);
  sum += ShadeLight(5, LIGHT_TYPE_5, N, V, wp, c, ao, m, r);
  // The material's own light. Its image is not sampled: a material with one
  // (hasBasicTex.w 1) adds nothing rather than the factor alone.
  sum += emissiveFactor * float(1 - hasBasicTex.w);
  out_var_SV_Target0 = vec4(sum, outAlpha);
}
)GLSL";

}  // namespace brx::shaderlib
