#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace dt::mesh {

inline constexpr uint32_t kInvalidIndex = UINT32_MAX;

// Typed indices, so a vertex can never be passed where a halfedge is meant.
template <typename Tag>
struct Handle {
  uint32_t idx = kInvalidIndex;
  constexpr Handle() = default;
  constexpr explicit Handle(uint32_t i) : idx(i) {}
  constexpr bool IsValid() const { return idx != kInvalidIndex; }
  friend constexpr bool operator==(Handle a, Handle b) { return a.idx == b.idx; }
};

using Vertex = Handle<struct VertexTag>;
using Halfedge = Handle<struct HalfedgeTag>;
using Edge = Handle<struct EdgeTag>;
using Face = Handle<struct FaceTag>;

// A halfedge surface mesh of triangles. Edge e owns halfedges 2e and 2e + 1,
// so opposites need no storage. A halfedge without a face lies on the
// boundary; every boundary vertex keeps a boundary halfedge as its outgoing
// one, which is what lets a walk around it visit every fan, including the
// fans of a vertex where separate patches touch.
//
// Faces that cannot be represented (bad or repeated indices, a directed edge
// that already has a face, a vertex with no free gap left) are refused, and
// nothing here throws: allocation failure is reported as a refused element.
class SurfaceMesh {
 public:
  SurfaceMesh() = default;

  // Grows storage for the given totals; false when memory is short.
  bool Reserve(size_t vertices, size_t edges, size_t faces) noexcept;

  // Invalid handle when memory is short.
  Vertex AddVertex(const Eigen::Vector3d& position) noexcept;
  // Invalid handle when the triangle is refused; the mesh is then unchanged.
  Face AddTriangle(Vertex a, Vertex b, Vertex c) noexcept;

  size_t VertexCount() const { return positions_.size(); }
  size_t HalfedgeCount() const { return halfedges_.size(); }
  size_t EdgeCount() const { return halfedges_.size() / 2; }
  size_t FaceCount() const { return faceHalfedge_.size(); }

  const Eigen::Vector3d& Position(Vertex v) const { return positions_[v.idx]; }

  Halfedge OutgoingHalfedge(Vertex v) const { return outgoing_[v.idx]; }
  bool IsIsolated(Vertex v) const { return !outgoing_[v.idx].IsValid(); }
  bool IsBoundary(Vertex v) const;

  Vertex ToVertex(Halfedge h) const { return halfedges_[h.idx].to; }
  Vertex FromVertex(Halfedge h) const { return ToVertex(Opposite(h)); }
  Halfedge Next(Halfedge h) const { return halfedges_[h.idx].next; }
  Halfedge Prev(Halfedge h) const { return halfedges_[h.idx].prev; }
  Face FaceOf(Halfedge h) const { return halfedges_[h.idx].face; }
  bool IsBoundary(Halfedge h) const { return !FaceOf(h).IsValid(); }
  static Halfedge Opposite(Halfedge h) { return Halfedge(h.idx ^ 1u); }
  static Edge EdgeOf(Halfedge h) { return Edge(h.idx >> 1); }
  // i is 0 or 1.
  static Halfedge HalfedgeOf(Edge e, unsigned i) { return Halfedge((e.idx << 1) | (i & 1u)); }
  bool IsBoundary(Edge e) const;

  Halfedge FaceHalfedge(Face f) const { return faceHalfedge_[f.idx]; }

  // The halfedge from `from` to `to`, or invalid.
  Halfedge FindHalfedge(Vertex from, Vertex to) const;

  // Range over the outgoing halfedges of a vertex (empty for an isolated
  // one). The walk is bounded by the halfedge count, so it ends even if a
  // caller hands in a vertex of another mesh.
  class OutgoingRange {
   public:
    class Iterator {
     public:
      Halfedge operator*() const { return current_; }
      Iterator& operator++();
      bool operator!=(const Iterator& other) const { return active_ != other.active_; }

     private:
      friend class OutgoingRange;
      const SurfaceMesh* mesh_ = nullptr;
      Halfedge start_;
      Halfedge current_;
      size_t steps_ = 0;
      bool active_ = false;
    };
    Iterator begin() const;
    Iterator end() const { return Iterator(); }

   private:
    friend class SurfaceMesh;
    const SurfaceMesh* mesh_ = nullptr;
    Vertex vertex_;
  };
  OutgoingRange Outgoing(Vertex v) const;

 private:
  struct HalfedgeRecord {
    Vertex to;
    Halfedge next;
    Halfedge prev;
    Face face;
  };

  void Link(Halfedge a, Halfedge b);
  Halfedge NewEdge(Vertex from, Vertex to);
  void AdjustOutgoing(Vertex v);

  std::vector<Eigen::Vector3d> positions_;
  std::vector<Halfedge> outgoing_;
  std::vector<HalfedgeRecord> halfedges_;
  std::vector<Halfedge> faceHalfedge_;
};

}  // namespace dt::mesh
