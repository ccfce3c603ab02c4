#include "engine/util/parallel_for.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>

namespace brx {

namespace {

// Starts `count` threads running `body` into `threads`, fewer when one
// cannot be started.
template <typename Body>
void StartThreads(std::vector<std::thread>& threads, size_t count, const Body& body) {
  try {
    threads.reserve(count);
    while (threads.size() < count) threads.emplace_back(body);
  } catch (const std::system_error&) {
    // Fewer threads: the ones that run take the rest.
  } catch (const std::bad_alloc&) {
  }
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a helper keeps looking for the next call before it sleeps, and
// how many times the caller looks for the helpers to leave before it does.
constexpr std::chrono::microseconds kHelperSpin{200};
constexpr int kCallerSpins = 4000;

}  // namespace

size_t HardwareThreads() {
  static const size_t threads = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return threads;
}

void ParallelFor(size_t count, size_t maxThreads, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  const size_t threads = std::min({count, std::max<size_t>(maxThreads, 1), HardwareThreads()});
  std::vector<std::thread> helpers;
  StartThreads(helpers, threads - 1, work);
  work();
  for (std::thread& helper : helpers) helper.join();
}

WorkerPool::WorkerPool(size_t threads) {
  const size_t helpers = std::min(std::max<size_t>(threads, 1), HardwareThreads()) - 1;
  StartThreads(helpers_, helpers, [this] { HelperLoop(); });
}

WorkerPool::~WorkerPool() {
  stop_.store(true);
  wake_.fetch_add(1);
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

std::shared_ptr<WorkerPool> WorkerPool::Shared() {
  static std::mutex mutex;
  static std::weak_ptr<WorkerPool> shared;
  const std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<WorkerPool> pool = shared.lock();
  if (!pool) {
    try {
      pool = std::make_shared<WorkerPool>(kSharedThreads);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    shared = pool;
  }
  return pool;
}

void WorkerPool::RunJobs() {
  for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) call_(job_, i);
}

void WorkerPool::Run(size_t count, void (*call)(const void*, size_t), const void* job) {
  if (count == 0) return;
  if (count == 1 || helpers_.empty() || running_.test_and_set(std::memory_order_acquire)) {
    for (size_t i = 0; i < count; ++i) call(job, i);
    return;
  }
  // The gate is closed with no helper inside: the call's fields are the
  // caller's until it opens.
  count_ = count;
  call_ = call;
  job_ = job;
  next_.store(0, std::memory_order_relaxed);
  gate_.store(0, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
  RunJobs();
  // Every job is taken; the ones helpers took are done when the last of
  // them has left.
  uint32_t gate = gate_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  for (int spins = 0; gate != kClosed; ++spins) {
    if (spins < kCallerSpins) {
      Pause();
    } else {
      gate_.wait(gate, std::memory_order_acquire);
    }
    gate = gate_.load(std::memory_order_acquire);
  }
  running_.clear(std::memory_order_release);
}

bool WorkerPool::Join() {
  uint32_t gate = gate_.load(std::memory_order_relaxed);
  do {
    if (gate & kClosed) return false;
  } while (!gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acquire, std::memory_order_relaxed));
  RunJobs();
  if (gate_.fetch_sub(1, std::memory_order_release) - 1 == kClosed) gate_.notify_one();
  return true;
}

void WorkerPool::HelperLoop() {
  uint32_t seen = 0;
  for (;;) {
    uint32_t wake = wake_.load(std::memory_order_acquire);
    if (wake == seen) {
      const auto until = std::chrono::steady_clock::now() + kHelperSpin;
      do {
        for (int i = 0; i < 64 && wake == seen; ++i) {
          Pause();
          wake = wake_.load(std::memory_order_acquire);
        }
      } while (wake == seen && std::chrono::steady_clock::now() < until);
      while (wake == seen) {
        wake_.wait(seen, std::memory_order_acquire);
        wake = wake_.load(std::memory_order_acquire);
      }
    }
    seen = wake;
    if (stop_.load()) return;
    Join();
  }
}

}  // namespace brx
