#include "cmd/agent/allocator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace agent {

#if defined(__GLIBC__)

namespace {

// Trimmer hands free memory back from a thread of its own: once the last
// request done is kReleaseAfterQuiet old, and every kReleaseUnderLoad while
// requests keep coming. Under steady load the freed blocks of many threads'
// heaps would otherwise add up.
class Trimmer {
 public:
  Trimmer() { std::thread([this] { run(); }).detach(); }

  void Soon() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    due_ = now + kReleaseAfterQuiet;
    if (!pending_) {
      pending_ = true;
      busySince_ = now;
      wake_.notify_one();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kReleaseUnderLoad{5};

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      // Each request done moves the quiet time on, up to the load limit.
      for (;;) {
        auto when = std::min(due_, busySince_ + kReleaseUnderLoad);
        if (Clock::now() >= when) break;
        wake_.wait_until(lock, when);
      }
      pending_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  Clock::time_point due_{};
  Clock::time_point busySince_{};  // the first request done since the last trim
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
    // One heap for every thread. A buffer freed by one request is then warm
    // for the next whichever pool thread runs it, and malloc_trim can hand
    // back all of it: it never shrinks the extra heaps that glibc otherwise
    // gives each thread, so their tops would stay with the process. Small
    // blocks still come from each thread's own cache without a lock.
    mallopt(M_ARENA_MAX, 1);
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

}  // namespace agent
