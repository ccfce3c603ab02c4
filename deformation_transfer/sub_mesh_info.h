#pragma once

#include <cstdint>
#include <vector>

namespace brx {

// One eye region of a face mesh: triangles over a local vertex numbering, and
// for each local vertex its index (and optionally its mirror's index) in the
// full mesh, so results can be written back position by position.
struct SubMeshInfo {
  std::vector<uint32_t> triangles;            // three local indices per triangle
  std::vector<uint32_t> vertexIndices;        // local vertex -> mesh vertex
  std::vector<uint32_t> mirrorVertexIndices;  // local vertex -> mirrored mesh vertex, or empty
};

}  // namespace brx
