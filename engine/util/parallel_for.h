#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace brx {

// The threads the machine runs at once (at least 1), asked of the system
// once: asking reads a system file each time.
size_t HardwareThreads();

// Runs job(0) ... job(count - 1), each exactly once, on the calling thread
// and up to maxThreads - 1 helper threads (never more threads than jobs, nor
// than the machine has). Returns when every job has run. A helper that
// cannot be started leaves its share to the threads that did start. Jobs
// must not throw.
void ParallelFor(size_t count, size_t maxThreads, const std::function<void(size_t)>& job);

// ParallelFor on helper threads started once: the helpers sleep between
// calls, and a call neither allocates nor starts a thread, so it suits work
// repeated every frame. A helper stays awake for a short while after a call,
// so that calls in quick succession do not each wait for the helpers to
// wake.
class WorkerPool {
 public:
  // Up to threads - 1 helpers (never more than the machine has cores, less
  // one for the caller; fewer when a thread cannot be started).
  explicit WorkerPool(size_t threads);
  // Stops and joins the helpers; no call may be running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads a call runs on: the helpers and the caller.
  size_t GetThreadCount() const { return helpers_.size() + 1; }

  // Runs job(0) ... job(count - 1), each exactly once, on the caller and
  // the helpers, and returns when every job has run; the jobs' writes are
  // then visible to the caller. While one thread's call runs, a call from
  // another thread runs its jobs on its own thread. Jobs must not throw.
  template <typename Job>
  void Run(size_t count, const Job& job) {
    Run(
        count, [](const void* j, size_t i) { (*static_cast<const Job*>(j))(i); }, &job);
  }
  void Run(size_t count, void (*call)(const void* job, size_t i), const void* job);

  // One pool for the whole process, of kSharedThreads threads, made by the
  // first caller and shut down when the last holder lets it go; null when
  // there is no memory for it.
  static std::shared_ptr<WorkerPool> Shared();
  static constexpr size_t kSharedThreads = 6;

 private:
  void HelperLoop();
  // Runs the open call's jobs until none is left; false when the call had
  // already closed.
  bool Join();
  void RunJobs();

  // The gate of the open call: the number of helpers inside, and kClosed
  // once the caller has run out of jobs. Helpers enter only while it is
  // open, and the caller returns when it is closed with no helper inside;
  // the call's fields below change only then.
  static constexpr uint32_t kClosed = 0x80000000u;
  std::atomic<uint32_t> gate_{kClosed};
  // Counts calls, waking the helpers.
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stop_{false};
  std::atomic_flag running_ = ATOMIC_FLAG_INIT;
  std::atomic<size_t> next_{0};
  size_t count_ = 0;
  void (*call_)(const void*, size_t) = nullptr;
  const void* job_ = nullptr;
  std::vector<std::thread> helpers_;
};

}  // namespace brx
