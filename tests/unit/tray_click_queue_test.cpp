// Click delivery: a click goes to whoever waits at that moment, or nowhere.
#include "cmd/tray/click_queue.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/unit/tray_fakes.h"

namespace {

using namespace std::chrono_literals;
using tray::ClickQueue;
using tray::ClickWait;
using Outcome = tray::ClickWait::Outcome;

TEST(TrayClickQueue, ClicksNobodyWaitsForAreDropped) {
  ClickQueue q;
  EXPECT_FALSE(q.Offer());
  // Nothing was stored for a later wait.
  auto w = ClickWait::Any({&q}, std::chrono::steady_clock::now() + 50ms);
  EXPECT_EQ(w.outcome, Outcome::kTimedOut);
}

TEST(TrayClickQueue, WaitOnSeveralGivesTheClickedOne) {
  ClickQueue a, b, c;
  for (size_t want : {2u, 0u, 1u}) {
    auto waiting = std::async(std::launch::async, [&] { return ClickWait::Any({&a, &b, &c}); });
    ClickQueue* target = want == 0 ? &a : want == 1 ? &b : &c;
    ASSERT_TRUE(tray_test::Eventually([&] { return target->Offer(); }));
    ClickWait w = waiting.get();
    EXPECT_EQ(w.outcome, Outcome::kClicked);
    EXPECT_EQ(w.index, want);
    // The waiter has left every queue: nobody takes the next click.
    EXPECT_FALSE(a.Offer() || b.Offer() || c.Offer());
  }
}

TEST(TrayClickQueue, CloseEndsWaitsNowAndLater) {
  ClickQueue a, b;
  auto waiting = std::async(std::launch::async, [&] { return ClickWait::Any({&a, &b}); });
  std::this_thread::sleep_for(20ms);
  b.Close();
  EXPECT_EQ(waiting.get().outcome, Outcome::kClosed);
  EXPECT_EQ(ClickWait::Any({&a, &b}).outcome, Outcome::kClosed);
  EXPECT_EQ(ClickWait::Any({&b}, std::chrono::steady_clock::now() + 1h).outcome, Outcome::kClosed);
  EXPECT_FALSE(b.Offer());
}

}  // namespace
