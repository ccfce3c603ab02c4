#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/math/aabbox.h"
#include "engine/rendering/buffer_resource.h"
#include "engine/rendering/render_types.h"
#include "engine/util/resource.h"

namespace brx {

class BitmapBuffer;
class Context;
class RenderBuffer;
class RenderContext;
class RenderState;
class Texture;

struct VertexAttribute {
  uint32_t offset = 0;
  uint32_t format = VERTEX_FORMAT_INVALID;
  uint8_t semantic = 0;
  uint32_t semanticIndex = 0;
  uint8_t perInstance = 0;
  uint32_t stepRate = 1;  // VERTEX_SEMANTIC_INSTANCE only
};

struct VertexStream {
  std::shared_ptr<RenderBuffer> buffer;
  uint32_t offset = 0;  // where the stream's data begins in the buffer
  uint32_t stride = 0;
  std::vector<VertexAttribute> attributes;
  uint8_t reserved = 0;
};

// The data resources below are filled by the loader and copied by value
// into a mesh. A copy takes the source's id, name, loaded flag, dependencies
// and onDestroy, so whatever keeps the source's memory alive keeps the
// copy's alive too; onDestroy callbacks must therefore only drop ownership
// they captured (they run once per copy).
class VertexAttributeResource : public IResource {
 public:
  VertexAttributeResource() = default;
  VertexAttributeResource(const VertexAttributeResource& o) : IResource() { *this = o; }
  VertexAttributeResource& operator=(const VertexAttributeResource& o);

  std::vector<VertexStream> streams;
  // CPU bytes of stream i, one per stream.
  std::vector<std::shared_ptr<BufferResource>> buffers;
};

class VertexIndicesResource : public IResource {
 public:
  uint8_t indexType = INDEX_TYPE_UINT16;  // 0 when the source had another width
  uint32_t indexCount = 0;
  const void* data = nullptr;  // not owned
  uint32_t byteSize = 0;
};

// Where each entry of a packed morph stream lies: four f32 per (vertex,
// target), vertex-major, the position displacement (dx, dy, dz) then a 0.
// The stream carries no normal or tangent displacements. Every reader and
// writer of a stream addresses it through this index, on the CPU and in the
// shaders' "morph_input" alike.
struct MorphStreamLayout {
  static constexpr uint32_t kFloatsPerEntry = 4;
  static constexpr uint32_t kEntryBytes = kFloatsPerEntry * sizeof(float);
  // The displacement's x, y, z are the entry's first three floats.
  static constexpr uint32_t kPositionOffset = 0;
  static constexpr uint32_t kPositionFloats = 3;
  static constexpr uint32_t kPositionBytes = kPositionFloats * sizeof(float);

  uint64_t targets = 0;  // entries per vertex

  // Float index of vertex v, target t.
  constexpr uint64_t FloatIndex(uint64_t v, uint64_t t) const { return (v * targets + t) * kFloatsPerEntry; }
  constexpr uint64_t VertexStrideFloats() const { return targets * kFloatsPerEntry; }
  constexpr uint64_t VertexStrideBytes() const { return targets * kEntryBytes; }
  // The whole vertices that byteSize bytes hold.
  constexpr uint64_t VerticesIn(uint64_t byteSize) const { return targets == 0 ? 0 : byteSize / VertexStrideBytes(); }
  // Whether target t of vertex v names a displacement whose x, y, z lie
  // within byteSize bytes.
  constexpr bool Holds(uint64_t v, uint64_t t, uint64_t byteSize) const {
    return t < targets && FloatIndex(v, t) * sizeof(float) + kPositionBytes <= byteSize;
  }
  static constexpr uint64_t ByteSize(uint64_t vertices, uint64_t targets) { return vertices * targets * kEntryBytes; }
};

class MorphTargetResource : public IResource {
 public:
  MorphTargetResource() = default;
  MorphTargetResource(const MorphTargetResource& o) : IResource() { *this = o; }
  MorphTargetResource& operator=(const MorphTargetResource& o);

  uint32_t morphType = 0;  // 0 none, 1 position displacements
  std::shared_ptr<RenderBuffer> streamBuffer;
  std::vector<float> weights;
  std::vector<std::string> targetNames;
  // The packed stream (MorphStreamLayout, T = weights.size()). Kept alive by
  // onDestroy.
  const void* streamData = nullptr;
  uint32_t streamByteSize = 0;
  // Raised by whoever rewrites the stream in place, to have it uploaded again.
  uint8_t dirty = 0;

  // Takes the stream over as this resource's data: streamData, its byte
  // size, and an onDestroy that keeps it alive. An adopted stream may be
  // rewritten in place through WritableEntry; copies share it.
  void AdoptStream(std::shared_ptr<float> stream, uint32_t byteSize);

  MorphStreamLayout Layout() const { return MorphStreamLayout{weights.size()}; }
  // The displacement (x, y, z) of vertex v, target t; null when the stream
  // does not hold it.
  const float* Entry(uint64_t v, uint64_t t) const;
  // The same entry for rewriting; null as well when streamData is not a
  // stream this resource adopted (memory lent by someone else stays
  // read-only). Whoever writes raises dirty.
  float* WritableEntry(uint64_t v, uint64_t t);

 private:
  // streamData as a writable pointer, when it was adopted.
  float* writable_ = nullptr;
};

class MaterialResource : public IResource {
 public:
  enum Image {
    kBaseColor = 0,
    kNormal,
    kNormalMask,
    kOcclusion,
    kMetallicRoughness,
    kEmissive,
    kClearcoat,
    kClearcoatRoughness,
    kSheenColor,
    kSheenRoughness,
    kImageCount,
  };
  std::shared_ptr<BitmapBuffer> images[kImageCount];
  float baseColorFactor[4] = {1, 1, 1, 1};
  float normalScale = 1.0f;
  float normalMaskWeights[4] = {0, 0, 0, 0};
  // How much of the occlusion image applies: 1 + strength * (occlusion - 1).
  float occlusionStrength = 1.0f;
  float emissiveFactor[3] = {0, 0, 0};
  float metallicFactor = 1.0f;
  float roughnessFactor = 1.0f;
  float clearcoatFactor = 1.0f;
  float clearcoatRoughnessFactor = 1.0f;
  float sheenColorFactor[3] = {1, 1, 1};
  float sheenRoughnessFactor = 1.0f;
  uint8_t alphaMode = 0;  // 0 opaque, 1 mask, 2 blend
  float alphaCutoff = 0.5f;
  uint8_t doubleSided = 0;
  float ior = 0.0f;
};

// The GPU material of a mesh.
struct Material {
  std::string name;
  // Same order as MaterialResource::Image: albedo, normal, normal mask,
  // occlusion, metallic-roughness, emissive, clearcoat, clearcoat roughness,
  // sheen colour, sheen roughness.
  std::shared_ptr<Texture> textures[MaterialResource::kImageCount];
  float albedoFactor[4] = {1, 1, 1, 1};
  float normalScale = 1.0f;
  float emissiveFactor[3] = {0, 0, 0};
  float metallicFactor = 1.0f;
  float roughnessFactor = 1.0f;
  float clearcoatFactor = 0.0f;
  float clearcoatRoughnessFactor = 0.0f;
  float sheenColorFactor[3] = {0, 0, 0};
  float sheenRoughnessFactor = 0.0f;
  float ior = 1.5f;
  float normalMaskWeights[4] = {0, 0, 0, 0};
  float alphaCutoff = 1.0f;
  uint8_t alphaMode = 0;
  uint8_t doubleSided = 0;
  float occlusionStrength = 1.0f;
};

struct MorphTargetData {
  uint32_t morphType = 0;
  std::shared_ptr<RenderBuffer> streamBuffer;
  // The live morph weights: written every frame, uploaded at each draw.
  std::vector<float> weights;
  std::vector<std::string> targetNames;
};

// Byte layouts of the per-mesh constant blocks the shaders read.
inline constexpr uint32_t kMaxMorphTargets = 200;
inline constexpr uint32_t kMorphWeightsSize = 16 * kMaxMorphTargets;  // "morph_weights"
inline constexpr uint32_t kMorphSizeSize = 4;                         // "MORPH_SIZE"
// "morph_list": a u32 count, then up to kMaxMorphTargets u32 target indices.
inline constexpr uint32_t kMorphListSize = 4 * (1 + kMaxMorphTargets);
inline constexpr uint32_t kMaterialInfoSize = 112;  // "materialInfo"

struct MaterialInfoBlock {
  int32_t hasBasicTex[4];
  float albedoFactor[4];
  float metallicFactor;
  float roughnessFactor;
  float occlusionFactor;
  float normalScale;
  float emissiveFactor[3];
  // Blended materials -1; opaque 0; masked: the cutoff below which the
  // shader discards a textured fragment.
  float alphaCutoff;
  float normalMaskWeights[4];
  int32_t hasPbrTex[4];
  int32_t options[4];
};
static_assert(sizeof(MaterialInfoBlock) == kMaterialInfoSize);

// One drawable primitive. The loader fills the data resources on the worker
// thread; GPU buffers and textures are made from them lazily at first draw
// on the host thread (the morph stream may also be made on the worker).
class Mesh {
 public:
  Mesh(Context* owner, RenderContext* context);
  virtual ~Mesh();

  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  bool HasIndices();
  uint32_t GetIndexCount();
  std::shared_ptr<RenderBuffer>& GetIndexBuffer();
  void SetIndexBuffer(std::shared_ptr<RenderBuffer> buffer, uint8_t indexType);
  // 8-bit indices (index type 0, one byte per index) are widened to 16 bits
  // here, since draws only know 16- and 32-bit indices.
  void SetIndicesResource(std::shared_ptr<VertexIndicesResource> resource);
  const std::shared_ptr<VertexIndicesResource>& GetIndicesResource() const { return indices_; }
  uint8_t GetIndexType() const { return indexType_; }

  // The number of vertices every stream can supply (the smallest over the
  // per-vertex streams with a buffer); 0 without streams.
  uint32_t GetVertexCount();
  void AddVertexAttribute(const std::shared_ptr<RenderBuffer>& buffer, uint32_t offset, uint32_t stride,
                          uint32_t format, uint8_t semantic, uint32_t semanticIndex);
  std::vector<VertexStream>& GetVertexStreams();
  // Replaces the GPU streams (for meshes made from other meshes' buffers).
  void SetVertexStreams(std::vector<VertexStream> streams) {
    streams_ = std::move(streams);
    dirty_ = 1;
  }
  // Whether a stream carries an attribute of this semantic (the GPU streams
  // once made, else the loader's), without making any GPU buffer.
  bool HasVertexSemantic(uint8_t semantic) const;
  void SetVertexAttributeResource(const VertexAttributeResource& resource);
  VertexAttributeResource& GetVertexAttributeResource() { return vertexResource_; }
  MorphTargetResource& GetMorphTargetResource() { return morphResource_; }

  bool HasMorphTargets() const;
  // The morph record with the live weights; filled from the resource, never
  // uploads anything.
  MorphTargetData& GetMorphTargetBuffer();
  // The morph record after uploading the stream for the vertex program when
  // it has none yet or the resource was marked dirty; a failed upload is
  // tried again at the next call.
  MorphTargetData& UploadMorphStream();
  // Bytes of the GPU morph stream: the uploaded one's, else what an upload
  // of the current resource makes; 0 without stream data.
  uint64_t MorphStreamByteSize() const;
  // 0, or the code recorded when the morph data held more targets than the
  // weight block can represent (only the first kMaxMorphTargets are kept).
  uint32_t GetMorphTargetStatus() const { return morphStatus_; }
  std::shared_ptr<RenderBuffer>& UpdateMorphWeightBuffer();
  std::shared_ptr<RenderBuffer>& GetMorphCountBuffer();
  // The per-draw list of targets with a non-zero weight, made once at its
  // full size; empty (count 0) until written.
  std::shared_ptr<RenderBuffer>& GetMorphListBuffer();
  std::shared_ptr<RenderBuffer>& GetMaterialConstantBuffer();

  std::shared_ptr<Material>& GetMaterial();
  // GetMaterial in two steps, so that the textures of many meshes can be
  // made side by side: the textures the GPU material needs (none once the
  // mesh has a material or when it has no source), and the material built
  // from the textures made for them (nullptr entries where one could not be
  // made). Between the steps nothing of the mesh may change.
  struct MaterialTexture {
    int slot = 0;
    TextureDesc desc;
    ResourceData data;
    // The earlier slot whose texture this one shares, or -1; only the
    // textures to make get one made for them.
    int sharesSlot = -1;
    bool Makes() const { return sharesSlot < 0; }
    std::shared_ptr<Texture> texture;
  };
  std::vector<MaterialTexture> PlanMaterialTextures();
  std::shared_ptr<Material>& BuildMaterial(std::vector<MaterialTexture>& textures);
  void SetMaterial(const std::shared_ptr<Material>& material) { material_ = material; }
  const std::shared_ptr<MaterialResource>& GetSourceMaterial() const { return sourceMaterial_; }
  void SetSourceMaterial(const std::shared_ptr<MaterialResource>& m) { sourceMaterial_ = m; }

  uint8_t GetTopology() const { return topology_; }
  void SetTopology(uint8_t topology) { topology_ = topology; }
  uint32_t GetJointBindingSize() const { return jointBindingSize_; }
  void SetJointBindingSize(uint32_t size) { jointBindingSize_ = size; }
  const AABBox& GetBoundingBox() const { return boundingBox_; }
  void SetBoundingBox(const AABBox& box) { boundingBox_ = box; }
  bool IsVisible() const { return visible_ != 0; }
  void SetVisible(bool visible) { visible_ = visible ? 1 : 0; }
  bool IsMirrored() const { return mirrored_ != 0; }
  void SetMirrored(bool mirrored) { mirrored_ = mirrored ? 1 : 0; }
  bool IsMirrorCheckPending() const { return mirrorCheckPending_ != 0; }
  void SetMirrorCheckPending(bool pending) { mirrorCheckPending_ = pending ? 1 : 0; }
  const std::shared_ptr<RenderState>& GetCurrentRenderState() const { return currentState_; }
  void SetCurrentRenderState(const std::shared_ptr<RenderState>& s) { currentState_ = s; }
  bool IsInstancingEnabled() const { return instancing_ != 0; }
  uint32_t GetInstanceCount() const { return instanceCount_; }
  void SetInstancing(bool enabled, uint32_t count) {
    instancing_ = enabled ? 1 : 0;
    instanceCount_ = count;
  }
  bool IsDirty() const { return dirty_ != 0; }
  Context* GetOwner() const { return owner_; }
  RenderContext* GetRenderContext() const { return context_; }

 protected:
  // Uploads the morph stream (trimmed to kMaxMorphTargets per vertex).
  std::shared_ptr<RenderBuffer> CreateMorphStream();

  uint8_t mirrored_ = 0;
  uint8_t mirrorCheckPending_ = 1;
  Context* owner_;
  RenderContext* context_;
  uint8_t dirty_ = 1;
  std::shared_ptr<RenderBuffer> indexBuffer_;
  uint8_t indexType_ = INDEX_TYPE_UINT16;
  uint8_t topology_ = PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  std::vector<VertexStream> streams_;
  std::shared_ptr<Material> material_;
  std::shared_ptr<RenderState> currentState_;
  MorphTargetData morph_;
  std::shared_ptr<RenderBuffer> morphWeightBuffer_;
  std::shared_ptr<RenderBuffer> morphCountBuffer_;
  std::shared_ptr<RenderBuffer> morphListBuffer_;
  std::shared_ptr<RenderBuffer> materialBuffer_;
  uint32_t jointBindingSize_ = 0;
  AABBox boundingBox_;
  uint8_t visible_ = 1;
  std::shared_ptr<VertexIndicesResource> indices_;
  MorphTargetResource morphResource_;
  VertexAttributeResource vertexResource_;
  std::shared_ptr<MaterialResource> sourceMaterial_;
  uint8_t instancing_ = 0;
  uint32_t instanceCount_ = 1;
  uint32_t morphStatus_ = 0;
  // The resource stream the morph record was last filled from.
  const void* morphSource_ = nullptr;
};

}  // namespace brx
