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
// 60 frames per second, paced at 2.5 times the estimate), over a bottleneck link with a
// first-in first-out queue and a base delay; the receiver reports every packet of a frame once
// its last packet arrived, and the report takes the base delay back. Times in microseconds.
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

  // Runs for a while; returns the sent rate per 100 ms step.
  std::vector<std::int64_t> run(std::int64_t duration_us) {
    std::vector<std::int64_t> sent_rates;
    const std::int64_t end = now_us_ + duration_us;
    constexpr std::int64_t kFrameUs = 1'000'000 / 60;
    std::int64_t step_bytes = 0;
    std::int64_t step_start = now_us_;
    while (now_us_ < end) {
      const std::int64_t rate = estimator_.estimate();
      const std::int64_t frame_bytes = rate / 8 / 60;
      const std::int64_t packets = std::max<std::int64_t>(1, (frame_bytes + 1199) / 1200);
      const std::int64_t pace_us_per_byte_x1000 = 8'000'000'000 / (rate * 5 / 2);
      std::vector<PacketFeedback> frame;
      std::int64_t send = now_us_;
      for (std::int64_t i = 0; i < packets; ++i) {
        const std::int64_t bytes = frame_bytes / packets;
        estimator_.packetSent();
        PacketFeedback packet{send, std::nullopt, bytes};
        // Through the bottleneck.
        const std::int64_t start = std::max(send, link_free_us_);
        const std::int64_t serialise = link_bps_ > 0 ? bytes * 8 * 1'000'000 / link_bps_ : 0;
        const bool overflow = queue_limit_us_ > 0 && start - send > queue_limit_us_;
        if (!overflow && !lose()) {
          link_free_us_ = start + serialise;
          packet.arrival_us = link_free_us_ + kBaseDelayUs + kReceiverClockOffsetUs;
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
      const std::int64_t next = now_us_ + kFrameUs;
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
