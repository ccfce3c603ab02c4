// test-links: brx_dt
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "deformation_transfer/eye_dt_service.h"
#include "deformation_transfer/eyelid_curve.h"
#include "deformation_transfer/fixed_vertex_constraint.h"
#include "deformation_transfer/laplacian_constraint.h"
#include "deformation_transfer/point_constraint.h"

namespace {

// An eye region as a ring of 20 loops x 100 segments around the opening:
// 2,000 vertices and 3,800 triangles. Loop 0 is the lid margin; its upper half
// is the eyelid curve, segments 0 and 50 are the corners.
constexpr uint32_t kLoops = 20;
constexpr uint32_t kSegments = 100;

uint32_t At(uint32_t loop, uint32_t segment) { return loop * kSegments + segment % kSegments; }

struct EyeRegion {
  brx::SubMeshInfo info;
  Eigen::VectorXf source;
  Eigen::VectorXf target;
  Eigen::VectorXf blink;  // the source with the upper lid closed
  std::vector<brx::DTConstraintSpec> group;
};

EyeRegion MakeEyeRegion() {
  EyeRegion r;
  r.source.resize(3 * kLoops * kSegments);
  r.target.resize(r.source.size());
  r.blink.resize(r.source.size());
  for (uint32_t l = 0; l < kLoops; ++l) {
    for (uint32_t s = 0; s < kSegments; ++s) {
      const float a = 2.0f * float(M_PI) * float(s) / kSegments;
      const float radius = 1.0f + 0.1f * float(l);
      const float x = 1.6f * radius * std::cos(a), y = radius * std::sin(a);
      const float z = 0.2f * std::cos(0.5f * x) - 0.02f * float(l);
      const uint32_t i = At(l, s);
      r.source.segment<3>(3 * i) = Eigen::Vector3f(x, y, z);
      r.target.segment<3>(3 * i) = Eigen::Vector3f(1.1f * x, 0.95f * y, z + 0.05f * x * x);
      // The upper lid drops towards the lower one, fading out over 8 loops.
      const float fall = y > 0.0f && l < 8 ? 1.8f * std::sin(a) * (1.0f - float(l) / 8.0f) : 0.0f;
      r.blink.segment<3>(3 * i) = Eigen::Vector3f(x, y - fall, z + 0.1f * fall);
      r.info.vertexIndices.push_back(5000 + i);
    }
  }
  for (uint32_t l = 0; l + 1 < kLoops; ++l) {
    for (uint32_t s = 0; s < kSegments; ++s) {
      const uint32_t a = At(l, s), b = At(l, s + 1), c = At(l + 1, s), d = At(l + 1, s + 1);
      r.info.triangles.insert(r.info.triangles.end(), {a, b, d, a, d, c});
    }
  }
  brx::DTConstraintSpec fixed;
  fixed.type = "fixed";
  fixed.weight = 100.0f;
  brx::DTConstraintSpec laplacian;
  laplacian.type = "laplacian";
  laplacian.weight = 1.0f;
  brx::DTConstraintSpec curve;
  curve.type = "eyeLidPoint";
  curve.weight = 10.0f;
  curve.cornersIndices = {At(0, 0), At(0, kSegments / 2)};
  for (uint32_t s = 1; s < kSegments / 2; ++s) curve.curveIndices.push_back(At(0, s));
  r.group = {fixed, laplacian, curve};
  return r;
}

const EyeRegion& Region() {
  static const EyeRegion region = MakeEyeRegion();
  return region;
}

// The constraint list one transfer of the blink builds, made directly so the
// factorisation and the solve can be timed on their own.
std::vector<std::shared_ptr<dt::DTConstraint>> BlinkConstraints(dt::DeformationTransfer& t, const EyeRegion& r) {
  std::vector<uint32_t> still, moving;
  dt::SplitVerticesByDisplacement(r.source, r.blink, still, moving, 0.001f);
  auto fixed = std::make_shared<dt::FixedVertexConstraint>(&t, 100.0f);
  fixed->Build(r.target, still);
  auto laplacian = std::make_shared<dt::LaplacianConstraint>(&t, 1.0f);
  laplacian->Build(r.blink, r.info.triangles, moving);
  const auto& curve = r.group[2].curveIndices;
  Eigen::MatrixXf points(Eigen::Index(curve.size()), 3);
  for (size_t i = 0; i < curve.size(); ++i) points.row(Eigen::Index(i)) = r.blink.segment<3>(3 * curve[i]).transpose();
  const Eigen::Vector3f c0 = r.source.segment<3>(3 * r.group[2].cornersIndices[0]);
  const Eigen::Vector3f c1 = r.source.segment<3>(3 * r.group[2].cornersIndices[1]);
  const Eigen::Vector3f d0 = r.target.segment<3>(3 * r.group[2].cornersIndices[0]);
  const Eigen::Vector3f d1 = r.target.segment<3>(3 * r.group[2].cornersIndices[1]);
  std::vector<float> params;
  std::vector<Eigen::Vector3f> offsets;
  dt::ParameterizeEyelidCurve(c0, c1, points, params, offsets);
  Eigen::MatrixXf mapped;
  dt::MapEyelidCurve(c0, c1, d0, d1, params, offsets, mapped);
  auto point = std::make_shared<dt::PointConstraint>(&t, 10.0f);
  point->Build(curve, mapped);
  return {fixed, laplacian, point};
}

// The source and target of the region, built once before timing; false
// (the benchmark marked skipped) when either step fails.
bool BuildTransfer(benchmark::State& state, const EyeRegion& r, dt::DeformationTransfer& t) {
  if (t.SetSource(r.source, r.info.triangles) != 0 || t.Build(r.target) != 0) {
    state.SkipWithError("setup failed");
    return false;
  }
  return true;
}

void BM_EyelidFactorize(benchmark::State& state) {
  const EyeRegion& r = Region();
  dt::DeformationTransfer t;
  if (!BuildTransfer(state, r, t)) return;
  const auto constraints = BlinkConstraints(t, r);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Factorize(constraints));
  }
}
BENCHMARK(BM_EyelidFactorize)->Unit(benchmark::kMillisecond);

void BM_EyelidSolve(benchmark::State& state) {
  const EyeRegion& r = Region();
  dt::DeformationTransfer t;
  if (!BuildTransfer(state, r, t)) return;
  const auto constraints = BlinkConstraints(t, r);
  if (t.Factorize(constraints) != 0) {
    state.SkipWithError("factorisation failed");
    return;
  }
  Eigen::MatrixXf out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Solve(r.blink, constraints, out));
  }
}
BENCHMARK(BM_EyelidSolve)->Unit(benchmark::kMillisecond);

// What the renderer pays per blendshape whenever a shape weight moves:
// constraint building, factorisation and solve.
void BM_EyelidTransfer(benchmark::State& state) {
  const EyeRegion& r = Region();
  dt::EyeDTService service;
  if (service.Init(r.info, r.source) != 0 || service.SetTarget(r.target) != 0 || service.SetConstraints(r.group) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  Eigen::MatrixXf out;
  for (auto _ : state) {
    if (service.Transfer(r.blink, out) != 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EyelidTransfer)->Unit(benchmark::kMillisecond);

// A change of the face shape: the deformation operator and D^T D.
void BM_EyelidSetTarget(benchmark::State& state) {
  const EyeRegion& r = Region();
  dt::EyeDTService service;
  if (service.Init(r.info, r.source) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.SetTarget(r.target));
  }
}
BENCHMARK(BM_EyelidSetTarget)->Unit(benchmark::kMillisecond);

}  // namespace
