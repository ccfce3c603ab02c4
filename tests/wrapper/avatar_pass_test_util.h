#pragma once

// Small glTF models written by the per-frame pass tests, and a renderer
// fixture that loads them by type and renders frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/components/mesh_component.h"
#include "engine/importer/gltf2_loader.h"
#include "engine/wrapper/avatar_simple_renderer.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace brx {

namespace pass_test {

// One mesh of a test model: its own node, positions (3 floats per vertex,
// drawn as a triangle list), optional morph targets (3 floats per vertex
// each) and optionally a skin, which makes it a skinned mesh.
struct TestMesh {
  std::vector<float> positions;
  std::vector<std::string> targetNames;
  std::vector<std::vector<float>> targets;
  bool skinned = false;
  bool tangents = false;
  // A PNG file: when set, the mesh's material has it as its base colour.
  std::vector<uint8_t> png;
};

// A morph-weight animation on the node of mesh 0 (one weight per target of
// that mesh per key), times 0 and 1.
struct TestWeightAnimation {
  std::string name;
  std::vector<float> weights;  // 2 keys x targets
};

class GltfWriter {
 public:
  int Accessor(const std::vector<float>& values, const char* type, uint32_t count, bool bounds) {
    return static_cast<int>(FloatAccessor(data_, values, type, count, bounds));
  }

  std::string Write(const std::vector<TestMesh>& meshes, const std::string& config,
                    const TestWeightAnimation* animation) {
    std::string nodes, meshJson, sceneNodes, images, materials;
    int materialCount = 0;
    const size_t jointNode = meshes.size();
    for (size_t m = 0; m < meshes.size(); ++m) {
      const TestMesh& mesh = meshes[m];
      const uint32_t n = static_cast<uint32_t>(mesh.positions.size() / 3);
      std::vector<float> normals, uv;
      for (uint32_t v = 0; v < n; ++v) {
        normals.insert(normals.end(), {0, 0, -1});
        uv.insert(uv.end(), {0.5f, 0.5f});
      }
      const int pos = Accessor(mesh.positions, "VEC3", n, true);
      const int nor = Accessor(normals, "VEC3", n, false);
      const int tex = Accessor(uv, "VEC2", n, false);
      std::string prim = R"({"attributes": {"POSITION": )" + std::to_string(pos) + R"(, "NORMAL": )" +
                         std::to_string(nor) + R"(, "TEXCOORD_0": )" + std::to_string(tex);
      if (mesh.tangents) {
        std::vector<float> tangents;
        for (uint32_t v = 0; v < n; ++v) tangents.insert(tangents.end(), {1, 0, 0, 1});
        prim += R"(, "TANGENT": )" + std::to_string(Accessor(tangents, "VEC4", n, false));
      }
      prim += "}";
      if (!mesh.png.empty()) {
        const std::string i = std::to_string(materialCount);
        images += (materialCount ? ", " : "") + std::string(R"({"uri": "data:image/png;base64,)") + Base64(mesh.png) +
                  "\"}";
        materials += (materialCount ? ", " : "") +
                     std::string(R"({"pbrMetallicRoughness": {"baseColorTexture": {"index": )") + i + "}}}";
        prim += R"(, "material": )" + i;
        ++materialCount;
      }
      std::string names;
      if (!mesh.targets.empty()) {
        prim += R"(, "targets": [)";
        for (size_t t = 0; t < mesh.targets.size(); ++t) {
          prim += (t ? ", " : "") + std::string(R"({"POSITION": )") +
                  std::to_string(Accessor(mesh.targets[t], "VEC3", n, true)) + "}";
          names += (t ? ", \"" : "\"") + mesh.targetNames[t] + "\"";
        }
        prim += "]";
      }
      prim += "}";
      meshJson += (m ? ", " : "") + std::string(R"({"extras": {"targetNames": [)") + names + R"(]}, "primitives": [)" +
                  prim + "]}";
      nodes += (m ? ", " : "") + std::string(R"({"name": "Node)") + std::to_string(m) + R"(", "mesh": )" +
               std::to_string(m) + (mesh.skinned ? R"(, "skin": 0)" : "") + "}";
      sceneNodes += (m ? ", " : "") + std::to_string(m);
    }
    nodes += R"(, {"name": "Joint"})";
    sceneNodes += ", " + std::to_string(jointNode);
    std::string animations;
    if (animation) {
      const int times = Accessor({0.0f, 1.0f}, "SCALAR", 2, true);
      const int values =
          Accessor(animation->weights, "SCALAR", static_cast<uint32_t>(animation->weights.size()), false);
      animations =
          R"(, "animations": [{"name": ")" + animation->name +
          R"(", "channels": [{"sampler": 0, "target": {"node": 0, "path": "weights"}}], "samplers": [{"input": )" +
          std::to_string(times) + R"(, "output": )" + std::to_string(values) + "}]}]";
    }
    if (materialCount) {
      std::string textures;
      for (int i = 0; i < materialCount; ++i)
        textures += (i ? ", " : "") + std::string(R"({"source": )") + std::to_string(i) + "}";
      animations += R"(, "images": [)" + images + R"(], "textures": [)" + textures + R"(], "materials": [)" +
                    materials + "]";
    }
    data_.View(0, data_.bytes.size());
    std::string body = R"("asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [)" + sceneNodes +
                       R"(]}], "nodes": [)" + nodes + R"(], "meshes": [)" + meshJson + R"(], "skins": [{"joints": [)" +
                       std::to_string(jointNode) + "]}]" + animations;
    if (!config.empty()) body += R"(, "avatarConfig": )" + config;
    return data_.Gltf(body);
  }

 private:
  sample::GltfBuilder data_;
};

inline std::string Model(const std::vector<TestMesh>& meshes, const std::string& config,
                         const TestWeightAnimation* animation = nullptr) {
  return GltfWriter().Write(meshes, config, animation);
}

// A triangle in the z = 0.5 plane, small enough to stay inside the view.
inline TestMesh Triangle(bool skinned = false) {
  TestMesh m;
  m.positions = {-0.2f, -0.2f, 0.5f, 0.2f, -0.2f, 0.5f, 0.0f, 0.2f, 0.5f};
  m.skinned = skinned;
  return m;
}

// A renderer initialised for 32 x 16 output that loads models by type and
// renders frames; skips the test without a GPU.
class RendererFixture : public RendererTest {
 protected:
  RendererFixture() : RendererTest("brx_pass_") {}

  // Loads (or, with an empty json, removes) a model of `type` and renders
  // the frame that takes it into use; returns that frame's result.
  uint32_t Load(const char* type, const std::string& json) {
    std::string path;
    if (!json.empty()) {
      path = (dir_ / (std::string(type) + "_" + std::to_string(counter_++) + ".gltf")).string();
      std::ofstream(path, std::ios::binary) << json;
    }
    EXPECT_EQ(renderer_.LoadModel(type, path.c_str()), 0u);
    EXPECT_TRUE(WaitIdle());
    return Frame();
  }

  uint32_t Frame() { return renderer_.Render(0); }

  // The state of the model of `type` the frames draw, or null.
  std::shared_ptr<AvatarSimpleRenderer::AvatarParam> State(const char* type) {
    const AvatarSimpleRenderer::ModelMap& active = renderer_.ActiveModels();
    auto it = active.find(type);
    return it == active.end() ? nullptr : it->second;
  }
  // Mesh `mesh` of that model, or null.
  MeshComponent* Component(const char* type, uint32_t mesh) {
    std::shared_ptr<AvatarSimpleRenderer::AvatarParam> p = State(type);
    if (!p || !p->loader) return nullptr;
    auto it = p->loader->GetMeshCache().find(mesh);
    return it == p->loader->GetMeshCache().end() ? nullptr : it->second.get();
  }
};

}  // namespace pass_test
}  // namespace brx
