/*
 * Converts RGBA textures to planar alpha, Y, U and V with a compute shader, and composites sprite
 * layers into a render target. Convert sizes a word texture, uploads the copy rectangle, picks a
 * shader variant and runs it; ReadBack then reads that texture, going through ReadBackUnpadded
 * when its rows are not already the tight block. Prepare may compile the shader on a worker
 * thread, which must be joined before the shader or the variants are touched. TextureBlend keeps a
 * frame buffer and target that PrepareTarget sets up for the passes and draws that follow.
 */
#include "engine/effect/color_space_convert.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "engine/effect/effect.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/program.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/shader.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"

namespace brx {
namespace {

// Some codes cover more than one check: this one also reports a missing render context,
// kErrConvertSource both a null and an oversized source, and kErrReadBackNoMem also an unexpected
// stride.
constexpr uint32_t kErrOutputTexture = MakeError(BRX_ERR_INVALID_INIT, src::kEffectColorSpaceConvert, 146);
constexpr uint32_t kErrConvertRect = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 150);
constexpr uint32_t kErrConvertSource = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 152);
constexpr uint32_t kErrConvertGroupSize = MakeError(BRX_ERR_INVALID_SHADER, src::kEffectColorSpaceConvert, 160);
constexpr uint32_t kErrReadBackNoOutput = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kEffectColorSpaceConvert, 200);
constexpr uint32_t kErrReadBackRect = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 205);
constexpr uint32_t kErrReadBackNoMem = MakeError(BRX_ERR_NO_MEM, src::kEffectColorSpaceConvert, 207);
constexpr uint32_t kErrBlendFrameBuffer = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 401);
constexpr uint32_t kErrBlendTarget = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 420);
constexpr uint32_t kErrBlendNotPrepared = MakeError(BRX_ERR_INVALID_INVOKE_FLOW, src::kEffectColorSpaceConvert, 520);
constexpr uint32_t kErrBlendNoVariant = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 533);
constexpr uint32_t kErrBlendNoTexture = MakeError(BRX_ERR_INVALID_ARG, src::kEffectColorSpaceConvert, 536);

// Uploaded byte for byte as "copy_rect", so the order and type of the fields must match what the
// shader declares.
struct CopyRect {
  uint32_t x, y, width, height;
};

// The linear form of an sRGB format; any other format is its own.
uint32_t LinearForm(uint32_t format) {
  // Callers also use this as the sRGB test: a format is sRGB when LinearForm(format) != format. A
  // pair added here therefore also changes which variant VariantFor picks.
  switch (format) {
    case PIXEL_FORMAT_RGBA8_UNORM_SRGB: return PIXEL_FORMAT_RGBA8_UNORM;
    case PIXEL_FORMAT_BGRA8_UNORM_SRGB: return PIXEL_FORMAT_BGRA8_UNORM;
    default: return format;
  }
}

// A rectangle {x0, x1, y0, y1} inside a width x height source.
bool ValidRect(const uint32_t* r, uint32_t width, uint32_t height) {
  // The end edges are exclusive, so {0, 640, 0, 480} fits a 640 x 480 source and an empty
  // rectangle passes. The start <= end tests keep the later unsigned subtractions from wrapping.
  return r[0] <= r[1] && r[2] <= r[3] && r[1] <= width && r[3] <= height;
}

}  // namespace

ColorCvtRGBA2AYUVI420::ColorCvtRGBA2AYUVI420(Context* context) : PostProcess(context, "RGBA to AYUVI420", 0) {}
// Destroying a std::thread that is still joinable ends the process, so the worker is joined first.
ColorCvtRGBA2AYUVI420::~ColorCvtRGBA2AYUVI420() { FinishPrepare(); }

uint32_t ColorCvtRGBA2AYUVI420::Init(bool srgb) {
  // A worker may still be compiling a shader of the variants about to be replaced.
  FinishPrepare();
  PredefineList predefines = {{"RGB_TO_SRGB", srgb ? "1" : "0"}};
  if (uint32_t err = PostProcess::Init("RGBAToAI420", predefines)) return err;
  // Convert overwrites variant_ for each source, so Init's choice is kept separately.
  plainVariant_ = variant_;
  codesVariant_ = nullptr;
  if (srgb) {
    // Without it every source takes Init's variant, as it always could.
    predefines.emplace_back("SOURCE_SRGB_BYTES", "1");
    Effect* effect = context_->GetEffect();
    codesVariant_ = effect ? effect->GetTechniqueVariant("RGBAToAI420", predefines) : nullptr;
  }
  return 0;
}

TechniqueVariant* ColorCvtRGBA2AYUVI420::VariantFor(uint32_t sourceFormat) const {
  // Both conditions are needed: codesVariant_ is null unless Init asked for sRGB output and the
  // variant was found, and a format that is its own linear form has no codes to preserve.
  return codesVariant_ && LinearForm(sourceFormat) != sourceFormat ? codesVariant_ : plainVariant_;
}

void ColorCvtRGBA2AYUVI420::Prepare(uint32_t sourceFormat) {
  FinishPrepare();
  TechniqueVariant* variant = VariantFor(sourceFormat);
  const std::shared_ptr<Program>& program = variant ? variant->GetProgram() : nullptr;
  Shader* shader = program ? program->GetShader(SHADER_STAGE_CS) : nullptr;
  // Nothing to do without a compute shader or when it is already built, so repeated calls for the
  // same format cost little.
  if (!shader || shader->IsCompiled()) return;
  try {
    // Nothing else uses the shader until FinishPrepare has joined.
    prepare_ = std::thread([shader] {
      // An exception leaving a thread's function would call std::terminate, so none may get out of
      // here.
      try {
        shader->Compile();
      } catch (...) {
        // Left uncompiled: the conversion compiles it again.
      }
    });
  } catch (const std::system_error&) {
    // Built by the first conversion instead.
  }
}

void ColorCvtRGBA2AYUVI420::FinishPrepare() {
  // After join the thread is no longer joinable, so this can be called any number of times, and
  // prepare_ can be assigned again.
  if (prepare_.joinable()) prepare_.join();
}

std::shared_ptr<Texture> ColorCvtRGBA2AYUVI420::ReadableSource(const std::shared_ptr<Texture>& source) {
  const uint32_t format = source->GetDesc().format;
  if (VariantFor(format) == plainVariant_) return source;
  // An expired weak_ptr locks to null, which differs from any real source, so a new texture at a
  // freed texture's address is not taken for the old one.
  if (viewSource_.lock() != source) {
    // Made once per source; one that cannot be made is not tried again.
    view_.reset();
    RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
    view_ = rc ? rc->CreateTextureView(source, LinearForm(format)) : nullptr;
    viewSource_ = source;
  }
  return view_;
}

// Checks the source and rectangle before anything is changed. The pixel limit is 429,496,729,
// which keeps the pixels * 5 in RowsFor within 32 bits. On success the output texture holds the
// planes, and ReadBack relies on the sizes recorded here.
uint32_t ColorCvtRGBA2AYUVI420::Convert(const std::shared_ptr<Texture>& source, const uint32_t* rect,
                                        bool synchronize) {
  if (!source) return kErrConvertSource;
  const TextureDesc& sd = source->GetDesc();
  // An out-of-range rectangle would make the shader read outside the source
  // and write past the planes it sized.
  if (rect && !ValidRect(rect, sd.width, sd.height)) return kErrConvertRect;
  // The whole dispatch must fit the output texture's rows in 32 bits.
  if (static_cast<uint64_t>(sd.width) * sd.height > 0x7FFFFFFFull / 5) return kErrConvertSource;
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  if (!rc) return kErrOutputTexture;
  FinishPrepare();

  // Rows of 1024 words, or of 2048 for a padded block that would not fit.
  const uint64_t bytes = PaddedBytes(sd.width, sd.height);
  // The narrow form holds 16384 * 4096 = 67,108,864 bytes. An 8192 x 4096 source needs 83,886,080,
  // so it gets 2048 words per row and 10240 rows.
  const uint32_t words = bytes <= static_cast<uint64_t>(kMaxRows) * kRowWidth ? kRowWords : 2 * kRowWords;
  // Rounds up to whole rows: 1920 x 1080 gives 5,184,000 bytes, or 1265.6 rows of 4096, hence
  // 1266.
  const auto rows = static_cast<uint32_t>((bytes + 4 * words - 1) / (4 * words));
  if (!output_ || output_->GetDesc().height != rows || output_->GetDesc().width != words) {
    // The old reference is dropped before the new texture is made. If creation fails, output_
    // stays null and ReadBack reports that there is no output.
    output_.reset();
    TextureDesc desc;
    desc.type = TEXTURE_TYPE_2D;
    desc.width = words;
    desc.height = rows;
    desc.format = PIXEL_FORMAT_R32_UINT;
    desc.usage = USAGE_SHADER_READ | USAGE_SHADER_WRITE | USAGE_CPU_READ;
    output_ = rc->CreateTexture(&desc, nullptr, 0);
    if (!output_) return kErrOutputTexture;
  }
  // Turns edges into origin and size: {10, 110, 20, 70} becomes x 10, y 20, width 100, height 50.
  CopyRect copy = rect ? CopyRect{rect[0], rect[2], rect[1] - rect[0], rect[3] - rect[2]}
                       : CopyRect{0, 0, sd.width, sd.height};
  if (!copyRect_) copyRect_ = rc->CreateConstantBuffer(sizeof(CopyRect), USAGE_CPU_WRITE);
  if (copyRect_) {
    ResourceData data;
    data.data = &copy;
    data.size = sizeof(copy);
    copyRect_->Update(&data);
  }
  // An sRGB source without a linear view is converted as before.
  std::shared_ptr<Texture> readable = ReadableSource(source);
  // The variant and the texture bound below must change together: without a readable view, both
  // the plain variant and the source itself are used.
  variant_ = readable ? VariantFor(sd.format) : plainVariant_;
  SetTexture("src_rgba", readable ? readable : source);
  SetBuffer("copy_rect", copyRect_);
  SetTexture("dst_ai420", output_);

  uint32_t tx = 0, ty = 0, tz = 0;
  if (uint32_t err = GetThreadGroupSize(&tx, &ty, &tz)) return err;
  // Both values are divisors below. The divisions round up so that partial groups at the right and
  // bottom edges still run: with 8 x 8 threads, 1920 x 1080 takes 30 x 68 groups.
  if (tx == 0 || ty == 0) return kErrConvertGroupSize;
  // A thread converts 8 x 2 pixels.
  SetDispatchSize((copy.width + 8 * tx - 1) / (8 * tx), (copy.height + 2 * ty - 1) / (2 * ty), 1);
  // What the texture holds from here on, for ReadBack.
  sourceRows_ = RowsFor(sd.width * sd.height);
  // The row count above covers the whole source, but these are the size of the copied rectangle,
  // from which ReadBackUnpadded works out where each plane starts.
  convertedWidth_ = copy.width;
  convertedHeight_ = copy.height;
  if (uint32_t err = Run()) return err;
  if (synchronize) return rc->SynchronizeTexture(output_);
  return 0;
}

// The optional rectangle only sets how many rows are returned; its origin plays no part, since the
// planes start at byte 0. For 640 x 480 that is 768,000 bytes, or 188 rows. More rows than the
// converted source fills are refused.
uint32_t ColorCvtRGBA2AYUVI420::ReadBack(std::shared_ptr<BitmapBuffer>& out, const uint32_t* rect) {
  if (!output_) return kErrReadBackNoOutput;
  uint32_t bottom = sourceRows_;
  if (rect) {
    if (rect[0] > rect[1] || rect[2] > rect[3]) return kErrReadBackRect;
    const uint64_t pixels = static_cast<uint64_t>(rect[1] - rect[0]) * (rect[3] - rect[2]);
    const uint64_t rows = (pixels * 5 / 2 + kRowWidth - 1) / kRowWidth;
    if (rows > bottom) return kErrReadBackRect;
    bottom = static_cast<uint32_t>(rows);
  }
  // An empty block is refused by the texture read below, as it always was.
  if (bottom != 0 && (PaddedWidth(convertedWidth_) != convertedWidth_ || output_->GetDesc().width != kRowWords)) {
    return ReadBackUnpadded(out, bottom);
  }
  const uint32_t box[4] = {0, kRowWords, 0, bottom};
  if (uint32_t err = output_->Read(out, box)) return err;
  // The same bytes, described as the byte rows they are: a row of words and
  // a row of bytes have the same stride, so neither form copies.
  const bool ok = out->external ? out->Attach(kRowWidth, bottom, PIXEL_FORMAT_R8_UNORM, out->data, out->stride)
                                : out->Resize(kRowWidth, bottom, PIXEL_FORMAT_R8_UNORM);
  return ok ? 0 : kErrReadBackNoMem;
}

// Moves each plane row from its padded to its tight position. For 10 x 4 the pitch is 16, so A, Y,
// U and V start at 0, 64, 128 and 144 in the texture, and at 0, 40, 80 and 90 in the result.
uint32_t ColorCvtRGBA2AYUVI420::ReadBackUnpadded(std::shared_ptr<BitmapBuffer>& out, uint32_t rows) {
  const uint32_t w = convertedWidth_, h = convertedHeight_;
  const uint64_t pitch = PaddedWidth(w);
  const uint32_t words = output_->GetDesc().width;
  const uint64_t paddedRows = (PaddedBytes(w, h) + 4 * words - 1) / (4 * words);
  // A converted rectangle without rows gives 0 here; reading at least one row keeps the box from
  // being empty.
  const uint32_t box[4] = {0, words, 0, static_cast<uint32_t>(std::max<uint64_t>(paddedRows, 1))};
  if (!padded_) padded_ = std::make_shared<BitmapBuffer>();
  if (uint32_t err = output_->Read(padded_, box)) return err;
  // Read as one run of bytes, as the shader wrote them.
  if (padded_->stride != 4 * words) return kErrReadBackNoMem;
  // A bitmap wrapping another texture's memory cannot be resized.
  if (out->external) out = std::make_shared<BitmapBuffer>();
  if (!out->Resize(kRowWidth, rows, PIXEL_FORMAT_R8_UNORM)) return kErrReadBackNoMem;
  // Both are whole rows of kRowWidth bytes, so each is one run of bytes.
  const uint8_t* from = padded_->data;
  uint8_t* to = out->data;
  const uint64_t size = static_cast<uint64_t>(rows) * kRowWidth;
  // Clears what no plane reaches: the end of the last row, and whole rows when the converted
  // rectangle was smaller than its source.
  std::memset(to, 0, size);
  // The caller may ask for fewer rows than the planes fill, so copies are clipped at the end of
  // the result. The dst test also keeps size - dst from wrapping.
  auto copy = [&](uint64_t dst, uint64_t src, uint64_t n) {
    if (dst < size) std::memcpy(to + dst, from + src, std::min(n, size - dst));
  };
  const uint64_t n = static_cast<uint64_t>(w) * h;
  for (uint64_t y = 0; y < h; ++y) {
    copy(y * w, y * pitch, w);
    copy(n + y * w, pitch * h + y * pitch, w);
  }
  // Chroma has half the pitch and half the rows, rounded down: 8 * 2 = 16 bytes for the 10 x 4
  // case.
  const uint64_t chromaPlane = (pitch / 2) * (h / 2);
  for (uint64_t y = 0; y < h / 2; ++y) {
    copy(2 * n + (y * w) / 2, 2 * pitch * h + y * (pitch / 2), w / 2);
    copy((9 * n) / 4 + (y * w) / 2, 2 * pitch * h + chromaPlane + y * (pitch / 2), w / 2);
  }
  return 0;
}

// ---------------------------------------------------------------------------

TextureBlend::~TextureBlend() = default;

uint32_t TextureBlend::PrepareTarget(uint32_t width, uint32_t height, uint8_t readable) {
  // Cleared first, so that Blend refuses to draw after any failure below.
  prepared_ = 0;
  RenderContext* rc = context_ ? context_->GetRenderContext() : nullptr;
  if (!frameBuffer_ && rc) frameBuffer_ = rc->CreateFrameBuffer();
  if (!frameBuffer_) return kErrBlendFrameBuffer;
  // Reduced to 0 or 1 so that two different non-zero flags do not count as a change and rebuild
  // the target.
  const uint8_t wantReadable = readable ? 1 : 0;
  // A change of the readable flag needs a texture of the other usage.
  if (!target_ || target_->GetDesc().width != width || target_->GetDesc().height != height ||
      readable_ != wantReadable) {
    target_.reset();
    TextureDesc desc;
    desc.type = TEXTURE_TYPE_2D;
    desc.width = width;
    desc.height = height;
    desc.format = PIXEL_FORMAT_RGBA8_UNORM;
    desc.usage = USAGE_SHADER_READ | USAGE_RENDER_TARGET | (wantReadable ? static_cast<uint32_t>(USAGE_CPU_READ) : 0u);
    target_ = rc->CreateTexture(&desc, nullptr, 0);
    if (!target_) return kErrBlendTarget;
    readable_ = wantReadable;
    // Needed only for a new texture; a reused one is still attached from the earlier call.
    frameBuffer_->SetColorAttachment(0, rc->CreateRenderViewOfLevel(target_, 0));
  }
  frameBuffer_->viewport = Viewport{0, 0, width, height};
  prepared_ = 1;
  return 0;
}

// The frame buffer object is kept. With target_ null, the next PrepareTarget makes a texture and
// attaches it again.
void TextureBlend::ReleaseTarget() {
  prepared_ = 0;
  target_.reset();
  if (frameBuffer_) frameBuffer_->DetachAll();
}

// Needs the frame buffer that the first PrepareTarget creates.
uint32_t TextureBlend::SetClearColor(float r, float g, float b, float a) {
  if (!frameBuffer_) return kErrBlendFrameBuffer;
  ClearValue clear;
  clear.loadOp = LOAD_OP_CLEAR;
  clear.value[0] = r;
  clear.value[1] = g;
  clear.value[2] = b;
  clear.value[3] = a;
  frameBuffer_->SetClearColor(0, clear);
  return 0;
}

// Requires an earlier successful PrepareTarget, as the frame buffer and render context are used
// unchecked. Pair each call with EndPass.
void TextureBlend::BeginPass() {
  RenderPassInfo info;
  info.name = "TextureBlend";
  info.frameBuffer = frameBuffer_;
  context_->GetRenderContext()->BeginRenderPass(info);
}

void TextureBlend::EndPass() { context_->GetRenderContext()->EndRenderPass(); }

// Binds the textures by position as "Texture0", "Texture1" and so on, so their order must match
// the variant's shader. Unlike Blend, it does not test prepared_.
uint32_t TextureBlend::Draw(TechniqueVariant* variant, const std::vector<std::shared_ptr<Texture>>& textures,
                            const std::shared_ptr<Mesh>& quad, const Sprite2DGlobalParams* params) {
  if (!variant) return kErrBlendNoVariant;
  if (textures.empty()) return kErrBlendNoTexture;
  RenderContext* rc = context_->GetRenderContext();
  if (!globalParams_) globalParams_ = rc->CreateConstantBuffer(sizeof(Sprite2DGlobalParams), USAGE_CPU_WRITE);
  // The buffer is shared by all draws, so defaults are written too; otherwise a draw without
  // params would use the values of the one before.
  Sprite2DGlobalParams block = params ? *params : Sprite2DGlobalParams();
  if (globalParams_) {
    ResourceData data;
    data.data = &block;
    data.size = sizeof(block);
    globalParams_->Update(&data);
  }
  variant->SetBuffer("GlobalParams", globalParams_);
  for (size_t i = 0; i < textures.size(); ++i) variant->SetTexture("Texture" + std::to_string(i), textures[i]);
  return variant->Draw(quad);
}

// Draws one layer as "Texture0". A missing effect or variant is passed on as null, which Draw
// reports as kErrBlendNoVariant.
uint32_t TextureBlend::Blend(const std::shared_ptr<Texture>& texture, const std::shared_ptr<Mesh>& quad,
                             const Sprite2DGlobalParams* params) {
  if (!prepared_) return kErrBlendNotPrepared;
  Effect* effect = context_->GetEffect();
  TechniqueVariant* variant = effect ? effect->GetTechniqueVariant("RGBA", EmptyPredefineList()) : nullptr;
  return Draw(variant, {texture}, quad, params);
}

}  // namespace brx
