#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/wrapper/worker_task.h"

namespace brx {

// A worker thread that runs queued tasks one at a time, in the order they
// were appended. Every submission is a task followed by its "end" marker,
// which the worker takes only once the task has finished, so the queue is
// idle only when the last submission is done.
//
// Locks: queueMutex_ (with queueCondition_) guards tasks_, the queue's side
// of running_ and the record of drops, and is never held while a task runs,
// while the idle hook runs or while taskMutex_ is being taken (the worker
// takes it briefly while holding taskMutex_, before a task starts); callers
// may hold their own locks when they call in. taskMutex_ is held for the
// whole of each task and by HoldTasks.
class SerialTaskQueue {
 public:
  using Kind = WorkerTask::Kind;
  using Entry = std::pair<Kind, std::string>;

  // Starts the worker. `onIdle` runs on the worker each time it has run out
  // of tasks, before it waits, and once more when it stops. Throws only what
  // std::thread throws when no thread can be started.
  explicit SerialTaskQueue(std::function<void()> onIdle = nullptr);
  // Stops the worker as Stop does.
  ~SerialTaskQueue();

  SerialTaskQueue(const SerialTaskQueue&) = delete;
  SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

  // Stops the worker: a running task completes, queued tasks (and one
  // taken out but not started) never run.
  // False when the worker could not be joined (a broken mutex or thread);
  // it is then left detached. Later calls do nothing.
  bool Stop() noexcept;

  // Makes room for one submission; throws bad_alloc, changing nothing, when
  // there is none. Room made here stays until the next Append, so a caller
  // that is the only one appending can reserve before it commits to a task.
  void Reserve();
  // Appends a task and its "end" marker and wakes the worker. Both appends
  // succeed or neither happens (bad_alloc).
  void Append(WorkerTask task);
  // Appends a model or texture task after dropping the queued tasks of the
  // same kind and name: of several queued in a row only the last runs, and
  // one already running is not affected. When there is no room nothing is
  // dropped (bad_alloc).
  void AppendReplacing(WorkerTask task);
  // Drops every queued task except initialisations and the "end" markers
  // that close them: an Init the host already made must still happen. A
  // task the worker has taken out but not started yet is dropped too.
  void Drop();

  // True when no submission is queued or running.
  bool IsIdle() noexcept;
  // The kind and name of every queued task and marker, front first.
  std::vector<Entry> Queued();
  // True once Stop has begun: the worker starts no further task.
  bool Stopping() const noexcept { return !running_.load(); }
  // Waits for a running task to complete and keeps the worker from starting
  // another while the returned lock is held.
  std::unique_lock<std::mutex> HoldTasks();

 private:
  void Loop();
  // Reserve with queueMutex_ held.
  void ReserveLocked();
  void AppendLocked(WorkerTask task);
  // Worker, holding taskMutex_: whether a task taken out of the queue when
  // `drops` Drops had been made is still to run.
  bool StillWanted(Kind kind, uint64_t drops);

  std::function<void()> onIdle_;
  std::vector<WorkerTask> tasks_;
  std::mutex queueMutex_;
  std::condition_variable queueCondition_;
  // Written under queueMutex_, read by the worker also outside it.
  std::atomic<bool> running_{false};
  std::mutex taskMutex_;
  std::thread worker_;
  bool stopped_ = false;
  // Under queueMutex_: the number of Drops made, and the kind of the last
  // task the worker took out (kEnd once it took that task's marker).
  uint64_t drops_ = 0;
  Kind taken_ = Kind::kEnd;
};

}  // namespace brx
