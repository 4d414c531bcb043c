// The permissions model and the keep-awake hold.

#include <gtest/gtest.h>

#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_display_sleep_blocker.h"
#include "app/machine/fake_permission_probe.h"
#include "app/session/host_permissions.h"
#include "app/session/keep_awake.h"
#include "platform/manual_run_loop.h"

namespace kv::session {
namespace {

TEST(HostPermissionsTest, CaptureStaysGrantedOnceSeenWhileInputFollowsTheProbe) {
  machine::FakePermissionProbe probe;
  probe.capture = true;
  probe.input = true;
  HostPermissions permissions(probe, nullptr);
  std::vector<bool> capture_changes;
  std::vector<bool> input_changes;
  auto c = permissions.capture_allowed.subscribe([&](bool v) { capture_changes.push_back(v); });
  auto i = permissions.input_allowed.subscribe([&](bool v) { input_changes.push_back(v); });
  EXPECT_TRUE(permissions.capture_allowed.get());
  EXPECT_TRUE(permissions.input_allowed.get());

  permissions.refresh();  // nothing changed: nothing published
  EXPECT_TRUE(capture_changes.empty());
  EXPECT_TRUE(input_changes.empty());

  probe.capture = false;
  probe.input = false;
  permissions.refresh();
  EXPECT_TRUE(permissions.capture_allowed.get());
  EXPECT_FALSE(permissions.input_allowed.get());
  EXPECT_TRUE(capture_changes.empty());
  EXPECT_EQ(input_changes, std::vector<bool>{false});

  // The requests have nothing to open here: they re-read.
  probe.input = true;
  permissions.requestAccessibility();
  EXPECT_EQ(input_changes, (std::vector<bool>{false, true}));
}

// A question the probe could not ask (the server took no new client, say) is no answer: both
// permissions keep what was last known, granted or not.
TEST(HostPermissionsTest, AQuestionThatCouldNotBeAskedChangesNothing) {
  machine::FakePermissionProbe probe;
  probe.capture = std::nullopt;
  probe.input = true;
  HostPermissions permissions(probe, nullptr);
  EXPECT_FALSE(permissions.capture_allowed.get());
  EXPECT_TRUE(permissions.input_allowed.get());

  probe.input = std::nullopt;
  permissions.refresh();
  EXPECT_TRUE(permissions.input_allowed.get());
  EXPECT_FALSE(permissions.allowsSharing());  // capture was never seen

  probe.capture = true;
  probe.input = false;
  permissions.refresh();
  probe.capture = std::nullopt;
  probe.input = std::nullopt;
  permissions.refresh();
  EXPECT_TRUE(permissions.capture_allowed.get());
  EXPECT_FALSE(permissions.input_allowed.get());
}

TEST(HostPermissionsTest, TheContentProbeRunsOnceAtATimeAndGrantsCaptureWhenADisplayIsListed) {
  platform::ManualRunLoop loop;
  auto source = std::make_shared<machine::FakeCaptureSource>(loop);
  source->content.displays = {machine::CaptureDisplay{3, {0, 0, 800, 600}}};
  machine::FakePermissionProbe probe;
  HostPermissions permissions(probe, source);
  permissions.refresh(true);
  permissions.refresh(true);
  EXPECT_TRUE(permissions.is_probing());
  loop.runPending();
  EXPECT_EQ(source->fetch_count, 1);
  EXPECT_FALSE(permissions.is_probing());
  EXPECT_TRUE(permissions.capture_allowed.get());

  // A probe that lists nothing (or fails) leaves the state alone.
  source->content.displays.clear();
  HostPermissions other(probe, source);
  other.refresh(true);
  loop.runPending();
  EXPECT_FALSE(other.capture_allowed.get());
  EXPECT_FALSE(other.is_probing());
}

TEST(KeepAwakeTest, OnlyAChangeOfTheWantedStateDoesWorkAndARefusalIsRetried) {
  machine::FakeDisplaySleepBlocker blocker;
  {
    KeepAwake keep_awake(blocker);
    keep_awake.setHeld(false);
    EXPECT_EQ(blocker.release_calls, 0);

    blocker.refuse_next = true;
    keep_awake.setHeld(true);
    EXPECT_FALSE(keep_awake.is_held());
    keep_awake.setHeld(true);
    keep_awake.setHeld(true);
    EXPECT_TRUE(keep_awake.is_held());
    EXPECT_EQ(blocker.create_calls, 2);
    EXPECT_EQ(blocker.reasons.back(), "A Kestrelvane viewer is using this Mac");

    keep_awake.setHeld(false);
    EXPECT_FALSE(blocker.isHeld());
    keep_awake.setHeld(true);
  }
  EXPECT_FALSE(blocker.isHeld());  // given back when the holder goes
}

}  // namespace
}  // namespace kv::session
