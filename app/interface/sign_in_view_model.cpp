/*
 * Adapts the signed-out screen's presenter rules for QML. The getters read the session's and the
 * account's published values when asked and pass them through the sign_in_presenters functions, so
 * the single changed() signal is enough for the view to re-read everything. The constructor
 * subscribes to those values, re-emits changed() and tells ErrorSlot when an error is published.
 * Each user action calls started() first, which counts it and informs the error slot, and then
 * hands the operation to the account or the host session. CodeEntry holds the typed digits, and
 * the account's busy flag drives their clearing after a failed verification.
 */
#include "app/interface/sign_in_view_model.h"
#include "app/interface/kit.h"

#include <algorithm>

#include <QPointer>

#include "app/session/host_session.h"
#include "platform/log.h"
#include "transport/backend/account_service.h"

namespace kv::ui {

namespace {
}  // namespace

SignInViewModel::SignInViewModel(session::HostSession& session, std::function<Date()> clock,
                                 OpenUrl open_url, QObject* parent)
    : QObject(parent), session_(session), clock_(std::move(clock)), open_url_(std::move(open_url)) {
  auto& account = session_.account();
  // Shared by every subscription whose only effect is a repaint; the published value itself is
  // ignored.
  const auto notify = [this](const auto&) { Q_EMIT changed(); };
  // The busy flag goes through busyChanged(), which can also clear the digits and emit
  // codeCleared().
  subscriptions_.push_back(account.is_busy.subscribe([this](const bool&) { busyChanged(); }));
  // A newly published account error counts as standing again, so a failure after an action shows
  // even though started() hid the previous sentence.
  subscriptions_.push_back(account.error_text.subscribe([this](const auto&) {
    error_slot_.accountErrorPublished();
    Q_EMIT changed();
  }));
  subscriptions_.push_back(account.email_code_address.subscribe(notify));
  subscriptions_.push_back(account.email_resend_at.subscribe(notify));
  subscriptions_.push_back(account.is_sending_code.subscribe(notify));
  subscriptions_.push_back(session_.error_message.subscribe([this](const auto&) {
    error_slot_.sessionErrorPublished();
    Q_EMIT changed();
  }));
  subscriptions_.push_back(session_.pending_peer.subscribe(notify));
  subscriptions_.push_back(session_.invitation_url.subscribe(notify));
  // Sharing started from elsewhere (the menu-bar panel) is the next action as well.
  was_hosting_ = session_.is_hosting.get();
  subscriptions_.push_back(session_.is_hosting.subscribe([this](const bool& hosting) {
    if (hosting && !was_hosting_) error_slot_.started(ErrorSlot::Action::invitation);
    was_hosting_ = hosting;
    Q_EMIT changed();
  }));
  subscriptions_.push_back(session_.state.subscribe(notify));
}

QString SignInViewModel::errorText() const {
  // The slot is recomputed on every read from both current texts, so a hidden sentence returns as
  // soon as ErrorSlot says it stands.
  return qs(error_slot_.shown(session_.account().error_text.get(), session_.error_message.get()));
}

QString SignInViewModel::page() const {
  // A pending code address selects the code step even when the e-mail step was never opened in
  // this model.
  const auto which = signInPage(session_.account().email_code_address.get().has_value(), is_email_open_);
  return qs(std::string(signInPageName(which)));
}

bool SignInViewModel::isSendingCode() const { return session_.account().is_sending_code.get(); }
double SignInViewModel::buttonsOpacity() const { return signInButtonsOpacity(session_.account().is_busy.get()); }
double SignInViewModel::noAccountOpacity() const {
  return noAccountRowOpacity(session_.account().is_busy.get(), session_.is_hosting.get(), session_.state.get());
}

bool SignInViewModel::showsSharingPanel() const {
  return ui::signedOutShowsSharingPanel(session_.pending_peer.get().has_value(), session_.invitation_url.get().has_value(),
                                        session_.is_hosting.get());
}

QString SignInViewModel::legalText() const {
  return qs("By continuing, you agree to the <a href=\"" + termsUrl() + "\">Terms of Use</a> and <a href=\"" +
            privacyUrl() + "\">Privacy Policy</a>.");
}

QString SignInViewModel::codeHeader() const { return qs(codeHeaderText(session_.account().email_code_address.get())); }
QString SignInViewModel::code() const { return qs(code_entry_.code()); }

QString SignInViewModel::resendTitle() const {
  const auto& account = session_.account();
  return qs(resendLine(account.email_resend_at.get(), clock_(), account.is_sending_code.get(), account.is_busy.get()).title);
}

bool SignInViewModel::resendEnabled() const {
  const auto& account = session_.account();
  return resendLine(account.email_resend_at.get(), clock_(), account.is_sending_code.get(), account.is_busy.get()).enabled;
}

QVariantMap SignInViewModel::layout(double width, double height) const {
  const SignedOutLayout chosen = signedOutLayout(width, height);
  return {{"sideBySide", chosen.side_by_side}, {"heroHeight", chosen.hero_height}, {"columnWidth", chosen.column_width}};
}

QVariantMap SignInViewModel::sendButton(const QString& email) const {
  const SendButtonLook look = sendButtonLook(email.toStdString(), isSendingCode());
  return {{"enabled", look.enabled}, {"opacity", look.opacity}, {"accessibleName", qs(look.accessibility_label)}};
}

int SignInViewModel::highlightedBox(int code_length, bool focused) const {
  // QML may pass a negative length; it is clamped to 0 first, because the size_t cast would
  // otherwise wrap it to a huge value.
  return highlightedCodeBox(static_cast<std::size_t>(std::max(code_length, 0)), focused);
}

void SignInViewModel::reset() {
  // Already on the buttons page with no digits: nothing changes, so no changed() is emitted and
  // the view re-reads nothing.
  if (!is_email_open_ && code_entry_.code().empty()) return;
  is_email_open_ = false;
  code_entry_.clear();
  Q_EMIT changed();
}

void SignInViewModel::started(ErrorSlot::Action action) {
  // openLink() compares against this counter to drop a late refusal once any other action has
  // followed.
  ++actions_started_;
  error_slot_.started(action);
  Q_EMIT changed();
}

void SignInViewModel::signInWithApple() {
  started(ErrorSlot::Action::sign_in);
  session_.account().signInWithAppleWeb();
}

void SignInViewModel::signInWithGoogle() {
  started(ErrorSlot::Action::sign_in);
  session_.account().signInWithGoogle();
}

void SignInViewModel::openEmail() {
  // Set before started() so that the changed() emitted there already shows the address page.
  is_email_open_ = true;
  started(ErrorSlot::Action::sign_in);
}

void SignInViewModel::closeEmail() {
  // Closing is not an action, so the error slot keeps whatever it shows.
  is_email_open_ = false;
  Q_EMIT changed();
}

void SignInViewModel::createInvitation() {
  started(ErrorSlot::Action::invitation);
  session_.startHosting();
}

void SignInViewModel::openLink(const QString& url) {
  started(ErrorSlot::Action::page);
  const auto fail = [this, url] {
    error_slot_.pageFailed(legalPageCouldNotOpen(url.toStdString()));
    Q_EMIT changed();
  };
  // The refusal may arrive after the model is gone (QPointer) or after other actions. For example,
  // openLink leaves the counter at 3 and a Google sign-in moves it to 4; the late refusal then
  // sees 4 ≠ 3 and says nothing.
  const auto refused = [self = QPointer<SignInViewModel>(this), fail, attempt = actions_started_] {
    if (self && self->actions_started_ == attempt) fail();
  };
  // True means the browser started; a later failure can still come through `refused`.
  if (open_url_(QUrl(url), refused)) return;
  platform::logWarning("interface", "the browser could not open {}", url.toStdString());
  fail();
}

void SignInViewModel::submitEmail(const QString& email) {
  const std::string text = email.toStdString();
  // A refused send is not an action: the error slot keeps its sentences.
  if (!shouldSendCode(text, isSendingCode())) return;
  started(ErrorSlot::Action::sign_in);
  session_.account().sendEmailCode(text);
}

void SignInViewModel::resetCode() {
  const bool had_code = !code_entry_.code().empty();
  code_entry_.clear();
  if (had_code) Q_EMIT changed();
}

void SignInViewModel::editCode(const QString& text) {
  const std::optional<std::string> submit = code_entry_.edit(text.toStdString(), session_.account().is_busy.get());
  // Emitted before verification so the view shows the final digit before the service's busy change
  // arrives.
  Q_EMIT changed();
  if (submit) session_.account().verifyEmailCode(*submit);
}

// No local state changes here; the page follows the account's published code address.
void SignInViewModel::changeEmail() { session_.account().cancelEmailCode(); }

void SignInViewModel::resendCode() {
  code_entry_.clear();
  Q_EMIT changed();
  // Without a pending address the digits are cleared but no request is sent.
  if (const auto& address = session_.account().email_code_address.get()) session_.account().sendEmailCode(*address);
}

void SignInViewModel::tick() { Q_EMIT changed(); }

void SignInViewModel::busyChanged() {
  const auto& account = session_.account();
  const bool cleared = code_entry_.busyChanged(account.is_busy.get(), account.email_code_address.get().has_value(),
                                               account.error_text.get().has_value());
  Q_EMIT changed();
  // Emitted after changed() so the view already holds the empty code when the field takes focus
  // again.
  if (cleared) Q_EMIT codeCleared();
}

}  // namespace kv::ui
