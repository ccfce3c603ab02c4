#pragma once

// A task that holds a worker thread until the test opens it, and a bounded
// wait, so that tests of queued work look at a queue that cannot move.

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

namespace brx::test_support {

struct TaskGate {
  std::latch entered{1};
  std::latch opened{1};
  std::atomic<bool> finished{false};

  // The task body: signals that the worker is inside, waits for Open.
  std::function<void()> Task() {
    return [this] {
      entered.count_down();
      opened.wait();
      finished.store(true);
    };
  }
  void Open() { opened.count_down(); }
};

// Bounded so that a broken queue fails the test instead of hanging it.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brx::test_support
