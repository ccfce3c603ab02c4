// test-labels: gpu
// Full-screen passes and sprite shaders, read back and compared with the
// formulas computed here.
#include "engine/effect/postprocess.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/effect/color_space_convert.h"
#include "engine/rendering/program.h"
#include "engine/rendering/shader.h"
#include "engine/util/error_code.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

using testing::EffectGpuTest;
using testing::ToUnorm8;

// A byte read back is up to half a step from the exact value, so 1.5 steps of 1/255 leave one more
// step for GPU and CPU float results to differ.
constexpr float kTol = 1.5f / 255.0f;

// Rational curve for one channel. It runs slightly outside 0..1 at both ends: Aces(0) is about
// -0.0004 and large inputs tend to 1 / 0.983729, about 1.017, so ToneMapCpu has to clamp after it.
float Aces(float v) { return (v * (v + 0.0245786f) - 0.000090537f) / (v * (0.983729f * v + 0.4329510f) + 0.238081f); }

// Mixes the channels with one matrix, applies Aces to each, then mixes back with a second matrix.
// The rows of both matrices sum to 1 (within rounding), so a grey input stays grey: (1, 1, 1)
// gives about 0.619 in each channel, byte 158.
void ToneMapCpu(const float s[4], float out[4]) {
  const float v[3] = {0.59719f * s[0] + 0.35458f * s[1] + 0.04823f * s[2],
                      0.07600f * s[0] + 0.90834f * s[1] + 0.01566f * s[2],
                      0.02840f * s[0] + 0.13383f * s[1] + 0.83777f * s[2]};
  const float w[3] = {Aces(v[0]), Aces(v[1]), Aces(v[2])};
  const float o[3] = {1.60475f * w[0] - 0.53108f * w[1] - 0.07367f * w[2],
                      -0.10208f * w[0] + 1.10813f * w[1] - 0.00605f * w[2],
                      -0.00327f * w[0] - 0.07276f * w[1] + 1.07602f * w[2]};
  // The second matrix has negative terms and the curve can pass 1, while an 8-bit target holds
  // only 0..1, so the reference must be clamped before the comparison.
  for (int i = 0; i < 3; ++i) out[i] = std::fmin(std::fmax(o[i], 0.0f), 1.0f);
  out[3] = s[3];
}

// Cube root with a straight line near zero. The two branches meet at the threshold, where both
// give about 0.2069, so there is no jump between dark and very dark colours.
float LabF(float u) { return u > 0.008856452f ? std::cbrt(u) : 7.787037f * u + 0.137931f; }
// Inverse of LabF. The branch is chosen on the cube of u, because the threshold is a value on the
// input side of LabF; 0.1284185 is 1 / 7.787037.
float LabG(float u) { return u * u * u > 0.008856452f ? u * u * u : 0.1284185f * (u - 0.137931f); }
// Converts a colour to L, a, b stored on a byte-like scale: L* of 0..100 is stretched by 2.55, and
// a and b are centred on 128. White (1, 1, 1) gives about (255, 128, 128). The input goes into the
// matrix as it is, with no sRGB decoding first.
void Lab(const float c[3], float out[3]) {
  const float X = 0.4124564f * c[0] + 0.3575761f * c[1] + 0.1804375f * c[2];
  const float Y = 0.2126729f * c[0] + 0.7151522f * c[1] + 0.0721750f * c[2];
  const float Z = 0.0193339f * c[0] + 0.1191920f * c[1] + 0.9503041f * c[2];
  // The factors are 1 / 0.95047 and 1 / 1.08883, the white point that ColorReplaceCpu multiplies
  // back in.
  const float fx = LabF(X * 1.052111f), fy = LabF(Y), fz = LabF(Z * 0.918417f);
  out[0] = (116.0f * fy - 16.0f) * 2.55f;
  out[1] = 500.0f * (fx - fy) + 128.0f;
  out[2] = 200.0f * (fy - fz) + 128.0f;
}
// Moves t by the Lab difference between dst and ref, then converts back to RGB. The result is not
// clamped and can leave 0..1, so callers clamp it before comparing with a pixel.
void ColorReplaceCpu(const float t[3], const float dst[3], const float ref[3], float out[3]) {
  float a[3], b[3], r[3], lab[3];
  Lab(t, a);
  Lab(dst, b);
  Lab(ref, r);
  // Clamping happens on the stored 0..255 scale, before the way back, so a large shift flattens at
  // the ends of L, a or b and not in RGB.
  for (int i = 0; i < 3; ++i) lab[i] = std::fmin(std::fmax(a[i] + b[i] - r[i], 0.0f), 255.0f);
  // L = 255 becomes 255 * 0.4 + 16 = 118, so fy is 118 / 116 = 1.017 and Y about 1.053: white
  // comes back slightly too bright. The factors 0.002 and 0.005 below are 1 / 500 and 1 / 200,
  // undoing Lab.
  const float L = lab[0] * 0.4f + 16.0f;
  const float fy = L / 116.0f, fx = fy + (lab[1] - 128.0f) * 0.002f, fz = fy - (lab[2] - 128.0f) * 0.005f;
  const float X = 0.95047f * LabG(fx), Y = LabG(fy), Z = 1.08883f * LabG(fz);
  out[0] = 3.2409699f * X - 1.5373832f * Y - 0.4986108f * Z;
  out[1] = -0.9692436f * X + 1.8759675f * Y + 0.0415551f * Z;
  out[2] = 0.0556301f * X - 0.2039770f * Y + 1.0569715f * Z;
}
// Uses the power branch for every input, without the linear piece of the sRGB standard near black.
// Zero therefore decodes to about 0.0008, well below one 8-bit step, and 0.5 to about 0.214.
float SrgbDecode(float c) { return std::pow(std::fabs(c + 0.055f) * 0.947867f, 2.4f); }

// Both helpers open and close their own frame, so a test must not call them between BeginFrame and
// EndFrame. They return a value, which rules out ASSERT_ macros; failures are recorded with
// EXPECT_ and the helper goes on.
class PostProcessGpu : public EffectGpuTest {
 protected:
  // Runs pp into target within one frame and returns the target's bytes.
  std::vector<uint8_t> RunInto(PostProcess& pp, const std::shared_ptr<Texture>& target) {
    EXPECT_EQ(pp.SetRenderTarget(0, target), 0u);
    // The viewport follows the target's size, so the pass covers the whole target whatever size
    // the test picked.
    pp.GetFrameBuffer()->viewport = Viewport{0, 0, target->GetDesc().width, target->GetDesc().height};
    EXPECT_EQ(context_->BeginFrame(), 0u);
    EXPECT_EQ(pp.Run(), 0u);
    // Synchronisation is requested inside the frame, after the pass that writes the target; the
    // bytes are read only once the frame has ended.
    EXPECT_EQ(rc_->SynchronizeTexture(target), 0u);
    EXPECT_EQ(context_->EndFrame(), 0u);
    return ReadBytes(target);
  }
  // Draws the default variant of a sprite technique over target.
  std::vector<uint8_t> DrawSprite(const char* technique, const Sprite2DGlobalParams& params,
                                  const std::vector<std::shared_ptr<Texture>>& textures,
                                  const std::shared_ptr<Texture>& target) {
    TechniqueVariant* variant = context_->GetEffect()->GetTechniqueVariant(technique, EmptyPredefineList());
    EXPECT_NE(variant, nullptr);
    // EXPECT_NE does not leave the function, so a missing variant has to be turned away here
    // before it is dereferenced.
    if (!variant) return {};
    auto params_buffer = MakeConstant(&params, sizeof(params));
    variant->SetBuffer("GlobalParams", params_buffer);
    // The position in the list decides the shader name: element 0 goes to Texture0, element 1 to
    // Texture1, and so on. Callers must pass textures in the order the shader expects.
    for (size_t i = 0; i < textures.size(); ++i) variant->SetTexture("Texture" + std::to_string(i), textures[i]);
    auto quad = CreateScreenQuadMesh(rc_, nullptr);
    auto fb = MakeFrameBuffer(target);
    EXPECT_EQ(context_->BeginFrame(), 0u);
    RenderPassInfo info;
    info.name = "sprite";
    info.frameBuffer = fb;
    rc_->BeginRenderPass(info);
    EXPECT_EQ(variant->Draw(quad), 0u);
    rc_->EndRenderPass();
    // Comes after EndRenderPass, so that the draw is complete in the frame, and before EndFrame.
    EXPECT_EQ(rc_->SynchronizeTexture(target), 0u);
    EXPECT_EQ(context_->EndFrame(), 0u);
    return ReadBytes(target);
  }
};

TEST_F(PostProcessGpu, ToneMappingFollowsTheAcesCurve) {
  // Black, a mixed colour, white and values far above 1. The last texel is why the source is a
  // float format, and the four alphas differ so that a wrongly handled alpha shows.
  const float src[4][4] = {{0, 0, 0, 0.25f}, {0.5f, 0.2f, 0.1f, 0.5f}, {1, 1, 1, 1}, {1000, 500, 2000, 0.75f}};
  auto source = MakeTexture(4, 1, PIXEL_FORMAT_RGBA32_FLOAT, src, USAGE_SHADER_READ);
  ASSERT_TRUE(source);
  PostProcess pp(context_.get(), "ToneMapping", 0);
  ASSERT_EQ(pp.Init("ToneMapping"), 0u);
  pp.SetTexture("src_rgba", source);
  // Same size as the source, so pixel i of the target corresponds to texel i.
  auto target = MakeTarget(4, 1);
  std::vector<uint8_t> px = RunInto(pp, target);
  ASSERT_EQ(px.size(), 16u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    float expected[4];
    ToneMapCpu(src[i], expected);
    for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(px[i * 4 + c] / 255.0f, expected[c], kTol) << c;
  }
  EXPECT_EQ(px[0], 0);                // 0 maps to 0
  // Red of the fourth texel: the formula gives about 1.016 before the clamp.
  EXPECT_EQ(px[12], 255);             // large values saturate
  EXPECT_EQ(px[3], ToUnorm8(0.25f));  // alpha passes through
}

TEST_F(PostProcessGpu, ColorReplacementShiftsInLabSpace) {
  // Texel (0, 0) holds the reference colour, (0, 1) the switch.
  const uint8_t ref[3] = {200, 60, 40};
  // Four texels per row, four bytes each. Texel 2 is fully transparent and texel 3 half
  // transparent, which covers both the skipped case and a partial alpha that must be kept. The
  // switch, texel 4, starts with red 255.
  std::vector<uint8_t> img = {
      ref[0], ref[1], ref[2], 255, 90, 160, 30,  255, 10,  20,  30,  0,   250, 250, 250, 128,
      255,    0,      0,      255, 40, 40,  200, 255, 128, 128, 128, 255, 0,   0,   0,   255,
  };
  auto input = MakeTexture(4, 2, PIXEL_FORMAT_RGBA8_UNORM, img.data(), USAGE_SHADER_READ);
  PostProcess pp(context_.get(), "ColorReplace", 0);
  ASSERT_EQ(pp.Init("ColorReplace"), 0u);
  pp.SetTexture("inputImage", input);
  auto target = MakeTarget(4, 2);

  // Each three-float colour is padded to 16 bytes, making a 32-byte block. src stays zero in every
  // run here: the expected values take the reference colour from texel (0, 0) of the image
  // instead.
  struct Params {
    float src[3], pad0, dst[3], pad1;
  };
  const float refF[3] = {ref[0] / 255.0f, ref[1] / 255.0f, ref[2] / 255.0f};
  // Reference colour as target: every texel comes back (nearly) unchanged.
  Params same{{0, 0, 0}, 0, {refF[0], refF[1], refF[2]}, 0};
  ASSERT_EQ(pp.UpdateGlobalParams(&same, sizeof(same), false), 0u);
  std::vector<uint8_t> px = RunInto(pp, target);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (img[i * 4 + 3] == 0) {
      for (size_t c = 0; c < 4; ++c) EXPECT_EQ(px[i * 4 + c], img[i * 4 + c]);  // transparent texel unchanged
      continue;
    }
    // The library's L* scale factors (2.55 out, 0.4 back) are not exact
    // inverses, so the round trip lands near, not on, the input colour.
    const float t[3] = {img[i * 4] / 255.0f, img[i * 4 + 1] / 255.0f, img[i * 4 + 2] / 255.0f};
    float expected[3];
    // With target and reference equal, the Lab shift is zero, so only the uneven L scaling
    // separates the result from the input.
    ColorReplaceCpu(t, refF, refF, expected);
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(px[i * 4 + c] / 255.0f, std::fmin(std::fmax(expected[c], 0.f), 1.f), kTol) << c;
      // Looser second check, in byte steps: it ties the result to the input itself, so an error
      // shared by the shader and ColorReplaceCpu would still show.
      EXPECT_NEAR(px[i * 4 + c], img[i * 4 + c], 10.0) << c;
    }
    EXPECT_EQ(px[i * 4 + 3], img[i * 4 + 3]);
  }

  // Another target colour: each texel follows the formula.
  Params shift{{0, 0, 0}, 0, {0.2f, 0.5f, 0.9f}, 0};
  // The block has the same size as before, so the existing buffer can take it without being
  // recreated.
  ASSERT_EQ(pp.UpdateGlobalParams(&shift, sizeof(shift), false), 0u);
  px = RunInto(pp, target);
  for (size_t i = 0; i < 8; ++i) {
    if (img[i * 4 + 3] == 0) continue;
    SCOPED_TRACE(i);
    const float t[3] = {img[i * 4] / 255.0f, img[i * 4 + 1] / 255.0f, img[i * 4 + 2] / 255.0f};
    float expected[3];
    ColorReplaceCpu(t, shift.dst, refF, expected);
    for (size_t c = 0; c < 3; ++c)
      EXPECT_NEAR(px[i * 4 + c] / 255.0f, std::fmin(std::fmax(expected[c], 0.f), 1.f), kTol);
    EXPECT_EQ(px[i * 4 + 3], img[i * 4 + 3]);
  }

  // Switch texel with red 0: every opaque texel becomes the target colour.
  img[4 * 4] = 0;
  auto switched = MakeTexture(4, 2, PIXEL_FORMAT_RGBA8_UNORM, img.data(), USAGE_SHADER_READ);
  pp.SetTexture("inputImage", switched);
  // The parameters from the shift run are still set; only the input texture has changed.
  px = RunInto(pp, target);
  for (size_t i = 0; i < 8; ++i) {
    if (img[i * 4 + 3] == 0) continue;
    SCOPED_TRACE(i);
    // Compared exactly, without kTol, since the target colour is expected without a trip through
    // Lab.
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(px[i * 4 + c], ToUnorm8(shift.dst[c]));
    EXPECT_EQ(px[i * 4 + 3], img[i * 4 + 3]);
  }
}

TEST_F(PostProcessGpu, SpriteShadersDecodeColourRgbaAndAlphaPlusI420) {
  auto target = MakeTarget(2, 2);
  Sprite2DGlobalParams params;
  params.color[0] = 0.5f;
  params.color[1] = 0.25f;
  params.color[2] = 1.0f;
  params.color[3] = 0.8f;
  params.alpha = 0.5f;
  for (int srgb : {0, 1}) {
    SCOPED_TRACE(srgb);
    params.srgbToRgb = srgb;
    std::vector<uint8_t> px = DrawSprite("Color", params, {}, target);
    ASSERT_EQ(px.size(), 16u);
    for (size_t c = 0; c < 3; ++c) {
      const float v = srgb ? SrgbDecode(params.color[c]) : params.color[c];
      EXPECT_NEAR(px[c] / 255.0f, v, kTol);
    }
    // The colour's alpha times the global one, 0.8 * 0.5 = 0.4. It is the same in both rounds
    // because sRGB decoding touches only the three colour channels.
    EXPECT_NEAR(px[3] / 255.0f, 0.4f, kTol);
  }

  // RGBA: texel for texel on a 2 x 2 target; the flipped variant swaps rows.
  const uint8_t tex[16] = {255, 0, 0, 255, 0, 255, 0, 200, 0, 0, 255, 100, 50, 100, 150, 0};
  auto texture = MakeTexture(2, 2, PIXEL_FORMAT_RGBA8_UNORM, tex, USAGE_SHADER_READ);
  params.srgbToRgb = 0;
  params.alpha = 1.0f;
  std::vector<uint8_t> px = DrawSprite("RGBA", params, {texture}, target);
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(px[i], tex[i], 1) << i;
  px = DrawSprite("RGBAVFlip", params, {texture}, target);
  for (size_t y = 0; y < 2; ++y) {
    // A row is 2 texels of 4 bytes, so row y of the target is compared with the 8 bytes of the
    // other row: y = 0 with tex[8..15].
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(px[y * 8 + i], tex[(1 - y) * 8 + i], 1) << y << " " << i;
  }
  params.srgbToRgb = 1;
  params.alpha = 0.5f;
  px = DrawSprite("RGBA", params, {texture}, target);
  for (size_t i = 0; i < 4; ++i) {
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(px[i * 4 + c] / 255.0f, SrgbDecode(tex[i * 4 + c] / 255.0f), kTol);
    EXPECT_NEAR(px[i * 4 + 3] / 255.0f, 0.5f * tex[i * 4 + 3] / 255.0f, kTol);
  }

  // Alpha plus I420: Y 16 is black, Y 235 white; U = V = 128.
  params.srgbToRgb = 0;
  params.alpha = 1.0f;
  // A 1 x 1 plane gives every pixel of the target the same sample, so checking the first pixel is
  // enough.
  auto plane = [&](uint8_t v) { return MakeTexture(1, 1, PIXEL_FORMAT_R8_UNORM, &v, USAGE_SHADER_READ); };
  struct Row {
    uint8_t y;
    float expected;
  };
  for (const Row& row : {Row{16, 0.0f}, Row{235, 1.0f}}) {
    SCOPED_TRACE(row.y);
    // Plane order is alpha, Y, U, V.
    px = DrawSprite("AI420", params, {plane(200), plane(row.y), plane(128), plane(128)}, target);
    const float y = row.y / 255.0f, u = 128 / 255.0f, v = 128 / 255.0f;
    const float rgb[3] = {1.164f * y + 1.596f * v - 0.87075f, 1.164f * y - 0.392f * u - 0.812f * v + 0.52925f,
                          1.164f * y + 2.016f * u - 1.08075f};
    for (size_t c = 0; c < 3; ++c) {
      // Checks the reference formula itself against black and white. It needs 2 steps of room
      // because 128 / 255 is 0.50196, not 0.5: for Y 16, red comes to about 0.0034.
      EXPECT_NEAR(rgb[c], row.expected, 2.0f / 255.0f);
      EXPECT_NEAR(px[c] / 255.0f, std::fmin(std::fmax(rgb[c], 0.f), 1.f), kTol);
    }
    EXPECT_EQ(px[3], 200);
  }
}

// Codes are compared whole, so a change to any of the three MakeError arguments on the library
// side fails here.
TEST_F(PostProcessGpu, CallOrderAndArgumentErrors) {
  PostProcess pp(context_.get(), "ToneMapping", 0);
  EXPECT_EQ(pp.Run(), MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 69));
  EXPECT_EQ(pp.SetRenderTargetView(0, nullptr), MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 122));
  uint32_t x = 0, y = 0, z = 0;
  EXPECT_EQ(pp.GetThreadGroupSize(&x, &y, &z), MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 134));
  // A failed Init leaves the object usable: the next call initialises the same pp with a valid
  // name.
  EXPECT_EQ(pp.Init("NoSuchTechnique"), MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 38));
  ASSERT_EQ(pp.Init("ToneMapping"), 0u);
  // The same call now gives a different code: the pass is initialised, but its technique is a
  // graphics one and has no thread group.
  EXPECT_EQ(pp.GetThreadGroupSize(&x, &y, &z), MakeError(BRX_ERR_NOT_SUPPORT, src::kEffectPostprocess, 137));
  EXPECT_EQ(pp.SetRenderTargetView(8, nullptr), MakeError(BRX_ERR_INVALID_ARG, src::kEffectPostprocess, 125));

  // GlobalParams: kept without recreate, replaced with it, and a block larger
  // than the buffer is refused instead of being cut short.
  const float block[16] = {1, 2, 3, 4};
  ASSERT_EQ(pp.UpdateGlobalParams(block, 32, false), 0u);
  auto first = pp.GetGlobalParams();
  ASSERT_TRUE(first);
  EXPECT_EQ(pp.UpdateGlobalParams(block, 32, false), 0u);
  EXPECT_EQ(pp.GetGlobalParams(), first);
  EXPECT_EQ(pp.UpdateGlobalParams(block, 64, false), MakeError(BRX_ERR_INVALID_ARG, src::kEffectPostprocess, 150));
  EXPECT_EQ(pp.UpdateGlobalParams(block, 64, true), 0u);
  EXPECT_NE(pp.GetGlobalParams(), first);
  EXPECT_EQ(pp.GetGlobalParams()->GetSize(), 64u);

  ColorCvtRGBA2AYUVI420 cvt(context_.get());
  ASSERT_EQ(cvt.Init(true), 0u);
  PostProcess compute(context_.get(), "cs", 0);
  ASSERT_EQ(compute.Init("RGBAToAI420", {{"RGB_TO_SRGB", "0"}}), 0u);
  EXPECT_FALSE(compute.IsGraphics());
  EXPECT_EQ(compute.GetThreadGroupSize(&x, &y, &z), 0u);
  EXPECT_EQ(x, 8u);
  EXPECT_EQ(y, 8u);
  EXPECT_EQ(z, 1u);
}

// A compute pass whose kernel cannot run reports the render context's code
// instead of success: a kernel that does not compile, a compute technique
// without a kernel, a dispatch outside a compute pass. The pass is still
// ended, so the frame goes on.
TEST_F(PostProcessGpu, ComputeRunsReportTheDispatchsFailure) {
  const uint32_t kNotCompiled = MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 115);
  const uint32_t kNoKernel = MakeError(BRX_ERR_INVALID_ARG, src::kMetalRenderContext, 737);
  const uint32_t kNoComputePass = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kMetalShader, 38);
  const uint32_t kNotInit = MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 69);

  PostProcess idle(context_.get(), "idle", 0);
  // Dispatch without Init gives the same code as Run without Init in the test above.
  EXPECT_EQ(idle.Dispatch(), kNotInit);

  PostProcess broken(context_.get(), "broken", 0);
  ASSERT_EQ(broken.Init("RGBAToAI420", {{"RGB_TO_SRGB", "0"}}), 0u);
  Shader* kernel = broken.GetVariant()->GetProgram()->GetShader(SHADER_STAGE_CS);
  ASSERT_NE(kernel, nullptr);
  // Replacing the source is only meaningful before the first compile, so the test stops here if
  // the kernel was already built.
  ASSERT_FALSE(kernel->IsCompiled());
  // nope() is not declared anywhere, so the text is a well-formed shader that fails in
  // compilation.
  const std::string text = "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\nvoid main() { nope(); }\n";
  kernel->SetSource(text.data(), static_cast<int64_t>(text.size()));
  broken.SetDispatchSize(1, 1, 1);

  context_->GetEffect()->CreateTechnique("NoKernel", nullptr, nullptr, "CopyPS", nullptr);
  PostProcess pixelOnly(context_.get(), "pixel only", 0);
  ASSERT_EQ(pixelOnly.Init("NoKernel"), 0u);
  ASSERT_FALSE(pixelOnly.IsGraphics());
  // A non-zero size, so that the missing kernel is the only reason left for the run to fail.
  pixelOnly.SetDispatchSize(1, 1, 1);

  PostProcess outside(context_.get(), "outside", 0);
  // Takes the "1" variant, because the "0" variant's kernel was given broken source above.
  ASSERT_EQ(outside.Init("RGBAToAI420", {{"RGB_TO_SRGB", "1"}}), 0u);
  auto source = MakeTexture(8, 2, PIXEL_FORMAT_RGBA8_UNORM, nullptr, USAGE_SHADER_READ);
  auto planes = MakeTexture(1024, 1, PIXEL_FORMAT_R32_UINT, nullptr, USAGE_SHADER_READ | USAGE_SHADER_WRITE);
  const uint32_t rect[4] = {0, 0, 8, 2};
  auto copyRect = MakeConstant(rect, sizeof(rect));
  outside.SetTexture("src_rgba", source);
  outside.SetTexture("dst_ai420", planes);
  outside.SetBuffer("copy_rect", copyRect);
  // One 8 x 8 group covers the whole 8 x 2 rectangle.
  outside.SetDispatchSize(1, 1, 1);

  // All runs share one frame, with the failing ones first, so the last Run and EndFrame show that
  // the failures left the frame usable.
  ASSERT_EQ(context_->BeginFrame(), 0u);
  EXPECT_EQ(broken.Run(), kNotCompiled);
  EXPECT_EQ(pixelOnly.Run(), kNoKernel);
  // Dispatch called directly finds no open compute pass, whereas Run on the same object below
  // succeeds.
  EXPECT_EQ(outside.Dispatch(), kNoComputePass);
  // The same kernel in a compute pass runs.
  EXPECT_EQ(outside.Run(), 0u);
  EXPECT_EQ(context_->EndFrame(), 0u);
}

TEST_F(PostProcessGpu, TextureBlendTargetsFollowSizeAndReadability) {
  TextureBlend blend(context_.get());
  auto quad = CreateScreenQuadMesh(rc_, nullptr);
  auto tex = MakeTexture(1, 1, PIXEL_FORMAT_RGBA8_UNORM, "\x10\x20\x30\xff", USAGE_SHADER_READ);
  EXPECT_EQ(blend.Blend(tex, quad), MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kEffectColorSpaceConvert, 520));
  // The variant and the texture list are checked separately: first a null variant with a texture,
  // then a valid variant with an empty list.
  EXPECT_EQ(blend.Draw(nullptr, {tex}, quad), MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 533));
  TechniqueVariant* rgba = context_->GetEffect()->GetTechniqueVariant("RGBA", EmptyPredefineList());
  EXPECT_EQ(blend.Draw(rgba, {}, quad), MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 536));

  ASSERT_EQ(blend.PrepareTarget(4, 4, 0), 0u);
  auto first = blend.GetTarget();
  ASSERT_EQ(blend.PrepareTarget(4, 4, 0), 0u);
  // An identical request keeps the target, so repeated calls do not replace it.
  EXPECT_EQ(blend.GetTarget(), first);
  // Asking for a readable target of the same size must give one the CPU can read.
  ASSERT_EQ(blend.PrepareTarget(4, 4, 1), 0u);
  EXPECT_NE(blend.GetTarget(), first);
  EXPECT_TRUE(blend.GetTarget()->GetDesc().usage & USAGE_CPU_READ);
  ASSERT_EQ(blend.PrepareTarget(8, 2, 1), 0u);
  EXPECT_EQ(blend.GetTarget()->GetDesc().width, 8u);

  // A blend of one opaque texel over a cleared target gives that texel.
  ASSERT_EQ(blend.PrepareTarget(2, 2, 1), 0u);
  // The clear colour is set before BeginPass, and transparent black makes any uncovered pixel show
  // up as 0.
  ASSERT_EQ(blend.SetClearColor(0, 0, 0, 0), 0u);
  ASSERT_EQ(context_->BeginFrame(), 0u);
  blend.BeginPass();
  EXPECT_EQ(blend.Blend(tex, quad), 0u);
  blend.EndPass();
  // Needs the pass to be closed and the frame still open, the same order as in the fixture's
  // helpers.
  ASSERT_EQ(rc_->SynchronizeTexture(blend.GetTarget()), 0u);
  ASSERT_EQ(context_->EndFrame(), 0u);
  std::vector<uint8_t> px = ReadBytes(blend.GetTarget());
  ASSERT_EQ(px.size(), 16u);
  for (size_t i = 0; i < 4; ++i) {
    // The single texel is stretched over all four pixels. Its alpha is 255, so nothing of the
    // cleared background may remain.
    EXPECT_NEAR(px[i * 4 + 0], 0x10, 1);
    EXPECT_NEAR(px[i * 4 + 1], 0x20, 1);
    EXPECT_NEAR(px[i * 4 + 2], 0x30, 1);
    EXPECT_EQ(px[i * 4 + 3], 0xff);
  }
}

}  // namespace
}  // namespace brx
