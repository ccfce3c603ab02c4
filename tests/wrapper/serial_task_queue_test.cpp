// test-labels: threads
//
// The worker is held inside a task of the test's own (a gate) whenever the
// test looks at the queue, so nothing here depends on timing.

#include "engine/wrapper/serial_task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/allocation_hook.h"
#include "tests/support/task_gate.h"

namespace {

// Allocations on a thread that armed this fail with bad_alloc.
thread_local bool tFailAllocations = false;

void FailArmedAllocations() {
  if (tFailAllocations) throw std::bad_alloc();
}

// Installed before any test runs: a static of this file.
const bool kHookInstalled = (brx::test_support::gAllocationHook = FailArmedAllocations, true);

}  // namespace

namespace brx {
namespace {

using Kind = WorkerTask::Kind;
using Entry = SerialTaskQueue::Entry;

using Gate = test_support::TaskGate;
using test_support::WaitUntil;

WorkerTask Task(
    Kind kind, std::string name, std::function<void()> run = [] {}) {
  return WorkerTask{kind, std::move(name), std::move(run)};
}

class QueueTest : public ::testing::Test {
 protected:
  // Holds the worker inside a gate; the queue then holds the gate's "end"
  // and whatever the test appends after it.
  void BlockWorker() {
    queue.Append(Task(Kind::kModel, "gate", gate.Task()));
    gate.entered.wait();
  }
  void TearDown() override { gate.Open(); }

  bool WaitIdle() {
    return WaitUntil([this] { return queue.IsIdle(); });
  }

  Gate gate;
  SerialTaskQueue queue;
};

TEST_F(QueueTest, RunsTasksOneAtATimeInTheOrderAppended) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onOtherThread{true};
  const std::thread::id host = std::this_thread::get_id();
  BlockWorker();
  for (int i = 0; i < 20; ++i) {
    const Kind kind = i % 3 == 0 ? Kind::kInit : (i % 3 == 1 ? Kind::kModel : Kind::kTexture);
    queue.Append(Task(kind, std::to_string(i), [&, i] {
      if (running.fetch_add(1) != 0) overlapped.store(true);
      if (std::this_thread::get_id() == host) onOtherThread.store(false);
      std::this_thread::yield();
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
    }));
  }
  gate.Open();
  ASSERT_TRUE(WaitIdle());
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(onOtherThread.load());
}

TEST_F(QueueTest, IsIdleOnlyOnceTheLastSubmissionHasFinished) {
  EXPECT_TRUE(queue.IsIdle());
  EXPECT_TRUE(queue.Queued().empty());
  BlockWorker();
  // The gate has left the queue, its "end" has not: the submission is not done.
  EXPECT_FALSE(queue.IsIdle());
  EXPECT_EQ(queue.Queued(), (std::vector<Entry>{{Kind::kEnd, "end"}}));
  gate.Open();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(gate.finished.load());
  EXPECT_TRUE(queue.Queued().empty());
}

TEST_F(QueueTest, DropKeepsInitialisationsAndTheEndMarkersThatCloseThem) {
  BlockWorker();
  std::atomic<int> ran{0};
  queue.Append(Task(Kind::kModel, "1", [&] { ran.fetch_add(100); }));
  queue.Append(Task(Kind::kInit, "init", [&] { ran.fetch_add(1); }));
  queue.Append(Task(Kind::kTexture, "5", [&] { ran.fetch_add(100); }));
  // A model type spelled like the markers is still a model.
  queue.Append(Task(Kind::kModel, "init", [&] { ran.fetch_add(100); }));
  queue.Append(Task(Kind::kModel, "end", [&] { ran.fetch_add(100); }));
  queue.Append(Task(Kind::kInit, "init", [&] { ran.fetch_add(1); }));
  queue.Drop();
  // The running gate's "end" goes as well: nothing that is left waits for it.
  EXPECT_EQ(
      queue.Queued(),
      (std::vector<Entry>{{Kind::kInit, "init"}, {Kind::kEnd, "end"}, {Kind::kInit, "init"}, {Kind::kEnd, "end"}}));
  gate.Open();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(QueueTest, AppendReplacingDropsQueuedTasksOfTheSameKindAndNameOnly) {
  std::latch running{1};
  std::latch release{1};
  std::atomic<bool> runningOneFinished{false};
  queue.Append(Task(Kind::kModel, "1", [&] {
    running.count_down();
    release.wait();
    runningOneFinished.store(true);
  }));
  running.wait();
  queue.AppendReplacing(Task(Kind::kModel, "1"));
  queue.AppendReplacing(Task(Kind::kModel, "2"));
  queue.AppendReplacing(Task(Kind::kTexture, "1"));
  queue.AppendReplacing(Task(Kind::kInit, "init"));
  queue.AppendReplacing(Task(Kind::kModel, "1"));
  queue.AppendReplacing(Task(Kind::kInit, "init"));
  std::vector<Entry> tasks;
  for (const Entry& e : queue.Queued()) {
    if (e.first != Kind::kEnd) tasks.push_back(e);
  }
  EXPECT_EQ(tasks, (std::vector<Entry>{{Kind::kModel, "2"},
                                       {Kind::kTexture, "1"},
                                       {Kind::kInit, "init"},
                                       {Kind::kModel, "1"},
                                       {Kind::kInit, "init"}}));
  // Every submission keeps its "end": the running one and six more.
  EXPECT_EQ(queue.Queued().size() - tasks.size(), 7u);
  release.count_down();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(runningOneFinished.load());
}

TEST_F(QueueTest, WithoutMemoryAnAppendChangesNothing) {
  BlockWorker();
  // Fill the queue to its capacity so that the next submission must grow it.
  size_t appended = 0;
  queue.Append(Task(Kind::kModel, "1"));
  ++appended;
  while (true) {
    tFailAllocations = true;
    bool grew = false;
    try {
      queue.Reserve();
    } catch (const std::bad_alloc&) {
      grew = true;
    }
    tFailAllocations = false;
    if (grew) break;
    queue.Append(Task(Kind::kModel, std::to_string(appended + 1)));
    ++appended;
  }
  const std::vector<Entry> before = queue.Queued();
  // The task itself is built before allocations fail.
  WorkerTask plain = Task(Kind::kTexture, "t");
  WorkerTask replacing = Task(Kind::kModel, "1");
  tFailAllocations = true;
  EXPECT_THROW(queue.Append(std::move(plain)), std::bad_alloc);
  EXPECT_THROW(queue.AppendReplacing(std::move(replacing)), std::bad_alloc);
  EXPECT_THROW(queue.Reserve(), std::bad_alloc);
  tFailAllocations = false;
  EXPECT_EQ(queue.Queued(), before);

  // Room reserved ahead is there for the next append even without memory.
  queue.Reserve();
  WorkerTask reserved = Task(Kind::kTexture, "reserved");
  tFailAllocations = true;
  EXPECT_NO_THROW(queue.Append(std::move(reserved)));
  tFailAllocations = false;
  EXPECT_EQ(queue.Queued().size(), before.size() + 2);
  EXPECT_EQ(queue.Queued()[before.size()], (Entry{Kind::kTexture, "reserved"}));
}

TEST(QueueLifetime, StoppingRunsNoQueuedTaskAndWaitsForTheRunningOne) {
  Gate gate;
  std::atomic<int> queuedRan{0};
  auto queue = std::make_unique<SerialTaskQueue>();
  queue->Append(Task(Kind::kModel, "gate", gate.Task()));
  gate.entered.wait();
  queue->Append(Task(Kind::kInit, "init", [&] { queuedRan.fetch_add(1); }));
  queue->Append(Task(Kind::kModel, "1", [&] { queuedRan.fetch_add(1); }));

  std::atomic<bool> destroyed{false};
  bool gateFinishedWhenDestroyed = false;
  std::thread host([&] {
    queue.reset();
    gateFinishedWhenDestroyed = gate.finished.load();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed.load());
  gate.Open();
  host.join();
  EXPECT_TRUE(gateFinishedWhenDestroyed);
  EXPECT_EQ(queuedRan.load(), 0);
}

TEST(QueueLifetime, StopIsFinalAndTheDestructorAfterItDoesNothing) {
  std::atomic<int> ran{0};
  SerialTaskQueue queue;
  EXPECT_TRUE(queue.Stop());
  queue.Append(Task(Kind::kModel, "1", [&] { ran.fetch_add(1); }));
  EXPECT_TRUE(queue.Stop());
  EXPECT_FALSE(queue.IsIdle());  // queued, and never run
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(QueueTest, ATaskThatThrowsDoesNotEndTheWorker) {
  std::atomic<bool> laterRan{false};
  queue.Append(Task(Kind::kModel, "throws", [] { throw std::runtime_error("task failed"); }));
  queue.Append(Task(Kind::kModel, "no memory", [] { throw std::bad_alloc(); }));
  queue.Append(Task(Kind::kModel, "later", [&] { laterRan.store(true); }));
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(laterRan.load());
}

TEST_F(QueueTest, HoldTasksKeepsTheNextTaskFromStarting) {
  std::atomic<bool> ran{false};
  {
    const std::unique_lock<std::mutex> hold = queue.HoldTasks();
    queue.Append(Task(Kind::kModel, "next", [&] { ran.store(true); }));
    // The worker has taken the task out and waits for the lock.
    EXPECT_TRUE(WaitUntil([&] { return queue.Queued() == std::vector<Entry>{{Kind::kEnd, "end"}}; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ran.load());
  }
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(ran.load());
}

TEST_F(QueueTest, HoldTasksWaitsForTheRunningTask) {
  BlockWorker();
  std::atomic<bool> held{false};
  bool gateFinishedWhenHeld = false;
  std::thread host([&] {
    const std::unique_lock<std::mutex> hold = queue.HoldTasks();
    gateFinishedWhenHeld = gate.finished.load();
    held.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(held.load());
  gate.Open();
  host.join();
  EXPECT_TRUE(gateFinishedWhenHeld);
}

// A host's Reset drops the queue and then waits for the task lock. A task
// the worker had already taken out but not yet started is one of the
// dropped ones: it must not run once the lock is free, or a load Reset
// dropped would still hand over its model, after the queue said it was idle.
TEST_F(QueueTest, ATaskTakenOutButNotStartedWhenTheQueueIsDroppedNeverRuns) {
  for (const Kind kind : {Kind::kModel, Kind::kTexture, Kind::kInit}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::atomic<bool> ran{false};
    std::atomic<bool> laterRan{false};
    {
      const std::unique_lock<std::mutex> hold = queue.HoldTasks();
      queue.Append(Task(kind, "1", [&] { ran.store(true); }));
      ASSERT_TRUE(WaitUntil([&] { return queue.Queued() == std::vector<Entry>{{Kind::kEnd, "end"}}; }));
      queue.Drop();
      // An initialisation is kept, and so is the marker that closes it.
      EXPECT_EQ(queue.IsIdle(), kind != Kind::kInit);
    }
    queue.Append(Task(Kind::kModel, "later", [&] { laterRan.store(true); }));
    ASSERT_TRUE(WaitUntil([&] { return laterRan.load(); }));
    EXPECT_EQ(ran.load(), kind == Kind::kInit);
    ASSERT_TRUE(WaitIdle());
  }
}

TEST(QueueLifetime, ATaskTakenOutButNotStartedWhenStoppingNeverRuns) {
  std::atomic<bool> ran{false};
  SerialTaskQueue queue;
  std::unique_lock<std::mutex> hold = queue.HoldTasks();
  queue.Append(Task(Kind::kModel, "1", [&] { ran.store(true); }));
  ASSERT_TRUE(WaitUntil([&] { return queue.Queued() == std::vector<Entry>{{Kind::kEnd, "end"}}; }));
  std::thread host([&] { EXPECT_TRUE(queue.Stop()); });
  EXPECT_TRUE(WaitUntil([&] { return queue.Stopping(); }));
  hold.unlock();
  host.join();
  EXPECT_FALSE(ran.load());
}

TEST(QueueIdleHook, RunsOnTheWorkerWhenTheQueueRunsDryAndWhenItStops) {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> hookThreads;
  auto add = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  };
  auto count = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(events.begin(), events.end(), event);
  };
  std::thread::id worker;
  {
    Gate gate;
    SerialTaskQueue queue([&] {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("idle");
      hookThreads.push_back(std::this_thread::get_id());
    });
    // A worker that starts with nothing to do is idle at once.
    ASSERT_TRUE(WaitUntil([&] { return count("idle") == 1; }));
    queue.Append(Task(Kind::kModel, "gate", [&] {
      worker = std::this_thread::get_id();
      gate.Task()();
      add("gate");
    }));
    gate.entered.wait();
    queue.Append(Task(Kind::kModel, "b", [&] { add("b"); }));
    queue.Append(Task(Kind::kModel, "c", [&] { add("c"); }));
    const long before = count("idle");
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return count("idle") > before; }));
    std::lock_guard<std::mutex> lock(mutex);
    // Not between tasks of a queue that still held work: only after the last.
    const std::vector<std::string> tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"gate", "b", "c", "idle"}));
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(events.back(), "idle");
  EXPECT_EQ(std::count(events.begin(), events.end(), "idle"), 3);  // at the start, after c, at the stop
  for (const std::thread::id& id : hookThreads) EXPECT_EQ(id, worker);
}

}  // namespace
}  // namespace brx
