#pragma once

// The network panel's rules: the check-time line, each device's summary (verdict, dot, facts),
// the diagnosis line and the help sheet's guide cards. Pure functions; sizes are in points.

#include <optional>
#include <string>
#include <vector>

#include "app/interface/presenters.h"
#include "platform/date.h"
#include "transport/signalling/direct_connection_guide.h"
#include "transport/signalling/network_report.h"

namespace kv::ui {

// The panel's check of this machine is bounded by this many seconds.
inline constexpr double kNetworkCheckTimeout = 2.0;
// The check-time line is redrawn this often (seconds), without a new check.
inline constexpr double kCheckedTextInterval = 30;

// "Not checked yet", "Checked just now" under a minute, else "Checked " and the relative phrase
// (numeric style, full unit names, `locale`): "Checked 5 minutes ago", "Checked 1 day ago".
std::string checkedText(const std::optional<Date>& checked_at, Date now, const std::string& locale = "en_US");

// "Checking…" while a check runs, else "Check Again".
std::string checkButtonTitle(bool is_checking);

// The colour of a report's status dot, by its outlook.
Rgba networkStatusColor(const signalling::NetworkReport& report);

struct NetworkSummaryLook {
  struct Fact {
    std::string label;
    std::string value;
    Rgba value_color;
    bool divider_before = false;  // a divider stands before every fact but the first
    bool operator==(const Fact&) const = default;
  };
  std::string title;
  std::string detail;
  Rgba dot;
  std::optional<std::string> connected_text;  // "Connected <device>" for another device
  std::vector<Fact> facts;
};
// One device's summary; `device` names the device when it is not this machine.
NetworkSummaryLook networkSummary(const signalling::NetworkReport& report, const std::optional<std::string>& device);

// The name the panel gives the viewer's device: its report's own, else "iPhone".
std::string viewerDeviceName(const signalling::NetworkReport& viewer);

// The viewer's report that the main window hands to the panel: only while a viewer streams.
std::optional<signalling::NetworkReport> panelViewerNetwork(bool is_streaming,
                                                            const std::optional<signalling::NetworkReport>& remote);

// The diagnosis line, from this machine's side: only when both reports are known and something
// stands in the way.
std::optional<std::string> networkDiagnosisLine(const std::optional<signalling::NetworkReport>& mine,
                                                const std::optional<signalling::NetworkReport>& viewer);

// The help sheet "Where direct connections don't work".
inline constexpr int kHelpSheetWidth = 520;
inline constexpr int kHelpSheetHeight = 560;
struct GuideRow {
  std::string symbol;
  std::string title;
  std::string detail;
  bool hairline_after = false;  // every case but the list's last
  bool operator==(const GuideRow&) const = default;
};
std::vector<GuideRow> guideRows(const std::vector<signalling::DirectConnectionGuide::Case>& cases);

}  // namespace kv::ui
