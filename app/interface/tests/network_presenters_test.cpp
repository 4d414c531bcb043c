#include "app/interface/network_presenters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/interface/network_panel.h"

namespace kv::ui {
namespace {

using signalling::NetworkReport;

const Rgba kRed{0.95, 0.42, 0.4, 1};

NetworkReport report(std::string interface, bool udp, bool ipv6, std::string mapping,
                     std::optional<std::string> device = std::nullopt) {
  return {std::move(interface), udp, ipv6, std::move(mapping), std::move(device)};
}

TEST(CheckedText, JustNowForAMinuteThenTheNumericRelativePhrase) {
  const Date now = Date::fromUnix(1'800'000'000);
  struct Case {
    double seconds_ago;
    std::string expected;
  };
  for (const Case& c : {Case{0, "Checked just now"}, Case{59, "Checked just now"}, Case{59.9, "Checked just now"},
                        Case{60, "Checked 1 minute ago"}, Case{5 * 60 + 10, "Checked 5 minutes ago"},
                        Case{86400, "Checked 1 day ago"}, Case{2 * 3600, "Checked 2 hours ago"}}) {
    EXPECT_EQ(checkedText(now.adding(-c.seconds_ago), now), c.expected) << c.seconds_ago;
  }
  EXPECT_EQ(checkedText(std::nullopt, now), "Not checked yet");
  EXPECT_EQ(checkButtonTitle(true), "Checking\u2026");
  EXPECT_EQ(checkButtonTitle(false), "Check Again");
}

TEST(NetworkSummary, VerdictDotAndFactColoursForEveryOutlook) {
  struct Case {
    NetworkReport report;
    std::string title;
    std::string detail;
    Rgba dot;
    std::vector<std::string> values;
    std::vector<Rgba> value_colours;  // Connection, UDP, IPv6, NAT
  };
  const Rgba P = palette::primary;
  const Case cases[] = {
      {report("offline", false, false, "unknown"), "No internet connection",
       "Connect to Wi\u2011Fi or mobile data, then check again.", palette::secondary,
       {"Offline", "Blocked", "Not available", "Not measured"}, {palette::secondary, P, P, P}},
      {report("wifi", false, false, "unknown"), "Direct connections won't work here",
       "This Wi\u2011Fi network blocks UDP, the kind of traffic Kestrelvane needs for a direct connection.", kRed,
       {"Wi\u2011Fi", "Blocked", "Not available", "Not measured"}, {P, kRed, P, P}},
      {report("cellular", true, true, "varies"), "Direct connections should work here",
       "This network has IPv6 and lets Kestrelvane connect straight to your other devices.", palette::green,
       {"Mobile data", "Allowed", "Available", "Strict"}, {P, P, P, P}},
      {report("wired", true, false, "varies"), "Direct connections may not work here",
       "This wired network uses strict NAT. It can connect directly to most home networks, but not to another strict "
       "network.",
       palette::orange, {"Wired", "Allowed", "Not available", "Strict"}, {P, P, P, palette::orange}},
      {report("other", true, false, "stable"), "Direct connections should work here",
       "This network lets Kestrelvane connect straight to your other devices.", palette::green,
       {"Other network", "Allowed", "Not available", "Standard"}, {P, P, P, P}},
  };
  for (const Case& c : cases) {
    const NetworkSummaryLook look = networkSummary(c.report, std::nullopt);
    EXPECT_EQ(look.title, c.title) << c.report.interface;
    EXPECT_EQ(look.detail, c.detail) << c.report.interface;
    EXPECT_EQ(look.dot, c.dot) << c.report.interface;
    EXPECT_EQ(look.connected_text, std::nullopt);
    ASSERT_EQ(look.facts.size(), 4u);
    const char* labels[] = {"Connection", "UDP", "IPv6", "NAT"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(look.facts[i].label, labels[i]);
      EXPECT_EQ(look.facts[i].value, c.values[i]) << c.report.interface << " " << i;
      EXPECT_EQ(look.facts[i].value_color, c.value_colours[i]) << c.report.interface << " " << i;
      EXPECT_EQ(look.facts[i].divider_before, i > 0);  // three dividers, none before the first
    }
  }
}

TEST(NetworkSummary, TheViewerIsNamedByItsReportOrIPhone) {
  const NetworkReport named = report("cellular", true, true, "stable", "Ana's iPad");
  const NetworkReport unnamed = report("wifi", false, false, "unknown");
  EXPECT_EQ(viewerDeviceName(named), "Ana's iPad");
  EXPECT_EQ(viewerDeviceName(unnamed), "iPhone");
  EXPECT_EQ(networkSummary(unnamed, viewerDeviceName(unnamed)).connected_text, "Connected iPhone");
  // Only a streaming viewer's report reaches the panel.
  EXPECT_EQ(panelViewerNetwork(true, named), named);
  EXPECT_EQ(panelViewerNetwork(false, named), std::nullopt);
  EXPECT_EQ(panelViewerNetwork(true, std::nullopt), std::nullopt);
}

TEST(NetworkDiagnosisLine, OnlyWhenBothReportsAreKnownAndSomethingStandsInTheWay) {
  const NetworkReport good = report("wifi", true, false, "stable");
  const NetworkReport offline = report("offline", false, false, "unknown");
  const NetworkReport blocked_viewer = report("cellular", false, false, "unknown");
  const NetworkReport strict_mac = report("wired", true, false, "varies");
  const NetworkReport strict_viewer = report("wifi", true, false, "varies", "Bea's iPhone");
  struct Case {
    std::optional<NetworkReport> mine, viewer;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {offline, std::nullopt, std::nullopt},  // no viewer: no line even when offline
      {std::nullopt, blocked_viewer, std::nullopt},
      {good, good, std::nullopt},
      {offline, good, "This Mac is offline."},
      {good, blocked_viewer,
       "The iPhone's mobile data network doesn't allow direct connections. Ask them to switch to Wi\u2011Fi."},
      {strict_mac, strict_viewer,
       "Both this Mac's wired network and the Bea's iPhone's Wi\u2011Fi network use strict NAT, so they can't reach "
       "each other directly. Moving either device to another network usually fixes it."},
  };
  for (const Case& c : cases) EXPECT_EQ(networkDiagnosisLine(c.mine, c.viewer), c.line);
}

TEST(HelpSheet, GuideCardsHaveAHairlineAfterEveryCaseButTheLast) {
  const auto fails = guideRows(signalling::DirectConnectionGuide::usually_fails());
  ASSERT_EQ(fails.size(), 5u);
  EXPECT_EQ(fails[0].title, "Office, school and hotel Wi\u2011Fi");
  EXPECT_EQ(fails[0].symbol, "building.2");
  for (std::size_t i = 0; i < fails.size(); ++i) EXPECT_EQ(fails[i].hairline_after, i + 1 < fails.size());
  const auto works = guideRows(signalling::DirectConnectionGuide::usually_works());
  ASSERT_EQ(works.size(), 3u);
  EXPECT_FALSE(works.back().hairline_after);
  EXPECT_TRUE(works.front().hairline_after);
  EXPECT_EQ(kHelpSheetWidth, 520);
  EXPECT_EQ(kHelpSheetHeight, 560);
}

TEST(HelpSheet, EveryGuideSymbolHasAnIcon) {
  std::ifstream table(KV_SYMBOL_TABLE);
  ASSERT_TRUE(table) << KV_SYMBOL_TABLE;
  std::set<std::string> mapped;
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string symbol;
    if (!line.empty() && line[0] != '#' && words >> symbol) mapped.insert(symbol);
  }
  for (const auto* cases : {&signalling::DirectConnectionGuide::usually_fails(), &signalling::DirectConnectionGuide::usually_works()}) {
    for (const auto& entry : *cases) EXPECT_TRUE(mapped.count(entry.symbol)) << entry.symbol;
  }
  for (const char* symbol : {"questionmark.circle", "apple.logo", "envelope"}) EXPECT_TRUE(mapped.count(symbol)) << symbol;
}

// --- The panel's checks ------------------------------------------------------------------------

class NetworkPanelTest : public ::testing::Test {
 protected:
  NetworkPanelTest() {
    panel_ = std::make_unique<NetworkPanel>(
        [this](double timeout, std::function<void(NetworkReport)> done) {
          timeouts_.push_back(timeout);
          pending_.push_back(std::move(done));
        },
        [this] { return now_; });
    panel_->on_report = [this](const NetworkReport& r) { shared_.push_back(r); };
  }
  void answer(std::size_t index, const NetworkReport& r) { pending_.at(index)(r); }

  Date now_ = Date::fromUnix(1'800'000'000);
  std::vector<double> timeouts_;
  std::vector<std::function<void(NetworkReport)>> pending_;
  std::vector<NetworkReport> shared_;
  std::unique_ptr<NetworkPanel> panel_;
};

TEST_F(NetworkPanelTest, ShowingRunsOneCheckWhoseReportIsShownAndShared) {
  panel_->appear();
  ASSERT_EQ(pending_.size(), 1u);
  EXPECT_EQ(timeouts_[0], 2.0);
  EXPECT_TRUE(panel_->is_checking());
  // A request while it runs is dropped, not queued.
  panel_->checkAgain();
  panel_->checkAgain();
  EXPECT_EQ(pending_.size(), 1u);
  const NetworkReport good = report("wired", true, false, "stable", "Mac");
  answer(0, good);
  EXPECT_FALSE(panel_->is_checking());
  EXPECT_EQ(panel_->report(), good);
  EXPECT_EQ(panel_->checked_at(), now_);
  ASSERT_EQ(shared_.size(), 1u);
  panel_->checkAgain();
  EXPECT_EQ(pending_.size(), 2u);
}

TEST_F(NetworkPanelTest, ACheckCancelledWithItsShowingIsNeitherShownNorShared) {
  panel_->appear();
  panel_->disappear();
  // Cut short, the probes found nothing: this must not pass for this machine's network.
  answer(0, report("offline", false, false, "unknown"));
  EXPECT_TRUE(shared_.empty());
  EXPECT_EQ(panel_->report(), std::nullopt);
  // The next showing starts afresh with a check of its own.
  panel_->appear();
  EXPECT_TRUE(panel_->is_checking());
  ASSERT_EQ(pending_.size(), 2u);
  answer(1, report("wifi", true, true, "stable"));
  EXPECT_EQ(shared_.size(), 1u);
  EXPECT_FALSE(panel_->is_checking());
}

TEST_F(NetworkPanelTest, CheckAgainRunsToItsEndAfterThePanelLeft) {
  panel_->appear();
  answer(0, report("wifi", true, true, "stable"));
  panel_->checkAgain();
  panel_->disappear();
  panel_->appear();  // a new showing: empty state and its own check
  EXPECT_EQ(panel_->report(), std::nullopt);
  ASSERT_EQ(pending_.size(), 3u);
  const NetworkReport later = report("cellular", true, false, "varies");
  answer(1, later);  // the user's check still reaches the account's devices
  ASSERT_EQ(shared_.size(), 2u);
  EXPECT_EQ(shared_.back(), later);
  EXPECT_EQ(panel_->report(), std::nullopt);  // but not the new showing's state
  EXPECT_TRUE(panel_->is_checking());
  answer(2, later);
  EXPECT_EQ(panel_->report(), later);
}

TEST_F(NetworkPanelTest, AnAnswerAfterThePanelIsGoneDoesNothing) {
  panel_->appear();
  panel_.reset();
  answer(0, report("wifi", true, true, "stable"));
  EXPECT_TRUE(shared_.empty());
}

}  // namespace
}  // namespace kv::ui
