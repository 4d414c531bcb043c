/*
 * Tests NetworkExchange, which sends this end's network report to the other end and keeps the
 * report that end sends back. Each test builds an ExchangeBench whose send callback records every
 * packet, or throws once when `refuse` is set. The tests then drive three calls: sendWith sends
 * the approval packet with an optional report, receive takes the other end's packets, and offer
 * sends a report on its own. Together the tests show that a report goes out at most once, and only
 * when there is an epoch, a report and an end that advertises network_feature. They also show that
 * a failed offer is tried again with the next report.
 */
#include "transport/peer/network_exchange.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/peer/tests/peer_test_support.h"
#include "transport/signalling/feature_names.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;

// One end's exchange with every packet it sends recorded; `refuse` makes the next send fail.
struct ExchangeBench {
  NetworkExchange exchange{[this](const SignalPacket& packet) {
    // std::exchange reads `refuse` and resets it to false in one step, so only one send fails and
    // every later send is recorded.
    if (std::exchange(refuse, false)) throw TransportError::unavailable();
    sent.push_back(packet);
  }};
  std::vector<SignalPacket> sent;
  bool refuse = false;
  platform::Uuid epoch = platform::Uuid::random();

  // Builds an acknowledged packet as the other end would send it. Listing network_feature in
  // `features` is what makes this end count as taking reports, which the second test checks
  // through peerTakesReports.
  static SignalPacket fromOtherEnd(bool takes_reports, std::optional<signalling::NetworkReport> report) {
    SignalPacket packet{.kind = SignalPacket::kind_acknowledged, .network = std::move(report)};
    if (takes_reports) packet.features = std::vector<std::string>{signalling::network_feature};
    return packet;
  }
};

TEST(NetworkExchangeTest, TheApprovalCarriesTheReportAndTheFeatureAndCountsAsSent) {
  // The same checks run with and without a report in the approval, because that choice decides
  // what later offers do.
  for (const bool with_report : {true, false}) {
    ExchangeBench b;
    const auto local = with_report ? std::optional(goodReport()) : std::nullopt;
    b.exchange.sendWith({.kind = SignalPacket::kind_authorized, .epoch = b.epoch}, local);
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].kind, SignalPacket::kind_authorized);
    EXPECT_EQ(b.sent[0].network, local);
    EXPECT_TRUE(signalling::hasFeature(b.sent[0].features, signalling::network_feature));
    // sentOwn turns true only when the approval actually carried a report. An approval sent with
    // nullopt leaves the report still owed.
    EXPECT_EQ(b.exchange.sentOwn(), with_report);

    // A report that comes later goes on its own, once, when the other end takes reports.
    b.exchange.receive(ExchangeBench::fromOtherEnd(true, std::nullopt));
    b.exchange.offer(goodReport(), b.epoch);
    b.exchange.offer(goodReport(), b.epoch);
    // With a report in the approval, nothing more goes out and the count stays 1. Without one, the
    // first offer sends a kind_network packet (count 2) and the second offer is dropped because
    // the report has already gone.
    EXPECT_EQ(b.sent.size(), with_report ? 1u : 2u);
    if (!with_report) {
      EXPECT_EQ(b.sent[1].kind, SignalPacket::kind_network);
      EXPECT_EQ(b.sent[1].epoch, b.epoch);
      EXPECT_EQ(b.sent[1].network, goodReport());
    }
  }
}

TEST(NetworkExchangeTest, NothingGoesOnItsOwnWithoutAnEpochAReportOrAnEndThatTakesIt) {
  ExchangeBench b;
  b.exchange.offer(goodReport(), b.epoch);  // the other end has not shown it takes reports
  // receive returns false here because the packet carries no report. The last test shows it
  // returning true when a report is present.
  EXPECT_FALSE(b.exchange.receive(ExchangeBench::fromOtherEnd(false, std::nullopt)));
  b.exchange.offer(goodReport(), b.epoch);
  EXPECT_FALSE(b.exchange.peerTakesReports());
  EXPECT_FALSE(b.exchange.receive(ExchangeBench::fromOtherEnd(true, std::nullopt)));
  EXPECT_TRUE(b.exchange.peerTakesReports());
  // Both offers are dropped even though the other end now takes reports: the first lacks an epoch
  // and the second lacks a report.
  b.exchange.offer(goodReport(), std::nullopt);
  b.exchange.offer(std::nullopt, b.epoch);
  EXPECT_TRUE(b.sent.empty());
  EXPECT_FALSE(b.exchange.sentOwn());
}

TEST(NetworkExchangeTest, AReportThatDidNotGoIsOfferedAgainWithTheNext) {
  ExchangeBench b;
  b.exchange.receive(ExchangeBench::fromOtherEnd(true, std::nullopt));
  b.refuse = true;
  // offer catches the bench's TransportError, so the test goes on. sentOwn stays false, which
  // leaves the next offer free to try.
  b.exchange.offer(goodReport(), b.epoch);  // logged, not thrown
  EXPECT_TRUE(b.sent.empty());
  EXPECT_FALSE(b.exchange.sentOwn());
  b.exchange.offer(blockedReport("Mac"), b.epoch);
  ASSERT_EQ(b.sent.size(), 1u);
  // The retry sends the newer report, not the one that failed.
  EXPECT_EQ(b.sent[0].network, blockedReport("Mac"));
  EXPECT_TRUE(b.exchange.sentOwn());
}

TEST(NetworkExchangeTest, TheOtherEndsReportIsKeptAndAFailedApprovalThrows) {
  ExchangeBench b;
  EXPECT_FALSE(b.exchange.remote());
  // The other end's report is kept even when that end does not list the feature. Each report
  // received replaces the one before.
  EXPECT_TRUE(b.exchange.receive(ExchangeBench::fromOtherEnd(false, blockedReport("iPhone"))));
  EXPECT_EQ(b.exchange.remote(), blockedReport("iPhone"));
  EXPECT_TRUE(b.exchange.receive(ExchangeBench::fromOtherEnd(false, goodReport("iPhone"))));
  EXPECT_EQ(b.exchange.remote(), goodReport("iPhone"));

  b.refuse = true;
  // Unlike offer, sendWith lets the transport error escape, and sentOwn stays false.
  EXPECT_EQ(transportErrorOf([&] { b.exchange.sendWith({.kind = SignalPacket::kind_authorized}, goodReport()); }),
            TransportError::Kind::unavailable);
  EXPECT_FALSE(b.exchange.sentOwn());
}

}  // namespace
}  // namespace kv::peer
