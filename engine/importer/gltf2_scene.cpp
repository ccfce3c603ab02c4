#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <tuple>

#include <meshoptimizer.h>

#include "engine/components/context_link.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/importer/gltf_constants.h"
#include "engine/math/aabbox.h"
#include "engine/math/quat.h"
#include "engine/math/vec3.h"
#include "engine/rendering/mesh.h"
#include "engine/rendering/render_context.h"

namespace brx {

namespace {

// At least n numbers at the front of an array; the first n are read.
bool GetLeadingFloats(const rapidjson::Value* array, uint32_t n, float* out) {
  if (!array || !array->IsArray() || array->Size() < n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(*array)[i].IsNumber()) return false;
  }
  for (uint32_t i = 0; i < n; ++i) json::AsF32((*array)[i], out[i]);
  return true;
}

// Line loops and triangle fans have no topology of their own in the draws;
// the loader rewrites their vertex sequence (see UnrollLoopOrFan).
uint8_t TopologyOfMode(uint32_t mode) {
  switch (mode) {
    case gltf::kPoints: return PRIMITIVE_TOPOLOGY_POINT_LIST;
    case gltf::kLines: return PRIMITIVE_TOPOLOGY_LINE_LIST;
    case gltf::kLineLoop:
    case gltf::kLineStrip: return PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case gltf::kTriangles:
    case gltf::kTriangleFan: return PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case gltf::kTriangleStrip: return PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    default: return 0xFF;  // unknown modes: drawn as a triangle list
  }
}

// Vertex format of an attribute. Unsigned byte and short texture
// coordinates, colours and weights are normalised in glTF; every other
// integer attribute reaches the shader as plain integers.
uint32_t VertexFormatOf(uint8_t semantic, uint32_t type, uint32_t componentType) {
  const bool normalised = semantic == VERTEX_SEMANTIC_TEXCOORD || semantic == VERTEX_SEMANTIC_COLOR ||
                          semantic == VERTEX_SEMANTIC_BLENDWEIGHT;
  if (normalised && (componentType == gltf::kUnsignedByte || componentType == gltf::kUnsignedShort)) {
    static constexpr uint32_t kUByteNorm[5] = {0, 0, VERTEX_FORMAT_UCHAR2_NORM, VERTEX_FORMAT_UCHAR3_NORM,
                                               VERTEX_FORMAT_UCHAR4_NORM};
    static constexpr uint32_t kUShortNorm[5] = {0, 0, VERTEX_FORMAT_USHORT2_NORM, VERTEX_FORMAT_USHORT3_NORM,
                                                VERTEX_FORMAT_USHORT4_NORM};
    if (type < gltf::kVec2 || type > gltf::kVec4) return 0;
    return componentType == gltf::kUnsignedByte ? kUByteNorm[type] : kUShortNorm[type];
  }
  // Rows: SCALAR, VEC2, VEC3, VEC4; columns: the component types in order.
  static constexpr uint32_t kTable[4][7] = {
      {0, 0, 0, 0, VERTEX_FORMAT_INT, VERTEX_FORMAT_UINT, VERTEX_FORMAT_FLOAT},
      {0, 0, VERTEX_FORMAT_SHORT2, VERTEX_FORMAT_USHORT2, VERTEX_FORMAT_INT2, VERTEX_FORMAT_UINT2,
       VERTEX_FORMAT_FLOAT2},
      {0, 0, VERTEX_FORMAT_SHORT3, VERTEX_FORMAT_USHORT3, VERTEX_FORMAT_INT3, VERTEX_FORMAT_UINT3,
       VERTEX_FORMAT_FLOAT3},
      {0, 0, VERTEX_FORMAT_SHORT4, VERTEX_FORMAT_USHORT4, VERTEX_FORMAT_INT4, VERTEX_FORMAT_UINT4,
       VERTEX_FORMAT_FLOAT4},
  };
  if (type < gltf::kScalar || type > gltf::kVec4 || componentType < gltf::kFirstComponentType ||
      componentType > gltf::kLastComponentType)
    return 0;
  return kTable[type - gltf::kScalar][componentType - gltf::kFirstComponentType];
}

// An accessor's "min"/"max" as a box, when both have at least 3 numbers.
bool BoxOf(const LoaderAccessor& accessor, AABBox& box) {
  if (accessor.min.size() < 3 || accessor.max.size() < 3) return false;
  box = AABBox(Vec3(accessor.min[0], accessor.min[1], accessor.min[2]),
               Vec3(accessor.max[0], accessor.max[1], accessor.max[2]));
  return true;
}

// Reads one index or joint component of any integer type (unaligned).
uint32_t ReadUnsigned(const uint8_t* p, uint32_t componentSize) {
  switch (componentSize) {
    case 1: return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// The indices that draw a line loop as a line strip (back to its first
// vertex at the end) or a triangle fan as a triangle list (first, i, i + 1),
// from the primitive's indices or, without them, its vertices in order.
// Null when the primitive has too few vertices to draw anything, or the
// memory cannot be had.
std::shared_ptr<VertexIndicesResource> UnrollLoopOrFan(uint32_t mode, const VertexIndicesResource* indices,
                                                       uint32_t vertexCount) {
  const bool indexed = indices && indices->data;
  const uint32_t sourceWidth = indexed && indices->indexType == INDEX_TYPE_UINT32 ? 4 : 2;
  const uint32_t n = indexed ? std::min<uint32_t>(indices->indexCount, indices->byteSize / sourceWidth) : vertexCount;
  auto vertex = [&](uint32_t i) {
    return indexed ? ReadUnsigned(static_cast<const uint8_t*>(indices->data) + static_cast<uint64_t>(i) * sourceWidth,
                                  sourceWidth)
                   : i;
  };
  const bool fan = mode == gltf::kTriangleFan;
  if (n < (fan ? 3u : 2u)) return nullptr;
  const uint64_t count = fan ? 3ull * (n - 2) : static_cast<uint64_t>(n) + 1;
  const uint32_t width = sourceWidth == 4 || vertexCount > 0x10000u ? 4 : 2;
  const uint64_t bytes = count * width;
  if (bytes > 0xFFFFFFFFull) return nullptr;
  std::shared_ptr<uint8_t> out(new (std::nothrow) uint8_t[bytes], default_array_deleter<uint8_t>());
  if (!out) return nullptr;
  auto put = [&](uint64_t at, uint32_t value) {
    if (width == 2) {
      const uint16_t v16 = static_cast<uint16_t>(value);
      std::memcpy(out.get() + 2 * at, &v16, 2);
    } else {
      std::memcpy(out.get() + 4 * at, &value, 4);
    }
  };
  if (fan) {
    const uint32_t first = vertex(0);
    for (uint32_t i = 1; i + 1 < n; ++i) {
      const uint64_t at = 3ull * (i - 1);
      put(at, first);
      put(at + 1, vertex(i));
      put(at + 2, vertex(i + 1));
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) put(i, vertex(i));
    put(n, vertex(0));
  }
  auto resource = std::make_shared<VertexIndicesResource>();
  resource->loaded = true;
  resource->indexType = width == 4 ? INDEX_TYPE_UINT32 : INDEX_TYPE_UINT16;
  resource->indexCount = static_cast<uint32_t>(count);
  resource->data = out.get();
  resource->byteSize = static_cast<uint32_t>(bytes);
  resource->onDestroy = [out](IResource*) mutable { out.reset(); };
  return resource;
}

// A stream of its own over `size` zeroed bytes that its buffer resource owns;
// null when the memory cannot be had. The caller fills the bytes.
uint8_t* AppendOwnedStream(VertexAttributeResource& resource, uint64_t size, uint32_t stride, uint32_t format,
                           uint8_t semantic) {
  if (size == 0 || size > 0xFFFFFFFFull) return nullptr;
  std::shared_ptr<uint8_t> bytes(new (std::nothrow) uint8_t[size](), default_array_deleter<uint8_t>());
  if (!bytes) return nullptr;
  auto buffer = std::make_shared<BufferResource>();
  buffer->data = bytes.get();
  buffer->size = size;
  buffer->loaded = true;
  buffer->onDestroy = [bytes](IResource*) mutable { bytes.reset(); };
  VertexStream stream;
  stream.stride = stride;
  VertexAttribute attribute;
  attribute.format = format;
  attribute.semantic = semantic;
  stream.attributes.push_back(attribute);
  resource.streams.push_back(stream);
  resource.buffers.push_back(buffer);
  return bytes.get();
}

bool HasAttribute(const VertexAttributeResource& resource, uint8_t semantic, uint32_t set) {
  for (const VertexStream& stream : resource.streams) {
    for (const VertexAttribute& a : stream.attributes) {
      if (a.semantic == semantic && a.semanticIndex == set) return true;
    }
  }
  return false;
}

// Normals for a primitive that has none, `count` float3 into `out`. Each
// triangle adds its unnormalised face normal (length = twice its area) to its
// three vertices, so a vertex used by one triangle gets that triangle's flat
// normal and a vertex shared by several gets their area-weighted mean; the
// vertices, indices, joints and morph targets stay as the file has them.
// Triangles are taken the way the mesh is drawn (indexed when it has
// indices); a vertex in no triangle with an area (points, lines, degenerate
// triangles) gets +Z.
void ComputeNormals(const uint8_t* positions, uint32_t stride, uint32_t count, const VertexIndicesResource* indices,
                    uint8_t topology, float* out) {
  std::fill(out, out + 3ull * count, 0.0f);
  auto position = [&](uint32_t v) {
    float p[3];
    std::memcpy(p, positions + static_cast<uint64_t>(v) * stride, 12);
    return Vec3(p[0], p[1], p[2]);
  };
  const bool indexed = indices && indices->data && indices->indexCount > 0;
  const uint32_t width = indexed && indices->indexType == INDEX_TYPE_UINT32 ? 4 : 2;
  const uint32_t n = indexed ? std::min<uint32_t>(indices->indexCount, indices->byteSize / width) : count;
  auto vertex = [&](uint32_t i) {
    return indexed ? ReadUnsigned(static_cast<const uint8_t*>(indices->data) + static_cast<uint64_t>(i) * width, width)
                   : i;
  };
  auto add = [&](uint32_t a, uint32_t b, uint32_t c) {
    // The loader has checked that every index names a vertex of every stream.
    if (a >= count || b >= count || c >= count) return;
    const Vec3 pa = position(a);
    const Vec3 face = Vec3Cross(position(b) - pa, position(c) - pa);
    if (!std::isfinite(face.x) || !std::isfinite(face.y) || !std::isfinite(face.z)) return;
    for (uint32_t v : {a, b, c}) {
      out[3ull * v] += face.x;
      out[3ull * v + 1] += face.y;
      out[3ull * v + 2] += face.z;
    }
  };
  if (topology == PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP) {
    // Every other strip triangle is wound the other way round.
    for (uint32_t i = 0; i + 2 < n; ++i) {
      if (i % 2 == 0) {
        add(vertex(i), vertex(i + 1), vertex(i + 2));
      } else {
        add(vertex(i + 1), vertex(i), vertex(i + 2));
      }
    }
  } else if (topology == PRIMITIVE_TOPOLOGY_TRIANGLE_LIST || topology == 0xFF) {
    for (uint32_t i = 0; i + 2 < n; i += 3) add(vertex(i), vertex(i + 1), vertex(i + 2));
  }
  for (uint32_t v = 0; v < count; ++v) {
    float* nv = out + 3ull * v;
    const float length = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
    if (length > 0.0f && std::isfinite(length)) {
      for (int c = 0; c < 3; ++c) nv[c] /= length;
    } else {
      nv[0] = 0.0f;
      nv[1] = 0.0f;
      nv[2] = 1.0f;
    }
  }
}

// Component c of element v of a joint-weight accessor as a weight: floats
// as they are, unsigned bytes and shorts normalised; anything else 0.
float ReadWeight(const glTF2_Loader::AccessorData& data, uint32_t v, uint32_t c) {
  const uint32_t componentType = data.accessor->componentType;
  if (c >= ComponentCountOfType(data.accessor->type)) return 0.0f;
  const uint8_t* p = data.data + static_cast<uint64_t>(v) * data.stride + c * ComponentByteSize(componentType);
  switch (componentType) {
    case gltf::kFloat: {
      float f;
      std::memcpy(&f, p, 4);
      return std::isfinite(f) ? f : 0.0f;
    }
    case gltf::kUnsignedByte: return p[0] / 255.0f;
    case gltf::kUnsignedShort: return static_cast<float>(ReadUnsigned(p, 2)) / 65535.0f;
    default: return 0.0f;
  }
}

// Joint c of element v of a JOINTS accessor (unsigned bytes or shorts; any
// other type, and a joint past the palette, gives joint 0).
uint32_t ReadJoint(const glTF2_Loader::AccessorData& data, uint32_t v, uint32_t c) {
  const uint32_t componentType = data.accessor->componentType;
  if ((componentType != gltf::kUnsignedByte && componentType != gltf::kUnsignedShort) ||
      c >= ComponentCountOfType(data.accessor->type))
    return 0;
  const uint32_t size = ComponentByteSize(componentType);
  const uint32_t joint = ReadUnsigned(data.data + static_cast<uint64_t>(v) * data.stride + c * size, size);
  return joint < kMaxJoints ? joint : 0;
}

// The triangle list's indices reordered for the vertex cache: the same
// triangles, each with its own winding, in an order that reuses recently
// shaded vertices; the vertices themselves are not moved. Null when there is
// nothing to reorder (a count that is no whole number of triangles included)
// or the memory cannot be had. Every index is below vertexCount. With the
// vertices' positions (three floats each), the cache-ordered triangles are
// then regrouped to cut overdraw, keeping most of the cache's gain.
std::shared_ptr<VertexIndicesResource> OptimizedForVertexCache(const VertexIndicesResource& in, uint32_t vertexCount,
                                                               const float* positions) {
  const uint32_t width = in.indexType == INDEX_TYPE_UINT32 ? 4 : 2;
  const uint32_t count = in.indexCount;
  if (!in.data || count < 6 || count % 3 != 0 || static_cast<uint64_t>(count) * width > in.byteSize) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(count) * width;
  std::shared_ptr<uint8_t> reordered(new (std::nothrow) uint8_t[bytes], default_array_deleter<uint8_t>());
  if (!reordered) return nullptr;
  if (width == 4) {
    // The source may sit unaligned in the file's bytes.
    std::vector<uint32_t> source(count);
    std::memcpy(source.data(), in.data, bytes);
    meshopt_optimizeVertexCache(reinterpret_cast<uint32_t*>(reordered.get()), source.data(), count, vertexCount);
    if (positions) {
      std::memcpy(source.data(), reordered.get(), bytes);
      meshopt_optimizeOverdraw(reinterpret_cast<uint32_t*>(reordered.get()), source.data(), count, positions,
                               vertexCount, 12, 1.05f);
    }
  } else {
    std::vector<uint16_t> source(count);
    std::memcpy(source.data(), in.data, bytes);
    meshopt_optimizeVertexCache(reinterpret_cast<uint16_t*>(reordered.get()), source.data(), count, vertexCount);
    if (positions) {
      std::memcpy(source.data(), reordered.get(), bytes);
      meshopt_optimizeOverdraw(reinterpret_cast<uint16_t*>(reordered.get()), source.data(), count, positions,
                               vertexCount, 12, 1.05f);
    }
  }
  auto out = std::make_shared<VertexIndicesResource>();
  out->loaded = true;
  out->indexType = in.indexType;
  out->indexCount = count;
  out->data = reordered.get();
  out->byteSize = static_cast<uint32_t>(bytes);
  out->onDestroy = [reordered](IResource*) mutable { reordered.reset(); };
  return out;
}

// Whether a material object asks for alpha blending.
bool IsBlendMaterial(const rapidjson::Value* material) {
  std::string mode;
  return material && material->IsObject() && json::GetString(*material, "alphaMode", mode) && mode == "BLEND";
}

// Morph weights from a "weights" array: false (and none) unless every
// element is a number.
bool ReadWeights(const rapidjson::Value* array, std::vector<float>& out) {
  out.clear();
  if (!array) return false;
  for (const auto& v : array->GetArray()) {
    float w = 0;
    if (!json::AsF32(v, w)) {
      out.clear();
      return false;
    }
    out.push_back(w);
  }
  return true;
}

// Keeps a node on the loader's recursion guard for the life of a scope.
class ScopedEntry {
 public:
  ScopedEntry(std::set<uint32_t>& set, uint32_t index) : set_(set), index_(index) { set_.insert(index); }
  ~ScopedEntry() { Leave(); }
  void Leave() {
    if (active_) set_.erase(index_);
    active_ = false;
  }

 private:
  std::set<uint32_t>& set_;
  uint32_t index_;
  bool active_ = true;
};

}  // namespace

std::shared_ptr<SceneComponent> glTF2_Loader::LoadDefaultScene() {
  if (!document_.IsObject()) return nullptr;
  // "scene" is optional: without it the first scene is shown. One that is
  // present but not an index names no scene.
  uint32_t scene = 0;
  if (json::Member(document_, "scene") && !json::GetU32(document_, "scene", scene)) return nullptr;
  return LoadScene(scene);
}

const std::set<uint32_t>& glTF2_Loader::WeightsAnimated() {
  if (weightsAnimatedKnown_) return weightsAnimated_;
  weightsAnimatedKnown_ = true;
  const rapidjson::Value* animations = document_.IsObject() ? json::ArrayMember(document_, "animations") : nullptr;
  if (!animations) return weightsAnimated_;
  for (const auto& animation : animations->GetArray()) {
    const rapidjson::Value* channels = animation.IsObject() ? json::ArrayMember(animation, "channels") : nullptr;
    if (!channels) continue;
    for (const auto& channel : channels->GetArray()) {
      const rapidjson::Value* target = channel.IsObject() ? json::ObjectMember(channel, "target") : nullptr;
      std::string path;
      uint32_t node = 0;
      if (!target || !json::GetString(*target, "path", path) || path != "weights") continue;
      // A channel without "node" addresses node 0, as LoadAnimations reads it.
      json::GetU32(*target, "node", node);
      weightsAnimated_.insert(node);
    }
  }
  return weightsAnimated_;
}

std::shared_ptr<SceneComponent> glTF2_Loader::LoadScene(uint32_t index) {
  const rapidjson::Value* object = Section("scenes", index);
  if (!object || !object->IsObject()) return nullptr;
  auto root = std::make_shared<SceneComponent>(context_);
  nodePath_.push_back(root.get());
  if (const rapidjson::Value* nodes = json::ArrayMember(*object, "nodes")) {
    for (const auto& entry : nodes->GetArray()) {
      uint32_t node = 0;
      if (!json::AsU32(entry, node)) continue;
      std::shared_ptr<SceneComponent> child = LoadNode(node);
      // A node that already hangs elsewhere keeps its first place.
      if (child && child->GetParent() == nullptr) root->AddChild(child);
    }
  }
  nodePath_.pop_back();
  std::string name;
  if (json::GetString(*object, "name", name)) root->SetName(name);
  return root;
}

std::shared_ptr<SceneComponent> glTF2_Loader::LoadNode(uint32_t index) {
  auto cached = nodeCache_.find(index);
  if (cached != nodeCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("nodes", index);
  if (!object || !object->IsObject()) return nullptr;
  // Reached again before it could be cached (a skin naming its own mesh
  // node, or a cycle through skins), or nested too deep: refused.
  if (nodesEntering_.count(index) != 0 || nodeDepth_ >= kMaxNodeDepth) return nullptr;
  ScopedEntry entering(nodesEntering_, index);
  struct DepthGuard {
    uint32_t& depth;
    explicit DepthGuard(uint32_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } depth(nodeDepth_);

  std::shared_ptr<SceneComponent> node;
  uint32_t meshIndex = 0;
  if (json::GetU32(*object, "mesh", meshIndex)) {
    uint32_t skinIndex = 0;
    const bool hasSkin = json::GetU32(*object, "skin", skinIndex);
    std::vector<float> weights;
    const bool hasWeights = ReadWeights(json::ArrayMember(*object, "weights"), weights);
    node =
        LoadMesh(meshIndex, hasSkin, skinIndex, hasWeights ? &weights : nullptr, WeightsAnimated().count(index) != 0);
    if (!node) return nullptr;
  } else {
    node = std::make_shared<SceneComponent>(context_);
  }
  nodeCache_[index] = node;
  entering.Leave();

  nodePath_.push_back(node.get());
  for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    const rapidjson::Value& value = it->value;
    if (key == "children") {
      if (!value.IsArray()) continue;
      for (const auto& entry : value.GetArray()) {
        uint32_t childIndex = 0;
        if (!json::AsU32(entry, childIndex)) continue;
        std::shared_ptr<SceneComponent> child = LoadNode(childIndex);
        if (!child || child->GetParent() != nullptr) continue;
        // A child that is one of the nodes being read would close a cycle.
        if (std::find(nodePath_.begin(), nodePath_.end(), child.get()) != nodePath_.end()) continue;
        node->AddChild(child);
      }
    } else if (key == "matrix") {
      float m[16];
      if (json::GetFloats(&value, 16, m)) node->SetLocalMatrix(Mat4(m));
    } else if (key == "name") {
      std::string name;
      if (json::AsString(value, name)) node->SetName(name);
    } else if (key == "rotation") {
      float q[4];
      if (GetLeadingFloats(&value, 4, q)) node->SetRotation(Quat(q[0], q[1], q[2], q[3]));
    } else if (key == "scale") {
      float s[3];
      if (GetLeadingFloats(&value, 3, s)) node->SetScale(Vec3(s[0], s[1], s[2]));
    } else if (key == "translation") {
      float t[3];
      if (GetLeadingFloats(&value, 3, t)) node->SetTranslation(Vec3(t[0], t[1], t[2]));
    }
  }
  nodePath_.pop_back();

  if (!node->GetName().empty()) nodesByName_[node->GetName()] = node;
  return node;
}

std::shared_ptr<MeshComponent> glTF2_Loader::LoadMesh(uint32_t index, bool hasSkin, uint32_t skinIndex,
                                                      const std::vector<float>* nodeWeights, bool animatedWeights) {
  const rapidjson::Value* object = Section("meshes", index);
  if (!object || !object->IsObject()) return nullptr;

  std::shared_ptr<MeshComponent> component;
  std::shared_ptr<LoaderSkin> skin = hasSkin ? LoadSkin(skinIndex) : nullptr;
  if (skin) {
    auto skeletal = std::make_shared<SkeletalMeshComponent>(context_);
    skeletal->SetInverseBindMatrices(skin->inverseBindMatrices);
    skeletal->SetJoints(skin->joints);
    skeletal->skeletonRoot = skin->skeleton;
    component = skeletal;
  } else {
    // Also for a skin that cannot be loaded: the mesh is then drawn unskinned.
    component = std::make_shared<MeshComponent>(context_);
  }
  std::string name;
  if (json::GetString(*object, "name", name)) component->SetName(name);

  // Every node that uses the mesh is an instance of its own, drawn at that
  // node; instances skinned alike and with the same node weights share the
  // primitives (their data, GPU buffers, weights and materials). The cache
  // keeps the first instance.
  std::vector<std::shared_ptr<MeshComponent>>& instances = meshInstances_[index];
  meshCache_.emplace(index, component);
  // An instance whose weights an animation moves shares with no other.
  InstanceWeights own;
  if (nodeWeights) own.weights = *nodeWeights;
  own.animated = animatedWeights;
  for (const std::shared_ptr<MeshComponent>& other : instances) {
    auto theirs = instanceWeights_.find(other.get());
    const bool alike = theirs == instanceWeights_.end()
                           ? own.weights.empty() && !own.animated
                           : !own.animated && !theirs->second.animated && theirs->second.weights == own.weights;
    if (other->IsType(BRX_COMPONENT_SKELETAL_MESH) == (skin != nullptr) && alike) {
      component->GetMeshes() = other->GetMeshes();
      instances.push_back(component);
      if (nodeWeights) instanceWeights_[component.get()] = own;
      return component;
    }
  }
  instances.push_back(component);
  if (nodeWeights || animatedWeights) instanceWeights_[component.get()] = own;

  // A node's own weights stand in for the mesh's.
  std::vector<float> weights;
  bool hasWeights = true;
  if (nodeWeights) {
    weights = *nodeWeights;
  } else {
    hasWeights = ReadWeights(json::ArrayMember(*object, "weights"), weights);
  }
  // "targetNames" (an application extra, like "weights" optional) names
  // the targets of primitives whose target count it matches.
  std::vector<std::string> names;
  if (const rapidjson::Value* extras = json::ObjectMember(*object, "extras")) {
    if (const rapidjson::Value* array = json::ArrayMember(*extras, "targetNames")) {
      for (const auto& v : array->GetArray()) {
        std::string n;
        if (!json::AsString(v, n)) {
          names.clear();
          break;
        }
        names.push_back(std::move(n));
      }
    }
  }

  const rapidjson::Value* primitives = json::ArrayMember(*object, "primitives");
  if (!primitives) return component;
  for (const auto& primitive : primitives->GetArray()) {
    std::shared_ptr<Mesh> mesh = LoadPrimitive(primitive);
    if (!mesh) continue;
    // Skinning needs the palette of a skeletal component.
    if (!skin) mesh->SetJointBindingSize(0);
    component->GetMeshes().push_back(mesh);
    MorphTargetResource& morph = mesh->GetMorphTargetResource();
    const size_t targets = morph.streamData ? morph.weights.size() : 0;
    const uint32_t declaredTargets = primitive.IsObject() && json::ArrayMember(primitive, "targets")
                                         ? json::ArrayMember(primitive, "targets")->Size()
                                         : 0;
    if (targets > 0) {
      if (morph.targetNames.empty() && !names.empty() && names.size() == declaredTargets) {
        morph.targetNames.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(targets));
      }
      if (hasWeights) {
        for (size_t t = 0; t < targets && t < weights.size(); ++t) morph.weights[t] = weights[t];
      }
    } else {
      // No morph data: names and weights are kept as the mesh gives them.
      if (morph.targetNames.empty() && !names.empty()) {
        morph.targetNames.assign(names.begin(),
                                 names.begin() + std::min<std::ptrdiff_t>(std::ssize(names), kMaxLoadedMorphTargets));
      }
      if (hasWeights) {
        morph.weights.assign(weights.begin(),
                             weights.begin() + std::min<std::ptrdiff_t>(std::ssize(weights), kMaxLoadedMorphTargets));
      }
    }
  }
  return component;
}

std::shared_ptr<LoaderSkin> glTF2_Loader::LoadSkin(uint32_t index) {
  auto cached = skinCache_.find(index);
  if (cached != skinCache_.end()) return cached->second;
  const rapidjson::Value* object = Section("skins", index);
  if (!object || !object->IsObject()) return nullptr;
  // A skin reached again while its joints load is refused at that depth.
  if (skinsEntering_.count(index) != 0) return nullptr;
  ScopedEntry entering(skinsEntering_, index);

  auto skin = std::make_shared<LoaderSkin>();
  uint32_t ibmIndex = 0;
  if (json::GetU32(*object, "inverseBindMatrices", ibmIndex)) {
    std::shared_ptr<LoaderAccessor> accessor = LoadAccessor(ibmIndex);
    if (accessor) {
      // Matrices other than float MAT4 refuse the skin.
      if (accessor->type != gltf::kMat4 || accessor->componentType != gltf::kFloat) return nullptr;
      AccessorData data;
      if (ReadAccessor(ibmIndex, data)) {
        skin->inverseBindMatrices.resize(data.count);
        for (uint32_t i = 0; i < data.count; ++i) {
          std::memcpy(skin->inverseBindMatrices[i].m, data.data + static_cast<uint64_t>(i) * data.stride, 64);
        }
      }
    }
  }

  if (const rapidjson::Value* joints = json::ArrayMember(*object, "joints")) {
    for (const auto& entry : joints->GetArray()) {
      uint32_t jointIndex = 0;
      std::shared_ptr<SceneComponent> joint;
      if (json::AsU32(entry, jointIndex)) joint = LoadNode(jointIndex);
      // A joint that cannot be loaded keeps its place (as identity), so
      // joints and matrices stay aligned.
      skin->joints.push_back(joint);
    }
  }
  // Without matrices (or with too few) the joints bind with identity.
  skin->inverseBindMatrices.resize(skin->joints.size());

  uint32_t skeletonIndex = 0;
  if (json::GetU32(*object, "skeleton", skeletonIndex)) {
    if (std::shared_ptr<SceneComponent> skeleton = LoadNode(skeletonIndex)) skin->skeleton = skeleton;
  }
  skinCache_[index] = skin;
  return skin;
}

std::shared_ptr<Mesh> glTF2_Loader::LoadPrimitive(const rapidjson::Value& primitive) {
  const rapidjson::Value* attributes = json::ObjectMember(primitive, "attributes");
  if (!attributes) return nullptr;
  RenderContext* renderContext = RenderContextOf(context_);
  std::shared_ptr<Mesh> mesh = renderContext ? renderContext->CreateMesh()
                                             : std::make_shared<Mesh>(context_, renderContext);
  if (!mesh) return nullptr;

  uint32_t mode = 0;
  if (json::GetU32(primitive, "mode", mode)) mesh->SetTopology(TopologyOfMode(mode));

  // Streams keyed by (bufferView, converted joints, stride, first byte):
  // attributes interleaved in a strided view share one stream, and arrays
  // placed one after another in a view each get a stream of their own that
  // begins at the array, so every attribute offset lies within one vertex.
  using StreamKey = std::tuple<uint32_t, uint32_t, uint32_t, uint64_t>;
  struct StreamBuild {
    VertexStream stream;
    std::shared_ptr<BufferResource> buffer;
    std::shared_ptr<LoaderBufferView> view;
    uint64_t base = 0;
    uint64_t size = 0;
  };
  std::map<StreamKey, StreamBuild> streams;

  bool hasTangents = false;
  // JOINTS_n and WEIGHTS_n by set n.
  std::map<uint32_t, AccessorData> jointSets;
  std::map<uint32_t, AccessorData> weightSets;
  uint32_t vertexCount = 0xFFFFFFFFu;
  uint32_t positionCount = 0;
  AccessorData positions;
  AABBox box;

  for (auto it = attributes->MemberBegin(); it != attributes->MemberEnd(); ++it) {
    const std::string name(it->name.GetString(), it->name.GetStringLength());
    const auto [semantic, set] = ParseAttributeSemantic(name);
    uint32_t accessorIndex = 0;
    if (semantic == 0 || !json::AsU32(it->value, accessorIndex)) continue;
    AccessorData data;
    if (!ReadAccessor(accessorIndex, data)) continue;
    const LoaderAccessor& accessor = *data.accessor;

    VertexAttribute attribute;
    attribute.semantic = semantic;
    attribute.semanticIndex = set;
    if (semantic == VERTEX_SEMANTIC_BLENDINDEX) {
      // Joint indices are widened to four u32 per vertex, read through the
      // view's stride, in a stream of their own.
      const uint32_t componentSize = ComponentByteSize(accessor.componentType);
      const uint32_t components = std::min<uint32_t>(ComponentCountOfType(accessor.type), 4);
      const bool readable = accessor.componentType == gltf::kUnsignedByte ||
                            accessor.componentType == gltf::kUnsignedShort;
      const uint64_t bytes = 16ull * data.count;
      if (bytes > 0xFFFFFFFFull) continue;
      std::shared_ptr<uint32_t> joints(new (std::nothrow) uint32_t[4ull * data.count](),
                                       default_array_deleter<uint32_t>());
      if (!joints) continue;
      if (readable) {
        for (uint32_t v = 0; v < data.count; ++v) {
          const uint8_t* element = data.data + static_cast<uint64_t>(v) * data.stride;
          for (uint32_t c = 0; c < components; ++c) {
            const uint32_t joint = ReadUnsigned(element + c * componentSize, componentSize);
            // The palette holds kMaxJoints matrices; nothing may index past it.
            joints.get()[4ull * v + c] = joint < kMaxJoints ? joint : 0;
          }
        }
      }
      auto resource = std::make_shared<BufferResource>();
      resource->data = reinterpret_cast<const uint8_t*>(joints.get());
      resource->size = bytes;
      resource->loaded = true;
      resource->onDestroy = [joints](IResource*) mutable { joints.reset(); };
      StreamBuild& build = streams[StreamKey(accessor.bufferView, 1, accessorIndex, 0)];
      build.stream.stride = 16;
      build.buffer = resource;
      build.size = bytes;
      attribute.format = VERTEX_FORMAT_UINT4;
      attribute.offset = 0;
      build.stream.attributes.push_back(attribute);
    } else {
      const uint32_t stride = data.stride;
      const uint64_t base = (static_cast<uint64_t>(accessor.byteOffset) / stride) * stride;
      StreamBuild& build = streams[StreamKey(accessor.bufferView, 0, stride, base)];
      build.stream.stride = stride;
      build.view = data.view;
      build.base = base;
      const uint64_t offset = accessor.byteOffset - base;
      const uint64_t end = offset + static_cast<uint64_t>(data.count - 1) * stride + data.elementSize;
      const uint64_t whole = std::max<uint64_t>(static_cast<uint64_t>(data.count) * stride, end);
      build.size = std::max(build.size, std::min<uint64_t>(whole, data.view->byteLength - base));
      attribute.format = VertexFormatOf(semantic, accessor.type, accessor.componentType);
      attribute.offset = static_cast<uint32_t>(offset);
      build.stream.attributes.push_back(attribute);
    }
    vertexCount = std::min(vertexCount, data.count);

    if (semantic == VERTEX_SEMANTIC_TANGENT) hasTangents = true;
    if (semantic == VERTEX_SEMANTIC_BLENDINDEX) jointSets[set] = data;
    if (semantic == VERTEX_SEMANTIC_BLENDWEIGHT) weightSets[set] = data;
    if (semantic == VERTEX_SEMANTIC_POSITION) {
      positionCount = data.count;
      positions = data;
      AABBox bounds;
      if (BoxOf(accessor, bounds)) box = bounds;
    }
  }
  if (vertexCount == 0xFFFFFFFFu) vertexCount = 0;

  // Influences come in sets of four, WEIGHTS_0 up, in whatever order the
  // file lists them. The skinning programs take at most two sets: with more,
  // each vertex keeps its eight largest weights, scaled to sum to 1, in two
  // sets the loader writes.
  uint32_t influenceSets = 0;
  while (weightSets.count(influenceSets) != 0) ++influenceSets;
  std::vector<uint32_t> reducedJoints;
  std::vector<float> reducedWeights;
  if (influenceSets > kMaxInfluenceSets && vertexCount > 0) {
    reducedJoints.assign(8ull * vertexCount, 0);
    reducedWeights.assign(8ull * vertexCount, 0.0f);
    std::vector<std::pair<float, uint32_t>> influences;
    for (uint32_t v = 0; v < vertexCount; ++v) {
      influences.clear();
      for (uint32_t n = 0; n < influenceSets; ++n) {
        auto joints = jointSets.find(n);
        for (uint32_t c = 0; c < 4; ++c) {
          const float w = ReadWeight(weightSets[n], v, c);
          const uint32_t joint = joints == jointSets.end() ? 0 : ReadJoint(joints->second, v, c);
          influences.emplace_back(w, joint);
        }
      }
      std::stable_sort(influences.begin(), influences.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      float sum = 0.0f;
      for (uint32_t k = 0; k < 8; ++k) sum += influences[k].first;
      for (uint32_t k = 0; k < 8; ++k) {
        reducedJoints[8ull * v + k] = influences[k].second;
        reducedWeights[8ull * v + k] = sum > 0.0f ? influences[k].first / sum : 0.0f;
      }
    }
    // The file's own sets give way to the two written ones.
    for (auto it = streams.begin(); it != streams.end();) {
      auto& kept = it->second.stream.attributes;
      kept.erase(std::remove_if(kept.begin(), kept.end(),
                                [](const VertexAttribute& a) {
                                  return a.semantic == VERTEX_SEMANTIC_BLENDINDEX ||
                                         a.semantic == VERTEX_SEMANTIC_BLENDWEIGHT;
                                }),
                 kept.end());
      it = kept.empty() ? streams.erase(it) : std::next(it);
    }
    influenceSets = kMaxInfluenceSets;
  }
  const uint32_t jointBindingSize = 4 * influenceSets;

  VertexAttributeResource vertexResource;
  vertexResource.loaded = true;
  for (auto& [key, build] : streams) {
    if (!build.buffer) {
      auto resource = std::make_shared<BufferResource>();
      resource->data = build.view->data + build.base;
      resource->size = build.size;
      resource->loaded = true;
      resource->dependencies.push_back(build.view->resource);
      build.buffer = resource;
    }
    vertexResource.streams.push_back(build.stream);
    vertexResource.buffers.push_back(build.buffer);
  }
  if (!reducedJoints.empty()) {
    // Sets 0 and 1 side by side in one stream each.
    const uint64_t bytes = 32ull * vertexCount;
    uint8_t* joints = AppendOwnedStream(vertexResource, bytes, 32, VERTEX_FORMAT_UINT4, VERTEX_SEMANTIC_BLENDINDEX);
    uint8_t* weights =
        joints ? AppendOwnedStream(vertexResource, bytes, 32, VERTEX_FORMAT_FLOAT4, VERTEX_SEMANTIC_BLENDWEIGHT)
               : nullptr;
    if (!weights) return nullptr;
    std::memcpy(joints, reducedJoints.data(), bytes);
    std::memcpy(weights, reducedWeights.data(), bytes);
    const size_t last = vertexResource.streams.size();
    for (size_t s = last - 2; s < last; ++s) {
      VertexAttribute second = vertexResource.streams[s].attributes[0];
      second.offset = 16;
      second.semanticIndex = 1;
      vertexResource.streams[s].attributes.push_back(second);
    }
  }
  mesh->SetJointBindingSize(jointBindingSize);

  uint32_t indicesIndex = 0;
  if (json::GetU32(primitive, "indices", indicesIndex)) {
    AccessorData data;
    if (ReadAccessor(indicesIndex, data) && data.accessor->type == gltf::kScalar) {
      const uint32_t componentType = data.accessor->componentType;
      const uint32_t size = data.elementSize;
      if (componentType == gltf::kUnsignedByte || componentType == gltf::kUnsignedShort ||
          componentType == gltf::kUnsignedInt) {
        // Every index must name a vertex that every stream holds.
        for (uint32_t i = 0; i < data.count; ++i) {
          if (ReadUnsigned(data.data + static_cast<uint64_t>(i) * data.stride, size) >= vertexCount) {
            return nullptr;
          }
        }
        auto indices = std::make_shared<VertexIndicesResource>();
        indices->loaded = true;
        indices->indexCount = data.count;
        if (componentType == gltf::kUnsignedByte || data.stride != size) {
          // Byte indices are widened to 16 bits, strided ones packed.
          const uint32_t width = componentType == gltf::kUnsignedInt ? 4 : 2;
          const uint64_t bytes = static_cast<uint64_t>(width) * data.count;
          if (bytes > 0xFFFFFFFFull) return nullptr;
          std::shared_ptr<uint8_t> packed(new (std::nothrow) uint8_t[bytes], default_array_deleter<uint8_t>());
          if (!packed) return nullptr;
          for (uint32_t i = 0; i < data.count; ++i) {
            const uint32_t value = ReadUnsigned(data.data + static_cast<uint64_t>(i) * data.stride, size);
            if (width == 2) {
              const uint16_t v16 = static_cast<uint16_t>(value);
              std::memcpy(packed.get() + 2ull * i, &v16, 2);
            } else {
              std::memcpy(packed.get() + 4ull * i, &value, 4);
            }
          }
          indices->indexType = width == 4 ? INDEX_TYPE_UINT32 : INDEX_TYPE_UINT16;
          indices->data = packed.get();
          indices->byteSize = static_cast<uint32_t>(bytes);
          indices->onDestroy = [packed](IResource*) mutable { packed.reset(); };
        } else {
          const uint64_t bytes = static_cast<uint64_t>(size) * data.count;
          if (bytes > 0xFFFFFFFFull) return nullptr;
          indices->indexType = componentType == gltf::kUnsignedInt ? INDEX_TYPE_UINT32 : INDEX_TYPE_UINT16;
          indices->data = data.data;
          indices->byteSize = static_cast<uint32_t>(bytes);
          // The view's bytes stay alive with the indices.
          indices->dependencies.push_back(data.view->resource);
        }
        mesh->SetIndicesResource(indices);
      }
    }
  }
  if (mode == gltf::kLineLoop || mode == gltf::kTriangleFan) {
    std::shared_ptr<VertexIndicesResource> unrolled =
        UnrollLoopOrFan(mode, mesh->GetIndicesResource().get(), vertexCount);
    if (!unrolled) return nullptr;
    mesh->SetIndicesResource(unrolled);
  }
  // Indexed triangles are drawn in vertex-cache order, reordered once here.
  if (mesh->GetTopology() == PRIMITIVE_TOPOLOGY_TRIANGLE_LIST && mesh->GetIndicesResource() && vertexCount > 0) {
    // Opaque triangles are also grouped so that those facing out of the
    // mesh come first, for the depth test to reject what they hide; blended
    // ones keep their vertex-cache order, as the blend depends on it.
    std::vector<float> packed;
    uint32_t material = 0;
    const bool blended = json::GetU32(primitive, "material", material) &&
                         IsBlendMaterial(Section("materials", material));
    if (!blended && positions.accessor && positions.accessor->type == gltf::kVec3 &&
        positions.accessor->componentType == gltf::kFloat) {
      packed.resize(3ull * vertexCount);
      for (uint32_t v = 0; v < vertexCount; ++v) {
        std::memcpy(&packed[3ull * v], positions.data + static_cast<uint64_t>(v) * positions.stride, 12);
      }
    }
    if (auto reordered = OptimizedForVertexCache(*mesh->GetIndicesResource(), vertexCount,
                                                 packed.empty() ? nullptr : packed.data())) {
      mesh->SetIndicesResource(reordered);
    }
  }

  // The mesh programs read a normal and a first texture set from every
  // mesh, and glTF makes both optional: a primitive without NORMAL gets
  // computed normals, one without TEXCOORD_0 coordinates of zero.
  if (positions.accessor && vertexCount > 0) {
    if (!HasAttribute(vertexResource, VERTEX_SEMANTIC_NORMAL, 0)) {
      const bool readable = positions.accessor->type == gltf::kVec3 &&
                            positions.accessor->componentType == gltf::kFloat;
      if (uint8_t* bytes = AppendOwnedStream(vertexResource, 12ull * vertexCount, 12, VERTEX_FORMAT_FLOAT3,
                                             VERTEX_SEMANTIC_NORMAL)) {
        float* normals = reinterpret_cast<float*>(bytes);
        if (readable) {
          ComputeNormals(positions.data, positions.stride, vertexCount, mesh->GetIndicesResource().get(),
                         mesh->GetTopology(), normals);
        } else {
          for (uint32_t v = 0; v < vertexCount; ++v) normals[3ull * v + 2] = 1.0f;
        }
      }
    }
    if (!HasAttribute(vertexResource, VERTEX_SEMANTIC_TEXCOORD, 0)) {
      AppendOwnedStream(vertexResource, 8ull * vertexCount, 8, VERTEX_FORMAT_FLOAT2, VERTEX_SEMANTIC_TEXCOORD);
    }
  }
  mesh->SetVertexAttributeResource(vertexResource);

  if (const rapidjson::Value* targets = json::ArrayMember(primitive, "targets")) {
    AABBox displacement;
    ConverterToMorphStreamUnitFromTargets(mesh, *targets, displacement, positionCount);
    box += displacement;
  }
  mesh->SetBoundingBox(box);

  uint32_t materialIndex = 0;
  if (json::GetU32(primitive, "material", materialIndex)) {
    std::shared_ptr<MaterialResource> material = LoadMaterial(materialIndex, hasTangents);
    if (!material) material = std::make_shared<MaterialResource>();
    mesh->SetSourceMaterial(material);
  } else {
    mesh->SetMaterial(std::make_shared<Material>());
  }
  return mesh;
}

void glTF2_Loader::ConverterToMorphStreamUnitFromTargets(std::shared_ptr<Mesh>& mesh, const rapidjson::Value& targets,
                                                         AABBox& box, uint32_t vertexCount) {
  if (!mesh || !targets.IsArray() || targets.Size() == 0 || vertexCount == 0) return;
  // Targets beyond what the shaders' weight block holds are left out.
  const uint32_t count = std::min<uint32_t>(targets.Size(), kMaxLoadedMorphTargets);
  const MorphStreamLayout layout{count};
  const uint64_t byteSize = MorphStreamLayout::ByteSize(vertexCount, count);
  if (byteSize > 0xFFFFFFFFull) return;

  bool named = false;
  {
    uint32_t first = 0;
    if (json::GetU32(targets[0], "POSITION", first)) {
      std::shared_ptr<LoaderAccessor> accessor = LoadAccessor(first);
      named = accessor && !accessor->name.empty();
    }
  }
  std::vector<std::string> names;
  if (named) names.resize(count);

  // Every target is checked before the stream is allocated, so its size
  // is always backed by data in the file.
  std::vector<AccessorData> sources(count);
  AABBox displacement = box;
  for (uint32_t t = 0; t < count; ++t) {
    uint32_t accessorIndex = 0;
    if (!json::GetU32(targets[t], "POSITION", accessorIndex)) continue;
    std::shared_ptr<LoaderAccessor> accessor = LoadAccessor(accessorIndex);
    if (!accessor) continue;
    if (named) names[t] = accessor->name;
    AABBox range;
    if (BoxOf(*accessor, range)) displacement.Merge(range);
    // Sparse storage is not read: a sparse target keeps the data of its view,
    // or zeros without one, and the other targets are not affected.
    const rapidjson::Value* object = Section("accessors", accessorIndex);
    if (object && json::Member(*object, "sparse") && accessor->bufferView == kNoIndex) continue;
    // Each target holds one float displacement per vertex of the primitive.
    if (accessor->count != vertexCount || accessor->type != gltf::kVec3 || accessor->componentType != gltf::kFloat ||
        !ReadAccessor(accessorIndex, sources[t])) {
      return;
    }
  }
  std::shared_ptr<float> stream(new (std::nothrow) float[byteSize / sizeof(float)](), default_array_deleter<float>());
  if (!stream) return;
  for (uint32_t t = 0; t < count; ++t) {
    const AccessorData& data = sources[t];
    if (!data.data) continue;  // a target without POSITION keeps zeros
    for (uint32_t v = 0; v < vertexCount; ++v) {
      std::memcpy(stream.get() + layout.FloatIndex(v, t) + MorphStreamLayout::kPositionOffset,
                  data.data + static_cast<uint64_t>(v) * data.stride, MorphStreamLayout::kPositionBytes);
    }
  }
  box = displacement;

  MorphTargetResource morph;
  morph.loaded = true;
  morph.morphType = 1;
  morph.targetNames = std::move(names);
  morph.weights.assign(count, 0.0f);
  morph.AdoptStream(std::move(stream), static_cast<uint32_t>(byteSize));
  mesh->GetMorphTargetResource() = morph;
}

}  // namespace brx
