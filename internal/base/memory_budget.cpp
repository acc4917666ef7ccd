#include "internal/base/memory_budget.h"

#include <algorithm>
#include <utility>

namespace base {

MemoryBudget::MemoryBudget(size_t capacity, size_t smallShare)
    : capacity_(capacity), small_(smallShare ? smallShare : capacity / 8) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void MemoryBudget::Reservation::Release() {
  if (auto* budget = std::exchange(budget_, nullptr)) budget->release(bytes_);
}

bool MemoryBudget::fits(size_t bytes) const {
  // One reservation larger than the whole budget goes alone.
  return bytes <= capacity_ - std::min(used_, capacity_) || holders_ == 0;
}

MemoryBudget::Reservation MemoryBudget::Acquire(size_t bytes, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  const bool small = bytes <= small_;
  uint64_t ticket = 0;
  if (!small) {
    ticket = nextTicket_++;
    queue_.insert(ticket);
  }
  auto turn = [&] { return fits(bytes) && (small || *queue_.begin() == ticket); };
  ++waiting_;
  bool got = cv_.wait_until(lock, deadline, turn);
  --waiting_;
  if (!small) {
    queue_.erase(ticket);
    // The next in line has its turn now.
    cv_.notify_all();
  }
  if (!got) return {};
  used_ += bytes;
  ++holders_;
  return Reservation(this, bytes);
}

void MemoryBudget::release(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    --holders_;
  }
  cv_.notify_all();
}

size_t MemoryBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t MemoryBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace base
