#pragma once

// BRX_MEMORY_SANITIZED is defined in a build with AddressSanitizer or
// ThreadSanitizer, whose shadow memory and allocators change what a process
// maps and touches: resident-memory and page-fault figures mean nothing
// there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRX_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRX_MEMORY_SANITIZED 1
#endif
#endif
