// Context: a cancellation signal with an optional deadline, handed down from a
// request to the work it starts (a discovery ends early when its client goes
// away). Children end when their parent ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Context>;

  // Background never ends on its own.
  static Ptr Background();
  static Ptr WithCancel(const Ptr& parent);
  static Ptr WithTimeout(const Ptr& parent, Clock::duration limit);

  // Cancel ends this context and its children; later calls do nothing.
  void Cancel();
  // Done tells whether the context was cancelled or its deadline has passed.
  bool Done() const;
  // WaitFor blocks until the context is done or the duration has passed;
  // returns Done().
  bool WaitFor(Clock::duration d) const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  static Ptr child(const Ptr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
};

}  // namespace base
