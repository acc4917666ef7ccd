#include "internal/base/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using base::MemoryBudget;
using namespace std::chrono_literals;

// waitFor polls until pred holds (a thread has reached its wait), for at
// most a few seconds.
template <typename Pred>
bool waitFor(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(MemoryBudget, HoldsUntilEveryReservationIsGone) {
  MemoryBudget budget(100);
  {
    auto a = budget.Acquire(60, 0ms);
    auto b = budget.Acquire(40, 0ms);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(budget.InUse(), 100u);
    EXPECT_FALSE(budget.Acquire(1, 0ms)) << "the budget is spent";

    MemoryBudget::Reservation moved = std::move(a);
    EXPECT_EQ(budget.InUse(), 100u) << "a move keeps the bytes held once";
    moved = budget.Acquire(0, 0ms);  // reassigned: the 60 bytes go back
    EXPECT_EQ(budget.InUse(), 40u);
    b.Release();
    b.Release();
    EXPECT_EQ(budget.InUse(), 0u) << "released once only";
  }
  EXPECT_EQ(budget.InUse(), 0u);
  // An early way out (here, an exception) gives the bytes back too.
  try {
    auto held = budget.Acquire(70, 0ms);
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudget, WaitsForBytesAndGivesUpAfterItsWait) {
  MemoryBudget budget(100);
  auto full = budget.Acquire(100, 0ms);
  auto refused = budget.Acquire(50, 30ms);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.bytes(), 0u);
  EXPECT_EQ(budget.InUse(), 100u) << "a refusal holds nothing";
  EXPECT_EQ(budget.Waiting(), 0u);

  // Bytes released during the wait go to the waiter.
  MemoryBudget::Reservation got;
  std::thread waiter([&] { got = budget.Acquire(50, 10s); });
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 1; }));
  full.Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(budget.InUse(), 50u);
}

TEST(MemoryBudget, OneReservationLargerThanTheBudgetGoesAlone) {
  MemoryBudget budget(100);
  {
    auto huge = budget.Acquire(250, 0ms);
    ASSERT_TRUE(huge) << "nothing else is held";
    EXPECT_EQ(budget.InUse(), 250u);
    EXPECT_FALSE(budget.Acquire(1, 0ms)) << "and nothing goes beside it";
  }
  auto small = budget.Acquire(5, 0ms);
  EXPECT_FALSE(budget.Acquire(250, 20ms)) << "not while anything else is held";
  MemoryBudget::Reservation huge;
  std::thread waiter([&] { huge = budget.Acquire(250, 10s); });
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 1; }));
  small.Release();
  waiter.join();
  EXPECT_TRUE(huge);
}

TEST(MemoryBudget, SmallOnesPassWaitingLargeOnesAndLargeOnesKeepTheirOrder) {
  // Small: at most an eighth (12 bytes).
  MemoryBudget budget(100);
  auto first = budget.Acquire(60, 0ms);
  auto take = [&](size_t bytes, MemoryBudget::Reservation* out) { *out = budget.Acquire(bytes, 10s); };
  // A (50) does not fit; B (30) would, but came after A.
  MemoryBudget::Reservation a, b;
  std::thread ta(take, 50, &a);
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 1; }));
  std::thread tb(take, 30, &b);
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(budget.Waiting(), 2u) << "a larger reservation waits for the one before it";
  EXPECT_EQ(budget.InUse(), 60u);

  // A small one that fits goes at once, past both.
  auto small = budget.Acquire(10, 0ms);
  EXPECT_TRUE(small);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(budget.Waiting(), 2u) << "B fits now, and still waits its turn after A";

  first.Release();
  ta.join();
  tb.join();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(budget.InUse(), 90u);

  // A waiting large one that gives up lets the next one go.
  a.Release();
  b.Release();
  small.Release();
  auto hold = budget.Acquire(80, 0ms);
  MemoryBudget::Reservation c;
  std::thread tc([&] { c = budget.Acquire(50, 20ms); });  // gives up
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 1; }));
  MemoryBudget::Reservation d = budget.Acquire(20, 5s);    // fits once C is gone
  tc.join();
  EXPECT_FALSE(c);
  EXPECT_TRUE(d);
}

}  // namespace
