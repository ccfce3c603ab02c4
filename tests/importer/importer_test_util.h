/*
 * Builds glTF models in memory, loads them from disk and turns the loaded scene into text or
 * numbers a test can compare. A builder appends values to one buffer and hands back indices, which
 * the JSON text then names, so the order of the builder calls and the numbers in the JSON must
 * agree. LoadText writes such text to a folder and passes it to LoadFile, whose Loaded result
 * feeds MeshOf, PrimitiveOf, FetchFloats and Describe. ForEachMutation works on the JSON text
 * before loading and hands a callback one altered copy at a time. The helpers keep no global
 * state, and what they share travels through their arguments.
 */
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
#include "engine/importer/gltf_constants.h"
#include "engine/rendering/mesh.h"
#include "engine/util/base64.h"
#include "engine/util/rapidjson.h"
#include "samples/common/gltf_builder.h"
#include "tests/support/scratch_dir.h"

namespace brx::test {

using Bytes = std::vector<uint8_t>;

// Each test's own folder of generated files.
using TempDir = brx::test_support::ScratchDir;

// An existing file is replaced. The stream is flushed and closed when it goes out of scope, so a
// caller can open the path as soon as this returns.
inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Characters go out byte for byte, with no newline translation and no terminating null.
inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, Bytes(text.begin(), text.end()));
}

// A file that can't be opened gives an empty result, because the iterator on a closed stream is at
// its end from the start. SeedImage relies on this.
inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string SampleDir() { return std::string(BRX_SHARED_TESTDATA_DIR) + "/gltf"; }
inline std::string SamplePath(const std::string& name) { return SampleDir() + "/" + name; }

using sample::Base64Encode;

// The decoder hands over a heap buffer that this function owns and must release with free, so the
// bytes are copied out first. A result of zero or less gives an empty vector, and starting from
// null keeps the free harmless if no buffer was set.
inline Bytes Base64DecodeBytes(const std::string& text) {
  uint8_t* out = nullptr;
  const int64_t n = Base64Decode(text.data(), text.size(), &out);
  Bytes bytes;
  if (n > 0) bytes.assign(out, out + n);
  std::free(out);
  return bytes;
}

using sample::MakeContainer;
using sample::PutU32;

inline Bytes MakeGlb(const std::string& json, const Bytes* bin) { return MakeContainer(kGlbMagic, json, bin); }

// GLB from glTF text whose buffer 0 is a data URI: buffer 0 moves into the
// binary chunk; the others stay data URIs.
inline Bytes GlbFromGltf(const Bytes& text) {
  rapidjson::Document doc;
  json::ParseObject(doc, text.data(), text.size());
  auto& buffer0 = doc["buffers"][0];
  // A copy is needed because the string lives in the document and its member is removed below,
  // before the text would otherwise be done with.
  const std::string uri = buffer0["uri"].GetString();
  // Takes what follows the comma: "data:x;base64,AAAA" gives "AAAA". With no comma, npos + 1 wraps
  // to 0 and the whole string is decoded.
  const Bytes bin = Base64DecodeBytes(uri.substr(uri.find(',') + 1));
  // In a GLB, a first buffer without a uri means the binary chunk. Its byteLength stays as it was,
  // so the decoded bytes must match it.
  buffer0.RemoveMember("uri");
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  doc.Accept(writer);
  // The loop below pads with spaces to a multiple of 4, for example 61 bytes to 64. GLB chunks
  // must end on a 4-byte boundary, and trailing spaces do not change the meaning of JSON.
  std::string json(out.GetString(), out.GetSize());
  while (json.size() % 4) json += ' ';
  return MakeGlb(json, &bin);
}

// The zlib wrapper around `data`; declared overrides the inflated size field.
inline Bytes Wrap(const Bytes& data, int64_t declared = -1) {
  // compress2 reads bound as the room available and overwrites it with the length actually
  // written, which is why the stream is allocated first and cut down afterwards.
  uLongf bound = compressBound(data.size());
  Bytes stream(bound);
  compress2(stream.data(), &bound, data.data(), data.size(), 9);
  stream.resize(bound);
  // Layout: the mark in bytes 0 to 3, the size field in bytes 4 to 7, and the zlib stream from
  // byte 8.
  Bytes out;
  PutU32(out, kWrapperMark);
  // A negative value selects the true size, so 0 is a usable override. The cast keeps the low 32
  // bits of larger values.
  PutU32(out, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(data.size()));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

inline Bytes Wrap(const std::string& text, int64_t declared = -1) {
  return Wrap(Bytes(text.begin(), text.end()), declared);
}

// Little-endian values appended to a buffer, each starting at its own
// offset (returned), padded to 4 bytes.
using BinBuilder = sample::GltfBuilder;

// Keeps the loader together with what it produced, since MeshOf reads the loader's mesh cache
// after the load. The unique_ptr makes this type move-only. Members are destroyed in reverse
// order, so these references to the animations and root are dropped before the loader.
struct Loaded {
  std::unique_ptr<glTF2_Loader> loader;
  std::shared_ptr<SceneComponent> root;
  std::vector<std::shared_ptr<AnimationComponent>> animations;
  uint32_t result = 0xFFFFFFFFu;
};

// The loader fills root and animations through its arguments. Nothing is judged here: a failed
// load also comes back as a Loaded, so tests look at result themselves.
inline Loaded LoadFile(const std::string& path) {
  Loaded out;
  out.loader = std::make_unique<glTF2_Loader>(nullptr);
  out.result = out.loader->LoadSceneFromFile(path, out.root, out.animations);
  return out;
}

// Writes `text` as model.gltf into dir and loads it.
inline Loaded LoadText(const TempDir& dir, const std::string& text, const std::string& name = "model.gltf") {
  // Two calls with the same dir and name write to the same path, so the later text replaces the
  // earlier one.
  WriteText(dir.File(name), text);
  return LoadFile(dir.File(name));
}

// The cache is keyed by mesh index. An index that is not in it gives null rather than a new entry,
// which operator[] would create.
inline std::shared_ptr<MeshComponent> MeshOf(Loaded& l, uint32_t meshIndex) {
  auto& cache = l.loader->GetMeshCache();
  auto it = cache.find(meshIndex);
  return it == cache.end() ? nullptr : it->second;
}

// A missing mesh passes through as null, so a test can check one pointer for both steps.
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
      // The first attribute that matches both semantic and set decides the outcome, and later
      // streams are not searched. Its format is not examined here, so the caller must know that it
      // holds floats.
      if (a.semantic != semantic || a.semanticIndex != set) continue;
      // Stream s reads from buffer s. With stride 32, offset 12 and v = 2 the read starts at byte
      // 76, and n = 3 floats need the buffer to hold at least 88 bytes. The 64-bit arithmetic
      // keeps a large v from wrapping past the check below.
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
  // The maximum is a neutral start for the minimum below. A mesh without streams needs its own 0,
  // because the narrowing at the end would otherwise turn the maximum into 0xFFFFFFFF.
  uint64_t count = res.streams.empty() ? 0 : UINT64_MAX;
  for (size_t s = 0; s < res.streams.size(); ++s) {
    const uint32_t stride = res.streams[s].stride;
    // Returns before the division, which a zero stride would make undefined.
    if (stride == 0) return 0;
    // The shortest stream decides, counting whole elements: 96 bytes at stride 32 give 3 and 40
    // bytes at stride 16 give 2, so the answer is 2.
    count = std::min<uint64_t>(count, res.buffers[s]->size / stride);
  }
  return static_cast<uint32_t>(count);
}

// Continues the line the caller has begun and writes no newline. Indices and material appear when
// present, so gaining or losing one changes the text. Vertex contents are not printed, and
// FetchFloats is the way to check those.
inline void DescribeMesh(std::ostream& o, Mesh& mesh) {
  auto& res = mesh.GetVertexAttributeResource();
  o << " streams=" << res.streams.size();
  for (size_t s = 0; s < res.streams.size(); ++s) {
    o << " [stride " << res.streams[s].stride << " size " << res.buffers[s]->size;
    for (const auto& a : res.streams[s].attributes) {
      // The int cast prints a number where a byte-sized integer would stream as a character.
      o << " (" << int(a.semantic) << "." << a.semanticIndex << " f" << a.format << " @" << a.offset << ")";
    }
    o << "]";
  }
  o << " vertices=" << ResourceVertexCount(mesh) << " topology=" << int(mesh.GetTopology())
    << " jbs=" << mesh.GetJointBindingSize();
  if (auto idx = mesh.GetIndicesResource()) o << " indices=" << idx->indexCount << "/" << int(idx->indexType);
  const auto& box = mesh.GetBoundingBox();
  o << " box=" << box.min.x << "," << box.min.y << "," << box.min.z << ":" << box.max.x << "," << box.max.y << ","
    << box.max.z;
  auto& morph = mesh.GetMorphTargetResource();
  o << " morph=" << morph.weights.size() << "/" << morph.streamByteSize;
  for (float w : morph.weights) o << " w" << w;
  for (const auto& n : morph.targetNames) o << " n'" << n << "'";
  if (auto m = mesh.GetSourceMaterial()) {
    o << " material '" << m->name << "' " << m->baseColorFactor[0] << "," << m->baseColorFactor[1] << ","
      << m->baseColorFactor[2] << "," << m->baseColorFactor[3] << " m" << m->metallicFactor << " r"
      << m->roughnessFactor << " a" << int(m->alphaMode) << " d" << int(m->doubleSided);
    // An empty slot prints nothing, but the slot number is kept, so an image that moves to another
    // slot shows up. Pixels are not compared, just the dimensions.
    for (int i = 0; i < MaterialResource::kImageCount; ++i) {
      if (m->images[i]) o << " img" << i << "=" << m->images[i]->width << "x" << m->images[i]->height;
    }
  }
}

// Walks depth first, a parent before its children and siblings in stored order, so reordering
// nodes changes the text. Indentation is two spaces per level, which is what shows the parent of a
// line.
inline void DescribeNode(std::ostream& o, SceneComponent& node, int depth, bool isRoot) {
  o << std::string(static_cast<size_t>(depth) * 2, ' ') << (isRoot ? std::string("<root>") : node.GetName()) << " type "
    << node.GetType();
  const Mat4& m = node.GetLocalMatrix();
  o << " local";
  for (int i = 0; i < 16; ++i) o << " " << m.m[i];
  o << "\n";
  // This cast and the one for skeletal meshes are tried independently, so a node that is both
  // kinds gets its mesh lines and then its joints line.
  if (auto* mc = dynamic_cast<MeshComponent*>(&node)) {
    for (uint32_t i = 0; i < mc->GetMeshCount(); ++i) {
      o << std::string(static_cast<size_t>(depth) * 2 + 2, ' ') << "mesh" << i;
      DescribeMesh(o, *mc->GetMesh(i));
      o << "\n";
    }
  }
  if (auto* sk = dynamic_cast<SkeletalMeshComponent*>(&node)) {
    o << std::string(static_cast<size_t>(depth) * 2 + 2, ' ') << "joints " << sk->GetJoints().size() << " ibm "
      << sk->GetInverseBindMatrices().size();
    // A null joint prints a marker instead of being skipped, so the joints after it keep their
    // position in the list.
    for (const auto& j : sk->GetJoints()) o << " " << (j ? j->GetName() : "<null>");
    o << "\n";
  }
  for (const auto& child : node.GetChildren()) DescribeNode(o, *child, depth + 1, false);
}

// Everything the loader built, in a comparable text (the root's name, which
// is the model path, left out).
inline std::string Describe(Loaded& l) {
  // A fresh stream prints floats with six significant digits, so smaller differences do not show
  // in a comparison.
  std::ostringstream o;
  o << "result " << l.result << "\n";
  // A load that produced no root still yields the result line and any animations.
  if (l.root) DescribeNode(o, *l.root, 0, true);
  for (const auto& a : l.animations) {
    o << "animation '" << a->GetName() << "' clips " << a->clips.size();
    for (const auto& c : a->clips) o << " [" << c.start << "," << c.end << "]";
    // Tracks are described by target and key count, with the interpolation added for transforms.
    // Key times and values are left out, so a test of those must read the tracks directly.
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

namespace brx::test {

// The decoder fuzz seeds carry one hint byte before the image.
inline Bytes SeedImage(const std::string& name) {
  Bytes bytes = ReadBytes(std::string(BRX_TESTDATA_DIR) + "/image_decoder_seeds/" + name);
  // Erasing from an empty vector is undefined, hence the check. A seed that can't be read comes
  // back empty.
  if (!bytes.empty()) bytes.erase(bytes.begin());
  return bytes;
}

// A small model that uses every part of glTF the loader reads: a node
// tree with matrix and TRS, a skinned mesh with normals, texture
// coordinates, tangents, joints, weights, indices and a morph target, a
// material with every texture slot and the three extensions, a PNG on a
// bufferView and a JPEG as a data URI, and an animation over all four paths.
inline std::string RichModel() {
  sample::GltfBuilder bin;
  auto view = [&](uint32_t offset, size_t length) { return bin.View(offset, length); };
  auto accessor = [&](uint32_t v, uint32_t componentType, size_t count, const std::string& type,
                      const std::string& extra = "") { bin.Accessor(v, componentType, count, type, extra); };
  // The view takes the size in bytes and the accessor the number of elements: 9 floats with comps
  // 3 become a 36-byte view and a count of 3.
  auto floats = [&](const std::vector<float>& f, const std::string& type, size_t comps, const std::string& extra = "") {
    accessor(view(bin.AddBytes(f), f.size() * 4), gltf::kFloat, f.size() / comps, type, extra);
  };
  // The numbers in the trailing comments are accessor indices, fixed by the order of these calls
  // and written as literals in the JSON below. An accessor inserted midway shifts those after it
  // and breaks the references, so new ones belong at the end, as TANGENT shows.
  floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3, ",\"min\":[0,0,0],\"max\":[1,1,0]");  // 0 POSITION
  floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);                                      // 1 NORMAL
  floats({0, 0, 1, 0, 0, 1}, "VEC2", 2);                                               // 2 TEXCOORD_0
  // Four joint slots for each of three vertices. The values index the skin's joints list, so 0 and
  // 1 mean nodes 2 and 3.
  std::vector<uint16_t> joints = {0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  accessor(view(bin.AddBytes(joints), joints.size() * 2), gltf::kUnsignedShort, 3, "VEC4");  // 3 JOINTS_0
  // The weights of each vertex add up to 1: 0.5 + 0.5, then 1, then 0.25 + 0.75.
  floats({0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 0.25f, 0.75f, 0, 0}, "VEC4", 4);                     // 4 WEIGHTS_0
  std::vector<uint16_t> indices = {0, 1, 2};
  accessor(view(bin.AddBytes(indices), 6), gltf::kUnsignedShort, 3, "SCALAR");  // 5 indices
  // Morph target positions are offsets from the base. At the mesh's default weight of 0.25, vertex
  // 1 moves up by 0.25 * 0.2 = 0.05.
  floats({0, 0.1f, 0, 0, 0.2f, 0, 0, 0.3f, 0}, "VEC3", 3,
         ",\"name\":\"smile\",\"min\":[0,0.1,0],\"max\":[0,0.3,0]");  // 6 target
  std::vector<float> ibm;
  for (int m = 0; m < 2; ++m) {
    // Multiples of 5 below 16 are 0, 5, 10 and 15, the diagonal of a 4x4 matrix, so both joints
    // get an identity matrix.
    for (int i = 0; i < 16; ++i) ibm.push_back(i % 5 == 0 ? 1.0f : 0.0f);
  }
  floats(ibm, "MAT4", 16);                                  // 7 IBM
  // The four samplers share these two key times, so each output below must supply two keys.
  floats({0, 1}, "SCALAR", 1, ",\"min\":[0],\"max\":[1]");  // 8 times
  floats({0, 0, 0, 0, 1, 0}, "VEC3", 3);                    // 9 translations
  // The second quaternion, in x, y, z, w order, is a quarter turn about z.
  floats({0, 0, 0, 1, 0, 0, 0.7071f, 0.7071f}, "VEC4", 4);  // 10 rotations
  floats({1, 1, 1, 2, 2, 2}, "VEC3", 3);                    // 11 scales
  // A weights track needs one value per morph target and key: 1 target times 2 keys gives 2
  // values.
  floats({0, 1}, "SCALAR", 1);                              // 12 weights
  floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4", 4);  // 13 TANGENT
  const Bytes png = SeedImage("rgba8.png");
  // The image has a view but no accessor, so it leaves the accessor numbering alone. The view
  // index is kept in a variable because the JSON names it directly.
  const size_t pngView = view(bin.AddBytes(png), png.size());
  const std::string jpg = Base64Encode(SeedImage("small.jpg"));
  // An image's length need not be a multiple of 4, so the buffer is aligned before its size is
  // written as byteLength.
  bin.Align();

  std::string j = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,";
  j += "\"scenes\":[{\"nodes\":[0],\"name\":\"s\"}],";
  j += "\"nodes\":[";
  // glTF matrices are column-major, so the translation sits in elements 12 to 14 and moves this
  // node by (0, 0, 5).
  j += "{\"name\":\"root\",\"children\":[1,2],\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,5,1]},";
  j += "{\"name\":\"body\",\"mesh\":0,\"skin\":0},";
  j += "{\"name\":\"j0\",\"children\":[3],\"translation\":[0,1,0]},";
  j += "{\"name\":\"j1\",\"rotation\":[0,0,0,1],\"scale\":[2,1,1]}],";
  // The two joints match the two matrices of accessor 7. They are node indices, here j0 and j1.
  j += "\"skins\":[{\"inverseBindMatrices\":7,\"joints\":[2,3],\"skeleton\":2}],";
  j += "\"meshes\":[{\"name\":\"m\",\"weights\":[0.25],\"extras\":{\"targetNames\":[\"smile\"]},";
  j += "\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2,\"JOINTS_0\":3,";
  j += "\"WEIGHTS_0\":4,\"TANGENT\":13},\"indices\":5,\"material\":0,\"mode\":4,\"targets\":[{\"POSITION\":6}]}]}],";
  j += "\"materials\":[{\"name\":\"mat\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.25,1,1],";
  j += "\"baseColorTexture\":{\"index\":0},\"metallicFactor\":0.25,\"roughnessFactor\":0.75,";
  j += "\"metallicRoughnessTexture\":{\"index\":1}},\"normalTexture\":{\"index\":0,\"scale\":0.5},";
  j += "\"occlusionTexture\":{\"index\":1,\"strength\":0.5},\"emissiveTexture\":{\"index\":0},";
  j += "\"emissiveFactor\":[0.1,0.2,0.3],\"alphaMode\":\"MASK\",\"alphaCutoff\":0.3,\"doubleSided\":true,";
  j += "\"extensions\":{\"KHR_materials_clearcoat\":{\"clearcoatFactor\":0.5,\"clearcoatRoughnessFactor\":0.25,";
  j += "\"clearcoatTexture\":{\"index\":0},\"clearcoatRoughnessTexture\":{\"index\":1}},";
  j += "\"KHR_materials_sheen\":{\"sheenColorFactor\":[0.1,0.2,0.3],\"sheenRoughnessFactor\":0.4,";
  j += "\"sheenColorTexture\":{\"index\":0},\"sheenRoughnessTexture\":{\"index\":1}},";
  j += "\"KHR_materials_ior\":{\"ior\":1.45}}}],";
  j += "\"textures\":[{\"source\":0,\"sampler\":0},{\"source\":1}],";
  j += "\"images\":[{\"bufferView\":" + std::to_string(pngView) + ",\"mimeType\":\"image/png\"},";
  j += "{\"uri\":\"data:image/jpeg;base64," + jpg + "\"}],";
  j += "\"animations\":[{\"name\":\"anim\",\"samplers\":[{\"input\":8,\"output\":9,\"interpolation\":\"LINEAR\"},";
  // The last two samplers name no interpolation, which glTF defines as LINEAR.
  j += "{\"input\":8,\"output\":10,\"interpolation\":\"STEP\"},{\"input\":8,\"output\":11},{\"input\":8,\"output\":12}]"
       ",";
  j += "\"channels\":[{\"sampler\":0,\"target\":{\"node\":2,\"path\":\"translation\"}},";
  j += "{\"sampler\":1,\"target\":{\"node\":3,\"path\":\"rotation\"}},";
  j += "{\"sampler\":2,\"target\":{\"node\":3,\"path\":\"scale\"}},";
  // Weights are animated on the node that holds the morphed mesh, so this channel targets node 1
  // and not a joint.
  j += "{\"sampler\":3,\"target\":{\"node\":1,\"path\":\"weights\"}}]}],";
  j += "\"accessors\":[" + sample::JoinItems(bin.accessors) + "],";
  j += "\"bufferViews\":[" + sample::JoinItems(bin.views) + "],";
  // The whole buffer is embedded in the text, so the model needs no second file and GlbFromGltf
  // can move it into a binary chunk.
  j += "\"buffers\":[{\"byteLength\":" + std::to_string(bin.bytes.size()) + ",\"uri\":\"" + bin.DataUri() + "\"}]}";
  return j;
}

}  // namespace brx::test

namespace brx::test {

// Builds the data sections of a test model: each Add puts values into the
// one buffer with a view (and an accessor) of their own.
struct ModelBuilder : sample::GltfBuilder {
  // `comps` components per element, whatever `type` says.
  uint32_t Floats(const std::vector<float>& values, const std::string& type, uint32_t comps,
                  const std::string& extra = "") {
    // comps must not be 0. The division drops a remainder, so 7 values with comps 3 declare 2
    // elements. Since comps is separate from type, a test can declare a type that does not fit the
    // data.
    return Add(values, gltf::kFloat, values.size() / comps, type, extra);
  }
  // POSITION of n vertices along x, with min and max.
  uint32_t Positions(uint32_t n) {
    std::vector<float> p;
    for (uint32_t i = 0; i < n; ++i) {
      p.push_back(static_cast<float>(i));
      p.push_back(0);
      p.push_back(0);
    }
    // For n = 3 the points are x = 0, 1, 2 and the maximum is 2. The test for 0 keeps n - 1 from
    // wrapping to 4294967295 when there are no vertices.
    return Floats(p, "VEC3", 3, ",\"min\":[0,0,0],\"max\":[" + std::to_string(n ? n - 1 : 0) + ",0,0]");
  }
  std::string Json(const std::string& body) { return Gltf(body); }
};

// One scene with node 0 holding mesh 0 made of `primitive`.
inline std::string OneMesh(const std::string& primitive, const std::string& meshExtra = "") {
  // Returns JSON members without the outer braces, ready to join with other sections. Several
  // primitives can be passed as one comma-separated string, and a non-empty meshExtra must begin
  // with a comma because it follows the primitives array directly.
  return "\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],\"meshes\":[{\"primitives\":[" + primitive +
         "]" + meshExtra + "}]";
}

}  // namespace brx::test

#include <functional>

#include "engine/util/rapidjson.h"
#include "samples/common/gltf_builder.h"
#include "tests/support/scratch_dir.h"

namespace brx::test {

// Paths to every member and array element (the first two of each array),
// as steps "m<name>" and "e<index>".
inline void CollectJsonPaths(const rapidjson::Value& v, std::vector<std::string>& path,
                             std::vector<std::vector<std::string>>& out) {
  // path is a working stack shared by the whole recursion, so each push is undone before the next
  // sibling, and out receives copies. Parents come before their children and the root itself gets
  // no path: {"a":[7,8,9]} gives "ma", then "ma","e0", then "ma","e1".
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      path.push_back(std::string("m") + it->name.GetString());
      out.push_back(path);
      CollectJsonPaths(it->value, path, out);
      path.pop_back();
    }
  } else if (v.IsArray()) {
    // Elements from index 2 on get no path, and neither does anything below them, which limits how
    // many mutations follow.
    for (rapidjson::SizeType i = 0; i < v.Size() && i < 2; ++i) {
      path.push_back("e" + std::to_string(i));
      out.push_back(path);
      CollectJsonPaths(v[i], path, out);
      path.pop_back();
    }
  }
}

// The path must exist in root, as the paths from CollectJsonPaths do for the same document or a
// copy of it. The prefix letter tells a member named "0" from element 0. The returned pointer
// refers into root and lasts no longer than the value it points to.
inline rapidjson::Value* WalkJson(rapidjson::Value& root, const std::vector<std::string>& path) {
  rapidjson::Value* v = &root;
  for (const auto& step : path) {
    if (step[0] == 'm') {
      v = &(*v)[step.c_str() + 1];
    } else {
      v = &(*v)[static_cast<rapidjson::SizeType>(std::stoul(step.substr(1)))];
    }
  }
  return v;
}

// Calls `each` with the text of `json` after one value was replaced by a
// string, a real, -1, an object, an array, null or 2^40, and every
// unsigned integer also by 1000 and 2^32 - 1.
inline void ForEachMutation(const std::string& json,
                            const std::function<void(const std::vector<std::string>&, const std::string&)>& each) {
  rapidjson::Document base;
  json::ParseObject(base, reinterpret_cast<const uint8_t*>(json.data()), json.size());
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> path;
  CollectJsonPaths(base, path, paths);
  for (const auto& p : paths) {
    // True for any integer from 0 to 2^32 - 1, whether it is a reference, a count or an enum
    // value. {"a":[7]} therefore gives 16 calls: 7 for the array and 9 for the number in it.
    const bool isIndex = WalkJson(base, p)->IsUint();
    for (int variant = 0; variant < (isIndex ? 9 : 7); ++variant) {
      rapidjson::Document doc;
      // A fresh copy per variant keeps exactly one value altered. The base stays untouched, so the
      // collected paths remain valid even after a variant has replaced a whole object or array.
      doc.CopyFrom(base, doc.GetAllocator());
      rapidjson::Value* target = WalkJson(doc, p);
      switch (variant) {
        case 0: target->SetString("x"); break;
        case 1: target->SetDouble(1.5); break;
        case 2: target->SetInt(-1); break;
        case 3: target->SetObject(); break;
        case 4: target->SetArray(); break;
        case 5: target->SetNull(); break;
        // 2^40 does not fit in 32 bits, so the value is still an integer but IsUint is false for
        // it.
        case 6: target->SetUint64(1ull << 40); break;
        case 7: target->SetUint(1000); break;
        default: target->SetUint(0xFFFFFFFFu); break;
      }
      rapidjson::StringBuffer out;
      rapidjson::Writer<rapidjson::StringBuffer> writer(out);
      doc.Accept(writer);
      // The text is a temporary that ends with the call, so a callback that wants to keep it must
      // copy it.
      each(p, std::string(out.GetString(), out.GetSize()));
    }
  }
}

}  // namespace brx::test
