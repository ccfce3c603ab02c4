/*
 * Blends morph targets and joint matrices into positions, normals and tangents on the CPU and
 * writes them to a mapped vertex buffer that a second mesh draws. Prepare must succeed first: it
 * decodes the rest attributes into flat arrays, then creates the buffer and the mesh and fills in
 * the rest pose. After that, each Deform gathers the frame's inputs and hands them to
 * WriteVertices, which runs WriteRange over the whole mesh or over chunks in parallel. The chunks
 * only read the shared inputs and write separate parts of the output, so they need no locks.
 */
#include "engine/components/cpu_vertex_deformer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/components/mesh_component.h"
#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/util/buffer.h"
#include "engine/util/parallel_for.h"

namespace brx {

namespace {

enum class ComponentKind : uint8_t { kNone, kFloat, kUnorm, kSnorm, kUint, kSint };

struct FormatInfo {
  ComponentKind kind = ComponentKind::kNone;
  uint32_t components = 0;
  uint32_t componentSize = 0;
};

FormatInfo InfoOf(uint32_t format) {
  using K = ComponentKind;
  switch (format) {
    case VERTEX_FORMAT_FLOAT: return {K::kFloat, 1, 4};
    case VERTEX_FORMAT_FLOAT2: return {K::kFloat, 2, 4};
    case VERTEX_FORMAT_FLOAT3: return {K::kFloat, 3, 4};
    case VERTEX_FORMAT_FLOAT4: return {K::kFloat, 4, 4};
    case VERTEX_FORMAT_UCHAR2_NORM: return {K::kUnorm, 2, 1};
    case VERTEX_FORMAT_UCHAR3_NORM: return {K::kUnorm, 3, 1};
    case VERTEX_FORMAT_UCHAR4_NORM: return {K::kUnorm, 4, 1};
    case VERTEX_FORMAT_USHORT2_NORM: return {K::kUnorm, 2, 2};
    case VERTEX_FORMAT_USHORT3_NORM: return {K::kUnorm, 3, 2};
    case VERTEX_FORMAT_USHORT4_NORM: return {K::kUnorm, 4, 2};
    case VERTEX_FORMAT_CHAR2_NORM: return {K::kSnorm, 2, 1};
    case VERTEX_FORMAT_CHAR3_NORM: return {K::kSnorm, 3, 1};
    case VERTEX_FORMAT_CHAR4_NORM: return {K::kSnorm, 4, 1};
    case VERTEX_FORMAT_SHORT2_NORM: return {K::kSnorm, 2, 2};
    case VERTEX_FORMAT_SHORT3_NORM: return {K::kSnorm, 3, 2};
    case VERTEX_FORMAT_SHORT4_NORM: return {K::kSnorm, 4, 2};
    case VERTEX_FORMAT_UCHAR2: return {K::kUint, 2, 1};
    case VERTEX_FORMAT_UCHAR3: return {K::kUint, 3, 1};
    case VERTEX_FORMAT_UCHAR4: return {K::kUint, 4, 1};
    case VERTEX_FORMAT_USHORT2: return {K::kUint, 2, 2};
    case VERTEX_FORMAT_USHORT3: return {K::kUint, 3, 2};
    case VERTEX_FORMAT_USHORT4: return {K::kUint, 4, 2};
    case VERTEX_FORMAT_UINT: return {K::kUint, 1, 4};
    case VERTEX_FORMAT_UINT2: return {K::kUint, 2, 4};
    case VERTEX_FORMAT_UINT3: return {K::kUint, 3, 4};
    case VERTEX_FORMAT_UINT4: return {K::kUint, 4, 4};
    // An empty info has the kind kNone, which makes FindAttribute fail, so a format not listed
    // here is refused instead of misread.
    default: return {};
  }
}

// memcpy is used because an element may start at any byte offset, where reading through a cast
// pointer could be misaligned. A size other than 1 or 2 is read as 4 bytes.
uint32_t ReadUnsigned(const uint8_t* p, uint32_t size) {
  if (size == 1) return p[0];
  if (size == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

int32_t ReadSigned(const uint8_t* p, uint32_t size) {
  // The cast restores the sign, so the byte 0xFF becomes -1 and not 255. Any other size is read as
  // 2 bytes, which is enough because InfoOf gives signed formats 1 or 2.
  if (size == 1) return static_cast<int8_t>(p[0]);
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// One attribute of every vertex, as the vertex input stage delivers it.
struct AttributeSource {
  // Points into the data of view, so it must not be used after view is released.
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  uint64_t base = 0;  // stream offset + attribute offset
  uint32_t stride = 0;
  FormatInfo info;
  std::shared_ptr<Buffer> view;  // keeps the mapping referenced while decoding
};

bool FindAttribute(std::vector<VertexStream>& streams, uint8_t semantic, uint32_t semanticIndex, AttributeSource& out) {
  for (VertexStream& stream : streams) {
    for (const VertexAttribute& a : stream.attributes) {
      if (a.semantic != semantic || a.semanticIndex != semanticIndex) continue;
      out.info = InfoOf(a.format);
      // The first attribute that matches decides the result: if it cannot be read, the search ends
      // here and later streams are not tried.
      if (out.info.kind == ComponentKind::kNone || a.perInstance || !stream.buffer) return false;
      if (stream.buffer->Read(out.view, 0, -1) != 0 || !out.view || !out.view->data) return false;
      out.bytes = out.view->data;
      out.size = out.view->size;
      out.base = static_cast<uint64_t>(stream.offset) + a.offset;
      out.stride = stream.stride;
      return true;
    }
  }
  return false;
}

// Components the format lacks come from (0, 0, 0, 1); a fetch past the
// buffer reads zeros, as robust buffer access does.
// Vertex v's element, or null when it lies past the buffer.
const uint8_t* ElementOf(const AttributeSource& src, uint32_t v) {
  // The sum is done in 64 bits so that a large vertex index cannot wrap round and pass the check.
  // With base 12 and stride 32, vertex 2 starts at byte 76, and a three-float element needs a
  // buffer of at least 88 bytes.
  const uint64_t at = src.base + static_cast<uint64_t>(v) * src.stride;
  const uint64_t bytes = static_cast<uint64_t>(src.info.components) * src.info.componentSize;
  return at + bytes > src.size ? nullptr : src.bytes + at;
}

void ReadFloats(const AttributeSource& src, uint32_t v, float out[4]) {
  const uint8_t* p = ElementOf(src, v);
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = p ? 1.0f : 0.0f;
  if (!p) return;
  for (uint32_t c = 0; c < src.info.components; ++c, p += src.info.componentSize) {
    switch (src.info.kind) {
      case ComponentKind::kFloat: std::memcpy(&out[c], p, 4); break;
      case ComponentKind::kUnorm:
        out[c] = static_cast<float>(ReadUnsigned(p, src.info.componentSize)) /
                 (src.info.componentSize == 1 ? 255.0f : 65535.0f);
        break;
      case ComponentKind::kSnorm:
        // The signed range has one more negative value than positive: -128 / 127 is about -1.008,
        // and the clamp makes it -1, the same as -127.
        out[c] = std::max(static_cast<float>(ReadSigned(p, src.info.componentSize)) /
                              (src.info.componentSize == 1 ? 127.0f : 32767.0f),
                          -1.0f);
        break;
      // Integer kinds would come out as zeros, so callers check IsFloatKind before they decode.
      default: out[c] = 0.0f; break;
    }
  }
}

void ReadUints(const AttributeSource& src, uint32_t v, uint32_t out[4]) {
  const uint8_t* p = ElementOf(src, v);
  out[0] = out[1] = out[2] = 0;
  out[3] = p ? 1 : 0;
  if (!p) return;
  for (uint32_t c = 0; c < src.info.components; ++c) {
    out[c] = ReadUnsigned(p + c * src.info.componentSize, src.info.componentSize);
  }
}

// Grows the box to hold (x, y, z). A NaN coordinate leaves it as it is:
// the rasteriser drops such vertices' triangles.
void Cover(AABBox& box, float x, float y, float z) {
  box.min = Vec3Min(Vec3(x, y, z), box.min);
  box.max = Vec3Max(Vec3(x, y, z), box.max);
}

bool IsFloatKind(const FormatInfo& info) {
  return info.kind == ComponentKind::kFloat || info.kind == ComponentKind::kUnorm || info.kind == ComponentKind::kSnorm;
}

// The attributes the deformer writes; every other one is read from the
// source's own streams.
bool IsDeformedAttribute(const VertexAttribute& a) {
  // Blend weights and indices go for every semantic index, because the output is already skinned
  // and must not be skinned again. A further position, normal or tangent set, with an index above
  // 0, is not deformed and stays in the source's streams.
  if (a.semantic == VERTEX_SEMANTIC_BLENDWEIGHT || a.semantic == VERTEX_SEMANTIC_BLENDINDEX) return true;
  return a.semanticIndex == 0 && (a.semantic == VERTEX_SEMANTIC_POSITION || a.semantic == VERTEX_SEMANTIC_NORMAL ||
                                  a.semantic == VERTEX_SEMANTIC_TANGENT);
}

// The palette the vertex program sees when no "joints" block is bound.
const Mat4* ZeroPalette() {
  // Built once, on first use, and kept until the process ends, so the returned pointer stays valid
  // between frames.
  static const std::vector<Mat4> zeros(CpuVertexDeformer::kPaletteSize,
                                       Mat4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  return zeros.data();
}

// det and the adjugate's action on a vector, for the upper 3 x 3 of a
// row-major matrix a (a[r * 4 + c]).
float Det3(const float* a) {
  return a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8]) + a[2] * (a[4] * a[9] - a[5] * a[8]);
}
// adj(A) x: adj(A)[i][j] is the cofactor of A[j][i].
void AdjTimes(const float* a, const float* x, float* out) {
  // The first digit of each name is the row and the second the column of the cofactor. The sums
  // below take them by column, and that transposition is what makes the adjugate. The output must
  // not overlap x, since out[0] is written while x[0] is still needed.
  const float c00 = a[5] * a[10] - a[6] * a[9], c01 = a[6] * a[8] - a[4] * a[10], c02 = a[4] * a[9] - a[5] * a[8];
  const float c10 = a[2] * a[9] - a[1] * a[10], c11 = a[0] * a[10] - a[2] * a[8], c12 = a[1] * a[8] - a[0] * a[9];
  const float c20 = a[1] * a[6] - a[2] * a[5], c21 = a[2] * a[4] - a[0] * a[6], c22 = a[0] * a[5] - a[1] * a[4];
  out[0] = c00 * x[0] + c10 * x[1] + c20 * x[2];
  out[1] = c01 * x[0] + c11 * x[1] + c21 * x[2];
  out[2] = c02 * x[0] + c12 * x[1] + c22 * x[2];
}

}  // namespace

bool CpuVertexDeformer::Prepare(const std::shared_ptr<Mesh>& source, RenderContext* context) {
  // Recorded before any check, so IsPreparedFor also answers true for a mesh that was refused;
  // IsUsable tells the two cases apart.
  source_ = source;
  // Earlier results are dropped first, so whichever check fails, drawMesh_ stays null and no mesh
  // from a previous source is drawn.
  drawMesh_.reset();
  vertexBuffer_.reset();
  mapped_.reset();
  out_ = nullptr;
  workers_.reset();
  chunkBounds_.clear();
  if (!source || !context || source->IsInstancingEnabled()) return false;
  // A stream uploaded trimmed to the weight block no longer has the layout
  // its resource describes.
  if (source->GetMorphTargetResource().weights.size() > kMaxMorphTargets) return false;
  try {
    // The order matters: MakeDrawMesh sizes the buffer from the vertex count and stride that
    // decoding works out.
    return DecodeRestAttributes(*source) && MakeDrawMesh(*source, context);
  } catch (const std::bad_alloc&) {
    // The mesh may already be stored when an allocation fails, so it is cleared to make IsUsable
    // report false.
    drawMesh_.reset();
    return false;
  }
}

bool CpuVertexDeformer::StoredPositionBounds(Mesh& mesh, AABBox* box, std::vector<float>* samples) {
  if (mesh.IsInstancingEnabled()) return false;
  AttributeSource position;
  if (!FindAttribute(mesh.GetVertexStreams(), VERTEX_SEMANTIC_POSITION, 0, position) || !IsFloatKind(position.info))
    return false;
  AABBox b;
  float f[4];
  const uint32_t n = mesh.GetVertexCount();
  for (uint32_t v = 0; v < n; ++v) {
    ReadFloats(position, v, f);
    Cover(b, f[0], f[1], f[2]);
  }
  *box = b;
  if (samples) {
    // With 1500 vertices the count is 1024, and sample 1023 reads vertex 1023 * 1500 / 1024 =
    // 1498. An empty mesh gives a count of 0, and the loop that divides by it does not run.
    const uint32_t count = std::min(n, kMaxPositionSamples);
    samples->resize(3 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
      ReadFloats(position, SampledVertex(i, count, n), f);
      std::copy(f, f + 3, samples->data() + 3 * static_cast<size_t>(i));
    }
  }
  return true;
}

uint32_t CpuVertexDeformer::SamplePositions(float* xyz, uint32_t max) const {
  if (!out_ || vertexCount_ == 0) return 0;
  const uint32_t count = std::min({vertexCount_, max, kMaxPositionSamples});
  for (uint32_t i = 0; i < count; ++i) {
    // The position comes first in each output vertex, so stepping by whole strides reaches it.
    // This reads the mapped buffer itself, hence the values of the last write.
    const float* p = out_ + static_cast<size_t>(SampledVertex(i, count, vertexCount_)) * outStride_;
    std::copy(p, p + 3, xyz + 3 * static_cast<size_t>(i));
  }
  return count;
}

const void* CpuVertexDeformer::PositionsIdentity(Mesh& mesh) {
  for (const VertexStream& stream : mesh.GetVertexStreams()) {
    for (const VertexAttribute& a : stream.attributes) {
      // The address serves only for comparison; no reference to the buffer is taken.
      if (a.semantic == VERTEX_SEMANTIC_POSITION && a.semanticIndex == 0) return stream.buffer.get();
    }
  }
  return nullptr;
}

bool CpuVertexDeformer::DecodeRestAttributes(Mesh& source) {
  std::vector<VertexStream>& streams = source.GetVertexStreams();
  vertexCount_ = source.GetVertexCount();
  if (vertexCount_ == 0) return false;
  const uint32_t bindSize = source.GetJointBindingSize();
  // A binding size of 8 gives 8 influences, any other size from 4 up gives 4, and a smaller one
  // means the mesh is not skinned.
  influences_ = bindSize >= 4 ? (bindSize == 8 ? 8 : 4) : 0;

  AttributeSource position, normal, tangent;
  if (!FindAttribute(streams, VERTEX_SEMANTIC_POSITION, 0, position) || !IsFloatKind(position.info)) return false;
  // Normals and tangents are optional, unlike positions: a mesh without them is still accepted,
  // and the output leaves them out.
  hasNormal_ = FindAttribute(streams, VERTEX_SEMANTIC_NORMAL, 0, normal);
  hasTangent_ = FindAttribute(streams, VERTEX_SEMANTIC_TANGENT, 0, tangent);
  if ((hasNormal_ && !IsFloatKind(normal.info)) || (hasTangent_ && !IsFloatKind(tangent.info))) return false;
  AttributeSource weightSets[2], jointSets[2];
  // Each set carries four influences, so 8 influences need sets 0 and 1. If either half of a set
  // is missing or has the wrong kind, the whole mesh is refused.
  for (uint32_t set = 0; set < influences_ / 4; ++set) {
    if (!FindAttribute(streams, VERTEX_SEMANTIC_BLENDWEIGHT, set, weightSets[set]) ||
        !FindAttribute(streams, VERTEX_SEMANTIC_BLENDINDEX, set, jointSets[set]) ||
        !IsFloatKind(weightSets[set].info) || jointSets[set].info.kind != ComponentKind::kUint) {
      return false;
    }
  }

  const size_t n = vertexCount_;
  restPositions_.assign(3 * n, 0.0f);
  restNormals_.assign(hasNormal_ ? 3 * n : 0, 0.0f);
  restTangents_.assign(hasTangent_ ? 4 * n : 0, 0.0f);
  joints_.assign(influences_ * n, 0);
  weights_.assign(influences_ * n, 0.0f);
  float f[4];
  uint32_t u[4];
  for (uint32_t v = 0; v < vertexCount_; ++v) {
    ReadFloats(position, v, f);
    std::copy(f, f + 3, &restPositions_[3 * v]);
    if (hasNormal_) {
      ReadFloats(normal, v, f);
      std::copy(f, f + 3, &restNormals_[3 * v]);
    }
    if (hasTangent_) {
      ReadFloats(tangent, v, f);
      std::copy(f, f + 4, &restTangents_[4 * v]);
    }
    for (uint32_t set = 0; set < influences_ / 4; ++set) {
      ReadFloats(weightSets[set], v, f);
      ReadUints(jointSets[set], v, u);
      // With 8 influences, the second set of vertex 2 starts at 8 * 2 + 4 = 20, so the influences
      // of one vertex lie next to each other.
      std::copy(f, f + 4, &weights_[influences_ * v + 4 * set]);
      std::copy(u, u + 4, &joints_[influences_ * v + 4 * set]);
    }
  }
  // A position alone takes 3 floats; with a normal and a tangent it is 3 + 3 + 4 = 10 floats, or
  // 40 bytes.
  outStride_ = 3u + (hasNormal_ ? 3u : 0u) + (hasTangent_ ? 4u : 0u);
  const bool split = vertexCount_ >= kMinSplitVertices;
  // The division rounds up so that a partial last chunk is counted: 600 vertices give (600 + 255)
  // / 256 = 3 chunks. Below the split limit the list stays empty, which sends WriteVertices down
  // its single pass.
  chunkBounds_.assign(split ? (vertexCount_ + kChunkVertices - 1) / kChunkVertices : 0, AABBox());
  workers_ = split ? WorkerPool::Shared() : nullptr;
  return true;
}

bool CpuVertexDeformer::MakeDrawMesh(Mesh& source, RenderContext* context) {
  const uint64_t bytes = static_cast<uint64_t>(vertexCount_) * outStride_ * sizeof(float);
  // The size is passed on as 32 bits, so a larger one would be cut short by the cast and the
  // buffer would be too small.
  if (bytes > 0xFFFFFFFFull) return false;
  vertexBuffer_ = context->CreateVertexBuffer(static_cast<uint32_t>(bytes), USAGE_CPU_WRITE, nullptr);
  // WriteRange does not check its output against the buffer, so the mapping must be known to hold
  // every vertex before out_ is set.
  if (!vertexBuffer_ || vertexBuffer_->Read(mapped_, 0, -1) != 0 || !mapped_ || mapped_->size < bytes) return false;
  out_ = reinterpret_cast<float*>(mapped_->data);

  std::vector<VertexStream> streams;
  VertexStream own{vertexBuffer_, 0, outStride_ * static_cast<uint32_t>(sizeof(float)), {}, 0};
  uint32_t offset = 0;
  // The order and offsets here must match WriteRange: position at float 0, normal at 3, and
  // tangent at 6, or at 3 when there is no normal.
  own.attributes.push_back(VertexAttribute{offset, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_POSITION, 0, 0, 1});
  offset += 12;
  if (hasNormal_) {
    own.attributes.push_back(VertexAttribute{offset, VERTEX_FORMAT_FLOAT3, VERTEX_SEMANTIC_NORMAL, 0, 0, 1});
    offset += 12;
  }
  if (hasTangent_) {
    own.attributes.push_back(VertexAttribute{offset, VERTEX_FORMAT_FLOAT4, VERTEX_SEMANTIC_TANGENT, 0, 0, 1});
  }
  streams.push_back(std::move(own));
  for (const VertexStream& stream : source.GetVertexStreams()) {
    // The attribute list is trimmed on a copy, so the source keeps its own streams, while the
    // vertex data itself is shared.
    VertexStream kept = stream;
    kept.attributes.erase(std::remove_if(kept.attributes.begin(), kept.attributes.end(), IsDeformedAttribute),
                          kept.attributes.end());
    // A stream that carried nothing but deformed attributes has none left and is not bound.
    if (!kept.attributes.empty()) streams.push_back(std::move(kept));
  }

  drawMesh_ = context->CreateMesh();
  if (!drawMesh_) return false;
  drawMesh_->SetVertexStreams(std::move(streams));
  Follow(source);
  // The rest pose until the first frame is written.
  WriteVertices(FrameInputs{});
  return true;
}

bool CpuVertexDeformer::FindMorphTargets(Mesh& source, FrameInputs& in) {
  MorphTargetData& morph = source.GetMorphTargetBuffer();
  const MorphTargetResource& resource = source.GetMorphTargetResource();
  // Leaving early keeps in.active at 0, which WriteRange takes as no morphing.
  if (morph.morphType != 1 || !resource.streamData) return false;
  const uint32_t count = MeshComponent::MorphDrawCount(source);
  MeshComponent::FillMorphList(morph.weights, count, morphList_);
  // The list begins with the number of active targets, and their indices follow: {2, 0, 5} means
  // two targets, 0 and 5.
  const uint32_t active = morphList_[0];
  if (active == 0) return false;
  // The vertex program's addressing: the stream read with `count` targets
  // per vertex, an entry skipped when it lies past the stream's whole
  // entries.
  in.stream = static_cast<const float*>(resource.streamData);
  // These pointers are borrowed from the mesh and from morphList_, so they hold for the current
  // write only and must be fetched again each frame.
  in.weights = morph.weights.data();
  in.list = morphList_ + 1;
  in.active = active;
  in.targets = count;
  // The division drops a partial entry at the end of the stream, so it is never read.
  in.entries = resource.streamByteSize / MorphStreamLayout::kEntryBytes;
  return true;
}

void CpuVertexDeformer::Follow(Mesh& source) {
  if (!drawMesh_) return;
  drawMesh_->SetMaterial(source.GetMaterial());
  drawMesh_->SetVisible(source.IsVisible());
  drawMesh_->SetTopology(source.GetTopology());
  // The source's indices can be used unchanged because the output keeps its vertices in the same
  // order.
  if (source.HasIndices() && drawMesh_->GetIndexBuffer() != source.GetIndexBuffer()) {
    drawMesh_->SetIndexBuffer(source.GetIndexBuffer(), source.GetIndexType());
  }
}

void CpuVertexDeformer::Deform(Mesh& source, const Skin& skin) {
  if (!drawMesh_ || !out_) return;
  FrameInputs in;
  // The result can be ignored: on false the inputs keep their defaults, and the vertices are
  // written without morphing.
  FindMorphTargets(source, in);
  if (influences_ > 0) {
    // A null palette in the frame's inputs means unskinned, so an unbound palette on a skinned
    // mesh has to become the zero matrices. Every position then lands on the origin.
    in.palette = skin.transposedPalette ? skin.transposedPalette : ZeroPalette();
    in.worldDeterminant = skin.worldDeterminant;
  }
  WriteVertices(in);
}

void CpuVertexDeformer::WriteVertices(const FrameInputs& in) {
  const auto chunks = static_cast<uint32_t>(chunkBounds_.size());
  // Without a pool the same vertices are written in one pass on the calling thread.
  if (!workers_ || chunks < 2) {
    bounds_ = WriteRange(in, 0, vertexCount_);
    return;
  }
  // Each chunk writes only its own vertices and its own box. Run has to finish them all before it
  // returns, because the boxes are merged right after it and the function object refers to the
  // caller's inputs.
  workers_->Run(chunks, [&](size_t chunk) {
    const auto begin = static_cast<uint32_t>(chunk) * kChunkVertices;
    // The last chunk is cut off at the vertex count: with 600 vertices, chunk 2 covers 512 up to
    // 600.
    chunkBounds_[chunk] = WriteRange(in, begin, std::min(begin + kChunkVertices, vertexCount_));
  });
  // Each chunk's box holds the origin and no NaN, so merged they are the
  // box one pass over every vertex keeps.
  AABBox box;
  for (const AABBox& chunk : chunkBounds_) box.Merge(chunk);
  bounds_ = box;
}

AABBox CpuVertexDeformer::WriteRange(const FrameInputs& in, uint32_t begin, uint32_t end) const {
  const uint32_t stride = outStride_;
  const uint32_t normalAt = 3;
  const uint32_t tangentAt = hasNormal_ ? 6 : 3;
  constexpr uint32_t kX = MorphStreamLayout::kPositionOffset;
  const MorphStreamLayout layout{in.targets};
  AABBox box;
  for (uint32_t v = begin; v < end; ++v) {
    // The rest position plus the active morph targets' displacements.
    float p[3] = {restPositions_[3 * v], restPositions_[3 * v + 1], restPositions_[3 * v + 2]};
    if (in.active > 0) {
      const uint64_t base = static_cast<uint64_t>(v) * in.targets;
      // When all of the vertex's entries lie inside the stream, one test covers them and the loop
      // needs none. Vertex 10 with 4 targets uses entries 40 to 43, so it needs at least 44. With
      // only 42 the other branch applies targets 0 and 1 and skips 2 and 3.
      if (base + in.targets <= in.entries) {
        const float* d = in.stream + layout.FloatIndex(v, 0) + kX;
        for (uint32_t k = 0; k < in.active; ++k) {
          const uint32_t i = in.list[k];
          const float w = in.weights[i];
          const float* e = d + static_cast<size_t>(i) * MorphStreamLayout::kFloatsPerEntry;
          p[0] += e[0] * w;
          p[1] += e[1] * w;
          p[2] += e[2] * w;
        }
      } else {
        for (uint32_t k = 0; k < in.active; ++k) {
          const uint32_t i = in.list[k];
          if (base + i >= in.entries) continue;
          const float w = in.weights[i];
          const float* e = in.stream + layout.FloatIndex(v, i) + kX;
          p[0] += e[0] * w;
          p[1] += e[1] * w;
          p[2] += e[2] * w;
        }
      }
    }
    float* o = out_ + static_cast<size_t>(v) * stride;
    // Without a palette the morphed position is final, and the rest normal and tangent are copied
    // as they are, so morphing does not change them.
    if (!in.palette) {
      std::memcpy(o, p, 12);
      Cover(box, p[0], p[1], p[2]);
      if (hasNormal_) std::memcpy(o + normalAt, &restNormals_[3 * v], 12);
      if (hasTangent_) std::memcpy(o + tangentAt, &restTangents_[4 * v], 16);
      continue;
    }
    const float worldDet = in.worldDeterminant;
    // The sign the plain vertex program will apply to the handedness later; it is multiplied in
    // below so that the two cancel.
    const float plainSign = worldDet < 0.0f ? -1.0f : 1.0f;
    // T = sum of weight * palette entry, each entry the transposed joint
    // matrix; S = transpose(T) is the skin in row-vector form (p' = p S).
    float t[16] = {};
    const uint32_t* joints = &joints_[static_cast<size_t>(influences_) * v];
    const float* weights = &weights_[static_cast<size_t>(influences_) * v];
    for (uint32_t k = 0; k < influences_; ++k) {
      // Indices past the palette contribute nothing.
      if (joints[k] >= kPaletteSize) continue;
      const float w = weights[k];
      const float* m = in.palette[joints[k]].m;
      // The palette is transposed, so the translation collects in t[3], t[7] and t[11]. The
      // weights are not normalised: if they add up to 0.9, the rotation, scale and translation are
      // all scaled by 0.9.
      for (int e = 0; e < 16; ++e) t[e] += w * m[e];
    }
    // S[r][c] = t[c * 4 + r]; the upper 3 x 3 of S, row-major.
    const float s3[16] = {t[0], t[4], t[8], 0, t[1], t[5], t[9], 0, t[2], t[6], t[10], 0, 0, 0, 0, 0};
    // S * p summed from the last column down, as the program's matrix
    // product is evaluated, so that positions come out bit for bit alike
    // (a rasteriser decides edges by them); w is then set to 1.
    const float x = ((t[3] + t[2] * p[2]) + t[1] * p[1]) + t[0] * p[0];
    const float y = ((t[7] + t[6] * p[2]) + t[5] * p[1]) + t[4] * p[0];
    const float z = ((t[11] + t[10] * p[2]) + t[9] * p[1]) + t[8] * p[0];
    o[0] = x;
    o[1] = y;
    o[2] = z;
    Cover(box, x, y, z);
    // The determinant and adjugate below serve normals and tangents only, so a mesh with positions
    // alone skips that work.
    if (!hasNormal_ && !hasTangent_) continue;
    // The program transforms normals and tangents by the inverse transpose
    // of model-times-skin, taken by cofactors, and yields the adjugate when
    // that product is singular. The plain program applies the model part,
    // so this writes the skin part: inverse(S) x (in column form), or in
    // the singular case the scaled adjugate the product's adjugate leaves
    // after the model's inverse transpose.
    const float det = Det3(s3);
    // For joint matrices whose last diagonal element is 1, this is the sum of the weights that
    // were applied, without those of skipped joints.
    const float sumOfWeights = t[15];
    const bool singular = worldDet * sumOfWeights * det == 0.0f;
    // The adjugate divided by the determinant is the inverse. A skin that doubles the size has
    // determinant 8 and adjugate 4, so a normal is scaled by 4 / 8 = 0.5. A skin that flattens z
    // has determinant 0, and dividing would fail; its adjugate still keeps a normal along z, so it
    // is scaled by the other two factors instead.
    const float scale = singular ? sumOfWeights * worldDet : 1.0f / det;
    if (hasNormal_) {
      float n[3];
      AdjTimes(s3, &restNormals_[3 * v], n);
      // The length is not restored to 1 here, so the stored normal carries the scale of the
      // inverse.
      o[normalAt] = n[0] * scale;
      o[normalAt + 1] = n[1] * scale;
      o[normalAt + 2] = n[2] * scale;
    }
    if (hasTangent_) {
      const float* rest = &restTangents_[4 * v];
      float tg[3];
      AdjTimes(s3, rest, tg);
      o[tangentAt] = tg[0] * scale;
      o[tangentAt + 1] = tg[1] * scale;
      o[tangentAt + 2] = tg[2] * scale;
      // The handedness flips with the sign of the whole transform's
      // determinant; the plain program flips it by the model's alone.
      const float wholeSign = worldDet * det < 0.0f ? -1.0f : 1.0f;
      // With a mirrored model and an unmirrored skin, both signs are -1 and the stored handedness
      // is unchanged; the plain program then flips it once. If the skin mirrors too, the whole
      // sign is 1 and the stored value is negated, so the later flip brings back the rest value.
      o[tangentAt + 3] = rest[3] * wholeSign * plainSign;
    }
  }
  return box;
}

}  // namespace brx
