// A pool of threads for request handlers. It grows on demand up to a cap, so
// that a task that blocks for a long time (a slow print) never delays
// another while threads are left: a task that finds no idle thread gets a
// new one. Past the cap, tasks wait in a queue of bounded length for the
// first thread that comes free; past that too, Run refuses them. Threads
// that stay idle for the idle limit end, so a quiet agent holds no threads
// beyond its I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace server {

class WorkerPool {
 public:
  // maxThreads: at least one. maxQueued: how many tasks may wait for a
  // thread, beyond those running.
  WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  // The destructor asks idle threads to end and returns at once; threads
  // busy with a task end after it and after the tasks still queued.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Run starts the task on an idle thread, or on a new one while there are
  // fewer than maxThreads, or else queues it. It returns false, and drops
  // the task without running it, when maxQueued tasks wait already or when
  // no thread can be made at all; the task never runs on the caller's
  // thread.
  [[nodiscard]] bool Run(std::function<void()> task);

  struct Counts {
    size_t threads = 0;  // alive now
    size_t idle = 0;     // alive and waiting for a task
    size_t started = 0;  // ever started
    size_t waiting = 0;  // queued tasks that no thread is free for
  };
  Counts Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace server
