/*
 * Generates a complete rigged avatar as GLB bytes from formulas. MakeAvatar builds the skeleton,
 * has BuildParts shape vertex streams around its joints, writes meshes, nodes, skin, idle clip,
 * textures and materials through one GlbWriter, and adds the avatar configuration as extra JSON.
 * The pieces are linked by plain indices: joint order fixes the node numbers, texture order fixes
 * what Materials refers to, and material order fixes the numbers stored in the primitives. Names
 * are links too, because joints are looked up by name and a morph target's movement is derived
 * from its name.
 */
#include "samples/common/sample_avatar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "engine/importer/gltf_constants.h"
#include "engine/wrapper/config/channel_names.h"
#include "samples/common/glb_writer.h"

namespace brx::sample {

namespace {

constexpr float kPi = 3.14159265358979f;
using gltf::kArrayBuffer;
using gltf::kElementArrayBuffer;
using gltf::kFloat;
using gltf::kUnsignedInt;
using gltf::kUnsignedShort;

// ---------------------------------------------------------------------------
// Small vector arithmetic in glTF space (right-handed, y up, the avatar
// facing +z, its left side at +x).

struct V3 {
  float x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// A vector of almost no length becomes +y instead of being divided by zero. Degenerate normals and
// tangents therefore still come out with unit length.
V3 Normalize(V3 a) {
  const float len = std::sqrt(Dot(a, a));
  return len > 1e-12f ? a * (1.0f / len) : V3{0, 1, 0};
}
V3 Lerp(V3 a, V3 b, float t) { return a + (b - a) * t; }

float Clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }
// Smoothstep from 0 at e0 to 1 at e1, flat beyond both. The edges may be given in falling order
// for a fade-out: Smooth(1.0, 0.6, x) is 0 at x = 1, 0.5 at 0.8 and 1 at 0.6. They must differ,
// since their difference is the divisor.
float Smooth(float e0, float e1, float x) {
  const float t = Clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

// Seven significant digits keep the JSON short and hide float noise: 0.1f is written as 0.1, not
// 0.1000000015.
std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.7g", v);
  return text;
}
std::string Vec(std::initializer_list<float> v) {
  std::string out = "[";
  // The text starts as a lone bracket, so a length above 1 means that a number is already there
  // and a comma is due.
  for (float f : v) out += (out.size() > 1 ? "," : "") + Num(f);
  return out + "]";
}
// Adds the quotes and escapes nothing, so the text must not contain quotes, backslashes or control
// characters.
std::string Str(const std::string& s) { return "\"" + s + "\""; }

// FNV-1a over the bytes. The cast to unsigned char makes the result the same whether plain char is
// signed or not, so the generated shapes do not differ between platforms.
uint32_t Hash(const std::string& s, uint32_t seed = 2166136261u) {
  uint32_t h = seed;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}
// Mixes a lattice point and a seed by wrapping unsigned multiplications. ValueNoise takes its low
// 16 bits, and the final shift folds high bits down into them.
uint32_t Hash3(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// ---------------------------------------------------------------------------
// The skeleton.

struct Joint {
  std::string name;
  int32_t parent;  // index into the joint list, -1 for the hips
  V3 position;     // bind position in model space
};

class Skeleton {
 public:
  // The parent is looked up at once, so it has to be added before its children. An empty parent
  // name marks the root with -1. The returned index is the one that vertex influences store.
  uint32_t Add(const std::string& name, const std::string& parent, V3 position) {
    joints_.push_back({name, parent.empty() ? -1 : static_cast<int32_t>(Find(parent)), position});
    return static_cast<uint32_t>(joints_.size() - 1);
  }
  // A linear search for the first joint of that name. An unknown name yields 0, which is the hips,
  // so a misspelt joint shows up as geometry attached to the hips and not as an error.
  uint32_t Find(const std::string& name) const {
    for (size_t i = 0; i < joints_.size(); ++i) {
      if (joints_[i].name == name) return static_cast<uint32_t>(i);
    }
    return 0;
  }
  V3 At(const std::string& name) const { return joints_[Find(name)].position; }
  const std::vector<Joint>& Joints() const { return joints_; }

 private:
  std::vector<Joint> joints_;
};

// Head, eyes and the ponytail are placed relative to these.
const V3 kHeadCentre{0.0f, 1.655f, 0.01f};
// FacePoint, HeadStrip, the face ellipsoid and the hair cap read these radii and move together
// when they change. The teeth, the tongue and the joints with literal positions do not follow and
// need adjusting by hand.
const V3 kHeadRadii{0.08f, 0.108f, 0.095f};
const V3 kEyeOffset{0.032f, 0.012f, 0.081f};  // from the head centre, left eye (+x)
constexpr float kEyeRadius = 0.0125f;

// Positions are in metres in model space, not relative to the parent. There are 17 central joints
// and 24 on either side, 65 in total, with Spine2 at index 3, Neck at 4 and Head at 5. Names are
// referred to by BuildParts, AvatarConfig and the idle clip.
Skeleton BuildSkeleton() {
  Skeleton s;
  s.Add("Hips", "", {0, 0.93f, 0});
  s.Add("Spine", "Hips", {0, 1.05f, 0});
  s.Add("Spine1", "Spine", {0, 1.18f, 0});
  s.Add("Spine2", "Spine1", {0, 1.32f, 0});
  s.Add("Neck", "Spine2", {0, 1.45f, 0});
  s.Add("Head", "Neck", {0, 1.575f, 0});
  s.Add("HeadTop_End", "Head", {0, 1.77f, 0});
  s.Add("Jaw", "Head", {0, 1.60f, 0.02f});
  s.Add("Tongue1", "Jaw", {0, 1.595f, 0.05f});
  s.Add("Tongue2", "Tongue1", {0, 1.595f, 0.07f});
  s.Add("LeftEye", "Head", kHeadCentre + kEyeOffset);
  s.Add("RightEye", "Head", kHeadCentre + V3{-kEyeOffset.x, kEyeOffset.y, kEyeOffset.z});
  s.Add("HairRoot", "Head", {0, 1.70f, -0.085f});
  s.Add("Hair1", "HairRoot", {0, 1.64f, -0.115f});
  s.Add("Hair2", "Hair1", {0, 1.56f, -0.125f});
  s.Add("Hair3", "Hair2", {0, 1.48f, -0.125f});
  s.Add("Hair4", "Hair3", {0, 1.40f, -0.115f});
  for (int side = 0; side < 2; ++side) {
    const float sx = side == 0 ? 1.0f : -1.0f;
    const std::string p = side == 0 ? "Left" : "Right";
    s.Add(p + "Shoulder", "Spine2", {0.06f * sx, 1.42f, 0});
    s.Add(p + "Arm", p + "Shoulder", {0.17f * sx, 1.40f, 0});
    s.Add(p + "ForeArm", p + "Arm", {0.36f * sx, 1.21f, 0});
    const V3 hand{0.53f * sx, 1.03f, 0};
    s.Add(p + "Hand", p + "ForeArm", hand);
    // The fingers continue the line of the forearm, so the hand has no bend in the bind pose.
    const V3 dir = Normalize(hand - V3{0.36f * sx, 1.21f, 0});
    const char* fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
    for (int f = 0; f < 5; ++f) {
      const float spread = 0.018f * static_cast<float>(f - 2);
      // The thumb starts near the wrist and to the front. The others start further along the hand,
      // side by side in z: index at +0.018, middle at 0, ring at -0.018 and pinky at -0.036.
      V3 base = hand + dir * (f == 0 ? 0.03f : 0.085f) + V3{0, 0, f == 0 ? 0.035f : -spread};
      const V3 fdir = f == 0 ? Normalize(dir + V3{0, 0, 1.2f}) : dir;
      std::string parent = p + "Hand";
      for (int k = 1; k <= 3; ++k) {
        const std::string name = p + "Hand" + fingers[f] + std::to_string(k);
        s.Add(name, parent, base);
        // The segments shorten towards the tip: 0.028 from the first joint to the second, then
        // 0.024 to the third.
        base = base + fdir * (0.032f - 0.004f * static_cast<float>(k));
        // The next joint hangs under this one, which turns the three into a chain.
        parent = name;
      }
    }
    s.Add(p + "UpLeg", "Hips", {0.09f * sx, 0.91f, 0});
    s.Add(p + "Leg", p + "UpLeg", {0.09f * sx, 0.50f, 0.01f});
    s.Add(p + "Foot", p + "Leg", {0.09f * sx, 0.08f, -0.01f});
    s.Add(p + "ToeBase", p + "Foot", {0.09f * sx, 0.025f, 0.11f});
    s.Add(p + "Toe_End", p + "ToeBase", {0.09f * sx, 0.025f, 0.17f});
  }
  return s;
}

// ---------------------------------------------------------------------------
// One primitive's vertex streams.

struct Influence {
  // Indices into the skeleton's joint list, which is also the order of the skin's joints. They are
  // not glTF node numbers, which are one higher.
  uint16_t joint[4] = {0, 0, 0, 0};
  float weight[4] = {1, 0, 0, 0};
};

// Relies on the defaults of Influence, where the first weight is already 1 and the others are 0.
Influence Rigid(uint32_t joint) {
  Influence inf;
  inf.joint[0] = static_cast<uint16_t>(joint);
  return inf;
}

// Up to four (joint, weight) pairs, normalised; zero weights dropped.
Influence Blend(std::initializer_list<std::pair<uint32_t, float>> pairs) {
  Influence inf;
  // Clears the default weight of 1, which would otherwise remain when no pair is accepted.
  inf.weight[0] = 0;
  float sum = 0;
  int n = 0;
  for (const auto& [joint, weight] : pairs) {
    // Negative weights are dropped as well, so callers may pass a remainder such as 1 - a - b
    // without clamping it. Pairs after the fourth accepted one are ignored, since a vertex has
    // four slots.
    if (weight <= 0.0f || n == 4) continue;
    inf.joint[n] = static_cast<uint16_t>(joint);
    inf.weight[n] = weight;
    sum += weight;
    ++n;
  }
  // With nothing accepted the vertex follows the first joint named, which avoids a division by
  // zero. The list must hold at least one pair.
  if (sum <= 0.0f) return Rigid(pairs.begin()->first);
  for (float& w : inf.weight) w /= sum;
  return inf;
}

struct Part {
  // Parallel streams: a vertex has 3 floats in pos and nrm, 4 in tan, weights and joints, and 2 in
  // uv. Add extends them together, and Count derives the number of vertices from pos.
  std::vector<float> pos, nrm, tan, uv, weights;
  std::vector<uint16_t> joints;
  std::vector<uint32_t> idx;

  uint32_t Count() const { return static_cast<uint32_t>(pos.size() / 3); }
  V3 P(uint32_t i) const { return {pos[i * 3], pos[i * 3 + 1], pos[i * 3 + 2]}; }
  V3 N(uint32_t i) const { return {nrm[i * 3], nrm[i * 3 + 1], nrm[i * 3 + 2]}; }

  void Add(V3 p, V3 n, V3 t, float u, float v, const Influence& inf) {
    n = Normalize(n);
    // Removes the part of the tangent that lies along the normal, so the two are perpendicular.
    // The normal has to be of unit length before this, hence the order.
    t = Normalize(t - n * Dot(t, n));
    pos.insert(pos.end(), {p.x, p.y, p.z});
    nrm.insert(nrm.end(), {n.x, n.y, n.z});
    // The fourth component is the handedness glTF uses to derive the bitangent from the normal and
    // tangent.
    tan.insert(tan.end(), {t.x, t.y, t.z, 1.0f});
    uv.insert(uv.end(), {u, v});
    for (int k = 0; k < 4; ++k) {
      joints.push_back(inf.joint[k]);
      weights.push_back(inf.weight[k]);
    }
  }

  // Triangles over a (rows + 1) x (cols + 1) block of vertices that starts
  // at `base`, each wound counter-clockwise seen from the side its vertex
  // normals point to.
  void Grid(uint32_t base, uint32_t rows, uint32_t cols) {
    // Vertices are numbered row by row. With 2 columns, the first quad is a = 0, b = 1, c = 3, d =
    // 4 and gives the triangles 0, 3, 1 and 1, 3, 4 before Triangle settles their winding.
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        const uint32_t a = base + i * (cols + 1) + j, b = a + 1, c = a + cols + 1, d = c + 1;
        Triangle(a, c, b);
        Triangle(b, c, d);
      }
    }
  }
  void Triangle(uint32_t a, uint32_t b, uint32_t c) {
    // Compares the geometric normal with the sum of the vertex normals and swaps two corners when
    // they disagree. The shape functions can thus lay out rows and columns in either direction.
    // The three vertices must already have been added.
    const V3 g = Cross(P(b) - P(a), P(c) - P(a));
    if (Dot(g, N(a) + N(b) + N(c)) < 0.0f) std::swap(b, c);
    idx.insert(idx.end(), {a, b, c});
  }
};

struct UvRect {
  float u0 = 0, u1 = 1, v0 = 0, v1 = 1;
};

// A closed ellipsoid (or, with thetaEnd < pi, a cap around +y) on a grid of
// rings x segs quads; u runs once around with u = 0.5 at the front (+z).
void Ellipsoid(Part& part, V3 centre, V3 radii, uint32_t rings, uint32_t segs, float thetaEnd, UvRect uv,
               const std::function<Influence(V3)>& influence, float vScale = 1.0f) {
  // Remembers where this shape starts, so several shapes can share one Part and the grid indices
  // still refer to its own vertices.
  const uint32_t base = part.Count();
  for (uint32_t i = 0; i <= rings; ++i) {
    // One column more than there are segments: the last repeats the first position with u at the
    // far end. Without the repeat, the closing quad would run through the whole texture backwards.
    for (uint32_t j = 0; j <= segs; ++j) {
      const float theta = thetaEnd * static_cast<float>(i) / static_cast<float>(rings),
                  phi = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(segs) - kPi;
      const V3 s{std::sin(theta) * std::sin(phi), std::cos(theta), std::sin(theta) * std::cos(phi)};
      const V3 p = centre + V3{s.x * radii.x, s.y * radii.y, s.z * radii.z};
      // Dividing by the radii gives the true normal of an ellipsoid. The direction from the centre
      // would be right for a sphere alone.
      const V3 n{s.x / radii.x, s.y / radii.y, s.z / radii.z};
      // The direction in which u grows. It does not depend on theta, so it is defined at the poles
      // too, where the ring shrinks to a point.
      const V3 t{std::cos(phi), 0.0f, -std::sin(phi)};
      const float u = static_cast<float>(j) / static_cast<float>(segs),
                  v = vScale * static_cast<float>(i) / static_cast<float>(rings);
      // The influence is chosen from the finished position, so callers can decide by height and
      // depth in model space.
      part.Add(p, n, t, uv.u0 + (uv.u1 - uv.u0) * u, uv.v0 + (uv.v1 - uv.v0) * v, influence(p));
    }
  }
  part.Grid(base, rings, segs);
}

// A sphere cap of `radius` around +z, out to the polar angle `thetaEnd`.
void FrontCap(Part& part, float radius, uint32_t rings, uint32_t segs, float thetaEnd) {
  // Built around the origin, because an eye mesh is placed by its node. The joint passed below has
  // no effect, as the eye primitives are written without skinning.
  const uint32_t base = part.Count();
  for (uint32_t i = 0; i <= rings; ++i) {
    for (uint32_t j = 0; j <= segs; ++j) {
      const float theta = thetaEnd * static_cast<float>(i) / static_cast<float>(rings),
                  phi = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(segs);
      const V3 s{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      const V3 t{-std::sin(phi), std::cos(phi), 0.0f};
      // At the centre point phi has no meaning, so a fixed +x serves as the tangent. The texture
      // coordinates are a flat projection from the front.
      part.Add(s * radius, s, i == 0 ? V3{1, 0, 0} : t, 0.5f + 0.5f * s.x, 0.5f - 0.5f * s.y, Rigid(0));
    }
  }
  part.Grid(base, rings, segs);
}

struct ChainPoint {
  V3 p;
  float rx, rz;    // radii across the chain: sideways and front to back
  uint32_t joint;  // the joint this point belongs to
};

// A tube through the chain, closed at both ends, `segs` vertices around and
// `ringsPerLink` rings along each link. Vertices blend the joints of the
// neighbouring points, half and half at each inner point.
void Tube(Part& part, const std::vector<ChainPoint>& chain, uint32_t segs, uint32_t ringsPerLink, UvRect uv) {
  // The chain needs at least two points, since the links are the gaps between them.
  const size_t links = chain.size() - 1;
  const uint32_t rings = static_cast<uint32_t>(links * ringsPerLink) + 2;  // plus the two end caps
  const uint32_t base = part.Count();
  // The direction at a chain point runs from its previous to its next neighbour, which rounds the
  // bends. The first and last points have one neighbour and use that single link.
  auto axisAt = [&](size_t k) {
    const V3 a = chain[k > 0 ? k - 1 : 0].p, b = chain[std::min(k + 1, links)].p;
    return Normalize(b - a);
  };
  for (uint32_t r = 0; r <= rings; ++r) {
    // Ring 0 and the last one close the ends, just beyond the end points.
    const bool cap = r == 0 || r == rings;
    const uint32_t along = cap ? (r == 0 ? 0 : rings - 2) : r - 1;
    // With 3 points and 2 rings per link, the steps 0 to 4 run along the tube: steps 0 and 1
    // belong to link 0, and 2 and 3 to link 1. Step 4 would be link 2, which does not exist, so it
    // is taken as the end of link 1.
    const size_t k = std::min<size_t>(along / ringsPerLink, links - 1);
    const float t = static_cast<float>(along - k * ringsPerLink) / static_cast<float>(ringsPerLink) +
                    (r == rings ? 1.0f : 0.0f);
    const ChainPoint& a = chain[k];
    const ChainPoint& b = chain[k + 1];
    const V3 d = Normalize(Lerp(axisAt(k), axisAt(k + 1), Smooth(0.0f, 1.0f, t)));
    // The cross product needs a reference that is not parallel to the tube, so x replaces z where
    // the tube runs almost along z.
    const V3 ref = std::fabs(d.z) < 0.9f ? V3{0, 0, 1} : V3{1, 0, 0};
    const V3 X = Normalize(Cross(ref, d)), Y = Cross(d, X);
    float rx = a.rx + (b.rx - a.rx) * t, rz = a.rz + (b.rz - a.rz) * t;
    V3 c = Lerp(a.p, b.p, t);
    if (cap) {
      c = c + d * ((r == 0 ? -0.5f : 0.5f) * std::min(rx, rz));
      rx *= 0.15f;
      rz *= 0.15f;
    }
    // The weights meet at the joints. Just before an inner point wNext reaches 0.5, and just after
    // it wPrev starts at 0.5, so both sides give half to each of the two joints. In the middle of
    // a link both are 0 and its own joint has full weight. The first link has no previous joint.
    const float wNext = 0.5f * Smooth(0.5f, 1.0f, t), wPrev = k > 0 ? 0.5f * (1.0f - Smooth(0.0f, 0.5f, t)) : 0.0f;
    const Influence inf =
        Blend({{a.joint, 1.0f - wNext - wPrev}, {b.joint, wNext}, {chain[k > 0 ? k - 1 : 0].joint, wPrev}});
    const float v = uv.v0 + (uv.v1 - uv.v0) * static_cast<float>(r) / static_cast<float>(rings);
    for (uint32_t j = 0; j <= segs; ++j) {
      const float ang = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(segs);
      const float ca = std::cos(ang), sa = std::sin(ang);
      const V3 p = c + X * (rx * ca) + Y * (rz * sa);
      // The normal of an ellipse, for which the components are divided by the radii instead of
      // multiplied.
      V3 n = X * (ca / rx) + Y * (sa / rz);
      if (cap) n = Normalize(n) * 0.3f + d * (r == 0 ? -1.0f : 1.0f);
      const V3 tangent = X * (-rx * sa) + Y * (rz * ca);
      part.Add(p, n, tangent, uv.u0 + (uv.u1 - uv.u0) * static_cast<float>(j) / static_cast<float>(segs), v, inf);
    }
  }
  part.Grid(base, rings, segs);
}

// A thin curved strip lying `lift` above the head ellipsoid, between the
// polar angles theta0..theta1 and the azimuths phi0..phi1.
void HeadStrip(Part& part, float theta0, float theta1, float phi0, float phi1, float lift, uint32_t rows, uint32_t cols,
               const Influence& inf) {
  // Theta is measured down from the crown and phi from the front, positive towards the avatar's
  // left. These are the same angles as in Ellipsoid, so a strip follows the skin at a small
  // constant offset in the radii.
  const uint32_t base = part.Count();
  for (uint32_t i = 0; i <= rows; ++i) {
    for (uint32_t j = 0; j <= cols; ++j) {
      const float theta = theta0 + (theta1 - theta0) * static_cast<float>(i) / static_cast<float>(rows),
                  phi = phi0 + (phi1 - phi0) * static_cast<float>(j) / static_cast<float>(cols);
      const V3 s{std::sin(theta) * std::sin(phi), std::cos(theta), std::sin(theta) * std::cos(phi)};
      const V3 r = kHeadRadii + V3{lift, lift, lift};
      const V3 p = kHeadCentre + V3{s.x * r.x, s.y * r.y, s.z * r.z};
      const V3 n{s.x / r.x, s.y / r.y, s.z / r.z};
      part.Add(p, n, V3{std::cos(phi), 0, -std::sin(phi)}, static_cast<float>(j) / static_cast<float>(cols),
               static_cast<float>(i) / static_cast<float>(rows), inf);
    }
  }
  part.Grid(base, rows, cols);
}

// The number of rows for which rows * (rows * aspect) comes to about the wanted vertices. For 3400
// vertices and an aspect of 1.6 it is sqrt(2125), cut to 46. The floor of 3 keeps a tiny budget
// from producing an empty or flat shape.
uint32_t GridSide(float vertices, float aspect) {
  return std::max<uint32_t>(3, static_cast<uint32_t>(std::sqrt(std::max(vertices, 1.0f) / aspect)));
}

// ---------------------------------------------------------------------------
// Morph targets: each shape moves the head's vertices near one point of the
// face, fading with distance; the field is the same for every primitive of
// the head, so teeth, brows and hair follow the skin.

struct Shape {
  V3 centre;
  // The distance at which the movement has faded to 1/e, about 37 %, and not a hard edge.
  float radius = 0.02f;
  V3 move;
  float grow = 0.0f;    // plus this times the offset from the centre
  bool mirror = false;  // both sides at once: x of centre and move follow the vertex's side
};

// Finds the point of the head's front surface at an offset x, y from the head centre. For (0.045,
// -0.03), q is about 0.606 and z becomes 0.01 + 0.095 * 0.779 = 0.084. Offsets outside the outline
// are held at the centre's depth by the max, and `depth` moves the point inwards.
V3 FacePoint(float x, float y, float depth = 0.0f) {
  const float q = 1.0f - (x / kHeadRadii.x) * (x / kHeadRadii.x) - (y / kHeadRadii.y) * (y / kHeadRadii.y);
  return kHeadCentre + V3{x, y, kHeadRadii.z * std::sqrt(std::max(q, 0.0f)) - depth};
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Derives a direction from the name, so that shapes without a formula of their own still differ
// from each other and come out the same on each run. x and y span -1 to 1, but z stays between 0
// and 1, so the skin is not pushed into the head.
V3 HashedDirection(const std::string& name, float length) {
  const uint32_t h = Hash(name);
  const V3 d{(static_cast<float>(h & 0xFF) / 127.5f) - 1.0f, (static_cast<float>((h >> 8) & 0xFF) / 127.5f) - 1.0f,
             (static_cast<float>((h >> 16) & 0xFF) / 255.0f)};
  return Normalize(d) * length;
}

// Picks the movement from the start of the name and the side from a trailing _L or _R. A name
// without such an ending has side 0 and is centred on the face. The order of the tests matters,
// and a name that matches none of them is treated as a lip shape, so this does not fail.
Shape ShapeOf(const std::string& name) {
  const size_t n = name.size();
  const float side = n > 2 && name.compare(n - 2, 2, "_L") == 0   ? 1.0f
                     : n > 2 && name.compare(n - 2, 2, "_R") == 0 ? -1.0f
                                                                  : 0.0f;
  Shape s;
  if (StartsWith(name, "brow")) {
    const bool inner = name == "browInnerUp", outer = StartsWith(name, "browOuter");
    s.centre = FacePoint(inner ? 0.0f : side * (outer ? 0.045f : 0.03f), 0.045f);
    s.move = StartsWith(name, "browDown") ? V3{0, -0.005f, 0} : V3{0, 0.006f, 0};
  } else if (name == "cheekPuff") {
    s = {FacePoint(0.045f, -0.03f), 0.03f, {0.004f, 0, 0.006f}, 0.0f, true};
  } else if (StartsWith(name, "cheekSquint")) {
    s.centre = FacePoint(side * 0.04f, -0.005f);
    s.move = {0, 0.004f, 0};
  } else if (StartsWith(name, "eye") && side != 0.0f) {
    s.centre = FacePoint(side * kEyeOffset.x, kEyeOffset.y + 0.004f);
    s.radius = 0.014f;
    // The chain ends in a default: an eye shape that matches none of the listed starts raises the
    // lid by 4 mm.
    s.move = StartsWith(name, "eyeBlink")      ? V3{0, -0.007f, 0.002f}
             : StartsWith(name, "eyeLookDown") ? V3{0, -0.002f, 0}
             : StartsWith(name, "eyeLookUp")   ? V3{0, 0.002f, 0}
             : StartsWith(name, "eyeLookIn")   ? V3{-side * 0.002f, 0, 0}
             : StartsWith(name, "eyeLookOut")  ? V3{side * 0.002f, 0, 0}
             : StartsWith(name, "eyeSquint")   ? V3{0, 0.003f, 0}
                                               : V3{0, 0.004f, 0.001f};
  } else if (name == "eyeBig" || name == "eyeSmall") {
    // No common movement here: the eye region is scaled about its centre, by +15 % or -12 % where
    // the weight is full. These two names have no side ending, which is why the branch above does
    // not catch them.
    s = {FacePoint(kEyeOffset.x, kEyeOffset.y), 0.02f, {}, name == "eyeBig" ? 0.15f : -0.12f, true};
  } else if (StartsWith(name, "jaw")) {
    // The centre lies 2 cm inside the chin and the radius is wide, so the lower teeth move along
    // with the skin.
    s.centre = FacePoint(0.0f, -0.07f, 0.02f);
    s.radius = 0.05f;
    s.move = name == "jawOpen"      ? V3{0, -0.018f, -0.004f}
             : name == "jawForward" ? V3{0, 0, 0.008f}
             : name == "jawLeft"    ? V3{0.008f, 0, 0}
                                    : V3{-0.008f, 0, 0};
  } else if (StartsWith(name, "nose")) {
    s.centre = FacePoint(side * 0.012f, 0.0f);
    s.radius = 0.012f;
    s.move = {0, 0.003f, 0};
  } else if (name == "tongueOut") {
    s.centre = FacePoint(0.0f, -0.055f, 0.045f);
    s.radius = 0.03f;
    s.move = {0, -0.002f, 0.02f};
  } else if (StartsWith(name, "mouth")) {
    s.centre = FacePoint(side * 0.022f, -0.045f);
    s.move = HashedDirection(name, 0.005f);
  } else {  // visemes
    s.centre = FacePoint(0.0f, -0.045f);
    s.radius = 0.025f;
    s.move = HashedDirection(name, 0.006f);
  }
  return s;
}

std::vector<float> ShapeDeltas(const Shape& s, const Part& part) {
  // Vertices out of reach keep their zeros. glTF requires a morph target to have as many entries
  // as the base positions, so they cannot be left out.
  std::vector<float> d(part.pos.size(), 0.0f);
  for (uint32_t v = 0; v < part.Count(); ++v) {
    const V3 p = part.P(v);
    V3 c = s.centre, m = s.move;
    // The mirrored side is chosen per vertex: a vertex at negative x sees the centre and the
    // movement reflected. One shape can then puff both cheeks outwards.
    if (s.mirror && p.x < 0.0f) {
      c.x = -c.x;
      m.x = -m.x;
    }
    const V3 off = p - c;
    // A Gaussian of the distance. For a blink, 7 mm at the centre becomes about 2.6 mm one radius
    // away. The cut-off below takes effect at roughly 2.6 radii.
    const float w = std::exp(-Dot(off, off) / (s.radius * s.radius));
    if (w < 1e-3f) continue;
    const V3 delta = (m + off * s.grow) * w;
    d[v * 3] = delta.x;
    d[v * 3 + 1] = delta.y;
    d[v * 3 + 2] = delta.z;
  }
  return d;
}

// The order is the order of the morph targets in the file. WriteMesh writes names and weights from
// the same list as the deltas, so the indices agree.
std::vector<std::string> MorphTargetNames() {
  std::vector<std::string> names = ArkitChannelNames;
  names.push_back("sil");
  // The first 52 names are skipped, and the names after them are appended.
  for (size_t i = 52; i < FaceChannelNames.size(); ++i) names.push_back(FaceChannelNames[i]);
  names.push_back("eyeBig");
  names.push_back("eyeSmall");
  return names;
}

// ---------------------------------------------------------------------------
// Textures, each painted from a formula.

float ValueNoise(float x, float y, uint32_t seed) {
  const float fx = std::floor(x), fy = std::floor(y);
  // The cast goes through a signed integer because coordinates can be negative: PaintNormals
  // samples one texel to the left of the first column. Converting a negative float straight to
  // unsigned is undefined, while signed to unsigned wraps.
  const uint32_t ix = static_cast<uint32_t>(static_cast<int32_t>(fx)),
                 iy = static_cast<uint32_t>(static_cast<int32_t>(fy));
  const float tx = x - fx, ty = y - fy;
  // Keeps 16 bits of the hash and maps them to 0 to 1. The blends below stay between the four
  // corner values, so the noise has the same range.
  auto h = [&](uint32_t a, uint32_t b) { return static_cast<float>(Hash3(a, b, seed) & 0xFFFF) / 65535.0f; };
  const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const float top = h(ix, iy) + (h(ix + 1, iy) - h(ix, iy)) * sx;
  const float bottom = h(ix, iy + 1) + (h(ix + 1, iy + 1) - h(ix, iy + 1)) * sx;
  return top + (bottom - top) * sy;
}

using Painter = std::function<void(float u, float v, float rgba[4])>;

// Calls the painter at pixel centres, so a 4-pixel row is sampled at 0.125, 0.375, 0.625 and
// 0.875. The colour starts as opaque black, and a painter that leaves alpha alone produces an
// opaque image.
std::vector<uint8_t> Paint(uint32_t size, const Painter& painter) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      float c[4] = {0, 0, 0, 1};
      painter((static_cast<float>(x) + 0.5f) / static_cast<float>(size),
              (static_cast<float>(y) + 0.5f) / static_cast<float>(size), c);
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      // Clamps before scaling, so painters may overshoot, and adds 0.5 to round to the nearest
      // byte.
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(Clamp01(c[i]) * 255.0f + 0.5f);
    }
  }
  return px;
}

// A tangent-space normal map of the height field h(u, v).
std::vector<uint8_t> PaintNormals(uint32_t size, float strength, const std::function<float(float, float)>& h) {
  const float e = 1.0f / static_cast<float>(size);
  return Paint(size, [&](float u, float v, float c[4]) {
    // Slopes are differences over two texels, scaled by `strength` and not divided by the
    // distance, so the relief depends on the height change per texel. The v term has the opposite
    // sign because v grows downwards while the green channel points up. A flat area becomes (0.5,
    // 0.5, 1), stored as 128, 128, 255.
    const V3 n = Normalize({-(h(u + e, v) - h(u - e, v)) * strength, (h(u, v + e) - h(u, v - e)) * strength, 1.0f});
    c[0] = n.x * 0.5f + 0.5f;
    c[1] = n.y * 0.5f + 0.5f;
    c[2] = n.z * 0.5f + 0.5f;
  });
}

void Set(float c[4], float r, float g, float b, float a = 1.0f) {
  c[0] = r;
  c[1] = g;
  c[2] = b;
  c[3] = a;
}

std::vector<std::vector<uint8_t>> PaintTextures(uint32_t n) {
  const float f = static_cast<float>(n);
  std::vector<std::vector<uint8_t>> t;
  t.push_back(PaintFace(n));                                 // 0 face colour
  t.push_back(PaintNormals(n, 0.6f, [f](float u, float v) {  // 1 face normals: pores
    return ValueNoise(u * f * 0.25f, v * f * 0.25f, 1) * 0.5f + ValueNoise(u * 24, v * 24, 2);
  }));
  t.push_back(Paint(n, [](float u, float v, float c[4]) {  // 2 skin occlusion, roughness, metal
    // Follows the glTF channel layout, with occlusion in red, roughness in green and metalness in
    // blue. One image can therefore serve two texture slots.
    Set(c, 0.85f + 0.15f * ValueNoise(u * 16, v * 16, 3), 0.55f + 0.2f * ValueNoise(u * 40, v * 40, 4), 0.0f);
  }));
  t.push_back(Paint(n, [](float u, float v, float c[4]) {  // 3 teeth above, tongue below
    // The split at 0.5 matches the texture bands in BuildParts, where the teeth use v from 0 to
    // 0.5 and the tongue uses 0.5 to 1.
    if (v < 0.5f)
      Set(c, 0.95f, 0.93f, 0.86f - 0.05f * ValueNoise(u * 30, v * 8, 5));
    else
      Set(c, 0.78f, 0.36f + 0.06f * ValueNoise(u * 20, v * 20, 6), 0.40f);
  }));
  t.push_back(Paint(n, [f](float u, float v, float c[4]) {  // 4 brows: hairs with coverage
    const float hair = 0.5f + 0.5f * std::sin(u * f * 0.7f + 6.0f * ValueNoise(u * 8, v * 4, 7));
    // The product of four fades, two with reversed edges, takes coverage to zero at the border.
    // The blended strip then has no visible outline.
    const float edge = Smooth(0.0f, 0.3f, v) * Smooth(1.0f, 0.6f, v) * Smooth(0.0f, 0.15f, u) * Smooth(1.0f, 0.85f, u);
    Set(c, 0.22f, 0.14f, 0.09f, edge * (0.4f + 0.6f * hair));
  }));
  auto strands = [f](float u, float v) {
    return 0.5f + 0.5f * std::sin(u * f * 0.9f + 10.0f * ValueNoise(u * 6, v * 3, 8));
  };
  t.push_back(Paint(n, [strands](float u, float v, float c[4]) {  // 5 hair colour, cut-out tips
    const float s = strands(u, v);
    // The hair cap stays at v up to 0.9 and is opaque. The ponytail uses the band from 0.9 to 1,
    // where the strand pattern is the alpha and the material's cutoff of 0.5 opens gaps between
    // strands.
    Set(c, 0.25f + 0.12f * s, 0.16f + 0.07f * s, 0.09f + 0.04f * s, v > 0.9f ? s : 1.0f);
  }));
  t.push_back(PaintNormals(n, 2.0f, strands));             // 6 hair normals
  t.push_back(Paint(n, [](float u, float v, float c[4]) {  // 7 body skin colour
    const float k = 0.04f * ValueNoise(u * 12, v * 12, 9);
    Set(c, 0.88f - k, 0.69f - k, 0.57f - k);
  }));
  t.push_back(
      PaintNormals(n, 0.4f, [f](float u, float v) { return ValueNoise(u * f * 0.2f, v * f * 0.2f, 10); }));  // 8
  t.push_back(Paint(n, [](float u, float v, float c[4]) {  // 9 outfit: checked cloth
    const bool check = (static_cast<int>(u * 16) + static_cast<int>(v * 16)) % 2 == 0;
    const float k = 0.06f * ValueNoise(u * 64, v * 64, 11);
    if (check)
      Set(c, 0.18f + k, 0.28f + k, 0.48f + k);
    else
      Set(c, 0.14f + k, 0.22f + k, 0.40f + k);
  }));
  t.push_back(PaintNormals(n, 1.2f, [f](float u, float v) {  // 10 outfit weave
    return 0.5f + 0.25f * std::sin(u * f * 0.8f) + 0.25f * std::sin(v * f * 0.8f);
  }));
  t.push_back(Paint(n, [](float u, float v, float c[4]) {  // 11 eye: sclera, iris, pupil
    // The ball is unwrapped with u over a full turn and v over half a turn, so dv is doubled to
    // make the iris round. The radius is then a fraction of a turn: 0.035 is about 12.6 degrees
    // for the pupil and 0.085 about 30.6 for the iris.
    const float du = u - 0.5f, dv = (v - 0.5f) * 2.0f, r = std::sqrt(du * du + dv * dv);
    if (r < 0.035f)
      Set(c, 0.02f, 0.02f, 0.02f);
    else if (r < 0.085f)
      Set(c, 0.18f + 0.1f * ValueNoise(u * 90, v * 90, 12), 0.35f, 0.52f);
    else
      Set(c, 0.95f, 0.94f - 0.1f * Smooth(0.3f, 0.5f, r), 0.92f - 0.1f * Smooth(0.3f, 0.5f, r));
  }));
  return t;
}

// ---------------------------------------------------------------------------
// Writing.

struct PrimitiveDesc {
  Part part;
  // Index into the array that Materials writes, from 0 for the face to 7 for the cornea.
  uint32_t material;
  bool skinned;
};

// Adds the streams to the writer's buffer and returns the JSON that refers to them. The accessor
// numbers are taken from the return values, so the order in which the streams are added does not
// matter.
std::string WritePrimitive(GlbWriter& g, const PrimitiveDesc& d, const std::vector<std::string>* targets) {
  const Part& p = d.part;
  const uint32_t n = p.Count();
  auto I = [](uint32_t v) { return std::to_string(v); };
  // Bounds are requested for the positions because glTF requires min and max on POSITION
  // accessors. The other attributes do without.
  std::string attributes = "\"POSITION\":" + I(g.AddFloats(p.pos, "VEC3", true, kArrayBuffer)) +
                           ",\"NORMAL\":" + I(g.AddFloats(p.nrm, "VEC3", false, kArrayBuffer)) +
                           ",\"TANGENT\":" + I(g.AddFloats(p.tan, "VEC4", false, kArrayBuffer)) +
                           ",\"TEXCOORD_0\":" + I(g.AddFloats(p.uv, "VEC2", false, kArrayBuffer));
  if (d.skinned) {
    attributes +=
        ",\"JOINTS_0\":" + I(g.AddAccessor(p.joints.data(), n, kUnsignedShort, "VEC4", {}, {}, kArrayBuffer)) +
        ",\"WEIGHTS_0\":" + I(g.AddFloats(p.weights, "VEC4", false, kArrayBuffer));
  }
  uint32_t indices;
  // With 65535 vertices the highest index is 65534. The value 65535 is reserved as the primitive
  // restart index for 16-bit indices, so larger parts switch to 32 bits.
  if (n <= 65535) {
    const std::vector<uint16_t> small(p.idx.begin(), p.idx.end());
    indices = g.AddAccessor(small.data(), static_cast<uint32_t>(small.size()), kUnsignedShort, "SCALAR", {}, {},
                            kElementArrayBuffer);
  } else {
    indices = g.AddAccessor(p.idx.data(), static_cast<uint32_t>(p.idx.size()), kUnsignedInt, "SCALAR", {}, {},
                            kElementArrayBuffer);
  }
  std::string out = "{\"attributes\":{" + attributes + "},\"indices\":" + I(indices) + ",\"material\":" + I(d.material);
  if (targets) {
    out += ",\"targets\":[";
    for (size_t t = 0; t < targets->size(); ++t) {
      // Computes the deltas separately for this part from the shared shape. Parts that overlap,
      // such as brows and skin, get matching movements without knowing of each other.
      const uint32_t a = g.AddFloats(ShapeDeltas(ShapeOf((*targets)[t]), p), "VEC3", true);
      out += (t ? ",{\"POSITION\":" : "{\"POSITION\":") + I(a) + "}";
    }
    out += "]";
  }
  return out + "}";
}

// The same target list goes to each primitive, since glTF requires the primitives of a mesh to
// have the same targets in the same order. A null list leaves out weights, names and targets.
std::string WriteMesh(GlbWriter& g, const std::string& name, const std::vector<PrimitiveDesc>& prims,
                      const std::vector<std::string>* targets) {
  std::string out = "{\"name\":" + Str(name);
  if (targets) {
    std::string names, weights;
    for (size_t t = 0; t < targets->size(); ++t) {
      names += (t ? "," : "") + Str((*targets)[t]);
      weights += t ? ",0" : "0";
    }
    // glTF has no field of its own for target names; the convention is to put them into the mesh's
    // extras. The zero weights make the face start in its neutral shape.
    out += ",\"weights\":[" + weights + "],\"extras\":{\"targetNames\":[" + names + "]}";
  }
  out += ",\"primitives\":[";
  for (size_t i = 0; i < prims.size(); ++i) out += (i ? "," : "") + WritePrimitive(g, prims[i], targets);
  return out + "]}";
}

// glTF matrices are column-major: a translation sits in elements 12 to 14.
void AppendInverseBind(std::vector<float>& out, V3 p) {
  // The bind pose has no rotation or scale, so the inverse is a plain shift by the negated
  // position. A rotated joint would need a full inverse here.
  out.insert(out.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -p.x, -p.y, -p.z, 1});
}

// The vertex shares of the parts, out of 1.
constexpr float kFaceShare = 0.34f, kMouthShare = 0.05f, kBrowShare = 0.03f, kHairShare = 0.10f, kBodyShare = 0.30f,
                kOutfitShare = 0.14f, kEyeShare = 0.01f;

struct Built {
  std::vector<PrimitiveDesc> head, body, eye;
};

// Turns a vertex budget into geometry. Each part gets its share of `total` and derives its grid
// from it, but rounding and minimum sizes make the true count differ, so MakeAvatar counts
// afterwards.
Built BuildParts(const Skeleton& s, float total) {
  Built b;
  const uint32_t head = s.Find("Head"), neck = s.Find("Neck"), jaw = s.Find("Jaw");
  // Face and scalp: the head ellipsoid, its lower front following the jaw
  // and its base the neck.
  {
    Part face;
    // For a total of 10000 the share is 3400, giving 46 rings and 73 segments. That is 47 * 74 =
    // 3478 vertices including the seam.
    const uint32_t rings = GridSide(total * kFaceShare, 1.6f);
    Ellipsoid(
        face, kHeadCentre, kHeadRadii, rings, static_cast<uint32_t>(static_cast<float>(rings) * 1.6f), kPi, {},
        [&](V3 p) {
          const float toNeck = 0.7f * (1.0f - Smooth(1.56f, 1.60f, p.y));
          const float toJaw = 0.8f * (1.0f - Smooth(1.60f, 1.64f, p.y)) * Smooth(0.03f, 0.08f, p.z);
          // Low on the front of the face the shares can add up to more than 1, for example 0.35
          // for the neck and 0.80 for the jaw. The head's remainder is then negative; Blend drops
          // it and scales the others to about 0.30 and 0.70.
          return Blend({{head, 1.0f - toNeck - toJaw}, {neck, toNeck}, {jaw, toJaw}});
        },
        0.85f);
    b.head.push_back({std::move(face), 0, true});
  }
  // Mouth: upper teeth on the head, lower teeth and tongue on the jaw.
  {
    Part mouth;
    const float share = total * kMouthShare;
    const uint32_t segs = std::max<uint32_t>(4, static_cast<uint32_t>(std::sqrt(share / 6.0f)));
    for (int row = 0; row < 2; ++row) {
      std::vector<ChainPoint> arc;
      const uint32_t joint = row == 0 ? head : jaw;
      for (int k = 0; k <= 6; ++k) {
        // Seven points on an arc from 27 to 153 degrees, open to the back. Both rows use the same
        // arc at slightly different heights.
        const float a = kPi * (0.15f + 0.7f * static_cast<float>(k) / 6.0f);
        arc.push_back({{0.026f * std::cos(a), row == 0 ? 1.608f : 1.598f, 0.058f + 0.024f * std::sin(a)},
                       0.0045f,
                       0.004f,
                       joint});
      }
      Tube(mouth, arc, segs, std::max<uint32_t>(1, segs / 3), {0, 1, 0, 0.5f});
    }
    const uint32_t t1 = s.Find("Tongue1"), t2 = s.Find("Tongue2");
    Ellipsoid(mouth, {0, 1.594f, 0.058f}, {0.017f, 0.006f, 0.024f}, segs, segs * 2, kPi, {0, 1, 0.5f, 1}, [&](V3 p) {
      // The weight passes from the first tongue joint to the second along z, which lets the tongue
      // bend between them.
      const float w = Smooth(0.045f, 0.075f, p.z);
      return Blend({{t1, 1.0f - w}, {t2, w}});
    });
    b.head.push_back({std::move(mouth), 1, true});
  }
  // Brows: two strips just above the skin.
  {
    Part brows;
    // The small aspect makes the strip four times as long as it is high. Each of the two brows
    // gets half of the share.
    const uint32_t cols = GridSide(total * kBrowShare / 2.0f, 0.25f), rows = std::max<uint32_t>(2, cols / 4);
    HeadStrip(brows, 1.03f, 1.13f, 0.12f, 0.62f, 0.0025f, rows, cols, Rigid(head));
    HeadStrip(brows, 1.03f, 1.13f, -0.62f, -0.12f, 0.0025f, rows, cols, Rigid(head));
    b.head.push_back({std::move(brows), 2, true});
  }
  // Hair: a cap over the skull and a ponytail on the spring chain.
  {
    Part hair;
    const uint32_t rings = GridSide(total * kHairShare * 0.7f, 2.0f);
    // The cap is 7 % larger than the head so that the scalp does not show through. It ends a
    // little above the widest part of the skull.
    Ellipsoid(hair, kHeadCentre + V3{0, 0.004f, -0.004f}, kHeadRadii * 1.07f, rings, rings * 2, 0.45f * kPi,
              {0, 1, 0, 0.9f}, [&](V3) { return Rigid(head); });
    std::vector<ChainPoint> tail;
    const char* names[] = {"HairRoot", "Hair1", "Hair2", "Hair3", "Hair4"};
    for (int k = 0; k < 5; ++k) {
      // The tail tapers from point to point, and its vertices follow the same joints that
      // AvatarConfig lists as a spring chain.
      tail.push_back({s.At(names[k]), 0.026f - 0.004f * static_cast<float>(k), 0.022f - 0.003f * static_cast<float>(k),
                      s.Find(names[k])});
    }
    const uint32_t segs = std::max<uint32_t>(6, GridSide(total * kHairShare * 0.3f, 4.0f));
    Tube(hair, tail, segs, std::max<uint32_t>(1, segs / 4), {0, 1, 0.9f, 1});
    b.head.push_back({std::move(hair), 3, true});
  }

  // Body skin and outfit: tubes along the bones. Each tube takes a band of
  // the body texture.
  struct Limb {
    std::vector<const char*> joints;
    std::vector<V3> radii;  // rx, rz and, in z, the outfit's scale (0: not covered)
    float weight;           // share of the body's vertices
  };
  std::vector<Limb> limbs = {
      {{"Hips", "Spine", "Spine1", "Spine2", "Neck"},
       {{0.15f, 0.10f, 1.06f}, {0.14f, 0.095f, 1.06f}, {0.15f, 0.10f, 1.06f}, {0.17f, 0.11f, 1.06f}, {0.07f, 0.06f, 0}},
       0.22f},
      {{"Neck", "Head"}, {{0.055f, 0.05f, 0}, {0.05f, 0.048f, 0}}, 0.04f},
  };
  // Per-side limbs are named at run time; their joint names live here.
  std::vector<std::vector<std::string>> sideChains;
  // Four parallel lists: a limb has to be pushed to each of them, because the loop further down
  // reads them with one index.
  std::vector<std::vector<V3>> sideRadii;
  std::vector<float> sideWeights;
  std::vector<bool> sideFinger;
  for (const std::string p : {"Left", "Right"}) {
    sideChains.push_back({p + "Arm", p + "ForeArm", p + "Hand"});
    sideRadii.push_back({{0.05f, 0.048f, 1.12f}, {0.04f, 0.038f, 1.12f}, {0.032f, 0.03f, 0}});
    sideWeights.push_back(0.08f);
    sideFinger.push_back(false);
    const char* fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
    for (const char* f : fingers) {
      sideChains.push_back({p + "Hand" + f + "1", p + "Hand" + f + "2", p + "Hand" + f + "3"});
      sideRadii.push_back({{0.009f, 0.008f, 0}, {0.008f, 0.007f, 0}, {0.007f, 0.006f, 0}});
      sideWeights.push_back(0.012f);
      sideFinger.push_back(true);
    }
    sideChains.push_back({p + "Hand", p + "HandMiddle1"});
    sideRadii.push_back({{0.04f, 0.014f, 0}, {0.04f, 0.012f, 0}});
    sideWeights.push_back(0.02f);
    sideFinger.push_back(false);
    sideChains.push_back({p + "UpLeg", p + "Leg", p + "Foot"});
    sideRadii.push_back({{0.075f, 0.075f, 1.1f}, {0.05f, 0.05f, 1.12f}, {0.04f, 0.04f, 1.12f}});
    sideWeights.push_back(0.1f);
    sideFinger.push_back(false);
    sideChains.push_back({p + "Foot", p + "ToeBase", p + "Toe_End"});
    sideRadii.push_back({{0.04f, 0.03f, 0}, {0.042f, 0.022f, 0}, {0.035f, 0.018f, 0}});
    sideWeights.push_back(0.03f);
    sideFinger.push_back(false);
  }
  struct Tubes {
    std::vector<ChainPoint> chain;
    std::vector<float> outfitScale;
    float weight;
  };
  std::vector<Tubes> tubes;
  for (const Limb& l : limbs) {
    Tubes t{{}, {}, l.weight};
    for (size_t k = 0; k < l.joints.size(); ++k) {
      t.chain.push_back({s.At(l.joints[k]), l.radii[k].x, l.radii[k].y, s.Find(l.joints[k])});
      t.outfitScale.push_back(l.radii[k].z);
    }
    tubes.push_back(std::move(t));
  }
  for (size_t i = 0; i < sideChains.size(); ++i) {
    Tubes t{{}, {}, sideWeights[i]};
    for (size_t k = 0; k < sideChains[i].size(); ++k) {
      t.chain.push_back({s.At(sideChains[i][k]), sideRadii[i][k].x, sideRadii[i][k].y, s.Find(sideChains[i][k])});
      t.outfitScale.push_back(sideRadii[i][k].z);
    }
    // A finger's last point is its tip, one phalanx beyond the last joint.
    if (sideFinger[i]) {
      // The tip copies the last joint's point and so keeps its joint index, and the end of the
      // finger follows the third joint. It lies 0.8 times the last segment further out. A scale of
      // 0 is added to keep the two lists equally long.
      ChainPoint tip = t.chain.back();
      tip.p = tip.p + (tip.p - t.chain[t.chain.size() - 2].p) * 0.8f;
      tip.rx *= 0.85f;
      tip.rz *= 0.85f;
      t.chain.push_back(tip);
      t.outfitScale.push_back(0);
    }
    tubes.push_back(std::move(t));
  }
  float weightSum = 0;
  // The weights do not add up to 1, so they are divided by their sum. That sum is 0.84, and the
  // torso's 0.22 becomes about 26 % of the body's vertices.
  for (const Tubes& t : tubes) weightSum += t.weight;
  Part skin, outfit;
  for (size_t i = 0; i < tubes.size(); ++i) {
    const Tubes& t = tubes[i];
    const float vertices = total * kBodyShare * t.weight / weightSum;
    // For a total of 10000 the torso gets about 786 vertices: sqrt(786) * 1.2 gives 33 segments,
    // and 786 / 34 / 4 gives 5 rings per link. With the extra rings this makes 23 * 34 = 782
    // vertices.
    const uint32_t segs = std::max<uint32_t>(6, static_cast<uint32_t>(std::sqrt(vertices) * 1.2f));
    const uint32_t perLink = std::max<uint32_t>(
        1, static_cast<uint32_t>(vertices / static_cast<float>(segs + 1) / static_cast<float>(t.chain.size() - 1)));
    // The 20 tubes get equal bands of 0.05 in v, in the order of the list. Adding a limb therefore
    // shifts the texture on all the others.
    const float v0 = static_cast<float>(i) / static_cast<float>(tubes.size()),
                v1 = static_cast<float>(i + 1) / static_cast<float>(tubes.size());
    Tube(skin, t.chain, segs, perLink, {0, 1, v0, v1});
    // The outfit covers the points with a scale, as one tube per covered run.
    std::vector<ChainPoint> covered;
    for (size_t k = 0; k < t.chain.size(); ++k) {
      // Points with a scale of 0 stay bare, such as hands and neck. The rest are widened by the
      // scale, which keeps the cloth outside the skin.
      if (t.outfitScale[k] <= 0.0f) continue;
      ChainPoint c = t.chain[k];
      c.rx *= t.outfitScale[k];
      c.rz *= t.outfitScale[k];
      covered.push_back(c);
    }
    // A tube needs two points, so a limb with fewer covered ones gets no cloth.
    if (covered.size() >= 2) {
      const float ov = total * kOutfitShare * t.weight / weightSum * 1.6f;
      const uint32_t osegs = std::max<uint32_t>(6, static_cast<uint32_t>(std::sqrt(ov) * 1.2f));
      const uint32_t operLink = std::max<uint32_t>(
          1, static_cast<uint32_t>(ov / static_cast<float>(osegs + 1) / static_cast<float>(covered.size() - 1)));
      Tube(outfit, covered, osegs, operLink, {0, 1, v0, v1});
    }
  }
  b.body.push_back({std::move(skin), 4, true});
  b.body.push_back({std::move(outfit), 5, true});

  // Eyes: a ball around the node's origin with the iris at the front, and a
  // clear cornea over it.
  {
    const uint32_t rings = GridSide(total * kEyeShare, 2.0f);
    Part ball, cornea;
    Ellipsoid(ball, {}, {kEyeRadius, kEyeRadius, kEyeRadius}, rings, rings * 2, kPi, {}, [](V3) { return Rigid(0); });
    // The cap reaches 57.6 degrees from the front, well past the edge of the iris. It is 4 %
    // larger than the ball, so the two surfaces do not coincide.
    FrontCap(cornea, kEyeRadius * 1.04f, std::max<uint32_t>(2, rings / 3), rings * 2, 0.32f * kPi);
    b.eye.push_back({std::move(ball), 6, false});
    b.eye.push_back({std::move(cornea), 7, false});
  }
  return b;
}

// The order has to match the material numbers in BuildParts, and the texture numbers refer to the
// list in PaintTextures.
std::string Materials() {
  // A negative index leaves that texture out. The roughness factor multiplies the texture's green
  // channel, so materials with such a texture pass 1 and the others give their roughness directly.
  auto textured = [](const std::string& name, int base, int normal, int orm, float roughness,
                     const std::string& extra) {
    std::string m = "{\"name\":" + Str(name) +
                    ",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":" + std::to_string(base) +
                    "},\"metallicFactor\":0,\"roughnessFactor\":" + Num(roughness);
    if (orm >= 0) m += ",\"metallicRoughnessTexture\":{\"index\":" + std::to_string(orm) + "}";
    m += "}";
    if (normal >= 0) m += ",\"normalTexture\":{\"index\":" + std::to_string(normal) + ",\"scale\":1}";
    // The same image is named a second time: occlusion is read from red, which the metallic and
    // roughness slot does not use.
    if (orm >= 0) m += ",\"occlusionTexture\":{\"index\":" + std::to_string(orm) + ",\"strength\":0.8}";
    return m + extra + "}";
  };
  return "[" + textured("Face", 0, 1, 2, 1.0f, "") + "," + textured("Mouth", 3, -1, -1, 0.35f, "") + "," +
         textured("Brows", 4, -1, -1, 0.9f, ",\"alphaMode\":\"BLEND\",\"doubleSided\":true") + "," +
         textured("Hair", 5, 6, -1, 0.6f, ",\"alphaMode\":\"MASK\",\"alphaCutoff\":0.5,\"doubleSided\":true") + "," +
         textured("Body", 7, 8, 2, 1.0f, "") + "," + textured("Outfit", 9, 10, -1, 0.85f, "") + "," +
         textured("Eye", 11, -1, -1, 0.2f, "") +
         ",{\"name\":\"Cornea\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1,0.12],\"metallicFactor\":0,"
         "\"roughnessFactor\":0.05},\"alphaMode\":\"BLEND\"}]";
}

// The configuration of one blendshape mode: the 52 face channels (and, with
// the visemes, the 14 speech channels) each drive their morph target; the
// two eye shapes follow the wide and the squinting eyes.
std::string AvatarConfig(bool withVisemes, const AvatarLayout& layout) {
  std::string bsMap;
  // Appends one mapping. The name has to be one from MorphTargetNames to reach a shape of the head
  // mesh, and `coef` is complete JSON array text, inserted as it is.
  auto entry = [&](const std::string& name, int operation, std::initializer_list<std::string> tracks,
                   const std::string& coef) {
    std::string t;
    for (const std::string& track : tracks) t += (t.empty() ? "" : ",") + Str(track);
    bsMap += std::string(bsMap.empty() ? "" : ",") + "{\"name\":" + Str(name) +
             ",\"operation\":" + std::to_string(operation) + ",\"trackName\":[" + t + "],\"coef\":" + coef + "}";
  };
  for (const std::string& name : ArkitChannelNames) entry(name, 1, {name}, "[]");
  if (withVisemes) {
    for (size_t i = 52; i < FaceChannelNames.size(); ++i) entry(FaceChannelNames[i], 1, {FaceChannelNames[i]}, "[]");
  }
  entry("eyeBig", 3, {"eyeWide_L"}, "[0.2,0.6,1,0.5]");
  entry("eyeSmall", 2, {"eyeSquint_L", "eyeSquint_R"}, "[]");

  // The camera 4 m in front of the mirrored model, at hip height, with a
  // 30 degree vertical field of view: the whole body is in the picture.
  const float ys = 1.0f / std::tan(15.0f * kPi / 180.0f), xs = ys * 9.0f / 16.0f, zn = 0.1f, zf = 50.0f;
  const std::string projection =
      Vec({xs, 0, 0, 0, 0, ys, 0, 0, 0, 0, zf / (zf - zn), 1, 0, 0, -zn * zf / (zf - zn), 0});
  std::string springJoints, springs;
  const char* hair[] = {"HairRoot", "Hair1", "Hair2", "Hair3", "Hair4"};
  for (int k = 0; k < 5; ++k) {
    // The root of the chain is pinned. The springs link each point to the one before, so five
    // joints make four springs.
    springJoints += std::string(k ? "," : "") + "{\"jointName\":" + Str(hair[k]) + (k == 0 ? ",\"pinned\":true}" : "}");
    if (k > 0)
      springs += std::string(k > 1 ? "," : "") + "{\"jointNameA\":" + Str(hair[k - 1]) +
                 ",\"jointNameB\":" + Str(hair[k]) + "}";
  }
  // The animation section has to agree with the clip that MakeAvatar writes: the name Idle, index
  // 0 and an end at 2 seconds. Joint names refer to BuildSkeleton, and node numbers come from the
  // layout.
  return "{\"sceneTransform\":{\"scale\":[1,1,-1]},"
         "\"leftEye\":[{\"meshIndex\":" +
         std::to_string(AvatarLayout::kLeftEyeMesh) +
         "}],"
         "\"rightEye\":[{\"meshIndex\":" +
         std::to_string(AvatarLayout::kRightEyeMesh) +
         "}],"
         "\"bsConfigSetNew\":[{\"meshIndex\":[" +
         std::to_string(AvatarLayout::kHeadMesh) + "],\"bsMap\":[" + bsMap +
         "]}],"
         "\"boneConfigSet\":[{\"semantic\":\"NeckBone\",\"nodeIndex\":" +
         std::to_string(layout.neckNode) +
         "},{\"semantic\":\"SpineBone\",\"nodeIndex\":" + std::to_string(layout.spineNode) +
         "}],"
         "\"viewTransformHorizontalNew\":{\"translation\":[0,-0.89,4]},"
         "\"viewTransformVerticalNew\":{\"translation\":[0,-0.89,5.5]},"
         "\"projTransformNew\":{\"matrix\":" +
         projection +
         "},"
         "\"sceneLights\":["
         "{\"type\":\"directional\",\"name\":\"key\",\"color\":[1,0.96,0.9],\"intensity\":1.1,"
         "\"rotation\":[0.2164,0.1294,0.0283,0.9673]},"
         "{\"type\":\"directional\",\"name\":\"fill\",\"color\":[0.8,0.85,1],\"intensity\":0.4,"
         "\"rotation\":[0.0868,-0.4924,0.0500,0.8645]},"
         "{\"type\":\"ambient\",\"name\":\"sky\",\"color\":[1,1,1],\"intensity\":0.35}],"
         "\"animationConfigSet\":[{\"sectionName\":\"idle\",\"trackName\":\"randomAnimation0\",\"animationName\":"
         "\"Idle\","
         "\"animationIndex\":0,\"startTime\":0,\"endTime\":2,\"triggerCountValue\":1}],"
         "\"springSkeletons\":[{\"name\":\"humanAvatarHair\",\"jointMasses\":[" +
         springJoints + "],\"springs\":[" + springs +
         "],\"rootJointName\":\"HairRoot\",\"scaleMappingFactor\":1,\"sphereColliders\":[{\"centerPosition\":" +
         Vec({kHeadCentre.x, kHeadCentre.y, kHeadCentre.z}) +
         ",\"radius\":0.1,\"bindJointName\":\"Head\"}],"
         "\"gravityAcceleration\":[0,-9.8,0],\"globalRestCoefficient\":0.1,\"globalDampingCoefficient\":0.2,"
         "\"globalSpringCoefficient\":0.9,\"intervalLength\":0.0166}]}";
}

}  // namespace

// Order matters here: the layout's node numbers must be set before AvatarConfig reads them, and
// the meshes, images and accessors must be in the writer before Finish.
std::vector<uint8_t> MakeAvatar(const AvatarOptions& options, AvatarLayout* layoutOut) {
  const Skeleton skeleton = BuildSkeleton();
  const std::vector<Joint>& joints = skeleton.Joints();
  const std::vector<std::string> targets = MorphTargetNames();
  // Very small requests are raised to 200. The number is a goal for the generator; the count
  // reached is reported in layout.vertexCount.
  Built parts = BuildParts(skeleton, static_cast<float>(std::max<uint32_t>(options.vertices, 200)));

  // Nodes: 0 the model root, 1.. the joints in skeleton order, then the two
  // skinned mesh nodes and the two eyes, which hang under the head joint.
  const uint32_t firstJoint = 1, headMeshNode = firstJoint + static_cast<uint32_t>(joints.size());
  const uint32_t headJointNode = firstJoint + skeleton.Find("Head");
  AvatarLayout layout;
  layout.neckNode = firstJoint + skeleton.Find("Neck");
  layout.spineNode = firstJoint + skeleton.Find("Spine2");
  layout.headNode = headJointNode;
  layout.jointCount = static_cast<uint32_t>(joints.size());
  // Has to equal the number of images that PaintTextures returns.
  layout.textureCount = 12;
  layout.morphTargets = targets;
  // The eye parts are listed twice because they are written as two meshes, so their vertices are
  // in the file twice.
  for (const auto* list : {&parts.head, &parts.body, &parts.eye, &parts.eye}) {
    for (const PrimitiveDesc& p : *list) layout.vertexCount += p.part.Count();
  }

  GlbWriter g;
  // A mesh's index is its place in this text: head 0, body 1, left eye 2, right eye 3. The mesh
  // nodes below use these numbers.
  std::string meshes = "[" + WriteMesh(g, "Head", parts.head, &targets) + "," +
                       WriteMesh(g, "Body", parts.body, nullptr) + "," + WriteMesh(g, "EyeLeft", parts.eye, nullptr) +
                       "," + WriteMesh(g, "EyeRight", parts.eye, nullptr) + "]";
  g.meshes = meshes;

  std::string nodes = "[{\"name\":\"Avatar\",\"children\":[" + std::to_string(firstJoint) + "," +
                      std::to_string(headMeshNode) + "," + std::to_string(headMeshNode + 1) + "]}";
  std::vector<float> ibm;
  std::string jointList;
  for (size_t i = 0; i < joints.size(); ++i) {
    const Joint& j = joints[i];
    const V3 parent = j.parent >= 0 ? joints[static_cast<size_t>(j.parent)].position : V3{};
    // glTF node translations are relative to the parent. Without rotations in the bind pose, that
    // is the difference of the two positions: the head at 1.575 over the neck at 1.45 gives 0.125.
    const V3 t = j.position - parent;
    std::string children;
    for (size_t c = 0; c < joints.size(); ++c) {
      if (joints[c].parent == static_cast<int32_t>(i))
        children += (children.empty() ? "" : ",") + std::to_string(firstJoint + c);
    }
    if (firstJoint + i == headJointNode) {
      // The eyes join the head's own children. The leading comma is right because the head has
      // child joints, so the list is not empty at this point.
      children += "," + std::to_string(headMeshNode + 2) + "," + std::to_string(headMeshNode + 3);
    }
    nodes += ",{\"name\":" + Str(j.name) + ",\"translation\":" + Vec({t.x, t.y, t.z});
    if (!children.empty()) nodes += ",\"children\":[" + children + "]";
    nodes += "}";
    jointList += (i ? "," : "") + std::to_string(firstJoint + i);
    // Added in the same order as jointList, since glTF pairs matrices and joints by position. It
    // takes the model-space position and not the local translation.
    AppendInverseBind(ibm, j.position);
  }
  const V3 head = skeleton.At("Head");
  // Relative to the head joint, because the eye nodes are its children: the left eye ends up at
  // (0.032, 0.092, 0.091). The right one mirrors x.
  const V3 leftEye = kHeadCentre + kEyeOffset - head, rightEye = leftEye + V3{-2.0f * kEyeOffset.x, 0, 0};
  nodes +=
      ",{\"name\":\"HeadMesh\",\"mesh\":0,\"skin\":0},{\"name\":\"BodyMesh\",\"mesh\":1,\"skin\":0}"
      ",{\"name\":\"EyeLeftMesh\",\"mesh\":2,\"translation\":" +
      Vec({leftEye.x, leftEye.y, leftEye.z}) +
      "}"
      ",{\"name\":\"EyeRightMesh\",\"mesh\":3,\"translation\":" +
      Vec({rightEye.x, rightEye.y, rightEye.z}) + "}]";
  g.nodes = nodes;
  const uint32_t aIbm = g.AddFloats(ibm, "MAT4");
  g.skins = "[{\"name\":\"AvatarSkin\",\"joints\":[" + jointList + "],\"skeleton\":" + std::to_string(firstJoint) +
            ",\"inverseBindMatrices\":" + std::to_string(aIbm) + "}]";

  // The idle clip: the chest sways and the arms swing a little, over 2 s.
  const std::vector<float> times = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f};
  // One time accessor is shared by the three samplers. Its bounds are written because glTF
  // requires them on animation inputs.
  const uint32_t aTimes = g.AddFloats(times, "SCALAR", true);
  std::string samplers, channels;
  const std::pair<const char*, float> swings[] = {{"Spine1", 1.5f}, {"LeftArm", -3.0f}, {"RightArm", 3.0f}};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<float> rot;
    // One swing to each side and back. The first and last keys are equal, so the clip repeats
    // without a jump.
    for (float k : {0.0f, 1.0f, 0.0f, -1.0f, 0.0f}) {
      const float a = k * swings[i].second * kPi / 180.0f;
      // A quaternion (x, y, z, w) for a turn about z, which takes half the angle: 3 degrees gives
      // z = 0.026. The arms have opposite signs and move as mirror images.
      rot.insert(rot.end(), {0.0f, 0.0f, std::sin(a / 2), std::cos(a / 2)});
    }
    const uint32_t aRot = g.AddFloats(rot, "VEC4");
    samplers += std::string(i ? "," : "") + "{\"input\":" + std::to_string(aTimes) +
                ",\"output\":" + std::to_string(aRot) + ",\"interpolation\":\"LINEAR\"}";
    channels += std::string(i ? "," : "") + "{\"sampler\":" + std::to_string(i) +
                ",\"target\":{\"node\":" + std::to_string(firstJoint + skeleton.Find(swings[i].first)) +
                ",\"path\":\"rotation\"}}";
  }
  g.animations = "[{\"name\":\"Idle\",\"samplers\":[" + samplers + "],\"channels\":[" + channels + "]}]";

  // A textureSize of 0 yields 4 x 4 images instead of empty ones.
  const uint32_t size = std::max<uint32_t>(options.textureSize, 4);
  std::string textures;
  const std::vector<std::vector<uint8_t>> images = PaintTextures(size);
  for (size_t i = 0; i < images.size(); ++i) {
    g.AddPngImage(EncodePngRgba(images[i].data(), size, size, size * 4, true));
    // Image and texture numbers are the same, as no other image was added to this writer before
    // the loop.
    textures += std::string(i ? "," : "") + "{\"source\":" + std::to_string(i) + ",\"sampler\":0}";
  }
  g.textures = "[" + textures + "]";
  g.samplers = "[{\"magFilter\":" + std::to_string(gltf::kLinear) +
               ",\"minFilter\":" + std::to_string(gltf::kLinearMipmapLinear) +
               ",\"wrapS\":" + std::to_string(gltf::kRepeat) + ",\"wrapT\":" + std::to_string(gltf::kRepeat) + "}]";
  g.materials = Materials();
  // Two configurations for the same model, with and without the speech channels. They are complete
  // members separated by a comma, as extraMembers expects.
  g.extraMembers = "\"avatarConfig\":" + AvatarConfig(true, layout) +
                   ",\"avatarConfigForARKit\":" + AvatarConfig(false, layout);
  if (layoutOut) *layoutOut = layout;
  return g.Finish();
}

bool WriteAvatar(const std::string& path, const AvatarOptions& options) { return WriteFile(path, MakeAvatar(options)); }

}  // namespace brx::sample
