#include <gtest/gtest.h>

#include "transport/signalling/tests/print_support.h"

#include "platform/manual_run_loop.h"
#include "transport/signalling/fake_presence.h"
#include "transport/signalling/local_mac_browser.h"
#include "transport/signalling/local_presence_advertiser.h"

namespace kv::signalling {
namespace {

using kv::signalling::PrintTo;  // rows print as their names

class LocalPresenceAdvertiserTest : public testing::Test {
 protected:
  FakePresence::Listener* only() {
    EXPECT_EQ(presence_.listeners().size(), 1u);
    return presence_.listeners().empty() ? nullptr : presence_.listeners().front();
  }

  FakePresence presence_;
  platform::ManualRunLoop loop_;
  LocalPresenceAdvertiser advertiser_{presence_, loop_};
};

TEST_F(LocalPresenceAdvertiserTest, AnnouncesTheDeviceIdUnderTheServiceType) {
  advertiser_.start("0123456789abcdef", "Studio Mac");
  ASSERT_NE(only(), nullptr);
  EXPECT_TRUE(only()->started());
  EXPECT_EQ(only()->announcement(),
            (ServiceAnnouncement{"Studio Mac", "_kestrelvane._tcp", {{"d", "0123456789abcdef"}}}));
  EXPECT_TRUE(advertiser_.isAdvertising());
}

TEST_F(LocalPresenceAdvertiserTest, StartingAgainWithTheSameIdKeepsTheListenerAndItsName) {
  advertiser_.start("id-1", "First");
  advertiser_.start("id-1", "First");
  advertiser_.start("id-1", "Renamed");
  EXPECT_EQ(presence_.listens(), 1);
  EXPECT_EQ(only()->announcement().name, "First");
}

TEST_F(LocalPresenceAdvertiserTest, AnotherIdReplacesTheListenerWithTheNewName) {
  advertiser_.start("id-1", "First");
  advertiser_.start("id-2", "Second");
  EXPECT_EQ(presence_.listens(), 2);
  EXPECT_EQ(only()->announcement(), (ServiceAnnouncement{"Second", "_kestrelvane._tcp", {{"d", "id-2"}}}));
}

struct NameRow {
  const char* name;
  std::string given;
  std::string announced;
};

class AnnouncedNameTest : public testing::TestWithParam<NameRow> {};

TEST_P(AnnouncedNameTest, Name) { EXPECT_EQ(announcedServiceName(GetParam().given), GetParam().announced); }

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnnouncedNameTest,
    testing::Values(
        NameRow{"Short", "Studio", "Studio"},
        // 70 characters: the first 60 (which are also 60 bytes).
        NameRow{"Seventy", repeat("abcdefghij", 7), repeat("abcdefghij", 6)},
        // 60 "é" written as e + combining acute: 60 characters of 3 bytes each; only whole
        // characters that fit into 63 bytes remain: 21 of them.
        NameRow{"CombiningAccents", repeat("e\xCC\x81", 70), repeat("e\xCC\x81", 21)},
        // A flag is one character of 8 bytes; it is never cut in half.
        NameRow{"Flags", repeat("\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD", 9), repeat("\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD", 7)},
        NameRow{"Exactly63Bytes", repeat("a", 3) + repeat("\xC3\xA9", 30), repeat("a", 3) + repeat("\xC3\xA9", 30)},
        NameRow{"Empty", "", "Mac"}),
    [](const testing::TestParamInfo<NameRow>& row) { return row.param.name; });

TEST_F(LocalPresenceAdvertiserTest, AFailureRestartsFiveSecondsLater) {
  advertiser_.start("id-1", "Mac");
  only()->fail();
  loop_.runPending();
  EXPECT_TRUE(presence_.listeners().empty());  // the failed listener is cancelled
  EXPECT_FALSE(advertiser_.isAdvertising());
  EXPECT_TRUE(advertiser_.isRestartPending());
  loop_.advance(4.999);
  EXPECT_EQ(presence_.listens(), 1);
  loop_.advance(0.001);
  EXPECT_EQ(presence_.listens(), 2);
  ASSERT_NE(only(), nullptr);
  EXPECT_EQ(only()->announcement().txt.at("d"), "id-1");
  EXPECT_TRUE(only()->started());

  // And again after the next failure.
  only()->fail();
  loop_.advance(5.0);
  EXPECT_EQ(presence_.listens(), 3);
}

TEST_F(LocalPresenceAdvertiserTest, StopDuringTheWaitCancelsTheRestart) {
  advertiser_.start("id-1", "Mac");
  only()->fail();
  loop_.advance(2.0);
  advertiser_.stop();
  EXPECT_FALSE(advertiser_.isRestartPending());
  loop_.advance(10.0);
  EXPECT_EQ(presence_.listens(), 1);
  EXPECT_TRUE(presence_.listeners().empty());
  EXPECT_EQ(advertiser_.device_id(), std::nullopt);
  EXPECT_EQ(advertiser_.name(), "Mac");  // the name stays
}

TEST_F(LocalPresenceAdvertiserTest, AFailureOfAReplacedListenerIsIgnored) {
  advertiser_.start("id-1", "Mac");
  FakePresence::Listener* first = only();
  auto stale_failure = first->on_failed;
  advertiser_.start("id-2", "Mac");
  stale_failure();  // arrives late, from the listener that was replaced
  loop_.advance(10.0);
  EXPECT_EQ(presence_.listens(), 2);
  EXPECT_TRUE(advertiser_.isAdvertising());
}

TEST_F(LocalPresenceAdvertiserTest, AListenerThatCannotBeOpenedIsNotRetriedUntilTheNextStart) {
  presence_.refuse_listeners = true;
  advertiser_.start("id-1", "Mac");
  loop_.advance(60.0);
  EXPECT_EQ(presence_.listens(), 1);
  EXPECT_EQ(advertiser_.device_id(), "id-1");
  presence_.refuse_listeners = false;
  advertiser_.start("id-1", "Mac");  // same id, but no listener: opens again
  EXPECT_EQ(presence_.listens(), 2);
  EXPECT_TRUE(advertiser_.isAdvertising());
}

class LocalMacBrowserTest : public testing::Test {
 protected:
  FakePresence presence_;
  platform::ManualRunLoop loop_;
  LocalMacBrowser browser_{presence_, loop_};
};

TEST_F(LocalMacBrowserTest, IsNearbyIsUnknownUntilTwoSecondsAfterStart) {
  EXPECT_EQ(browser_.isNearby("mac-1"), std::nullopt);
  browser_.start();
  ASSERT_EQ(presence_.browsers().size(), 1u);
  EXPECT_EQ(presence_.browsers().front()->type(), "_kestrelvane._tcp");
  EXPECT_TRUE(presence_.browsers().front()->started());
  loop_.advance(2.0);
  EXPECT_EQ(browser_.isNearby("mac-1"), std::nullopt);
  loop_.advance(0.001);
  EXPECT_EQ(browser_.isNearby("mac-1"), false);
  presence_.browsers().front()->deliver({BrowseResult{"Studio", std::map<std::string, std::string>{{"d", "mac-1"}}}});
  EXPECT_EQ(browser_.isNearby("mac-1"), true);
}

TEST_F(LocalMacBrowserTest, ASeenIdIsNearbyAtOnce) {
  browser_.start();
  std::vector<std::set<std::string>> published;
  auto subscription = browser_.nearby_ids.subscribe([&](const std::set<std::string>& ids) { published.push_back(ids); });
  presence_.browsers().front()->deliver({
      BrowseResult{"A", std::map<std::string, std::string>{{"d", "mac-1"}, {"v", "1"}}},
      BrowseResult{"No TXT", std::nullopt},
      BrowseResult{"No d", std::map<std::string, std::string>{{"x", "mac-9"}}},
      BrowseResult{"B", std::map<std::string, std::string>{{"d", "mac-2"}}},
  });
  EXPECT_EQ(browser_.isNearby("mac-1"), true);
  EXPECT_EQ(*browser_.nearby_ids, (std::set<std::string>{"mac-1", "mac-2"}));
  presence_.browsers().front()->deliver({});
  EXPECT_EQ(browser_.isNearby("mac-1"), std::nullopt);  // gone, and still within the first 2 s
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(LocalMacBrowserTest, StartTwiceKeepsOneBrowserAndStopClearsEverything) {
  browser_.start();
  browser_.start();
  EXPECT_EQ(presence_.browses(), 1);
  presence_.browsers().front()->deliver({BrowseResult{"A", std::map<std::string, std::string>{{"d", "mac-1"}}}});
  browser_.stop();
  loop_.runPending();
  EXPECT_TRUE(presence_.browsers().empty());
  EXPECT_TRUE(browser_.nearby_ids->empty());
  EXPECT_EQ(browser_.started_at(), std::nullopt);
  loop_.advance(5.0);
  EXPECT_EQ(browser_.isNearby("mac-1"), std::nullopt);
}

TEST_F(LocalMacBrowserTest, AFailureRestartsBrowsingAtOnceWithAFreshStart) {
  browser_.start();
  loop_.advance(3.0);
  EXPECT_EQ(browser_.isNearby("mac-1"), false);
  presence_.browsers().front()->fail();
  EXPECT_EQ(presence_.browses(), 2);
  EXPECT_EQ(browser_.started_at(), loop_.now());
  EXPECT_EQ(browser_.isNearby("mac-1"), std::nullopt);
  loop_.runPending();
  ASSERT_EQ(presence_.browsers().size(), 1u);
  EXPECT_TRUE(presence_.browsers().front()->started());
}

}  // namespace
}  // namespace kv::signalling
