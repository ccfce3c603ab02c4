/*
 * Builds binary glTF models in memory, paints and encodes their PNG texture, and writes byte
 * buffers to disk. GlbWriter stores raw bytes in data_ and hands back view, accessor and image
 * indices. The two mesh makers generate vertex data, add it through the writer, and paste the
 * returned indices into JSON fragments assigned to its string members. Finish then joins those
 * fragments with the stored binary, so data must be added before the text that names it and Finish
 * must come last. Nodes, joints, textures and morph targets refer to one another by position, so
 * reordering one list means updating the others.
 */
#include "samples/common/glb_writer.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/importer/gltf_constants.h"

namespace brx::sample {

namespace {

constexpr float kPi = 3.14159265358979f;

// Nine significant digits are enough for any float to survive the trip through text unchanged.
std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.9g", v);
  return text;
}

std::string FloatArray(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + Num(v[i]);
  return out + "]";
}

std::string Join(const std::vector<std::string>& items) { return "[" + JoinItems(items) + "]"; }

float Clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// glTF matrices are column-major: a translation sits in elements 12 to 14.
std::vector<float> Translation(float x, float y, float z) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }

}  // namespace

// The bytes are appended first because the view needs the offset that AddBytes returns.
uint32_t GlbWriter::AddView(const void* bytes, size_t size, int32_t target) {
  return data_.View(data_.AddBytes(bytes, size), size, 0, target);
}

// bytes must hold count whole elements, since the size is computed rather than passed: 10 VEC3
// floats are read as 10 * 3 * 4 = 120 bytes. Only min is tested for emptiness, so min and max have
// to be given together.
uint32_t GlbWriter::AddAccessor(const void* bytes, uint32_t count, uint32_t componentType, const char* type,
                                const std::vector<float>& min, const std::vector<float>& max, int32_t target) {
  const uint32_t view =
      AddView(bytes, static_cast<size_t>(count) * ComponentsOf(type) * ComponentSize(componentType), target);
  const std::string bounds = min.empty() ? "" : ",\"min\":" + FloatArray(min) + ",\"max\":" + FloatArray(max);
  return data_.Accessor(view, componentType, count, type, bounds);
}

// v is a flat list whose element count comes from dividing by the components of type, so 12 floats
// become 4 VEC3 or 3 VEC4. The length should be a multiple of that number, because a remainder is
// not counted.
uint32_t GlbWriter::AddFloats(const std::vector<float>& v, const char* type, bool withBounds, int32_t target) {
  const uint32_t comps = ComponentsOf(type);
  const uint32_t count = static_cast<uint32_t>(v.size() / comps);
  std::vector<float> mn, mx;
  if (withBounds && count > 0) {
    // Starting from the first element avoids artificial extremes, and the count test above
    // guarantees that this element exists.
    mn.assign(v.begin(), v.begin() + comps);
    mx = mn;
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t c = 0; c < comps; ++c) {
        mn[c] = std::min(mn[c], v[i * comps + c]);
        mx[c] = std::max(mx[c], v[i * comps + c]);
      }
    }
  }
  return AddAccessor(v.data(), count, gltf::kFloat, type, mn, mx, target);
}

uint32_t GlbWriter::AddPngImage(const std::vector<uint8_t>& png) {
  const uint32_t view = AddView(png.data(), png.size());
  images_.push_back("{\"bufferView\":" + std::to_string(view) + ",\"mimeType\":\"image/png\"}");
  // The result is the position in the images array that Finish writes, which is the number a
  // texture's source must use. It is not the view index.
  return static_cast<uint32_t>(images_.size() - 1);
}

// scenes, nodes and meshes are written unconditionally and must hold JSON by now, or a key would
// be left without a value. The other members are skipped when empty.
std::vector<uint8_t> GlbWriter::Finish() const {
  std::string json = "\"asset\":{\"version\":\"2.0\",\"generator\":\"brx sample generator\"},\"scene\":0,\"scenes\":" +
                     scenes + ",\"nodes\":" + nodes + ",\"meshes\":" + meshes;
  if (!materials.empty()) json += ",\"materials\":" + materials;
  if (!skins.empty()) json += ",\"skins\":" + skins;
  if (!animations.empty()) json += ",\"animations\":" + animations;
  if (!textures.empty()) json += ",\"textures\":" + textures;
  if (!samplers.empty()) json += ",\"samplers\":" + samplers;
  if (!images_.empty()) json += ",\"images\":" + Join(images_);
  if (!extraMembers.empty()) json += "," + extraMembers;
  // Glb runs on a copy, which leaves data_ untouched and lets this method stay const.
  GltfBuilder data = data_;
  return data.Glb(json);
}

std::vector<uint8_t> EncodePngRgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t stride, bool fast) {
  std::vector<uint8_t> out;
  png_image image;
  // libpng's simplified API expects the whole structure cleared before its fields are set,
  // including its internal pointer.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  if (fast) image.flags |= PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // With no output buffer this call only reports the size needed; the second call does the
  // writing. Either failure gives an empty vector, so callers can test for that.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba, static_cast<png_int_32>(stride), nullptr)) {
    return {};
  }
  out.resize(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba, static_cast<png_int_32>(stride), nullptr)) {
    return {};
  }
  // The second call stores the number of bytes it wrote in size, so the vector is fitted to the
  // actual PNG.
  out.resize(size);
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands on the left so that the file is closed even after a short write. Its result
  // counts too, because buffered data may fail to reach the disk only at that point.
  return std::fclose(f) == 0 && ok;
}

// Paints in layers, with later shapes overwriting earlier ones, so the order of the set calls
// decides what shows. Row 0 is the top of the head and u = 0.5 the middle of the face, matching
// the coordinates MakeSampleHead assigns.
std::vector<uint8_t> PaintFace(uint32_t size) {
  std::vector<uint8_t> px(size * size * 4);
  // The result is below 1 inside the ellipse, exactly 1 on its edge and above 1 outside.
  auto ellipse = [](float u, float v, float cu, float cv, float ru, float rv) {
    const float du = (u - cu) / ru, dv = (v - cv) / rv;
    return du * du + dv * dv;
  };
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      // Sampling at pixel centres keeps the picture symmetric about u = 0.5.
      const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(size),
                  v = (static_cast<float>(y) + 0.5f) / static_cast<float>(size);
      float c[3] = {0.90f, 0.71f, 0.59f};  // skin
      auto set = [&](float r, float g, float b) {
        c[0] = r;
        c[1] = g;
        c[2] = b;
      };
      const float hairLine = 0.24f;
      // u near 0 or 1 is the back of the head, where the hair reaches further down than it does
      // over the forehead.
      const bool back = u < 0.26f || u > 0.74f;
      if (v < hairLine || (back && v < 0.52f)) set(0.28f, 0.17f, 0.10f);  // hair
      for (float side : {-1.0f, 1.0f}) {
        const float eu = 0.5f + side * 0.075f;
        if (ellipse(u, v, eu, 0.31f, 0.04f, 0.008f) < 1.0f) set(0.25f, 0.15f, 0.09f);  // brow
        // White, iris and pupil share one centre and shrink in turn, so they must be painted in
        // this order for all three to stay visible.
        const float e = ellipse(u, v, eu, 0.40f, 0.035f, 0.03f);
        if (e < 1.0f) set(0.97f, 0.97f, 0.95f);                                         // eye white
        if (ellipse(u, v, eu, 0.40f, 0.016f, 0.022f) < 1.0f) set(0.20f, 0.35f, 0.55f);  // iris
        if (ellipse(u, v, eu, 0.40f, 0.007f, 0.01f) < 1.0f) set(0.03f, 0.03f, 0.03f);   // pupil
        if (ellipse(u, v, 0.5f + side * 0.11f, 0.56f, 0.04f, 0.03f) < 1.0f) {           // cheeks
          set(0.93f, 0.62f, 0.55f);
        }
      }
      if (ellipse(u, v, 0.5f, 0.50f, 0.015f, 0.04f) < 1.0f) set(0.84f, 0.62f, 0.50f);  // nose
      // Mouth: a smiling arc.
      const float mu = (u - 0.5f) / 0.07f;
      if (std::fabs(mu) < 1.0f) {
        // v grows downwards, so the middle of the mouth at 0.645 lies lower than its corners at
        // 0.625, which makes the smile.
        const float centre = 0.625f + 0.02f * (1.0f - mu * mu);
        if (std::fabs(v - centre) < 0.011f) set(0.72f, 0.18f, 0.20f);
      }
      uint8_t* p = &px[(y * size + x) * 4];
      // Adding 0.5 turns the truncating cast into rounding: 0.71 gives 181.05 + 0.5 and is stored
      // as 181.
      for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(Clamp01(c[i]) * 255.0f + 0.5f);
      p[3] = 255;
    }
  }
  return px;
}

std::vector<uint8_t> MakeSampleHead() {
  std::vector<float> pos, nrm, uv, w, jaw, puff;
  std::vector<uint16_t> joints;
  std::vector<uint16_t> idx;
  // Adds a patch of (rings + 1) * (seg + 1) vertices and joins them with triangles. point must
  // append exactly one vertex per call, since the indices are worked out from base and the row
  // length alone. The last column repeats the first one's position so that u can end at 1 there
  // instead of jumping back to 0.
  auto grid = [&](uint32_t rings, uint32_t seg, auto&& point) {
    const uint32_t base = static_cast<uint32_t>(pos.size() / 3);
    for (uint32_t i = 0; i <= rings; ++i) {
      for (uint32_t j = 0; j <= seg; ++j) point(i, j);
    }
    for (uint32_t i = 0; i < rings; ++i) {
      for (uint32_t j = 0; j < seg; ++j) {
        const uint32_t a = base + i * (seg + 1) + j, b = a + 1, c = a + seg + 1, d = c + 1;
        // With rows running downwards and columns towards +X at the front, a, c, b is
        // counter-clockwise seen from outside, which glTF treats as the front face. The 16-bit
        // cast holds because head and neck together have 2665 + 297 = 2962 vertices.
        for (uint32_t k : {a, c, b, b, c, d}) idx.push_back(static_cast<uint16_t>(k));
      }
    }
  };
  // Appends to every vertex array at once, which keeps them the same length. The joint numbers 0
  // and 1 are positions in the skin's joint list, neck then head, and their two weights add up to
  // 1. Only vertices that fully follow the head receive morph offsets.
  auto vertex = [&](float x, float y, float z, float nx, float ny, float nz, float u, float v, float headWeight) {
    pos.insert(pos.end(), {x, y, z});
    const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    nrm.insert(nrm.end(), {nx / len, ny / len, nz / len});
    uv.insert(uv.end(), {u, v});
    joints.insert(joints.end(), {0, 1, 0, 0});
    w.insert(w.end(), {1.0f - headWeight, headWeight, 0.0f, 0.0f});
    // Jaw: the lower front of the head drops and comes forward a little.
    const float jf = headWeight >= 1.0f ? Clamp01((0.05f - y) / 0.6f) * Clamp01(z / 0.9f + 0.2f) : 0.0f;
    // The jaw factor grows from 0 at y = 0.05 to 1 at y = -0.55 and fades out towards the back. At
    // y = -0.25, z = 0.54 it is 0.5 * 0.8 = 0.4, a drop of 0.112 and a forward shift of 0.024.
    jaw.insert(jaw.end(), {0.0f, -0.28f * jf, 0.06f * jf});
    // Cheeks: a bulge sideways around mouth height at the front.
    const float cf = headWeight >= 1.0f ? std::exp(-(y + 0.05f) * (y + 0.05f) / 0.04f) * Clamp01(z / 0.9f) *
                                              Clamp01(std::fabs(x) / 0.5f)
                                        : 0.0f;
    // The sign follows x so that both cheeks move outwards. The factor falls to 0 at x = 0, so the
    // two sides meet without a step.
    puff.insert(puff.end(), {x > 0 ? 0.12f * cf : -0.12f * cf, 0.0f, 0.05f * cf});
  };
  // Head: an ellipsoid centred at (0, 0.2, 0), the face looking along +Z.
  const float ra = 0.8f, rb = 1.0f, rc = 0.9f;
  const uint32_t rings = 40, seg = 64;
  grid(rings, seg, [&](uint32_t i, uint32_t j) {
    const float theta = kPi * static_cast<float>(i) / static_cast<float>(rings),
                phi = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(seg) - kPi;
    const float sx = std::sin(theta) * std::sin(phi), sy = std::cos(theta), sz = std::sin(theta) * std::cos(phi);
    // Dividing by the radii gives the ellipsoid's true normal direction; the scaled position would
    // lean wrongly. v stops at 0.85, leaving the bottom of the texture to the neck.
    vertex(ra * sx, 0.2f + rb * sy, rc * sz, sx / ra, sy / rb, sz / rc, static_cast<float>(j) / seg,
           0.85f * static_cast<float>(i) / static_cast<float>(rings), 1.0f);
  });
  // Neck: an open cylinder; its top follows the head, its base stays.
  const uint32_t neckRings = 8, neckSeg = 32;
  grid(neckRings, neckSeg, [&](uint32_t i, uint32_t j) {
    const float phi = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(neckSeg) - kPi;
    const float y = -0.45f - 1.0f * static_cast<float>(i) / static_cast<float>(neckRings);
    // The head weight is 1 down to y = -0.55 and reaches 0 at y = -1.1, so the neck bends
    // gradually: at y = -0.7 it is about 0.73. The fixed v of 0.93 samples a row of the face
    // texture that is plain skin.
    vertex(0.36f * std::sin(phi), y, 0.36f * std::cos(phi), std::sin(phi), 0.0f, std::cos(phi),
           static_cast<float>(j) / neckSeg, 0.93f, Clamp01((y + 1.1f) / 0.55f));
  });
  const uint32_t n = static_cast<uint32_t>(pos.size() / 3);

  GlbWriter g;
  // glTF requires min and max on vertex positions, hence the bounds here and not on normals or
  // texture coordinates.
  const uint32_t aPos = g.AddFloats(pos, "VEC3", true, gltf::kArrayBuffer);
  const uint32_t aNrm = g.AddFloats(nrm, "VEC3", false, gltf::kArrayBuffer);
  const uint32_t aUv = g.AddFloats(uv, "VEC2", false, gltf::kArrayBuffer);
  const uint32_t aJ = g.AddAccessor(joints.data(), n, gltf::kUnsignedShort, "VEC4", {}, {}, gltf::kArrayBuffer);
  const uint32_t aW = g.AddFloats(w, "VEC4", false, gltf::kArrayBuffer);
  const uint32_t aJaw = g.AddFloats(jaw, "VEC3", true);
  const uint32_t aPuff = g.AddFloats(puff, "VEC3", true);
  const uint32_t aIdx = g.AddAccessor(idx.data(), static_cast<uint32_t>(idx.size()), gltf::kUnsignedShort, "SCALAR", {},
                                      {}, gltf::kElementArrayBuffer);
  // Inverse bind matrices undo each joint's rest position in the model. The neck rests at y = -1.3
  // and the head at -1.3 + 0.7 = -0.6, so the shifts are +1.3 and +0.6. Changing a node
  // translation below means changing these as well.
  std::vector<float> ibm = Translation(0, 1.3f, 0);
  const std::vector<float> headIbm = Translation(0, 0.6f, 0);
  ibm.insert(ibm.end(), headIbm.begin(), headIbm.end());
  const uint32_t aIbm = g.AddFloats(ibm, "MAT4");
  // The clip: a nod with the jaw opening, then a smile with puffed cheeks.
  const std::vector<float> times = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f};
  std::vector<float> rot;
  for (float deg : {0.0f, 14.0f, 0.0f, -10.0f, 0.0f}) {
    const float a = deg * kPi / 180.0f;
    // Quaternions are stored x, y, z, w and use half the angle: 14 degrees gives about (0.122, 0,
    // 0, 0.993). A positive turn about X tips the face, which looks along +Z, downwards.
    rot.insert(rot.end(), {std::sin(a / 2), 0.0f, 0.0f, std::cos(a / 2)});
  }
  // Each key holds two values, jaw then cheeks, so five times need ten numbers. At 0.5 s the pair
  // is (0.8, 0) and at 1 s it is (0, 0.7).
  const std::vector<float> weights = {0.0f, 0.0f, 0.8f, 0.0f, 0.0f, 0.7f, 0.5f, 0.0f, 0.0f, 0.0f};
  // glTF also requires min and max on the key times of an animation.
  const uint32_t aTimes = g.AddFloats(times, "SCALAR", true);
  const uint32_t aRot = g.AddFloats(rot, "VEC4");
  const uint32_t aWeights = g.AddFloats(weights, "SCALAR");
  const std::vector<uint8_t> face = PaintFace(256);
  // The returned index is not kept: this is the writer's first image, so it is number 0, as the
  // texture's source below assumes.
  g.AddPngImage(EncodePngRgba(face.data(), 256, 256, 256 * 4));

  auto I = [](uint32_t v) { return std::to_string(v); };
  // Nodes are referred to by position: 0 model, 1 neck, 2 head, 3 mesh. The skin and the animation
  // channels use these numbers directly.
  g.nodes =
      "[{\"name\":\"HeadModel\",\"children\":[1,3]},"
      "{\"name\":\"neck\",\"translation\":[0,-1.3,0],\"children\":[2]},"
      "{\"name\":\"head\",\"translation\":[0,0.7,0]},"
      "{\"name\":\"HeadMesh\",\"mesh\":0,\"skin\":0}]";
  // The target names, the default weights, the targets list and the pairs in the weight track must
  // share one order, jaw before cheeks.
  g.meshes =
      "[{\"name\":\"Head\",\"weights\":[0,0],\"extras\":{\"targetNames\":[\"jawOpen\",\"cheekPuff\"]},"
      "\"primitives\":[{\"attributes\":{\"POSITION\":" +
      I(aPos) + ",\"NORMAL\":" + I(aNrm) + ",\"TEXCOORD_0\":" + I(aUv) + ",\"JOINTS_0\":" + I(aJ) +
      ",\"WEIGHTS_0\":" + I(aW) + "},\"indices\":" + I(aIdx) + ",\"material\":0,\"targets\":[{\"POSITION\":" + I(aJaw) +
      "},{\"POSITION\":" + I(aPuff) + "}]}]}]";
  g.materials =
      "[{\"name\":\"Skin\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
      "\"metallicFactor\":0.0,\"roughnessFactor\":0.7}}]";
  g.textures = "[{\"source\":0,\"sampler\":0}]";
  g.samplers = "[{\"magFilter\":" + std::to_string(gltf::kLinear) + ",\"minFilter\":" + std::to_string(gltf::kLinear) +
               "}]";
  // Joint order must match both the inverse bind matrices and the joint numbers stored in the
  // vertices.
  g.skins = "[{\"name\":\"HeadSkin\",\"joints\":[1,2],\"skeleton\":1,\"inverseBindMatrices\":" + I(aIbm) + "}]";
  g.animations = "[{\"name\":\"NodAndTalk\",\"samplers\":[{\"input\":" + I(aTimes) + ",\"output\":" + I(aRot) +
                 ",\"interpolation\":\"LINEAR\"},{\"input\":" + I(aTimes) + ",\"output\":" + I(aWeights) +
                 ",\"interpolation\":\"LINEAR\"}],\"channels\":[{\"sampler\":0,\"target\":{\"node\":2,\"path\":"
                 "\"rotation\"}},{\"sampler\":1,\"target\":{\"node\":3,\"path\":\"weights\"}}]}]";
  return g.Finish();
}

std::vector<uint8_t> MakeHeavyMesh(uint32_t triangles, uint32_t morphTargets, uint32_t jointCount) {
  // A sphere of radius 1 on a rings x (2 rings) grid: 4 rings^2 triangles.
  uint32_t rings = 2;
  while (4ull * rings * rings < triangles) ++rings;
  const uint32_t seg = 2 * rings;
  std::vector<float> pos, nrm, uv, w;
  std::vector<uint16_t> joints;
  std::vector<uint32_t> idx;
  // A skin needs a joint, and jointCount - 1 below would wrap around if the count stayed 0.
  if (jointCount == 0) jointCount = 1;
  for (uint32_t i = 0; i <= rings; ++i) {
    for (uint32_t j = 0; j <= seg; ++j) {
      const float theta = kPi * static_cast<float>(i) / static_cast<float>(rings),
                  phi = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(seg) - kPi;
      const float x = std::sin(theta) * std::sin(phi), y = std::cos(theta), z = std::sin(theta) * std::cos(phi);
      pos.insert(pos.end(), {x, y, z});
      // On a unit sphere around the origin the position is already the unit normal.
      nrm.insert(nrm.end(), {x, y, z});
      uv.insert(uv.end(),
                {static_cast<float>(j) / static_cast<float>(seg), static_cast<float>(i) / static_cast<float>(rings)});
      // Four neighbouring joints of the chain along y share the vertex.
      const float t = (1.0f - y) * 0.5f * static_cast<float>(jointCount - 1);
      // t is the vertex's place along the chain, 0 at the top and jointCount - 1 at the bottom.
      // With 5 joints a vertex at y = 0 gets t = 2.
      const uint32_t j0 = std::min(static_cast<uint32_t>(t), jointCount - 1);
      float ww[4];
      float sum = 0.0f;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t jk = std::min(j0 + k, jointCount - 1);
        joints.push_back(static_cast<uint16_t>(jk));
        // Influence falls with distance along the chain: 1 at the joint itself, 0.2 one joint away
        // and about 0.11 two away.
        ww[k] = 1.0f / (1.0f + std::fabs(t - static_cast<float>(jk)) * 4.0f);
        sum += ww[k];
      }
      // Dividing by the sum makes the four weights add up to 1, as skinning expects.
      for (float v : ww) w.push_back(v / sum);
    }
  }
  for (uint32_t i = 0; i < rings; ++i) {
    for (uint32_t j = 0; j < seg; ++j) {
      const uint32_t a = i * (seg + 1) + j, b = a + 1, c = a + seg + 1, d = c + 1;
      idx.insert(idx.end(), {a, c, b, b, c, d});
    }
  }
  const uint32_t n = static_cast<uint32_t>(pos.size() / 3);
  GlbWriter g;
  const uint32_t aPos = g.AddFloats(pos, "VEC3", true, gltf::kArrayBuffer);
  const uint32_t aNrm = g.AddFloats(nrm, "VEC3", false, gltf::kArrayBuffer);
  const uint32_t aUv = g.AddFloats(uv, "VEC2", false, gltf::kArrayBuffer);
  const uint32_t aJ = g.AddAccessor(joints.data(), n, gltf::kUnsignedShort, "VEC4", {}, {}, gltf::kArrayBuffer);
  const uint32_t aW = g.AddFloats(w, "VEC4", false, gltf::kArrayBuffer);
  // Indices are 32-bit here because requests above 129600 triangles produce more than 65536
  // vertices.
  const uint32_t aIdx = g.AddAccessor(idx.data(), static_cast<uint32_t>(idx.size()), gltf::kUnsignedInt, "SCALAR", {},
                                      {}, gltf::kElementArrayBuffer);
  std::string targets = "[", weights = "[";
  for (uint32_t t = 0; t < morphTargets; ++t) {
    std::vector<float> d(pos.size());
    for (uint32_t v = 0; v < n; ++v) {
      // Each target is a ripple of at most 0.02 along the normal. Its frequencies and phase come
      // from t, so the targets differ from one another yet are the same on every run.
      const float s = 0.02f * std::sin(pos[v * 3] * static_cast<float>(t % 7 + 1) +
                                       pos[v * 3 + 1] * static_cast<float>(t % 5 + 1) + static_cast<float>(t));
      for (uint32_t c = 0; c < 3; ++c) d[v * 3 + c] = s * nrm[v * 3 + c];
    }
    targets += (t ? ",{\"POSITION\":" : "{\"POSITION\":") + std::to_string(g.AddFloats(d, "VEC3", true)) + "}";
    // Default weights cycle through 0.5, 0.25, about 0.167 and 0.125. One is added per target,
    // keeping both lists equally long.
    weights += (t ? "," : "") + Num(0.5f / static_cast<float>(1 + t % 4));
  }
  targets += "]";
  weights += "]";
  // The chain runs down the sphere from y = 1 to y = -1.
  std::string nodes = "[{\"name\":\"HeavyModel\",\"children\":[1,2]},{\"name\":\"HeavyMesh\",\"mesh\":0,\"skin\":0}";
  std::vector<float> ibm;
  // Spacing between joints over the sphere's height of 2: five joints are 0.5 apart. A single
  // joint gets 0, which avoids dividing by zero.
  const float step = jointCount > 1 ? 2.0f / static_cast<float>(jointCount - 1) : 0.0f;
  std::string jointList = "[";
  for (uint32_t k = 0; k < jointCount; ++k) {
    // Nodes 0 and 1 are the model and the mesh, so joint k is node 2 + k.
    const uint32_t node = 2 + k;
    // Translations are relative to the parent: the first joint goes up to y = 1 and each later one
    // steps down from the joint before it.
    nodes += ",{\"name\":\"joint" + std::to_string(k) + "\",\"translation\":[0," + Num(k == 0 ? 1.0f : -step) + ",0]";
    if (k + 1 < jointCount) nodes += ",\"children\":[" + std::to_string(node + 1) + "]";
    nodes += "}";
    jointList += (k ? "," : "") + std::to_string(node);
    // The matrix needs the joint's absolute height, negated. With a step of 0.5, joint 3 rests at
    // y = -0.5 and is shifted by +0.5.
    const std::vector<float> m = Translation(0, -(1.0f - step * static_cast<float>(k)), 0);
    ibm.insert(ibm.end(), m.begin(), m.end());
  }
  jointList += "]";
  g.nodes = nodes + "]";
  const uint32_t aIbm = g.AddFloats(ibm, "MAT4");
  auto I = [](uint32_t v) { return std::to_string(v); };
  g.meshes = "[{\"name\":\"Heavy\",\"weights\":" + weights +
             ",\"primitives\":[{\"attributes\":{\"POSITION\":" + I(aPos) + ",\"NORMAL\":" + I(aNrm) +
             ",\"TEXCOORD_0\":" + I(aUv) + ",\"JOINTS_0\":" + I(aJ) + ",\"WEIGHTS_0\":" + I(aW) +
             "},\"indices\":" + I(aIdx) + ",\"material\":0,\"targets\":" + targets + "}]}]";
  g.materials =
      "[{\"name\":\"Metal\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.8,0.5,0.3,1],"
      "\"metallicFactor\":0.5,\"roughnessFactor\":0.4}}]";
  g.skins = "[{\"joints\":" + jointList + ",\"skeleton\":2,\"inverseBindMatrices\":" + I(aIbm) + "}]";
  return g.Finish();
}

}  // namespace brx::sample
