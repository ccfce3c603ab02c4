#include "engine/util/resource.h"

#include <atomic>

namespace brx {

namespace {
std::atomic<uint64_t> g_resource_id_counter{0};
}  // namespace

uint64_t NextResourceId() {
  // Only uniqueness is promised; no other memory is published through the id.
  return g_resource_id_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

IResource::IResource() : id(NextResourceId()) {}

IResource::~IResource() {
  if (onDestroy) onDestroy(this);
  dependencies.clear();
}

bool IResource::IsLoaded() const { return loaded; }

}  // namespace brx
