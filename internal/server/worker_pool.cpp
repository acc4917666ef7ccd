#include "internal/server/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace server {

struct WorkerPool::State {
  size_t maxThreads;
  size_t maxQueued;
  std::chrono::milliseconds idleLimit;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;  // threads waiting, and threads started for a queued task
  size_t started = 0;
  bool closing = false;

  // Queued tasks beyond those that an idle thread is on its way to take.
  size_t waiting() const { return queue.size() > idle ? queue.size() - idle : 0; }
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

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = std::max<size_t>(maxThreads, 1);
  state_->maxQueued = maxQueued;
  state_->idleLimit = idleLimit;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
}

bool WorkerPool::Run(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  // Each queued task needs a thread of its own that is free for it.
  if (st.idle > st.queue.size()) {
    st.queue.push_back(std::move(task));
    st.wake.notify_one();
    return true;
  }
  if (st.threads < st.maxThreads) {
    try {
      std::thread(work, state_).detach();
      ++st.idle;
      ++st.threads;
      ++st.started;
      st.queue.push_back(std::move(task));
      return true;
    } catch (const std::system_error&) {
      // Out of threads for now: the task waits for one of those there are.
    }
  }
  if (st.threads == 0 || st.waiting() >= st.maxQueued) return false;
  st.queue.push_back(std::move(task));
  return true;
}

WorkerPool::Counts WorkerPool::Stats() const {
  std::lock_guard lock(state_->mu);
  return {state_->threads, state_->idle, state_->started, state_->waiting()};
}

}  // namespace server
