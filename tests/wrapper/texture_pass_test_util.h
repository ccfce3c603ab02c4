/*
 * Works out on the CPU what colour a recoloured texel should have, and fetches the colour the GPU
 * really holds, so that a test can compare the two. Recolor takes linear RGB through ToLab, shifts
 * it and returns through FromLab; SrgbToLinear brings sRGB values into that linear space. ReadBack
 * draws a texture into a target of the same size in a frame it opens and closes itself. It returns
 * four floats per texel, row after row, which is the layout ExpectTexel indexes.
 */
#pragma once

// The colour-replacement formula and a read-back of textures as the GPU
// samples them, shared by the texture-pass tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/effect/color_space_convert.h"
#include "engine/kernel/context.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"

namespace brx::texture_pass_test {

// ---------------------------------------------------------------------------
// The colour-replacement formula: L*a*b* of each texel shifted by the
// difference between the destination colour and the texel at (0, 0).

inline float LabF(float u) { return u > 0.008856452f ? std::cbrt(u) : 7.787037f * u + 0.137931f; }
// Inverse of LabF: the cube undoes the cube root, and 0.1284185 is 1 / 7.787037. Testing the cube
// of u switches branches at the same point as LabF.
inline float LabG(float u) { return u * u * u > 0.008856452f ? u * u * u : 0.1284185f * (u - 0.137931f); }
// Lab is scaled to a 0 to 255 range: L by 2.55, a and b centred on 128. White (1, 1, 1) gives
// about (255, 128, 128), black about (0, 128, 128).
inline std::array<float, 3> ToLab(const std::array<float, 3>& c) {
  const float X = 0.4124564f * c[0] + 0.3575761f * c[1] + 0.1804375f * c[2];
  const float Y = 0.2126729f * c[0] + 0.7151522f * c[1] + 0.0721750f * c[2];
  const float Z = 0.0193339f * c[0] + 0.1191920f * c[1] + 0.9503041f * c[2];
  // The factors divide by the white point, 1 / 0.95047 and 1 / 1.08883, so white reaches LabF as 1
  // on all three axes.
  const float fx = LabF(X * 1.052111f), fy = LabF(Y), fz = LabF(Z * 0.918417f);
  return {(116.0f * fy - 16.0f) * 2.55f, 500.0f * (fx - fy) + 128.0f, 200.0f * (fy - fz) + 128.0f};
}
inline std::array<float, 3> FromLab(const std::array<float, 3>& lab) {
  const float L = lab[0] * 0.4f + 16.0f;
  const float fy = L / 116.0f, fx = fy + (lab[1] - 128.0f) * 0.002f, fz = fy - (lab[2] - 128.0f) * 0.005f;
  const float X = 0.95047f * LabG(fx), Y = LabG(fy), Z = 1.08883f * LabG(fz);
  // Not clamped here, so channels can leave 0 to 1; Recolor limits them.
  return {3.2409699f * X - 1.5373832f * Y - 0.4986108f * Z, -0.9692436f * X + 1.8759675f * Y + 0.0415551f * Z,
          0.0556301f * X - 0.2039770f * Y + 1.0569715f * Z};
}
inline std::array<float, 3> Recolor(const std::array<float, 3>& texel, const std::array<float, 3>& reference,
                                    const std::array<float, 3>& destination) {
  std::array<float, 3> lab = ToLab(texel);
  const std::array<float, 3> d = ToLab(destination), r = ToLab(reference);
  // A texel equal to the reference lands on the destination: 200 + 240 - 200 = 240. Sums beyond
  // the range saturate: 200 + 240 - 150 = 290 becomes 255.
  for (size_t i = 0; i < 3; ++i) lab[i] = std::clamp(lab[i] + d[i] - r[i], 0.0f, 255.0f);
  // Colours outside the gamut are stored clamped.
  std::array<float, 3> rgb = FromLab(lab);
  for (float& c : rgb) c = std::clamp(c, 0.0f, 1.0f);
  return rgb;
}
// For colour channels in 0 to 1, not alpha, which sRGB formats store linearly; 0.5 becomes about
// 0.214.
inline float SrgbToLinear(float c) { return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }

// The texture's texels as the GPU samples them (sRGB decoded for sRGB
// formats), copied into a readable target in a frame of `context`, as
// floats in [0, 1].
inline std::vector<float> ReadBack(Context* context, const std::shared_ptr<Texture>& texture) {
  RenderContext* rc = context->GetRenderContext();
  TextureBlend copy(context);
  std::shared_ptr<Mesh> quad = CreateScreenQuadMesh(rc, nullptr);
  const uint32_t w = texture->GetDesc().width, h = texture->GetDesc().height;
  EXPECT_EQ(copy.PrepareTarget(w, h, 1), 0u);
  EXPECT_EQ(copy.SetClearColor(0, 0, 0, 0), 0u);
  EXPECT_EQ(context->BeginFrame(), 0u);
  copy.BeginPass();
  EXPECT_EQ(copy.Blend(texture, quad), 0u);
  copy.EndPass();
  // Comes after the pass has written the target and before the frame ends; the CPU read waits
  // until after EndFrame.
  EXPECT_EQ(rc->SynchronizeTexture(copy.GetTarget()), 0u);
  EXPECT_EQ(context->EndFrame(), 0u);
  auto bitmap = std::make_shared<BitmapBuffer>();
  EXPECT_EQ(copy.GetTarget()->Read(bitmap, nullptr), 0u);
  std::vector<float> out;
  // The empty result then fails the size check in ExpectTexel.
  if (!bitmap->data) return out;
  for (uint32_t y = 0; y < h; ++y) {
    // Rows start stride bytes apart, which may exceed w * 4; the output drops any padding.
    for (uint32_t i = 0; i < w * 4; ++i) out.push_back(bitmap->data[y * bitmap->stride + i] / 255.0f);
  }
  return out;
}

inline void ExpectTexel(const std::vector<float>& px, uint32_t width, uint32_t x, uint32_t y,
                        const std::array<float, 4>& expected, float tolerance) {
  SCOPED_TRACE(::testing::Message() << "texel " << x << "," << y);
  // Keeps the reads below in bounds: with width 16, texel (3, 2) needs 36 * 4 = 144 floats and
  // starts at 140.
  ASSERT_GE(px.size(), (y * width + x + 1) * 4);
  for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(px[(y * width + x) * 4 + c], expected[c], tolerance) << "channel " << c;
}

}  // namespace brx::texture_pass_test
