#include "internal/base/context.h"

#include <algorithm>

namespace base {

Context::Ptr Context::Background() { return std::make_shared<Context>(); }

Context::Ptr Context::child(const Ptr& parent, std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>();
  if (parent) {
    std::lock_guard lock(parent->mu_);
    if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
    c->cancelled_ = parent->cancelled_;
    std::erase_if(parent->children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
    parent->children_.push_back(c);
  }
  c->deadline_ = deadline;
  return c;
}

Context::Ptr Context::WithCancel(const Ptr& parent) { return child(parent, std::nullopt); }

Context::Ptr Context::WithTimeout(const Ptr& parent, Clock::duration limit) {
  return child(parent, Clock::now() + limit);
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    children.swap(children_);
  }
  cv_.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return cancelled_ || (deadline_ && Clock::now() >= *deadline_);
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  auto until = Clock::now() + d;
  if (deadline_) until = std::min(until, *deadline_);
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  return cancelled_ || (deadline_ && Clock::now() >= *deadline_);
}

}  // namespace base
