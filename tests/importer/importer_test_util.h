#pragma once

// Helpers for the importer tests: temporary folders, files, base64, GLB and
// zlib-wrapper containers built in memory, and a byte builder for buffers.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/animation_component.h"
#include "engine/components/mesh_component.h"
#include "engine/components/scene_component.h"
#include "engine/components/skeletal_mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/rendering/mesh.h"
#include "engine/util/base64.h"

namespace brx::test {

using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/brx_importer_XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, Bytes(text.begin(), text.end()));
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string SampleDir() { return std::string(BRX_SHARED_TESTDATA_DIR) + "/gltf"; }
inline std::string SamplePath(const std::string& name) { return SampleDir() + "/" + name; }

inline std::string Base64Encode(const Bytes& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline Bytes Base64DecodeBytes(const std::string& text) {
  uint8_t* out = nullptr;
  const int64_t n = Base64Decode(text.data(), text.size(), &out);
  Bytes bytes;
  if (n > 0) bytes.assign(out, out + n);
  std::free(out);
  return bytes;
}

inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// GLB layout with any magic; the total length may be overridden to lie.
inline Bytes MakeContainer(uint32_t magic, const std::string& json, const Bytes* bin,
                           int64_t totalOverride = -1, int64_t binLengthOverride = -1) {
  Bytes out;
  const uint64_t total = 20 + json.size() + (bin ? 8 + bin->size() : 0);
  PutU32(out, magic);
  PutU32(out, 2);
  PutU32(out, totalOverride >= 0 ? static_cast<uint32_t>(totalOverride) : static_cast<uint32_t>(total));
  PutU32(out, static_cast<uint32_t>(json.size()));
  PutU32(out, 0x4E4F534Au);  // "JSON"
  out.insert(out.end(), json.begin(), json.end());
  if (bin) {
    PutU32(out, binLengthOverride >= 0 ? static_cast<uint32_t>(binLengthOverride)
                                       : static_cast<uint32_t>(bin->size()));
    PutU32(out, 0x004E4942u);  // "BIN\0"
    out.insert(out.end(), bin->begin(), bin->end());
  }
  return out;
}

inline Bytes MakeGlb(const std::string& json, const Bytes* bin) { return MakeContainer(kGlbMagic, json, bin); }

// The zlib wrapper around `data`; declared overrides the inflated size field.
inline Bytes Wrap(const Bytes& data, int64_t declared = -1) {
  uLongf bound = compressBound(data.size());
  Bytes stream(bound);
  compress2(stream.data(), &bound, data.data(), data.size(), 9);
  stream.resize(bound);
  Bytes out;
  PutU32(out, kWrapperMark);
  PutU32(out, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(data.size()));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

inline Bytes Wrap(const std::string& text, int64_t declared = -1) {
  return Wrap(Bytes(text.begin(), text.end()), declared);
}

// Little-endian values appended to a buffer, each starting at its own
// offset (returned), padded to 4 bytes.
class BinBuilder {
 public:
  template <typename T>
  uint32_t Add(const std::vector<T>& values) {
    Align();
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    const auto* p = reinterpret_cast<const uint8_t*>(values.data());
    bytes.insert(bytes.end(), p, p + values.size() * sizeof(T));
    return at;
  }
  void Align() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  std::string DataUri() const { return "data:application/octet-stream;base64," + Base64Encode(bytes); }
  Bytes bytes;
};

struct Loaded {
  std::unique_ptr<glTF2_Loader> loader;
  std::shared_ptr<SceneComponent> root;
  std::vector<std::shared_ptr<AnimationComponent>> animations;
  uint32_t result = 0xFFFFFFFFu;
};

inline Loaded LoadFile(const std::string& path) {
  Loaded out;
  out.loader = std::make_unique<glTF2_Loader>(nullptr);
  out.result = out.loader->LoadSceneFromFile(path, out.root, out.animations);
  return out;
}

// Writes `text` as model.gltf into dir and loads it.
inline Loaded LoadText(const TempDir& dir, const std::string& text, const std::string& name = "model.gltf") {
  WriteText(dir.File(name), text);
  return LoadFile(dir.File(name));
}

inline std::shared_ptr<MeshComponent> MeshOf(Loaded& l, uint32_t meshIndex) {
  auto& cache = l.loader->GetMeshCache();
  auto it = cache.find(meshIndex);
  return it == cache.end() ? nullptr : it->second;
}

inline std::shared_ptr<Mesh> PrimitiveOf(Loaded& l, uint32_t meshIndex, uint32_t primitive = 0) {
  auto component = MeshOf(l, meshIndex);
  return component ? component->GetMesh(primitive) : nullptr;
}

// Reads element v of attribute `semantic` from the mesh's CPU streams as
// floats (FLOAT formats) so tests can check what a draw would fetch.
inline bool FetchFloats(Mesh& mesh, uint8_t semantic, uint32_t set, uint32_t v, float* out, uint32_t n) {
  auto& res = mesh.GetVertexAttributeResource();
  for (size_t s = 0; s < res.streams.size(); ++s) {
    for (const auto& a : res.streams[s].attributes) {
      if (a.semantic != semantic || a.semanticIndex != set) continue;
      const uint64_t at = static_cast<uint64_t>(v) * res.streams[s].stride + a.offset;
      if (at + 4ull * n > res.buffers[s]->size) return false;
      std::memcpy(out, res.buffers[s]->data + at, 4ull * n);
      return true;
    }
  }
  return false;
}

}  // namespace brx::test

#include <sstream>

#include "engine/util/bitmap_buffer.h"

namespace brx::test {

// Vertices every stream of the mesh's CPU data can supply.
inline uint32_t ResourceVertexCount(Mesh& mesh) {
  auto& res = mesh.GetVertexAttributeResource();
  uint64_t count = res.streams.empty() ? 0 : UINT64_MAX;
  for (size_t s = 0; s < res.streams.size(); ++s) {
    const uint32_t stride = res.streams[s].stride;
    if (stride == 0) return 0;
    count = std::min<uint64_t>(count, res.buffers[s]->size / stride);
  }
  return static_cast<uint32_t>(count);
}

inline void DescribeMesh(std::ostream& o, Mesh& mesh) {
  auto& res = mesh.GetVertexAttributeResource();
  o << " streams=" << res.streams.size();
  for (size_t s = 0; s < res.streams.size(); ++s) {
    o << " [stride " << res.streams[s].stride << " size " << res.buffers[s]->size;
    for (const auto& a : res.streams[s].attributes) {
      o << " (" << int(a.semantic) << "." << a.semanticIndex << " f" << a.format << " @" << a.offset << ")";
    }
    o << "]";
  }
  o << " vertices=" << ResourceVertexCount(mesh) << " topology=" << int(mesh.GetTopology())
    << " jbs=" << mesh.GetJointBindingSize();
  if (auto idx = mesh.GetIndicesResource()) o << " indices=" << idx->indexCount << "/" << int(idx->indexType);
  const auto& box = mesh.GetBoundingBox();
  o << " box=" << box.min.x << "," << box.min.y << "," << box.min.z << ":" << box.max.x << "," << box.max.y
    << "," << box.max.z;
  auto& morph = mesh.GetMorphTargetResource();
  o << " morph=" << morph.weights.size() << "/" << morph.streamByteSize;
  for (float w : morph.weights) o << " w" << w;
  for (const auto& n : morph.targetNames) o << " n'" << n << "'";
  if (auto m = mesh.GetSourceMaterial()) {
    o << " material '" << m->name << "' " << m->baseColorFactor[0] << "," << m->baseColorFactor[1] << ","
      << m->baseColorFactor[2] << "," << m->baseColorFactor[3] << " m" << m->metallicFactor << " r"
      << m->roughnessFactor << " a" << int(m->alphaMode) << " d" << int(m->doubleSided);
    for (int i = 0; i < MaterialResource::kImageCount; ++i) {
      if (m->images[i]) o << " img" << i << "=" << m->images[i]->width << "x" << m->images[i]->height;
    }
  }
}

inline void DescribeNode(std::ostream& o, SceneComponent& node, int depth, bool isRoot) {
  o << std::string(depth * 2, ' ') << (isRoot ? std::string("<root>") : node.GetName()) << " type "
    << node.GetType();
  const Mat4& m = node.GetLocalMatrix();
  o << " local";
  for (int i = 0; i < 16; ++i) o << " " << m.m[i];
  o << "\n";
  if (auto* mc = dynamic_cast<MeshComponent*>(&node)) {
    for (uint32_t i = 0; i < mc->GetMeshCount(); ++i) {
      o << std::string(depth * 2 + 2, ' ') << "mesh" << i;
      DescribeMesh(o, *mc->GetMesh(i));
      o << "\n";
    }
  }
  if (auto* sk = dynamic_cast<SkeletalMeshComponent*>(&node)) {
    o << std::string(depth * 2 + 2, ' ') << "joints " << sk->GetJoints().size() << " ibm "
      << sk->GetInverseBindMatrices().size();
    for (const auto& j : sk->GetJoints()) o << " " << (j ? j->GetName() : "<null>");
    o << "\n";
  }
  for (const auto& child : node.GetChildren()) DescribeNode(o, *child, depth + 1, false);
}

// Everything the loader built, in a comparable text (the root's name, which
// is the model path, left out).
inline std::string Describe(Loaded& l) {
  std::ostringstream o;
  o << "result " << l.result << "\n";
  if (l.root) DescribeNode(o, *l.root, 0, true);
  for (const auto& a : l.animations) {
    o << "animation '" << a->GetName() << "' clips " << a->clips.size();
    for (const auto& c : a->clips) o << " [" << c.start << "," << c.end << "]";
    for (const auto& t : a->transformTracks) {
      o << " T(" << (t->GetTarget() ? t->GetTarget()->GetName() : "") << " i" << t->GetInterpolation() << " k"
        << t->GetKeyFrames().size() << ")";
    }
    for (const auto& t : a->morphTracks) {
      o << " M(" << (t->GetTarget() ? t->GetTarget()->GetName() : "") << " k" << t->GetKeyFrames().size() << ")";
    }
    o << "\n";
  }
  return o.str();
}

}  // namespace brx::test
