// A pool of threads for request handlers. It grows on demand, so that a task
// that blocks for a long time (a slow print) never delays another: a task
// that finds no idle thread gets a new one. Threads that stay idle for the
// idle limit end, so a quiet agent holds no threads beyond its I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace server {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  // The destructor asks idle threads to end and returns at once; threads
  // busy with a task end after it.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Run starts the task on an idle thread, or on a new one when none is
  // idle. When no thread can be made at all, the task runs on the caller's
  // thread.
  void Run(std::function<void()> task);

  struct Counts {
    size_t threads = 0;  // alive now
    size_t idle = 0;     // alive and waiting for a task
    size_t started = 0;  // ever started
  };
  Counts Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace server
