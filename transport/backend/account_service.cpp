/*
 * Builds this device's identity and its sign-in, presence and deletion parts, each given hooks
 * that write into the service's published values, and then restores a saved session. The saved
 * session is read and written off the loop through `session_store_`, and each answer carries the
 * `session_epoch_` token taken when the work began; an answer whose token is no longer current is
 * dropped. Every callback that can arrive later is wrapped by `whileAlive`, so none runs after the
 * destructor. A sign-in, whether restored or adopted, ends in `startPresence`; `signOut` closes
 * presence first.
 */
#include "transport/backend/account_service.h"

#include "platform/log.h"
#include "platform/off_loop.h"
#include "platform/main_thread.h"
#include "platform/random.h"
#include "platform/text.h"
#include "transport/backend/json_fields.h"
#include "transport/backend/quenda_session.h"
#include "transport/backend/token_lifetime.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {

using signalling::TransportError;

// `session_store_` and `requests_` are built from `context_`, not from the moved-from parameter.
// This only works because `context_` is declared before them.
AccountService::AccountService(AccountDevice::Kind kind, std::string_view name, Context context)
    : context_(std::move(context)),
      session_store_(context_.secrets),
      requests_({context_.loop, context_.http, context_.config}) {
  KV_ASSERT_MAIN_THREAD();
  const auto stored_id = context_.defaults.string(kDeviceIDKey);
  // An id is made only when none is stored yet. Writing it back on every start keeps the stored
  // value equal to `device_.id`.
  const std::string device_id = stored_id ? *stored_id : platform::Uuid::random().text();
  context_.defaults.set(kDeviceIDKey, device_id);
  device_ = AccountDevice{device_id, platform::graphemePrefix(name, kMaxDeviceNameLength), kind, std::nullopt};
  email_ = makeEmailSignIn();
  web_ = makeWebSignIn();
  // These are only the default flows, and the owner may replace them. An empty replacement makes
  // `runWebSignIn` report a failed sign-in.
  apple_web_sign_in = [this] { web_->signInWithApple(); };
  google_sign_in = [this] { web_->signInWithGoogle(); };
  // `device_` must be filled in before this line, because `makePresence` hands it to the presence
  // context.
  presence_ = makePresence();
  deletion_ = makeDeletion();

  // Comes last because restoring can call `startPresence` and `setErrorText`, and both need the
  // parts made above.
  readSavedSession();
}

void AccountService::readSavedSession() {
  // Clears the mark of an earlier failed read. The epoch taken here lets a sign-in or sign-out
  // that finishes before the read answers win over it.
  unread_session_epoch_.reset();
  platform::runOffLoop(
      context_.secret_work, context_.loop, [store = session_store_]() mutable { return store.loadSavedSession(); },
      whileAlive([this, epoch = session_epoch_.current()](const signalling::KeychainLoadResult& read) {
        if (session_epoch_.isCurrent(epoch)) restoreSession(read);  // else a sign-in or sign-out came first
      }));
}

void AccountService::retrySavedSession() {
  // After a sign-in or sign-out the stored token is no longer current, so no read is retried. A
  // retry can also only follow a failed read, because only that sets the token.
  if (unread_session_epoch_ && session_epoch_.isCurrent(*unread_session_epoch_)) readSavedSession();
}

void AccountService::restoreSession(const signalling::KeychainLoadResult& read) {
  if (!read.data) {
    // A successful read with no data, or an item that is not found, means nothing was saved: the
    // service starts signed out without an error.
    if (read.status == platform::kSecretSuccess || read.status == platform::kSecretItemNotFound) return;
    // The store could not answer (a keyring left locked): the session is still stored, and
    // nothing may treat this start as signed out for good.
    unread_session_epoch_ = session_epoch_.current();
    platform::logWarning("account",
                         "the saved sign-in could not be read (error {}); it stays stored and is read again at the "
                         "next start of sharing",
                         read.status);
    setErrorText(unreadSessionText(read.status));
    return;
  }
  // A stored record we cannot read is left where it is: the user simply starts signed out.
  if (const auto session = QuendaSession::decode(*read.data)) {
    // Only the messages about an unreadable saved session are cleared, so any other error shown
    // stays.
    for (const char* unread : {kSignInInLockedKeyring, kSignInUnreadable, kSignInKeyringStopped}) {
      if (error_text.get() == unread) setErrorText(std::nullopt);
    }
    // `id_token_` stays empty here, so the first `validIDToken` refreshes before it answers.
    // Keeping the bytes lets `saveCurrentSession` skip rewriting an identical record.
    stored_session_ = *read.data;
    user.set(session->user);
    refresh_token_ = session->refresh_token;
    startPresence();
  }
}

AccountService::~AccountService() {
  // Ends liveness first, so that no wrapped callback reaches the half-destroyed service while
  // presence closes.
  alive_.end();
  closePresence();
}

std::optional<Bytes> AccountService::randomBytes(std::size_t count) const {
  // An injected source from the context takes precedence; without one, the system's secure
  // generator is used.
  return context_.random ? context_.random(count) : platform::secureRandomBytes(count);
}

std::unique_ptr<EmailSignIn> AccountService::makeEmailSignIn() {
  EmailSignIn::Hooks hooks;
  hooks.is_busy = [this] { return is_busy.get(); };
  hooks.set_busy = [this](bool busy) { is_busy.set(busy); };
  hooks.publish_sending = [this](bool sending) { is_sending_code.set(sending); };
  hooks.publish_address = [this](std::optional<std::string> address) { email_code_address.set(std::move(address)); };
  hooks.publish_resend_at = [this](Date at) { email_resend_at.set(at); };
  hooks.show_error = [this](std::optional<std::string> text) { setErrorText(std::move(text)); };
  hooks.adopt = [this](const core::Json& answer) { adoptSignIn(answer, std::nullopt); };
  return std::make_unique<EmailSignIn>(EmailSignIn::Context{context_.loop, requests_}, std::move(hooks));
}

std::unique_ptr<WebSignIn> AccountService::makeWebSignIn() {
  WebSignIn::Hooks hooks;
  hooks.sign_in = [this](std::string post_body, std::optional<std::string> name) {
    signInWithIdentityProvider(std::move(post_body), std::move(name));
  };
  hooks.set_busy = [this](bool busy) { is_busy.set(busy); };
  hooks.show_error = [this](std::string text) { setErrorText(std::move(text)); };
  return std::make_unique<WebSignIn>(
      WebSignIn::Context{context_.loop, context_.config, requests_,
                         [this](std::size_t count) { return randomBytes(count); }, context_.web_authenticator},
      std::move(hooks));
}

std::unique_ptr<AccountPresence> AccountService::makePresence() {
  AccountPresence::Hooks hooks;
  hooks.id_token = [this](Completion<std::string> done) { validIDToken(std::move(done)); };
  hooks.is_signed_in = [this] { return user.get().has_value(); };
  hooks.end_session = [this](const std::string& text) {
    signOut();
    setErrorText(text);
  };
  hooks.show_error = [this](const std::string& text) { setErrorText(text); };
  hooks.devices = [this](std::vector<AccountDevice> listed) { devices.set(std::move(listed)); };
  hooks.online = [this](bool online) { is_online.set(online); };
  hooks.connect_request = [this](const AccountDevice& from) {
    if (on_connect_request) on_connect_request(from);
  };
  hooks.invitation = [this](const AccountDevice& from, const std::string& url) {
    if (on_invitation) on_invitation(from, url);
  };
  return std::make_unique<AccountPresence>(
      AccountPresence::Context{context_.loop, context_.sockets, context_.config, context_.network_check, device_},
      std::move(hooks));
}

std::unique_ptr<AccountDeletion> AccountService::makeDeletion() {
  AccountDeletion::Hooks hooks;
  hooks.set_deleting = [this](bool deleting) { is_deleting.set(deleting); };
  hooks.prompt_for_code = [this] { deletion_code_prompt.set(deletion_code_prompt.get() + 1); };
  hooks.show_error = [this](std::optional<std::string> text) { setErrorText(std::move(text)); };
  hooks.deleted = [this] {
    if (on_account_deleted) on_account_deleted();
  };
  return std::make_unique<AccountDeletion>(
      *this,
      AccountDeletion::Context{context_.loop, context_.apple_authorizer,
                               [this](std::size_t count) { return randomBytes(count); }},
      std::move(hooks));
}

std::vector<AccountDevice> AccountService::other_devices() const {
  std::vector<AccountDevice> others;
  // Keeps list order. For example, with devices [A, this, B] the result is [A, B].
  for (const auto& d : devices.get())
    if (d.id != device_.id) others.push_back(d);
  return others;
}

void AccountService::saveCurrentSession() {
  // Both the user and the refresh token are needed to save; a half session is never written.
  if (!user.get() || !refresh_token_) return;
  // A session we cannot write still works for this run; the person is not told.
  const auto data = QuendaSession{*user.get(), *refresh_token_}.encoded();
  // Unchanged (a refresh that kept the refresh token): nothing is written, and no keyring asked.
  if (!data || data == stored_session_) return;
  // Taken as stored only once the store took it: after a refused write the next save of the same
  // bytes writes again, rather than leave the store with an older refresh token than this run's.
  platform::runOffLoop(
      context_.secret_work, context_.loop,
      [store = session_store_, data = *data]() mutable { return store.saveSession(data); },
      whileAlive([this, data = *data, epoch = session_epoch_.current()](platform::SecretStatus status) {
        // After a refused write `stored_session_` stays as it was, so the next save of the same
        // bytes writes again. The epoch check keeps a late success from an older session from
        // marking its bytes as stored.
        if (status != platform::kSecretSuccess) {
          platform::logWarning("account", "the sign-in could not be saved (error {}); the next token refresh saves it",
                               status);
        } else if (session_epoch_.isCurrent(epoch)) {
          stored_session_ = data;
        }
      }));
}

void AccountService::adoptSignIn(const core::Json& response, std::optional<std::string> fallback_name) {
  KV_ASSERT_MAIN_THREAD();
  const auto local_id = stringField(response, "localId");
  const auto id_token = stringField(response, "idToken");
  const auto refresh_token = stringField(response, "refreshToken");
  // The throw comes before any state changes, so an incomplete answer leaves the current session
  // untouched.
  if (!local_id || !id_token || !refresh_token) throw TransportError::authentication();

  std::optional<std::string> display_name = stringField(response, "displayName");
  // Precedence is "displayName", then "fullName", then the caller's name. An answer with only
  // "fullName" uses it even when a fallback was given.
  if (!display_name) display_name = stringField(response, "fullName");
  if (!display_name) display_name = std::move(fallback_name);
  const auto email = stringField(response, "email");
  const core::Json* expires_in = response.is_object() && response.contains("expiresIn") ? &response.at("expiresIn") : nullptr;
  const double lifetime = tokenLifetimeSeconds(expires_in);

  // Abandoning the refresh before the new tokens are installed makes the old session's waiters
  // fail, rather than receive the new session's token.
  abandonRefresh();
  context_.secrets.askAgain();  // the person signed in: the keyring may ask for the session's write
  user.set(AccountUser{*local_id, email, display_name});
  id_token_ = *id_token;
  refresh_token_ = *refresh_token;
  // The expiry is measured from the loop's clock at adoption, not from when the request was sent.
  id_token_expiry_ = context_.loop.now().adding(lifetime);
  saveCurrentSession();
  setErrorText(std::nullopt);
  startPresence();
}

void AccountService::signInWithIdentityProvider(std::string post_body, std::optional<std::string> fallback_name) {
  // An empty name counts as none, so it can never become the display name.
  if (fallback_name && fallback_name->empty()) fallback_name.reset();
  is_busy.set(true);
  // `adoptSignIn` exceptions are caught inside the answer, so `is_busy` is cleared on every path,
  // whether the request succeeded, failed or came back unusable.
  requests_.signInWithIdp(post_body, whileAlive([this, fallback_name](Outcome<core::Json> outcome) {
    bool adopted = false;
    if (outcome.ok()) {
      try {
        adoptSignIn(outcome.value(), fallback_name);
        adopted = true;
      } catch (const std::exception& e) {
        platform::logWarning("account", "the signed-in account could not be adopted: {}", e.what());
      }
    }
    if (!adopted) setErrorText("Sign-in failed. Try again.");
    is_busy.set(false);
  }));
}

void AccountService::runWebSignIn(WebSignInFlow flow) {
  if (is_busy.get()) return;
  // Busy is checked only when this is called. The flow runs later from the loop, after the caller
  // has returned.
  context_.loop.post(whileAlive([this, flow = std::move(flow)] {
    if (flow) flow();
    else setErrorText("Sign-in failed. Try again.");
  }));
}

void AccountService::signInWithAppleWeb() { runWebSignIn(apple_web_sign_in); }

void AccountService::signInWithGoogle() { runWebSignIn(google_sign_in); }

void AccountService::signOut() {
  KV_ASSERT_MAIN_THREAD();
  // Presence is closed before the tokens are cleared. The stored record's deletion is queued with
  // no answer awaited, and `stored_session_` is reset so a later save of the same bytes writes
  // again.
  closePresence();
  context_.secrets.askAgain();  // the person signed out: the keyring may ask for the deletion
  platform::runOffLoop(context_.secret_work, [store = session_store_]() mutable { store.deleteSavedSession(); });
  stored_session_.reset();
  abandonRefresh();
  user.set(std::nullopt);
  refresh_token_.reset();
  id_token_.reset();
  devices.set({});
  // Drops any pending code step of the e-mail sign-in, together with its published address.
  email_->forget();
  setErrorText(std::nullopt);
}

}  // namespace kv::backend
