#include "internal/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace server {
namespace {

using namespace std::chrono_literals;

// waitFor polls cond for up to 10 s (a time limit, not a measurement).
template <typename F>
bool waitFor(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkerPool, BlockedTasksNeverHoldUpOthersAndIdleThreadsAreReused) {
  WorkerPool pool(10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Three tasks that block until released, then one that must run anyway.
  for (int i = 0; i < 3; ++i) pool.Run([released] { released.wait(); });
  std::promise<void> ran;
  pool.Run([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Stats().started, 4u);

  release.set_value();
  ASSERT_TRUE(waitFor([&] { return pool.Stats().idle == 4; }));
  // One after the other, tasks find idle threads: none is started.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.Run([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_TRUE(waitFor([&] { return pool.Stats().idle == 4; }));
  }
  EXPECT_EQ(pool.Stats().started, 4u);
  EXPECT_EQ(pool.Stats().threads, 4u);
}

TEST(WorkerPool, IdleThreadsEndAndNewTasksStillRun) {
  WorkerPool pool(50ms);
  std::atomic<int> count{0};
  for (int i = 0; i < 8; ++i) pool.Run([&] { ++count; });
  ASSERT_TRUE(waitFor([&] { return count == 8; }));
  ASSERT_TRUE(waitFor([&] { return pool.Stats().threads == 0; }));
  EXPECT_EQ(pool.Stats().idle, 0u);
  std::promise<void> ran;
  pool.Run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, TasksQueuedBeforeDestructionStillRun) {
  std::atomic<int> count{0};
  {
    WorkerPool pool(10s);
    for (int i = 0; i < 4; ++i) pool.Run([&] {
      std::this_thread::sleep_for(20ms);
      ++count;
    });
  }
  EXPECT_TRUE(waitFor([&] { return count == 4; }));
}

}  // namespace
}  // namespace server
