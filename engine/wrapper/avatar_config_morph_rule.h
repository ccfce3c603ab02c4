#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brx {

// Derives one morph weight from others.
struct MorphRule {
  std::string target;
  // 0 constant, 1 product of two weights.
  uint32_t kind = 0;
  std::vector<std::string> sources;
  std::vector<float> values;
  int32_t targetIndex = -1;
  std::vector<uint32_t> sourceIndices;
};

}  // namespace brx
