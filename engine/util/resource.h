#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brx {

// Next value of the process-wide resource id counter. Ids start at 1, are
// never reused, and stay unique when resources are created on several
// threads at once.
uint64_t NextResourceId();

// Base of every loaded piece of data. A resource is filled and marked loaded
// by one thread and only read afterwards, from any thread, until the last
// shared pointer goes; onDestroy then runs on whichever thread released it.
class IResource {
 public:
  IResource();
  // Runs onDestroy (if set) with this resource first, while the dependencies
  // are still held, so the callback may use memory they own; then releases
  // the dependencies. By the time it runs, subclass members are already gone.
  virtual ~IResource();

  IResource(const IResource&) = delete;
  IResource& operator=(const IResource&) = delete;

  virtual bool IsLoaded() const;

  uint64_t id;
  std::string name;
  std::function<void(IResource*)> onDestroy;
  // Resources whose memory this one points into; they live as long as it.
  std::vector<std::shared_ptr<IResource>> dependencies;
  bool loaded = false;
};

}  // namespace brx
