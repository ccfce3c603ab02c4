#include "deformation_transfer/surface_mesh/surface_mesh.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

namespace dt::mesh {

namespace {

// Geometric growth, so adding elements one by one stays linear overall
// (reserve() alone would allocate exactly what is asked, every time).
template <typename T>
bool EnsureRoom(std::vector<T>& v, size_t extra) noexcept {
  const size_t needed = v.size() + extra;
  if (needed <= v.capacity()) return true;
  try {
    v.reserve(std::max(needed, v.capacity() * 2));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <typename T>
bool ReserveTotal(std::vector<T>& v, size_t total) noexcept {
  try {
    v.reserve(total);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool SurfaceMesh::Reserve(size_t vertices, size_t edges, size_t faces) noexcept {
  if (edges > SIZE_MAX / 2) return false;
  return ReserveTotal(positions_, vertices) && ReserveTotal(outgoing_, vertices) &&
         ReserveTotal(halfedges_, edges * 2) && ReserveTotal(faceHalfedge_, faces);
}

Vertex SurfaceMesh::AddVertex(const Eigen::Vector3d& position) noexcept {
  // Handles are 32-bit and the all-ones value means "none".
  if (positions_.size() >= kInvalidIndex) return Vertex();
  if (!EnsureRoom(positions_, 1) || !EnsureRoom(outgoing_, 1)) return Vertex();
  positions_.push_back(position);
  outgoing_.push_back(Halfedge());
  return Vertex(static_cast<uint32_t>(positions_.size() - 1));
}

bool SurfaceMesh::IsBoundary(Vertex v) const {
  const Halfedge h = outgoing_[v.idx];
  return !h.IsValid() || IsBoundary(h);
}

bool SurfaceMesh::IsBoundary(Edge e) const { return IsBoundary(HalfedgeOf(e, 0)) || IsBoundary(HalfedgeOf(e, 1)); }

SurfaceMesh::OutgoingRange SurfaceMesh::Outgoing(Vertex v) const {
  OutgoingRange r;
  r.mesh_ = this;
  r.vertex_ = v;
  return r;
}

SurfaceMesh::OutgoingRange::Iterator SurfaceMesh::OutgoingRange::begin() const {
  Iterator it;
  it.mesh_ = mesh_;
  if (vertex_.IsValid() && vertex_.idx < mesh_->VertexCount()) {
    it.start_ = mesh_->OutgoingHalfedge(vertex_);
    it.current_ = it.start_;
    it.active_ = it.start_.IsValid();
  }
  return it;
}

SurfaceMesh::OutgoingRange::Iterator& SurfaceMesh::OutgoingRange::Iterator::operator++() {
  // Next of the incoming opposite is the following outgoing halfedge.
  current_ = mesh_->Next(Opposite(current_));
  ++steps_;
  if (!current_.IsValid() || current_ == start_ || steps_ >= mesh_->HalfedgeCount()) active_ = false;
  return *this;
}

Halfedge SurfaceMesh::FindHalfedge(Vertex from, Vertex to) const {
  for (Halfedge h : Outgoing(from)) {
    if (ToVertex(h) == to) return h;
  }
  return Halfedge();
}

void SurfaceMesh::Link(Halfedge a, Halfedge b) {
  halfedges_[a.idx].next = b;
  halfedges_[b.idx].prev = a;
}

Halfedge SurfaceMesh::NewEdge(Vertex from, Vertex to) {
  // Room was made by the caller; these pushes cannot allocate.
  halfedges_.push_back(HalfedgeRecord{to, Halfedge(), Halfedge(), Face()});
  halfedges_.push_back(HalfedgeRecord{from, Halfedge(), Halfedge(), Face()});
  return Halfedge(static_cast<uint32_t>(halfedges_.size() - 2));
}

void SurfaceMesh::AdjustOutgoing(Vertex v) {
  for (Halfedge h : Outgoing(v)) {
    if (IsBoundary(h)) {
      outgoing_[v.idx] = h;
      return;
    }
  }
}

Face SurfaceMesh::AddTriangle(Vertex a, Vertex b, Vertex c) noexcept {
  const std::array<Vertex, 3> v = {a, b, c};
  for (Vertex x : v) {
    if (!x.IsValid() || x.idx >= VertexCount()) return Face();
  }
  if (a == b || b == c || a == c) return Face();
  if (faceHalfedge_.size() >= kInvalidIndex || halfedges_.size() > kInvalidIndex - 7) return Face();

  std::array<Halfedge, 3> h;
  std::array<bool, 3> isNew{};
  std::array<bool, 3> needsAdjust{};
  for (size_t i = 0; i < 3; ++i) {
    // A vertex whose fans already close around it has no gap for a new face.
    if (!IsBoundary(v[i])) return Face();
    h[i] = FindHalfedge(v[i], v[(i + 1) % 3]);
    isNew[i] = !h[i].IsValid();
    if (!isNew[i] && !IsBoundary(h[i])) return Face();
  }

  // Next-links are collected first and applied once every check has passed,
  // so a refused triangle leaves the mesh exactly as it was.
  std::array<std::pair<Halfedge, Halfedge>, 18> links;
  size_t linkCount = 0;

  // Where both sides of a corner already exist but are not consecutive on the
  // boundary, the fans between them must move into another gap at that vertex.
  for (size_t i = 0; i < 3; ++i) {
    const size_t ii = (i + 1) % 3;
    if (isNew[i] || isNew[ii]) continue;
    const Halfedge innerPrev = h[i];
    const Halfedge innerNext = h[ii];
    if (Next(innerPrev) == innerNext) continue;
    // Walk from the fan of innerNext to its far boundary side.
    Halfedge boundaryPrev = Opposite(innerNext);
    size_t steps = 0;
    do {
      boundaryPrev = Opposite(Next(boundaryPrev));
      if (++steps > HalfedgeCount()) return Face();
    } while (!IsBoundary(boundaryPrev));
    // The only gap is the one this triangle would close: the vertex would end
    // up with a closed fan plus other faces, which a halfedge mesh cannot hold.
    if (boundaryPrev == innerPrev) return Face();
    const Halfedge boundaryNext = Next(boundaryPrev);
    const Halfedge patchStart = Next(innerPrev);
    const Halfedge patchEnd = Prev(innerNext);
    links[linkCount++] = {boundaryPrev, patchStart};
    links[linkCount++] = {patchEnd, boundaryNext};
    links[linkCount++] = {innerPrev, innerNext};
  }

  if (!EnsureRoom(halfedges_, 6) || !EnsureRoom(faceHalfedge_, 1)) return Face();

  for (size_t i = 0; i < 3; ++i) {
    if (isNew[i]) h[i] = NewEdge(v[i], v[(i + 1) % 3]);
  }
  const Face f(static_cast<uint32_t>(faceHalfedge_.size()));
  faceHalfedge_.push_back(h[2]);

  for (size_t i = 0; i < 3; ++i) {
    const size_t ii = (i + 1) % 3;
    const Vertex vh = v[ii];
    const Halfedge innerPrev = h[i];
    const Halfedge innerNext = h[ii];
    const Halfedge outerPrev = Opposite(innerNext);
    const Halfedge outerNext = Opposite(innerPrev);
    if (isNew[i] && !isNew[ii]) {
      links[linkCount++] = {Prev(innerNext), outerNext};
      outgoing_[vh.idx] = outerNext;
    } else if (!isNew[i] && isNew[ii]) {
      const Halfedge boundaryNext = Next(innerPrev);
      links[linkCount++] = {outerPrev, boundaryNext};
      outgoing_[vh.idx] = boundaryNext;
    } else if (isNew[i] && isNew[ii]) {
      if (IsIsolated(vh)) {
        outgoing_[vh.idx] = outerNext;
        links[linkCount++] = {outerPrev, outerNext};
      } else {
        const Halfedge boundaryNext = outgoing_[vh.idx];
        const Halfedge boundaryPrev = Prev(boundaryNext);
        links[linkCount++] = {boundaryPrev, outerNext};
        links[linkCount++] = {outerPrev, boundaryNext};
      }
    } else {
      needsAdjust[ii] = outgoing_[vh.idx] == innerNext;
    }
    if (isNew[i] || isNew[ii]) links[linkCount++] = {innerPrev, innerNext};
    halfedges_[innerPrev.idx].face = f;
  }

  for (size_t k = 0; k < linkCount; ++k) Link(links[k].first, links[k].second);
  for (size_t i = 0; i < 3; ++i) {
    if (needsAdjust[i]) AdjustOutgoing(v[i]);
  }
  return f;
}

}  // namespace dt::mesh
