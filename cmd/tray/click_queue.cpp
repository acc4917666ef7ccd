#include "cmd/tray/click_queue.h"

#include <algorithm>

namespace tray {

// A thread waiting on one or more queues. A queue that takes the waiter's
// click sets `fired` under the waiter's own lock; the waiter then leaves
// every queue. Lock order: a queue's lock, then a waiter's.
struct ClickQueue::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> fired;
  bool closed = false;
  bool leaving = false;  // the wait has ended; it takes no more clicks
  // Where this waiter stands in each queue: the queue's index in the wait.
  std::vector<std::pair<ClickQueue*, size_t>> places;
};

bool ClickQueue::Offer() {
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) {
    std::lock_guard wlock(w->mu);
    if (w->fired || w->closed || w->leaving) continue;  // served already, or gone
    for (const auto& [queue, index] : w->places) {
      if (queue == this) {
        w->fired = index;
        break;
      }
    }
    w->cv.notify_all();
    return true;
  }
  return false;
}

void ClickQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) {
    std::lock_guard wlock(w->mu);
    w->closed = true;
    w->cv.notify_all();
  }
}

ClickWait ClickWait::Any(const std::vector<ClickQueue*>& queues,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  ClickQueue::Waiter w;
  for (size_t i = 0; i < queues.size(); ++i) w.places.emplace_back(queues[i], i);
  bool closed = false;
  for (ClickQueue* q : queues) {
    std::lock_guard lock(q->mu_);
    if (q->closed_) closed = true;
    q->waiters_.push_back(&w);
  }
  ClickWait result{Outcome::kClosed};
  {
    std::unique_lock lock(w.mu);
    if (closed) w.closed = true;
    auto ready = [&] { return w.fired.has_value() || w.closed; };
    if (deadline) {
      w.cv.wait_until(lock, *deadline, ready);
    } else {
      w.cv.wait(lock, ready);
    }
    if (w.fired) {
      result = {Outcome::kClicked, *w.fired};
    } else if (!w.closed) {
      result = {Outcome::kTimedOut};
    }
    // Until it has left every queue, a click offered now would be counted
    // as taken and then lost.
    w.leaving = true;
  }
  for (ClickQueue* q : queues) {
    std::lock_guard lock(q->mu_);
    std::erase(q->waiters_, &w);
  }
  return result;
}

}  // namespace tray
