// The public glTF samples load with result 0 and build what their JSON
// describes; their GLB and zlib-wrapped forms load to the same result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/util/image_decoder.h"
#include "engine/util/json_reader.h"
#include "engine/util/rapidjson.h"
#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

using test::Bytes;
using test::Loaded;

// Absolute tolerance for EXPECT_NEAR, used where the expected number is a decimal typed into the
// test; EXPECT_FLOAT_EQ, used for most plain values, allows only 4 units in the last place.
constexpr float kTol = 1e-5f;

// The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so
// do not compile in a function that returns one. A failed load is reported under the sample's name
// and the caller still gets the Loaded, so a test that goes on to use the root checks it again.
Loaded LoadSample(const std::string& name) {
  Loaded l = test::LoadFile(test::SamplePath(name));
  EXPECT_EQ(l.result, 0u) << name;
  EXPECT_TRUE(l.root) << name;
  return l;
}

// Reads float `index` of accessor data straight from the sample's JSON, so
// the expected values come from the file and not from the loader.
struct SampleJson {
  explicit SampleJson(const std::string& name) {
    Bytes text = test::ReadBytes(test::SamplePath(name));
    json::ParseObject(doc, text.data(), text.size());
    // The buffers are decoded in file order, so buffers[i] is the buffer that a bufferView's
    // "buffer": i means.
    for (const auto& b : doc["buffers"].GetArray()) {
      std::string uri = b["uri"].GetString();
      // Keeps what follows the first comma of the data URI, which is the base64 payload. In a
      // string without a comma npos + 1 wraps to 0 and the whole string is decoded.
      buffers.push_back(test::Base64DecodeBytes(uri.substr(uri.find(',') + 1)));
    }
  }
  // Element `i`, component `c` of a float accessor.
  float Float(uint32_t accessor, uint32_t i, uint32_t c) const {
    const auto& a = doc["accessors"][accessor];
    const auto& v = doc["bufferViews"][a["bufferView"].GetUint()];
    // Number of 4-byte components per element. A type that is none of the four compared here
    // counts as 16, which is right for the MAT4 inverse bind matrices the skin test reads.
    const uint32_t comps = std::string(a["type"].GetString()) == "SCALAR" ? 1
                           : std::string(a["type"].GetString()) == "VEC2" ? 2
                           : std::string(a["type"].GetString()) == "VEC3" ? 3
                           : std::string(a["type"].GetString()) == "VEC4" ? 4
                                                                          : 16;
    // Without byteStride the elements are tightly packed, so a VEC3 steps by 12 bytes. The
    // fallback holds for 4-byte components only, hence the limit to float accessors.
    const uint32_t stride = v.HasMember("byteStride") ? v["byteStride"].GetUint() : comps * 4;
    // The view's offset into the buffer and the accessor's offset into the view add up; glTF lets
    // either be absent, meaning 0.
    const uint32_t offset = (v.HasMember("byteOffset") ? v["byteOffset"].GetUint() : 0) +
                            (a.HasMember("byteOffset") ? a["byteOffset"].GetUint() : 0);
    float f;
    // For element 5, component 2 of a packed VEC3 this reads at offset + 5 * 12 + 2 * 4 = offset +
    // 68. memcpy is used because the byte vector gives no promise that the address is aligned for
    // a float.
    std::memcpy(&f, buffers[v["buffer"].GetUint()].data() + offset + i * stride + c * 4, 4);
    return f;
  }
  uint32_t Count(uint32_t accessor) const { return doc["accessors"][accessor]["count"].GetUint(); }
  // Open to the tests, which also read members that have no accessor, such as the URI of an image.
  rapidjson::Document doc;
  // Decoded bytes by buffer index; the skin test reads its 16-bit joints from here, since Float()
  // only handles floats.
  std::vector<Bytes> buffers;
};

// Passes a null parent on as a null child, so a chain of calls ends in one ASSERT_TRUE at the
// caller and not in a crash halfway down.
std::shared_ptr<SceneComponent> Child(const std::shared_ptr<SceneComponent>& n, uint32_t i) {
  return n ? n->GetChild(i) : nullptr;
}

TEST(GltfSamples, Triangle) {
  const std::string path = test::SamplePath("Triangle.gltf");
  Loaded l = LoadSample("Triangle.gltf");
  ASSERT_TRUE(l.root);
  // The root is named after the path the file was loaded from, not after anything in the JSON.
  EXPECT_EQ(l.root->GetName(), path);
  ASSERT_EQ(l.root->GetChildCount(), 1u);
  // A node with a mesh becomes the MeshComponent itself, directly under the root, with no plain
  // node in between.
  auto mc = std::dynamic_pointer_cast<MeshComponent>(l.root->GetChild(0));
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->GetType(), BRX_COMPONENT_MESH);
  ASSERT_EQ(mc->GetMeshCount(), 1u);
  auto mesh = mc->GetMesh(0);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 3u);
  ASSERT_TRUE(mesh->GetIndicesResource());
  EXPECT_EQ(mesh->GetIndicesResource()->indexCount, 3u);
  EXPECT_EQ(mesh->GetIndicesResource()->indexType, INDEX_TYPE_UINT16);
  // No material: a default GPU material and no source.
  EXPECT_FALSE(mesh->GetSourceMaterial());
  EXPECT_TRUE(mesh->GetMaterial());
  EXPECT_TRUE(l.animations.empty());
  float p[3];
  // The arguments after the semantic are the set index and the vertex: this reads POSITION of
  // vertex 1, which is enough to tell it from vertex 0.
  ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_POSITION, 0, 1, p, 3));
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  EXPECT_FLOAT_EQ(p[1], 0.0f);
}

TEST(GltfSamples, TriangleWithoutIndices) {
  Loaded l = LoadSample("TriangleWithoutIndices.gltf");
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(mesh->GetIndicesResource());
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 3u);
  // POSITION, then the NORMAL and TEXCOORD_0 the file leaves out: the flat
  // normal of the counter-clockwise triangle in z = 0, coordinates of zero.
  EXPECT_EQ(mesh->GetVertexAttributeResource().streams.size(), 3u);
  for (uint32_t v = 0; v < 3; ++v) {
    // The coordinates start at 1 so that the zeros checked below must have been written by the
    // fetch.
    float n[3], uv[2] = {1, 1};
    ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_NORMAL, 0, v, n, 3));
    EXPECT_FLOAT_EQ(n[0], 0.0f);
    EXPECT_FLOAT_EQ(n[1], 0.0f);
    EXPECT_FLOAT_EQ(n[2], 1.0f);
    ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_TEXCOORD, 0, v, uv, 2));
    EXPECT_EQ(uv[0], 0.0f);
    EXPECT_EQ(uv[1], 0.0f);
  }
}

TEST(GltfSamples, AnimatedTriangle) {
  Loaded l = LoadSample("AnimatedTriangle.gltf");
  SampleJson js("AnimatedTriangle.gltf");
  ASSERT_EQ(l.animations.size(), 1u);
  auto& a = *l.animations[0];
  // One channel in the file makes one track, and one animation makes one clip over its keys.
  ASSERT_EQ(a.transformTracks.size(), 1u);
  ASSERT_EQ(a.clips.size(), 1u);
  EXPECT_FLOAT_EQ(a.clips[0].start, 0.0f);
  EXPECT_FLOAT_EQ(a.clips[0].end, 1.0f);
  // A loaded clip is set to loop but is not started; playing it is left to the user of the
  // animation.
  EXPECT_EQ(a.clips[0].loop, 1);
  EXPECT_EQ(a.clips[0].state, BRX_CLIP_STOPPED);
  const auto& keys = a.transformTracks[0]->GetKeyFrames();
  // In this sample accessor 2 holds the key times and accessor 3 the rotations, so both have one
  // element per key.
  ASSERT_EQ(keys.size(), js.Count(2));
  for (uint32_t k = 0; k < keys.size(); ++k) {
    auto key = std::static_pointer_cast<TransformKeyFrame>(keys[k]);
    EXPECT_FLOAT_EQ(key->time, js.Float(2, k, 0));
    // Only the channel the file animates is flagged, so a key leaves translation and scale of its
    // node alone.
    EXPECT_EQ(key->channels, BRX_CHANNEL_ROTATION);
    // The rotations are quaternions stored x, y, z, w: components 2 and 3 are z and w, which carry
    // a turn about the z axis.
    EXPECT_FLOAT_EQ(key->rotation.z, js.Float(3, k, 2));
    EXPECT_FLOAT_EQ(key->rotation.w, js.Float(3, k, 3));
  }
  // Pointer equality: the track drives the very node in the scene tree, not a copy of it.
  EXPECT_EQ(a.transformTracks[0]->GetTarget(), l.root->GetChild(0));
}

TEST(GltfSamples, BoxWithPackedSharedView) {
  Loaded l = LoadSample("Box.gltf");
  auto node0 = Child(l.root, 0);
  ASSERT_TRUE(node0);
  EXPECT_EQ(node0->GetType(), BRX_COMPONENT_SCENE);
  // The Z-up matrix: row 1 of the glTF column-major array is (0, 0, -1, 0).
  EXPECT_FLOAT_EQ(node0->GetLocalMatrix().m[6], -1.0f);
  auto mc = std::dynamic_pointer_cast<MeshComponent>(Child(node0, 0));
  ASSERT_TRUE(mc);
  // The name comes from the mesh, as the node has none of its own.
  EXPECT_EQ(mc->GetName(), "Mesh");
  auto mesh = mc->GetMesh(0);
  // NORMAL and POSITION packed one after the other in a stride-less view:
  // one stream each, beginning at its array; then the supplied TEXCOORD_0.
  auto& res = mesh->GetVertexAttributeResource();
  ASSERT_EQ(res.streams.size(), 3u);
  // Covers the two streams taken from the file. Each holds one attribute of three floats, so the
  // stride is 12 and the offset inside the stream is 0 although the second array starts further on
  // in the shared view.
  for (size_t i = 0; i < 2; ++i) {
    const auto& s = res.streams[i];
    EXPECT_EQ(s.stride, 12u);
    ASSERT_EQ(s.attributes.size(), 1u);
    EXPECT_EQ(s.attributes[0].offset, 0u);
    EXPECT_EQ(s.attributes[0].format, VERTEX_FORMAT_FLOAT3);
  }
  ASSERT_EQ(res.streams[2].attributes.size(), 1u);
  EXPECT_EQ(res.streams[2].attributes[0].semantic, VERTEX_SEMANTIC_TEXCOORD);
  EXPECT_EQ(res.streams[2].attributes[0].format, VERTEX_FORMAT_FLOAT2);
  EXPECT_EQ(res.streams[2].stride, 8u);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 24u);
  EXPECT_EQ(mesh->GetIndicesResource()->indexCount, 36u);
  SampleJson js("Box.gltf");
  float p[3];
  // Vertex 5 of accessor 2 and vertex 23 of accessor 1, the last of 24, are compared with the
  // file's bytes. A wrong start for either packed array would show here, while the layout checks
  // above would still pass.
  ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_POSITION, 0, 5, p, 3));
  EXPECT_FLOAT_EQ(p[0], js.Float(2, 5, 0));
  EXPECT_FLOAT_EQ(p[2], js.Float(2, 5, 2));
  ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_NORMAL, 0, 23, p, 3));
  EXPECT_FLOAT_EQ(p[1], js.Float(1, 23, 1));
  EXPECT_FLOAT_EQ(mesh->GetBoundingBox().min.x, -0.5f);
  EXPECT_FLOAT_EQ(mesh->GetBoundingBox().max.z, 0.5f);
  auto m = mesh->GetSourceMaterial();
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->baseColorFactor[0], 0.8f, kTol);
  EXPECT_FLOAT_EQ(m->baseColorFactor[1], 0.0f);
  EXPECT_FLOAT_EQ(m->metallicFactor, 1.0f);  // absent: the default
}

TEST(GltfSamples, BoxTexturedDecodesItsDataUriImage) {
  Loaded l = LoadSample("BoxTextured.gltf");
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->GetVertexAttributeResource().streams.size(), 3u);
  auto m = mesh->GetSourceMaterial();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Texture");
  EXPECT_FLOAT_EQ(m->metallicFactor, 0.0f);
  // The texture is a 256 x 256 palette PNG: the image slot holds exactly
  // what the foundation's decoder makes of its bytes.
  SampleJson js("BoxTextured.gltf");
  std::string uri = js.doc["images"][0]["uri"].GetString();
  const Bytes png = test::Base64DecodeBytes(uri.substr(uri.find(',') + 1));
  auto direct = DecodeImage(png.data(), png.size(), IMAGE_TYPE_PNG);
  auto image = m->images[MaterialResource::kBaseColor];
  // Compares presence before content: if the decoder yields nothing for this PNG, the material
  // slot has to be empty as well, and the size checks are skipped.
  ASSERT_EQ(static_cast<bool>(image), static_cast<bool>(direct));
  if (image) {
    EXPECT_EQ(image->width, 256u);
    EXPECT_EQ(image->height, 256u);
  }
  ASSERT_TRUE(l.loader->LoadImage(0));
  // The loader's image entry and the material share one bitmap, which the pointer comparison
  // proves.
  EXPECT_EQ(l.loader->LoadImage(0)->bitmap, image);
  float uv[2];
  ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_TEXCOORD, 0, 7, uv, 2));
  EXPECT_FLOAT_EQ(uv[0], js.Float(3, 7, 0));
  EXPECT_FLOAT_EQ(uv[1], js.Float(3, 7, 1));
}

TEST(GltfSamples, BoxVertexColorsInOneStridedView) {
  Loaded l = LoadSample("BoxVertexColors.gltf");
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  auto& res = mesh->GetVertexAttributeResource();
  // POSITION, NORMAL and COLOR_0 of the file, then the supplied TEXCOORD_0.
  ASSERT_EQ(res.streams.size(), 4u);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 24u);
  SampleJson js("BoxVertexColors.gltf");
  // First, middle and last vertex: an error in the stride grows with the vertex number, so vertex
  // 0 alone would not reveal it. Float() takes the stride from the JSON and FetchFloats from the
  // loaded stream.
  for (uint32_t v : {0u, 11u, 23u}) {
    float c[3];
    ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_COLOR, 0, v, c, 3));
    for (uint32_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(c[k], js.Float(3, v, k));
  }
  EXPECT_FALSE(mesh->GetSourceMaterial());
}

TEST(GltfSamples, BoxAnimated) {
  Loaded l = LoadSample("BoxAnimated.gltf");
  ASSERT_EQ(l.root->GetChildCount(), 2u);
  auto outer = std::dynamic_pointer_cast<MeshComponent>(l.root->GetChild(0));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->GetName(), "outer_box");
  // Looks the component up by mesh index and not by its place in the tree: mesh 0 is the inner
  // box, while the root's first child is the outer one.
  auto inner = test::MeshOf(l, 0);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetName(), "inner_box");
  EXPECT_EQ(test::ResourceVertexCount(*inner->GetMesh(0)), 96u);
  EXPECT_EQ(inner->GetMesh(0)->GetIndicesResource()->indexCount, 186u);
  EXPECT_EQ(test::ResourceVertexCount(*outer->GetMesh(0)), 224u);
  EXPECT_EQ(outer->GetMesh(0)->GetIndicesResource()->indexCount, 576u);
  EXPECT_EQ(inner->GetMesh(0)->GetSourceMaterial()->name, "inner");
  EXPECT_NEAR(outer->GetMesh(0)->GetSourceMaterial()->baseColorFactor[1], 0.5335419774055481f, kTol);
  ASSERT_EQ(l.animations.size(), 1u);
  auto& a = *l.animations[0];
  ASSERT_EQ(a.transformTracks.size(), 2u);
  EXPECT_EQ(a.transformTracks[0]->GetKeyFrames().size(), 2u);
  EXPECT_EQ(a.transformTracks[1]->GetKeyFrames().size(), 4u);
  // The clip spans every key of both channels.
  EXPECT_FLOAT_EQ(a.clips[0].start, 0.0f);
  // The end is the time of the latest key in any channel, so a channel with earlier keys does not
  // shorten the clip.
  EXPECT_NEAR(a.clips[0].end, 3.708329916f, kTol);
  auto t = std::static_pointer_cast<TransformKeyFrame>(a.transformTracks[1]->GetKeyFrames()[1]);
  EXPECT_EQ(t->channels, BRX_CHANNEL_TRANSLATION);
}

// A camera node stays in the tree as a plain scene component with its transform; only the camera
// itself has no counterpart. The child indices therefore still match the file's nodes.
TEST(GltfSamples, CamerasAreLeftOut) {
  Loaded l = LoadSample("Cameras.gltf");
  ASSERT_EQ(l.root->GetChildCount(), 3u);
  auto mesh = std::dynamic_pointer_cast<MeshComponent>(l.root->GetChild(0));
  ASSERT_TRUE(mesh);
  EXPECT_NEAR(mesh->GetLocalTransform().rotation.x, -0.383f, kTol);
  for (uint32_t i : {1u, 2u}) {
    auto cam = l.root->GetChild(i);
    EXPECT_EQ(cam->GetType(), BRX_COMPONENT_SCENE);
    EXPECT_FLOAT_EQ(cam->GetLocalTransform().translation.z, 3.0f);
  }
}

TEST(GltfSamples, SimpleMeshesDrawsBothNodesOfItsMesh) {
  Loaded l = LoadSample("SimpleMeshes.gltf");
  auto& nodes = l.loader->GetNodeCache();
  ASSERT_EQ(nodes.size(), 2u);
  // Two nodes that name the same mesh must be two components, since one component has a single
  // transform and a single parent.
  ASSERT_NE(nodes[0], nodes[1]);
  EXPECT_EQ(l.root->GetChildCount(), 2u);
  // Each node keeps its own transform; the primitive is shared.
  EXPECT_FLOAT_EQ(nodes[0]->GetLocalTransform().translation.x, 0.0f);
  EXPECT_FLOAT_EQ(nodes[1]->GetLocalTransform().translation.x, 1.0f);
  auto first = std::dynamic_pointer_cast<MeshComponent>(nodes[0]);
  auto second = std::dynamic_pointer_cast<MeshComponent>(nodes[1]);
  ASSERT_TRUE(first && second);
  // Equal pointers: the vertex data exists once however many nodes draw it.
  EXPECT_EQ(first->GetMesh(0), second->GetMesh(0));
  auto mesh = test::PrimitiveOf(l, 0);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 3u);
}

TEST(GltfSamples, SimpleMorphKeepsTargetsInASharedView) {
  Loaded l = LoadSample("SimpleMorph.gltf");
  SampleJson js("SimpleMorph.gltf");
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  auto& morph = mesh->GetMorphTargetResource();
  ASSERT_EQ(morph.morphType, 1u);
  ASSERT_EQ(morph.weights.size(), 2u);
  EXPECT_FLOAT_EQ(morph.weights[0], 0.5f);
  EXPECT_FLOAT_EQ(morph.weights[1], 0.5f);
  // 3 vertices * 2 targets * 16 bytes, as each displacement takes four floats.
  EXPECT_EQ(morph.streamByteSize, 96u);
  EXPECT_TRUE(morph.targetNames.empty());
  const float* stream = static_cast<const float*>(morph.streamData);
  for (uint32_t v = 0; v < 3; ++v) {
    for (uint32_t t = 0; t < 2; ++t) {
      // The stream is ordered by vertex and then by target. For vertex 1, target 1, component 1
      // the index is (1 * 2 + 1) * 4 + 1 = 13. Accessors 2 and 3 are the two targets.
      for (uint32_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(stream[(v * 2 + t) * 4 + c], js.Float(2 + t, v, c));
      // The fourth float is padding and has to be zero.
      EXPECT_FLOAT_EQ(stream[(v * 2 + t) * 4 + 3], 0.0f);
    }
  }
  // The box widened by the displacement boxes: base max.y 0.5 + target max.y 1.
  EXPECT_FLOAT_EQ(mesh->GetBoundingBox().max.y, 1.5f);
  EXPECT_FLOAT_EQ(mesh->GetBoundingBox().min.x, -1.0f);
  ASSERT_EQ(l.animations.size(), 1u);
  ASSERT_EQ(l.animations[0]->morphTracks.size(), 1u);
  const auto& keys = l.animations[0]->morphTracks[0]->GetKeyFrames();
  ASSERT_EQ(keys.size(), 5u);
  for (uint32_t k = 0; k < 5; ++k) {
    auto key = std::static_pointer_cast<MorphTargetKeyFrame>(keys[k]);
    ASSERT_EQ(key->weights.size(), 2u);
    // The weights of a key are consecutive scalars in accessor 5, one per target: key 3 takes
    // elements 6 and 7.
    EXPECT_FLOAT_EQ(key->weights[0], js.Float(5, 2 * k, 0));
    EXPECT_FLOAT_EQ(key->weights[1], js.Float(5, 2 * k + 1, 0));
  }
  EXPECT_FLOAT_EQ(l.animations[0]->clips[0].end, 4.0f);
}

TEST(GltfSamples, SimpleSkinReadsJointsAndWeightsThroughTheirStride) {
  Loaded l = LoadSample("SimpleSkin.gltf");
  SampleJson js("SimpleSkin.gltf");
  auto skinned = std::dynamic_pointer_cast<SkeletalMeshComponent>(l.root->GetChild(0));
  ASSERT_TRUE(skinned);
  ASSERT_EQ(skinned->GetJoints().size(), 2u);
  ASSERT_EQ(skinned->GetInverseBindMatrices().size(), 2u);
  auto& nodes = l.loader->GetNodeCache();
  // The joints are the node components themselves, so moving a node moves the skin.
  EXPECT_EQ(skinned->GetJoints()[0], nodes[1]);
  EXPECT_EQ(skinned->GetJoints()[1], nodes[2]);
  // Matrix 1 of the accessor, element by element: the loaded matrix has the file's order, with no
  // transpose.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(skinned->GetInverseBindMatrices()[1].m[i], js.Float(4, 1, i));
  auto mesh = skinned->GetMesh(0);
  EXPECT_EQ(mesh->GetJointBindingSize(), 4u);
  auto& res = mesh->GetVertexAttributeResource();
  // POSITION; JOINTS widened in its own stream; WEIGHTS from byte 160; then
  // the supplied NORMAL and TEXCOORD_0. The skin lies flat in z = 0 and its
  // vertices are shared by the quads of the strip: every normal is +Z.
  ASSERT_EQ(res.streams.size(), 5u);
  for (uint32_t v = 0; v < test::ResourceVertexCount(*mesh); ++v) {
    float n[3];
    ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_NORMAL, 0, v, n, 3));
    EXPECT_NEAR(n[0], 0.0f, 1e-6f) << v;
    EXPECT_NEAR(n[1], 0.0f, 1e-6f) << v;
    EXPECT_NEAR(n[2], 1.0f, 1e-6f) << v;
  }
  // The joint stream is searched for by semantic, so this part does not depend on where the loader
  // puts it among the five.
  const uint8_t* joints = nullptr;
  for (size_t s = 0; s < res.streams.size(); ++s) {
    for (const auto& a : res.streams[s].attributes) {
      if (a.semantic == VERTEX_SEMANTIC_BLENDINDEX) {
        EXPECT_EQ(a.format, VERTEX_FORMAT_UINT4);
        EXPECT_EQ(res.streams[s].stride, 16u);
        // 10 vertices * 4 indices * 4 bytes.
        EXPECT_EQ(res.buffers[s]->size, 160u);
        joints = res.buffers[s]->data;
      }
    }
  }
  ASSERT_TRUE(joints);
  const Bytes& raw = js.buffers[1];
  for (uint32_t v = 0; v < 10; ++v) {
    for (uint32_t c = 0; c < 4; ++c) {
      uint16_t expected;
      // The file has four 16-bit indices at the start of each 16-byte step, the loaded stream four
      // packed 32-bit ones. Vertex 2, component 1 is byte 2 * 16 + 2 = 34 here and byte (2 * 4 +
      // 1) * 4 = 36 there.
      std::memcpy(&expected, raw.data() + v * 16 + c * 2, 2);
      uint32_t got;
      std::memcpy(&got, joints + (v * 4 + c) * 4, 4);
      EXPECT_EQ(got, expected) << v << "," << c;
    }
    float w[4];
    ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_BLENDWEIGHT, 0, v, w, 4));
    for (uint32_t c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(w[c], js.Float(3, v, c));
  }
  ASSERT_EQ(l.animations.size(), 1u);
  EXPECT_EQ(l.animations[0]->transformTracks[0]->GetKeyFrames().size(), 12u);
  EXPECT_FLOAT_EQ(l.animations[0]->clips[0].end, 5.5f);
}

// Checks the counts only: an accessor with sparse storage must not cost the model its primitive.
TEST(GltfSamples, SimpleSparseAccessorLoadsItsBaseData) {
  Loaded l = LoadSample("SimpleSparseAccessor.gltf");
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 14u);
  EXPECT_EQ(mesh->GetIndicesResource()->indexCount, 36u);
}

TEST(GltfSamples, RiggedSimple) {
  Loaded l = LoadSample("RiggedSimple.gltf");
  auto& byName = l.loader->GetNodesByName();
  // count() looks a name up without adding it, unlike operator[], which would insert a null node
  // and so must not be the test for presence.
  for (const char* name : {"Z_UP", "Armature", "Cylinder", "Bone", "Bone.001"}) {
    EXPECT_TRUE(byName.count(name)) << name;
  }
  auto zup = l.root->GetChild(0);
  ASSERT_TRUE(zup);
  EXPECT_EQ(zup->GetName(), "Z_UP");
  auto armature = zup->GetChild(0);
  ASSERT_TRUE(armature);
  ASSERT_EQ(armature->GetChildCount(), 2u);
  EXPECT_EQ(armature->GetChild(0)->GetName(), "Bone");
  EXPECT_EQ(armature->GetChild(1)->GetName(), "Cylinder");
  EXPECT_EQ(armature->GetChild(0)->GetChild(0)->GetName(), "Bone.001");
  auto skinned = std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["Cylinder"]);
  ASSERT_TRUE(skinned);
  ASSERT_EQ(skinned->GetJoints().size(), 2u);
  EXPECT_EQ(skinned->GetJoints()[0]->GetName(), "Bone");
  EXPECT_EQ(skinned->GetJoints()[1]->GetName(), "Bone.001");
  // The skin refers to its skeleton root weakly, so lock() is needed to compare it with the node.
  EXPECT_EQ(skinned->skeletonRoot.lock(), byName["Bone"]);
  auto mesh = skinned->GetMesh(0);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 160u);
  EXPECT_EQ(mesh->GetIndicesResource()->indexCount, 564u);
  EXPECT_NEAR(mesh->GetSourceMaterial()->baseColorFactor[1], 0.64f, kTol);
  ASSERT_EQ(l.animations.size(), 1u);
  auto& a = *l.animations[0];
  ASSERT_EQ(a.transformTracks.size(), 3u);
  for (const auto& t : a.transformTracks) EXPECT_EQ(t->GetKeyFrames().size(), 50u);
  // The clip begins at the first key and not at 0, so no dead time precedes the motion.
  EXPECT_NEAR(a.clips[0].start, 0.04166661947965622f, kTol);
  EXPECT_NEAR(a.clips[0].end, 2.083333015441895f, kTol);
  // Translation keys are also kept relative to the rest translation.
  auto k = std::static_pointer_cast<TransformKeyFrame>(a.transformTracks[0]->GetKeyFrames()[0]);
  const Vec3 rest = byName["Bone.001"]->GetLocalTransform().translation;
  EXPECT_NEAR(k->relativeTranslation.z, k->translation.z - rest.z, kTol);
}

TEST(GltfSamples, TextureCoordinateTest) {
  Loaded l = LoadSample("TextureCoordinateTest.gltf");
  EXPECT_EQ(l.root->GetChildCount(), 5u);
  auto& byName = l.loader->GetNodesByName();
  for (const char* name : {"BackPlane", "BottomLeftObj", "BottomRightObj", "TopLeftObj", "TopRightObj"}) {
    EXPECT_TRUE(byName.count(name)) << name;
  }
  // The image of the last textured mesh seen, with which the next one is compared; it is null
  // until the first.
  std::shared_ptr<BitmapBuffer> shared;
  for (uint32_t meshIndex = 0; meshIndex < 5; ++meshIndex) {
    auto mesh = test::PrimitiveOf(l, meshIndex);
    ASSERT_TRUE(mesh);
    auto idx = mesh->GetIndicesResource();
    ASSERT_TRUE(idx);
    // Byte indices arrive widened to 16 bits.
    EXPECT_EQ(idx->indexType, INDEX_TYPE_UINT16);
    EXPECT_EQ(idx->indexCount, 6u);
    EXPECT_EQ(idx->byteSize, 12u);
    auto m = mesh->GetSourceMaterial();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->doubleSided, 1);
    // Mesh 3 is the back plane, whose material has no texture. It is skipped so that it does not
    // replace `shared` with null.
    if (meshIndex == 3) {
      EXPECT_EQ(m->name, "BackPlaneMat");
      EXPECT_FALSE(m->images[MaterialResource::kBaseColor]);
      continue;
    }
    ASSERT_TRUE(m->images[MaterialResource::kBaseColor]);
    EXPECT_EQ(m->images[MaterialResource::kBaseColor]->width, 512u);
    if (shared) {
      EXPECT_EQ(shared, m->images[MaterialResource::kBaseColor]);  // decoded once
    }
    shared = m->images[MaterialResource::kBaseColor];
  }
  const uint16_t* indices = static_cast<const uint16_t*>(test::PrimitiveOf(l, 0)->GetIndicesResource()->data);
  // Shows that the bytes were widened one by one: two source bytes such as 1 and 2 copied as they
  // are would read as one index 513.
  EXPECT_LE(indices[0], 3);
}

// GLB from a sample (see GlbFromGltf).
Bytes ToGlb(const std::string& name) { return test::GlbFromGltf(test::ReadBytes(test::SamplePath(name))); }

// The parameter is the sample's file name.
class GltfSampleContainers : public ::testing::TestWithParam<const char*> {};

TEST_P(GltfSampleContainers, GlbAndZlibWrappedLoadTheSame) {
  const std::string name = GetParam();
  Loaded plain = test::LoadFile(test::SamplePath(name));
  ASSERT_EQ(plain.result, 0u);
  // The description of the plain file is the reference; comparing text covers the whole result at
  // once and prints a readable difference.
  const std::string expected = test::Describe(plain);

  test::TempDir dir;
  const Bytes glb = ToGlb(name);
  test::WriteBytes(dir.File("model.glb"), glb);
  test::WriteBytes(dir.File("model.glb.z"), test::Wrap(glb));
  test::WriteBytes(dir.File("model.gltf.z"), test::Wrap(test::ReadBytes(test::SamplePath(name))));
  for (const char* file : {"model.glb", "model.glb.z", "model.gltf.z"}) {
    SCOPED_TRACE(file);
    Loaded other = test::LoadFile(dir.File(file));
    EXPECT_EQ(test::Describe(other), expected);
  }
  Loaded glbLoaded = test::LoadFile(dir.File("model.glb"));
  ASSERT_TRUE(glbLoaded.loader->GetGLBHeader());
  // 28 is the 12-byte GLB header plus two 8-byte chunk headers. In a file of 1000 bytes with a
  // JSON chunk of 300 the binary chunk has 1000 - 28 - 300 = 672.
  EXPECT_EQ(glbLoaded.loader->GetGLBHeader()->chunk1Length,
            glb.size() - 28 - glbLoaded.loader->GetGLBHeader()->chunk0Length);
}

INSTANTIATE_TEST_SUITE_P(AllSamples, GltfSampleContainers,
                         ::testing::Values("Triangle.gltf", "TriangleWithoutIndices.gltf", "AnimatedTriangle.gltf",
                                           "Box.gltf", "BoxTextured.gltf", "BoxVertexColors.gltf", "BoxAnimated.gltf",
                                           "Cameras.gltf", "SimpleMeshes.gltf", "SimpleMorph.gltf", "SimpleSkin.gltf",
                                           "SimpleSparseAccessor.gltf", "RiggedSimple.gltf",
                                           "TextureCoordinateTest.gltf"),
                         [](const auto& test) {
                           // gtest allows only letters, digits and underscores in a parameter's
                           // name, so "Box.gltf" is cut at the dot to "Box".
                           std::string n = test.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace brx
