#pragma once

#include <cstddef>
#include <functional>

namespace brx {

// Runs job(0) ... job(count - 1), each exactly once, on the calling thread
// and up to maxThreads - 1 helper threads (never more threads than jobs, nor
// than the machine has). Returns when every job has run. A helper that
// cannot be started leaves its share to the threads that did start. Jobs
// must not throw.
void ParallelFor(size_t count, size_t maxThreads, const std::function<void(size_t)>& job);

}  // namespace brx
