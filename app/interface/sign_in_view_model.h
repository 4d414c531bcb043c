#pragma once

// The signed-out screen's view model: the layout for the window's size, the error slot, which
// sign-in page shows, the three sign-in buttons, "Create an invitation", the legal line's pages
// and both e-mail steps (the address's send button; the code's digits, submission and resend
// line). Texts and rules come from sign_in_presenters.h; operations go to the account service
// and the host session. The screen's own view state (the e-mail step chosen, the code typed)
// starts empty each time a screen calls reset() or resetCode(). The sign-in buttons and the busy
// flag are the account view model's. Main thread only.

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/interface/interface_window.h"
#include "app/interface/sign_in_presenters.h"
#include "platform/date.h"
#include "platform/published.h"

namespace kv::session {
class HostSession;
}

namespace kv::ui {

class SignInViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SignIn)
  QML_SINGLETON
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString page READ page NOTIFY changed)
  Q_PROPERTY(bool isSendingCode READ isSendingCode NOTIFY changed)
  Q_PROPERTY(double buttonsOpacity READ buttonsOpacity NOTIFY changed)
  Q_PROPERTY(double noAccountOpacity READ noAccountOpacity NOTIFY changed)
  Q_PROPERTY(bool showsSharingPanel READ showsSharingPanel NOTIFY changed)
  Q_PROPERTY(QString legalText READ legalText CONSTANT)
  Q_PROPERTY(QString codeHeader READ codeHeader NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(QString resendTitle READ resendTitle NOTIFY changed)
  Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY changed)

 public:
  static SignInViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<SignInViewModel>(engine); }
  // `clock` gives the wall-clock now of the resend countdown; `open_url` opens a page in the
  // user's browser: false when the browser could not start, and the function it is given runs
  // later (on the main thread) when the browser started and then did not open the page.
  using OpenUrl = std::function<bool(const QUrl& url, std::function<void()> refused)>;
  SignInViewModel(session::HostSession& session, std::function<Date()> clock, OpenUrl open_url,
                  QObject* parent = nullptr);

  QString errorText() const;
  QString page() const;  // "buttons", "emailAddress" or "emailCode"
  bool isSendingCode() const;
  double buttonsOpacity() const;
  double noAccountOpacity() const;
  bool showsSharingPanel() const;
  QString legalText() const;
  QString codeHeader() const;
  QString code() const;
  QString resendTitle() const;
  bool resendEnabled() const;

  // Keys: sideBySide (bool), heroHeight, columnWidth (0: the root column's width).
  Q_INVOKABLE QVariantMap layout(double width, double height) const;
  // Keys: enabled (bool), opacity, accessibleName.
  Q_INVOKABLE QVariantMap sendButton(const QString& email) const;
  // The box the next digit fills for a code of that length; -1 without focus.
  Q_INVOKABLE int highlightedBox(int code_length, bool focused) const;

  // A new screen: the buttons page and an empty code.
  Q_INVOKABLE void reset();
  Q_INVOKABLE void signInWithApple();
  Q_INVOKABLE void signInWithGoogle();
  Q_INVOKABLE void openEmail();
  Q_INVOKABLE void closeEmail();
  Q_INVOKABLE void createInvitation();
  Q_INVOKABLE void openLink(const QString& url);
  // The address step's action (return key and "Send Code").
  Q_INVOKABLE void submitEmail(const QString& email);
  // The code step: a fresh, empty code; an edit of the hidden field; the other controls.
  Q_INVOKABLE void resetCode();
  Q_INVOKABLE void editCode(const QString& text);
  Q_INVOKABLE void changeEmail();
  Q_INVOKABLE void resendCode();
  // Re-reads the clock for the countdown (the view's one-second timeline).
  Q_INVOKABLE void tick();

 Q_SIGNALS:
  void changed();
  // A failed verification cleared the digits: the code field takes focus again.
  void codeCleared();

 private:
  void busyChanged();
  void started(ErrorSlot::Action action);

  session::HostSession& session_;
  std::function<Date()> clock_;
  OpenUrl open_url_;
  // Actions started so far: a page's late refusal is told only while no other action followed.
  std::uint64_t actions_started_ = 0;
  bool is_email_open_ = false;
  bool was_hosting_ = false;
  ErrorSlot error_slot_;
  CodeEntry code_entry_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace kv::ui
