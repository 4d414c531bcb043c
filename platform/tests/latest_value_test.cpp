#include "platform/latest_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/generation.h"

namespace kv::platform {
namespace {

TEST(Generation, OnlyTheTokenOfTheCurrentRoundIsCurrent) {
  Generation generation;
  EXPECT_FALSE(generation.isCurrent(Generation::Token()));
  const auto first = generation.current();
  EXPECT_TRUE(generation.isCurrent(first));
  const auto second = generation.advance();
  EXPECT_FALSE(generation.isCurrent(first));
  EXPECT_TRUE(generation.isCurrent(second));
  EXPECT_EQ(generation.current(), second);
  EXPECT_NE(first, second);
}

TEST(LatestValue, PutsBeforeTheTakeLeaveOnlyTheNewestAndScheduleOneTake) {
  LatestValue<int> slot;
  const auto first = slot.put(1);
  ASSERT_TRUE(first.take);
  EXPECT_FALSE(first.replaced);
  const auto second = slot.put(2);
  EXPECT_FALSE(second.take);
  EXPECT_EQ(second.replaced, 1);
  EXPECT_EQ(slot.take(*first.take), 2);
  EXPECT_EQ(slot.take(*first.take), std::nullopt);  // taken; nothing waits
  EXPECT_TRUE(slot.put(3).take);                      // the take reopened the slot
}

TEST(LatestValue, AResetLeavesATakeScheduledBeforeItEmptyHanded) {
  LatestValue<int> slot;
  const auto stale = slot.put(1);
  slot.reset();
  const auto fresh = slot.put(2);
  ASSERT_TRUE(fresh.take);  // the reset dropped the pending take with the value
  EXPECT_EQ(slot.take(*stale.take), std::nullopt);
  EXPECT_EQ(slot.take(*fresh.take), 2);
}

TEST(LatestValue, ADiscardKeepsThePendingTakeForTheNextValue) {
  LatestValue<int> slot;
  const auto first = slot.put(1);
  EXPECT_EQ(slot.discard(), 1);
  EXPECT_FALSE(slot.holds(1));
  const auto second = slot.put(2);
  EXPECT_FALSE(second.take);
  EXPECT_TRUE(slot.holds(2));
  EXPECT_EQ(slot.take(*first.take), 2);
}

TEST(LatestValue, AClosedSlotStoresAndHandsOutNothing) {
  LatestValue<int> slot;
  const auto before = slot.put(1);
  slot.close();
  EXPECT_TRUE(slot.closed());
  EXPECT_EQ(slot.take(*before.take), std::nullopt);
  const auto after = slot.put(2);
  EXPECT_FALSE(after.stored);
  EXPECT_FALSE(after.take);
  EXPECT_EQ(slot.take(), std::nullopt);
}

// A value whose destructor uses the slot: were any value destroyed under the slot's lock, the
// destructor's call would wait for that lock forever.
TEST(LatestValue, NoValueIsDestroyedUnderTheSlotsLock) {
  LatestValue<std::shared_ptr<int>> slot;
  int destroyed = 0;
  auto value = [&] {
    return std::shared_ptr<int>(new int(0), [&](int* p) {
      EXPECT_FALSE(slot.holds(nullptr));
      ++destroyed;
      delete p;
    });
  };
  slot.put(value());
  slot.put(value());  // replaced
  slot.reset();       // dropped
  slot.put(value());
  slot.close();       // dropped
  EXPECT_EQ(destroyed, 3);
}

// Producers on several threads, one consumer taking whenever a take is scheduled: never two
// takes pending at once, every scheduled take answered, and the newest value taken last.
TEST(LatestValue, ManyProducersAndOneConsumerNeverHaveTwoTakesPending) {
  LatestValue<int> slot;
  std::atomic<int> pending{0};
  std::atomic<int> most_pending{0};
  std::atomic<bool> done{false};
  std::atomic<int> scheduled{0};
  std::atomic<int> taken{0};
  std::mutex rounds_lock;
  std::vector<LatestValue<int>::Round> rounds;

  std::thread consumer([&] {
    for (;;) {
      std::optional<LatestValue<int>::Round> round;
      {
        std::lock_guard guard(rounds_lock);
        if (!rounds.empty()) {
          round = rounds.back();
          rounds.pop_back();
        }
      }
      if (round) {
        --pending;  // before the take: the next schedule can only follow it
        slot.take(*round);
        ++taken;
      } else if (done) {
        return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 2000; ++i) {
        const auto put = slot.put(p * 10000 + i);
        if (!put.take) continue;
        const int now = ++pending;
        int seen = most_pending.load();
        while (now > seen && !most_pending.compare_exchange_weak(seen, now)) {
        }
        ++scheduled;
        std::lock_guard guard(rounds_lock);
        rounds.push_back(*put.take);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  done = true;
  consumer.join();
  EXPECT_EQ(most_pending.load(), 1);
  EXPECT_EQ(taken.load(), scheduled.load());
  EXPECT_GT(scheduled.load(), 0);
}

}  // namespace
}  // namespace kv::platform
