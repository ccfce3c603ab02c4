#pragma once

// Replaces the test executable's operator new and delete so that a test can
// watch or fail allocations: every allocation first calls the hook in force,
// which may count it or throw std::bad_alloc. Include this header in exactly
// one source file of the executable.

#include <atomic>
#include <cstdlib>
#include <new>

namespace brx::test_support {

using AllocationHook = void (*)();

// The hook every allocation calls first; null for none.
inline std::atomic<AllocationHook> gAllocationHook{nullptr};

inline void* HookedAllocate(std::size_t size) {
  if (AllocationHook hook = gAllocationHook.load(std::memory_order_acquire)) hook();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace brx::test_support

void* operator new(std::size_t size) { return brx::test_support::HookedAllocate(size); }
void* operator new[](std::size_t size) { return brx::test_support::HookedAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
