// test-labels: threads
#include "engine/util/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace brx
