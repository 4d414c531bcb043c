#include "app/interface/network_presenters.h"

#include "transport/signalling/network_diagnosis.h"

namespace kv::ui {

using signalling::DirectOutlook;
using signalling::NetworkReport;

std::string checkedText(const std::optional<Date>& checked_at, Date now, const std::string& locale) {
  if (!checked_at) return "Not checked yet";
  const double elapsed = now.since_reference - checked_at->since_reference;
  if (elapsed < 60) return "Checked just now";
  const std::optional<std::string> phrase = relativeDatePhrase(elapsed, locale, true);
  return phrase ? "Checked " + *phrase : "Checked";
}

std::string checkButtonTitle(bool is_checking) { return is_checking ? "Checking\u2026" : "Check Again"; }

Rgba networkStatusColor(const NetworkReport& report) {
  switch (report.outlook()) {
    case DirectOutlook::offline:
      return palette::secondary;
    case DirectOutlook::blocked:
      return {0.95, 0.42, 0.4, 1};
    case DirectOutlook::strict:
      return palette::orange;
    case DirectOutlook::good:
      return palette::green;
  }
  return palette::green;
}

NetworkSummaryLook networkSummary(const NetworkReport& report, const std::optional<std::string>& device) {
  NetworkSummaryLook look;
  const NetworkReport::Verdict verdict = report.verdict();
  look.title = verdict.title;
  look.detail = verdict.detail;
  look.dot = networkStatusColor(report);
  if (device) look.connected_text = "Connected " + *device;
  bool first = true;
  for (const NetworkReport::Fact& fact : report.facts()) {
    look.facts.push_back({fact.label, fact.value, fact.is_limit ? look.dot : palette::primary, !first});
    first = false;
  }
  return look;
}

std::string viewerDeviceName(const NetworkReport& viewer) { return viewer.device.value_or("iPhone"); }

std::optional<NetworkReport> panelViewerNetwork(bool is_streaming, const std::optional<NetworkReport>& remote) {
  return is_streaming ? remote : std::nullopt;
}

std::optional<std::string> networkDiagnosisLine(const std::optional<NetworkReport>& mine,
                                                const std::optional<NetworkReport>& viewer) {
  if (!mine || !viewer) return std::nullopt;
  return signalling::NetworkDiagnosis{mine, viewer, true}.problem();
}

std::vector<GuideRow> guideRows(const std::vector<signalling::DirectConnectionGuide::Case>& cases) {
  std::vector<GuideRow> rows;
  for (const auto& entry : cases) {
    rows.push_back({entry.symbol, entry.title, entry.detail, entry.title != cases.back().title});
  }
  return rows;
}

}  // namespace kv::ui
