#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace dt {

// Splits vertices by how far they moved from a to b: still when tolerance is
// strictly greater than the displacement, moving otherwise. Both lists end
// empty when a and b are not the same whole number of points.
void SplitVerticesByDisplacement(const Eigen::VectorXf& a, const Eigen::VectorXf& b, std::vector<uint32_t>& still,
                                 std::vector<uint32_t>& moving, float tolerance);

// Describes each curve point (a row of curve) relative to the corner axis
// c0 -> c1: t is the position along the axis in units of its length, offsets
// the perpendicular remainder. False, with t and offsets untouched, when the
// corners coincide.
bool ParameterizeEyelidCurve(const Eigen::Vector3f& c0, const Eigen::Vector3f& c1, const Eigen::MatrixXf& curve,
                             std::vector<float>& t, std::vector<Eigen::Vector3f>& offsets);

// Places the parameterised curve on the axis d0 -> d1: the along-axis part
// scales with the corner distance, the offsets are only rotated by the turn
// from c1 - c0 to d1 - d0. out has one row per offset (none when t and
// offsets differ in length).
void MapEyelidCurve(const Eigen::Vector3f& c0, const Eigen::Vector3f& c1, const Eigen::Vector3f& d0,
                    const Eigen::Vector3f& d1, const std::vector<float>& t, const std::vector<Eigen::Vector3f>& offsets,
                    Eigen::MatrixXf& out);

}  // namespace dt
