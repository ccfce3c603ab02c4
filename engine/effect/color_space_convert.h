#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/effect/postprocess.h"
#include "engine/util/bitmap_buffer.h"

namespace brx {

class FrameBuffer;
class Mesh;
class RenderBuffer;
class Texture;
class TechniqueVariant;

// The 48-byte "GlobalParams" of the sprite techniques.
struct Sprite2DGlobalParams {
  float color[4] = {0, 0, 0, 0};
  int32_t srgbToRgb = 0;
  float alpha = 1.0f;
  int32_t validRtSize[2] = {0, 0};
  int32_t presentMode = 0;
  float t0 = 0.0f;
  float t1[2] = {0, 0};
};
static_assert(sizeof(Sprite2DGlobalParams) == 48);

// RGBA to alpha plus I420 (BT.601 limited range) on the GPU: one compute
// pass writes the planes A, Y, U, V back to back, read back as one
// contiguous block in rows of 4096 bytes. The GPU writes them four bytes at a
// time into a 32-bit texture 1024 texels wide (byte k in byte k % 4 of texel
// k / 4), with the rows of each plane padded to a multiple of 8 bytes (4 for
// U and V); for a width that is a multiple of 8 that is the block itself,
// for other widths ReadBack drops the padding. A padded block too tall for
// kMaxRows rows of 1024 texels goes into rows of 2048.
class ColorCvtRGBA2AYUVI420 : private PostProcess {
 public:
  static constexpr uint32_t kRowWidth = 4096;  // bytes
  static constexpr uint32_t kRowWords = kRowWidth / 4;
  // The tallest output texture made: the largest 2D texture every device
  // here offers.
  static constexpr uint32_t kMaxRows = 16384;

  explicit ColorCvtRGBA2AYUVI420(Context* context);
  ~ColorCvtRGBA2AYUVI420() override;

  uint32_t Init(bool srgb);
  // Builds the pipeline that converting a source of this pixel format runs,
  // on a thread of its own; the next Convert waits for it. A build that
  // fails is left to that Convert, which fails as it would have.
  void Prepare(uint32_t sourceFormat);
  // rect: {x0, x1, y0, y1} in source texels, null for the whole source. It
  // must satisfy x0 <= x1 <= width and y0 <= y1 <= height. With sRGB output
  // an sRGB source is read through a linear view of its texels, made at its
  // first conversion and kept, so that its stored codes are used as they
  // are instead of being decoded and encoded again.
  uint32_t Convert(const std::shared_ptr<Texture>& source, const uint32_t* rect, bool synchronize);
  uint32_t ReadBack(std::shared_ptr<BitmapBuffer>& out, const uint32_t* rect);

  // Rows of the read-back block for n source pixels.
  static uint32_t RowsFor(uint32_t pixels) { return (pixels * 5 / 2 + kRowWidth - 1) / kRowWidth; }
  // Room in `out` for what ReadBack gives for a whole width x height source
  // (BitmapBuffer::ReserveImage: the image it holds stays).
  static bool ReserveReadBack(BitmapBuffer& out, uint32_t width, uint32_t height) {
    return out.ReserveImage(kRowWidth, RowsFor(width * height), PIXEL_FORMAT_R8_UNORM);
  }
  // Bytes per row of the A and Y planes as the GPU writes them.
  static constexpr uint64_t PaddedWidth(uint32_t width) { return (static_cast<uint64_t>(width) + 7) & ~uint64_t{7}; }
  // Bytes the GPU writes for a width x height rectangle.
  static constexpr uint64_t PaddedBytes(uint32_t width, uint32_t height) { return PaddedWidth(width) * height * 5 / 2; }
  // Whether the planes of a width x height source fit kMaxRows rows
  // (26,843,545 pixels).
  static constexpr bool CanHold(uint32_t width, uint32_t height) {
    return static_cast<uint64_t>(width) * height * 5 / 2 <= static_cast<uint64_t>(kMaxRows) * kRowWidth;
  }

  const std::shared_ptr<Texture>& GetOutputTexture() const { return output_; }
  using PostProcess::GetDispatchSize;
  using PostProcess::GetVariant;

 private:
  // Copies the planes of the last conversion without their padding into
  // out (rows of kRowWidth bytes, `rows` of them).
  uint32_t ReadBackUnpadded(std::shared_ptr<BitmapBuffer>& out, uint32_t rows);
  // The variant that converts a source of this format: the one reading a
  // linear view's codes for sRGB sources with sRGB output, else Init's.
  TechniqueVariant* VariantFor(uint32_t sourceFormat) const;
  // The texture the shader reads for `source`: its linear view when the
  // codes variant converts it (null if none can be made), else the source.
  std::shared_ptr<Texture> ReadableSource(const std::shared_ptr<Texture>& source);
  void FinishPrepare();

  TechniqueVariant* plainVariant_ = nullptr;  // Init's; owned by its technique
  TechniqueVariant* codesVariant_ = nullptr;  // for sRGB sources, with sRGB output
  std::thread prepare_;
  // The linear view of the last sRGB source, kept while that source is the
  // one converted.
  std::weak_ptr<Texture> viewSource_;
  std::shared_ptr<Texture> view_;
  std::shared_ptr<Texture> output_;
  std::shared_ptr<RenderBuffer> copyRect_;
  std::shared_ptr<BitmapBuffer> padded_;  // the texture's rows, for ReadBackUnpadded
  uint32_t sourceRows_ = 0;               // RowsFor the last converted source
  uint32_t convertedWidth_ = 0;           // the last copy rectangle
  uint32_t convertedHeight_ = 0;
};

// Composites 2D layers into one RGBA texture with the "RGBA" technique.
// Order: PrepareTarget, SetClearColor, BeginPass, Blend or Draw, EndPass.
class TextureBlend {
 public:
  explicit TextureBlend(Context* context) : context_(context) {}
  ~TextureBlend();

  uint32_t PrepareTarget(uint32_t width, uint32_t height, uint8_t readable);
  void ReleaseTarget();
  uint32_t SetClearColor(float r, float g, float b, float a);
  void BeginPass();
  void EndPass();
  // params: the sprite parameters of the quad's 2D material, null for the
  // defaults (no sRGB decode, alpha 1).
  uint32_t Draw(TechniqueVariant* variant, const std::vector<std::shared_ptr<Texture>>& textures,
                const std::shared_ptr<Mesh>& quad, const Sprite2DGlobalParams* params = nullptr);
  uint32_t Blend(const std::shared_ptr<Texture>& texture, const std::shared_ptr<Mesh>& quad,
                 const Sprite2DGlobalParams* params = nullptr);

  const std::shared_ptr<Texture>& GetTarget() const { return target_; }
  bool IsPrepared() const { return prepared_ != 0; }

 private:
  Context* context_;  // outlives the blend
  uint8_t prepared_ = 0;
  uint8_t readable_ = 0;
  std::shared_ptr<FrameBuffer> frameBuffer_;
  std::shared_ptr<Texture> target_;
  std::shared_ptr<RenderBuffer> globalParams_;
};

}  // namespace brx
