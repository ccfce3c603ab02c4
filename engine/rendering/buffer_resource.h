#pragma once

#include <cstdint>

#include "engine/util/resource.h"

namespace brx {

// Bytes that the resource does not own. They stay alive through the
// dependency list (the resource that owns them) or through onDestroy, which
// holds the owning pointer until the resource goes.
class BufferResource : public IResource {
 public:
  BufferResource() = default;
  ~BufferResource() override = default;

  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

}  // namespace brx
