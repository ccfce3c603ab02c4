/*
 * Turns the CPU data a loader leaves on a mesh into the GPU buffers, textures and material its
 * draws use. Most getters are lazy: they make their object at the first call that has a context
 * and the data, keep it, and return a reference that may hold null. Morph data passes from the
 * resource to a live record (GetMorphTargetBuffer), then to the GPU (UploadMorphStream), and is
 * cut to kMaxMorphTargets on the way. Materials are made in two steps, a plan of the textures and
 * then the build, and GetMaterial runs both.
 */
#include "engine/rendering/mesh.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/rendering/render_buffer.h"
#include "engine/rendering/render_context.h"
#include "engine/rendering/texture.h"
#include "engine/util/bitmap_buffer.h"
#include "engine/util/error_code.h"

namespace brx {

namespace {
// The weight block holds kMaxMorphTargets entries; targets beyond it are
// dropped and this code is kept on the mesh.
constexpr uint32_t kErrMeshTooManyMorphTargets = MakeError(BRX_ERR_NOT_SUPPORT, src::kRenderingMesh, 212);

// The derived copy constructors start from an empty IResource and then assign, so these base
// fields reach a copy only through here. Without onDestroy and dependencies, a copy's raw data
// pointers could outlive their memory.
void CopyResourceBase(IResource& to, const IResource& from) {
  to.id = from.id;
  to.name = from.name;
  to.onDestroy = from.onDestroy;
  to.dependencies = from.dependencies;
  to.loaded = from.loaded;
}
}  // namespace

VertexAttributeResource& VertexAttributeResource::operator=(const VertexAttributeResource& o) {
  if (this == &o) return *this;
  CopyResourceBase(*this, o);
  streams = o.streams;
  buffers = o.buffers;
  return *this;
}

MorphTargetResource& MorphTargetResource::operator=(const MorphTargetResource& o) {
  if (this == &o) return *this;
  CopyResourceBase(*this, o);
  morphType = o.morphType;
  streamBuffer = o.streamBuffer;
  weights = o.weights;
  targetNames = o.targetNames;
  streamData = o.streamData;
  streamByteSize = o.streamByteSize;
  dirty = o.dirty;
  // Copied together with streamData and the onDestroy that holds the memory, so a copy of an
  // adopted stream can be rewritten too, and the change shows in both.
  writable_ = o.writable_;
  return *this;
}

// The callback's captured pointer is what keeps the floats alive; it replaces an earlier onDestroy
// and whatever that one held. weights and dirty are not touched: Layout counts targets from
// weights, so Entry returns null until they are filled.
void MorphTargetResource::AdoptStream(std::shared_ptr<float> stream, uint32_t byteSize) {
  writable_ = stream.get();
  streamData = writable_;
  streamByteSize = byteSize;
  onDestroy = [stream](IResource*) mutable { stream.reset(); };
}

const float* MorphTargetResource::Entry(uint64_t v, uint64_t t) const {
  const MorphStreamLayout layout = Layout();
  // With 2 targets, vertex 3, target 1 starts at float (3 * 2 + 1) * 4 = 28, byte 112, and needs
  // 12 bytes, so the stream must hold at least 124.
  if (!streamData || !layout.Holds(v, t, streamByteSize)) return nullptr;
  return static_cast<const float*>(streamData) + layout.FloatIndex(v, t);
}

float* MorphTargetResource::WritableEntry(uint64_t v, uint64_t t) {
  const MorphStreamLayout layout = Layout();
  // The pointers differ once streamData has been pointed at other memory after the adoption; that
  // memory is not handed out for writing.
  if (!writable_ || writable_ != streamData || !layout.Holds(v, t, streamByteSize)) return nullptr;
  return writable_ + layout.FloatIndex(v, t);
}

Mesh::Mesh(Context* owner, RenderContext* context) : owner_(owner), context_(context) {}

Mesh::~Mesh() = default;

uint32_t Mesh::GetIndexCount() {
  if (indexBuffer_) {
    // A GPU buffer takes precedence over the resource, and its count comes from its size alone: 4
    // bytes per index for 32-bit indices, otherwise 2.
    return indexType_ == INDEX_TYPE_UINT32 ? indexBuffer_->GetSize() >> 2 : indexBuffer_->GetSize() >> 1;
  }
  if (!indices_) return 0;
  // Never more indices than the bytes hold.
  const uint32_t width = indices_->indexType == INDEX_TYPE_UINT32 ? 4 : 2;
  // For example, 10 indices declared over 12 bytes of 16-bit data count as 6, so a draw does not
  // run past the buffer made from those bytes.
  return std::min(indices_->indexCount, indices_->byteSize / width);
}

bool Mesh::HasIndices() { return GetIndexCount() > 0; }

std::shared_ptr<RenderBuffer>& Mesh::GetIndexBuffer() {
  if (!indexBuffer_ && indices_ && indices_->data && indices_->byteSize > 0 && context_) {
    ResourceData data{indices_->data, indices_->byteSize, 0};
    indexBuffer_ = context_->CreateIndexBuffer(indices_->byteSize, 0, &data);
  }
  return indexBuffer_;
}

void Mesh::SetIndexBuffer(std::shared_ptr<RenderBuffer> buffer, uint8_t indexType) {
  indexBuffer_ = std::move(buffer);
  indexType_ = indexType;
  dirty_ = 1;
}

void Mesh::SetIndicesResource(std::shared_ptr<VertexIndicesResource> resource) {
  // The quotient recognises byte indices even with some padding: 33 indices in 36 bytes give 1 and
  // are widened, while 33 in 66 bytes give 2 and are left as they are.
  if (resource && resource->indexType != INDEX_TYPE_UINT16 && resource->indexType != INDEX_TYPE_UINT32 &&
      resource->data && resource->indexCount > 0 && resource->byteSize >= resource->indexCount &&
      resource->byteSize / resource->indexCount == 1) {
    // One byte per index: widen to 16 bits into memory the new resource owns.
    try {
      // The vector sits behind a shared pointer so that onDestroy can own it; it is never resized
      // afterwards, so the data pointer taken below stays valid.
      auto wide = std::make_shared<std::vector<uint16_t>>(resource->indexCount);
      const auto* narrow = static_cast<const uint8_t*>(resource->data);
      for (uint32_t i = 0; i < resource->indexCount; ++i) (*wide)[i] = narrow[i];
      auto widened = std::make_shared<VertexIndicesResource>();
      widened->name = resource->name;
      widened->loaded = resource->loaded;
      widened->indexType = INDEX_TYPE_UINT16;
      widened->indexCount = resource->indexCount;
      widened->data = wide->data();
      widened->byteSize = resource->indexCount * 2;
      widened->onDestroy = [wide](IResource*) mutable { wide.reset(); };
      resource = std::move(widened);
    } catch (const std::bad_alloc&) {
      // Without memory for the wide copy the mesh is left with no indices at all, and HasIndices
      // reports false.
      resource.reset();
    }
  }
  indices_ = std::move(resource);
  indexType_ = indices_ ? indices_->indexType : uint8_t{INDEX_TYPE_UINT16};
  // Dropping the buffer makes GetIndexBuffer build a new one from the new bytes; otherwise the old
  // indices would still be drawn.
  indexBuffer_.reset();
  dirty_ = 1;
}

// Looks only at the streams already in place, so a mesh filled by the loader reports 0 until
// GetVertexStreams has made them.
uint32_t Mesh::GetVertexCount() {
  uint32_t count = 0;
  bool any = false;
  for (const VertexStream& s : streams_) {
    if (s.stride == 0) continue;
    // A stream without attributes counts as per-vertex; one that carries only instance attributes
    // is skipped, as its length says nothing about vertices.
    bool perVertex = s.attributes.empty();
    for (const VertexAttribute& a : s.attributes) {
      if (a.semantic != VERTEX_SEMANTIC_INSTANCE) perVertex = true;
    }
    if (!perVertex) continue;
    const uint32_t size = s.buffer ? s.buffer->GetSize() : 0;
    // A buffer of 1000 bytes with offset 40 and stride 32 supplies 960 / 32 = 30 vertices. A
    // stream without a buffer, or one whose offset reaches the end, supplies 0 and brings the
    // result to 0.
    const uint32_t n = size > s.offset ? (size - s.offset) / s.stride : 0;
    count = any ? std::min(count, n) : n;
    any = true;
  }
  return count;
}

// Attributes on the same buffer are gathered into one stream, whose stride is the one given with
// its first attribute. The offset belongs to the attribute; the stream's own offset is 0.
void Mesh::AddVertexAttribute(const std::shared_ptr<RenderBuffer>& buffer, uint32_t offset, uint32_t stride,
                              uint32_t format, uint8_t semantic, uint32_t semanticIndex) {
  VertexStream* stream = nullptr;
  for (VertexStream& s : streams_) {
    if (s.buffer == buffer) {
      stream = &s;
      break;
    }
  }
  if (!stream) {
    streams_.push_back(VertexStream{buffer, 0, stride, {}, 0});
    // Taken after push_back, which may move the elements.
    stream = &streams_.back();
  }
  stream->attributes.push_back(VertexAttribute{offset, format, semantic, semanticIndex, 0, 1});
  dirty_ = 1;
}

// Builds the streams once, while none are set. A stream whose buffer could not be made stays in
// the list with a null buffer, so that stream indices still match the resource's, and is not tried
// again by later calls.
std::vector<VertexStream>& Mesh::GetVertexStreams() {
  if (streams_.empty() && !vertexResource_.streams.empty() && context_) {
    streams_ = vertexResource_.streams;
    for (size_t i = 0; i < streams_.size(); ++i) {
      streams_[i].buffer.reset();
      if (i >= vertexResource_.buffers.size()) continue;
      const auto& bytes = vertexResource_.buffers[i];
      // Buffer sizes are passed as 32 bits; a larger block is skipped, since the cast below would
      // cut its size.
      if (!bytes || !bytes->data || bytes->size == 0 || bytes->size > std::numeric_limits<uint32_t>::max()) {
        continue;
      }
      const auto size = static_cast<uint32_t>(bytes->size);
      ResourceData data{bytes->data, size, 0};
      streams_[i].buffer = context_->CreateVertexBuffer(size, 0, &data);
    }
    dirty_ = 1;
  }
  return streams_;
}

void Mesh::SetVertexAttributeResource(const VertexAttributeResource& resource) { vertexResource_ = resource; }

bool Mesh::HasMorphTargets() const {
  // True for a stream on the GPU or one still waiting on the CPU, so it can be asked before any
  // upload.
  return (morph_.morphType != 0 && morph_.streamBuffer) || morphResource_.streamData != nullptr;
}

std::shared_ptr<RenderBuffer> Mesh::CreateMorphStream() {
  if (!context_ || !morphResource_.streamData || morphResource_.streamByteSize == 0) return nullptr;
  const size_t targets = morphResource_.weights.size();
  // Within the limit the stream already has the layout the shaders index, so it is uploaded as it
  // is, without a copy.
  if (targets <= kMaxMorphTargets) {
    ResourceData data{morphResource_.streamData, morphResource_.streamByteSize, 0};
    return context_->CreateMorphTargetBuffer(morphResource_.streamByteSize, USAGE_SHADER_READ, &data);
  }
  // Keep the first kMaxMorphTargets targets of every vertex, so that entry
  // v * MORPH_SIZE + t still addresses vertex v, target t.
  morphStatus_ = kErrMeshTooManyMorphTargets;
  const MorphStreamLayout src = morphResource_.Layout();
  const MorphStreamLayout dst{kMaxMorphTargets};
  // Counts whole vertices only; a partial one at the end is dropped, which keeps the copies below
  // inside the source.
  const uint64_t vertices = src.VerticesIn(morphResource_.streamByteSize);
  if (vertices == 0 || MorphStreamLayout::ByteSize(vertices, dst.targets) > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  std::vector<float> trimmed;
  try {
    trimmed.resize(vertices * dst.VertexStrideFloats());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const auto* from = static_cast<const float*>(morphResource_.streamData);
  for (uint64_t v = 0; v < vertices; ++v) {
    // Both layouts are vertex-major, so one copy per vertex takes its first 200 targets. With 250
    // targets, vertex 1 is read from float 1000 and written to float 800, 3200 bytes at a time.
    std::memcpy(&trimmed[dst.FloatIndex(v, 0)], from + src.FloatIndex(v, 0), dst.VertexStrideBytes());
  }
  const auto size = static_cast<uint32_t>(trimmed.size() * sizeof(float));
  ResourceData data{trimmed.data(), size, 0};
  return context_->CreateMorphTargetBuffer(size, USAGE_SHADER_READ, &data);
}

MorphTargetData& Mesh::GetMorphTargetBuffer() {
  const MorphTargetResource& res = morphResource_;
  // Type, weights and names are taken from the resource once per stream it
  // is given; a stream rewritten in place keeps the live weights.
  if (res.streamData && res.streamData != morphSource_) {
    morphSource_ = res.streamData;
    morph_.morphType = res.morphType;
    morph_.weights = res.weights;
    morph_.targetNames = res.targetNames;
    if (morph_.weights.size() > kMaxMorphTargets) {
      morphStatus_ = kErrMeshTooManyMorphTargets;
      // Cut to the same limit as the stream in CreateMorphStream, so that weight t still belongs
      // to target t.
      morph_.weights.resize(kMaxMorphTargets);
      if (morph_.targetNames.size() > kMaxMorphTargets) morph_.targetNames.resize(kMaxMorphTargets);
    }
  }
  return morph_;
}

MorphTargetData& Mesh::UploadMorphStream() {
  // Runs first so that type, weights and names are in the record before its buffer is.
  MorphTargetData& morph = GetMorphTargetBuffer();
  MorphTargetResource& res = morphResource_;
  if (res.streamData && (!res.streamBuffer || res.dirty)) {
    // On failure both the old buffer and dirty stay as they were, which is what makes the next
    // call try again.
    if (std::shared_ptr<RenderBuffer> buffer = CreateMorphStream()) {
      res.streamBuffer = buffer;
      morph.streamBuffer = std::move(buffer);
      res.dirty = 0;  // uploaded from the current data
    }
  }
  return morph;
}

uint64_t Mesh::MorphStreamByteSize() const {
  if (morph_.streamBuffer) return morph_.streamBuffer->GetSize();
  const MorphTargetResource& res = morphResource_;
  if (!res.streamData) return 0;
  if (res.weights.size() <= kMaxMorphTargets) return res.streamByteSize;
  // Has to agree with the trimming in CreateMorphStream: 1000 vertices of 250 targets are
  // 4,000,000 bytes on the CPU but 1000 * 200 * 16 = 3,200,000 once uploaded.
  return MorphStreamLayout::ByteSize(res.Layout().VerticesIn(res.streamByteSize), kMaxMorphTargets);
}

// Writes the live weights at each call, unlike the count buffer, which is filled only when made.
std::shared_ptr<RenderBuffer>& Mesh::UpdateMorphWeightBuffer() {
  GetMorphTargetBuffer();
  if (!morphWeightBuffer_ && context_) {
    morphWeightBuffer_ = context_->CreateConstantBuffer(kMorphWeightsSize, USAGE_CPU_WRITE);
  }
  if (!morphWeightBuffer_) return morphWeightBuffer_;
  const size_t n = std::min<size_t>(morph_.weights.size(), kMaxMorphTargets);
  if (n == 0) return morphWeightBuffer_;
  float block[kMaxMorphTargets * 4] = {};
  // Each weight takes the first float of a 16-byte slot, the spacing of array elements in a
  // constant block: weight 3 lands at byte 48.
  for (size_t i = 0; i < n; ++i) block[i * 4] = morph_.weights[i];
  // Only the slots in use are sent: 5 weights make 80 bytes of the 3200.
  ResourceData data{block, static_cast<uint32_t>(16 * n), 0};
  morphWeightBuffer_->Update(&data);
  return morphWeightBuffer_;
}

std::shared_ptr<RenderBuffer>& Mesh::GetMorphCountBuffer() {
  if (!morphCountBuffer_ && context_) {
    // Fills the weights from the resource before they are counted; the count is written once here
    // and not refreshed by later calls.
    GetMorphTargetBuffer();
    morphCountBuffer_ = context_->CreateConstantBuffer(kMorphSizeSize, USAGE_CPU_WRITE);
    if (morphCountBuffer_) {
      const uint32_t count = static_cast<uint32_t>(std::min<size_t>(morph_.weights.size(), kMaxMorphTargets));
      ResourceData data{&count, sizeof(count), 0};
      morphCountBuffer_->Update(&data);
    }
  }
  return morphCountBuffer_;
}

std::shared_ptr<RenderBuffer>& Mesh::GetMorphListBuffer() {
  if (!morphListBuffer_ && context_) {
    morphListBuffer_ = context_->CreateStructuredBuffer(kMorphListSize, USAGE_CPU_WRITE, nullptr);
  }
  return morphListBuffer_;
}

std::shared_ptr<RenderBuffer>& Mesh::GetMaterialConstantBuffer() {
  if (!materialBuffer_ && context_) {
    materialBuffer_ = context_->CreateConstantBuffer(kMaterialInfoSize, USAGE_CPU_WRITE);
  }
  return materialBuffer_;
}

bool Mesh::HasVertexSemantic(uint8_t semantic) const {
  const std::vector<VertexStream>& streams = streams_.empty() ? vertexResource_.streams : streams_;
  for (const VertexStream& stream : streams) {
    for (const VertexAttribute& attribute : stream.attributes) {
      if (attribute.semantic == semantic) return true;
    }
  }
  return false;
}

// Once a material is set it is returned unchanged, so later changes to the source material have no
// effect on it. A texture that could not be made does not stop the build.
std::shared_ptr<Material>& Mesh::GetMaterial() {
  if (material_ || !sourceMaterial_ || !context_) return material_;
  std::vector<MaterialTexture> textures;
  try {
    textures = PlanMaterialTextures();
  } catch (const std::bad_alloc&) {
    return material_;
  }
  for (MaterialTexture& t : textures) {
    if (t.Makes()) t.texture = context_->CreateTexture(&t.desc, &t.data, 1);
  }
  return BuildMaterial(textures);
}

// Makes nothing on the GPU. The entries point at the pixels of the source material's images, so
// that material must stay in place until the textures are made.
std::vector<Mesh::MaterialTexture> Mesh::PlanMaterialTextures() {
  std::vector<MaterialTexture> out;
  if (material_ || !sourceMaterial_ || !context_) return out;
  const MaterialResource& src = *sourceMaterial_;
  // Normal maps need tangents. Primitives share their material's images, so
  // one without tangents is drawn without the normal map (and the mask that
  // weights it) rather than not at all.
  const bool tangents = HasVertexSemantic(VERTEX_SEMANTIC_TANGENT);
  for (int i = 0; i < MaterialResource::kImageCount; ++i) {
    const std::shared_ptr<BitmapBuffer>& image = src.images[i];
    if (!image || !image->data) continue;
    if (!tangents && (i == MaterialResource::kNormal || i == MaterialResource::kNormalMask)) continue;
    const bool colourSlot = i == MaterialResource::kBaseColor || i == MaterialResource::kEmissive ||
                            i == MaterialResource::kSheenColor;
    MaterialTexture t;
    t.slot = i;
    t.desc.type = TEXTURE_TYPE_2D;
    t.desc.width = image->width;
    t.desc.height = image->height;
    t.desc.format = image->format;
    // Colour images hold sRGB-encoded values, and this format has the sampler decode them to
    // linear. The other slots hold plain numbers such as normals or roughness, which decoding
    // would distort.
    if (colourSlot && image->format == PIXEL_FORMAT_RGBA8_UNORM) {
      t.desc.format = PIXEL_FORMAT_RGBA8_UNORM_SRGB;
    }
    t.desc.usage = USAGE_SHADER_READ;
    t.data = ResourceData{image->data, image->stride, 0};
    // Slots that name the same image in the same format share one texture
    // (a packed occlusion-roughness-metal image is then uploaded and, where
    // the pixel shader knows it, sampled once): only the first is made.
    const auto earlier = std::find_if(out.begin(), out.end(), [&](const MaterialTexture& e) {
      return src.images[e.slot] == image && e.desc.format == t.desc.format;
    });
    // The search finds the first match, which is itself a texture to make, so sharing never
    // chains. An image used for both occlusion (slot 3) and metallic-roughness (slot 4) gives slot
    // 4 a sharesSlot of 3. The same image as base colour may differ in format and then gets its
    // own texture.
    if (earlier != out.end()) t.sharesSlot = earlier->slot;
    out.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<Material>& Mesh::BuildMaterial(std::vector<MaterialTexture>& textures) {
  if (material_ || !sourceMaterial_ || !context_) return material_;
  std::shared_ptr<Material> material;
  try {
    material = std::make_shared<Material>();
  } catch (const std::bad_alloc&) {
    return material_;
  }
  const MaterialResource& src = *sourceMaterial_;
  // Where the texture a slot shares could not be made, the first slot
  // sharing it makes one, as slots always have, and the later ones share that.
  std::shared_ptr<Texture> remade[MaterialResource::kImageCount];
  for (MaterialTexture& t : textures) {
    const int i = t.slot;
    if (i < 0 || i >= MaterialResource::kImageCount) continue;
    if (t.Makes()) {
      // Moved out, so the caller's list no longer holds the texture after the build.
      material->textures[i] = std::move(t.texture);
      continue;
    }
    // The plan lists slots in ascending order, so the shared slot has been handled by now. Binding
    // a reference lets a texture made below be found by the next slot: if slot 3 failed, slot 4
    // stores its own in remade[3], and slot 3 itself stays null.
    std::shared_ptr<Texture>& shared = material->textures[t.sharesSlot] ? material->textures[t.sharesSlot]
                                                                        : remade[t.sharesSlot];
    if (!shared) shared = context_->CreateTexture(&t.desc, &t.data, 1);
    material->textures[i] = shared;
  }
  // The source's values replace Material's own defaults, which differ in places: clearcoatFactor,
  // for one, starts at 0 there and at 1 in the source.
  std::copy(std::begin(src.baseColorFactor), std::end(src.baseColorFactor), material->albedoFactor);
  material->normalScale = src.normalScale;
  std::copy(std::begin(src.emissiveFactor), std::end(src.emissiveFactor), material->emissiveFactor);
  material->metallicFactor = src.metallicFactor;
  material->roughnessFactor = src.roughnessFactor;
  material->clearcoatFactor = src.clearcoatFactor;
  material->clearcoatRoughnessFactor = src.clearcoatRoughnessFactor;
  std::copy(std::begin(src.sheenColorFactor), std::end(src.sheenColorFactor), material->sheenColorFactor);
  material->sheenRoughnessFactor = src.sheenRoughnessFactor;
  material->ior = src.ior;
  std::copy(std::begin(src.normalMaskWeights), std::end(src.normalMaskWeights), material->normalMaskWeights);
  material->alphaCutoff = src.alphaCutoff;
  material->alphaMode = src.alphaMode;
  material->doubleSided = src.doubleSided;
  material->occlusionStrength = src.occlusionStrength;
  // Set last, once the material is complete, because a non-null material_ is what makes
  // GetMaterial and both steps return early.
  material_ = std::move(material);
  return material_;
}

}  // namespace brx
