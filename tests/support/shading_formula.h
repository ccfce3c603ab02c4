/*
 * Adds up the light leaving one surface point, with small vector helpers feeding a single loop
 * over the light records. Each record is reduced to a direction L towards the light and an
 * attenuation a, which the chosen mode's formula then weighs against the surface. No state
 * outlives a call, so the result depends on the arguments alone. N must arrive at unit length: the
 * view and light directions are normalised here, N is not.
 */
#pragma once

// What the mesh pixel shader computes, written out on the CPU from the
// formulas: the sum over the six light records for a surface point, in the
// simple (0) or the physically based (1) light mode.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tests/support/light_record.h"

namespace brx::test_support {

struct V3 {
  float x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A zero vector comes back unchanged, which avoids a division by zero when a light or the camera
// sits exactly on the point.
inline V3 Norm(V3 a) {
  const float l = std::sqrt(Dot(a, a));
  return l > 0 ? a * (1.0f / l) : a;
}
inline V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

using LightRec = LightRecord;

struct Surface {
  V3 c;      // base colour
  float ao;  // ambient occlusion
  float m, r;
};

// The edges may be given in falling order, as d then turns negative along with x - e0. Equal edges
// become a hard step at e0 instead of dividing by zero.
inline float SmoothStep(float e0, float e1, float x) {
  const float d = e1 - e0;
  if (d == 0) return x >= e0 ? 1.0f : 0.0f;
  const float t = std::clamp((x - e0) / d, 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// `lights` must point to six records. One with a negative type is skipped, and type 0 adds a flat
// term that ignores intensity and is the only one scaled by ao.
inline V3 ShadeCpu(int lightMode, V3 N, V3 wp, V3 cam, const Surface& s, const LightRec* lights) {
  const V3 V = Norm(cam - wp);
  V3 sum{0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    const LightRec& li = lights[i];
    if (li.type < 0) continue;
    const V3 color{li.color[0], li.color[1], li.color[2]};
    if (li.type == 0) {
      sum = sum + s.c * color * s.ao;
      continue;
    }
    V3 L;
    float a;
    if (li.type == 1) {
      L = Norm(V3{-li.direction[0], -li.direction[1], -li.direction[2]});
      a = 1;
    } else {
      const V3 d = V3{li.posWorld[0], li.posWorld[1], li.posWorld[2]} - wp;
      const float d2 = Dot(d, d);
      L = Norm(d);
      // x is the squared distance over the squared radius, so f reaches zero at the radius: with
      // radius 2 and distance 1, x is 0.25 and f is 0.9375.
      const float x = d2 / std::max(li.falloffRadius * li.falloffRadius, FLT_MIN);
      const float f = std::max(1 - x * x, 0.0f);
      a = f * f / std::max(d2, 0.0001f);
      if (li.type == 2) {
        a *= SmoothStep(li.inOutCutoff[1], li.inOutCutoff[0],
                        Dot(V3{li.direction[0], li.direction[1], li.direction[2]}, L * -1.0f));
      }
    }
    const V3 H = Norm(L + V);
    if (lightMode == 0) {
      const float k = std::max(Dot(N, L), 0.0f) + 0.5f * std::pow(std::max(Dot(N, H), 0.0f), 16.0f);
      sum = sum + s.c * color * (k * a * li.intensity);
    } else {
      const float NdotL = std::max(Dot(N, L), 0.0f), NdotV = std::max(Dot(N, V), 0.0f);
      const float NdotH = std::max(Dot(N, H), 0.0f);
      const float alpha = s.r * s.r, alpha2 = alpha * alpha;
      const float dd = NdotH * NdotH * (alpha2 - 1) + 1;
      // With r = 0 and NdotH = 1 both alpha2 and dd are 0; the FLT_MIN floor makes that 0 rather
      // than NaN.
      const float D = alpha2 / std::max(3.1415927410f * dd * dd, FLT_MIN);
      const float f = std::pow(std::clamp(1 - std::max(Dot(H, V), 0.0f), 0.0f, 1.0f), 5.0f);
      const V3 F0 = V3{0.04f, 0.04f, 0.04f} * (1 - s.m) + s.c * s.m;
      const V3 F = V3{f, f, f} + F0 * (1 - f);
      const float k = (s.r + 1) * (s.r + 1) / 8;
      const float Vis = 0.25f / ((NdotV * (1 - k) + k) * (NdotL * (1 - k) + k));
      const V3 specular = F * (D * Vis);
      sum = sum + (s.c * ((1 - s.m) * 0.3183098733f) + specular) * color * (NdotL * li.intensity * a);
    }
  }
  return sum;
}

}  // namespace brx::test_support
