#include "app/interface/menu_bar_panel_view.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QVariantMap>

#include "app/interface/app_updater.h"
#include "app/interface/kit.h"
#include "app/session/host_session.h"
#include "app/session/session_texts.h"

namespace kv::ui {

MenuBarPanelModel::MenuBarPanelModel(std::function<PanelInput()> read, std::function<Date()> clock,
                                     std::function<void(PanelAction)> perform, QObject* parent)
    : QObject(parent), read_(std::move(read)), clock_(std::move(clock)), perform_(std::move(perform)) {
  input_ = read_();
}

QString MenuBarPanelModel::statusText() const { return qs(panelStatusText(input_)); }
QColor MenuBarPanelModel::dotColor() const { return toQColor(panelDotColor(input_)); }

QString MenuBarPanelModel::card() const {
  switch (panelCard(input_)) {
    case PanelCard::streaming: return "streaming";
    case PanelCard::held: return "held";
    case PanelCard::none: break;
  }
  return "none";
}

QVariantList MenuBarPanelModel::rows() const {
  std::vector<StatRow> list;
  switch (panelCard(input_)) {
    case PanelCard::streaming: list = streamingRows(input_); break;
    case PanelCard::held: list = heldRows(input_, clock_()); break;
    case PanelCard::none: break;
  }
  QVariantList result;
  for (const auto& row : list) {
    result << QVariantMap{{"symbol", qs(row.symbol)}, {"label", qs(row.label)}, {"value", qs(row.value)}};
  }
  return result;
}

QVariantList MenuBarPanelModel::actions() const {
  QVariantList result;
  for (const auto& item : panelActions(input_)) {
    result << QVariantMap{{"name", qs(panelActionName(item.action))}, {"title", qs(item.title)},
                          {"symbol", qs(item.symbol)}, {"enabled", item.enabled}};
  }
  return result;
}

void MenuBarPanelModel::refresh() {
  input_ = read_();
  Q_EMIT changed();
}

void MenuBarPanelModel::trigger(const QString& name) {
  for (const auto& item : panelActions(input_)) {
    if (qs(panelActionName(item.action)) != name) continue;
    if (!item.enabled) return;
    perform_(item.action);
    if (item.action == PanelAction::review_request || item.action == PanelAction::show ||
        item.action == PanelAction::create_invitation) {
      Q_EMIT dismiss();
    }
    return;
  }
}

PanelInput panelInputOf(const session::HostSession& session, const AppUpdater& updater) {
  PanelInput input;
  input.is_streaming = session.is_streaming.get();
  input.is_hosting = session.is_hosting.get();
  input.update_required = session.update_required.get();
  input.state = session.state.get();
  if (const auto& viewer = session.account_viewer.get()) input.account_viewer_name = viewer->name;
  input.pending_peer = session.pending_peer.get();
  input.dynamic_text = session.dynamic_text.get();
  input.dynamic_held_until = session.dynamic_held_until.get();
  input.held_viewer_name = session.held_viewer_name.get();
  input.route_text = session.route_text.get();
  input.network_mbps = session.network_mbps.get();
  input.captured_fps = session.captured_fps.get();
  input.encoded_width = session.encoded_width.get();
  input.encoded_height = session.encoded_height.get();
  input.round_trip_ms = session.round_trip_ms.get();
  input.resolution_name = std::string(session::rawValue(session.resolution.get()));
  input.target_fps = session.target_fps.get();
  input.has_update_controller = updater.controller() != nullptr;
  input.can_check_updates = updater.can_check.get();
  return input;
}

MenuBarPanelWindow::MenuBarPanelWindow(session::HostSession& session, AppUpdater& updater, Options options) {
  auto on_show = options.on_show;
  auto on_quit = options.on_quit;
  auto clock = options.clock;
  model_ = std::make_unique<MenuBarPanelModel>(
      [&session, &updater] { return panelInputOf(session, updater); }, std::move(clock),
      [&session, &updater, on_show, on_quit](PanelAction action) {
        switch (action) {
          case PanelAction::review_request:
          case PanelAction::show:
            if (on_show) on_show();
            break;
          case PanelAction::end_dynamic:
            session.endDynamicDisplay();
            break;
          case PanelAction::stop_sharing:
            session.stop(session::texts::kSharingStopped, false);
            break;
          case PanelAction::create_invitation:
            session.startHosting();
            if (on_show) on_show();
            break;
          case PanelAction::check_for_updates:
            // The program comes forward first, so that what the check finds is seen.
            if (on_show) on_show();
            updater.checkForUpdates();
            break;
          case PanelAction::quit:
            session.stop(session::texts::kSharingStopped, false);
            if (on_quit) on_quit();
            break;
        }
      });
  MenuBarPanelModel* model = model_.get();
  auto refresh = [model](const auto&) { model->refresh(); };
  subscriptions_.push_back(session.is_streaming.subscribe(refresh));
  subscriptions_.push_back(session.is_hosting.subscribe(refresh));
  subscriptions_.push_back(session.update_required.subscribe(refresh));
  subscriptions_.push_back(session.state.subscribe(refresh));
  subscriptions_.push_back(session.account_viewer.subscribe(refresh));
  subscriptions_.push_back(session.pending_peer.subscribe(refresh));
  subscriptions_.push_back(session.dynamic_text.subscribe(refresh));
  subscriptions_.push_back(session.dynamic_held_until.subscribe(refresh));
  subscriptions_.push_back(session.held_viewer_name.subscribe(refresh));
  subscriptions_.push_back(session.route_text.subscribe(refresh));
  subscriptions_.push_back(session.network_mbps.subscribe(refresh));
  subscriptions_.push_back(session.captured_fps.subscribe(refresh));
  subscriptions_.push_back(session.encoded_width.subscribe(refresh));
  subscriptions_.push_back(session.encoded_height.subscribe(refresh));
  subscriptions_.push_back(session.round_trip_ms.subscribe(refresh));
  subscriptions_.push_back(session.resolution.subscribe(refresh));
  subscriptions_.push_back(session.target_fps.subscribe(refresh));
  subscriptions_.push_back(updater.can_check.subscribe(refresh));
  load(options.resources);
}

MenuBarPanelWindow::MenuBarPanelWindow(std::function<PanelInput()> read, std::function<void(PanelAction)> perform,
                                       Options options) {
  model_ = std::make_unique<MenuBarPanelModel>(std::move(read), options.clock, std::move(perform));
  load(options.resources);
}

MenuBarPanelWindow::~MenuBarPanelWindow() {
  subscriptions_.clear();
  view_.reset();  // the view goes before the model it binds to
}

void MenuBarPanelWindow::load(const std::filesystem::path& resources) {
  view_ = std::make_unique<InterfaceWindow>(resources, std::initializer_list<QObject*>{model_.get()});
  if (!view_->load("MenuBarPanel.qml", "the menu-bar panel")) return;
  window_ = view_->window();
  QObject::connect(model_.get(), &MenuBarPanelModel::dismiss, window_, [this] { close(); });
}

void MenuBarPanelWindow::open(const std::optional<PanelRect>& icon, const std::optional<PanelPoint>& pointer) {
  if (!window_) return;
  model_->refresh();
  QScreen* screen = nullptr;
  if (icon) screen = QGuiApplication::screenAt(QPoint(static_cast<int>(icon->x), static_cast<int>(icon->y)));
  if (!screen && pointer) screen = QGuiApplication::screenAt(QPoint(static_cast<int>(pointer->x), static_cast<int>(pointer->y)));
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    const PanelPoint origin = panelOrigin(icon, pointer, PanelRect{double(area.x()), double(area.y()), double(area.width()),
                                                                    double(area.height())},
                                          window_->width(), window_->height());
    window_->setPosition(static_cast<int>(origin.x), static_cast<int>(origin.y));
  }
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void MenuBarPanelWindow::close() {
  if (window_) window_->hide();
}

bool MenuBarPanelWindow::isOpen() const { return window_ && window_->isVisible(); }

}  // namespace kv::ui
