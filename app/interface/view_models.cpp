#include "app/interface/view_models.h"
#include "app/interface/kit.h"

#include "app/interface/presenters.h"
#include "app/session/host_session.h"
#include "transport/backend/account_service.h"
#include "transport/backend/update_gate.h"

namespace kv::ui {

namespace {

QStringList texts(const std::vector<PickerOption>& options) {
  QStringList list;
  for (const auto& option : options) list << qs(option.text);
  return list;
}

std::vector<PickerOption> displayOptionsOf(const session::HostSession& session) {
  std::vector<DisplayChoice> displays;
  for (const auto& display : session.displays.get()) {
    displays.push_back({display.display_id, static_cast<int>(display.frame.width), static_cast<int>(display.frame.height)});
  }
  return displayOptions(displays, session.selected_display.get());
}

}  // namespace

// --- SessionViewModel ---------------------------------------------------------------------

SessionViewModel::SessionViewModel(session::HostSession& session, QObject* parent) : QObject(parent), session_(session) {
  platform::watch(subscriptions_, [this] { Q_EMIT changed(); }, session_.update_required, session_.is_streaming, session_.is_hosting,
        session_.state, session_.displays, session_.selected_display, session_.target_fps, session_.resolution,
        session_.invitation_url, session_.pending_peer, session_.error_message);
}

bool SessionViewModel::updateRequired() const { return session_.update_required.get(); }
bool SessionViewModel::isStreaming() const { return session_.is_streaming.get(); }
bool SessionViewModel::isHosting() const { return session_.is_hosting.get(); }
QString SessionViewModel::state() const { return qs(session_.state.get()); }
QStringList SessionViewModel::displayOptions() const { return texts(displayOptionsOf(session_)); }
int SessionViewModel::displayIndex() const { return optionIndex(displayOptionsOf(session_), session_.selected_display.get()); }
QStringList SessionViewModel::frameRateOptions() const { return texts(ui::frameRateOptions()); }
int SessionViewModel::frameRateIndex() const { return optionIndex(ui::frameRateOptions(), session_.target_fps.get()); }

QStringList SessionViewModel::resolutionOptions() const {
  QStringList list;
  for (auto resolution : session::kAllCaptureResolutions) list << qs(std::string(session::rawValue(resolution)));
  return list;
}

int SessionViewModel::resolutionIndex() const {
  for (std::size_t i = 0; i < session::kAllCaptureResolutions.size(); ++i) {
    if (session::kAllCaptureResolutions[i] == session_.resolution.get()) return static_cast<int>(i);
  }
  return -1;
}

double SessionViewModel::settingsOpacity() const { return lockedCardOpacity(session_.is_hosting.get()); }
QString SessionViewModel::invitationUrl() const { return qs(session_.invitation_url.get().value_or("")); }
QString SessionViewModel::pendingPeer() const { return qs(session_.pending_peer.get().value_or("")); }
QString SessionViewModel::errorMessage() const { return qs(session_.error_message.get().value_or("")); }
void SessionViewModel::startHosting() { session_.startHosting(); }
void SessionViewModel::approvePendingRequest() { session_.approvePendingRequest(); }
void SessionViewModel::declinePendingRequest() { session_.declinePendingRequest(); }

void SessionViewModel::chooseDisplay(int index) {
  const auto options = displayOptionsOf(session_);
  if (index < 0 || index >= static_cast<int>(options.size())) return;
  session_.setSelectedDisplay(static_cast<std::uint32_t>(options[static_cast<std::size_t>(index)].value));
}

void SessionViewModel::chooseFrameRate(int index) {
  const auto options = ui::frameRateOptions();
  if (index < 0 || index >= static_cast<int>(options.size())) return;
  session_.setTargetFps(options[static_cast<std::size_t>(index)].value);
}

void SessionViewModel::chooseResolution(int index) {
  if (index < 0 || index >= static_cast<int>(session::kAllCaptureResolutions.size())) return;
  session_.setResolution(session::kAllCaptureResolutions[static_cast<std::size_t>(index)]);
}

void SessionViewModel::refreshDisplays() { session_.refreshDisplays(); }

void SessionViewModel::stopSharing() { session_.stop(session::texts::kSharingStopped, false); }

// --- AccountViewModel ---------------------------------------------------------------------

AccountViewModel::AccountViewModel(backend::AccountService& account, QObject* parent) : QObject(parent), account_(account) {
  platform::watch(subscriptions_, [this] { Q_EMIT changed(); }, account_.user, account_.is_busy, account_.error_text,
        account_.email_code_address);
}

bool AccountViewModel::signedIn() const { return account_.user.get().has_value(); }

QString AccountViewModel::email() const {
  const auto& user = account_.user.get();
  return user && user->email ? qs(*user->email) : QString();
}

QString AccountViewModel::avatarName() const {
  const auto& user = account_.user.get();
  return user ? qs(ui::avatarName(user->display_name, user->email)) : QString();
}

QString AccountViewModel::popoverText() const {
  const auto& user = account_.user.get();
  return qs(accountPopoverText(user ? user->email : std::nullopt));
}

bool AccountViewModel::isBusy() const { return account_.is_busy.get(); }
QString AccountViewModel::errorText() const { return qs(account_.error_text.get().value_or("")); }
QString AccountViewModel::emailCodeAddress() const { return qs(account_.email_code_address.get().value_or("")); }
void AccountViewModel::signOut() { account_.signOut(); }
void AccountViewModel::signInWithAppleWeb() { account_.signInWithAppleWeb(); }
void AccountViewModel::signInWithGoogle() { account_.signInWithGoogle(); }

// --- PermissionsViewModel -----------------------------------------------------------------

PermissionsViewModel::PermissionsViewModel(session::HostPermissions& permissions, QObject* parent)
    : QObject(parent), permissions_(permissions) {
  platform::watch(subscriptions_, [this] { Q_EMIT changed(); }, permissions_.capture_allowed, permissions_.input_allowed);
}

bool PermissionsViewModel::captureAllowed() const { return permissions_.capture_allowed.get(); }
bool PermissionsViewModel::inputAllowed() const { return permissions_.input_allowed.get(); }
void PermissionsViewModel::refresh(bool probe) { permissions_.refresh(probe); }
void PermissionsViewModel::requestScreenCapture() { permissions_.requestScreenCapture(); }
void PermissionsViewModel::requestAccessibility() { permissions_.requestAccessibility(); }
void PermissionsViewModel::relaunch() { permissions_.relaunch(); }

// --- UpdaterViewModel ---------------------------------------------------------------------

UpdaterViewModel::UpdaterViewModel(AppUpdater& updater, std::function<Date()> clock,
                                   std::function<void(const QUrl&)> open_url, QObject* parent)
    : QObject(parent), updater_(updater), clock_(std::move(clock)), open_url_(std::move(open_url)) {
  platform::watch(subscriptions_, [this] { Q_EMIT changed(); }, updater_.can_check, updater_.checks_automatically);
}

bool UpdaterViewModel::hasController() const { return updater_.controller() != nullptr; }
bool UpdaterViewModel::canCheck() const { return updater_.can_check.get(); }
bool UpdaterViewModel::checksAutomatically() const { return updater_.checks_automatically.get(); }
void UpdaterViewModel::setChecksAutomatically(bool value) { updater_.setChecksAutomatically(value); }
QString UpdaterViewModel::versionText() const { return qs(updater_.version_text()); }

QString UpdaterViewModel::lastCheckText() const {
  const UpdateController* controller = updater_.controller();
  return qs(ui::lastCheckText(controller ? controller->lastUpdateCheckDate() : std::nullopt, clock_(),
                              userLocale()));
}

QString UpdaterViewModel::downloadLinkTitle() const { return qs(ui::downloadLinkTitle()); }
void UpdaterViewModel::checkForUpdates() { updater_.checkForUpdates(); }
void UpdaterViewModel::openDownloadPage() { open_url_(QUrl(qs(downloadPageUrl()))); }
void UpdaterViewModel::reload() { Q_EMIT changed(); }

// --- RootViewModel ------------------------------------------------------------------------

RootViewModel::RootViewModel(session::HostSession& session, QObject* parent) : QObject(parent), session_(session) {
  platform::watch(subscriptions_, [this] { Q_EMIT changed(); }, session_.update_required, session_.is_streaming,
        session_.account().user, session_.update_gate().message);
}

QString RootViewModel::screen() const {
  return qs(std::string(screenName(chooseScreen(session_.update_required.get(), session_.is_streaming.get(),
                                                session_.account().user.get().has_value()))));
}

QString RootViewModel::updateMessage() const { return qs(updateRequiredMessage(session_.update_gate().message.get())); }

QString RootViewModel::traySymbol() const {
  return qs(std::string(ui::traySymbol(session_.update_required.get(), session_.is_streaming.get())));
}

double RootViewModel::columnWidth(bool signed_in, double width, double height) const {
  return ui::columnWidth(signed_in, width, height);
}

void RootViewModel::watchPresses(QObject& window) { presses_ = new LastPressWatch(window); }

int RootViewModel::changeFocusReason() const { return presses_ ? presses_->focusReason() : Qt::OtherFocusReason; }

}  // namespace kv::ui
