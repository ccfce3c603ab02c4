#include "engine/wrapper/serial_task_queue.h"

#include <algorithm>
#include <cstddef>

namespace brx {

SerialTaskQueue::SerialTaskQueue(std::function<void()> onIdle) : onIdle_(std::move(onIdle)) {
  running_.store(true);
  worker_ = std::thread([this] { Loop(); });
}

SerialTaskQueue::~SerialTaskQueue() { Stop(); }

bool SerialTaskQueue::Stop() noexcept {
  if (stopped_) return true;
  stopped_ = true;
  try {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      running_.store(false);
    }
    queueCondition_.notify_one();
    if (worker_.joinable()) worker_.join();
    return true;
  } catch (...) {
    // Only a broken mutex or thread gets here; a worker that cannot be
    // joined is let go rather than waited for forever.
    if (worker_.joinable()) worker_.detach();
    return false;
  }
}

void SerialTaskQueue::Loop() {
  while (running_.load()) {
    std::function<void()> run;
    Kind kind = Kind::kEnd;
    uint64_t drops = 0;
    try {
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        idle = tasks_.empty();
      }
      // Only the worker takes tasks out, so the queue it saw empty has had
      // nothing run since; a task appended meanwhile waits for the hook.
      if (idle && onIdle_) onIdle_();
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueCondition_.wait(lock, [this] { return !running_.load() || !tasks_.empty(); });
        if (!running_.load()) break;
        kind = tasks_.front().kind;
        run = std::move(tasks_.front().run);
        tasks_.erase(tasks_.begin());
        taken_ = kind;
        drops = drops_;
      }
      std::lock_guard<std::mutex> taskLock(taskMutex_);
      if (run && StillWanted(kind, drops)) run();
    } catch (...) {
      // The task bodies publish their own failures; whatever still escapes
      // must not end the worker, which would leave every later task unrun.
    }
  }
  if (onIdle_) {
    try {
      onIdle_();
    } catch (...) {
      // The worker is ending; there is no one left to tell.
    }
  }
}

bool SerialTaskQueue::StillWanted(Kind kind, uint64_t drops) {
  // A task taken out of the queue before a Drop or a Stop, and not started
  // when it came, counts as queued: it is dropped as the queued ones were.
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (!running_.load()) return false;
  return kind == Kind::kInit || drops == drops_;
}

void SerialTaskQueue::ReserveLocked() {
  if (tasks_.capacity() - tasks_.size() < 2) tasks_.reserve(std::max<size_t>(8, 2 * tasks_.size() + 2));
}

void SerialTaskQueue::AppendLocked(WorkerTask task) {
  ReserveLocked();
  // Neither push can throw now: the capacity is there and the moves are
  // noexcept, so the task never sits in the queue without its "end".
  tasks_.push_back(std::move(task));
  tasks_.push_back(WorkerTask{Kind::kEnd, "end", nullptr});
}

void SerialTaskQueue::Reserve() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  ReserveLocked();
}

void SerialTaskQueue::Append(WorkerTask task) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    AppendLocked(std::move(task));
  }
  queueCondition_.notify_one();
}

void SerialTaskQueue::AppendReplacing(WorkerTask task) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Room first: when it cannot be had, the earlier task stays queued.
    ReserveLocked();
    if (task.kind == Kind::kModel || task.kind == Kind::kTexture) {
      std::erase_if(tasks_,
                    [&](const WorkerTask& queued) { return queued.kind == task.kind && queued.name == task.name; });
    }
    AppendLocked(std::move(task));
  }
  queueCondition_.notify_one();
}

void SerialTaskQueue::Drop() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // Compacts in place (swaps of tasks cannot throw), so the queue is never
  // left half rebuilt.
  size_t keptCount = 0;
  // An initialisation the worker has taken out is kept, so the marker that
  // closes it stays queued until it has finished.
  bool keptPrevious = taken_ == Kind::kInit;
  for (size_t i = 0; i < tasks_.size(); ++i) {
    const bool keep = tasks_[i].kind == Kind::kInit || (tasks_[i].kind == Kind::kEnd && keptPrevious);
    if (keep) {
      if (keptCount != i) std::swap(tasks_[keptCount], tasks_[i]);
      ++keptCount;
    }
    keptPrevious = keep;
  }
  tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(keptCount), tasks_.end());
  ++drops_;
}

bool SerialTaskQueue::IsIdle() noexcept {
  try {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return tasks_.empty();
  } catch (...) {
    return false;
  }
}

std::vector<SerialTaskQueue::Entry> SerialTaskQueue::Queued() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  std::vector<Entry> out;
  out.reserve(tasks_.size());
  for (const WorkerTask& task : tasks_) out.emplace_back(task.kind, task.name);
  return out;
}

std::unique_lock<std::mutex> SerialTaskQueue::HoldTasks() { return std::unique_lock<std::mutex>(taskMutex_); }

}  // namespace brx
