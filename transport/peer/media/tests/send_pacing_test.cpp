#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "transport/peer/media/gst_session_core.h"

namespace kv::peer {
namespace {

TEST(KeyFrameRequestLimiterTest, OneRequestPerSpacingReachesTheEncoder) {
  KeyFrameRequestLimiter limiter;
  constexpr std::int64_t spacing = KeyFrameRequestLimiter::kSpacingUs;
  struct Row {
    std::int64_t at_us;
    bool admitted;
  };
  const Row rows[] = {
      {1'000'000, true},                    // the first request
      {1'000'000 + 1, false},               // the receiver asks again at once
      {1'000'000 + spacing - 1, false},     // still within the spacing
      {1'000'000 + spacing, true},          // due again
      {1'000'000 + 3 * spacing, true},      // a quiet link: every request is taken
      {1'000'000 + 3 * spacing + 10, false},
  };
  for (const auto& row : rows) EXPECT_EQ(limiter.admit(row.at_us), row.admitted) << row.at_us;
  EXPECT_EQ(limiter.admitted(), 3u);
  EXPECT_EQ(limiter.refused(), 3u);
}

TEST(PacketPacerTest, HoldsTheSenderToTheRateAndLetsAShortBurstThrough) {
  PacketPacer pacer;
  // Without a rate nothing is held.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) pacer.wait(1200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // 8 Mbit/s: 100 packets of 1,000 bytes take 100 ms of link time, of which at most the burst
  // allowance (a few ms) may go out at once.
  pacer.setRate(8'000'000);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) pacer.wait(1000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(RetransmissionBudgetTest, RepairsStayWithinAShareOfTheEstimate) {
  RetransmissionBudget budget;
  // No estimate: no limit.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.admit(1200, i));

  // 2 Mbit/s: 300 kbit/s of repairs, 30 kbit at once.
  budget.setEstimate(2'000'000);
  std::int64_t now = 1'000'000;
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += budget.admit(1200, now) ? 1 : 0;
  EXPECT_EQ(admitted, 3);  // 3 x 9,600 bits fit the burst
  // Over a second, about the share.
  admitted = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    now += 1000;
    admitted += budget.admit(1200, now) ? 1 : 0;
  }
  EXPECT_NEAR(admitted * 9600, 300'000, 9600);
  EXPECT_GT(budget.refused(), 900u);

  // What went out in the last whole second.
  EXPECT_NEAR(static_cast<double>(budget.recentBps(now + 1)), 300'000, 30'000);  // the share, and the burst
  EXPECT_EQ(budget.recentBps(now + 3'000'000), 0);  // a quiet second after it

  budget.setEstimate(0);
  EXPECT_TRUE(budget.admit(100'000, now));
}

// A link that narrows from 10 to 2 Mbit/s drops a queue's worth of packets (about 180 of 1,200
// bytes) within a few reports: more than the repairs' share of the new estimate sends again in a
// second. A key frame goes at once, once; the steady loss of a link in use is repaired.
TEST(LossBeyondRepairTest, AQueuesWorthOfLossIsReplacedByAKeyFrame) {
  LossBeyondRepair judge;
  std::int64_t now = 1'000'000;
  // 0.5 % of a 2 Mbit/s stream, reported with each of 60 frames a second, for ten seconds.
  int key_frames = 0;
  for (int i = 0; i < 600; ++i) {
    now += 16'667;
    key_frames += judge.lost(i % 17 == 0 ? 1'200 : 0, 1'700'000, now) ? 1 : 0;
  }
  EXPECT_EQ(key_frames, 0);

  // The step: 30 packets lost in each of six reports, at the new estimate.
  std::vector<int> asked;
  for (int i = 0; i < 6; ++i) {
    now += 16'667;
    if (judge.lost(30 * 1'200, 1'700'000, now)) asked.push_back(i);
  }
  // 255 kbit of repairs a second at 1.7 Mbit/s: the report that passes it asks, and only that one
  // (those after it lost packets sent before the key frame).
  EXPECT_EQ(asked, std::vector<int>{0});

  // Packets leave at the estimate until that key frame has left at it: 170 kbit take 100 ms at
  // 1.7 Mbit/s (a quarter more for the frames ahead of it). Encoded 10 ms after the decision:
  EXPECT_TRUE(judge.replacing(now + 9'000));
  judge.keyFrameEncoded(170'000, now + 10'000);
  EXPECT_TRUE(judge.replacing(now + 130'000));
  EXPECT_FALSE(judge.replacing(now + 140'000));
  // Losses reported meanwhile were sent before it: no second key frame while the estimate holds.
  EXPECT_FALSE(judge.lost(200 * 1'200, 1'700'000, now + 500'000));

  // A second later the same loss asks again; without an estimate repairs have no limit.
  now += LossBeyondRepair::kWindowUs;
  EXPECT_TRUE(judge.lost(200 * 1'200, 1'700'000, now));
  now += LossBeyondRepair::kWindowUs;
  EXPECT_FALSE(judge.lost(200 * 1'200, 0, now));
}

// The loss of a step is often found while the estimate still stands at the wide link: the key frame
// that replaces it leaves too fast for the narrowed path and is lost in turn. When more of what
// was sent since it was asked for is lost than repairs make up for at that pace, another goes (no
// sooner than the encoder takes one); what is lost of what was sent before it asks for nothing.
TEST(LossBeyondRepairTest, AKeyFrameLostInTurnIsReplacedByAnother) {
  LossBeyondRepair judge;
  const std::int64_t start = 1'000'000;
  ASSERT_TRUE(judge.lost(300 * 1'200, 6'000'000, start));
  EXPECT_EQ(judge.askedAt(), start);
  struct Row {
    std::int64_t after_us;
    int lost_packets;        // of 1,200 bytes
    int lost_since_packets;  // of them, sent since the key frame was asked for
    std::int64_t estimate_bps;
    bool again;
  };
  // 15 % of 3 Mbit/s is 450 kbit a second: 47 packets of 1,200 bytes.
  const Row rows[] = {
      {100'000, 60, 0, 3'000'000, false},   // sent before it
      {200'000, 40, 20, 3'000'000, false},  // the encoder takes no other key frame yet
      {350'000, 10, 1, 3'000'000, true},    // 21 since, over 350 ms' share (16): another
      {700'000, 20, 0, 1'600'000, false},   // sent before that one
      {1'200'000, 3, 3, 1'600'000, false},  // a link's own light loss is repaired
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judge.lost(row.lost_packets * 1'200, row.estimate_bps, start + row.after_us, row.lost_since_packets * 1'200),
              row.again)
        << row.after_us;
  }
}

// A link's bottleneck: a token bucket passing `rate_bps`, with a queue of `queue_bytes` in front.
class TokenBucketLink {
 public:
  TokenBucketLink(std::int64_t rate_bps, std::int64_t queue_bytes) : rate_bps_(rate_bps), limit_(queue_bytes) {}
  void fill() { queued_ = static_cast<double>(limit_); }
  // A packet of `bytes` arrives at `at_us`; false when the full queue drops it.
  bool offer(std::int64_t bytes, std::int64_t at_us) {
    queued_ = std::max(0.0, queued_ - static_cast<double>(rate_bps_) / 8 * static_cast<double>(at_us - last_us_) / 1e6);
    last_us_ = at_us;
    if (queued_ + static_cast<double>(bytes) > static_cast<double>(limit_)) return false;
    queued_ += static_cast<double>(bytes);
    return true;
  }

 private:
  std::int64_t rate_bps_;
  std::int64_t limit_;
  double queued_ = 0;
  std::int64_t last_us_ = 0;
};

// The packets of a `bytes` key frame leaving at `pacing_bps` into `link`: how many it drops.
int keyFrameDrops(TokenBucketLink& link, std::int64_t bytes, std::int64_t pacing_bps) {
  constexpr std::int64_t kPacket = 1'200;
  int dropped = 0;
  std::int64_t at_us = 5'000;  // encoding it
  for (std::int64_t sent = 0; sent < bytes; sent += kPacket) {
    dropped += link.offer(kPacket, at_us) ? 0 : 1;
    at_us += kPacket * 8 * 1'000'000 / pacing_bps;
  }
  return dropped;
}

// A link that narrowed from 10 to 2 Mbit/s: its queue (100 ms) stands full of what overflowed it
// when the key frame that replaces the lost packets goes, with the estimate cut under the link.
// Paced at the estimate, the key frame gets through whole, however large; faster, as frames
// otherwise go (their trains show a wider path), it would overflow that queue and be lost in turn.
TEST(PacingRateTest, AKeyFrameReplacingRepairsGetsThroughTheQueueTheStepLeftFull) {
  constexpr std::int64_t kLink = 2'000'000;
  constexpr std::int64_t kEstimate = 1'600'000;
  constexpr std::int64_t kTarget = 1'400'000;  // the estimate less the repairs going out
  for (const std::int64_t key_frame : {20'000, 60'000, 200'000}) {
    TokenBucketLink link(kLink, kLink / 8 / 10);
    link.fill();
    EXPECT_EQ(keyFrameDrops(link, key_frame, pacingRate(kEstimate, kTarget, true)), 0) << key_frame;
  }
  EXPECT_GT(pacingRate(kEstimate, kTarget, false), kEstimate);
}

// A mostly still screen sends 800 kbit/s of a 7.4 Mbit/s estimate. Its key frame, and the
// pictures that refine it, start at one and a half times that and double with each kDoublingUs
// with no queue on the path, back to the target: a link that narrowed under the light stream
// fills its queue slowly enough to be seen.
TEST(KeyFrameBurstTest, AKeyFrameStartsNearWhatThePathDeliveredAndDoublesBackToTheTarget) {
  constexpr std::int64_t kTarget = 7'400'000;
  constexpr std::int64_t kDoubling = KeyFrameBurst::kDoublingUs;
  constexpr std::int64_t kSecond = 1'000'000;
  KeyFrameBurst burst;
  EXPECT_EQ(burst.limit(kTarget, 0, std::nullopt), kTarget);  // no key frame asked for
  burst.keyFrameAsked(0, 800'000);
  const std::pair<std::int64_t, std::int64_t> rows[] = {
      {0, 1'210'000}, {kDoubling, 2'420'000}, {2 * kDoubling, 4'840'000}, {3 * kDoubling, kTarget}};
  for (const auto& [at, expected] : rows) EXPECT_EQ(burst.limit(kTarget, at, 0), expected) << at;
  // Over once the target is reached: a higher target later is not held back.
  EXPECT_EQ(burst.limit(20'000'000, 3 * kDoubling + 1, 0), 20'000'000);

  // A queue standing on the path holds it where it is.
  burst.keyFrameAsked(30 * kSecond, 800'000);
  EXPECT_EQ(burst.limit(kTarget, 30 * kSecond + kDoubling, KeyFrameBurst::kQueueUs), 1'210'000);
  EXPECT_EQ(burst.limit(kTarget, 30 * kSecond + 2 * kDoubling, KeyFrameBurst::kQueueUs - 1), 2'420'000);

  // A stream that uses its estimate, or one of which nothing is known of late: the target.
  burst.keyFrameAsked(40 * kSecond, 6'000'000);
  EXPECT_EQ(burst.limit(kTarget, 40 * kSecond, 0), kTarget);
  burst.keyFrameAsked(50 * kSecond, std::nullopt);
  EXPECT_EQ(burst.limit(kTarget, 50 * kSecond, 0), kTarget);
}

TEST(KeyFrameBurstTest, APeriodicKeyFrameIsDueTenSecondsAfterTheLastOne) {
  constexpr std::int64_t kSecond = 1'000'000;
  KeyFrameBurst burst;
  EXPECT_FALSE(burst.periodicDue(100 * kSecond));  // none made yet: the first is the encoder's
  burst.keyFrameEncoded(0);
  EXPECT_FALSE(burst.periodicDue(10 * kSecond - 1));
  EXPECT_TRUE(burst.periodicDue(10 * kSecond));
  burst.keyFrameAsked(10 * kSecond, std::nullopt);
  EXPECT_FALSE(burst.periodicDue(11 * kSecond));  // on its way
  EXPECT_TRUE(burst.periodicDue(20 * kSecond));   // never made: asked for again
  // One the receiver asked for counts as well.
  burst.keyFrameEncoded(15 * kSecond);
  EXPECT_FALSE(burst.periodicDue(20 * kSecond));
  EXPECT_TRUE(burst.periodicDue(25 * kSecond));
}

TEST(AffordableFrameRateTest, ALowRateCostsFramesNotSize) {
  struct Row {
    std::int64_t bps;
    int width, height, fps;
    int expected;
  };
  const Row rows[] = {
      {25'000'000, 1920, 1080, 60, 60},  // plenty
      {5'000'000, 1920, 1080, 60, 60},   // 0.04 bit a pixel at 60 fps: just enough
      {4'000'000, 1920, 1080, 60, 45},   // 48 affordable, in steps of 5
      {2'000'000, 1920, 1080, 60, 20},
      {500'000, 1920, 1080, 60, 5},      // never under 5
      {500'000, 320, 180, 60, 60},       // a small picture keeps its rate
      {2'000'000, 1920, 1080, 15, 15},   // never above the profile's
      {0, 1920, 1080, 60, 5},
      {2'000'000, 0, 0, 60, 60},         // size not known yet
  };
  for (const auto& row : rows) {
    EXPECT_EQ(affordableFrameRate(row.bps, row.width, row.height, row.fps), row.expected) << row.bps << " " << row.width;
  }
}

// A stream that sends less than it may because its content is light (a mostly still screen, a
// moving box: a few kilobytes a picture) keeps every picture; content whose pictures at the
// profile's rate do not fit the rate costs frames, never more than the least bits a pixel would.
TEST(AffordableFrameRateTest, ContentThatFitsTheRateKeepsItsFrames) {
  struct Row {
    std::int64_t bps;
    std::int64_t frame_bits;  // what the encoder made of a picture of late
    int expected;
  };
  const Row rows[] = {
      {2'000'000, 10'000, 60},   // a box at 0.6 Mbit/s behind 2 Mbit/s
      {2'800'000, 10'000, 60},   // after an early cut
      {900'000, 10'000, 60},     // one and a half times what such a stream sends
      {500'000, 10'000, 40},     // 50 fit the whole rate: 40 leave it room
      {4'000'000, 60'000, 50},   // 53 fit with room, in steps of 5
      {2'000'000, 100'000, 20},  // pictures at their budget: the least bits a pixel decide
      {2'000'000, 400'000, 20},  // and never fewer frames than those give
  };
  for (const auto& row : rows) {
    EXPECT_EQ(affordableFrameRate(row.bps, 1920, 1080, 60, row.frame_bits), row.expected)
        << row.bps << " " << row.frame_bits;
  }
  EXPECT_EQ(affordableFrameRate(2'000'000, 1920, 1080, 30, 10'000), 30);  // never above the profile's

  // The encoder's late pictures: key frames aside, the mean of the last few dozen.
  EncodedFrameSizes sizes;
  EXPECT_EQ(sizes.meanBits(), std::nullopt);
  for (int i = 0; i < 4; ++i) sizes.add(10'000, false);
  EXPECT_EQ(sizes.meanBits(), std::nullopt);  // too few yet
  sizes.add(400'000, true);
  sizes.add(10'000, false);
  EXPECT_EQ(sizes.meanBits(), 10'000);
  for (std::size_t i = 0; i < EncodedFrameSizes::kFrames; ++i) sizes.add(20'000, false);
  EXPECT_EQ(sizes.meanBits(), 20'000);
}

}  // namespace
}  // namespace kv::peer
