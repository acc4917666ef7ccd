// The tray's worker: one job at a time in the order posted, one waiting job
// per key, and a close that forgets what waits but lets the running job end.
#include "cmd/tray/worker.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/unit/tray_fakes.h"

namespace {

using namespace std::chrono_literals;
using tray::Worker;
using Admit = tray::Worker::Admit;

// Records what ran, from the worker's thread.
struct Ran {
  std::mutex mu;
  std::vector<std::string> names;
  std::function<void()> job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      names.push_back(name);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

TEST(TrayWorker, RunsInOrderWithOneWaitingJobPerKey) {
  Ran ran;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  Worker w;
  w.Start(1h, [&] { open.wait(); });  // the first tick holds the worker
  EXPECT_EQ(w.Post("a", ran.job("a1")), Admit::kQueued);
  EXPECT_EQ(w.Post("b", ran.job("b1")), Admit::kQueued);
  EXPECT_EQ(w.Post("a", ran.job("a2")), Admit::kMerged);  // takes a1's turn
  EXPECT_EQ(w.Post("c", ran.job("c1")), Admit::kQueued);
  gate.set_value();
  ASSERT_TRUE(tray_test::Eventually([&] { return ran.get().size() == 3; }));
  EXPECT_EQ(ran.get(), (std::vector<std::string>{"a2", "b1", "c1"}));
  // A key whose job runs takes another one behind it.
  std::promise<void> gate2;
  std::shared_future<void> open2 = gate2.get_future().share();
  std::atomic<bool> started{false};
  EXPECT_EQ(w.Post("a", [&] {
    started = true;
    open2.wait();
  }), Admit::kQueued);
  ASSERT_TRUE(tray_test::Eventually([&] { return started.load(); }));
  EXPECT_EQ(w.Post("a", ran.job("a3")), Admit::kQueued);
  gate2.set_value();
  ASSERT_TRUE(tray_test::Eventually([&] { return ran.get().size() == 4; }));
  EXPECT_EQ(ran.get().back(), "a3");
}

TEST(TrayWorker, CloseForgetsWaitingJobsAndLetsTheRunningOneEnd) {
  Ran ran;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> started{false};
  Worker w;
  w.Start(1h, nullptr);
  w.Post("slow", [&] {
    started = true;
    open.wait();
    ran.job("slow")();
  });
  ASSERT_TRUE(tray_test::Eventually([&] { return started.load(); }));
  w.Post("next", ran.job("next"));
  w.Close();
  EXPECT_EQ(w.Post("late", ran.job("late")), Admit::kClosed);
  auto joined = std::async(std::launch::async, [&] { w.Join(); });
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);  // the running job holds it
  gate.set_value();
  joined.get();
  EXPECT_EQ(ran.get(), std::vector<std::string>{"slow"});
  w.Close();  // again: nothing happens
}

}  // namespace
