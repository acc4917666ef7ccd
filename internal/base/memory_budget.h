// A number of bytes shared by threads that each need a part of it for a
// while: a thread reserves its part before it takes the memory, waits for
// its turn when the budget is spent, and gives up after a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace base {

// Who goes first:
// - A small reservation (at most a small share of the budget) goes as soon
//   as it fits, whatever waits: a receipt never queues behind a poster.
// - Larger ones go in the order they came, each when it fits. One larger
//   than the whole budget goes when nothing else is reserved.
// So a large reservation can wait for small ones that keep coming; its
// wait is bounded like every other.
class MemoryBudget {
 public:
  // smallShare: reservations of at most this many bytes are small; by
  // default an eighth of the capacity.
  explicit MemoryBudget(size_t capacity, size_t smallShare = 0);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Reservation holds its bytes until it is destroyed or reassigned.
  class Reservation {
   public:
    Reservation() = default;
    ~Reservation() { Release(); }
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // False when the wait ran out (nothing is held then).
    explicit operator bool() const { return budget_ != nullptr; }
    size_t bytes() const { return budget_ ? bytes_ : 0; }
    void Release();

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Acquire reserves bytes, waiting up to wait for them; an empty
  // Reservation when they were not free in time.
  Reservation Acquire(size_t bytes, std::chrono::milliseconds wait);

  size_t Capacity() const { return capacity_; }
  size_t InUse() const;
  // Waiting counts the threads in Acquire now.
  size_t Waiting() const;

 private:
  void release(size_t bytes);
  bool fits(size_t bytes) const;

  const size_t capacity_;
  const size_t small_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  size_t holders_ = 0;
  size_t waiting_ = 0;
  uint64_t nextTicket_ = 0;
  std::set<uint64_t> queue_;  // tickets of the larger reservations that wait, oldest first
};

}  // namespace base
