// What the session is built from: which of its dependencies must be set (each one missing is
// named, a set that has them all passes unchanged), and the services made from them.

#include "app/session/host_dependencies.h"
#include "app/session/host_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_cursor_source.h"
#include "app/machine/fake_desktop_commands.h"
#include "app/machine/fake_desktop_picture_source.h"
#include "app/machine/fake_display_sleep_blocker.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_event_poster.h"
#include "app/machine/fake_permission_probe.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "app/session/session_texts.h"
#include "platform/manual_run_loop.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"
#include "transport/signalling/fake_presence.h"

namespace kv::session::dependency_tests {
namespace {

// complete() fills every required field with pointers into this object, so the dependencies it
// returns must not outlive it. The shared fakes are made new on each call. The capture source is
// tied to this object's loop.
struct Services {
  HostDependencies complete() {
    HostDependencies d;
    d.run_loop = &loop;
    d.secrets = &secrets;
    d.defaults = &defaults;
    d.http = &http;
    d.sockets = &sockets;
    d.presence = &presence;
    // device_name is not among the fields that the rows below check for.
    d.device_name = "Studio Mac";
    d.capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
    d.display_system = &display_system;
    d.event_poster = std::make_shared<machine::FakeEventPoster>();
    d.desktop_commands = std::make_shared<machine::FakeDesktopCommands>();
    d.cursor_source = std::make_shared<machine::FakeCursorSource>();
    d.permission_probe = &probe;
    d.sleep_blocker = &sleep_blocker;
    return d;
  }

  platform::ManualRunLoop loop;
  platform::FakeSecretStore secrets;
  platform::FakeDefaults defaults;
  backend::FakeHttpClient http;
  backend::FakeWebSocketFactory sockets;
  signalling::FakePresence presence;
  machine::FakeDisplaySystem display_system;
  machine::FakePermissionProbe probe;
  machine::FakeDisplaySleepBlocker sleep_blocker;
};

// Each row drops one field from an otherwise complete set. checked must then throw
// invalid_argument with exactly that row's message. The four shared sources all give the same
// message.
TEST(HostDependenciesTest, EachServiceThatMustBeSetIsNamedWhenMissing) {
  struct Row {
    std::function<void(HostDependencies&)> drop;
    const char* message;
  };
  const std::vector<Row> rows = {
      {[](HostDependencies& d) { d.run_loop = nullptr; }, "HostSession needs a run loop"},
      {[](HostDependencies& d) { d.secrets = nullptr; }, "HostSession needs a secret store"},
      {[](HostDependencies& d) { d.defaults = nullptr; }, "HostSession needs defaults"},
      {[](HostDependencies& d) { d.http = nullptr; }, "HostSession needs an HTTP client"},
      {[](HostDependencies& d) { d.sockets = nullptr; }, "HostSession needs a WebSocket factory"},
      {[](HostDependencies& d) { d.presence = nullptr; }, "HostSession needs presence"},
      {[](HostDependencies& d) { d.display_system = nullptr; }, "HostSession needs a display system"},
      {[](HostDependencies& d) { d.permission_probe = nullptr; }, "HostSession needs a permission probe"},
      {[](HostDependencies& d) { d.sleep_blocker = nullptr; }, "HostSession needs a display sleep blocker"},
      {[](HostDependencies& d) { d.capture_source.reset(); },
       "HostSession needs capture, input, command and cursor sources"},
      {[](HostDependencies& d) { d.event_poster.reset(); },
       "HostSession needs capture, input, command and cursor sources"},
      {[](HostDependencies& d) { d.desktop_commands.reset(); },
       "HostSession needs capture, input, command and cursor sources"},
      {[](HostDependencies& d) { d.cursor_source.reset(); },
       "HostSession needs capture, input, command and cursor sources"},
  };
  Services services;
  for (const Row& row : rows) {
    // A fresh complete set for each row means only one field is missing at a time.
    HostDependencies missing = services.complete();
    row.drop(missing);
    try {
      HostDependencies::checked(std::move(missing));
      // This line runs only if checked accepted the set without throwing.
      ADD_FAILURE() << "accepted without: " << row.message;
    } catch (const std::invalid_argument& e) {
      // EXPECT_STREQ compares the whole text, so any change to a message fails this row.
      EXPECT_STREQ(e.what(), row.message);
    }
  }

  // The optional ones may stay unset; what was set comes back as it was.
  const HostDependencies checked = HostDependencies::checked(services.complete());
  EXPECT_EQ(checked.run_loop, &services.loop);
  EXPECT_EQ(checked.device_name, "Studio Mac");
  // local_input_monitor is never set by complete(), and checked still accepts the set.
  EXPECT_FALSE(checked.local_input_monitor);
}

// The account device is always a Mac, named after device_name. An empty name falls back to
// texts::kUnnamedMac. A snapshotter is made only when desktop pictures are given.
TEST(HostServicesTest, TheAccountIsThisMachinesUnderItsNameAndSnapshotsNeedDesktopPictures) {
  struct Row {
    std::string device_name;
    bool desktop_pictures;
    std::string account_name;
  };
  for (const Row& row : {Row{"Studio Mac", true, "Studio Mac"}, Row{"", false, texts::kUnnamedMac}}) {
    Services services;
    HostDependencies dependencies = services.complete();
    dependencies.device_name = row.device_name;
    // desktop_pictures is optional and is set only in the first row.
    if (row.desktop_pictures) dependencies.desktop_pictures = std::make_shared<machine::FakeDesktopPictureSource>();
    // HostServices is built only from a set that checked has accepted.
    const HostServices made(HostDependencies::checked(std::move(dependencies)));
    EXPECT_EQ(made.account->device().name, row.account_name);
    EXPECT_EQ(made.account->device().kind, backend::AccountDevice::Kind::mac);
    // Comparing against nullptr turns the presence of a snapshotter into a bool that can be
    // matched against the row.
    EXPECT_EQ(made.snapshotter != nullptr, row.desktop_pictures) << row.account_name;
  }
}

}  // namespace
}  // namespace kv::session::dependency_tests
