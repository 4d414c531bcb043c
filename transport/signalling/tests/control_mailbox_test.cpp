/*
 * Tests ControlMailbox. Messages pushed for the bound source are batched into one drain posted on
 * the run loop and delivered in order to the handler installed by reset. Past the bounds (256
 * messages, 32,768 bytes each, 262,144 bytes in all) the mailbox drops what it holds and reports
 * overflow once. It then ignores pushes until the next reset. ManualRunLoop's pendingPostCount and
 * runPending show how many drains were posted and run.
 */
#include "transport/signalling/control_mailbox.h"

#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include <memory>
#include <vector>

#include "platform/manual_run_loop.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

class ControlMailboxTest : public testing::Test {
 protected:
  // Every test starts bound to channel_. The two int members serve only as distinct source
  // addresses.
  ControlMailboxTest() { bind(); }

  void bind() { bind(&channel_); }
  void bind(ControlMailbox::Source source) {
    mailbox_->reset(
        source, [this](const Bytes& message) { delivered_.push_back(message); }, [this] { ++overflows_; });
  }
  Bytes message(std::size_t size, std::uint8_t fill = 0x61) const { return Bytes(size, fill); }

  platform::ManualRunLoop loop_;
  std::shared_ptr<ControlMailbox> mailbox_ = ControlMailbox::create(loop_);
  int channel_ = 0;
  int other_channel_ = 0;
  std::vector<Bytes> delivered_;
  int overflows_ = 0;
};

TEST_F(ControlMailboxTest, ABurstIsDeliveredInOrderByOneDrain) {
  // All 256 pushes together leave a single post pending, and that one drain delivers the whole
  // batch.
  for (int i = 0; i < 256; ++i) mailbox_->push(message(3, static_cast<std::uint8_t>(i)), &channel_);
  EXPECT_EQ(loop_.pendingPostCount(), 1u);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(loop_.runPending(), 1u);
  ASSERT_EQ(delivered_.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(delivered_[i], message(3, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(overflows_, 0);

  // The next burst gets its own drain.
  mailbox_->push(message(1), &channel_);
  // Once a drain has run, a new push posts another.
  EXPECT_EQ(loop_.runPending(), 1u);
  EXPECT_EQ(delivered_.size(), 257u);
}

struct BoundRow {
  const char* name;
  std::vector<std::size_t> sizes;  // pushed before one drain
  bool overflows;
};

class ControlMailboxBoundsTest : public ControlMailboxTest, public testing::WithParamInterface<BoundRow> {};

TEST_P(ControlMailboxBoundsTest, AcceptsUpToTheBoundAndOverflowsPastIt) {
  // Every size is pushed before the single drain, so the bounds apply to everything queued at
  // once.
  for (const std::size_t size : GetParam().sizes) mailbox_->push(message(size), &channel_);
  loop_.runPending();
  if (GetParam().overflows) {
    EXPECT_EQ(overflows_, 1);
    EXPECT_TRUE(delivered_.empty());
  } else {
    EXPECT_EQ(overflows_, 0);
    EXPECT_EQ(delivered_.size(), GetParam().sizes.size());
  }
}

std::vector<std::size_t> repeated(std::size_t count, std::size_t size) { return std::vector<std::size_t>(count, size); }
std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows test the edges of each bound. One message of 32,768 bytes fits, while 32,769 overflows and
// takes the small messages queued before it down too. 256 messages fit and 257 overflow. 8 ×
// 32,768 = 262,144 bytes fit, and one byte more overflows. 256 empty messages still fit under the
// count bound.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlMailboxBoundsTest,
    testing::Values(BoundRow{"Message32768", {32'768}, false},
                    BoundRow{"Message32769", {32'769}, true},
                    BoundRow{"Message32769AfterOthers", {10, 20, 32'769}, true},
                    BoundRow{"Count256", repeated(256, 1), false},
                    BoundRow{"Count257", repeated(257, 1), true},
                    BoundRow{"Bytes262144", repeated(8, 32'768), false},
                    BoundRow{"Bytes262145", concat(repeated(8, 32'768), {1}), true},
                    BoundRow{"EmptyMessagesCount", repeated(256, 0), false}),
    [](const testing::TestParamInfo<BoundRow>& row) { return row.param.name; });

TEST_F(ControlMailboxTest, OverflowIsStickyAndReportedOnceUntilReset) {
  // The oversized first message overflows the mailbox, so the ten pushes after it are never
  // delivered.
  mailbox_->push(message(32'769), &channel_);
  for (int i = 0; i < 10; ++i) mailbox_->push(message(1), &channel_);
  loop_.runPending();
  EXPECT_EQ(overflows_, 1);
  mailbox_->push(message(1), &channel_);
  EXPECT_EQ(loop_.pendingPostCount(), 0u);  // ignored: nothing scheduled
  loop_.runPending();
  EXPECT_EQ(overflows_, 1);
  EXPECT_TRUE(delivered_.empty());

  // Rebinding clears the overflow: the next push is delivered and the overflow handler is not
  // called again.
  bind();
  mailbox_->push(message(2), &channel_);
  loop_.runPending();
  EXPECT_EQ(delivered_, std::vector<Bytes>{message(2)});
  EXPECT_EQ(overflows_, 1);
}

TEST_F(ControlMailboxTest, OtherChannelsAndUnboundPushesAreNeverDelivered) {
  // A push for a source other than the bound one posts nothing.
  mailbox_->push(message(1), &other_channel_);
  EXPECT_EQ(loop_.pendingPostCount(), 0u);
  // Once unbound, no push posts anything, including one with a null source.
  mailbox_->reset(nullptr, nullptr, nullptr);
  mailbox_->push(message(1), &channel_);
  mailbox_->push(message(1), nullptr);
  EXPECT_EQ(loop_.pendingPostCount(), 0u);
  loop_.runPending();
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(ControlMailboxTest, AResetBeforeTheDrainDropsWhatCameBefore) {
  mailbox_->push(message(1, 'a'), &channel_);
  // Rebinding before the pending drain runs discards 'a', even though that drain stays posted.
  bind(&other_channel_);
  mailbox_->push(message(1, 'b'), &other_channel_);
  loop_.runPending();  // the first drain is stale and does nothing; the second delivers 'b'
  EXPECT_EQ(delivered_, std::vector<Bytes>{message(1, 'b')});
}

TEST_F(ControlMailboxTest, AResetByAHandlerStopsTheRestOfTheBatch) {
  // The handler unbinds the mailbox mid-drain, so 'b', already queued in the same batch, is never
  // delivered.
  mailbox_->reset(
      &channel_,
      [this](const Bytes& m) {
        delivered_.push_back(m);
        mailbox_->reset(nullptr, nullptr, nullptr);  // a peer tearing down on a bad message
      },
      nullptr);
  mailbox_->push(message(1, 'a'), &channel_);
  mailbox_->push(message(1, 'b'), &channel_);
  loop_.runPending();
  EXPECT_EQ(delivered_, std::vector<Bytes>{message(1, 'a')});
}

TEST_F(ControlMailboxTest, ADrainAfterTheOwnerReleasedTheMailboxDoesNothing) {
  mailbox_->push(message(1), &channel_);
  // The posted drain still runs, as runPending reports 1, but with the owner's pointer released it
  // delivers nothing.
  mailbox_.reset();
  EXPECT_EQ(loop_.runPending(), 1u);
  EXPECT_TRUE(delivered_.empty());
}

TEST(BoundedControlQueueTest, RefusalChangesNothing) {
  BoundedControlQueue queue;
  // On its own the queue accepts a single message of the full 262,144-byte budget, so the
  // 32,768-byte per-message limit seen in the table is checked outside append.
  EXPECT_TRUE(queue.append(Bytes(262'144, 1)));
  // This append is refused because the byte budget is full, and the message count and byte total
  // stay as they were.
  EXPECT_FALSE(queue.append(Bytes(1, 2)));
  EXPECT_EQ(queue.messages.size(), 1u);
  EXPECT_EQ(queue.byte_count, 262'144u);
  EXPECT_TRUE(queue.append(Bytes()));  // an empty message still fits
  queue.clear();
  EXPECT_EQ(queue.byte_count, 0u);
  EXPECT_TRUE(queue.messages.empty());
}

}  // namespace
}  // namespace kv::signalling
