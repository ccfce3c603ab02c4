#pragma once

#include <string>

namespace brx {

// One "model" or "effect" entry of a host request.
struct HumanJson {
  std::string type;
  std::string index;
  std::string dataType;
  std::string path;
};

}  // namespace brx
