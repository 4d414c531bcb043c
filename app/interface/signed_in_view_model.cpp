#include "app/interface/signed_in_view_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QUrl>
#include <QVariantMap>

#include "app/interface/kit.h"
#include "app/interface/qr_code_image.h"
#include "app/session/host_session.h"
#include "platform/log.h"
#include "transport/backend/account_service.h"
#include "transport/signalling/auto_approval.h"
#include "transport/signalling/trusted_viewers.h"

namespace kv::ui {

namespace {

QVariantMap rowMap(const PermissionRow& row) {
  return {{"title", qs(row.title)},
          {"detail", qs(row.detail)},
          {"symbol", qs(row.symbol)},
          {"symbolColor", toQColor(row.symbol_colour)},
          {"showsAllow", row.shows_allow}};
}

}  // namespace

QImage cardWallpaper(const Bytes& jpeg, double sigma) {
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPEG")) return {};
  image = image.convertToFormat(QImage::Format_RGB32);
  blurImage(image, sigma);
  saturateImage(image, 1.05);
  return image;
}

SignedInViewModel::SignedInViewModel(session::HostSession& session, Options options, QObject* parent)
    : QObject(parent), session_(session), options_(std::move(options)) {
  if (!options_.clock) options_.clock = signalling::AutoApproval::systemClock();
  if (!options_.snapshot) {
    options_.snapshot = [&session](std::uint32_t id, int width, std::function<void(std::optional<Bytes>)> done) {
      session.desktopSnapshotJPEG(id, width, std::move(done));
    };
  }
  if (!options_.copy_text) {
    options_.copy_text = [](const QString& text) {
      if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    };
  }
  auto& account = session_.account();
  auto& permissions = session_.permissions();
  const auto notify = [this] { Q_EMIT changed(); };
  platform::watch(subscriptions_, notify, session_.is_streaming, session_.is_hosting, session_.state, session_.error_message,
        session_.displays, session_.selected_display, session_.target_fps, session_.resolution, session_.stream_scale,
        session_.invitation_url, session_.pending_peer, session_.pending_is_new_device, session_.approved_viewers,
        session_.auto_approve_until, session_.account_viewer, session_.dynamic_text);
  platform::watch(subscriptions_, [this] { Q_EMIT figuresChanged(); }, session_.captured_fps, session_.network_mbps,
        session_.route_text, session_.round_trip_ms);
  platform::watch(subscriptions_, notify, account.user, account.devices, account.is_online, account.error_text);
  platform::watch(subscriptions_, notify, permissions.capture_allowed, permissions.input_allowed);
  subscriptions_.push_back(session_.selected_display.subscribe([this](std::uint32_t id) { takeSnapshot(id); }));
}

SignedInViewModel::~SignedInViewModel() { *alive_ = false; }

CardState SignedInViewModel::cardState() const {
  CardState card;
  card.is_streaming = session_.is_streaming.get();
  card.is_hosting = session_.is_hosting.get();
  card.permissions_ready = permissionsReady();
  if (const auto& viewer = session_.account_viewer.get()) card.account_viewer = viewer->name;
  card.pending_peer = session_.pending_peer.get();
  card.has_invitation = session_.invitation_url.get().has_value();
  card.state = session_.state.get();
  return card;
}

QString SignedInViewModel::chipText() const {
  return qs(thisMacChip(session_.is_streaming.get(), session_.is_hosting.get(), permissionsReady(),
                             session_.account().is_online.get()).label);
}

QColor SignedInViewModel::chipColor() const {
  return toQColor(thisMacChip(session_.is_streaming.get(), session_.is_hosting.get(), permissionsReady(),
                             session_.account().is_online.get()).colour);
}

QString SignedInViewModel::statusText() const { return qs(thisMacStatus(cardState())); }
bool SignedInViewModel::showsSpinner() const { return thisMacShowsSpinner(cardState()); }
bool SignedInViewModel::statusShowsSpinner() const {
  return statusRowShowsSpinner(session_.is_hosting.get(), session_.state.get());
}

QStringList SignedInViewModel::figures() const {
  QStringList list;
  for (const auto& figure : streamFigures(session_.captured_fps.get(), session_.network_mbps.get(),
                                          session_.round_trip_ms.get(), session_.route_text.get())) {
    list << qs(figure);
  }
  return list;
}

QString SignedInViewModel::macName() const { return qs(session_.account().device().name); }
bool SignedInViewModel::isHosting() const { return session_.is_hosting.get(); }
bool SignedInViewModel::isStreaming() const { return session_.is_streaming.get(); }
bool SignedInViewModel::showsEndDynamic() const {
  return session_.is_hosting.get() && session_.dynamic_text.get().has_value();
}

QString SignedInViewModel::wallpaperSource() const {
  if (wallpaper_.isNull()) return {};
  return "image://kvwallpaper/" + QString::number(wallpaper_generation_);
}

bool SignedInViewModel::permissionsReady() const {
  return session_.permissions().allowsSharing();
}

bool SignedInViewModel::showsSharingPanel() const {
  return ui::showsSharingPanel(session_.pending_peer.get().has_value(), session_.invitation_url.get().has_value(),
                               session_.account_viewer.get().has_value());
}

QString SignedInViewModel::shownError() const {
  return qs(ui::shownError(session_.error_message.get(), session_.account().error_text.get()));
}

QString SignedInViewModel::identityCode() const {
  if (identity_code_.isEmpty() && !reading_identity_code_) {
    reading_identity_code_ = true;
    session_.identityCode([this, alive = alive_](std::optional<std::string> code) {
      if (!*alive) return;
      reading_identity_code_ = false;
      if (!code) return;
      identity_code_ = qs(*code);
      Q_EMIT const_cast<SignedInViewModel*>(this)->changed();
    });
  }
  return identity_code_;
}

// From the display list the session publishes (with each display's pixels): a binding never
// waits for the display system.
QString SignedInViewModel::streamSummary() const {
  const std::uint32_t id = session_.selected_display.get();
  core::DesktopRect bounds{};
  core::IntSize mode{};
  for (const auto& display : session_.displays.get()) {
    if (display.display_id == id) {
      bounds = display.frame;
      mode = display.pixel_size;
    }
  }
  const core::IntSize native = machine::DisplayCapture::pixelSize(mode, bounds);
  const core::IntSize size =
      session_.streamProfile().outputSize(native.width, native.height, bounds.width, bounds.height, session_.stream_scale.get());
  return qs(ui::streamSummary(static_cast<int>(size.width), static_cast<int>(size.height), session_.target_fps.get(),
                              session_.is_hosting.get()));
}

QString SignedInViewModel::signedInAsText() const {
  const auto& user = session_.account().user.get();
  return qs(ui::signedInAsText(user ? user->email : std::nullopt));
}

QString SignedInViewModel::sharingContent() const {
  return qs(std::string(sharingContentName(ui::sharingContent(session_.pending_peer.get().has_value(),
                                                              session_.invitation_url.get().has_value(),
                                                              session_.account_viewer.get().has_value()))));
}

RequestCard SignedInViewModel::currentRequestCard() const {
  std::optional<Bytes> identity;
  if (const auto& request = session_.pending_request()) identity = request->identity;
  return requestCard(session_.pending_peer.get().value_or(""), session_.pending_is_new_device.get(), identity);
}

QString SignedInViewModel::requestTitle() const { return qs(currentRequestCard().title); }
QString SignedInViewModel::requestDetail() const { return qs(currentRequestCard().detail); }
bool SignedInViewModel::requestDetailIsName() const { return currentRequestCard().detail_is_name; }
QString SignedInViewModel::requestCodeLine() const { return qs(currentRequestCard().code_line); }
double SignedInViewModel::requestSpacing() const { return currentRequestCard().spacing; }
QString SignedInViewModel::invitationUrl() const { return qs(session_.invitation_url.get().value_or("")); }

QString SignedInViewModel::qrSource() const {
  const auto& url = session_.invitation_url.get();
  if (!url) return {};
  return "image://kvqr/" + QString::fromUtf8(QUrl::toPercentEncoding(qs(*url)));
}

QString SignedInViewModel::connectingText() const {
  const auto& viewer = session_.account_viewer.get();
  return viewer ? qs(ui::connectingText(viewer->name)) : QString();
}

QString SignedInViewModel::state() const { return qs(session_.state.get()); }

namespace {
std::vector<backend::AccountDevice> viewerDevices(const backend::AccountService& account) {
  std::vector<backend::AccountDevice> listed;
  for (auto& device : account.other_devices()) {
    if (device.kind == backend::AccountDevice::Kind::ios) listed.push_back(device);
  }
  return listed;
}
}  // namespace

bool SignedInViewModel::devicesReaching() const {
  return devicesHeader(session_.account().is_online.get(), viewerDevices(session_.account()).size()).reaching;
}

QString SignedInViewModel::devicesHeaderText() const {
  return qs(devicesHeader(session_.account().is_online.get(), viewerDevices(session_.account()).size()).text);
}

QVariantList SignedInViewModel::devices() const {
  QVariantList list;
  const auto& connected = session_.account_viewer.get();
  for (const auto& device : viewerDevices(session_.account())) {
    const bool is_connected = connected && connected->id == device.id;
    const DeviceStatus status = deviceStatus(is_connected, session_.is_streaming.get());
    list << QVariantMap{{"id", qs(device.id)},
                        {"name", qs(device.name)},
                        {"statusText", qs(status.text)},
                        {"dotColor", toQColor(status.dot)},
                        {"connected", is_connected}};
  }
  return list;
}

QStringList SignedInViewModel::emptySteps() const {
  const auto& user = session_.account().user.get();
  QStringList steps;
  for (const auto& step : emptyDevicesSteps(user ? user->email : std::nullopt)) steps << qs(step);
  return steps;
}

QVariantList SignedInViewModel::approvedViewers() const {
  QVariantList list;
  const auto& viewers = session_.approved_viewers.get();
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    // No hairline under a row whose identity is that of the last element.
    const bool last = viewers[i].identity == viewers.back().identity;
    list << QVariantMap{{"name", qs(viewers[i].name)},
                        {"approvedText", qs(approvedText(viewers[i].approved_at, options_.date_style))},
                        {"index", static_cast<int>(i)},
                        {"hairline", !last}};
  }
  return list;
}

bool SignedInViewModel::autoApproveOn() const { return session_.auto_approve_until.get().has_value(); }
QString SignedInViewModel::autoApproveText() const {
  return qs(ui::autoApproveText(session_.auto_approve_until.get(), options_.date_style));
}

QVariantMap SignedInViewModel::captureRow() const {
  return rowMap(permissionRow(Permission::screen_recording, session_.permissions().capture_allowed.get()));
}
QVariantMap SignedInViewModel::inputRow() const {
  return rowMap(permissionRow(Permission::accessibility, session_.permissions().input_allowed.get()));
}
QString SignedInViewModel::reopenHint() const { return qs(ui::reopenHint(session_.permissions().capture_allowed.get())); }
bool SignedInViewModel::showsReopen() const { return !session_.permissions().capture_allowed.get(); }

void SignedInViewModel::createInvitation() { session_.startHosting(); }
void SignedInViewModel::stopSharing() { session_.stop(session::texts::kSharingStopped, false); }
void SignedInViewModel::endDynamicDisplay() { session_.endDynamicDisplay(); }
void SignedInViewModel::approve() { session_.approvePendingRequest(); }
void SignedInViewModel::decline() { session_.declinePendingRequest(); }

void SignedInViewModel::copyLink() {
  if (const auto& url = session_.invitation_url.get()) options_.copy_text(qs(*url));
}

void SignedInViewModel::forget(int index) {
  const auto& user = session_.account().user.get();
  if (!user) return;
  const auto viewers = session_.approved_viewers.get();
  if (index < 0 || index >= static_cast<int>(viewers.size())) return;
  session_.forgetApprovedViewer(viewers[static_cast<std::size_t>(index)].identity);
}

void SignedInViewModel::setAutoApprove(bool on) {
  if (on) {
    session_.auto_approval().turnOn(options_.clock());
  } else {
    session_.auto_approval().turnOff();
  }
  session_.refreshAutoApproval();
}

void SignedInViewModel::checkPermissionsAgain() {
  session_.permissions().refresh(true);
  session_.refreshDisplays();
}

void SignedInViewModel::askForScreenRecordingOnce() {
  auto& permissions = session_.permissions();
  if (permissions.capture_allowed.get() || permissions.has_asked) return;
  permissions.has_asked = true;
  permissions.refresh(true);
}

void SignedInViewModel::refreshWallpaper() { takeSnapshot(session_.selected_display.get()); }

void SignedInViewModel::takeSnapshot(std::uint32_t display_id) {
  options_.snapshot(display_id, kSnapshotMaxWidth,
                    [this, alive = std::weak_ptr<bool>(alive_), display_id](std::optional<Bytes> jpeg) {
                      const auto still = alive.lock();
                      if (!still || !*still) return;
                      // A late picture of a display that is no longer selected is dropped.
                      if (!jpeg || session_.selected_display.get() != display_id) return;
                      // The blur's radius is in points of the card, which shows the picture at
                      // about the column's width.
                      QImage picture = cardWallpaper(*jpeg, 22.0 * kSnapshotMaxWidth / 560.0);
                      if (picture.isNull()) {
                        platform::logWarning("interface", "the desktop snapshot of display {} does not decode", display_id);
                      }
                      wallpaper_ = std::move(picture);
                      ++wallpaper_generation_;
                      Q_EMIT wallpaperChanged();
                    });
}

namespace {

class QrProvider : public QQuickImageProvider {
 public:
  QrProvider() : QQuickImageProvider(Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize&) override {
    QImage image = qrCodeImage(QUrl::fromPercentEncoding(id.toUtf8()));
    if (size) *size = image.size();
    return image;
  }
};

class WallpaperProvider : public QQuickImageProvider {
 public:
  explicit WallpaperProvider(const SignedInViewModel& model) : QQuickImageProvider(Image), model_(model) {}
  QImage requestImage(const QString&, QSize* size, const QSize&) override {
    if (size) *size = model_.wallpaper().size();
    return model_.wallpaper();
  }

 private:
  const SignedInViewModel& model_;
};

}  // namespace

void installSignedInImages(QQmlEngine& engine, const SignedInViewModel& model) {
  engine.addImageProvider("kvqr", new QrProvider);
  engine.addImageProvider("kvwallpaper", new WallpaperProvider(model));
}

}  // namespace kv::ui
