#include "cmd/tray/worker.h"

#include <algorithm>
#include <utility>

namespace tray {

using Clock = std::chrono::steady_clock;

Worker::~Worker() {
  Close();
  Join();
}

void Worker::Start(std::chrono::milliseconds period, std::function<void()> onTick) {
  std::lock_guard lock(mu_);
  if (closed_ || thread_.joinable()) return;
  period_ = std::chrono::duration_cast<Clock::duration>(period);
  onTick_ = std::move(onTick);
  thread_ = std::thread([this] { run(); });
}

Worker::Admit Worker::Post(std::string key, std::function<void()> job) {
  std::function<void()> replaced;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) return Admit::kClosed;
    auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const Job& j) { return j.key == key; });
    if (same != waiting_.end()) {
      replaced = std::exchange(same->run, std::move(job));
      return Admit::kMerged;
    }
    waiting_.push_back({std::move(key), std::move(job)});
  }
  cv_.notify_one();
  return Admit::kQueued;
}

void Worker::Close() {
  std::deque<Job> dropped;
  std::function<void()> ticker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(waiting_);
    ticker.swap(onTick_);
  }
  cv_.notify_all();
}

void Worker::Join() {
  // The thread object is written only by Start, which callers don't run at
  // the same time as Join.
  if (thread_.joinable()) thread_.join();
}

void Worker::run() {
  const Clock::time_point start = Clock::now();
  Clock::time_point nextTick = start;
  std::unique_lock lock(mu_);
  for (;;) {
    auto ready = [&] { return closed_ || !waiting_.empty(); };
    if (onTick_) {
      cv_.wait_until(lock, nextTick, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_) return;
    std::function<void()> work;
    const Clock::time_point now = Clock::now();
    if (onTick_ && now >= nextTick) {
      work = onTick_;
      // The next tick is the first boundary after now, whatever was missed.
      if (period_ > Clock::duration::zero()) {
        nextTick = start + period_ * ((now - start) / period_ + 1);
      } else {
        onTick_ = nullptr;  // one tick only
      }
    } else if (!waiting_.empty()) {
      work = std::move(waiting_.front().run);
      waiting_.pop_front();
    } else {
      continue;
    }
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

}  // namespace tray
