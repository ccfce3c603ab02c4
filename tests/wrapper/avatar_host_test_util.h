#pragma once

// Host-side checks of rendered frames: models made of flat quads written by
// the test, and the output planes read back through GetOutputBuffer. The
// renderer's camera has an identity view and projection until something
// sets them, so a quad's x and y are its place in clip space.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/wrapper/brx_simple_renderer.h"
#include "tests/wrapper/avatar_test_fixture.h"

namespace brx::pass_test {

// One node of a quad model: a name, a parent (-1 for a scene root), an
// optional translation and, when `quad` is set, a mesh that covers x from
// x0 to x1 and y from -1 to 1 at z = 0.5 (in the node's space), facing -z.
struct QuadNode {
  std::string name;
  int parent = -1;
  bool quad = false;
  float x0 = -1.0f, x1 = 0.0f;
  float translation[3] = {0.0f, 0.0f, 0.0f};
  // A PNG file for the quad's base colour; empty for a plain white quad.
  std::vector<uint8_t> png;
  // Whether the quad carries tangents (+x, right-handed), which normal maps need.
  bool tangents = false;
  // A PNG file for the material's normal map and its scale; empty for none.
  std::vector<uint8_t> normalPng;
  float normalScale = 1.0f;
  // The node's "matrix" (16 numbers, glTF order), written instead of the
  // translation when set.
  std::vector<float> matrix;
  bool doubleSided = true;
};

// A glTF text with the nodes, their quads (one mesh each, in node order)
// and `config` (the text of the configuration members with their names, or
// empty). `extra` is added to the top-level object as it is.
inline std::string QuadGltf(const std::vector<QuadNode>& nodes, const std::string& config,
                            const std::string& extra = "") {
  sample::GltfBuilder data;
  std::string meshes, nodeJson, roots, images, textures, materials;
  int meshCount = 0, imageCount = 0;
  auto accessor = [&](const std::vector<float>& values, const char* type, bool bounds) {
    return static_cast<int>(FloatAccessor(data, values, type, 4, bounds));
  };
  for (size_t n = 0; n < nodes.size(); ++n) {
    const QuadNode& node = nodes[n];
    std::string children;
    for (size_t c = 0; c < nodes.size(); ++c) {
      if (nodes[c].parent == static_cast<int>(n)) children += (children.empty() ? "" : ", ") + std::to_string(c);
    }
    std::string json = R"({"name": ")" + node.name + "\"";
    if (!children.empty()) json += R"(, "children": [)" + children + "]";
    const float* t = node.translation;
    if (!node.matrix.empty()) {
      json += R"(, "matrix": [)";
      for (size_t i = 0; i < node.matrix.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof(number), "%.9g", static_cast<double>(node.matrix[i]));
        json += (i ? ", " : "") + std::string(number);
      }
      json += "]";
    } else if (t[0] != 0.0f || t[1] != 0.0f || t[2] != 0.0f) {
      json += R"(, "translation": [)" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " +
              std::to_string(t[2]) + "]";
    }
    if (node.quad) {
      // Two triangles, both wound to face -z (towards the camera), as their
      // normals do.
      const int pos =
          accessor({node.x0, -1, 0.5f, node.x1, -1, 0.5f, node.x0, 1, 0.5f, node.x1, 1, 0.5f}, "VEC3", true);
      const int nor = accessor({0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1}, "VEC3", false);
      const int uv = accessor({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, "VEC2", false);
      const int tan = node.tangents ? accessor({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4", false) : -1;
      std::string material = std::to_string(meshCount);
      std::string base;
      if (!node.png.empty()) {
        images += (imageCount ? ", " : "") + std::string(R"({"uri": "data:image/png;base64,)") + Base64(node.png) +
                  "\"}";
        textures += (imageCount ? ", " : "") + std::string(R"({"source": )") + std::to_string(imageCount) + "}";
        base = R"(, "baseColorTexture": {"index": )" + std::to_string(imageCount) + "}";
        ++imageCount;
      }
      std::string normal;
      if (!node.normalPng.empty()) {
        images += (imageCount ? ", " : "") + std::string(R"({"uri": "data:image/png;base64,)") +
                  Base64(node.normalPng) + "\"}";
        textures += (imageCount ? ", " : "") + std::string(R"({"source": )") + std::to_string(imageCount) + "}";
        normal = R"(, "normalTexture": {"index": )" + std::to_string(imageCount) + R"(, "scale": )" +
                 std::to_string(node.normalScale) + "}";
        ++imageCount;
      }
      materials += (meshCount ? ", " : "") +
                   std::string(R"({"pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1], "metallicFactor": 0, )"
                               R"("roughnessFactor": 1)") +
                   base + "}" + normal + R"(, "doubleSided": )" + (node.doubleSided ? "true" : "false") + "}";
      meshes += (meshCount ? ", " : "") + std::string(R"({"primitives": [{"attributes": {"POSITION": )") +
                std::to_string(pos) + R"(, "NORMAL": )" + std::to_string(nor) + R"(, "TEXCOORD_0": )" +
                std::to_string(uv) + (tan >= 0 ? R"(, "TANGENT": )" + std::to_string(tan) : std::string()) +
                R"(}, "indices": INDICES, "material": )" + material + "}]}";
      json += R"(, "mesh": )" + std::to_string(meshCount);
      ++meshCount;
    }
    nodeJson += (n ? ", " : "") + json + "}";
    if (node.parent < 0) roots += (roots.empty() ? "" : ", ") + std::to_string(n);
  }
  // The index list goes last; every mesh shares it.
  const uint32_t indexOffset = data.AddBytes(std::vector<uint16_t>{0, 2, 1, 2, 3, 1});
  data.View(0, indexOffset);
  const std::string indexAccessor =
      std::to_string(data.Accessor(data.View(indexOffset, 12), gltf::kUnsignedShort, 6, "SCALAR"));
  for (size_t at = meshes.find("INDICES"); at != std::string::npos; at = meshes.find("INDICES")) {
    meshes.replace(at, 7, indexAccessor);
  }
  std::string json = R"("asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [)" + roots +
                     R"(]}], "nodes": [)" + nodeJson + "]";
  if (meshCount) json += R"(, "meshes": [)" + meshes + R"(], "materials": [)" + materials + "]";
  if (imageCount) json += R"(, "images": [)" + images + R"(], "textures": [)" + textures + "]";
  if (!extra.empty()) json += ", " + extra;
  if (!config.empty()) json += ", " + config;
  return data.Gltf(json);
}

// The usual single quad under a node "Neck", with an "avatarConfig" body.
inline std::string QuadAvatar(float x0, float x1, const std::string& configBody) {
  std::vector<QuadNode> nodes(2);
  nodes[0].name = "Neck";
  nodes[1].name = "Face";
  nodes[1].parent = 0;
  nodes[1].quad = true;
  nodes[1].x0 = x0;
  nodes[1].x1 = x1;
  return QuadGltf(nodes, "\"avatarConfig\": " + configBody);
}

// A 2 x 2 PNG of one RGBA colour (8 bits, no filtering).
inline std::vector<uint8_t> SolidPng(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int s : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto chunk = [&](std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<uint8_t> header;
  be32(header, 2);
  be32(header, 2);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  std::vector<uint8_t> raw;
  for (int y = 0; y < 2; ++y) raw.insert(raw.end(), {0, r, g, b, a, r, g, b, a});
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

inline float SrgbDecode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

// A renderer fixture whose checks go through the host interface only: it
// loads models by type and reads back frames.
class HostFrameTest : public RendererTest {
 protected:
  HostFrameTest() : RendererTest("brx_host_") {}

  static constexpr uint32_t kW = 32;
  static constexpr uint32_t kH = 16;

  ISimpleRenderer& Host() { return renderer_; }

  std::string File(const std::string& text, const char* extension = ".gltf") {
    const std::string path = (dir_ / ("f" + std::to_string(counter_++) + extension)).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string File(const std::vector<uint8_t>& bytes, const char* extension) {
    return File(std::string(bytes.begin(), bytes.end()), extension);
  }
  // Sends a request and waits until the worker has done what it queued.
  uint32_t Request(const std::string& json) {
    const uint32_t code = Host().LoadModelFromJson(json.c_str());
    EXPECT_TRUE(WaitIdle());
    return code;
  }
  // Loads (an empty text removes) the model of `type` and waits for the worker.
  void Load(const char* type, const std::string& gltf) {
    const std::string path = gltf.empty() ? std::string() : File(gltf);
    ASSERT_EQ(Host().LoadModel(type, path.c_str()), 0u);
    ASSERT_TRUE(WaitIdle());
  }

  // One frame in the current thumbnail mode; the middle row's coverage (0
  // or 1 per column) from the alpha plane, or from the RGBA alpha.
  std::vector<uint8_t> Coverage() {
    std::vector<uint8_t> row(kW, 0);
    EXPECT_EQ(Host().Render(0), 0u);
    PlaneView view;
    uint32_t x = 0, y = 0;
    EXPECT_EQ(Host().GetOutputBuffer(&view, &x, &y), 0u);
    if (!view.planes[0] || view.width != kW) return row;
    for (uint32_t c = 0; c < kW; ++c) {
      const uint8_t a = view.layout == PLANE_LAYOUT_RGBA ? view.planes[0][(kH / 2) * view.strides[0] + c * 4 + 3]
                                                         : view.planes[0][(kH / 2) * view.strides[0] + c];
      row[c] = a > 127 ? 1 : 0;
    }
    return row;
  }
  // Full coverage on the [from, to) column ranges and none elsewhere, with
  // a column of slack at each edge for the multisampled boundary.
  static void ExpectCoverage(const std::vector<uint8_t>& row,
                             const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    for (uint32_t c = 0; c < row.size(); ++c) {
      bool edge = false, inside = false;
      for (const auto& [from, to] : ranges) {
        edge = edge || (c + 1 >= from && c <= from) || (c + 1 >= to && c <= to);
        inside = inside || (c >= from && c < to);
      }
      if (!edge) {
        EXPECT_EQ(row[c], inside ? 1 : 0) << "column " << c;
      }
    }
  }
  static void ExpectCoverage(const std::vector<uint8_t>& row, uint32_t from, uint32_t to) {
    ExpectCoverage(row, {{from, to}});
  }
  // One thumbnail frame (thumbnail mode must be set); the RGBA bytes of the
  // pixel at (col, row), zeros when the frame has none.
  std::array<uint8_t, 4> PixelBytes(uint32_t col, uint32_t row) {
    std::array<uint8_t, 4> out{};
    EXPECT_EQ(Host().Render(0), 0u);
    PlaneView view;
    uint32_t x = 0, y = 0;
    EXPECT_EQ(Host().GetOutputBuffer(&view, &x, &y), 0u);
    EXPECT_EQ(view.layout, PLANE_LAYOUT_RGBA);
    if (!view.planes[0] || view.layout != PLANE_LAYOUT_RGBA || view.width != kW) return out;
    const uint8_t* p = view.planes[0] + row * view.strides[0] + col * 4;
    std::copy(p, p + 4, out.begin());
    return out;
  }
  // The same frame's pixel as linear colour.
  std::array<float, 4> Pixel(uint32_t col, uint32_t row) {
    const std::array<uint8_t, 4> p = PixelBytes(col, row);
    std::array<float, 4> out{};
    for (size_t i = 0; i < 3; ++i) out[i] = SrgbDecode(p[i] / 255.0f);
    out[3] = p[3] / 255.0f;
    return out;
  }
};

}  // namespace brx::pass_test
