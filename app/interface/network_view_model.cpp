#include "app/interface/network_view_model.h"

#include <QColor>
#include <QPointer>

#include "app/interface/kit.h"
#include "app/interface/network_presenters.h"
#include "app/session/host_session.h"
#include "transport/backend/account_service.h"
#include "transport/backend/connection_metrics.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/direct_connection_guide.h"

namespace kv::ui {

namespace {

QVariantMap summaryMap(const NetworkSummaryLook& look) {
  QVariantList facts;
  for (const auto& fact : look.facts) {
    facts << QVariantMap{{"label", qs(fact.label)},
                         {"value", qs(fact.value)},
                         {"color", toQColor(fact.value_color)},
                         {"dividerBefore", fact.divider_before}};
  }
  return {{"title", qs(look.title)},
          {"detail", qs(look.detail)},
          {"dot", toQColor(look.dot)},
          {"connectedText", qs(look.connected_text.value_or(""))},
          {"facts", facts}};
}

QVariantList guideList(const std::vector<signalling::DirectConnectionGuide::Case>& cases) {
  QVariantList rows;
  for (const GuideRow& row : guideRows(cases)) {
    rows << QVariantMap{{"symbol", qs(row.symbol)},
                        {"title", qs(row.title)},
                        {"detail", qs(row.detail)},
                        {"hairlineAfter", row.hairline_after}};
  }
  return rows;
}

}  // namespace

NetworkViewModel::NetworkViewModel(session::HostSession& session, platform::Defaults& defaults,
                                   NetworkPanel::Checker checker, std::function<Date()> clock, QObject* parent)
    : QObject(parent), session_(session), defaults_(defaults), clock_(clock), panel_(std::move(checker), clock) {
  panel_.on_change = [this] { Q_EMIT changed(); };
  panel_.on_report = [this](const signalling::NetworkReport& report) {
    session_.account().shareNetwork(report);
    Q_EMIT changed();
  };
  defaults_observer_ = defaults_.addObserver([this](const std::string& key) {
    if (key == backend::ConnectionMetrics::sharing_key) Q_EMIT changed();
  });
  subscriptions_.push_back(session_.is_streaming.subscribe([this](const bool&) { readViewerNetwork(); }));
  // A new report from the viewer changes its summary and the diagnosis at once.
  peer::WebRTCPeer& peer = session_.peer();
  peer.on_network = [previous = peer.on_network, self = QPointer<NetworkViewModel>(this)](
                        const signalling::NetworkDiagnosis& diagnosis) {
    if (previous) previous(diagnosis);
    if (self) self->readViewerNetwork();
  };
}

NetworkViewModel::~NetworkViewModel() { defaults_.removeObserver(defaults_observer_); }

QString NetworkViewModel::checkButtonTitle() const { return qs(ui::checkButtonTitle(panel_.is_checking())); }
QString NetworkViewModel::checkedText() const {
  return qs(ui::checkedText(panel_.checked_at(), clock_(), userLocale()));
}

QVariantMap NetworkViewModel::mine() const {
  if (!panel_.report()) return {};
  return summaryMap(networkSummary(*panel_.report(), std::nullopt));
}

QVariantMap NetworkViewModel::viewer() const {
  if (!viewer_network_) return {};
  return summaryMap(networkSummary(*viewer_network_, viewerDeviceName(*viewer_network_)));
}

QString NetworkViewModel::diagnosis() const {
  return qs(networkDiagnosisLine(panel_.report(), viewer_network_).value_or(""));
}

bool NetworkViewModel::sharesUsageStats() const { return backend::ConnectionMetrics::is_sharing_enabled(defaults_); }

void NetworkViewModel::setSharesUsageStats(bool value) { defaults_.set(backend::ConnectionMetrics::sharing_key, value); }

QString NetworkViewModel::helpIntro() const { return qs(signalling::DirectConnectionGuide::intro()); }
QString NetworkViewModel::helpRelayNote() const { return qs(signalling::DirectConnectionGuide::relay_note()); }
QVariantList NetworkViewModel::helpFails() const { return guideList(signalling::DirectConnectionGuide::usually_fails()); }
QVariantList NetworkViewModel::helpWorks() const { return guideList(signalling::DirectConnectionGuide::usually_works()); }
int NetworkViewModel::helpWidth() const { return kHelpSheetWidth; }
int NetworkViewModel::helpHeight() const { return kHelpSheetHeight; }

void NetworkViewModel::appear() {
  readViewerNetwork();
  panel_.appear();
}

void NetworkViewModel::disappear() { panel_.disappear(); }
void NetworkViewModel::checkAgain() { panel_.checkAgain(); }
void NetworkViewModel::tick() { Q_EMIT changed(); }

void NetworkViewModel::setViewerNetwork(std::optional<signalling::NetworkReport> report) {
  viewer_network_ = std::move(report);
  Q_EMIT changed();
}

void NetworkViewModel::readViewerNetwork() {
  setViewerNetwork(panelViewerNetwork(session_.is_streaming.get(), session_.peer().remote_network()));
}

}  // namespace kv::ui
