// test-labels: threads
#include "engine/util/parallel_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brx {
namespace {

// Every job runs once, whatever the number of jobs and threads asked for,
// and the call returns only when all have run; no more threads take part
// than were asked for (one: the caller alone).
TEST(ParallelForTest, EveryJobRunsOnceOnAtMostTheThreadsAskedFor) {
  const struct { size_t jobs, threads; } cases[] = {{0, 4}, {1, 4}, {7, 0}, {7, 1}, {3, 8}, {100, 4}, {1000, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs on " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(c.jobs);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    ParallelFor(c.jobs, c.threads, [&](size_t i) {
      runs[i].fetch_add(1);
      const std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < c.jobs; ++i) EXPECT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_LE(threads.size(), std::max<size_t>(c.threads, 1));
    if (c.threads <= 1 && c.jobs > 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// A pool's calls, in quick succession and after its helpers have gone to
// sleep, from one thread and from two at once: every job runs once per
// call, its writes are seen when the call returns, and no more threads take
// part than the pool has.
TEST(WorkerPoolTest, EveryCallRunsEachJobOnceAndReturnsWhenAllHaveRun) {
  for (const size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    EXPECT_GE(pool.GetThreadCount(), 1u);
    EXPECT_LE(pool.GetThreadCount(), threads);
    std::vector<int> runs(97);  // plain ints: the call must publish them
    std::mutex mutex;
    std::set<std::thread::id> seen;
    for (int call = 0; call < 300; ++call) {
      const size_t count = static_cast<size_t>(call) % runs.size();
      pool.Run(count, [&](size_t i) {
        ++runs[i];
        if (call % 50 == 0) {
          const std::lock_guard<std::mutex> lock(mutex);
          seen.insert(std::this_thread::get_id());
        }
      });
      for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], i < count ? 1 : 0) << "call " << call << " job " << i;
      std::fill(runs.begin(), runs.end(), 0);
      // Now and then long enough for the helpers to fall asleep.
      if (call % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(seen.size(), pool.GetThreadCount());

    // Two callers at once: each call's jobs all run, on whichever threads.
    std::vector<std::atomic<int>> a(500), b(500);
    auto caller = [&pool](std::vector<std::atomic<int>>& jobs) {
      for (int call = 0; call < 50; ++call) pool.Run(jobs.size(), [&](size_t i) { jobs[i].fetch_add(1); });
    };
    std::thread other(caller, std::ref(b));
    caller(a);
    other.join();
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].load(), 50) << i;
      EXPECT_EQ(b[i].load(), 50) << i;
    }
  }
}

}  // namespace
}  // namespace brx
