/*
 * Exercises meshes, morph streams, materials, state caches, framebuffers, programs and shaders on
 * the CPU alone. A FakeContext hands out fake GPU objects built with a null device, counts some of
 * the creations and can be told to fail. Tests give a Mesh or framebuffer that context, set source
 * data and call the functions that build buffers or textures on demand. They then check the
 * counters for how often creation ran and read uploaded bytes back through AsFake. Call order
 * matters in several tests, because a material or buffer already built does not follow later
 * changes to its source by itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/rendering/framebuffer.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/program.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/render_state.h"
#include "engine/rendering/sampler.h"
#include "engine/rendering/shader.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/buffer.h"
#include "engine/util/error_code.h"
#include "tests/support/idle_render_context.h"

namespace brx {
namespace {

// CPU stand-ins for GPU objects: they keep what the device layer asked for so
// the tests can look at it.
class FakeBuffer : public RenderBuffer {
 public:
  // The vector starts zeroed, so a buffer created without data, or with less data than its size,
  // reads back as zeros in the rest.
  FakeBuffer(uint32_t size, uint32_t usage) : RenderBuffer(nullptr, size, usage), bytes(size) {}
  uint32_t Init(const ResourceData* data) override {
    if (data && data->data) std::memcpy(bytes.data(), data->data, std::min(size_, data->size));
    return 0;
  }
  uint32_t Update(const ResourceData* data) override {
    ++updates;
    if (data && data->data && data->size <= size_) std::memcpy(bytes.data(), data->data, data->size);
    return 0;
  }
  uint32_t Read(std::shared_ptr<Buffer>&, int32_t, int32_t) override { return 0; }
  std::vector<uint8_t> bytes;
  int updates = 0;
};

class FakeTexture : public Texture {
 public:
  using Texture::Texture;
  uint32_t Init(const ResourceData*, uint32_t) override { return 0; }
  uint32_t Update(const std::vector<std::shared_ptr<BitmapBuffer>>&) override { return 0; }
  uint32_t Read(std::shared_ptr<BitmapBuffer>&, const uint32_t*) override { return 0; }
};

class FakeFrameBuffer : public FrameBuffer {
 public:
  using FrameBuffer::FrameBuffer;
  // Clearing the flag and counting the calls lets a test see that UpdateMultisampleTextures bound
  // the framebuffer even when it had no textures to create.
  uint32_t Bind() override {
    ++binds;
    dirty_ = 0;
    return 0;
  }
  uint32_t Unbind() override { return 0; }
  int binds = 0;
};

class FakeShader : public Shader {
 public:
  using Shader::Shader;
  uint32_t Compile() override { return 0; }
};

// The counters go up before the failure flags are read, so failed attempts count as well; the
// retry test for morph streams relies on that. A flag affects later creations only.
class FakeContext : public test_support::IdleRenderContext {
 public:
  std::shared_ptr<Shader> CreateShader(uint8_t stage, const std::string& name, const std::string& ep,
                                       const std::string&) override {
    return std::make_shared<FakeShader>(nullptr, stage, name, ep);
  }
  std::shared_ptr<Texture> CreateTexture(const TextureDesc* desc, const ResourceData*, uint32_t) override {
    ++textures;
    if (failTextures) return nullptr;
    return std::make_shared<FakeTexture>(nullptr, *desc);
  }
  // Common path for every buffer kind: checks failBuffers, allocates, then copies the initial
  // bytes at once. The caller's data is not needed after the return.
  std::shared_ptr<RenderBuffer> Make(uint32_t size, uint32_t usage, const ResourceData* data) {
    if (failBuffers) return nullptr;
    auto b = std::make_shared<FakeBuffer>(size, usage);
    b->Init(data);
    return b;
  }
  std::shared_ptr<RenderBuffer> CreateBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateConstantBuffer(uint32_t s, uint32_t u) override { return Make(s, u, nullptr); }
  std::shared_ptr<RenderBuffer> CreateStructuredBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateReadWriteBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  // Counted apart from the other buffers, so the morph tests can tell a stream upload from the
  // weight and count buffers.
  std::shared_ptr<RenderBuffer> CreateMorphTargetBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    ++morphBuffers;
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateVertexBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderBuffer> CreateIndexBuffer(uint32_t s, uint32_t u, const ResourceData* d) override {
    return Make(s, u, d);
  }
  std::shared_ptr<RenderView> CreateRenderViewOfLevel(std::shared_ptr<Texture> t, uint32_t level) override {
    return std::make_shared<RenderView>(nullptr, t, level);
  }
  std::shared_ptr<RenderView> CreateRenderView(std::shared_ptr<Texture> t) override {
    return CreateRenderViewOfLevel(t, 0);
  }
  std::shared_ptr<FrameBuffer> CreateFrameBuffer() override { return std::make_shared<FakeFrameBuffer>(nullptr, this); }
  std::shared_ptr<Program> CreateProgram() override { return std::make_shared<Program>(nullptr); }
  std::shared_ptr<Sampler> CreateSampler(const SamplerDesc& d) override {
    ++samplers;
    return failStates ? nullptr : std::make_shared<Sampler>(nullptr, d);
  }
  std::shared_ptr<RenderState> CreateRenderState(const RenderStateDesc& d) override {
    ++states;
    return failStates ? nullptr : std::make_shared<RenderState>(nullptr, d);
  }

  bool failBuffers = false, failTextures = false, failStates = false;
  int textures = 0, morphBuffers = 0, samplers = 0, states = 0;
};

// The cast is unchecked and holds because the buffers in these tests come from FakeContext::Make.
// A null buffer gives a null result, so the pointer must be known to be set before its bytes are
// read.
FakeBuffer* AsFake(const std::shared_ptr<RenderBuffer>& b) { return static_cast<FakeBuffer*>(b.get()); }

TEST(MeshIndicesTest, CountFollowsBufferSizeAndType) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  EXPECT_FALSE(mesh.HasIndices());
  mesh.SetIndexBuffer(ctx.CreateIndexBuffer(12, 0, nullptr), INDEX_TYPE_UINT16);
  // The count is bytes over index size: 12 bytes hold six 16-bit or three 32-bit indices.
  EXPECT_EQ(6u, mesh.GetIndexCount());
  mesh.SetIndexBuffer(ctx.CreateIndexBuffer(12, 0, nullptr), INDEX_TYPE_UINT32);
  EXPECT_EQ(3u, mesh.GetIndexCount());

  auto empty = std::make_shared<VertexIndicesResource>();
  // An empty resource replaces the buffer set above instead of leaving it in use.
  mesh.SetIndicesResource(empty);
  EXPECT_FALSE(mesh.HasIndices());
  EXPECT_EQ(nullptr, mesh.GetIndexBuffer());

  // A count larger than the bytes hold is never believed.
  static const uint16_t four[4] = {0, 1, 2, 3};
  auto lying = std::make_shared<VertexIndicesResource>();
  lying->indexType = INDEX_TYPE_UINT16;
  lying->indexCount = 100;
  lying->data = four;
  lying->byteSize = sizeof(four);
  mesh.SetIndicesResource(lying);
  // Eight bytes hold four 16-bit indices, so the claimed 100 is cut to 4. The count is asked for
  // before and after the index buffer is built, and must not change.
  EXPECT_EQ(4u, mesh.GetIndexCount());
  ASSERT_NE(nullptr, mesh.GetIndexBuffer());
  EXPECT_EQ(4u, mesh.GetIndexCount());
}

TEST(MeshIndicesTest, EightBitIndicesAreWidenedAtLoad) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  std::vector<uint8_t> narrow = {0, 1, 2, 2, 1, 255};
  auto res = std::make_shared<VertexIndicesResource>();
  res->indexType = 0;  // the source had 8-bit indices
  res->indexCount = static_cast<uint32_t>(narrow.size());
  res->data = narrow.data();
  res->byteSize = static_cast<uint32_t>(narrow.size());
  mesh.SetIndicesResource(res);
  narrow.assign(narrow.size(), 77);  // the mesh no longer depends on the source bytes
  EXPECT_EQ(INDEX_TYPE_UINT16, mesh.GetIndexType());
  EXPECT_EQ(6u, mesh.GetIndexCount());
  std::shared_ptr<RenderBuffer> ib = mesh.GetIndexBuffer();
  ASSERT_NE(nullptr, ib);
  // Six bytes widen to twelve. The last index must stay 255: extending it as a signed byte would
  // give 0xFFFF, another index altogether.
  ASSERT_EQ(12u, ib->GetSize());
  const uint16_t expected[6] = {0, 1, 2, 2, 1, 255};
  EXPECT_EQ(0, std::memcmp(AsFake(ib)->bytes.data(), expected, 12));
  EXPECT_EQ(6u, mesh.GetIndexCount());
}

TEST(MeshStreamsTest, AttributesGroupByBufferAndVertexCountUsesEveryStream) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  auto a = ctx.CreateVertexBuffer(120, 0, nullptr);  // 10 vertices of 12 bytes
  auto b = ctx.CreateVertexBuffer(64, 0, nullptr);   // 8 vertices of 8 bytes
  mesh.AddVertexAttribute(a, 0, 12, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0);
  // The same buffer joins the existing stream and its stride of 99 is ignored; taking it would
  // give 120 / 99 = 1 vertex instead of 120 / 12 = 10.
  mesh.AddVertexAttribute(a, 8, 99, VERTEX_FORMAT_FLOAT, VERTEX_SEMANTIC_TEXCOORD, 1);
  ASSERT_EQ(1u, mesh.GetVertexStreams().size());
  EXPECT_EQ(2u, mesh.GetVertexStreams()[0].attributes.size());
  EXPECT_EQ(12u, mesh.GetVertexStreams()[0].stride);  // the first stride stays
  EXPECT_EQ(10u, mesh.GetVertexCount());
  mesh.AddVertexAttribute(b, 0, 8, VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD, 0);
  ASSERT_EQ(2u, mesh.GetVertexStreams().size());
  EXPECT_EQ(8u, mesh.GetVertexCount());  // the shorter stream limits the draw
  EXPECT_TRUE(mesh.IsDirty());
}

TEST(MeshStreamsTest, LoaderStreamsBecomeBuffersOnce) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  std::vector<float> positions(9, 1.0f);
  auto bytes = std::make_shared<BufferResource>();
  bytes->data = reinterpret_cast<const uint8_t*>(positions.data());
  bytes->size = positions.size() * sizeof(float);
  VertexAttributeResource res;
  res.name = "streams";
  // Stream i takes its bytes from buffers[i], so both lists are filled in the same order.
  res.streams.push_back(
      VertexStream{nullptr, 0, 12, {VertexAttribute{0, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0, 0, 1}}, 0});
  res.streams.push_back(VertexStream{nullptr, 0, 4, {}, 0});
  res.buffers.push_back(bytes);
  res.buffers.push_back(nullptr);  // its bytes are missing: the stream gets no buffer
  mesh.SetVertexAttributeResource(res);
  EXPECT_EQ("streams", mesh.GetVertexAttributeResource().name);
  EXPECT_EQ(res.id, mesh.GetVertexAttributeResource().id);
  std::vector<VertexStream>& streams = mesh.GetVertexStreams();
  ASSERT_EQ(2u, streams.size());
  ASSERT_NE(nullptr, streams[0].buffer);
  EXPECT_EQ(36u, streams[0].buffer->GetSize());
  EXPECT_EQ(nullptr, streams[1].buffer);
  RenderBuffer* first = streams[0].buffer.get();
  EXPECT_EQ(first, mesh.GetVertexStreams()[0].buffer.get());
  // A stream without a buffer supplies no vertices.
  EXPECT_EQ(0u, mesh.GetVertexCount());
}

// A packed displacement stream: value (v, t) = (v * 1000 + t, t, v, 0).
std::vector<float> MakeMorphStream(uint32_t vertices, uint32_t targets) {
  std::vector<float> s;
  for (uint32_t v = 0; v < vertices; ++v) {
    // Targets vary fastest: with 2 targets, vertex 2, target 1 is entry 2 * 2 + 1 = 5, floats 20
    // to 23, holding 2001, 1, 2, 0.
    for (uint32_t t = 0; t < targets; ++t) s.insert(s.end(), {float(v * 1000 + t), float(t), float(v), 0});
  }
  return s;
}

// Lends the caller's vector to the mesh: streamData points into it, so the vector must stay alive
// and must not grow until the last upload. The vertex count is not stated; it follows from bytes /
// (16 * targets), for example 96 / 32 = 3.
void FillMorph(Mesh& mesh, const std::vector<float>& stream, uint32_t targets) {
  MorphTargetResource& res = mesh.GetMorphTargetResource();
  res.morphType = 1;
  res.weights.assign(targets, 0.0f);
  res.targetNames.assign(targets, "t");
  res.streamData = stream.data();
  res.streamByteSize = static_cast<uint32_t>(stream.size() * sizeof(float));
}

TEST(MeshMorphTest, WeightsCountAndReupload) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  std::vector<float> stream = MakeMorphStream(3, 2);
  FillMorph(mesh, stream, 2);
  EXPECT_TRUE(mesh.HasMorphTargets());
  // The record and its weights come without any upload.
  MorphTargetData& data = mesh.GetMorphTargetBuffer();
  EXPECT_EQ(1u, data.morphType);
  EXPECT_EQ(2u, data.weights.size());
  EXPECT_EQ(2u, data.targetNames.size());
  EXPECT_EQ(nullptr, data.streamBuffer);
  EXPECT_EQ(0, ctx.morphBuffers);
  EXPECT_EQ(96u, mesh.MorphStreamByteSize());
  // Upload returns the very record the accessor returned, so the reference held in data stays
  // valid and sees the new buffer.
  EXPECT_EQ(&data, &mesh.UploadMorphStream());
  ASSERT_NE(nullptr, data.streamBuffer);
  EXPECT_EQ(96u, data.streamBuffer->GetSize());
  EXPECT_EQ(1, ctx.morphBuffers);
  mesh.UploadMorphStream();
  mesh.GetMorphTargetBuffer();
  EXPECT_EQ(1, ctx.morphBuffers);

  data.weights[1] = 0.5f;
  std::shared_ptr<RenderBuffer> wb = mesh.UpdateMorphWeightBuffer();
  ASSERT_NE(nullptr, wb);
  // The buffer has room for 200 weights at 16 bytes each, whatever the real count. Each weight is
  // the first float of its slot, so weight 1 is read at float 4, not float 1.
  ASSERT_EQ(3200u, wb->GetSize());
  float w[8];
  std::memcpy(w, AsFake(wb)->bytes.data(), sizeof(w));
  EXPECT_EQ(0.0f, w[0]);
  EXPECT_EQ(0.5f, w[4]);
  EXPECT_EQ(0.0f, w[5]);

  std::shared_ptr<RenderBuffer> cb = mesh.GetMorphCountBuffer();
  ASSERT_NE(nullptr, cb);
  uint32_t count;
  std::memcpy(&count, AsFake(cb)->bytes.data(), 4);
  EXPECT_EQ(2u, count);

  // Rewritten in place: a new stream buffer, live weights untouched.
  stream[0] = 42.0f;
  // Changing the floats through the vector goes unnoticed without this flag. The accessor ignores
  // it; the next UploadMorphStream builds the new buffer and clears it.
  mesh.GetMorphTargetResource().dirty = 1;
  RenderBuffer* before = data.streamBuffer.get();
  mesh.GetMorphTargetBuffer();
  EXPECT_EQ(1, ctx.morphBuffers);
  EXPECT_EQ(before, data.streamBuffer.get());
  mesh.UploadMorphStream();
  EXPECT_EQ(2, ctx.morphBuffers);
  EXPECT_NE(before, mesh.GetMorphTargetBuffer().streamBuffer.get());
  EXPECT_EQ(0, mesh.GetMorphTargetResource().dirty);
  EXPECT_EQ(0.5f, mesh.GetMorphTargetBuffer().weights[1]);
  float first;
  std::memcpy(&first, AsFake(mesh.GetMorphTargetBuffer().streamBuffer)->bytes.data(), 4);
  EXPECT_EQ(42.0f, first);

  // The count buffer keeps the first count.
  mesh.GetMorphTargetBuffer().weights.push_back(1.0f);
  std::memcpy(&count, AsFake(mesh.GetMorphCountBuffer())->bytes.data(), 4);
  EXPECT_EQ(2u, count);
}

TEST(MeshMorphTest, MoreThanTwoHundredTargetsAreCutToTheBlock) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  constexpr uint32_t kTargets = 203, kVertices = 3;
  std::vector<float> stream = MakeMorphStream(kVertices, kTargets);
  FillMorph(mesh, stream, kTargets);
  MorphTargetData& data = mesh.GetMorphTargetBuffer();
  // The cut is reported through the status while the record stays usable with its first 200
  // targets.
  EXPECT_EQ(MakeError(BRX_ERR_NOT_SUPPORT, src::kRenderingMesh, 212), mesh.GetMorphTargetStatus());
  ASSERT_EQ(200u, data.weights.size());
  EXPECT_EQ(200u, data.targetNames.size());
  EXPECT_EQ(16u * 200u * kVertices, mesh.MorphStreamByteSize());
  mesh.UploadMorphStream();
  ASSERT_NE(nullptr, data.streamBuffer);
  ASSERT_EQ(16u * 200u * kVertices, data.streamBuffer->GetSize());
  // Entry v * 200 + t still addresses vertex v, target t.
  const auto* out = reinterpret_cast<const float*>(AsFake(data.streamBuffer)->bytes.data());
  for (uint32_t v = 0; v < kVertices; ++v) {
    for (uint32_t t : {0u, 1u, 199u}) {
      SCOPED_TRACE(v * 1000 + t);
      // The source has 203 entries per vertex and the upload 200, so rows must be repacked. Simply
      // cutting the bytes would leave entry 200 holding vertex 0, target 200, value 200, where
      // vertex 1, target 0, value 1000, belongs.
      EXPECT_EQ(float(v * 1000 + t), out[(v * 200 + t) * 4]);
    }
  }
  data.weights.assign(200, 0.25f);
  data.weights.resize(250, 0.75f);  // grown by a caller: never written past the block
  std::shared_ptr<RenderBuffer> wb = mesh.UpdateMorphWeightBuffer();
  ASSERT_NE(nullptr, wb);
  float last;
  // Slot 199 is the last: it starts at byte 3184 and the block ends at 3200. Its weight is one of
  // the first 200, not one of the 50 added by the resize.
  std::memcpy(&last, AsFake(wb)->bytes.data() + 16 * 199, 4);
  EXPECT_EQ(0.25f, last);
  uint32_t count;
  std::memcpy(&count, AsFake(mesh.GetMorphCountBuffer())->bytes.data(), 4);
  // The count is held to 200 too, though the vector now has 250 weights.
  EXPECT_EQ(200u, count);
}

TEST(MeshMorphTest, FailedCreationIsRetried) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  std::vector<float> stream = MakeMorphStream(2, 1);
  FillMorph(mesh, stream, 1);
  ctx.failBuffers = true;
  // The failed attempt leaves no buffer in either record, so the next upload finds nothing built
  // and tries again.
  EXPECT_EQ(nullptr, mesh.UploadMorphStream().streamBuffer);
  EXPECT_EQ(nullptr, mesh.UpdateMorphWeightBuffer());
  EXPECT_EQ(nullptr, mesh.GetMorphTargetResource().streamBuffer);
  // The weights are there whether or not the stream is.
  EXPECT_EQ(1u, mesh.GetMorphTargetBuffer().weights.size());
  ctx.failBuffers = false;
  EXPECT_EQ(nullptr, mesh.GetMorphTargetBuffer().streamBuffer);  // the accessor never uploads
  EXPECT_EQ(1, ctx.morphBuffers);
  EXPECT_NE(nullptr, mesh.UploadMorphStream().streamBuffer);
  EXPECT_EQ(2, ctx.morphBuffers);
  EXPECT_NE(nullptr, mesh.UpdateMorphWeightBuffer());
  EXPECT_EQ(1u, mesh.GetMorphTargetBuffer().weights.size());
}

// Reads and writes through the resource's index land on the entries the
// shaders address; whatever the bytes do not hold, or a stream the resource
// only borrows, yields no entry.
TEST(MeshMorphTest, StreamEntriesFollowThePackedLayout) {
  constexpr uint32_t kVertices = 3, kTargets = 2;
  const std::vector<float> values = MakeMorphStream(kVertices, kTargets);
  auto stream = std::shared_ptr<float>(new float[values.size()], std::default_delete<float[]>());
  std::memcpy(stream.get(), values.data(), values.size() * sizeof(float));
  MorphTargetResource res;
  res.weights.assign(kTargets, 0.0f);
  // Adopting shares ownership of the floats with the resource, and that is what lets WritableEntry
  // hand them out.
  res.AdoptStream(stream, static_cast<uint32_t>(values.size() * sizeof(float)));
  EXPECT_EQ(96u, res.streamByteSize);
  EXPECT_EQ(kVertices, res.Layout().VerticesIn(res.streamByteSize));
  EXPECT_EQ(MorphStreamLayout::ByteSize(kVertices, kTargets), uint64_t{res.streamByteSize});

  struct Case {
    uint64_t v, t;
    bool held;
  };
  // The refused cases each break a different rule. Target 2 of 2 would otherwise land on vertex 1,
  // target 0; vertex 3 starts at byte 96, just past the end; and the huge vertex puts the byte
  // offset at 2^65 - 32, which wraps in 64-bit arithmetic.
  for (const Case& c : {Case{0, 0, true}, Case{2, 1, true}, Case{1, 1, true}, Case{0, 2, false}, Case{3, 0, false},
                        Case{~0ull / 16, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "vertex " << c.v << " target " << c.t);
    const float* entry = res.Entry(c.v, c.t);
    ASSERT_EQ(c.held, entry != nullptr);
    EXPECT_EQ(c.held, res.WritableEntry(c.v, c.t) != nullptr);
    if (!c.held) continue;
    EXPECT_EQ(static_cast<float>(c.v) * 1000.0f + float(c.t), entry[0]);
    EXPECT_EQ(float(c.t), entry[1]);
    EXPECT_EQ(float(c.v), entry[2]);
  }

  // A copy shares the stream and may rewrite it.
  MorphTargetResource copy;
  copy = res;
  ASSERT_NE(nullptr, copy.WritableEntry(1, 0));
  copy.WritableEntry(1, 0)[2] = -7.0f;
  EXPECT_EQ(-7.0f, stream.get()[(1 * kTargets + 0) * 4 + 2]);
  EXPECT_EQ(-7.0f, res.Entry(1, 0)[2]);

  // The last entry's padding float may be missing; its x, y, z may not.
  res.streamByteSize = 96 - 4;
  // Entry (2, 1) is number 5 and starts at byte 80, so its x, y and z end at 92. A size of 92 is
  // enough and 88 is not; entry (2, 0) ends at 80 and stays readable.
  EXPECT_NE(nullptr, res.Entry(2, 1));
  res.streamByteSize = 96 - 8;
  EXPECT_EQ(nullptr, res.Entry(2, 1));
  EXPECT_EQ(nullptr, res.WritableEntry(2, 1));
  EXPECT_NE(nullptr, res.Entry(2, 0));

  // Lent memory reads but is never handed out for writing.
  MorphTargetResource lent = res;
  // The copy still shares the adopted stream, but streamData now points elsewhere. Writing must
  // depend on where the pointer leads, not on whether some stream is owned.
  lent.streamData = values.data();
  lent.streamByteSize = 96;
  EXPECT_EQ(values.data() + 4 * (2 * kTargets + 1), lent.Entry(2, 1));
  EXPECT_EQ(nullptr, lent.WritableEntry(2, 1));
  MorphTargetResource empty;
  EXPECT_EQ(nullptr, empty.Entry(0, 0));
  EXPECT_EQ(nullptr, empty.WritableEntry(0, 0));
}

TEST(MeshMaterialTest, ColourSlotsUploadAsSrgb) {
  FakeContext ctx;
  Mesh mesh(nullptr, &ctx);
  EXPECT_EQ(nullptr, mesh.GetMaterial());
  auto src = std::make_shared<MaterialResource>();
  src->images[MaterialResource::kBaseColor] = std::make_shared<BitmapBuffer>(4, 4, PIXEL_FORMAT_RGBA8_UNORM);
  src->images[MaterialResource::kMetallicRoughness] = std::make_shared<BitmapBuffer>(2, 2, PIXEL_FORMAT_RGBA8_UNORM);
  src->images[MaterialResource::kNormal] = std::make_shared<BitmapBuffer>(2, 2, PIXEL_FORMAT_RGBA8_UNORM);
  src->metallicFactor = 0.25f;
  src->ior = 1.3f;
  src->alphaMode = 2;
  VertexAttributeResource withTangents;
  withTangents.streams.resize(1);
  withTangents.streams[0].stride = 16;
  VertexAttribute tangent;
  tangent.format = VERTEX_FORMAT_FLOAT4;
  tangent.semantic = VERTEX_SEMANTIC_TANGENT;
  withTangents.streams[0].attributes.push_back(tangent);
  withTangents.buffers.push_back(std::make_shared<BufferResource>());
  // Tangents go in before the first GetMaterial, because the material is built once on that call
  // and the normal map is kept only for a mesh that has tangents.
  mesh.SetVertexAttributeResource(withTangents);
  mesh.SetSourceMaterial(src);
  std::shared_ptr<Material> m = mesh.GetMaterial();
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, m->textures[0]);
  // Base colour holds sRGB-encoded values, so its texture uses the sRGB format and is decoded to
  // linear when sampled. The other two images hold plain data, which such a decode would distort.
  EXPECT_EQ(PIXEL_FORMAT_RGBA8_UNORM_SRGB, m->textures[0]->GetDesc().format);
  EXPECT_EQ(USAGE_SHADER_READ, m->textures[0]->GetDesc().usage);
  EXPECT_EQ(PIXEL_FORMAT_RGBA8_UNORM, m->textures[MaterialResource::kMetallicRoughness]->GetDesc().format);
  EXPECT_EQ(PIXEL_FORMAT_RGBA8_UNORM, m->textures[MaterialResource::kNormal]->GetDesc().format);
  EXPECT_EQ(nullptr, m->textures[MaterialResource::kOcclusion]);
  EXPECT_EQ(0.25f, m->metallicFactor);
  EXPECT_EQ(1.3f, m->ior);
  EXPECT_EQ(2, m->alphaMode);
  src->metallicFactor = 0.9f;  // built once
  EXPECT_EQ(m.get(), mesh.GetMaterial().get());
  EXPECT_EQ(0.25f, mesh.GetMaterial()->metallicFactor);
  EXPECT_EQ(3, ctx.textures);
  ASSERT_NE(nullptr, mesh.GetMaterialConstantBuffer());
  EXPECT_EQ(112u, mesh.GetMaterialConstantBuffer()->GetSize());

  // A mesh without tangents that shares the material is drawn without the
  // normal map and its mask; everything else is the same.
  src->images[MaterialResource::kNormalMask] = std::make_shared<BitmapBuffer>(2, 2, PIXEL_FORMAT_RGBA8_UNORM);
  Mesh flat(nullptr, &ctx);
  flat.SetSourceMaterial(src);
  std::shared_ptr<Material> f = flat.GetMaterial();
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(nullptr, f->textures[MaterialResource::kNormal]);
  EXPECT_EQ(nullptr, f->textures[MaterialResource::kNormalMask]);
  ASSERT_NE(nullptr, f->textures[MaterialResource::kBaseColor]);
  EXPECT_NE(nullptr, f->textures[MaterialResource::kMetallicRoughness]);
  // The second mesh builds its own material from the same source, so it sees the factor changed to
  // 0.9, while the first mesh keeps 0.25.
  EXPECT_EQ(0.9f, f->metallicFactor);
}

TEST(RenderContextTest, ScreenQuadCubeAndCone) {
  FakeContext ctx;
  std::vector<float> q = BuildScreenQuadVertices(0.25f, 0.75f, 0.25f, 0.75f);
  // Each vertex is x, y, z, u, v. Fractions of the screen map to clip space as x = 2 * 0.25 - 1 =
  // -0.5 and y = 1 - 2 * 0.25 = 0.5, so y is flipped. Texture coordinates run from 0 to 1 even for
  // this smaller rectangle, and the corners come in triangle strip order.
  const std::vector<float> expectedQ = {-0.5f, 0.5f, 1, 0, 0, -0.5f, -0.5f, 1, 0, 1,
                                        0.5f,  0.5f, 1, 1, 0, 0.5f,  -0.5f, 1, 1, 1};
  EXPECT_EQ(expectedQ, q);

  std::shared_ptr<Mesh> quad = CreateScreenQuadMesh(&ctx, nullptr);
  ASSERT_NE(nullptr, quad);
  EXPECT_EQ(PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, quad->GetTopology());
  ASSERT_EQ(1u, quad->GetVertexStreams().size());
  EXPECT_EQ(4u, quad->GetVertexCount());
  EXPECT_EQ(4u, quad->GetIndexCount());
  const auto* v = reinterpret_cast<const float*>(AsFake(quad->GetVertexStreams()[0].buffer)->bytes.data());
  const float expected[20] = {-1, 1, 1, 0, 0, -1, -1, 1, 0, 1, 1, 1, 1, 1, 0, 1, -1, 1, 1, 1};
  EXPECT_EQ(0, std::memcmp(v, expected, sizeof(expected)));
  const auto* idx = reinterpret_cast<const uint16_t*>(AsFake(quad->GetIndexBuffer())->bytes.data());
  EXPECT_EQ(3, idx[3]);

  std::shared_ptr<Mesh> cube = ctx.GetCubeMesh();
  ASSERT_NE(nullptr, cube);
  EXPECT_EQ(cube, ctx.GetCubeMesh());
  ASSERT_NE(nullptr, ctx.GetConeMesh());
  EXPECT_EQ(36u, cube->GetVertexCount());
  EXPECT_FALSE(cube->HasIndices());
  EXPECT_EQ(1152u, cube->GetVertexStreams()[0].buffer->GetSize());
  EXPECT_EQ(3u, cube->GetVertexStreams()[0].attributes.size());
  // Every cube vertex lies on its face's plane.
  const auto* c = reinterpret_cast<const float*>(AsFake(cube->GetVertexStreams()[0].buffer)->bytes.data());
  for (int i = 0; i < 36; ++i) {
    const float* p = c + i * 8;
    // Floats 0 to 2 are the position and 3 to 5 the normal. The faces lie one unit from the
    // origin, so the dot product of the two is 1; a normal pointing inwards would give -1.
    EXPECT_FLOAT_EQ(1.0f, p[0] * p[3] + p[1] * p[4] + p[2] * p[5]) << i;
  }
  const std::shared_ptr<Mesh>& cone = ctx.GetConeMesh();
  EXPECT_EQ(22u, cone->GetVertexCount());
  EXPECT_EQ(120u, cone->GetIndexCount());
  // The indices checked fit two fans of 20 triangles, one around vertex 0 and one around vertex 1,
  // over a ring of vertices 2 to 21: 2 + 20 = 22 vertices and 2 * 20 * 3 = 120 indices. Index 60
  // is where the second fan begins.
  const auto* ci = reinterpret_cast<const uint16_t*>(AsFake(cone->GetIndexBuffer())->bytes.data());
  EXPECT_EQ(0, ci[0]);
  EXPECT_EQ(3, ci[1]);
  EXPECT_EQ(2, ci[2]);
  EXPECT_EQ(21, ci[59]);
  EXPECT_EQ(1, ci[60]);
}

TEST(RenderContextTest, CachesKeyOnTheWholeDescription) {
  FakeContext ctx;
  RenderStateDesc a;
  RenderStateDesc b;
  b.depthStencil.stencil[5] = 3;
  auto sa = ctx.GetRenderState(a);
  EXPECT_EQ(sa, ctx.GetRenderState(a));
  auto sb = ctx.GetRenderState(b);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(0, std::memcmp(&sb->GetDesc(), &b, sizeof(b)));
  // Three lookups but two creations: the repeat of a came from the cache. The descriptions a and b
  // differ only in a stencil byte and still get separate states.
  EXPECT_EQ(2, ctx.states);

  SamplerDesc s1 = GetSamplerDescByName("point_sampler");
  SamplerDesc s2 = GetSamplerDescByName("linear_sampler");
  EXPECT_NE(ctx.GetSampler(s1), ctx.GetSampler(s2));
  EXPECT_EQ(ctx.GetSampler(s1), ctx.GetSampler(s1));
  EXPECT_EQ(2, ctx.samplers);

  // A failure is not cached.
  ctx.failStates = true;
  RenderStateDesc c;
  c.rasterizer.cullMode = CULL_BACK;
  EXPECT_EQ(nullptr, ctx.GetRenderState(c));
  ctx.failStates = false;
  EXPECT_NE(nullptr, ctx.GetRenderState(c));

  EXPECT_EQ(MakeError(BRX_ERR_NOT_IMPLEMENTED, 67, 98), ctx.SynchronizeTexture(nullptr));
  EXPECT_EQ(MakeError(BRX_ERR_NOT_IMPLEMENTED, 67, 99), ctx.CopyTexture(nullptr, nullptr));
  EXPECT_TRUE(ctx.CreateTexturesFromPixelBuffer(nullptr, {}).empty());
}

TEST(FrameBufferTest, SettersAndMultisampleTextures) {
  FakeContext ctx;
  FakeFrameBuffer fb(nullptr, &ctx);
  TextureDesc desc;
  desc.width = 64;
  desc.height = 32;
  // Several mip levels and extra usage bits are set here so the test can see them dropped: the
  // multisample texture is expected to have one level and render target usage alone.
  desc.mipLevels = 3;
  desc.format = PIXEL_FORMAT_RGBA8_UNORM;
  desc.usage = USAGE_RENDER_TARGET | USAGE_SHADER_READ | USAGE_CPU_READ;
  auto view = ctx.CreateRenderView(ctx.CreateTexture(&desc, nullptr, 0));
  EXPECT_FALSE(fb.IsDirty());
  // Colour slots are 0 to 7, so slot 8 is ignored and marks nothing dirty. For multisample
  // textures, 8 stands for the depth attachment.
  fb.SetColorAttachment(8, view);
  EXPECT_FALSE(fb.IsDirty());
  EXPECT_EQ(nullptr, fb.GetColorAttachment(8));
  EXPECT_EQ(LOAD_OP_DONT_CARE, fb.GetClearColor(0).loadOp);
  fb.SetColorAttachment(0, view);
  EXPECT_TRUE(fb.IsDirty());

  // One sample: nothing is created.
  ctx.textures = 0;
  EXPECT_EQ(0u, fb.UpdateMultisampleTextures());
  EXPECT_EQ(0, ctx.textures);
  EXPECT_EQ(1, fb.binds);

  fb.sampleCount = 4;
  EXPECT_EQ(0u, fb.UpdateMultisampleTextures());
  // Held by a shared_ptr copy so the old texture stays alive; otherwise a replacement could reuse
  // its address and the comparison further down would prove nothing.
  const std::shared_ptr<Texture> msaa = fb.GetMultisampleTexture(0);
  ASSERT_NE(nullptr, msaa);
  EXPECT_EQ(4u, msaa->GetDesc().sampleCount);
  EXPECT_EQ(1u, msaa->GetDesc().mipLevels);
  EXPECT_EQ(USAGE_RENDER_TARGET, msaa->GetDesc().usage);
  EXPECT_EQ(64u, msaa->GetDesc().width);
  EXPECT_EQ(nullptr, fb.GetMultisampleTexture(8));  // no depth view
  EXPECT_EQ(0u, fb.UpdateMultisampleTextures());
  EXPECT_EQ(msaa, fb.GetMultisampleTexture(0));  // kept while it still fits

  // The sample count is part of the keep test.
  fb.sampleCount = 2;
  EXPECT_EQ(0u, fb.UpdateMultisampleTextures());
  ASSERT_NE(msaa, fb.GetMultisampleTexture(0));
  EXPECT_EQ(2u, fb.GetMultisampleTexture(0)->GetDesc().sampleCount);

  desc.width = 128;
  fb.SetColorAttachment(0, ctx.CreateRenderView(ctx.CreateTexture(&desc, nullptr, 0)));
  EXPECT_EQ(0u, fb.UpdateMultisampleTextures());
  EXPECT_EQ(128u, fb.GetMultisampleTexture(0)->GetDesc().width);

  ctx.failTextures = true;
  // The count must change here. With 2 samples the kept texture would still fit, nothing would be
  // created and the failure would not show.
  fb.sampleCount = 4;
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_INIT, src::kRenderingFramebuffer, 61), fb.UpdateMultisampleTextures());

  RenderView level1(nullptr, view->GetTexture(), 1);
  // Each level halves the size: 64 x 32 becomes 32 x 16 at level 1. The view's texture still has
  // the width of 64 it was created with, not the 128 set in desc later.
  EXPECT_EQ(32u, level1.GetWidth());
  EXPECT_EQ(16u, level1.GetHeight());
  EXPECT_EQ(6, level1.GetViewKind());
  fb.DetachAll();
  EXPECT_EQ(nullptr, fb.GetColorAttachment(0));
}

TEST(ProgramTest, KeyChangesWithEveryStage) {
  // The programs hand back plain pointers to these shaders, which are declared first and so
  // outlive them.
  FakeShader vs(nullptr, SHADER_STAGE_VS, "v", "main");
  FakeShader ps(nullptr, SHADER_STAGE_PS, "p", "main");
  Program a(nullptr);
  Program b(nullptr);
  EXPECT_EQ(MakeError(BRX_ERR_INVALID_ARG, src::kRenderingProgram, 10), a.SetShader(nullptr));
  EXPECT_EQ(0u, a.SetShader(&vs));
  EXPECT_EQ(0u, b.SetShader(&vs));
  EXPECT_NE(a.GetKey(), b.GetKey());  // the key names the program too
  const uint64_t k1 = a.GetKey();
  EXPECT_EQ(0u, a.SetShader(&ps));
  EXPECT_NE(k1, a.GetKey());
  EXPECT_EQ(&vs, a.GetShader(SHADER_STAGE_VS));
  EXPECT_EQ(&ps, a.GetShader(SHADER_STAGE_PS));
  EXPECT_EQ(nullptr, a.GetShader(SHADER_STAGE_CS));
}

TEST(ShaderTest, SetSourceBounds) {
  FakeShader s(nullptr, SHADER_STAGE_VS, "v", "main");
  s.SetSource("void main(){}", 13);
  EXPECT_EQ("void main(){}", s.GetSource());
  // The length, not a terminator, decides how much is taken. Null text with a length gives that
  // many zero bytes, while a negative length or one past kMaxSourceLength leaves the source empty.
  s.SetSource("abc", 2);
  EXPECT_EQ("ab", s.GetSource());
  s.SetSource(nullptr, 4);
  EXPECT_EQ(std::string(4, '\0'), s.GetSource());
  s.SetSource("x", -1);
  EXPECT_TRUE(s.GetSource().empty());
  s.SetSource("x", Shader::kMaxSourceLength + 1);
  EXPECT_TRUE(s.GetSource().empty());
  s.SetSource("hello", 5);
  s.SetSource(s.GetSource().data() + 1, 3);  // overlapping text: zero-filled, never garbage
  EXPECT_EQ(std::string(3, '\0'), s.GetSource());
  uint32_t x, y, z;
  s.SetThreadGroupSize(8, 4, 1);
  s.GetThreadGroupSize(x, y, z);
  EXPECT_EQ(8u, x);
  EXPECT_EQ(4u, y);
  EXPECT_EQ(1u, z);
}

}  // namespace
}  // namespace brx
