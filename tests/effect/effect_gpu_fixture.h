/*
 * Gives each GPU test its own Context, builds small resources from raw bytes and brings rendered
 * results back as packed bytes or floats. SetUp copies the tone mapping, light mode and sample
 * count members into the init info, so a derived fixture has to set them before calling it. The
 * Make helpers go through rc_ and need a SetUp that succeeded. A typical test makes a target,
 * wraps it in a frame buffer, draws a quad mesh within a frame, and reads the target once the
 * frame has ended.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/effect/effect.h"
#include "engine/kernel/context.h"
#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/pixel_format.h"
#include "platform/mtl.h"
#include "tests/support/gpu_test_guard.h"

namespace brx::testing {

// A vertex with every attribute the mesh programs read: two sets of four
// joint weights and indices.
struct SkinnedVertex {
  // All elements are 4 bytes wide, so the 28 of them pack into 112 bytes without padding. A
  // changed element type or count needs the matching vertex format in MakeQuadMesh.
  float pos[3];
  float uv[2];
  float normal[3];
  float tangent[4];
  float w0[4];
  uint32_t i0[4];
  float w1[4];
  uint32_t i1[4];
};

// An initialised Context on the machine's Vulkan device, and helpers that
// make textures and buffers from bytes and read targets back.
class EffectGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts before the Context exists, so its creation is watched too.
    validation_.Start();
    context_ = std::make_unique<Context>();
    Context::InitInfo info;
    info.toneMapping = toneMapping_;
    info.lightMode = lightMode_;
    info.sampleCount = sampleCount_;
    if (context_->Init(info) != 0) BRX_GPU_UNAVAILABLE("no usable GPU device");
    rc_ = context_->GetRenderContext();
  }
  void TearDown() override {
    // Destroyed before the check, so that whatever its destruction reports still counts.
    context_.reset();
    validation_.Check();
  }

  std::shared_ptr<Texture> MakeTexture(uint32_t w, uint32_t h, uint32_t format, const void* data, uint32_t usage) {
    TextureDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = format;
    desc.usage = usage;
    ResourceData rd;
    rd.data = data;
    // Here size is the bytes of one row and slicePitch those of the image: 20 x 12 in RGBA8 gives
    // 80 and 960. The rows in data must be packed without gaps.
    rd.size = w * GetPixelFormatSize(format);
    rd.slicePitch = rd.size * h;
    return rc_->CreateTexture(&desc, data ? &rd : nullptr, data ? 1 : 0);
  }
  std::shared_ptr<Texture> MakeTarget(uint32_t w, uint32_t h, uint32_t format = PIXEL_FORMAT_RGBA8_UNORM) {
    return MakeTexture(w, h, format, nullptr, USAGE_RENDER_TARGET | USAGE_SHADER_READ | USAGE_CPU_READ);
  }
  std::shared_ptr<RenderBuffer> MakeConstant(const void* data, uint32_t size) {
    std::shared_ptr<RenderBuffer> b = rc_->CreateConstantBuffer(size, USAGE_CPU_WRITE);
    ResourceData rd;
    rd.data = data;
    rd.size = size;
    // If creation fails, the null buffer goes back to the caller unfilled.
    if (b) b->Update(&rd);
    return b;
  }
  std::shared_ptr<FrameBuffer> MakeFrameBuffer(const std::shared_ptr<Texture>& target,
                                               const std::shared_ptr<Texture>& depth = nullptr) {
    std::shared_ptr<FrameBuffer> fb = rc_->CreateFrameBuffer();
    fb->SetColorAttachment(0, rc_->CreateRenderViewOfLevel(target, 0));
    if (depth) fb->SetDepthStencilAttachment(rc_->CreateRenderView(depth));
    // Pixels that no draw covers read back as exactly 0 in all channels, which the mesh tests
    // compare for.
    const float transparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    fb->SetSceneClears(transparent);
    fb->viewport = Viewport{0, 0, target->GetDesc().width, target->GetDesc().height};
    return fb;
  }
  // Two triangles (0 1 2, 2 1 3) over four vertices, every attribute bound.
  std::shared_ptr<Mesh> MakeQuadMesh(const std::vector<SkinnedVertex>& v) {
    using Vertex = SkinnedVertex;
    auto mesh = rc_->CreateMesh();
    ResourceData vd{v.data(), static_cast<uint32_t>(v.size() * sizeof(Vertex)), 0};
    auto vb = rc_->CreateVertexBuffer(vd.size, 0, &vd);
    // Both triangles share the edge 1-2 and wind the same way when vertices 0, 1 and 2, 3 are
    // opposite sides listed in the same direction. v needs at least four vertices.
    static const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
    ResourceData id{idx, sizeof(idx), 0};
    mesh->SetIndexBuffer(rc_->CreateIndexBuffer(sizeof(idx), 0, &id), INDEX_TYPE_UINT16);
    const uint32_t s = sizeof(Vertex);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, pos), s, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, uv), s, VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, normal), s, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_NORMAL, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, tangent), s, VERTEX_FORMAT_FLOAT4, VERTEX_SEMANTIC_TANGENT, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, w0), s, VERTEX_FORMAT_FLOAT4, VERTEX_SEMANTIC_BLENDWEIGHT, 0);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, i0), s, VERTEX_FORMAT_UINT4, VERTEX_SEMANTIC_BLENDINDEX, 0);
    // The last argument tells the second joint set from the first, since both use the same
    // semantics.
    mesh->AddVertexAttribute(vb, offsetof(Vertex, w1), s, VERTEX_FORMAT_FLOAT4, VERTEX_SEMANTIC_BLENDWEIGHT, 1);
    mesh->AddVertexAttribute(vb, offsetof(Vertex, i1), s, VERTEX_FORMAT_UINT4, VERTEX_SEMANTIC_BLENDINDEX, 1);
    return mesh;
  }
  // Reads a target back as rows of bytes (any format), width * bpp per row.
  std::vector<uint8_t> ReadBytes(const std::shared_ptr<Texture>& texture) {
    auto bitmap = std::make_shared<BitmapBuffer>();
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(texture->Read(bitmap, nullptr), 0u);
    const uint32_t bpp = GetPixelFormatSize(texture->GetDesc().format);
    const uint32_t row = texture->GetDesc().width * bpp;
    std::vector<uint8_t> out(static_cast<size_t>(row) * texture->GetDesc().height);
    // After a failed read the caller still gets a full-sized block, all zeros.
    if (!bitmap->data) return out;
    for (uint32_t y = 0; y < texture->GetDesc().height; ++y) {
      // Copied row by row because the stride may exceed the row: with stride 256 and rows of 80
      // bytes, row 2 moves from offset 512 to 160.
      memcpy(out.data() + static_cast<size_t>(y) * row, bitmap->data + static_cast<size_t>(y) * bitmap->stride, row);
    }
    return out;
  }
  // Meant for 32-bit float formats, as the bytes are reinterpreted, not converted: an 8 x 8 RGBA32
  // target gives 256 floats.
  std::vector<float> ReadFloats(const std::shared_ptr<Texture>& texture) {
    std::vector<uint8_t> bytes = ReadBytes(texture);
    std::vector<float> out(bytes.size() / 4);
    memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  test_support::ValidationWatch validation_;
  uint8_t toneMapping_ = 0;
  uint32_t lightMode_ = 0;
  uint32_t sampleCount_ = 1;
  std::unique_ptr<Context> context_;
  // Stays null when SetUp stops early, so derived fixtures test it before going on.
  RenderContext* rc_ = nullptr;
};

// Tests of these executables without the fixture above are watched for the
// whole run.
inline ::testing::Environment* const kValidationGuard =
    ::testing::AddGlobalTestEnvironment(new test_support::ValidationWatchEnvironment);

inline uint8_t ToUnorm8(float v) {
  // Clamped first, as converting an out-of-range float to uint8_t is undefined. Adding 0.5 makes
  // the truncation round: 0.5 gives 127.5, then 128.
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

}  // namespace brx::testing
