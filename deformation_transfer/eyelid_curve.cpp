/*
 * Sorts vertices into still and moving, and carries a curve from one pair of corners to another.
 * ParameterizeEyelidCurve splits each point into an axis fraction and a perpendicular offset, and
 * MapEyelidCurve rebuilds it from the two on the new axis.
 */
#include "deformation_transfer/eyelid_curve.h"

#include <Eigen/Geometry>

namespace dt {

void SplitVerticesByDisplacement(const Eigen::VectorXf& a, const Eigen::VectorXf& b, std::vector<uint32_t>& still,
                                 std::vector<uint32_t>& moving, float tolerance) {
  still.clear();
  moving.clear();
  if (a.size() != b.size() || a.size() % 3 != 0) return;
  const Eigen::Index n = a.size() / 3;
  for (Eigen::Index i = 0; i < n; ++i) {
    const float displacement = (b.segment<3>(3 * i) - a.segment<3>(3 * i)).norm();
    (tolerance > displacement ? still : moving).push_back(uint32_t(i));
  }
}

bool ParameterizeEyelidCurve(const Eigen::Vector3f& c0, const Eigen::Vector3f& c1, const Eigen::MatrixXf& curve,
                             std::vector<float>& t, std::vector<Eigen::Vector3f>& offsets) {
  const float length = (c1 - c0).norm();
  // The negated test also refuses a NaN length.
  if (!(length > 0.0f) || curve.cols() != 3) return false;
  t.clear();
  offsets.clear();
  const Eigen::Vector3f axis = (c1 - c0) / length;
  for (Eigen::Index i = 0; i < curve.rows(); ++i) {
    const Eigen::Vector3f p = curve.row(i).transpose();
    // s is a distance along the axis: for corners (0,0,0) and (2,0,0) the point (1,0.5,0) gives s
    // = 1, t = 0.5 and offset (0,0.5,0).
    const float s = (p - c0).dot(axis);
    t.push_back(s / length);
    offsets.push_back(p - (c0 + s * axis));
  }
  return true;
}

void MapEyelidCurve(const Eigen::Vector3f& c0, const Eigen::Vector3f& c1, const Eigen::Vector3f& d0,
                    const Eigen::Vector3f& d1, const std::vector<float>& t, const std::vector<Eigen::Vector3f>& offsets,
                    Eigen::MatrixXf& out) {
  const Eigen::Vector3f a = c1 - c0;
  const Eigen::Vector3f b = d1 - d0;
  Eigen::Quaternionf turn;
  turn.setFromTwoVectors(a, b);
  const Eigen::Matrix3f rotation = turn.toRotationMatrix();
  const Eigen::Index rows = t.size() == offsets.size() ? Eigen::Index(offsets.size()) : 0;
  out.resize(rows, 3);
  for (Eigen::Index i = 0; i < rows; ++i) {
    // With target corners (0,0,0) and (4,0,0), t = 0.5 and offset (0,0.5,0) give (2,0.5,0): the
    // along-axis part doubles with the corner distance while the height stays.
    out.row(i) = (d0 + t[size_t(i)] * b + rotation * offsets[size_t(i)]).transpose();
  }
}

}  // namespace dt
