// The signed-in window's rules, as tables of what each state shows.

#include "app/interface/signed_in_presenters.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

// Each row pins one mix of the four flags to the chip thisMacChip must return, and the rows read
// as a precedence. Streaming gives "Sharing" whatever else is set, and hosting gives "Waiting".
// Being ready shows "Online" only when online is also set, otherwise "Reaching account". Without
// ready, the chip is "Setup needed" whether online or not.
TEST(ThisMacCard, ChipRules) {
  struct Row {
    bool streaming, hosting, ready, online;
    Chip chip;
  };
  const Row rows[] = {
      {true, true, true, true, {"Sharing", palette::green}},
      {true, false, false, false, {"Sharing", palette::green}},
      {false, true, true, false, {"Waiting", palette::amber}},
      {false, true, false, true, {"Waiting", palette::amber}},
      {false, false, true, true, {"Online", palette::green}},
      // The network is up but the account's service is not reached: the chip says so, as the
      // devices header does, instead of "Online".
      {false, false, true, false, {"Reaching account", palette::amber}},
      {false, false, false, true, {"Setup needed", palette::orange}},
      {false, false, false, false, {"Setup needed", palette::orange}},
  };
  for (const Row& row : rows) {
    // Labels repeat across rows, so the trace adds the reach state to tell a failing row apart, as
    // in "Waiting not reached".
    SCOPED_TRACE(row.chip.label + (row.online ? " online" : " not reached"));
    EXPECT_EQ(thisMacChip(row.streaming, row.hosting, row.ready, row.online), row.chip);
    // Never "Online" beside "Reaching account".
    if (devicesHeader(row.online, 0).reaching) {
      EXPECT_NE(row.chip.label, "Online");
    }
  }
  // The chip colours as sRGB.
  EXPECT_EQ(palette::green, (Rgba{0.4, 0.8, 0.52, 1}));
}

// The rows run from the highest-priority rule to the lowest. Each row also sets fields that would
// match a later rule, showing that the earlier rule wins and the later ones are not consulted.
TEST(ThisMacCard, StatusRulesInTheirOrder) {
  struct Row {
    const char* what;
    CardState card;
    std::string status;
    bool spinner;
  };
  // The account device's name. Rows that leave it empty stand for a viewer that scanned an
  // invitation, which the status calls "a device".
  const std::optional<std::string> ipad = "Kim's iPad";
  const Row rows[] = {
      {"streaming to an account device", {true, true, true, ipad, "Rae", true, "x"},
       "Sharing with Kim's iPad \u00B7 you can keep using this Mac", false},
      {"streaming to a scanned viewer, other rules not consulted", {true, true, false, {}, "Rae", true, "x"},
       "Sharing with a device \u00B7 you can keep using this Mac", false},
      {"an account device connecting", {false, true, false, ipad, "Rae", true, "x"}, "Connecting to Kim's iPad\u2026", true},
      {"an account device known but not hosting", {false, false, true, ipad, {}, false, "x"},
       "Ready \u00B7 your iPhone can connect with one tap", false},
      {"a request wins over an invitation", {false, true, true, {}, "Rae", true, "x"}, "A device is asking to connect", false},
      {"an invitation wins over missing permissions", {false, true, false, {}, {}, true, "x"},
       "Waiting for a device to scan the invitation", false},
      {"missing permissions win over the progress text", {false, true, false, {}, {}, false, "Starting"},
       "Allow Screen Recording and Accessibility to share", false},
      {"hosting shows the session's own text", {false, true, true, {}, {}, false, "Starting local network listener"},
       "Starting local network listener", false},
      {"idle and ready", {false, false, true, {}, {}, false, "Sharing stopped"},
       "Ready \u00B7 your iPhone can connect with one tap", false},
      {"idle without permissions", {false, false, false, {}, {}, false, "x"},
       "Allow Screen Recording and Accessibility to share", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(thisMacStatus(row.card), row.status);
    // Only the row for an account device still connecting expects the spinner; sharing, requests,
    // invitations and the idle states all show none.
    EXPECT_EQ(thisMacShowsSpinner(row.card), row.spinner);
  }
}

// Only the four in-progress states spin, and only while hosting. A finished or failed state, an
// empty one, or any state while not hosting stays still. The rule keys on the session's own state
// texts, so rewording one of them changes whether it spins.
TEST(SharingPanel, TheStatusRowTurnsItsSpinnerOnlyWhileSomethingIsUnderWay) {
  const struct {
    bool is_hosting;
    const char* state;
    bool spinner;
  } rows[] = {
      {true, "Starting local network listener", true},
      {true, "Ready to pair", true},
      {true, "Peer approved; establishing encrypted media", true},
      {true, "Switching network", true},
      {true, "Connection timed out; create a new invitation", false},
      {true, "Pairing declined", false},
      {true, "Media connection closed", false},
      {true, "Connected securely on local network", false},
      {true, "", false},
      {false, "Starting local network listener", false},
      {false, "Connection timed out; create a new invitation", false},
  };
  // The rows have no names, so the state text labels a failing row.
  for (const auto& row : rows) EXPECT_EQ(statusRowShowsSpinner(row.is_hosting, row.state), row.spinner) << row.state;
}

// Frame rates round to whole numbers (59.6 to 60, 0.4 to 0) and Mbps keeps one decimal (12.345 to
// 12.3). The round trip appears only when present, and 0 ms is still shown. An empty route adds no
// figure; any other route gets a capital first letter, non-ASCII included (é to É).
TEST(ThisMacCard, Figures) {
  struct Row {
    double fps, mbps;
    std::optional<std::int64_t> rtt;
    std::string route;
    std::vector<std::string> figures;
  };
  const Row rows[] = {
      {59.6, 12.345, 8, "local network", {"60 fps", "12.3 Mbps", "8 ms", "Local network"}},
      {0.4, 0, {}, "relay", {"0 fps", "0.0 Mbps", "Relay"}},
      {30, 4.25, {}, "", {"30 fps", "4.2 Mbps"}},
      {120, 1, 0, "\u00E9tendu", {"120 fps", "1.0 Mbps", "0 ms", "\u00C9tendu"}},
      {24, 2, {}, "Direct", {"24 fps", "2.0 Mbps", "Direct"}},
  };
  for (const Row& row : rows) EXPECT_EQ(streamFigures(row.fps, row.mbps, row.rtt, row.route), row.figures);
}

TEST(SignedInWindow, StreamSummaryErrorsAndPanels) {
  // Width and height are joined by the multiplication sign. The final flag only appends the "Stop
  // sharing" sentence.
  EXPECT_EQ(streamSummary(2160, 1350, 120, false), "Streams 2160 \u00D7 1350 pixels at up to 120 frames per second.");
  EXPECT_EQ(streamSummary(1280, 720, 60, true),
            "Streams 1280 \u00D7 720 pixels at up to 60 frames per second. Stop sharing to change these.");

  // The session's error takes precedence over the account's, and with neither the slot is empty.
  EXPECT_EQ(shownError("session", "account"), "session");
  EXPECT_EQ(shownError({}, "account"), "account");
  EXPECT_EQ(shownError({}, {}), "");

  EXPECT_EQ(signedInAsText("ana@example.com"), "Signed in as ana@example.com");
  // With no address the whole text is empty, never a bare "Signed in as ".
  EXPECT_EQ(signedInAsText({}), "");

  struct Row {
    bool pending, invitation, account_viewer;
    bool shown;
    SharingContent content;
  };
  // The panel shows for any pending request, or for an invitation with no account viewer. Content
  // follows request, then invitation, then connecting, then status. The row with an invitation and
  // an account viewer keeps the invitation content but hides the panel, since that invitation goes
  // to the device.
  const Row rows[] = {
      {true, true, true, true, SharingContent::request},       {true, false, false, true, SharingContent::request},
      {false, true, false, true, SharingContent::invitation},  {false, true, true, false, SharingContent::invitation},
      {false, false, true, false, SharingContent::connecting}, {false, false, false, false, SharingContent::status},
  };
  for (const Row& row : rows) {
    // The content's name is the same string the view model returns for sharingContent, so it
    // doubles as the trace.
    SCOPED_TRACE(std::string(sharingContentName(row.content)));
    EXPECT_EQ(showsSharingPanel(row.pending, row.invitation, row.account_viewer), row.shown);
    EXPECT_EQ(sharingContent(row.pending, row.invitation, row.account_viewer), row.content);
  }
}

// The new-device form carries the explanatory detail, the code line and a spacing of 4. The
// scanned form has a generic title, the name alone as detail (flagged as a name), no code and a
// spacing of 2.
TEST(SharingPanel, RequestCardForms) {
  const Bytes zero_key(32, 0);  // its code is ETN9-PDHS-ECYR
  EXPECT_EQ(requestCard("Kim's iPad", true, zero_key),
            (RequestCard{"Allow Kim's iPad to view and control your Mac?",
                         "It hasn't connected to this Mac before. Once you allow it, it connects with one tap.", false,
                         "Check Settings on the device: its code should be ETN9-PDHS-ECYR.", 4}));
  // A new device whose request record is gone: no code line.
  EXPECT_EQ(requestCard("Kim's iPad", true, std::nullopt).code_line, "");
  // A scanned invitation: the title without the name, the name alone, monospaced; no code.
  EXPECT_EQ(requestCard("Pocket Viewer", false, zero_key),
            (RequestCard{"Allow this device to view and control your Mac?", "Pocket Viewer", true, "", 2}));
  EXPECT_EQ(connectingText("Kim's iPad"), "Connecting to Kim's iPad\u2026");
}

// While offline the header reports "Reaching account" whatever the count. Once online, a count of
// zero reads "None signed in".
TEST(DevicesList, HeaderRowsAndEmptySteps) {
  EXPECT_EQ(devicesHeader(true, 2), (DevicesHeader{false, "2 signed in"}));
  EXPECT_EQ(devicesHeader(true, 1), (DevicesHeader{false, "1 signed in"}));
  EXPECT_EQ(devicesHeader(true, 0), (DevicesHeader{false, "None signed in"}));
  EXPECT_EQ(devicesHeader(false, 3), (DevicesHeader{true, "Reaching account"}));
  EXPECT_EQ(devicesHeader(false, 0), (DevicesHeader{true, "Reaching account"}));

  // The first flag decides between a viewing state and "Signed in · can connect". The second flag
  // only matters when the first is set, choosing between "Viewing this Mac" and "Connecting".
  EXPECT_EQ(deviceStatus(true, true), (DeviceStatus{"Viewing this Mac", palette::green}));
  EXPECT_EQ(deviceStatus(true, false), (DeviceStatus{"Connecting", palette::green}));
  EXPECT_EQ(deviceStatus(false, true), (DeviceStatus{"Signed in \u00B7 can connect", palette::tertiary}));
  EXPECT_EQ(deviceStatus(false, false), (DeviceStatus{"Signed in \u00B7 can connect", palette::tertiary}));

  // Index 1 is the sign-in step. Without an address it names "this account" instead.
  EXPECT_EQ(emptyDevicesSteps("ana@example.com")[1], "Sign in as ana@example.com");
  EXPECT_EQ(emptyDevicesSteps(std::nullopt),
            (std::vector<std::string>{"Install Kestrelvane on your iPhone or iPad", "Sign in as this account",
                                      "This Mac shows up there; tap it to connect"}));
}

// Locale and zone are passed in rather than read from the machine, so the same instant must land
// on different calendar days by zone. New York gives the evening before the UTC and Berlin day.
TEST(Dates, ApprovedAndAutoApproveInAPinnedLocaleAndZone) {
  // 2026-12-14 22:05:00 in New York is 2026-12-15 03:05:00 UTC.
  const Date evening = Date::fromUnix(1797303900);
  const DateStyle new_york{"en_US", "America/New_York"};
  EXPECT_EQ(approvedText(evening, new_york), "Approved Dec 14, 2026");
  EXPECT_EQ(approvedText(evening, {"en_US", "UTC"}), "Approved Dec 15, 2026");
  EXPECT_EQ(approvedText(evening, {"de_DE", "Europe/Berlin"}), "Approved 15.12.2026");
  EXPECT_EQ(autoApproveText(std::nullopt, new_york), "Off \u00B7 each new device asks here first");
  // The locale's own short time (a narrow no-break space before PM in US English).
  EXPECT_EQ(autoApproveText(evening, new_york), "On until Dec 14, 2026, 10:05\u202FPM");
  // The German form uses day.month.year and a 24-hour clock with no period marker.
  EXPECT_EQ(autoApproveText(evening, {"de_DE", "Europe/Berlin"}), "On until 15.12.2026, 04:05");
}

// The Allow button shows only for a missing permission. The reopen hint depends on capture alone:
// with capture missing it asks for a relaunch, otherwise it says a grant is picked up on return.
TEST(PermissionsPanel, RowsForTheThreeStates) {
  struct Row {
    bool capture, input;
    bool capture_allow, input_allow;
    std::string hint;
  };
  const std::string granted = "Granted in System Settings? It is picked up when you return.";
  const std::string reopen = "Just turned on Screen Recording? macOS applies it when Kestrelvane reopens.";
  const Row rows[] = {
      {false, true, true, false, reopen},
      {true, false, false, true, granted},
      {true, true, false, false, granted},
  };
  for (const Row& row : rows) {
    const PermissionRow capture = permissionRow(Permission::screen_recording, row.capture);
    const PermissionRow input = permissionRow(Permission::accessibility, row.input);
    EXPECT_EQ(capture.shows_allow, row.capture_allow);
    EXPECT_EQ(input.shows_allow, row.input_allow);
    EXPECT_EQ(reopenHint(row.capture), row.hint);
  }
  // A missing permission gets the lock symbol, orange and the Allow button. A granted one gets the
  // filled checkmark, green and no button.
  EXPECT_EQ(permissionRow(Permission::screen_recording, false),
            (PermissionRow{"Screen Recording", "Lets Kestrelvane stream your display", "lock", palette::orange, true}));
  EXPECT_EQ(permissionRow(Permission::accessibility, true),
            (PermissionRow{"Accessibility", "Lets your iPhone move the pointer and type", "checkmark.circle.fill",
                           palette::green, false}));
}

}  // namespace
}  // namespace kv::ui
