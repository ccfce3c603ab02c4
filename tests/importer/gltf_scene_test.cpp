// Scene tree, meshes, morph targets and skins built from small models.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>

#include <meshoptimizer.h>

#include "tests/importer/importer_test_util.h"

namespace brx {
namespace {

using test::Loaded;
using test::ModelBuilder;

// Text of one primitive. `attributes` is the inside of the attributes object; `extra` follows it
// and has to bring its own leading comma, as in ",\"mode\":5", or the JSON does not parse.
std::string Prim(const std::string& attributes, const std::string& extra = "") {
  return "{\"attributes\":{" + attributes + "}" + extra + "}";
}

TEST(GltfPrimitive, InterleavedViewIsOneStreamSeparateViewsAreSeveral) {
  test::TempDir dir;
  ModelBuilder b;
  std::vector<float> interleaved;
  // Each value tells where it belongs: vertex 2, float 3 is 2 * 10 + 3 = 23.
  for (int v = 0; v < 3; ++v) {
    for (int k = 0; k < 8; ++k) interleaved.push_back(static_cast<float>(v * 10 + k));
  }
  // The stride of 32 bytes is 8 floats: position, normal and texture coordinate of one vertex.
  const uint32_t view = b.View(b.AddBytes(interleaved), interleaved.size() * 4, 32);
  const uint32_t pos = b.Accessor(view, gltf::kFloat, 3, "VEC3", ",\"min\":[0,1,2],\"max\":[20,21,22]");
  // Offset 12 skips the three position floats and offset 24 below skips the normal as well. Both
  // are smaller than the stride, which is what makes the view interleaved.
  const uint32_t nrm = b.Accessor(view, gltf::kFloat, 3, "VEC3", ",\"byteOffset\":12");
  const uint32_t uv = b.Accessor(view, gltf::kFloat, 3, "VEC2", ",\"byteOffset\":24");
  // The same three attributes again, but added as separate arrays for the second primitive.
  const uint32_t p2 = b.Positions(3);
  const uint32_t n2 = b.Floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  const uint32_t t2 = b.Floats({0, 0, 1, 0, 0, 1}, "VEC2", 2);
  auto attrs = [](uint32_t p, uint32_t n, uint32_t t) {
    return "\"POSITION\":" + std::to_string(p) + ",\"NORMAL\":" + std::to_string(n) +
           ",\"TEXCOORD_0\":" + std::to_string(t);
  };
  Loaded l = test::LoadText(dir, b.Json(test::OneMesh(Prim(attrs(pos, nrm, uv)) + "," + Prim(attrs(p2, n2, t2)))));
  ASSERT_EQ(l.result, 0u);
  auto one = test::PrimitiveOf(l, 0, 0);
  ASSERT_TRUE(one);
  auto& r1 = one->GetVertexAttributeResource();
  // One stream with three attributes, each with its offset inside the vertex, so the 32-byte
  // vertices need not be split up.
  ASSERT_EQ(r1.streams.size(), 1u);
  EXPECT_EQ(r1.streams[0].stride, 32u);
  ASSERT_EQ(r1.streams[0].attributes.size(), 3u);
  EXPECT_EQ(r1.streams[0].attributes[0].semantic, VERTEX_SEMANTIC_POSITION);
  EXPECT_EQ(r1.streams[0].attributes[1].offset, 12u);
  EXPECT_EQ(r1.streams[0].attributes[2].offset, 24u);
  EXPECT_EQ(r1.streams[0].attributes[2].format, VERTEX_FORMAT_FLOAT2);
  EXPECT_EQ(test::ResourceVertexCount(*one), 3u);
  float n[3];
  ASSERT_TRUE(test::FetchFloats(*one, VERTEX_SEMANTIC_NORMAL, 0, 2, n, 3));
  // Float 3 of vertex 2, the first one of its normal.
  EXPECT_FLOAT_EQ(n[0], 23.0f);
  EXPECT_FLOAT_EQ(one->GetBoundingBox().max.z, 22.0f);

  auto three = test::PrimitiveOf(l, 0, 1);
  ASSERT_TRUE(three);
  auto& r3 = three->GetVertexAttributeResource();
  // Arrays that do not interleave get a stream each, with the element size as stride: 12, 12 and 8
  // bytes.
  ASSERT_EQ(r3.streams.size(), 3u);
  EXPECT_EQ(r3.streams[0].stride, 12u);
  EXPECT_EQ(r3.streams[1].stride, 12u);
  EXPECT_EQ(r3.streams[2].stride, 8u);
  EXPECT_EQ(r3.streams[2].attributes[0].semantic, VERTEX_SEMANTIC_TEXCOORD);
}

TEST(GltfPrimitive, PackedViewWithArraysOfDifferentSizes) {
  // POSITION then TEXCOORD_0 one after the other in a view without stride:
  // each keeps its own element size as stride.
  test::TempDir dir;
  ModelBuilder b;
  std::vector<float> data = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0.5f, 0.25f, 1, 0, 0, 1};
  const uint32_t view = b.View(b.AddBytes(data), data.size() * 4);
  const uint32_t pos = b.Accessor(view, gltf::kFloat, 3, "VEC3");
  // 36 bytes are the three positions of 12 bytes that come first.
  const uint32_t uv = b.Accessor(view, gltf::kFloat, 3, "VEC2", ",\"byteOffset\":36");
  Loaded l = test::LoadText(
      dir,
      b.Json(test::OneMesh(Prim("\"POSITION\":" + std::to_string(pos) + ",\"TEXCOORD_0\":" + std::to_string(uv)))));
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(test::ResourceVertexCount(*mesh), 3u);
  float t[2];
  ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_TEXCOORD, 0, 0, t, 2));
  EXPECT_FLOAT_EQ(t[0], 0.5f);
  EXPECT_FLOAT_EQ(t[1], 0.25f);
  // Vertex 2 is where the stride matters: with 8 bytes its second coordinate is float 9 + 2 * 2 +
  // 1 = 14, the last one. With the 12 bytes of the positions the read would leave the array.
  ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_TEXCOORD, 0, 2, t, 2));
  EXPECT_FLOAT_EQ(t[1], 1.0f);
}

TEST(GltfPrimitive, FormatsModesAndJointBinding) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(100);
  std::vector<uint8_t> joints(400);
  // Small values with a known pattern, so that joint 1 of vertex 0 is 1; element 5 below is
  // component 1 of vertex 1.
  for (size_t i = 0; i < joints.size(); ++i) joints[i] = static_cast<uint8_t>(i % 3);
  joints[5] = 250;  // past the 600-joint palette? no: 250 is a valid joint index
  const uint32_t j8 = b.Add(joints, gltf::kUnsignedByte, 100, "VEC4");
  const uint32_t w8 = b.Add(std::vector<uint8_t>(400, 64), gltf::kUnsignedByte, 100, "VEC4");
  // The second weight set has another integer type than the first, so the two can be told apart by
  // their formats further down.
  const uint32_t w16 = b.Add(std::vector<uint16_t>(400, 1000), gltf::kUnsignedShort, 100, "VEC4");
  const uint32_t uv16 = b.Add(std::vector<uint16_t>(200, 7), gltf::kUnsignedShort, 100, "VEC2");
  const uint32_t color8 = b.Add(std::vector<uint8_t>(300, 255), gltf::kUnsignedByte, 100, "VEC3");
  const uint32_t pos16 = b.Add(std::vector<uint16_t>(300, 1), gltf::kUnsignedShort, 100, "VEC3");
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  // Five primitives: a triangle list with two weight sets, a line loop (mode 2), a triangle fan
  // (mode 6), points (mode 0) with integer attributes and a triangle strip (mode 5). No primitive
  // here has indices.
  const std::string prims = Prim(P + ",\"JOINTS_0\":" + std::to_string(j8) + ",\"WEIGHTS_0\":" + std::to_string(w8) +
                                 ",\"WEIGHTS_1\":" + std::to_string(w16)) +
                            "," + Prim(P + ",\"WEIGHTS_0\":" + std::to_string(w8), ",\"mode\":2") + "," +
                            Prim(P, ",\"mode\":6") + "," +
                            Prim("\"POSITION\":" + std::to_string(pos16) + ",\"TEXCOORD_1\":" + std::to_string(uv16) +
                                     ",\"COLOR_0\":" + std::to_string(color8),
                                 ",\"mode\":0") +
                            "," + Prim(P, ",\"mode\":5");
  // The same primitives go into two meshes, one on a node with a skin and one on a node without.
  // Node 2 is the skin's joint and is not listed in the scene.
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1]}],\"nodes\":[{\"mesh\":0,\"skin\":0},{\"mesh\":1},{}],"
      "\"skins\":[{\"joints\":[2]}],\"meshes\":[{\"primitives\":[" +
      prims + "]},{\"primitives\":[" + prims + "]}]";
  Loaded l = test::LoadText(dir, b.Json(body));
  ASSERT_EQ(l.result, 0u);
  auto skinned = test::MeshOf(l, 0);
  ASSERT_TRUE(std::dynamic_pointer_cast<SkeletalMeshComponent>(skinned));
  ASSERT_EQ(skinned->GetMeshCount(), 5u);
  auto m0 = skinned->GetMesh(0);
  // Two weight sets of four influences. The next primitive has one set and gives 4, the one after
  // it has none and gives 0.
  EXPECT_EQ(m0->GetJointBindingSize(), 8u);
  EXPECT_EQ(skinned->GetMesh(1)->GetJointBindingSize(), 4u);
  EXPECT_EQ(skinned->GetMesh(2)->GetJointBindingSize(), 0u);
  // Loops and fans are drawn as strips and lists of their own indices.
  EXPECT_EQ(skinned->GetMesh(1)->GetTopology(), PRIMITIVE_TOPOLOGY_LINE_STRIP);
  EXPECT_EQ(skinned->GetMesh(2)->GetTopology(), PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  EXPECT_EQ(skinned->GetMesh(3)->GetTopology(), PRIMITIVE_TOPOLOGY_POINT_LIST);
  EXPECT_EQ(skinned->GetMesh(4)->GetTopology(), PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);

  // Formats by semantic, in the order in which the streams list them, so that a second set of the
  // same semantic shows as a second entry.
  std::map<uint8_t, std::vector<uint32_t>> formats;
  auto& r0 = m0->GetVertexAttributeResource();
  for (size_t s = 0; s < r0.streams.size(); ++s) {
    for (const auto& a : r0.streams[s].attributes) {
      formats[a.semantic].push_back(a.format);
      if (a.semantic == VERTEX_SEMANTIC_BLENDINDEX) {
        EXPECT_EQ(r0.streams[s].stride, 16u);
        // 100 vertices * 16 bytes, as the byte indices are widened to 32 bits.
        EXPECT_EQ(r0.buffers[s]->size, 1600u);
        // Eight indices cover vertices 0 and 1, so j[5] is the 250 set above and proves that a
        // large byte value stays unsigned.
        uint32_t j[8];
        std::memcpy(j, r0.buffers[s]->data, sizeof(j));
        EXPECT_EQ(j[1], 1u);
        EXPECT_EQ(j[5], 250u);
      }
    }
  }
  // One entry, as the file has a single joint set although it has two weight sets.
  EXPECT_EQ(formats[VERTEX_SEMANTIC_BLENDINDEX], (std::vector<uint32_t>{VERTEX_FORMAT_UINT4}));
  // Integer weights are normalised.
  EXPECT_EQ(formats[VERTEX_SEMANTIC_BLENDWEIGHT],
            (std::vector<uint32_t>{VERTEX_FORMAT_UCHAR4_NORM, VERTEX_FORMAT_USHORT4_NORM}));
  std::map<uint8_t, uint32_t> f3;
  for (const auto& s : skinned->GetMesh(3)->GetVertexAttributeResource().streams) {
    // TEXCOORD_0 is the zero set the loader supplies; the file has set 1.
    for (const auto& a : s.attributes) {
      // Set 0 is skipped because its format would otherwise land in the same map entry as that of
      // set 1.
      if (a.semantic != VERTEX_SEMANTIC_TEXCOORD || a.semanticIndex == 1) f3[a.semantic] = a.format;
    }
  }
  EXPECT_EQ(f3[VERTEX_SEMANTIC_TEXCOORD], VERTEX_FORMAT_USHORT2_NORM);
  EXPECT_EQ(f3[VERTEX_SEMANTIC_COLOR], VERTEX_FORMAT_UCHAR3_NORM);
  EXPECT_EQ(f3[VERTEX_SEMANTIC_POSITION], VERTEX_FORMAT_USHORT3);  // not a normalised semantic

  // The same primitives on a node without skin: drawn unskinned.
  auto plain = test::MeshOf(l, 1);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(std::dynamic_pointer_cast<SkeletalMeshComponent>(plain));
  // Joints and weights in the data do not make a primitive skinned; without a skin on the node the
  // binding size stays 0.
  EXPECT_EQ(plain->GetMesh(0)->GetJointBindingSize(), 0u);
}

TEST(GltfPrimitive, JointIndicesPastThePaletteAreCleared) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(2);
  // Values around the limit of 600 joints: 600 is the first one past the palette and 599 the last
  // one inside it.
  const uint32_t j16 = b.Add(std::vector<uint16_t>{1, 600, 65535, 2, 599, 0, 0, 0}, gltf::kUnsignedShort, 2, "VEC4");
  Loaded l = test::LoadText(
      dir, b.Json("\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0,\"skin\":0},{}],"
                  "\"skins\":[{\"joints\":[1]}],\"meshes\":[{\"primitives\":[" +
                  Prim("\"POSITION\":" + std::to_string(pos) + ",\"JOINTS_0\":" + std::to_string(j16)) + "]}]"));
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  const auto& res = mesh->GetVertexAttributeResource();
  // POSITION, JOINTS_0, then the supplied NORMAL and TEXCOORD_0.
  ASSERT_EQ(res.streams.size(), 4u);
  uint32_t j[8];
  // Buffer 1 belongs to the joint stream, which follows POSITION.
  std::memcpy(j, res.buffers[1]->data, sizeof(j));
  EXPECT_EQ(j[0], 1u);
  // Both 600 and 65535 turn into joint 0, while their neighbours 1 and 2 and the 599 of the next
  // vertex are kept. Every index left in the stream is then below 600.
  EXPECT_EQ(j[1], 0u);
  EXPECT_EQ(j[2], 0u);
  EXPECT_EQ(j[3], 2u);
  EXPECT_EQ(j[4], 599u);
}

TEST(GltfPrimitive, Indices) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(4);
  // Eight bytes are stored but the accessor counts six, so the last two are not indices.
  const uint32_t u8 = b.Add(std::vector<uint8_t>{0, 1, 2, 3, 2, 1, 0, 0}, gltf::kUnsignedByte, 6, "SCALAR");
  const uint32_t u32 = b.Add(std::vector<uint32_t>{3, 2, 1}, gltf::kUnsignedInt, 3, "SCALAR");
  // With 4 vertices the valid indices are 0 to 3, so the 4 here points just past the end.
  const uint32_t bad = b.Add(std::vector<uint16_t>{0, 1, 4, 0}, gltf::kUnsignedShort, 3, "SCALAR");
  const uint32_t f = b.Add(std::vector<float>{0, 1, 2}, gltf::kFloat, 3, "SCALAR");
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  // Lets the five primitives share their positions and differ only in the index accessor; 99 is a
  // number no accessor has.
  auto with = [&](uint32_t i) { return Prim(P, ",\"indices\":" + std::to_string(i)); };
  Loaded l = test::LoadText(
      dir, b.Json(test::OneMesh(with(u8) + "," + with(u32) + "," + with(bad) + "," + with(f) + "," + with(99))));
  ASSERT_EQ(l.result, 0u);
  auto component = test::MeshOf(l, 0);
  // The primitive whose index names vertex 4 of 4 is left out.
  ASSERT_EQ(component->GetMeshCount(), 4u);
  auto i8 = component->GetMesh(0)->GetIndicesResource();
  ASSERT_TRUE(i8);
  EXPECT_EQ(i8->indexType, INDEX_TYPE_UINT16);
  // 6 indices * 2 bytes, from one byte each in the file.
  EXPECT_EQ(i8->byteSize, 12u);
  const uint16_t* wide = static_cast<const uint16_t*>(i8->data);
  EXPECT_EQ(wide[3], 3u);
  EXPECT_EQ(wide[5], 1u);
  auto i32 = component->GetMesh(1)->GetIndicesResource();
  ASSERT_TRUE(i32);
  EXPECT_EQ(i32->indexType, INDEX_TYPE_UINT32);
  EXPECT_EQ(i32->indexCount, 3u);
  // Indices that cannot be read do not drop the primitive; it stays and is drawn from its vertices
  // in order.
  EXPECT_FALSE(component->GetMesh(2)->GetIndicesResource());  // float indices
  EXPECT_FALSE(component->GetMesh(3)->GetIndicesResource());  // no such accessor
}

// A LINE_LOOP becomes a line strip back to its first vertex, a
// TRIANGLE_FAN a list of (first, i, i + 1), from the indices when there are
// any (of any width) and from the vertices in order otherwise. Too few
// vertices to draw anything leave the primitive out.
TEST(GltfPrimitive, LoopsAndFansBecomeStripsAndLists) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(5);
  const uint32_t u8 = b.Add(std::vector<uint8_t>{4, 2, 0, 3, 0, 0, 0, 0}, gltf::kUnsignedByte, 4, "SCALAR");
  const uint32_t u32 = b.Add(std::vector<uint32_t>{1, 3, 4}, gltf::kUnsignedInt, 3, "SCALAR");
  const uint32_t two = b.Add(std::vector<uint16_t>{1, 2}, gltf::kUnsignedShort, 2, "SCALAR");
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  // A negative `indices` stands for no index member at all. The type is int64_t so that -1 and any
  // 32-bit accessor number both fit.
  auto prim = [&](int mode, int64_t indices) {
    return Prim(P, ",\"mode\":" + std::to_string(mode) +
                       (indices >= 0 ? ",\"indices\":" + std::to_string(indices) : std::string()));
  };
  // One primitive of the file with the topology, index width and indices expected after loading.
  struct Case {
    int mode;
    int64_t indices;
    uint8_t topology;
    uint8_t indexType;
    std::vector<uint32_t> expected;
  };
  // A loop repeats its first index at the end: 4, 2, 0, 3 becomes 4, 2, 0, 3, 4. A fan of the same
  // indices becomes (4, 2, 0) and (4, 0, 3). Indices made from the vertices are 16 bits wide here,
  // while those of the file keep 32 bits if they had them and get 16 otherwise.
  const std::vector<Case> cases = {
      {2, -1, PRIMITIVE_TOPOLOGY_LINE_STRIP, INDEX_TYPE_UINT16, {0, 1, 2, 3, 4, 0}},
      {2, u8, PRIMITIVE_TOPOLOGY_LINE_STRIP, INDEX_TYPE_UINT16, {4, 2, 0, 3, 4}},
      {2, u32, PRIMITIVE_TOPOLOGY_LINE_STRIP, INDEX_TYPE_UINT32, {1, 3, 4, 1}},
      {2, two, PRIMITIVE_TOPOLOGY_LINE_STRIP, INDEX_TYPE_UINT16, {1, 2, 1}},
      {6, -1, PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, INDEX_TYPE_UINT16, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {6, u8, PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, INDEX_TYPE_UINT16, {4, 2, 0, 4, 0, 3}},
      {6, u32, PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, INDEX_TYPE_UINT32, {1, 3, 4}},
  };
  std::string prims;
  // Each case leaves a comma behind it, which the primitive added after the loop needs.
  for (const Case& c : cases) prims += prim(c.mode, c.indices) + ",";
  prims += prim(6, two);  // two vertices make no triangle: left out
  Loaded l = test::LoadText(dir, b.Json(test::OneMesh(prims)));
  ASSERT_EQ(l.result, 0u);
  auto component = test::MeshOf(l, 0);
  // One fewer than in the file. As the dropped fan is the last, mesh i is still case i in the loop
  // below.
  ASSERT_EQ(component->GetMeshCount(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto mesh = component->GetMesh(static_cast<uint32_t>(i));
    EXPECT_EQ(mesh->GetTopology(), cases[i].topology);
    auto indices = mesh->GetIndicesResource();
    ASSERT_TRUE(indices);
    ASSERT_EQ(indices->indexType, cases[i].indexType);
    ASSERT_EQ(indices->indexCount, cases[i].expected.size());
    // Bytes per index, used for the size check and for stepping through the data.
    const uint32_t width = cases[i].indexType == INDEX_TYPE_UINT32 ? 4 : 2;
    ASSERT_EQ(indices->byteSize, width * indices->indexCount);
    std::vector<uint32_t> got(indices->indexCount);
    for (uint32_t k = 0; k < indices->indexCount; ++k) {
      // Zeroed first because a 16-bit copy fills only two of the four bytes; the low ones on a
      // little-endian machine.
      uint32_t v = 0;
      std::memcpy(&v, static_cast<const uint8_t*>(indices->data) + k * width, width);
      got[k] = v;
    }
    EXPECT_EQ(got, cases[i].expected);
  }
}

TEST(GltfMorph, StreamLayoutNamesAndWeights) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  // The declared minimum of -1 is not in the data, whose smallest x is 1, so the box check below
  // shows that the declared range is what counts.
  const uint32_t t0 = b.Floats({1, 2, 3, 4, 5, 6, 7, 8, 9}, "VEC3", 3, ",\"min\":[-1,0,0],\"max\":[7,8,9]");
  // Named, while the first target is not: mesh 0 expects no names from such a pair, and mesh 1
  // expects those of its extras.
  const uint32_t t1 = b.Floats({-1, -2, -3, -4, -5, -6, -7, -8, -9}, "VEC3", 3, ",\"name\":\"second\"");
  const uint32_t named = b.Floats({0, 0, 0, 0, 0, 0, 0, 0, 0}, "VEC3", 3, ",\"name\":\"fromAccessor\"");
  // Six floats are two vertices, one fewer than the primitive has.
  const uint32_t shortTarget = b.Floats({0, 0, 0, 0, 0, 0}, "VEC3", 3);
  // Text of a targets member with its leading comma, fit to be the `extra` of Prim.
  auto targets = [](std::vector<uint32_t> ts) {
    std::string s = ",\"targets\":[";
    for (size_t i = 0; i < ts.size(); ++i)
      s += (i ? "," : "") + std::string("{\"POSITION\":") + std::to_string(ts[i]) + "}";
    return s + "]";
  };
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,3,4]}],\"nodes\":[{\"mesh\":0},{\"mesh\":1},{\"mesh\":2},{\"mesh\":3},"
      "{\"mesh\":4}],\"meshes\":["
      // 0: two targets, no weights, no names.
      "{\"primitives\":[" +
      Prim(P, targets({t0, t1})) +
      "]},"
      // 1: names without weights are kept.
      "{\"extras\":{\"targetNames\":[\"a\",\"b\"]},\"primitives\":[" +
      Prim(P, targets({t0, t1})) +
      "]},"
      // 2: three names for two targets: ignored, the mesh stays.
      "{\"weights\":[0.5,0.25],\"extras\":{\"targetNames\":[\"a\",\"b\",\"c\"]},\"primitives\":[" +
      Prim(P, targets({t0, t1})) +
      "]},"
      // 3: accessor names win over extras.
      "{\"extras\":{\"targetNames\":[\"x\"]},\"primitives\":[" +
      Prim(P, targets({named})) +
      "]},"
      // 4: a target with fewer vertices than the primitive: no morph data.
      "{\"weights\":[1],\"primitives\":[" +
      Prim(P, targets({shortTarget})) + "]}]";
  Loaded l = test::LoadText(dir, b.Json(body));
  ASSERT_EQ(l.result, 0u);

  auto m0 = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(m0);
  auto& r0 = m0->GetMorphTargetResource();
  // 3 vertices * 2 targets * 16 bytes.
  EXPECT_EQ(r0.streamByteSize, 96u);
  // Without weights in the mesh there is one zero per target, so the number of weights still gives
  // the number of targets.
  EXPECT_EQ(r0.weights, (std::vector<float>{0, 0}));
  EXPECT_TRUE(r0.targetNames.empty());
  const float* s = static_cast<const float*>(r0.streamData);
  // (v * T + t) * 4 + c
  EXPECT_FLOAT_EQ(s[(1 * 2 + 0) * 4 + 1], 5.0f);
  EXPECT_FLOAT_EQ(s[(2 * 2 + 1) * 4 + 2], -9.0f);
  // The 3 * 2 displacements each end in a zero fourth float.
  for (int g = 0; g < 6; ++g) EXPECT_EQ(s[g * 4 + 3], 0.0f);
  EXPECT_FLOAT_EQ(m0->GetBoundingBox().min.x, -1.0f);  // 0 + (-1)
  EXPECT_FLOAT_EQ(m0->GetBoundingBox().max.x, 9.0f);   // 2 + 7

  auto& r1 = test::PrimitiveOf(l, 1)->GetMorphTargetResource();
  EXPECT_EQ(r1.targetNames, (std::vector<std::string>{"a", "b"}));
  auto& r2 = test::PrimitiveOf(l, 2)->GetMorphTargetResource();
  // Three names cannot be matched to two targets, so none is kept, while the weights, whose number
  // fits, are used.
  EXPECT_TRUE(r2.targetNames.empty());
  EXPECT_EQ(r2.weights, (std::vector<float>{0.5f, 0.25f}));
  auto& r3 = test::PrimitiveOf(l, 3)->GetMorphTargetResource();
  EXPECT_EQ(r3.targetNames, (std::vector<std::string>{"fromAccessor"}));
  auto m4 = test::PrimitiveOf(l, 4);
  ASSERT_TRUE(m4);
  // The primitive itself survives and is drawn without morphing. A short target would otherwise be
  // read past its end for vertex 2.
  EXPECT_EQ(m4->GetMorphTargetResource().streamData, nullptr);
  EXPECT_FALSE(m4->HasMorphTargets());
}

// A node's own "weights" are the morph weights of its instance of the
// mesh; instances without them take the mesh's.
TEST(GltfMorph, NodeWeightsOverrideTheMeshWeights) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  const uint32_t t0 = b.Floats({1, 2, 3, 4, 5, 6, 7, 8, 9}, "VEC3", 3);
  const uint32_t t1 = b.Floats({-1, -2, -3, -4, -5, -6, -7, -8, -9}, "VEC3", 3);
  // Mesh 0 uses this text twice, so the test also sees that a node's weights reach each primitive
  // of its mesh.
  const std::string prim =
      Prim("\"POSITION\":" + std::to_string(pos),
           ",\"targets\":[{\"POSITION\":" + std::to_string(t0) + "},{\"POSITION\":" + std::to_string(t1) + "}]");
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,3,4]}],\"nodes\":["
      "{\"mesh\":0,\"weights\":[0.75,0.125]},"
      "{\"mesh\":0},"
      "{\"mesh\":0,\"weights\":[0.75,0.125],\"translation\":[1,0,0]},"
      "{\"mesh\":0,\"weights\":[1,\"x\"]},"  // not numbers: the mesh's
      "{\"mesh\":1,\"weights\":[0.5,0.5]}],"
      "\"meshes\":[{\"weights\":[0.25,0.5],\"primitives\":[" +
      prim + "," + prim + "]},{\"primitives\":[" + prim + "]}]";
  Loaded l = test::LoadText(dir, b.Json(body));
  ASSERT_EQ(l.result, 0u);
  auto& nodes = l.loader->GetNodeCache();
  ASSERT_EQ(nodes.size(), 5u);
  // Expected weights by node: nodes 0 and 2 bring the same ones, nodes 1 and 3 fall back to mesh
  // 0, and node 4 has its own for a mesh that declares none.
  const std::vector<float> expected[] = {{0.75f, 0.125f}, {0.25f, 0.5f}, {0.75f, 0.125f}, {0.25f, 0.5f}, {0.5f, 0.5f}};
  for (uint32_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    auto component = std::dynamic_pointer_cast<MeshComponent>(nodes[n]);
    ASSERT_TRUE(component);
    ASSERT_EQ(component->GetMeshCount(), n == 4 ? 1u : 2u);
    for (uint32_t p = 0; p < component->GetMeshCount(); ++p) {
      // Reads the weights the primitive draws with, not those kept in its MorphTargetResource.
      EXPECT_EQ(component->GetMesh(p)->GetMorphTargetBuffer().weights, expected[n]) << "primitive " << p;
    }
  }
  // Instances with the same weights share their primitives.
  auto first = std::dynamic_pointer_cast<MeshComponent>(nodes[0]);
  auto third = std::dynamic_pointer_cast<MeshComponent>(nodes[2]);
  EXPECT_EQ(first->GetMesh(0), third->GetMesh(0));
  // Node 1 has other weights, and as these live in the primitive it cannot share with node 0.
  EXPECT_NE(first->GetMesh(0), std::dynamic_pointer_cast<MeshComponent>(nodes[1])->GetMesh(0));
}

// A "weights" channel moves the morph weights of its own node's instance
// only: other nodes of the same mesh keep theirs.
TEST(GltfMorph, AnimatedWeightsMoveOnlyTheirNodesInstance) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  const uint32_t t0 = b.Floats({1, 2, 3, 4, 5, 6, 7, 8, 9}, "VEC3", 3);
  // Two keys: weight 0 at time 0 and weight 1 at time 1. The mesh's own weight is 0.25, a value
  // that the middle of the animation does not give.
  const uint32_t times = b.Floats({0, 1}, "SCALAR", 1);
  const uint32_t values = b.Floats({0, 1}, "SCALAR", 1);
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2]}],\"nodes\":[{\"mesh\":0},{\"mesh\":0,\"translation\":[0,1,0]},"
      "{\"mesh\":0,\"translation\":[0,2,0]}],"
      "\"meshes\":[{\"weights\":[0.25],\"primitives\":[" +
      Prim("\"POSITION\":" + std::to_string(pos), ",\"targets\":[{\"POSITION\":" + std::to_string(t0) + "}]") +
      "]}],\"animations\":[{\"samplers\":[{\"input\":" + std::to_string(times) +
      ",\"output\":" + std::to_string(values) +
      "}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":1,\"path\":\"weights\"}}]}]";
  Loaded l = test::LoadText(dir, b.Json(body));
  ASSERT_EQ(l.result, 0u);
  ASSERT_EQ(l.animations.size(), 1u);
  ASSERT_EQ(l.animations[0]->morphTracks.size(), 1u);
  // The sampler names no interpolation, which in glTF means linear, so time 0.5 gives weight 0.5.
  // Overwrite mode puts it in place of the 0.25.
  ASSERT_EQ(l.animations[0]->morphTracks[0]->ApplyWithMode(BRX_MORPH_BLEND_OVERWRITE, 0.5f), 0u);
  auto& nodes = l.loader->GetNodeCache();
  // Only node 1, the target of the channel, has moved.
  const float expected[] = {0.25f, 0.5f, 0.25f};
  for (uint32_t n = 0; n < 3; ++n) {
    auto component = std::dynamic_pointer_cast<MeshComponent>(nodes[n]);
    ASSERT_TRUE(component);
    ASSERT_EQ(component->GetMeshCount(), 1u);
    EXPECT_EQ(component->GetMesh(0)->GetMorphTargetBuffer().weights, std::vector<float>{expected[n]}) << n;
  }
  // The instances nothing animates still share their primitives.
  EXPECT_EQ(std::dynamic_pointer_cast<MeshComponent>(nodes[0])->GetMesh(0),
            std::dynamic_pointer_cast<MeshComponent>(nodes[2])->GetMesh(0));
}

TEST(GltfMorph, AtMost200TargetsAreKept) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(2);
  // One accessor serves as all 250 targets, which keeps the model small; the weights and names
  // tell the targets apart.
  const uint32_t t = b.Floats({0, 1, 0, 0, 1, 0}, "VEC3", 3);
  std::string targets = ",\"targets\":[", weights = ",\"weights\":[", names = ",\"extras\":{\"targetNames\":[";
  for (int i = 0; i < 250; ++i) {
    targets += (i ? "," : "") + std::string("{\"POSITION\":") + std::to_string(t) + "}";
    // Target i has the weight i / 1000, so 199 has 0.199.
    weights += (i ? "," : "") + std::to_string(i / 1000.0);
    names += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\"";
  }
  // The three arrays were left open in the loop and are closed here; the names also need the brace
  // of "extras". Weights and names go to the mesh, the targets to the primitive.
  Loaded l = test::LoadText(dir, b.Json(test::OneMesh(Prim("\"POSITION\":" + std::to_string(pos), targets + "]"),
                                                      weights + "]" + names + "]}")));
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  auto& r = mesh->GetMorphTargetResource();
  EXPECT_EQ(r.weights.size(), 200u);
  // 16 bytes * 2 vertices * 200 targets = 6400.
  EXPECT_EQ(r.streamByteSize, 16u * 2 * 200);
  ASSERT_EQ(r.targetNames.size(), 200u);
  // The first 200 are kept and the rest dropped, and weights and names are cut at the same place,
  // so they still belong together.
  EXPECT_EQ(r.targetNames[199], "n199");
  EXPECT_FLOAT_EQ(r.weights[199], 0.199f);
}

TEST(GltfNodes, SharedMeshTransformOrderAndNames) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  // Nodes 1 and 2 both have a matrix and a translation, in opposite order. Nodes 0 and 1 use one
  // mesh, and nodes 2 to 4 have neither a name nor a mesh.
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,3,4]}],\"nodes\":["
      "{\"mesh\":0,\"translation\":[5,0,0]},"
      "{\"mesh\":0,\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1],\"translation\":[7,0,0]},"
      "{\"translation\":[9,9,9],\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1]},"
      "{},{}],"
      "\"meshes\":[{\"name\":\"shared\",\"primitives\":[" +
      Prim("\"POSITION\":" + std::to_string(pos)) + "]}]";
  Loaded l = test::LoadText(dir, b.Json(body));
  auto& nodes = l.loader->GetNodeCache();
  ASSERT_EQ(nodes.size(), 5u);
  // Each node is an instance of its own, sharing the mesh's primitives.
  ASSERT_NE(nodes[0], nodes[1]);
  auto first = std::dynamic_pointer_cast<MeshComponent>(nodes[0]);
  auto second = std::dynamic_pointer_cast<MeshComponent>(nodes[1]);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(second->GetMeshCount(), 1u);
  EXPECT_EQ(first->GetMesh(0), second->GetMesh(0));
  // Asking by mesh index gives the first node that uses the mesh.
  EXPECT_EQ(test::MeshOf(l, 0), first);
  EXPECT_FLOAT_EQ(nodes[0]->GetLocalMatrix().m[12], 5.0f);
  // The later member wins: node 1's translation after its matrix.
  EXPECT_FLOAT_EQ(nodes[1]->GetLocalMatrix().m[12], 7.0f);
  // The matrix had put a 2 here. Zero shows that the translation replaced all three components and
  // was not added to them.
  EXPECT_FLOAT_EQ(nodes[1]->GetLocalMatrix().m[13], 0.0f);
  // Node 2: the matrix after the translation overwrites it.
  EXPECT_FLOAT_EQ(nodes[2]->GetLocalMatrix().m[12], 1.0f);
  EXPECT_FLOAT_EQ(nodes[2]->GetLocalMatrix().m[14], 3.0f);
  auto& byName = l.loader->GetNodesByName();
  // Both mesh nodes take the name of their mesh. Under one name the later node replaces the
  // earlier.
  EXPECT_EQ(byName["shared"], nodes[1]);
  // A node with neither a name nor a mesh gets this fixed name, spelled as the test has it; node 4
  // is the last of three such nodes.
  EXPECT_EQ(byName["SceneComponet"], nodes[4]);
  EXPECT_EQ(l.root->GetChildCount(), 5u);
}

// A node's world transform maps a point as its local transforms do one
// after another, up the tree: also under a small or mirrored parent scale
// that differs per axis, which a rotated child cannot take as a scale of
// its own.
TEST(GltfNodes, WorldTransformsChainTheLocalOnes) {
  // A local transform in the three parts glTF stores; the rotation has to be a unit quaternion for
  // apply() to hold.
  struct Trs {
    float t[3];
    float r[4];  // x, y, z, w
    float s[3];
  };
  // The reference the loader is measured against: scales the point, rotates it by v + 2w(u x v) +
  // 2u x (u x v), then translates it. It works on points and in double, so it never forms a matrix
  // and its own rounding is far below the tolerance.
  auto apply = [](const Trs& n, const std::array<double, 3>& p) {
    const double v[3] = {p[0] * n.s[0], p[1] * n.s[1], p[2] * n.s[2]};
    const double u[3] = {n.r[0], n.r[1], n.r[2]}, w = n.r[3];
    auto cross = [](const double* a, const double* b, double* o) {
      o[0] = a[1] * b[2] - a[2] * b[1];
      o[1] = a[2] * b[0] - a[0] * b[2];
      o[2] = a[0] * b[1] - a[1] * b[0];
    };
    double c1[3], c2[3];
    cross(u, v, c1);
    cross(u, c1, c2);
    std::array<double, 3> out;
    for (size_t i = 0; i < 3; ++i) out[i] = v[i] + 2 * w * c1[i] + 2 * c2[i] + n.t[i];
    return out;
  };
  // Node members for the same numbers. std::to_string writes six decimals, so the loader sees
  // values such as 0.707107, an error the tolerance below has to cover.
  auto json = [](const Trs& n) {
    auto list = [](const float* f, int k) {
      std::string o = "[";
      for (int i = 0; i < k; ++i) o += (i ? "," : "") + std::to_string(f[i]);
      return o + "]";
    };
    return "\"translation\":" + list(n.t, 3) + ",\"rotation\":" + list(n.r, 4) + ",\"scale\":" + list(n.s, 3);
  };
  // Sine and cosine of 45 degrees: the quaternion (0, 0, h, h) is a turn of 90 degrees about z.
  const float h = std::sqrt(0.5f);
  // A quarter turn below an unevenly scaled parent swaps the axes on which the two scales act. The
  // grandchild turns about x by an angle that is no multiple of 90 degrees, which adds shear;
  // (0.6, 0, 0, 0.8) has length 1.
  const Trs child{{10, 20, 30}, {0, 0, h, h}, {1, 3, 2}};
  const Trs grandchild{{-1, 2, 0.5f}, {0.6f, 0, 0, 0.8f}, {0.5f, 0.5f, 0.5f}};
  // The uniform parents are the easy cases, which must keep working beside the uneven and mirrored
  // ones.
  const Trs parents[] = {
      {{0.5f, 0, 0}, {0, 0, 0, 1}, {0.01f, 0.02f, 0.01f}},        // centimetres, taller than wide
      {{0, 1, 0}, {0, h, 0, h}, {0.004f, -0.004f, 0.004f}},       // mirrored in y only
      {{0, 0, -2}, {0, 0, 0, 1}, {0.01f, 0.01f, 0.01f}},          // uniform
      {{1, 2, 3}, {0, 0.6f, 0, 0.8f}, {-0.02f, -0.02f, -0.02f}},  // uniform, mirrored
      {{0, 0, 0}, {0.6f, 0, 0, 0.8f}, {2, 3, 0.5f}},
  };
  for (const Trs& parent : parents) {
    SCOPED_TRACE(json(parent));
    test::TempDir dir;
    ModelBuilder b;
    const std::string body = "\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{" + json(parent) +
                             ",\"children\":[1]},{" + json(child) + ",\"children\":[2]},{" + json(grandchild) + "}]";
    Loaded l = test::LoadText(dir, b.Json(body));
    ASSERT_EQ(l.result, 0u);
    auto& nodes = l.loader->GetNodeCache();
    ASSERT_EQ(nodes.size(), 3u);
    // Depth 1 is the child and depth 2 the grandchild, which has one more transform to chain.
    for (uint32_t depth : {1u, 2u}) {
      const Mat4& m = nodes[depth]->GetWorldMatrix();
      // The unit points test the columns of the matrix with the translation, the last point all of
      // them together.
      for (const std::array<double, 3>& p : {std::array<double, 3>{1, 0, 0}, std::array<double, 3>{0, 1, 0},
                                             std::array<double, 3>{0, 0, 1}, std::array<double, 3>{-2, 5, 3}}) {
        // Transforms are applied from the inside out: grandchild first if it is the node under
        // test, then child, then parent.
        std::array<double, 3> expected = depth == 2 ? apply(grandchild, p) : p;
        expected = apply(parent, apply(child, expected));
        double scale = 0;
        // The tolerance follows the largest coordinate, but never drops below 1e-5, so coordinates
        // near zero are not held to an impossible precision.
        for (double e : expected) scale = std::max(scale, std::fabs(e));
        for (size_t i = 0; i < 3; ++i) {
          // The matrix is stored by columns with the translation in m[12] to m[14]: the result on
          // axis 0 uses m[0], m[4], m[8] and m[12].
          const double got = p[0] * m.m[i] + p[1] * m.m[4 + i] + p[2] * m.m[8 + i] + m.m[12 + i];
          EXPECT_NEAR(got, expected[i], 1e-5 * std::max(scale, 1.0))
              << "depth " << depth << " point " << p[0] << "," << p[1] << "," << p[2] << " axis " << i;
        }
      }
    }
  }
}

// A mesh used by several nodes is drawn at each of them: instances under
// different parents, one mirrored, one skinned (which gets primitives of
// its own, since skinning changes how they are drawn).
TEST(GltfNodes, EveryNodeOfASharedMeshIsAnInstance) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  // Three vertices of four zeros: each vertex hangs on joint 0 alone, with the weight of 1 in the
  // next accessor.
  const uint32_t joints = b.Add(std::vector<uint16_t>(12, 0), gltf::kUnsignedShort, 3, "VEC4");
  const uint32_t weights = b.Floats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
  // "left" is a child of the root, "right" and "skinned" are children of "head". The scale of -1
  // in x mirrors "right", and "head" is also the only joint of the skin.
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1]}],\"nodes\":["
      "{\"name\":\"left\",\"mesh\":0,\"translation\":[-1,0,0],\"rotation\":[0,0.6,0,0.8]},"
      "{\"name\":\"head\",\"translation\":[0,5,0],\"children\":[2,3]},"
      "{\"name\":\"right\",\"mesh\":0,\"translation\":[1,0,0],\"scale\":[-1,1,1]},"
      "{\"name\":\"skinned\",\"mesh\":0,\"skin\":0}],"
      "\"skins\":[{\"joints\":[1]}],"
      "\"meshes\":[{\"name\":\"eye\",\"weights\":[0.5],\"primitives\":[" +
      Prim("\"POSITION\":" + std::to_string(pos) + ",\"JOINTS_0\":" + std::to_string(joints) +
               ",\"WEIGHTS_0\":" + std::to_string(weights),
           ",\"targets\":[{\"POSITION\":" + std::to_string(pos) + "}]") +
      "]}]";
  Loaded l = test::LoadText(dir, b.Json(body));
  ASSERT_EQ(l.result, 0u);
  auto& byName = l.loader->GetNodesByName();
  auto left = std::dynamic_pointer_cast<MeshComponent>(byName["left"]);
  auto right = std::dynamic_pointer_cast<MeshComponent>(byName["right"]);
  auto skinned = std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["skinned"]);
  ASSERT_TRUE(left && right && skinned);
  EXPECT_FALSE(std::dynamic_pointer_cast<SkeletalMeshComponent>(right));
  // The list of components built for mesh 0, in the order in which the nodes were built; its first
  // entry is the one that the lookup by mesh index returns.
  const auto& instances = l.loader->GetMeshInstances().at(0);
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0], left);
  EXPECT_EQ(instances[1], right);
  EXPECT_EQ(instances[2], skinned);
  EXPECT_EQ(test::MeshOf(l, 0), left);
  // Each hangs where its node is, with its own world transform.
  EXPECT_EQ(left->GetParent(), l.root.get());
  EXPECT_EQ(right->GetParent(), byName["head"].get());
  // Brings the world matrices up to date from the root down before they are read.
  l.root->UpdateWorldTransform();
  const Mat4 wl = left->GetWorldMatrix();
  const Mat4 wr = right->GetWorldMatrix();
  EXPECT_FLOAT_EQ(wl.m[12], -1.0f);
  EXPECT_FLOAT_EQ(wr.m[12], 1.0f);
  // The height comes from the parent "head" and the x of 1 from the node itself, so both
  // transforms are in the result.
  EXPECT_FLOAT_EQ(wr.m[13], 5.0f);
  EXPECT_GT(Mat4Determinant(wl), 0.0f);
  // A negative determinant means that the triangles change their winding. The mirrored instance
  // keeps it in its own matrix and the rotated one stays positive, although they share a
  // primitive.
  EXPECT_LT(Mat4Determinant(wr), 0.0f);
  // The plain instances share one primitive (data, weights, material) and
  // draw unskinned; the skinned one has its own.
  ASSERT_EQ(left->GetMeshCount(), 1u);
  ASSERT_EQ(right->GetMeshCount(), 1u);
  EXPECT_EQ(left->GetMesh(0), right->GetMesh(0));
  EXPECT_EQ(left->GetMesh(0)->GetJointBindingSize(), 0u);
  ASSERT_EQ(skinned->GetMeshCount(), 1u);
  // The binding size is part of the primitive, here 4 for the skinned one and 0 for the others, so
  // one object could not serve both.
  EXPECT_NE(skinned->GetMesh(0), left->GetMesh(0));
  EXPECT_EQ(skinned->GetMesh(0)->GetJointBindingSize(), 4u);
  for (const auto& instance : instances) {
    // The copy made for the skin has the mesh's morph weights as well.
    EXPECT_EQ(instance->GetMesh(0)->GetMorphTargetResource().weights, (std::vector<float>{0.5f}));
  }
  // What is set through the first instance (the one the mesh cache names)
  // reaches the second.
  left->SetVisible(false);
  // Visibility is kept in the shared primitive, so hiding one plain instance hides the other.
  EXPECT_FALSE(right->GetMesh(0)->IsVisible());
}

TEST(GltfNodes, CyclesAreRefused) {
  test::TempDir dir;
  // Node a leads to b, b names a, itself and c, c names a again, and the last node names itself:
  // loops of one, two and three nodes.
  const std::string body =
      "{\"scene\":0,\"scenes\":[{\"nodes\":[0,3]}],\"nodes\":["
      "{\"name\":\"a\",\"children\":[1]},{\"name\":\"b\",\"children\":[0,1,2]},{\"name\":\"c\",\"children\":[0]},"
      "{\"name\":\"self\",\"children\":[3]}]}";
  Loaded l = test::LoadText(dir, body);
  ASSERT_EQ(l.result, 0u);
  auto& byName = l.loader->GetNodesByName();
  // The nodes are all built; only the links that lead back are dropped.
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["a"]->GetChildCount(), 1u);
  // Of its three children a and b itself lie on the path from the root and are refused.
  EXPECT_EQ(byName["b"]->GetChildCount(), 1u);  // only c
  EXPECT_EQ(byName["c"]->GetChildCount(), 0u);
  EXPECT_EQ(byName["self"]->GetChildCount(), 0u);
  EXPECT_EQ(byName["c"]->GetParent(), byName["b"].get());
  EXPECT_EQ(l.root->GetChildCount(), 2u);
  // The world transforms terminate.
  byName["c"]->GetWorldMatrix();
}

TEST(GltfNodes, NestingIsCappedAt256) {
  test::TempDir dir;
  std::string nodes;
  // More than the limit, so the chain has to be cut somewhere.
  const int n = 400;
  for (int i = 0; i < n; ++i) {
    // Each node moves up by 1 and has the next as its only child; the last one has none.
    nodes += (i ? "," : "") + std::string("{\"translation\":[0,1,0]") +
             (i + 1 < n ? ",\"children\":[" + std::to_string(i + 1) + "]" : std::string()) + "}";
  }
  Loaded l = test::LoadText(dir, "{\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[" + nodes + "]}");
  ASSERT_EQ(l.result, 0u);
  // The nodes below the limit are not built at all, rather than built and left without a parent.
  EXPECT_EQ(l.loader->GetNodeCache().size(), static_cast<size_t>(kMaxNodeDepth));
  auto deepest = l.loader->GetNodeCache()[kMaxNodeDepth - 1];
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->GetChildCount(), 0u);
  // The node with index kMaxNodeDepth - 1 is the one at depth kMaxNodeDepth, counted from 1, and
  // each level added 1 to its height.
  EXPECT_FLOAT_EQ(deepest->GetWorldMatrix().m[13], static_cast<float>(kMaxNodeDepth));
}

TEST(GltfSkins, MatricesAndJointsStayAligned) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  std::vector<float> ibm;
  for (size_t m = 0; m < 3; ++m) {
    // Every fifth element of a 4 x 4 matrix is on its diagonal, so this is the identity. The x
    // translation m + 1 then marks which of the three matrices it is.
    for (int i = 0; i < 16; ++i) ibm.push_back(i % 5 == 0 ? 1.0f : 0.0f);
    ibm[m * 16 + 12] = static_cast<float>(m + 1);
  }
  const uint32_t ibm3 = b.Floats(ibm, "MAT4", 16);
  // 32 values of 16 bits fill 64 bytes, as much as one float matrix takes. The data is long
  // enough, so the refusal has to come from the component type.
  const uint32_t ibmShort = b.Add(std::vector<uint16_t>(32, 1), gltf::kUnsignedShort, 1, "MAT4");
  // The opposite case: floats, but four of them and not a matrix.
  const uint32_t ibmVec = b.Floats({1, 2, 3, 4}, "VEC4", 4);
  const std::string mesh = "{\"primitives\":[" + Prim("\"POSITION\":" + std::to_string(pos)) + "]}";
  const std::string body =
      "\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,3,4,5,6]}],\"nodes\":["
      "{\"name\":\"s0\",\"mesh\":0,\"skin\":0},"  // joints [5, 99, 6]
      "{\"name\":\"s1\",\"mesh\":1,\"skin\":1},"  // no matrices
      "{\"name\":\"s2\",\"mesh\":2,\"skin\":2},"  // u16 matrices: refused
      "{\"name\":\"s3\",\"mesh\":3,\"skin\":3},"  // lists its own mesh node
      "{\"name\":\"s4\",\"mesh\":4,\"skin\":4},"  // VEC4 matrices: refused
      "{\"name\":\"j5\"},{\"name\":\"j6\"}],"
      "\"skins\":[{\"inverseBindMatrices\":" +
      std::to_string(ibm3) +
      ",\"joints\":[5,99,6]},"
      "{\"joints\":[5,6]},{\"inverseBindMatrices\":" +
      std::to_string(ibmShort) +
      ",\"joints\":[5]},"
      "{\"joints\":[3,5]},{\"inverseBindMatrices\":" +
      std::to_string(ibmVec) +
      ",\"joints\":[5]}],"
      "\"meshes\":[" +
      mesh + "," + mesh + "," + mesh + "," + mesh + "," + mesh + "]";
  Loaded l = test::LoadText(dir, b.Json(body));
  ASSERT_EQ(l.result, 0u);
  auto& byName = l.loader->GetNodesByName();

  auto s0 = std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["s0"]);
  ASSERT_TRUE(s0);
  // The unknown node 99 is counted too, so there are three joints for three matrices.
  ASSERT_EQ(s0->GetJoints().size(), 3u);
  ASSERT_EQ(s0->GetInverseBindMatrices().size(), 3u);
  EXPECT_EQ(s0->GetJoints()[0], byName["j5"]);
  EXPECT_FALSE(s0->GetJoints()[1]);  // node 99 keeps its place
  EXPECT_EQ(s0->GetJoints()[2], byName["j6"]);
  // The third matrix, marked by its 3, still belongs to j6. Without the empty place j6 would have
  // moved to index 1 and taken the matrix of the other joint.
  EXPECT_FLOAT_EQ(s0->GetInverseBindMatrices()[2].m[12], 3.0f);

  auto s1 = std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["s1"]);
  ASSERT_TRUE(s1);
  ASSERT_EQ(s1->GetInverseBindMatrices().size(), 2u);
  // Without matrices in the file each joint gets an identity, so the two lists are equally long.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s1->GetInverseBindMatrices()[1].m[i], Mat4::Identity().m[i]);

  // An unusable matrix accessor costs the node its skin but not its mesh, which is drawn
  // unskinned.
  EXPECT_FALSE(std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["s2"]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MeshComponent>(byName["s2"]));
  EXPECT_FALSE(std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["s4"]));

  auto s3 = std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["s3"]);
  ASSERT_TRUE(s3);
  ASSERT_EQ(s3->GetJoints().size(), 2u);
  // A skin that lists its own mesh node gets an empty place there, as for an unknown node.
  EXPECT_FALSE(s3->GetJoints()[0]);
  EXPECT_EQ(s3->GetJoints()[1], byName["j5"]);
  // Has to run over the empty joint without using it.
  s3->UpdateJointMatrices();
}

TEST(GltfSkins, AJointMayBeAnAncestorOfItsMesh) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(3);
  // The joint is the parent of the mesh, so it is still under construction when its child is
  // built. The skin must nevertheless end up with that same node.
  Loaded l = test::LoadText(
      dir, b.Json("\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"name\":\"bone\",\"children\":[1]},"
                  "{\"name\":\"skinned\",\"mesh\":0,\"skin\":0}],\"skins\":[{\"joints\":[0],\"skeleton\":0}],"
                  "\"meshes\":[{\"primitives\":[" +
                  Prim("\"POSITION\":" + std::to_string(pos)) + "]}]"));
  auto& byName = l.loader->GetNodesByName();
  auto skinned = std::dynamic_pointer_cast<SkeletalMeshComponent>(byName["skinned"]);
  ASSERT_TRUE(skinned);
  EXPECT_EQ(skinned->GetJoints()[0], byName["bone"]);
  EXPECT_EQ(skinned->skeletonRoot.lock(), byName["bone"]);
  EXPECT_EQ(skinned->GetParent(), byName["bone"].get());
}

TEST(GltfNodes, MissingMeshesAndPrimitives) {
  test::TempDir dir;
  Loaded l = test::LoadText(
      dir,
      "{\"scene\":0,\"scenes\":[{\"nodes\":[0,1,2,7]}],\"nodes\":[{\"mesh\":5},{\"mesh\":0},{\"mesh\":1}],"
      "\"meshes\":[{\"name\":\"empty\"},{\"primitives\":[{\"mode\":4},{\"attributes\":{\"_CUSTOM\":0}}]}]}");
  ASSERT_EQ(l.result, 0u);
  EXPECT_EQ(l.root->GetChildCount(), 2u);
  // A node whose mesh index is out of range is left out altogether, which together with node 7
  // leaves two of the four children.
  EXPECT_FALSE(l.loader->GetNodeCache().count(0));
  EXPECT_EQ(test::MeshOf(l, 0)->GetMeshCount(), 0u);
  auto m1 = test::MeshOf(l, 1);
  ASSERT_EQ(m1->GetMeshCount(), 1u);  // the one without attributes is left out
  // The custom attribute gives no stream, and without positions no normals or coordinates are
  // supplied.
  EXPECT_TRUE(m1->GetMesh(0)->GetVertexAttributeResource().streams.empty());
}

// Primitives without NORMAL or TEXCOORD_0 get both, in streams of their own
// after the file's: normals from the triangles as drawn, coordinates of zero.
TEST(GltfPrimitive, MissingNormalsAndTexcoordsAreSupplied) {
  test::TempDir dir;
  ModelBuilder b;
  // Vertices 0 to 3: a quad in z = 0 whose two triangles share the edge
  // 1-2, then triangle (1, 4, 2) of twice the area standing in x = 1, also
  // sharing vertex 1 and 2.
  const uint32_t quad =
      b.Floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 2}, "VEC3", 3, ",\"min\":[0,0,0],\"max\":[1,1,2]");
  // The triangles are (0, 1, 2), (0, 2, 3) and (1, 4, 2).
  const uint32_t tris = b.Add(std::vector<uint16_t>{0, 1, 2, 0, 2, 3, 1, 4, 2}, gltf::kUnsignedShort, 9, "SCALAR");
  // A strip of two triangles in z = 0 (the second one wound the other way).
  const uint32_t strip = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, "VEC3", 3);
  // Points have no face to take a normal from.
  const uint32_t points = b.Positions(2);
  const uint32_t uv1 = b.Floats({0.5f, 0.5f, 0.5f, 0.5f}, "VEC2", 2);
  const std::string prims =
      Prim("\"POSITION\":" + std::to_string(quad), ",\"indices\":" + std::to_string(tris)) + "," +
      Prim("\"POSITION\":" + std::to_string(strip), ",\"mode\":5") + "," +
      Prim("\"POSITION\":" + std::to_string(points) + ",\"TEXCOORD_1\":" + std::to_string(uv1), ",\"mode\":0");
  Loaded l = test::LoadText(dir, b.Json(test::OneMesh(prims)));
  ASSERT_EQ(l.result, 0u);

  // `streams` counts the file's own streams and the supplied ones; `normals` has one entry per
  // vertex.
  struct Case {
    uint32_t primitive;
    size_t streams;
    std::vector<std::array<float, 3>> normals;
  };
  // Vertex 2 is in all three triangles. Their cross products (0, 0, 1), (0, 0, 1) and (-2, 0, 0)
  // add up to (-2, 0, 2), which normalised is (-s2, 0, s2).
  const float s2 = std::sqrt(0.5f);
  const std::vector<Case> cases = {
      // Vertex 1 and 2: the quad triangle (area 1/2, +z) and the standing one
      // (area 1, -x) weighted by area: (-2, 0, 1) / sqrt(5).
      {0, 3, {{0, 0, 1}, {-2 / std::sqrt(5.f), 0, 1 / std::sqrt(5.f)}, {-s2, 0, s2}, {0, 0, 1}, {-1, 0, 0}}},
      {1, 3, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      {2, 4, {{0, 0, 1}, {0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primitive);
    auto mesh = test::PrimitiveOf(l, 0, c.primitive);
    ASSERT_TRUE(mesh);
    const auto& res = mesh->GetVertexAttributeResource();
    ASSERT_EQ(res.streams.size(), c.streams);
    ASSERT_EQ(res.buffers.size(), c.streams);
    EXPECT_EQ(test::ResourceVertexCount(*mesh), c.normals.size());
    for (uint32_t v = 0; v < c.normals.size(); ++v) {
      SCOPED_TRACE(v);
      // Starts at 1 so that an untouched array cannot pass for supplied zeros.
      float n[3], uv[2] = {1, 1};
      ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_NORMAL, 0, v, n, 3));
      for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(n[k], c.normals[v][k], 1e-5f) << k;
      ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_TEXCOORD, 0, v, uv, 2));
      EXPECT_EQ(uv[0], 0.0f);
      EXPECT_EQ(uv[1], 0.0f);
    }
  }
  // The indices are the file's, untouched.
  auto indexed = test::PrimitiveOf(l, 0, 0);
  ASSERT_TRUE(indexed->GetIndicesResource());
  EXPECT_EQ(indexed->GetIndicesResource()->indexCount, 9u);
  // A TEXCOORD_1 of the file is kept beside the supplied set 0.
  float uv[2];
  // Set 1 of vertex 1: the supplied set must not take the place of the file's.
  ASSERT_TRUE(test::FetchFloats(*test::PrimitiveOf(l, 0, 2), VERTEX_SEMANTIC_TEXCOORD, 1, 1, uv, 2));
  EXPECT_FLOAT_EQ(uv[0], 0.5f);
}

// "scene" is optional: a file without it shows its first scene; one whose
// "scene" is not an index, or names no scene, shows none.
TEST(GltfScene, WithoutSceneTheFirstSceneIsShown) {
  struct Case {
    std::string scene;  // the "scene" member and its comma, or nothing
    bool built;
  };
  // No member gives the first scene and 1 the second. The string "0" is not taken for the number,
  // and 7 is past the two scenes.
  const Case cases[] = {{"", true}, {"\"scene\":1,", true}, {"\"scene\":\"0\",", false}, {"\"scene\":7,", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    test::TempDir dir;
    Loaded l = test::LoadText(dir, "{" + c.scene +
                                       "\"scenes\":[{\"nodes\":[0]},{\"nodes\":[1]}],"
                                       "\"nodes\":[{\"name\":\"first\"},{\"name\":\"second\"}]}");
    // A file without a scene to show is still a successful load; only the root is null.
    ASSERT_EQ(l.result, 0u);
    ASSERT_EQ(l.root != nullptr, c.built);
    if (!c.built) continue;
    ASSERT_EQ(l.root->GetChildren().size(), 1u);
    // The two scenes hold one differently named node each, so the name tells which was built.
    EXPECT_EQ(l.root->GetChild(0)->GetName(), c.scene.empty() ? "first" : "second");
  }
}

// Joint-weight sets count from WEIGHTS_0 up whatever order the file lists
// them in; with more than two sets each vertex keeps its eight largest
// weights, scaled to sum to 1, in sets 0 and 1.
TEST(GltfPrimitive, JointWeightSetsInSetOrderAndAtMostEightInfluences) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(2);
  // Vertex 0: joints 0..11 with weights 1..12 (/78); vertex 1: one joint.
  std::vector<uint16_t> j[3];
  std::vector<float> w[3];
  for (uint32_t n = 0; n < 3; ++n) {
    for (uint32_t c = 0; c < 4; ++c) {
      j[n].push_back(static_cast<uint16_t>(4 * n + c));
      // 78 is 1 + 2 + ... + 12, so the weights of vertex 0 sum to 1 over the three sets. The
      // largest ones are in set 2, which a loader that simply dropped the last set would lose.
      w[n].push_back(static_cast<float>(4 * n + c + 1) / 78.0f);
    }
    for (uint32_t c = 0; c < 4; ++c) {
      // Vertex 1 has all its weight in component 2 of set 1, on joint 7, so it has to move to come
      // first.
      j[n].push_back(static_cast<uint16_t>(n == 1 && c == 2 ? 7 : 0));
      w[n].push_back(n == 1 && c == 2 ? 1.0f : 0.0f);
    }
  }
  uint32_t ja[3], wa[3];
  for (uint32_t n = 0; n < 3; ++n) {
    ja[n] = b.Add(j[n], gltf::kUnsignedShort, 2, "VEC4");
    wa[n] = b.Add(w[n], gltf::kFloat, 2, "VEC4");
  }
  // The two members of set n with a leading comma, so that the sets can be listed in any order
  // after POSITION.
  auto set = [&](uint32_t n) {
    return ",\"JOINTS_" + std::to_string(n) + "\":" + std::to_string(ja[n]) + ",\"WEIGHTS_" + std::to_string(n) +
           "\":" + std::to_string(wa[n]);
  };
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  // Sets 1 and 0 in reverse, three sets out of order, and set 1 without set 0.
  const std::string prims = Prim(P + set(1) + set(0)) + "," + Prim(P + set(2) + set(0) + set(1)) + "," +
                            Prim(P + set(1));
  Loaded l =
      test::LoadText(dir, b.Json("\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0,\"skin\":0},{}],"
                                 "\"skins\":[{\"joints\":[1]}],\"meshes\":[{\"primitives\":[" +
                                 prims + "]}]"));
  ASSERT_EQ(l.result, 0u);
  auto component = test::MeshOf(l, 0);
  ASSERT_TRUE(component && component->GetMeshCount() == 3u);
  EXPECT_EQ(component->GetMesh(0)->GetJointBindingSize(), 8u);  // WEIGHTS_1 listed first
  // Counting starts at set 0, so a set 1 alone gives no influences.
  EXPECT_EQ(component->GetMesh(2)->GetJointBindingSize(), 0u);  // no set 0
  Mesh& three = *component->GetMesh(1);
  EXPECT_EQ(three.GetJointBindingSize(), 8u);
  // Exactly sets 0 and 1 remain, each once.
  std::map<std::pair<uint8_t, uint32_t>, int> seen;
  for (const auto& stream : three.GetVertexAttributeResource().streams) {
    for (const auto& a : stream.attributes) {
      if (a.semantic == VERTEX_SEMANTIC_BLENDINDEX || a.semantic == VERTEX_SEMANTIC_BLENDWEIGHT) {
        ++seen[{a.semantic, a.semanticIndex}];
        // The rebuilt weights are floats and the rebuilt joints 32-bit integers.
        EXPECT_EQ(a.format, a.semantic == VERTEX_SEMANTIC_BLENDINDEX ? VERTEX_FORMAT_UINT4 : VERTEX_FORMAT_FLOAT4);
      }
    }
  }
  EXPECT_EQ(seen, (std::map<std::pair<uint8_t, uint32_t>, int>{{{VERTEX_SEMANTIC_BLENDWEIGHT, 0}, 1},
                                                               {{VERTEX_SEMANTIC_BLENDWEIGHT, 1}, 1},
                                                               {{VERTEX_SEMANTIC_BLENDINDEX, 0}, 1},
                                                               {{VERTEX_SEMANTIC_BLENDINDEX, 1}, 1}}));
  // Vertex 0 keeps joints 11..4 with weights 12..5, over their sum 68.
  float weights[8];
  ASSERT_TRUE(test::FetchFloats(three, VERTEX_SEMANTIC_BLENDWEIGHT, 0, 0, weights, 4));
  ASSERT_TRUE(test::FetchFloats(three, VERTEX_SEMANTIC_BLENDWEIGHT, 1, 0, weights + 4, 4));
  // Float storage for integer joints: the fetch copies their bits, and the memcpy below reads them
  // back as uint32_t. A numeric conversion would give wrong numbers.
  float joints[8];
  ASSERT_TRUE(test::FetchFloats(three, VERTEX_SEMANTIC_BLENDINDEX, 0, 0, joints, 4));
  ASSERT_TRUE(test::FetchFloats(three, VERTEX_SEMANTIC_BLENDINDEX, 1, 0, joints + 4, 4));
  float sum = 0.0f;
  for (size_t k = 0; k < 8; ++k) {
    uint32_t joint;
    std::memcpy(&joint, &joints[k], 4);
    // The influences come largest first: k = 0 is joint 11 with 12 / 68, and k = 7 is joint 4 with
    // 5 / 68. The rest, 4 + 3 + 2 + 1 = 10 of 78, is gone, hence the new divisor.
    EXPECT_EQ(joint, 11 - k) << k;
    EXPECT_NEAR(weights[k], static_cast<float>(12 - k) / 68.0f, 1e-6f) << k;
    sum += weights[k];
  }
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // Vertex 1: its one influence first, with weight 1.
  ASSERT_TRUE(test::FetchFloats(three, VERTEX_SEMANTIC_BLENDWEIGHT, 0, 1, weights, 4));
  ASSERT_TRUE(test::FetchFloats(three, VERTEX_SEMANTIC_BLENDINDEX, 0, 1, joints, 4));
  uint32_t joint;
  std::memcpy(&joint, &joints[0], 4);
  EXPECT_EQ(joint, 7u);
  EXPECT_FLOAT_EQ(weights[0], 1.0f);
  EXPECT_FLOAT_EQ(weights[1], 0.0f);
}

// A sparse morph target is read from its view without the sparse values,
// or as zeros without a view; the primitive's other targets stay.
TEST(GltfMorph, ASparseTargetLosesOnlyItself) {
  test::TempDir dir;
  ModelBuilder b;
  const uint32_t pos = b.Positions(2);
  const uint32_t t0 = b.Floats({1, 2, 3, 4, 5, 6}, "VEC3", 3);
  const uint32_t base = b.Floats({7, 8, 9, 10, 11, 12}, "VEC3", 3);
  const uint32_t idx = b.Add(std::vector<uint16_t>{1, 0}, gltf::kUnsignedShort, 1, "SCALAR");
  const uint32_t values = b.Floats({0.5f, 0.5f, 0.5f}, "VEC3", 3);
  const std::string sparse = ",\"sparse\":{\"count\":1,\"indices\":{\"bufferView\":" + std::to_string(idx) +
                             ",\"componentType\":5123},\"values\":{\"bufferView\":" + std::to_string(values) + "}}";
  // Accessor `base` again with sparse storage, and one without a view.
  b.accessors.push_back(b.accessors[base].substr(0, b.accessors[base].size() - 1) + sparse + "}");
  const uint32_t sparseOnView = static_cast<uint32_t>(b.accessors.size() - 1);
  // No bufferView: glTF defines the base values of such an accessor as zeros.
  b.accessors.push_back("{\"componentType\":5126,\"count\":2,\"type\":\"VEC3\"" + sparse + "}");
  const uint32_t sparseOnly = static_cast<uint32_t>(b.accessors.size() - 1);
  // The ordinary target is in the middle, so a sparse one is tested on both sides of it.
  const std::string targets = ",\"targets\":[{\"POSITION\":" + std::to_string(sparseOnly) +
                              "},{\"POSITION\":" + std::to_string(t0) +
                              "},{\"POSITION\":" + std::to_string(sparseOnView) + "}]";
  Loaded l = test::LoadText(dir, b.Json(test::OneMesh(Prim("\"POSITION\":" + std::to_string(pos), targets))));
  ASSERT_EQ(l.result, 0u);
  auto mesh = test::PrimitiveOf(l, 0);
  ASSERT_TRUE(mesh);
  const MorphTargetResource& morph = mesh->GetMorphTargetResource();
  ASSERT_EQ(morph.weights.size(), 3u);
  // All three targets are in the stream: 16 bytes * 2 vertices * 3 targets.
  ASSERT_EQ(morph.streamByteSize, 16u * 2 * 3);
  const float* f = static_cast<const float*>(morph.streamData);
  // By vertex, target and component. The sparse values of 0.5 appear nowhere: the first target is
  // zero and the third has the plain data of `base`.
  const float expected[2][3][3] = {{{0, 0, 0}, {1, 2, 3}, {7, 8, 9}}, {{0, 0, 0}, {4, 5, 6}, {10, 11, 12}}};
  for (int v = 0; v < 2; ++v) {
    for (int t = 0; t < 3; ++t) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(f[(v * 3 + t) * 4 + c], expected[v][t][c]) << v << t << c;
    }
  }
}

// Average transformed vertices per triangle with a FIFO cache of 16
// vertices, the kind of small post-transform cache software rasterisers have.
double FifoAcmr(const std::vector<uint32_t>& indices) {
  std::deque<uint32_t> cache;
  uint32_t misses = 0;
  for (uint32_t v : indices) {
    // A hit does not move the vertex to the back, which is what makes the cache first-in first-out
    // and not least-recently-used.
    if (std::find(cache.begin(), cache.end(), v) != cache.end()) continue;
    ++misses;
    cache.push_back(v);
    if (cache.size() > 16) cache.pop_front();
  }
  return static_cast<double>(misses) / static_cast<double>(indices.size() / 3);
}

// Triangles with their winding: each rotated to start at its smallest index.
std::vector<std::array<uint32_t, 3>> TriangleSet(const std::vector<uint32_t>& indices) {
  std::vector<std::array<uint32_t, 3>> out;
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    std::array<uint32_t, 3> t = {indices[i], indices[i + 1], indices[i + 2]};
    // Rotation keeps the winding: (2, 0, 1) becomes (0, 1, 2), while the reversed (0, 2, 1) stays
    // different from it.
    std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Brings indices of either width to 32 bits so that the helpers above need only one type; the ull
// factors keep the byte offset from overflowing 32 bits.
std::vector<uint32_t> IndicesOf(const VertexIndicesResource& r) {
  std::vector<uint32_t> out(r.indexCount);
  for (uint32_t i = 0; i < r.indexCount; ++i) {
    if (r.indexType == INDEX_TYPE_UINT32) {
      std::memcpy(&out[i], static_cast<const uint8_t*>(r.data) + 4ull * i, 4);
    } else {
      uint16_t v;
      std::memcpy(&v, static_cast<const uint8_t*>(r.data) + 2ull * i, 2);
      out[i] = v;
    }
  }
  return out;
}

// Indexed triangle lists are reordered for the vertex cache at load: the
// same triangles with the same winding, the vertices where the file has
// them, fewer vertices shaded; strips keep the file's order.
TEST(GltfPrimitive, TriangleIndicesAreReorderedForTheVertexCache) {
  test::TempDir dir;
  ModelBuilder b;
  constexpr uint32_t kSide = 40;  // 41 x 41 vertices, 3200 triangles
  std::vector<float> positions;
  for (uint32_t y = 0; y <= kSide; ++y) {
    for (uint32_t x = 0; x <= kSide; ++x) {
      positions.insert(positions.end(), {static_cast<float>(x), static_cast<float>(y), 0.0f});
    }
  }
  std::vector<uint32_t> file;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      // The lower left vertex of a cell. With 41 vertices in a row its neighbours are v + 1, v +
      // 41 and v + 42, which gives the two counter-clockwise triangles (v, v + 1, v + 42) and (v,
      // v + 42, v + 41).
      const uint32_t v = y * (kSide + 1) + x;
      file.insert(file.end(), {v, v + 1, v + kSide + 2, v, v + kSide + 2, v + kSide + 1});
    }
  }
  // Triangles in a shuffled order (each keeps its own winding).
  std::vector<uint32_t> order(file.size() / 3);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The shuffle swaps each entry with one at or before it, using a simple generator with a fixed
  // seed. Its unsigned overflow is well defined, so the order is the same in every run and the
  // thresholds below are stable.
  uint32_t seed = 12345;
  for (uint32_t i = static_cast<uint32_t>(order.size()) - 1; i > 0; --i) {
    seed = seed * 1664525u + 1013904223u;
    std::swap(order[i], order[seed % (i + 1)]);
  }
  std::vector<uint32_t> shuffled;
  // Copies whole triples, so only the order of the triangles changes.
  for (uint32_t t : order) shuffled.insert(shuffled.end(), file.begin() + 3 * t, file.begin() + 3 * t + 3);
  // The largest index is 41 * 41 - 1 = 1680, so 16 bits are enough.
  std::vector<uint16_t> shuffled16(shuffled.begin(), shuffled.end());
  const uint32_t pos = b.Floats(
      positions, "VEC3", 3, ",\"min\":[0,0,0],\"max\":[" + std::to_string(kSide) + "," + std::to_string(kSide) + ",0]");
  const uint32_t i32 = b.Add(shuffled, gltf::kUnsignedInt, shuffled.size(), "SCALAR");
  const uint32_t i16 = b.Add(shuffled16, gltf::kUnsignedShort, shuffled16.size(), "SCALAR");
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  // The same indices as a 32-bit list, a 16-bit list and a 16-bit strip.
  Loaded l = test::LoadText(dir, b.Json(test::OneMesh(Prim(P, ",\"indices\":" + std::to_string(i32)) + "," +
                                                      Prim(P, ",\"indices\":" + std::to_string(i16)) + "," +
                                                      Prim(P, ",\"indices\":" + std::to_string(i16) + ",\"mode\":5"))));
  ASSERT_EQ(l.result, 0u);
  // Misses of the shuffled order, the measure for both lists.
  const double before = FifoAcmr(shuffled);
  for (uint32_t primitive : {0u, 1u}) {
    SCOPED_TRACE(primitive);
    auto mesh = test::PrimitiveOf(l, 0, primitive);
    ASSERT_TRUE(mesh && mesh->GetIndicesResource());
    const auto& r = *mesh->GetIndicesResource();
    EXPECT_EQ(r.indexType, primitive == 0 ? INDEX_TYPE_UINT32 : INDEX_TYPE_UINT16);
    const std::vector<uint32_t> loaded = IndicesOf(r);
    ASSERT_EQ(loaded.size(), shuffled.size());
    // Nothing may be lost, doubled or turned round by the reordering.
    EXPECT_EQ(TriangleSet(loaded), TriangleSet(shuffled));
    const double after = FifoAcmr(loaded);
    // Asks for at least a fifth fewer misses, and not for an exact number, which would depend on
    // the optimiser.
    EXPECT_LT(after, 0.8 * before) << before << " -> " << after;
    // The vertices stay the file's.
    float p[3];
    // Vertex 42 is the second one of the second row, at (1, 1). Renumbered vertices would put
    // another point there.
    ASSERT_TRUE(test::FetchFloats(*mesh, VERTEX_SEMANTIC_POSITION, 0, kSide + 2, p, 3));
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], 1.0f);
  }
  auto strip = test::PrimitiveOf(l, 0, 2);
  ASSERT_TRUE(strip && strip->GetIndicesResource());
  // In a strip each index takes part in up to three triangles, so another order would draw other
  // triangles.
  EXPECT_EQ(IndicesOf(*strip->GetIndicesResource()), shuffled);
}

// Two closed shells of outward-wound triangles, the inner one first in the
// file: an opaque primitive is drawn outer shell first, so the depth test
// rejects the hidden inner one; a blended primitive is not regrouped, only
// cache-ordered, as its blend depends on the order.
TEST(GltfPrimitive, OpaqueTrianglesAreRegroupedOuterShellFirst) {
  test::TempDir dir;
  ModelBuilder b;
  constexpr uint32_t kStacks = 12, kSlices = 16;
  // 13 * 17 = 221 vertices per shell; the seam is stored twice, as each ring ends where it began.
  constexpr uint32_t kShell = (kStacks + 1) * (kSlices + 1);
  std::vector<float> positions;
  std::vector<uint32_t> indices;
  for (const float radius : {1.0f, 3.0f}) {
    // First vertex of this shell: 0 for the inner one and kShell for the outer one.
    const auto base = static_cast<uint32_t>(positions.size() / 3);
    for (uint32_t i = 0; i <= kStacks; ++i) {
      const float theta = 3.14159265f * static_cast<float>(i) / kStacks;
      for (uint32_t j = 0; j <= kSlices; ++j) {
        const float phi = 6.2831853f * static_cast<float>(j) / kSlices;
        // The minus sign on z makes the order of the indices below wind outwards: at phi = 0 the
        // edges down and to the next slice have a cross product along +x.
        positions.insert(positions.end(), {radius * std::sin(theta) * std::cos(phi), radius * std::cos(theta),
                                           -radius * std::sin(theta) * std::sin(phi)});
      }
    }
    for (uint32_t i = 0; i < kStacks; ++i) {
      for (uint32_t j = 0; j < kSlices; ++j) {
        const uint32_t v = base + i * (kSlices + 1) + j;
        indices.insert(indices.end(), {v, v + kSlices + 1, v + 1, v + 1, v + kSlices + 1, v + kSlices + 2});
      }
    }
  }
  const uint32_t pos = b.Floats(positions, "VEC3", 3, ",\"min\":[-3,-3,-3],\"max\":[3,3,3]");
  const uint32_t idx = b.Add(indices, gltf::kUnsignedInt, indices.size(), "SCALAR");
  const std::string P = "\"POSITION\":" + std::to_string(pos);
  const std::string I = ",\"indices\":" + std::to_string(idx);
  // Material 0 is empty and therefore opaque, which is the glTF default; material 1 blends.
  // Geometry and indices are the same for both.
  Loaded l =
      test::LoadText(dir, b.Json(test::OneMesh(Prim(P, I + ",\"material\":0") + "," + Prim(P, I + ",\"material\":1")) +
                                 ",\"materials\":[{},{\"alphaMode\":\"BLEND\"}]"));
  ASSERT_EQ(l.result, 0u);
  // The mean draw position of the outer shell's triangles over the inner's.
  auto outerLead = [](const std::vector<uint32_t>& order) {
    double outer = 0, inner = 0;
    uint32_t outerCount = 0, innerCount = 0;
    for (uint32_t t = 0; t < order.size() / 3; ++t) {
      // The shells have no vertex in common, so the first index of a triangle tells which one it
      // belongs to.
      if (order[3 * t] >= kShell) {
        outer += t;
        ++outerCount;
      } else {
        inner += t;
        ++innerCount;
      }
    }
    return inner / innerCount - outer / outerCount;
  };
  auto opaque = test::PrimitiveOf(l, 0, 0);
  auto blended = test::PrimitiveOf(l, 0, 1);
  ASSERT_TRUE(opaque && opaque->GetIndicesResource() && blended && blended->GetIndicesResource());
  const std::vector<uint32_t> drawn = IndicesOf(*opaque->GetIndicesResource());
  EXPECT_EQ(TriangleSet(drawn), TriangleSet(indices));
  const auto triangles = static_cast<double>(indices.size() / 3);
  // A quarter of the 768 triangles is 192, half of what complete separation would give, so some
  // mixing of the groups is allowed.
  EXPECT_GT(outerLead(drawn), 0.25 * triangles);
  // The regrouping may not give away the gain from the vertex cache.
  EXPECT_LT(FifoAcmr(drawn), 0.8 * FifoAcmr(indices));

  std::vector<uint32_t> cacheOrder(indices.size());
  // The same optimiser run on the file's indices gives the expected order. The exact comparison
  // shows that no further step touched the blended primitive.
  meshopt_optimizeVertexCache(cacheOrder.data(), indices.data(), indices.size(), positions.size() / 3);
  EXPECT_EQ(IndicesOf(*blended->GetIndicesResource()), cacheOrder);
}

}  // namespace
}  // namespace brx
