// test-labels: gpu threads
// RGBA to alpha plus I420 on the GPU, plane by plane against the same
// formulas computed on the CPU.
#include "engine/effect/color_space_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "engine/effect/technique.h"
#include "engine/rendering/program.h"
#include "engine/rendering/shader.h"
#include "engine/util/error_code.h"
#include "tests/effect/effect_gpu_fixture.h"

namespace brx {
namespace {

using testing::EffectGpuTest;

struct Yuv {
  float y, u, v;
};

// decode: the texel is read from an sRGB texture, as its linear value.
Yuv ToYuv(const uint8_t* p, bool decode, bool srgb) {
  float c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = p[i] / 255.0f;
    if (decode) c[i] = c[i] <= 0.04045f ? c[i] / 12.92f : std::pow((c[i] + 0.055f) / 1.055f, 2.4f);
    // Clamped: the curve dips below 0 near black.
    if (srgb) c[i] = std::clamp(1.055f * std::pow(std::fabs(c[i]), 1.0f / 2.4f) - 0.055f, 0.0f, 1.0f);
  }
  return {0.257f * c[0] + 0.504f * c[1] + 0.098f * c[2] + 0.0627f,
          -0.148f * c[0] - 0.291f * c[1] + 0.439f * c[2] + 0.502f,
          0.439f * c[0] - 0.368f * c[1] - 0.071f * c[2] + 0.502f};
}

uint8_t Unorm(float v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// The block layout for a w x h rectangle at (rx, ry) of an image of width iw.
std::vector<uint8_t> ConvertCpu(const std::vector<uint8_t>& rgba, uint32_t iw, uint32_t rx, uint32_t ry, uint32_t w,
                                uint32_t h, bool decode, bool srgb) {
  std::vector<uint8_t> out(w * h * 5 / 2, 0);
  for (uint32_t gy = 0; 2 * gy + 1 < h; ++gy) {
    for (uint32_t gx = 0; 2 * gx + 1 < w; ++gx) {
      const uint32_t x0 = 2 * gx, y0 = 2 * gy;
      float su = 0, sv = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t dx = k & 1, dy = k >> 1;
        const uint8_t* p = &rgba[((ry + y0 + dy) * iw + rx + x0 + dx) * 4];
        const Yuv c = ToYuv(p, decode, srgb);
        const uint32_t off = (y0 + dy) * w + x0 + dx;
        out[off] = p[3];
        out[off + w * h] = Unorm(c.y);
        su += c.u;
        sv += c.v;
      }
      out[2 * w * h + gx + (gy * w) / 2] = Unorm(su * 0.25f);
      out[(9 * w * h) / 4 + gx + (gy * w) / 2] = Unorm(sv * 0.25f);
    }
  }
  return out;
}

// sRGB output, and the source's pixel format.
class ConvertGpu : public EffectGpuTest, public ::testing::WithParamInterface<std::tuple<bool, uint32_t>> {};

std::vector<uint8_t> Pattern(uint32_t W, uint32_t H) {
  std::vector<uint8_t> rgba(W * H * 4);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &rgba[(y * W + x) * 4];
      p[0] = static_cast<uint8_t>(x * 13 + y * 3);
      p[1] = static_cast<uint8_t>(y * 21 + x);
      p[2] = static_cast<uint8_t>((x * y * 7) & 0xFF);
      p[3] = static_cast<uint8_t>(255 - x * 5 - y);
    }
  }
  rgba[0] = rgba[1] = rgba[2] = 0;    // black
  rgba[4] = rgba[5] = rgba[6] = 255;  // white
  // Greys of every code up to 16, where the sRGB curve and its decode part
  // ways.
  for (uint32_t i = 0; i < 17 && 8 + 4 * i + 2 < rgba.size(); ++i) {
    rgba[8 + 4 * i] = rgba[8 + 4 * i + 1] = rgba[8 + 4 * i + 2] = static_cast<uint8_t>(i);
  }
  return rgba;
}

// Sources and rectangles of widths with and without row padding on the GPU
// (multiples of 8 or not), at even and odd offsets, down to one block.
// An sRGB source is read as its linear values, or with sRGB output through
// a linear view of its codes.
TEST_P(ConvertGpu, PlanesMatchTheCpuFormulas) {
  const bool srgb = std::get<0>(GetParam());
  const uint32_t format = std::get<1>(GetParam());
  const bool decode = format == PIXEL_FORMAT_RGBA8_UNORM_SRGB;
  struct Row {
    uint32_t W, H;
    bool whole;
    uint32_t rect[4];  // x0, x1, y0, y1
  };
  const Row rows[] = {
      {20, 12, true, {0, 20, 0, 12}},  {20, 12, false, {4, 14, 2, 10}}, {20, 12, false, {3, 13, 1, 9}},
      {20, 12, false, {1, 19, 0, 12}}, {20, 12, false, {5, 7, 9, 11}},  {20, 12, false, {2, 18, 3, 5}},
      {32, 6, true, {0, 32, 0, 6}},    {32, 6, false, {7, 31, 1, 5}},   {2, 2, true, {0, 2, 0, 2}},
      {70, 10, true, {0, 70, 0, 10}},  {70, 10, false, {1, 67, 1, 9}},
  };
  ColorCvtRGBA2AYUVI420 cvt(context_.get());
  ASSERT_EQ(cvt.Init(srgb), 0u);
  cvt.Prepare(format);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.W << "x" << row.H << " rect " << row.rect[0] << ".." << row.rect[1]
                                      << " x " << row.rect[2] << ".." << row.rect[3]);
    const std::vector<uint8_t> rgba = Pattern(row.W, row.H);
    auto source = MakeTexture(row.W, row.H, format, rgba.data(), USAGE_SHADER_READ | USAGE_RENDER_TARGET);
    ASSERT_EQ(context_->BeginFrame(), 0u);
    ASSERT_EQ(cvt.Convert(source, row.whole ? nullptr : row.rect, true), 0u);
    ASSERT_EQ(context_->EndFrame(), 0u);
    auto bitmap = std::make_shared<BitmapBuffer>();
    ASSERT_EQ(cvt.ReadBack(bitmap, row.whole ? nullptr : row.rect), 0u);
    const uint32_t w = row.rect[1] - row.rect[0], h = row.rect[3] - row.rect[2];
    const std::vector<uint8_t> expected = ConvertCpu(rgba, row.W, row.rect[0], row.rect[2], w, h, decode, srgb);
    // The codes of an sRGB source are read as they are for sRGB output.
    const bool codes = cvt.GetVariant()->GetKey().find("SOURCE_SRGB_BYTES=1") != std::string::npos;
    EXPECT_EQ(codes, decode && srgb);
    ASSERT_EQ(bitmap->width, 4096u);
    ASSERT_EQ(bitmap->format, static_cast<uint32_t>(PIXEL_FORMAT_R8_UNORM));
    ASSERT_EQ(bitmap->height, ColorCvtRGBA2AYUVI420::RowsFor(w * h));
    const char* planes[] = {"A", "Y", "U", "V"};
    const uint32_t starts[] = {0, w * h, 2 * w * h, 9 * w * h / 4, w * h * 5 / 2};
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(planes[p]);
      for (uint32_t k = starts[p]; k < starts[p + 1]; ++k) {
        ASSERT_NEAR(bitmap->data[k], expected[k], 1) << k;
      }
    }
    if (row.whole && !srgb && !decode && row.W > 2) {
      // Black: Y 16, white: Y 235; both with neutral chroma inputs.
      EXPECT_EQ(bitmap->data[w * h + 0], 16);
      EXPECT_EQ(bitmap->data[w * h + 1], 235);
      EXPECT_EQ(bitmap->data[0], 255);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Srgb, ConvertGpu,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(PIXEL_FORMAT_RGBA8_UNORM,
                                                                                 PIXEL_FORMAT_RGBA8_UNORM_SRGB)));

// Prepare builds, on its own thread, the shader of the variant a source of
// that format converts with, and only that one.
TEST_F(EffectGpuTest, PrepareBuildsThePipelineOfTheSourcesFormatAhead) {
  Effect* effect = context_->GetEffect();
  ASSERT_TRUE(effect);
  auto shaderOf = [&](bool codes) {
    PredefineList predefines = {{"RGB_TO_SRGB", "1"}};
    if (codes) predefines.emplace_back("SOURCE_SRGB_BYTES", "1");
    TechniqueVariant* variant = effect->GetTechniqueVariant("RGBAToAI420", predefines);
    return variant ? variant->GetProgram()->GetShader(SHADER_STAGE_CS) : nullptr;
  };
  ASSERT_TRUE(shaderOf(false) && shaderOf(true));
  EXPECT_FALSE(shaderOf(false)->IsCompiled());
  EXPECT_FALSE(shaderOf(true)->IsCompiled());
  // A linear source, then an sRGB one; each converter waits for its build
  // as it goes.
  for (const uint32_t format : {PIXEL_FORMAT_RGBA8_UNORM, PIXEL_FORMAT_RGBA8_UNORM_SRGB}) {
    SCOPED_TRACE(format);
    {
      ColorCvtRGBA2AYUVI420 cvt(context_.get());
      ASSERT_EQ(cvt.Init(true), 0u);
      cvt.Prepare(format);
    }
    EXPECT_TRUE(shaderOf(false)->IsCompiled());
    EXPECT_EQ(shaderOf(true)->IsCompiled(), format == PIXEL_FORMAT_RGBA8_UNORM_SRGB);
  }
}

// A conversion whose kernel cannot be built fails with the build's code,
// so the frame does not hand out the planes the texture held before.
TEST_F(EffectGpuTest, ConvertReportsAKernelThatCannotRun) {
  ColorCvtRGBA2AYUVI420 cvt(context_.get());
  ASSERT_EQ(cvt.Init(true), 0u);
  Shader* kernel = cvt.GetVariant()->GetProgram()->GetShader(SHADER_STAGE_CS);
  ASSERT_NE(kernel, nullptr);
  ASSERT_FALSE(kernel->IsCompiled());
  const std::string text = "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\nvoid main() { nope(); }\n";
  kernel->SetSource(text.data(), static_cast<int64_t>(text.size()));
  auto source = MakeTexture(16, 4, PIXEL_FORMAT_RGBA8_UNORM, nullptr, USAGE_SHADER_READ);
  ASSERT_EQ(context_->BeginFrame(), 0u);
  EXPECT_EQ(cvt.Convert(source, nullptr, true), MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 115));
  const uint32_t rect[4] = {0, 8, 0, 2};
  EXPECT_EQ(cvt.Convert(source, rect, false), MakeError(BRX_ERR_INVALID_INIT, src::kMetalShader, 115));
  EXPECT_EQ(context_->EndFrame(), 0u);
}

TEST_F(EffectGpuTest, ConvertSizesAndRejectsBadRectangles) {
  ColorCvtRGBA2AYUVI420 cvt(context_.get());
  auto source = MakeTexture(640, 480, PIXEL_FORMAT_RGBA8_UNORM, nullptr, USAGE_SHADER_READ);
  auto big = MakeTexture(1280, 720, PIXEL_FORMAT_RGBA8_UNORM, nullptr, USAGE_SHADER_READ);
  // Before Init the thread-group query fails.
  EXPECT_EQ(cvt.Convert(source, nullptr, false), MakeError(BRX_ERR_INVALID_INIT, src::kEffectPostprocess, 134));
  ASSERT_EQ(cvt.Init(true), 0u);
  EXPECT_EQ(ColorCvtRGBA2AYUVI420::RowsFor(640 * 480), 188u);
  EXPECT_EQ(ColorCvtRGBA2AYUVI420::RowsFor(1280 * 720), 563u);

  const uint32_t kBadRect = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 150);
  const uint32_t bad[][4] = {{10, 5, 0, 4}, {0, 4, 9, 3}, {0, 641, 0, 4}, {0, 4, 0, 481}, {700, 710, 0, 2}};
  const std::shared_ptr<Texture> before = cvt.GetOutputTexture();
  for (const auto& r : bad) EXPECT_EQ(cvt.Convert(source, r, false), kBadRect);
  EXPECT_EQ(cvt.GetOutputTexture(), before);  // refused before anything is made or dispatched

  ASSERT_EQ(context_->BeginFrame(), 0u);
  ASSERT_EQ(cvt.Convert(big, nullptr, false), 0u);
  auto first = cvt.GetOutputTexture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetDesc().height, 563u);
  // Rows of 4096 bytes as 1024 32-bit texels.
  EXPECT_EQ(first->GetDesc().width, 1024u);
  EXPECT_EQ(first->GetDesc().format, static_cast<uint32_t>(PIXEL_FORMAT_R32_UINT));
  ASSERT_EQ(cvt.Convert(source, nullptr, false), 0u);
  EXPECT_NE(cvt.GetOutputTexture(), first);
  EXPECT_EQ(cvt.GetOutputTexture()->GetDesc().height, 188u);
  auto second = cvt.GetOutputTexture();
  const uint32_t rect[4] = {0, 100, 0, 50};
  ASSERT_EQ(cvt.Convert(source, rect, false), 0u);
  EXPECT_EQ(cvt.GetOutputTexture(), second);
  // 8 x 2 pixels per thread: (100 + 63) / 64 by (50 + 15) / 16 groups.
  EXPECT_EQ(cvt.GetDispatchSize()[0], 2u);
  EXPECT_EQ(cvt.GetDispatchSize()[1], 4u);
  EXPECT_EQ(cvt.GetDispatchSize()[2], 1u);
  ASSERT_EQ(context_->EndFrame(), 0u);
  // A read-back rectangle larger than the converted block is refused.
  auto bitmap = std::make_shared<BitmapBuffer>();
  const uint32_t tooLarge[4] = {0, 1280, 0, 720};
  EXPECT_EQ(cvt.ReadBack(bitmap, tooLarge), MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 205));
  // An empty rectangle (of a width the GPU pads) converts nothing and has
  // no block to read.
  const uint32_t empty[4] = {0, 3, 0, 0};
  ASSERT_EQ(context_->BeginFrame(), 0u);
  ASSERT_EQ(cvt.Convert(source, empty, true), 0u);
  ASSERT_EQ(context_->EndFrame(), 0u);
  EXPECT_EQ(cvt.ReadBack(bitmap, empty), MakeError(BRX_ERR_INVALID_ARG, src::kMetalTexture, 565));
}

}  // namespace
}  // namespace brx
