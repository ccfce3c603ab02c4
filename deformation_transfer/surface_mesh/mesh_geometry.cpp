/*
 * Computes cotangent edge weights and mixed vertex areas from a halfedge mesh. Both walk
 * halfedges, skip those on the boundary because no face lies there, and take cotangents as dot
 * product over cross-product length, clamped to the shared bound.
 */
#include "deformation_transfer/surface_mesh/mesh_geometry.h"

#include <algorithm>
#include <cfloat>

#include <Eigen/Geometry>

namespace dt::mesh {

double ClampCotangent(double cot) { return std::clamp(cot, -kCotangentBound, kCotangentBound); }

namespace {

// Cotangent of the angle at p2 of the face that holds h (p0 = to(h), p1 = from(h)).
double OppositeCotangent(const SurfaceMesh& mesh, Halfedge h) {
  const Eigen::Vector3d& p0 = mesh.Position(mesh.ToVertex(h));
  const Eigen::Vector3d& p1 = mesh.Position(mesh.FromVertex(h));
  // h runs from p1 to p0, so the next halfedge ends at the third corner.
  const Eigen::Vector3d& p2 = mesh.Position(mesh.ToVertex(mesh.Next(h)));
  const Eigen::Vector3d d0 = p0 - p2;
  const Eigen::Vector3d d1 = p1 - p2;
  const double area = d0.cross(d1).norm();
  // Written negated so that NaN coordinates are caught along with zero area, before the division.
  if (!(area > DBL_MIN)) return 0.0;
  return ClampCotangent(d0.dot(d1) / area);
}

}  // namespace

double CotanWeight(const SurfaceMesh& mesh, Edge e) {
  if (!e.IsValid() || e.idx >= mesh.EdgeCount()) return 0.0;
  double weight = 0.0;
  for (unsigned i = 0; i < 2; ++i) {
    const Halfedge h = SurfaceMesh::HalfedgeOf(e, i);
    if (!mesh.IsBoundary(h)) weight += OppositeCotangent(mesh, h);
  }
  // The sum is not halved: an edge between two equilateral faces gets about 0.577 + 0.577 = 1.155.
  return weight;
}

double VoronoiArea(const SurfaceMesh& mesh, Vertex v) {
  if (!v.IsValid() || v.idx >= mesh.VertexCount()) return 0.0;
  double area = 0.0;
  for (Halfedge h : mesh.Outgoing(v)) {
    if (mesh.IsBoundary(h)) continue;
    const Eigen::Vector3d& p = mesh.Position(v);
    const Eigen::Vector3d& q = mesh.Position(mesh.ToVertex(h));
    const Eigen::Vector3d& r = mesh.Position(mesh.ToVertex(mesh.Next(h)));
    const Eigen::Vector3d pq = q - p;
    const Eigen::Vector3d qr = r - q;
    const Eigen::Vector3d pr = r - p;
    const double doubleArea = pq.cross(pr).norm();
    if (!(doubleArea > DBL_MIN)) continue;
    const double dotP = pq.dot(pr);
    const double dotQ = -qr.dot(pq);
    const double dotR = qr.dot(pr);
    if (dotP < 0.0) {
      // A quarter of the doubled area is half the triangle.
      area += 0.25 * doubleArea;
    } else if (dotQ < 0.0 || dotR < 0.0) {
      area += 0.125 * doubleArea;
    } else {
      const double cotQ = ClampCotangent(dotQ / doubleArea);
      const double cotR = ClampCotangent(dotR / doubleArea);
      // For p (0,0,0), q (1,0,0) and r (0,1,0), doubleArea and both cotangents are 1, giving 0.125
      // * (1 + 1) = 0.25, half of the triangle's 0.5.
      area += 0.125 * (pr.squaredNorm() * cotQ + pq.squaredNorm() * cotR);
    }
  }
  return area;
}

}  // namespace dt::mesh
