// The tray's one thread for work that may take seconds (requests to the
// agent, commands it runs): jobs run one at a time in the order they came,
// and a ticker runs between them when its period comes round. The icon's
// thread hands work over here and never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tray {

class Worker {
 public:
  enum class Admit {
    kQueued,  // behind the jobs waiting already
    kMerged,  // a job of the same key was waiting: the new one took its turn
    kClosed,  // the worker takes no more work; the job was not kept
  };

  Worker() = default;
  // Closes the worker and waits for its thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Start runs the thread. onTick (if any) runs at once and then at every
  // period boundary counted from the start; boundaries that pass while a job
  // runs leave one tick waiting, not one for each. Does nothing once closed.
  void Start(std::chrono::milliseconds period, std::function<void()> onTick);

  // Post queues a job under a key. A job of the same key that still waits is
  // replaced by this one, in its place, so the queue holds at most one
  // waiting job per key; a job that already runs doesn't count. Jobs may be
  // posted before Start.
  Admit Post(std::string key, std::function<void()> job);

  // Close takes no more work and forgets the waiting jobs and the ticker; a
  // job that runs goes on to its end. Any thread may call it, more than once.
  void Close();
  // Join waits for the thread to end; call it after Close, from any thread
  // but the worker's own.
  void Join();

 private:
  struct Job {
    std::string key;
    std::function<void()> run;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> waiting_;
  bool closed_ = false;
  std::chrono::steady_clock::duration period_{};
  std::function<void()> onTick_;
  std::thread thread_;
};

}  // namespace tray
