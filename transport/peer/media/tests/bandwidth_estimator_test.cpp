#include "transport/peer/media/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace kv::peer {
namespace {

constexpr std::int64_t kMinBps = 500'000;

// A sender that sends what the estimate allows, as video does (a burst of packets a frame at
// 60 frames per second, paced at 2.5 times the estimate; or, keeping the resolution, fewer
// frames when the rate is low), over a bottleneck link with a first-in first-out queue (and
// optionally a token bucket that lets a burst through at once) and a base delay; the receiver
// reports every packet of a frame once its last packet arrived, and the report takes the base
// delay back. Times in microseconds.
class LinkTrace {
 public:
  LinkTrace(std::int64_t start_bps, std::int64_t max_bps)
      : estimator_([this] { return now_us_; }) {
    estimator_.setBounds(kMinBps, start_bps, max_bps);
  }

  BandwidthEstimator& estimator() { return estimator_; }
  std::int64_t now() const { return now_us_; }

  // The link's rate; 0 passes everything at once.
  void setLink(std::int64_t bps) { link_bps_ = bps; }
  // Queued longer than this: dropped (a token bucket's latency limit).
  void setQueueLimitUs(std::int64_t us) { queue_limit_us_ = us; }
  void setRandomLoss(double fraction) { random_loss_ = fraction; }
  void setFeedback(bool on) { feedback_ = on; }
  // Bytes the link's token bucket lets through at once after a pause.
  void setBucketBytes(std::int64_t bytes) { bucket_bytes_ = bytes; }
  // A busy receiver: each packet's arrival is read up to this much late (never before the one
  // before it).
  void setArrivalJitterUs(std::int64_t us) { jitter_us_ = us; }
  // A busy receiver that stops reading for `length_us` every `period_us`: what arrives meanwhile
  // is read when it resumes, all at once.
  void setReceiverStalls(std::int64_t period_us, std::int64_t length_us) {
    stall_period_us_ = period_us;
    stall_length_us_ = length_us;
  }
  // A busy receiver that falls behind steadily, reading each packet later than the one before
  // by up to `lag_us` over `period_us`, then catches up with its backlog at once.
  void setReceiverFallsBehind(std::int64_t period_us, std::int64_t lag_us) {
    lag_period_us_ = period_us;
    lag_us_ = lag_us;
  }
  // Keeping the resolution of 1080p: fewer frames when the rate cannot give each enough bits.
  void setKeepResolution(bool on) { keep_resolution_ = on; }

  std::int64_t packetsSent() const { return packets_sent_; }
  std::int64_t packetsLost() const { return packets_lost_; }

  // Runs for a while; returns the sent rate per 100 ms step.
  std::vector<std::int64_t> run(std::int64_t duration_us) {
    std::vector<std::int64_t> sent_rates;
    const std::int64_t end = now_us_ + duration_us;
    std::int64_t step_bytes = 0;
    std::int64_t step_start = now_us_;
    while (now_us_ < end) {
      const std::int64_t rate = estimator_.estimate();
      // (1920 × 1080 × 0.04 bits a picture at the least)
      const std::int64_t fps =
          keep_resolution_ ? std::clamp<std::int64_t>(rate / 82'944 / 5 * 5, 5, 60) : std::int64_t{60};
      const std::int64_t frame_us = 1'000'000 / fps;
      const std::int64_t frame_bytes = rate / 8 / fps;
      const std::int64_t packets = std::max<std::int64_t>(1, (frame_bytes + 1199) / 1200);
      const std::int64_t pace_us_per_byte_x1000 = 8'000'000'000 / (rate * 5 / 2);
      std::vector<PacketFeedback> frame;
      std::int64_t send = now_us_;
      for (std::int64_t i = 0; i < packets; ++i) {
        const std::int64_t bytes = frame_bytes / packets;
        estimator_.packetSent();
        PacketFeedback packet{send, std::nullopt, bytes};
        // Through the bottleneck: it waits for the packets ahead, then for the bucket's tokens.
        const std::int64_t start = std::max(send, link_free_us_);
        std::int64_t leaves = start;
        double tokens = 0;
        if (link_bps_ > 0) {
          tokens = std::min<double>(static_cast<double>(bucket_bytes_),
                                    tokens_ + static_cast<double>((start - link_free_us_) * link_bps_) / 8e6);
          if (tokens < static_cast<double>(bytes)) {
            const double missing = static_cast<double>(bytes) - tokens;
            leaves += static_cast<std::int64_t>(missing * 8e6 / static_cast<double>(link_bps_));
            tokens = 0;
          } else {
            tokens -= static_cast<double>(bytes);
          }
        }
        const bool overflow = queue_limit_us_ > 0 && start - send > queue_limit_us_;
        ++packets_sent_;
        if (!overflow && !lose()) {
          link_free_us_ = leaves;
          tokens_ = tokens;
          std::int64_t arrival = leaves + kBaseDelayUs;
          // A busy receiver reads it late, never before the packet before it.
          std::int64_t late = jitter_us_ > 0 ? std::uniform_int_distribution<std::int64_t>(0, jitter_us_)(random_) : 0;
          if (stall_period_us_ > 0 && arrival % stall_period_us_ < stall_length_us_) {
            late += stall_length_us_ - arrival % stall_period_us_;
          }
          if (lag_period_us_ > 0) late += lag_us_ * (arrival % lag_period_us_) / lag_period_us_;
          arrival = std::max(arrival + late, last_read_us_);
          last_read_us_ = arrival;
          packet.arrival_us = arrival + kReceiverClockOffsetUs;
        } else {
          ++packets_lost_;
        }
        frame.push_back(packet);
        step_bytes += bytes;
        send += bytes * pace_us_per_byte_x1000 / 1000;
      }
      std::int64_t last_arrival = now_us_;
      for (const auto& packet : frame) {
        if (packet.arrival_us) last_arrival = std::max(last_arrival, *packet.arrival_us - kReceiverClockOffsetUs);
      }
      if (feedback_) reports_.push_back({last_arrival + kBaseDelayUs, std::move(frame)});
      // Advance to the next frame, delivering the reports due meanwhile.
      const std::int64_t next = now_us_ + frame_us;
      while (!reports_.empty() && reports_.front().due_us <= next) {
        now_us_ = std::max(now_us_, reports_.front().due_us);
        estimator_.onTransportFeedback(reports_.front().packets);
        reports_.pop_front();
      }
      now_us_ = next;
      if (now_us_ - step_start >= 100'000) {
        sent_rates.push_back(step_bytes * 8 * 1'000'000 / (now_us_ - step_start));
        step_bytes = 0;
        step_start = now_us_;
      }
    }
    return sent_rates;
  }

 private:
  struct Report {
    std::int64_t due_us;
    std::vector<PacketFeedback> packets;
  };
  static constexpr std::int64_t kBaseDelayUs = 20'000;
  static constexpr std::int64_t kReceiverClockOffsetUs = 123'456'789;

  bool lose() { return random_loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < random_loss_; }

  std::int64_t now_us_ = 1'000'000;
  BandwidthEstimator estimator_;
  std::int64_t link_bps_ = 0;
  std::int64_t link_free_us_ = 0;
  std::int64_t queue_limit_us_ = 0;
  double random_loss_ = 0;
  bool feedback_ = true;
  std::int64_t bucket_bytes_ = 0;
  double tokens_ = 0;
  std::int64_t jitter_us_ = 0;
  std::int64_t last_read_us_ = 0;
  std::int64_t stall_period_us_ = 0;
  std::int64_t stall_length_us_ = 0;
  std::int64_t lag_period_us_ = 0;
  std::int64_t lag_us_ = 0;
  bool keep_resolution_ = false;
  std::int64_t packets_sent_ = 0;
  std::int64_t packets_lost_ = 0;
  std::mt19937 random_{7};
  std::deque<Report> reports_;
};

// The sent rate over each second from step `from` on (steps of 100 ms).
std::vector<std::int64_t> secondsFrom(const std::vector<std::int64_t>& rates, std::size_t from) {
  std::vector<std::int64_t> seconds;
  for (std::size_t i = from; i + 10 <= rates.size(); i += 10) {
    std::int64_t sum = 0;
    for (std::size_t j = i; j < i + 10; ++j) sum += rates[j];
    seconds.push_back(sum / 10);
  }
  return seconds;
}
std::int64_t maxOf(const std::vector<std::int64_t>& rates, std::size_t from) {
  const auto seconds = secondsFrom(rates, from);
  return *std::max_element(seconds.begin(), seconds.end());
}
std::int64_t minOf(const std::vector<std::int64_t>& rates, std::size_t from) {
  const auto seconds = secondsFrom(rates, from);
  return *std::min_element(seconds.begin(), seconds.end());
}

TEST(BandwidthEstimatorTest, StartsAtTheStartValueWithinTheBounds) {
  std::int64_t now = 0;
  BandwidthEstimator estimator([&now] { return now; });
  EXPECT_EQ(estimator.estimate(), 0);  // no bounds yet
  estimator.setBounds(kMinBps, 25'000'000, 50'000'000);
  EXPECT_EQ(estimator.estimate(), 25'000'000);

  BandwidthEstimator clamped([&now] { return now; });
  clamped.setBounds(kMinBps, 30'000'000, 12'000'000);
  EXPECT_EQ(clamped.estimate(), 12'000'000);

  BandwidthEstimator invalid([&now] { return now; });
  invalid.setBounds(0, 1'000'000, 2'000'000);
  invalid.setBounds(3'000'000, 1'000'000, 2'000'000);
  EXPECT_FALSE(invalid.hasBounds());
}

TEST(BandwidthEstimatorTest, AQueueBuildingAtTheBottleneckIsOverUseAndTheRateFallsUnderTheLink) {
  LinkTrace trace(25'000'000, 25'000'000);
  trace.setLink(5'000'000);
  trace.setQueueLimitUs(100'000);
  const auto rates = trace.run(30'000'000);
  // Under the link within five seconds (finding the link means crossing it a little now and
  // then), and it stays there while using most of it.
  EXPECT_LE(maxOf(rates, 50), 5'100'000);
  EXPECT_GE(minOf(rates, 50), 1'500'000);
  EXPECT_GE(trace.estimator().estimate(), 3'500'000);
  EXPECT_LE(trace.estimator().estimate(), 5'000'000);
}

TEST(BandwidthEstimatorTest, FollowsTheLinkDownAndBackUp) {
  LinkTrace trace(10'000'000, 25'000'000);
  trace.setQueueLimitUs(100'000);
  trace.setLink(10'000'000);
  trace.run(15'000'000);
  const std::int64_t before = trace.estimator().estimate();
  EXPECT_GE(before, 5'000'000);
  EXPECT_LE(before, 10'000'000);

  trace.setLink(2'000'000);
  const auto narrow = trace.run(20'000'000);
  EXPECT_LE(maxOf(narrow, 50), 2'050'000);  // under the link within five seconds
  EXPECT_GE(minOf(narrow, 100), 1'000'000);  // and not starved there

  trace.setLink(10'000'000);
  trace.run(60'000'000);
  EXPECT_GE(trace.estimator().estimate(), 5'000'000);
}

TEST(BandwidthEstimatorTest, AnUncongestedPathLetsTheRateGrowToTheMaximum) {
  LinkTrace trace(2'000'000, 20'000'000);
  trace.run(60'000'000);
  EXPECT_EQ(trace.estimator().estimate(), 20'000'000);
  EXPECT_NE(trace.estimator().usage(), BandwidthEstimator::Usage::over);
}

TEST(BandwidthEstimatorTest, ALossBurstLowersTheRateAndLightLossLetsItGrowAgain) {
  LinkTrace trace(8'000'000, 8'000'000);
  trace.run(3'000'000);
  EXPECT_EQ(trace.estimator().estimate(), 8'000'000);
  trace.setRandomLoss(0.3);
  trace.run(2'000'000);
  const std::int64_t during = trace.estimator().estimate();
  EXPECT_LT(during, 5'000'000);
  EXPECT_GT(during, 1'000'000);
  EXPECT_LT(trace.estimator().lossBasedBps(), trace.estimator().delayBasedBps());

  // Loss between the two limits holds the rate.
  trace.setRandomLoss(0.05);
  trace.run(500'000);
  const std::int64_t held = trace.estimator().estimate();
  trace.run(3'000'000);
  // (a window of a few dozen packets sees a little more or less now and then)
  EXPECT_NEAR(static_cast<double>(trace.estimator().estimate()), static_cast<double>(held), 0.1 * held);

  trace.setRandomLoss(0);
  trace.run(20'000'000);
  EXPECT_GE(trace.estimator().estimate(), held * 2);
}

TEST(BandwidthEstimatorTest, ANewBoundsCallTakesEffectAtOnce) {
  LinkTrace trace(25'000'000, 50'000'000);
  trace.run(1'000'000);
  trace.estimator().setBounds(kMinBps, 20'000'000, 20'000'000);  // the route left the local network
  EXPECT_LE(trace.estimator().estimate(), 20'000'000);
  trace.estimator().setBounds(kMinBps, 1'000'000, 1'000'000);
  EXPECT_EQ(trace.estimator().estimate(), 1'000'000);
  // The same maximum with another start (a viewer's lower frame rate) keeps what was learned.
  trace.estimator().setBounds(kMinBps, 500'000, 1'000'000);
  EXPECT_EQ(trace.estimator().estimate(), 1'000'000);
  trace.estimator().setBounds(kMinBps, 1'000'000, 2'000'000);  // wider, starting no higher
  EXPECT_EQ(trace.estimator().estimate(), 1'000'000);
  // A wider range (the route came back to the local network) starts over at its start.
  trace.estimator().setBounds(kMinBps, 25'000'000, 50'000'000);
  EXPECT_EQ(trace.estimator().estimate(), 25'000'000);
}

TEST(BandwidthEstimatorTest, NeverGoesUnderTheMinimum) {
  LinkTrace trace(5'000'000, 25'000'000);
  trace.setLink(200'000);
  trace.setQueueLimitUs(100'000);
  trace.run(20'000'000);
  EXPECT_EQ(trace.estimator().estimate(), kMinBps);
}

TEST(BandwidthEstimatorTest, FeedbackThatStopsHalvesTheRateEachSecond) {
  LinkTrace trace(10'000'000, 10'000'000);
  trace.run(2'000'000);
  ASSERT_EQ(trace.estimator().estimate(), 10'000'000);
  trace.setFeedback(false);
  trace.run(1'500'000);
  EXPECT_EQ(trace.estimator().estimate(), 5'000'000);
  trace.run(1'000'000);
  EXPECT_EQ(trace.estimator().estimate(), 2'500'000);

  // Nothing sent, nothing expected: a still screen keeps its rate.
  std::int64_t now = 0;
  BandwidthEstimator still([&now] { return now; });
  still.setBounds(kMinBps, 10'000'000, 10'000'000);
  still.packetSent();
  still.onTransportFeedback({{0, 20'000, 1200}});
  now = 10'000'000;
  EXPECT_EQ(still.estimate(), 10'000'000);
}

// What got through of late: the most in any half second of the last two, once half a second has
// passed since the first packet.
TEST(BandwidthEstimatorTest, DeliveredIsTheMostReceivedInAHalfSecondOfTheLastTwoSeconds) {
  std::int64_t now = 1'000'000;
  BandwidthEstimator estimator([&now] { return now; });
  estimator.setBounds(kMinBps, 10'000'000, 10'000'000);
  // 1,250-byte packets at `bps` for `us`, reported every 50 ms with no delay.
  const auto receive = [&](std::int64_t bps, std::int64_t us) {
    const std::int64_t gap = std::int64_t{1250 * 8} * 1'000'000 / bps;
    std::vector<PacketFeedback> report;
    for (const std::int64_t end = now + us; now < end; now += gap) {
      report.push_back({now, now, 1250});
      if (report.back().send_us - report.front().send_us >= 50'000) {
        estimator.onTransportFeedback(report);
        report.clear();
      }
    }
  };
  receive(1'000'000, 400'000);
  EXPECT_FALSE(estimator.deliveredBps().has_value());  // less than half a second
  receive(1'000'000, 1'000'000);
  EXPECT_NEAR(static_cast<double>(estimator.deliveredBps().value_or(0)), 1e6, 0.05e6);
  receive(3'000'000, 500'000);  // a key frame's burst
  receive(1'000'000, 1'000'000);
  EXPECT_NEAR(static_cast<double>(estimator.deliveredBps().value_or(0)), 3e6, 0.3e6);  // (by reports of 50 ms)
  receive(1'000'000, 1'600'000);  // two seconds on
  EXPECT_NEAR(static_cast<double>(estimator.deliveredBps().value_or(0)), 1e6, 0.05e6);
}

TEST(BandwidthEstimatorTest, ReceiverReportsStandInWithoutTransportFeedback) {
  std::int64_t now = 0;
  BandwidthEstimator estimator([&now] { return now; });
  estimator.setBounds(kMinBps, 10'000'000, 20'000'000);
  struct Row {
    double fraction_lost;
    std::int64_t expected;
  };
  const Row rows[] = {
      {0.30, 8'500'000},   // heavy: down by half the loss
      {0.05, 8'500'000},   // moderate: held
      {0.00, 8'925'000},   // light: up 5 %
      {1.00, 4'462'500},   // all lost
  };
  for (const auto& row : rows) {
    now += 1'000'000;
    estimator.onReceiverReport(row.fraction_lost, 50'000);
    EXPECT_EQ(estimator.estimate(), row.expected) << row.fraction_lost;
  }

  // Once transport-wide feedback arrives, its loss counts and the reports' does not.
  estimator.onTransportFeedback({{0, 20'000, 1200}});
  const std::int64_t before = estimator.estimate();
  now += 1'000'000;
  estimator.onReceiverReport(0.5, std::nullopt);
  EXPECT_EQ(estimator.estimate(), before);
}

}  // namespace
}  // namespace kv::peer
namespace kv::peer {
namespace {

// Runs until the estimate is at most `bps`, in steps of 20 ms; how long that took.
std::int64_t untilAtMost(LinkTrace& trace, std::int64_t bps, std::int64_t limit_us) {
  const std::int64_t start = trace.now();
  while (trace.estimator().estimate() > bps && trace.now() - start < limit_us) trace.run(20'000);
  return trace.now() - start;
}
std::int64_t untilAtLeast(LinkTrace& trace, std::int64_t bps, std::int64_t limit_us) {
  const std::int64_t start = trace.now();
  while (trace.estimator().estimate() < bps && trace.now() - start < limit_us) trace.run(20'000);
  return trace.now() - start;
}

// The start value into a narrow link: the first frames' trains arrive at the link's rate, far
// under the estimate, and the rate falls under the link before the delay trend has formed.
TEST(BandwidthEstimatorTest, TheStartValueIntoANarrowLinkFallsUnderItWithinAFewFrames) {
  LinkTrace trace(25'000'000, 25'000'000);
  trace.setLink(5'000'000);
  trace.setQueueLimitUs(100'000);
  trace.setBucketBytes(4'000);  // 32 kbit
  trace.setKeepResolution(true);
  EXPECT_LE(untilAtMost(trace, 5'000'000, 5'000'000), 250'000);
  EXPECT_LE(trace.packetsLost(), 400);

  const auto rates = trace.run(60'000'000);
  EXPECT_LE(maxOf(rates, 0), 5'000'000);
  EXPECT_GE(minOf(rates, 10), 3'500'000);  // and it uses most of the link
  EXPECT_LT(static_cast<double>(trace.packetsLost()), 0.02 * static_cast<double>(trace.packetsSent()));
}

// A wider link is found within a few seconds and used, without loss.
TEST(BandwidthEstimatorTest, FindsTheRateOfAWiderLinkWithinAFewSeconds) {
  struct Row {
    const char* name;
    std::int64_t start_bps;
    std::int64_t narrow_bps;  // the link for 20 s before; 0: none
    std::int64_t jitter_us;   // a busy receiver reads packets up to this late, some in batches
  };
  const Row rows[] = {
      {"the start value into 10 Mbit/s", 25'000'000, 0, 0},
      {"a step from 2 to 10 Mbit/s", 10'000'000, 2'000'000, 0},
      {"a step from 5 to 10 Mbit/s", 10'000'000, 5'000'000, 0},
      {"a step from 2 to 10 Mbit/s, read by a busy receiver", 10'000'000, 2'000'000, 2'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LinkTrace trace(row.start_bps, 25'000'000);
    trace.setQueueLimitUs(100'000);
    trace.setBucketBytes(4'000);
    trace.setKeepResolution(true);
    trace.setArrivalJitterUs(row.jitter_us);
    if (row.narrow_bps > 0) {
      trace.setLink(row.narrow_bps);
      trace.run(20'000'000);
    }
    trace.setLink(10'000'000);
    EXPECT_LE(untilAtLeast(trace, 7'000'000, 30'000'000), 3'000'000);
    const auto rates = trace.run(20'000'000);
    EXPECT_GE(minOf(rates, 0), 7'000'000);
    EXPECT_LE(maxOf(rates, 0), 10'000'000);
    EXPECT_LT(static_cast<double>(trace.packetsLost()), 0.02 * static_cast<double>(trace.packetsSent()));
  }
}

// A receiver too busy to read its packets on time (late at random, stalled now and then, or
// falling behind for a while) on a path with no bottleneck: the delay varies and even rises for
// a time, but the trains go through at the pacer's rate; the rate is at the top within a few
// seconds and stays there.
TEST(BandwidthEstimatorTest, ABusyReceiverOnAnOpenPathIsNotCongestion) {
  struct Row {
    const char* name;
    std::int64_t jitter_us;
    std::int64_t period_us;
    std::int64_t stall_us;  // stops reading this long each period
    std::int64_t lag_us;    // falls behind by this much over each period
  };
  const Row rows[] = {
      {"late by up to 5 ms", 5'000, 0, 0, 0},
      {"late by up to 10 ms", 10'000, 0, 0, 0},
      {"late by up to 20 ms", 20'000, 0, 0, 0},
      {"stalls of 30 ms", 0, 300'000, 30'000, 0},
      {"stalls of 50 ms and late by up to 2 ms", 2'000, 170'000, 50'000, 0},
      {"falls behind by 40 ms over 400 ms, then catches up", 0, 400'000, 0, 40'000},
      {"falls behind by 60 ms over a second, then catches up", 1'000, 1'000'000, 0, 60'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LinkTrace trace(25'000'000, 50'000'000);
    trace.setArrivalJitterUs(row.jitter_us);
    trace.setReceiverStalls(row.period_us, row.stall_us);
    trace.setReceiverFallsBehind(row.period_us, row.lag_us);
    const auto rates = trace.run(30'000'000);
    // (from ten seconds on: the first seconds climb from the start value)
    EXPECT_GE(minOf(rates, 100), 40'000'000);
    EXPECT_GE(trace.estimator().estimate(), 40'000'000);
  }
}

// A receiver so busy that it also loses packets cannot take the rate: its rising delay counts.
TEST(BandwidthEstimatorTest, ABusyReceiverThatLosesPacketsIsCongestion) {
  LinkTrace trace(25'000'000, 50'000'000);
  trace.setReceiverFallsBehind(400'000, 40'000);
  trace.setRandomLoss(0.01);
  const auto rates = trace.run(30'000'000);
  EXPECT_LT(minOf(rates, 100), 45'000'000);  // cut now and then, where without loss it holds the top
}

}  // namespace
}  // namespace kv::peer
