#pragma once

// Replaces the test executable's operator new and delete so that a test can
// watch or fail allocations: every allocation first calls the hook in force,
// which may count it or throw std::bad_alloc. Include this header in exactly
// one source file of the executable.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace brx::test_support {

using AllocationHook = void (*)();

// The hook every allocation calls first; null for none.
inline std::atomic<AllocationHook> gAllocationHook{nullptr};

// Counting: every allocation on any thread between Start and Stop, through
// a hook that takes the place of whatever hook was in force.
inline std::atomic<uint64_t> gAllocationCount{0};
inline void CountAllocation() { gAllocationCount.fetch_add(1, std::memory_order_relaxed); }
inline void StartCountingAllocations() {
  gAllocationCount.store(0, std::memory_order_relaxed);
  gAllocationHook.store(CountAllocation, std::memory_order_release);
}
inline uint64_t StopCountingAllocations() {
  gAllocationHook.store(nullptr, std::memory_order_release);
  return gAllocationCount.load(std::memory_order_relaxed);
}

inline void* HookedAllocate(std::size_t size) {
  if (AllocationHook hook = gAllocationHook.load(std::memory_order_acquire)) hook();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace brx::test_support

void* operator new(std::size_t size) { return brx::test_support::HookedAllocate(size); }
void* operator new[](std::size_t size) { return brx::test_support::HookedAllocate(size); }
// The nothrow forms too: a library that allocates with them and frees with
// the plain delete must meet the same allocator (a sanitizer that supplies
// the forms left out reports the mismatch).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return brx::test_support::HookedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return brx::test_support::HookedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
