#include "internal/server/allocator.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace server {

#if defined(__GLIBC__)

namespace {

// Trimmer hands free memory back after a quiet spell, from a thread of its
// own that sleeps until the last request done is kReleaseAfterQuiet old.
class Trimmer {
 public:
  Trimmer() { std::thread([this] { run(); }).detach(); }

  void Soon() {
    std::lock_guard lock(mu_);
    due_ = Clock::now() + kReleaseAfterQuiet;
    if (!pending_) {
      pending_ = true;
      wake_.notify_one();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      // Each request done moves the time on.
      while (Clock::now() < due_) wake_.wait_until(lock, due_);
      pending_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  Clock::time_point due_{};
  bool pending_ = false;
};

}  // namespace

void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // By default glibc maps blocks from 128 KiB up on their own and unmaps
    // them when freed, so every large request touches fresh pages (measured
    // on a virtual machine: 10 ms of page faults for a 4.6 MB buffer, more
    // than decoding the image takes). Its own remedy, raising the threshold
    // after each large free, keeps the memory for good. A fixed threshold
    // at the largest body keeps large blocks on the heap for reuse, and a
    // high trim threshold stops the heap from being shrunk between
    // requests; ReleaseMemorySoon gives it back once requests stop.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  });
}

void ReleaseMemorySoon() {
  // Made on first use and never destroyed: its thread runs for the life of
  // the process.
  static Trimmer* trimmer = new Trimmer;
  trimmer->Soon();
}

#else

void TuneAllocator() {}
void ReleaseMemorySoon() {}

#endif

}  // namespace server
