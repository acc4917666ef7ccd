// Clicks on a menu entry, delivered the way the tray relies on: a click goes
// to a thread that waits on the entry at that moment and is dropped when no
// thread does. Nothing is stored up. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace tray {

class ClickQueue {
 public:
  ClickQueue() = default;
  ClickQueue(const ClickQueue&) = delete;
  ClickQueue& operator=(const ClickQueue&) = delete;

  // Offer hands one click to a waiting thread: true when one took it, false
  // when nobody waited and the click was dropped.
  bool Offer();

  // Close ends every wait on this queue, now and later (the icon is gone).
  void Close();

 private:
  friend struct ClickWait;
  struct Waiter;
  std::mutex mu_;
  std::vector<Waiter*> waiters_;
  bool closed_ = false;
};

// What a wait on several queues gave.
struct ClickWait {
  enum class Outcome { kClicked, kTimedOut, kClosed };
  Outcome outcome;
  size_t index = 0;  // the queue that was clicked, for kClicked

  // Any waits until one of the queues is clicked, the deadline passes or one
  // of them is closed. Without a deadline it waits for a click or a close.
  static ClickWait Any(const std::vector<ClickQueue*>& queues,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
};

}  // namespace tray
