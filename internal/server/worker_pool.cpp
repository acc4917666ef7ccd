#include "internal/server/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace server {

struct WorkerPool::State {
  std::chrono::milliseconds idleLimit;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;  // threads waiting, and threads started for a queued task
  size_t started = 0;
  bool closing = false;
};

namespace {

void work(std::shared_ptr<WorkerPool::State> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    bool got = st->wake.wait_for(lock, st->idleLimit, [&] { return !st->queue.empty() || st->closing; });
    if (!got || st->queue.empty()) {
      --st->idle;
      --st->threads;
      return;
    }
    std::function<void()> task = std::move(st->queue.front());
    st->queue.pop_front();
    --st->idle;
    lock.unlock();
    task();
    // Whatever the task holds is released before the thread counts as idle.
    task = nullptr;
    lock.lock();
    ++st->idle;
  }
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit) : state_(std::make_shared<State>()) {
  state_->idleLimit = idleLimit;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
}

void WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // Each queued task needs a thread of its own that is free for it.
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return;
  }
  ++state_->idle;
  ++state_->threads;
  try {
    std::thread(work, state_).detach();
    ++state_->started;
  } catch (const std::system_error&) {
    --state_->idle;
    --state_->threads;
    if (state_->threads > 0) return;  // one of the others will take it
    // No thread at all: run it here rather than never.
    auto own = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    own();
  }
}

WorkerPool::Counts WorkerPool::Stats() const {
  std::lock_guard lock(state_->mu);
  return {state_->threads, state_->idle, state_->started};
}

}  // namespace server
