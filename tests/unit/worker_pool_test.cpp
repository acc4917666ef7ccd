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
  WorkerPool pool(8, 0, 10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Three tasks that block until released, then one that must run anyway.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Run([released] { released.wait(); }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Run([&] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Stats().started, 4u);

  release.set_value();
  ASSERT_TRUE(waitFor([&] { return pool.Stats().idle == 4; }));
  // One after the other, tasks find idle threads: none is started.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Run([&] { done.set_value(); }));
    done.get_future().wait();
    ASSERT_TRUE(waitFor([&] { return pool.Stats().idle == 4; }));
  }
  EXPECT_EQ(pool.Stats().started, 4u);
  EXPECT_EQ(pool.Stats().threads, 4u);
}

TEST(WorkerPool, IdleThreadsEndAndNewTasksStillRun) {
  WorkerPool pool(8, 8, 50ms);
  std::atomic<int> count{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Run([&] { ++count; }));
  ASSERT_TRUE(waitFor([&] { return count == 8; }));
  ASSERT_TRUE(waitFor([&] { return pool.Stats().threads == 0; }));
  EXPECT_EQ(pool.Stats().idle, 0u);
  std::promise<void> ran;
  ASSERT_TRUE(pool.Run([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, TasksQueuedBeforeDestructionStillRun) {
  std::atomic<int> count{0};
  {
    // Two run at once, the other two wait for them in the queue.
    WorkerPool pool(2, 2, 10s);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(pool.Run([&] {
        std::this_thread::sleep_for(20ms);
        ++count;
      }));
  }
  EXPECT_TRUE(waitFor([&] { return count == 4; }));
}

TEST(WorkerPool, PastTheCapTasksWaitAndPastTheQueueAreRefused) {
  WorkerPool pool(2, 2, 10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.Run([&, released] {
      ++blocked;
      released.wait();
    }));
  ASSERT_TRUE(waitFor([&] { return blocked == 2; }));

  // Both threads are busy: the next two wait for them.
  std::atomic<int> waited{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.Run([&, caller] {
      if (std::this_thread::get_id() == caller) onCaller = true;
      ++waited;
    }));
  EXPECT_EQ(pool.Stats().threads, 2u);
  EXPECT_EQ(pool.Stats().waiting, 2u);
  EXPECT_EQ(waited, 0);
  // The queue is full: refused, and never run.
  std::atomic<bool> refusedRan{false};
  EXPECT_FALSE(pool.Run([&] { refusedRan = true; }));

  release.set_value();
  ASSERT_TRUE(waitFor([&] { return waited == 2; }));
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(pool.Stats().started, 2u);
  EXPECT_EQ(pool.Stats().waiting, 0u);
  // With threads free again, tasks are taken again.
  ASSERT_TRUE(waitFor([&] { return pool.Stats().idle == 2; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Run([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(refusedRan);
}

}  // namespace
}  // namespace server
