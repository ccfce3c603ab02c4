#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brx {

// One soft constraint of an eyelid transfer as the avatar configuration
// describes it. The type string is kept as read; the eyelid service decides
// which types it understands ("fixed", "laplacian", "eyeLidPoint").
struct DTConstraintSpec {
  std::vector<uint32_t> indices;  // sub-mesh vertex indices
  std::string type;
  float weight = 0.0f;
  std::vector<uint32_t> cornersIndices;  // "eyeLidPoint": the two eye corners
  std::vector<uint32_t> curveIndices;    // "eyeLidPoint": the eyelid-curve vertices
  float fixedVertexTolerance = 0.001f;   // "fixed": displacement below which a vertex is still
};

}  // namespace brx
