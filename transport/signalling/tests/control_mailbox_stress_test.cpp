// A producer thread pushes while the main thread drains and resets: run under
// ThreadSanitizer, this proves the lock covers everything both threads touch.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <deque>
#include <mutex>

#include "transport/signalling/control_mailbox.h"

namespace kv::signalling {
namespace {

// The main loop as the mailbox sees it: tasks posted from any thread, run on the test's thread.
// (Kept here rather than using the platform's manual loop so that the sanitizer build of this
// test compiles only the mailbox.)
class PostedTasks : public platform::RunLoop {
 public:
  void post(Task task) override {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  platform::ScheduledTask schedule(double, Task) override { return {}; }
  double uptime() const override { return 0; }
  Date now() const override { return {}; }

  std::size_t runPending() {
    std::size_t ran = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard guard(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

Bytes numbered(std::uint32_t n) {
  Bytes bytes(sizeof n);
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

std::uint32_t numberOf(const Bytes& bytes) {
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

TEST(ControlMailboxStressTest, EveryMessageArrivesOnceAndInOrderAcrossThreads) {
  constexpr std::uint32_t kMessages = 200'000;
  constexpr std::uint32_t kWindow = 200;  // stays under the 256-message bound
  PostedTasks loop;
  const auto mailbox = ControlMailbox::create(loop);
  int channel = 0;
  std::atomic<std::uint32_t> delivered{0};
  std::uint32_t next_expected = 0;
  bool in_order = true;
  int overflows = 0;
  mailbox->reset(
      &channel,
      [&](const Bytes& message) {
        in_order = in_order && numberOf(message) == next_expected;
        ++next_expected;
        delivered.store(next_expected, std::memory_order_release);
      },
      [&] { ++overflows; });

  std::thread producer([&] {
    for (std::uint32_t n = 0; n < kMessages; ++n) {
      while (n - delivered.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
      mailbox->push(numbered(n), &channel);
    }
  });
  while (delivered.load(std::memory_order_acquire) < kMessages) {
    if (loop.runPending() == 0) std::this_thread::yield();
  }
  producer.join();
  loop.runPending();

  EXPECT_EQ(next_expected, kMessages);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(overflows, 0);
}

TEST(ControlMailboxStressTest, FloodsAndResetsFromTwoThreadsKeepTheirPromises) {
  constexpr std::uint32_t kPushes = 300'000;
  PostedTasks loop;
  const auto mailbox = ControlMailbox::create(loop);
  int channels[2] = {0, 0};
  std::atomic<bool> done{false};

  // Per binding: which channel, and what the handlers saw.
  std::uint32_t bound = 0;
  int overflows = 0;
  bool delivered_after_overflow = false;
  bool delivered_from_other_channel = false;
  int worst_overflows = 0;
  const auto bind = [&](std::uint32_t channel) {
    bound = channel;
    overflows = 0;
    mailbox->reset(
        &channels[channel],
        [&](const Bytes& message) {
          delivered_after_overflow = delivered_after_overflow || overflows > 0;
          delivered_from_other_channel = delivered_from_other_channel || numberOf(message) % 2 != bound;
        },
        [&] { worst_overflows = std::max(worst_overflows, ++overflows); });
  };
  bind(0);

  std::thread producer([&] {
    for (std::uint32_t n = 0; n < kPushes; ++n) {
      mailbox->push(numbered(n), &channels[n % 2]);  // the number tells its channel
      if (n % 97 == 0) mailbox->push(Bytes(40'000), &channels[0]);  // too large: overflows
    }
    done = true;
  });
  for (std::uint32_t round = 0; !done.load(std::memory_order_acquire); ++round) {
    loop.runPending();
    if (round % 16 == 15) bind(round % 64 == 63 ? 1 : 0);
  }
  producer.join();
  loop.runPending();

  EXPECT_LE(worst_overflows, 1);  // never reported twice without a reset in between
  EXPECT_FALSE(delivered_after_overflow);
  EXPECT_FALSE(delivered_from_other_channel);
}

}  // namespace
}  // namespace kv::signalling
