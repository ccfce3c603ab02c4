#pragma once

#include "deformation_transfer/surface_mesh/surface_mesh.h"

namespace dt::mesh {

// Cotangents are clamped to the cotangent of 3 degrees, so slivers cannot
// dominate a Laplacian row.
inline constexpr double kCotangentBound = 19.1;

double ClampCotangent(double cot);

// Sum of the cotangents of the angles opposite the edge in its (at most two)
// faces; faces without area contribute nothing. 0 for an invalid edge.
double CotanWeight(const SurfaceMesh& mesh, Edge e);

// Mixed Voronoi area of a vertex (Meyer, Desbrun, Schroeder and Barr): the
// Voronoi part of each non-obtuse triangle, a half of a triangle obtuse at the
// vertex, a quarter of one obtuse elsewhere. 0 for isolated or invalid vertices.
double VoronoiArea(const SurfaceMesh& mesh, Vertex v);

}  // namespace dt::mesh
