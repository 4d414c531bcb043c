// The account viewer's link on its own: the host announced while signed in, an account device's
// request to connect, which held display it keeps, and the invitation sent to it once.

#include "app/session/account_viewer_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/session/session_texts.h"
#include "platform/manual_run_loop.h"
#include "transport/signalling/fake_presence.h"

namespace kv::session {
namespace {

backend::AccountDevice device(const std::string& id, const std::string& name) {
  backend::AccountDevice d;
  d.id = id;
  d.name = name;
  d.kind = backend::AccountDevice::Kind::ios;
  return d;
}

struct LinkBench {
  LinkBench() {
    AccountViewerLink::Hooks hooks;
    hooks.viewer = [this] { return viewer; };
    hooks.publish_viewer = [this](std::optional<backend::AccountDevice> d) { viewer = std::move(d); };
    hooks.held_viewer_id = [this] { return held_id; };
    hooks.is_hosting = [this] { return hosting; };
    hooks.stop = [this](const std::string& text, bool allow_hold) {
      stops.emplace_back(text, allow_hold);
      hosting = false;
    };
    hooks.release_hold = [this] { ++releases; };
    hooks.start_hosting = [this] { hosting = can_host; };
    hooks.publish_state = [this](std::string text) { state = std::move(text); };
    hooks.send_invitation = [this](const std::string& url, const backend::AccountDevice& d) {
      sent.emplace_back(url, d.id);
    };
    link = std::make_unique<AccountViewerLink>(presence, loop, std::move(hooks));
  }

  platform::ManualRunLoop loop;
  signalling::FakePresence presence;
  std::optional<backend::AccountDevice> viewer;
  std::optional<std::string> held_id;
  bool hosting = false;
  bool can_host = true;
  std::vector<std::pair<std::string, bool>> stops;
  int releases = 0;
  std::string state;
  std::vector<std::pair<std::string, std::string>> sent;
  std::unique_ptr<AccountViewerLink> link;
};

TEST(AccountViewerLinkTest, AnAccountDeviceIsServedAndSentTheInvitationOnce) {
  LinkBench b;
  b.link->invitationOffered(std::string("kv://invite/0"));
  EXPECT_TRUE(b.sent.empty());  // no account viewer yet

  b.link->connectRequest(device("phone-1", "Pocket"));
  EXPECT_TRUE(b.stops.empty());
  ASSERT_TRUE(b.viewer);
  EXPECT_EQ(b.viewer->id, "phone-1");
  EXPECT_EQ(b.state, std::string(texts::kConnectingTo) + "Pocket");

  b.link->invitationOffered(std::nullopt);
  EXPECT_TRUE(b.sent.empty());
  b.link->invitationOffered(std::string("kv://invite/1"));
  b.link->invitationOffered(std::string("kv://invite/2"));
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0], std::make_pair(std::string("kv://invite/1"), std::string("phone-1")));

  b.link->end();
  EXPECT_FALSE(b.viewer);
  EXPECT_FALSE(b.link->state().invitation_sent);
}

TEST(AccountViewerLinkTest, OnlyTheSameViewerKeepsItsHeldDisplay) {
  struct Row {
    const char* name;
    std::optional<std::string> viewer_id;
    std::optional<std::string> held_id;
    bool same;
  };
  for (const Row& row : {Row{"the viewer in session asks again", "phone-1", std::nullopt, true},
                         Row{"the viewer a display is held for", std::nullopt, "phone-1", true},
                         Row{"another viewer than the one in session", "tablet-2", "phone-1", false},
                         Row{"another viewer than the held one", std::nullopt, "tablet-2", false}}) {
    LinkBench b;
    b.hosting = true;
    if (row.viewer_id) b.viewer = device(*row.viewer_id, "Before");
    b.held_id = row.held_id;
    b.link->connectRequest(device("phone-1", "Pocket"));
    ASSERT_EQ(b.stops.size(), 1u) << row.name;
    EXPECT_EQ(b.stops[0].first, std::string(texts::kSwitchingTo) + "Pocket") << row.name;
    EXPECT_EQ(b.stops[0].second, row.same) << row.name;
    EXPECT_EQ(b.releases, row.same ? 0 : 1) << row.name;
  }
}

TEST(AccountViewerLinkTest, HostingThatCannotStartLeavesNoAccountViewer) {
  LinkBench b;
  b.can_host = false;
  b.state = "before";
  b.link->connectRequest(device("phone-1", "Pocket"));
  EXPECT_FALSE(b.viewer);
  EXPECT_EQ(b.state, "before");
}

TEST(AccountViewerLinkTest, TheHostIsAnnouncedOnlyWhileSignedIn) {
  LinkBench b;
  EXPECT_FALSE(b.link->presence().isAdvertising());
  b.link->signedIn(device("mac-1", "Desk"));
  EXPECT_TRUE(b.link->presence().isAdvertising());
  EXPECT_EQ(b.link->presence().device_id(), std::optional<std::string>("mac-1"));
  ASSERT_EQ(b.presence.listeners().size(), 1u);
  b.link->signedIn(std::nullopt);
  EXPECT_FALSE(b.link->presence().isAdvertising());
  EXPECT_TRUE(b.presence.listeners().empty());
}

}  // namespace
}  // namespace kv::session
