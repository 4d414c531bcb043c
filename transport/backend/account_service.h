#pragma once

// The account side of the host: signs the user in (an e-mail code, or Apple's or Google's
// token from a sign-in page in the browser or from the native Apple request), deletes the
// account after the user proved again who they are, keeps the identity-toolkit session
// (refresh token in the secret store, ID token in memory), keeps the presence socket through
// which the account's other devices see this device and ask it to connect, and talks to the
// service's own REST endpoints. The presence socket (AccountPresence), the deletion
// (AccountDeletion), the e-mail code sign-in (EmailSignIn), the Apple and Google sign-ins
// (WebSignIn) and the HTTP calls (AccountRequests) are parts of their own; the service keeps the
// session and its tokens and the published values.
//
// Everything runs on the main thread: the published values change there, network answers are
// handled there, and every callback into the owner (on_connect_request, ...) is made there.
// Work started for a presence connection carries that connection's generation and is dropped
// when the connection was restarted or closed meanwhile.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire_json.h"
#include "platform/executor.h"
#include "platform/date.h"
#include "platform/defaults.h"
#include "platform/encoding.h"
#include "platform/generation.h"
#include "platform/liveness.h"
#include "platform/published.h"
#include "platform/run_loop.h"
#include "platform/secret_store.h"
#include "platform/web_auth_session.h"
#include "transport/backend/apple_id_authorization.h"
#include "transport/backend/account_deletion.h"
#include "transport/backend/account_device.h"
#include "transport/backend/account_email_sign_in.h"
#include "transport/backend/account_presence.h"
#include "transport/backend/account_requests.h"
#include "transport/backend/account_session_store.h"
#include "transport/backend/account_user.h"
#include "transport/backend/account_web_sign_in.h"
#include "transport/backend/http_client.h"
#include "transport/backend/outcome.h"
#include "transport/backend/presence_packet.h"
#include "transport/backend/service_config.h"
#include "transport/backend/sign_in_values.h"
#include "transport/backend/web_socket.h"
#include "transport/signalling/network_report.h"

namespace kv::backend {

class AccountService {
 public:
  static constexpr const char* kDeviceIDKey = "kestrelvane.device_id";
  static constexpr std::size_t kMaxDeviceNameLength = 64;  // user-perceived characters

  static constexpr double kRequestTimeoutSeconds = AccountRequests::kRequestTimeoutSeconds;
  static constexpr double kPingIntervalSeconds = AccountPresence::kPingIntervalSeconds;
  static constexpr double kReconnectDelaySeconds = AccountPresence::kReconnectDelaySeconds;
  static constexpr double kLivenessWaitSeconds = AccountPresence::kLivenessWaitSeconds;
  static constexpr double kNetworkCheckTimeoutSeconds = AccountPresence::kNetworkCheckTimeoutSeconds;

  using NetworkChecker = AccountPresence::NetworkChecker;
  // A web sign-in flow; it reports its own failures into error_text.
  using WebSignInFlow = std::function<void()>;

  // What the service works with. Everything referenced must outlive the service.
  struct Context {
    platform::RunLoop& loop;
    platform::Defaults& defaults;
    platform::SecretStore& secrets;
    HttpClient& http;
    WebSocketFactory& sockets;
    ServiceConfig config;
    NetworkChecker network_check;  // none: no report is measured after a connect
    // The sign-in page in the browser; none: web sign-in cannot open (setWebAuthenticator()
    // may provide it later).
    platform::WebAuthenticator* web_authenticator = nullptr;
    // The native Apple ID request; none: account deletion re-authenticates an Apple account on
    // Apple's sign-in page in the browser instead.
    AppleIDAuthorizer* apple_authorizer = nullptr;
    // Random bytes for nonces, states and verifiers; none: the system's generator.
    RandomSource random;
    // Where the saved session is read and written: a queue off the main thread in the
    // application, as a keyring may hold a call for as long as it asks for its password;
    // none: at once on the calling thread.
    platform::Executor* secret_work = nullptr;
  };

  using AppleWebToken = WebSignIn::AppleWebToken;

  // This device as `kind` with `name` (cut to 64 user-perceived characters). Reads (or makes
  // and stores) the device id, restores a saved session and, when there is one, starts the
  // presence connection. With a `secret_work` queue the saved session is restored once its read
  // comes back (unless a sign-in or sign-out came first); the user reads as signed out until then.
  AccountService(AccountDevice::Kind kind, std::string_view name, Context context);
  ~AccountService();

  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // --- Published state ---------------------------------------------------------------------
  platform::Published<std::optional<AccountUser>, AccountService> user;
  // The account's devices as presence last listed them, sorted (ios before mac, then name, then
  // id); this device may be among them.
  platform::Published<std::vector<AccountDevice>, AccountService> devices;
  platform::Published<bool, AccountService> is_busy{false};  // a sign-in or code check in flight
  platform::Published<bool, AccountService> is_online{false};  // presence has heard from the service
  platform::Published<std::optional<std::string>, AccountService> error_text;
  platform::Published<bool, AccountService> is_deleting{false};
  platform::Published<std::optional<std::string>, AccountService> email_code_address;
  platform::Published<std::optional<Date>, AccountService> email_resend_at;
  platform::Published<bool, AccountService> is_sending_code{false};
  platform::Published<int, AccountService> deletion_code_prompt{0};

  // --- Owner callbacks ---------------------------------------------------------------------
  std::function<void()> on_account_deleted;
  std::function<void(const AccountDevice&)> on_connect_request;  // on a mac-kind device
  std::function<void(const AccountDevice&, const std::string& url)> on_invitation;  // on an ios-kind device
  // The web sign-in flows; signInWithAppleWeb() and signInWithGoogle() run them.
  WebSignInFlow apple_web_sign_in;
  WebSignInFlow google_sign_in;

  const AccountDevice& device() const { return device_; }
  // `devices` without this device, in list order.
  std::vector<AccountDevice> other_devices() const;

  // --- Session -----------------------------------------------------------------------------
  // Reads the saved session again when the last read found its store unable to answer (a
  // keyring left locked: error_text says so) and no sign-in or sign-out came since; nothing
  // otherwise. The host calls it when the person starts sharing again.
  void retrySavedSession();
  // Closes presence, deletes the saved session and clears the user, tokens, device list,
  // pending code address and error text.
  void signOut();
  // Turns a sign-in answer ("localId", "idToken", "refreshToken"; "displayName" or "fullName",
  // "email", "expiresIn") into the session, saves it and (re)starts presence. Throws
  // signalling::TransportError(authentication) when a required member is missing; nothing
  // changes then.
  void adoptSignIn(const core::Json& response, std::optional<std::string> fallback_name);
  // The identity-provider sign-in: is_busy while the request runs; any failure shows
  // "Sign-in failed. Try again.".
  void signInWithIdentityProvider(std::string post_body, std::optional<std::string> fallback_name);
  // Runs a web sign-in flow unless a sign-in is already busy.
  void runWebSignIn(WebSignInFlow flow);
  void signInWithAppleWeb();
  void signInWithGoogle();
  void setWebAuthenticator(platform::WebAuthenticator* authenticator) { web_->setAuthenticator(authenticator); }

  // --- Apple and Google sign-in (WebSignIn) -------------------------------------------------
  void appleWebIDToken(Completion<AppleWebToken> done) { web_->appleWebIDToken(std::move(done)); }
  void prepareAppleRequest(AppleIDRequest& request) { web_->prepareAppleRequest(request); }
  void completeApple(const AppleAuthorizationResult& result) { web_->completeApple(result); }
  // is_busy during Google's token exchange.
  void googleIDToken(Completion<std::string> done) { web_->googleIDToken(std::move(done)); }
  void startWebAuthenticationSession(const std::string& url, const std::string& callback_scheme,
                                     Completion<std::string> continuation) {
    web_->startWebAuthenticationSession(url, callback_scheme, std::move(continuation));
  }
  static std::optional<std::string> queryItemValue(std::string_view name, std::string_view url) {
    return WebSignIn::queryItemValue(name, url);
  }
  static std::optional<core::Json> jsonDictionary(std::string_view text) { return WebSignIn::jsonDictionary(text); }

  // --- Account deletion --------------------------------------------------------------------
  // Re-authenticates with the account's provider, checks that it is the same account, deletes
  // it at the service and at the identity toolkit, and signs out. Nothing while signed out or
  // while a deletion runs.
  void deleteAccount() { deletion_->start(); }
  // The code an e-mail re-authentication waits for (after deletion_code_prompt rose).
  void confirmDeletion(const std::string& code) { deletion_->confirm(code); }
  void cancelDeletion() { deletion_->cancel(); }
  void resendDeletionCode() { deletion_->resendCode(); }

  // --- E-mail code sign-in (EmailSignIn) ---------------------------------------------------
  void sendEmailCode(std::string_view address) { email_->send(address); }
  void verifyEmailCode(std::string_view code) { email_->verify(code); }
  // Leaves the code step: email_code_address and error_text cleared.
  void cancelEmailCode() { email_->cancel(); }

  // --- Identity-toolkit and token calls ----------------------------------------------------
  // The ID token for an "Authorization: Bearer" header, refreshed first when it is missing or
  // expired. Callers that find it expired at the same time share one refresh request.
  void validIDToken(Completion<std::string> done);
  // Exchanges an e-mail code for an identity-toolkit sign-in answer ("localId" and "email"
  // set from the verification).
  void signInWithEmailCode(const std::string& email, const std::string& code, Completion<core::Json> done) {
    email_->signIn(email, code, std::move(done));
  }
  void signInWithIdp(const std::string& post_body, Completion<core::Json> done) {
    requests_.signInWithIdp(post_body, std::move(done));
  }
  void signInWithCustomToken(const std::string& token, Completion<core::Json> done) {
    requests_.signInWithCustomToken(token, std::move(done));
  }
  // The provider ids of the account of `id_token`, in order; empty when the answer has none.
  void lookup(const std::string& id_token, Completion<std::vector<std::string>> done) {
    requests_.lookup(id_token, std::move(done));
  }
  void deleteIdentity(const std::string& id_token, Completion<Done> done) {
    requests_.deleteIdentity(id_token, std::move(done));
  }

  // --- Presence (AccountPresence) -----------------------------------------------------------
  void startPresence() { presence_->start(); }
  void closePresence() { presence_->close(); }
  // Pings an online connection and restarts it when no pong comes within 4 s; restarts a
  // connection that is not online at once.
  void verifyPresence() { presence_->verify(); }
  void requestConnection(const AccountDevice& to) { presence_->requestConnection(to); }
  void sendInvitation(const std::string& url, const AccountDevice& to) { presence_->sendInvitation(url, to); }
  // Keeps this device's network report and sends it at once when presence is online.
  void shareNetwork(const signalling::NetworkReport& report) { presence_->shareNetwork(report); }

  // --- Service REST calls (AccountRequests) ------------------------------------------------
  // Each answers with the response body as a JSON object (empty when it was not one).
  void postIdentityJSON(const std::string& url, const core::Json& body, Completion<core::Json> done) {
    requests_.postIdentityJSON(url, body, std::move(done));
  }
  void postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                Completion<core::Json> done) {
    requests_.postForm(url, fields, std::move(done));
  }
  void sendIdentityRequest(HttpRequest request, Completion<core::Json> done) {
    requests_.sendIdentityRequest(std::move(request), std::move(done));
  }
  void postServiceJSON(const std::string& path, const core::Json& body, Completion<core::Json> done) {
    requests_.postServiceJSON(path, body, std::move(done));
  }
  void deleteServiceAccount(const std::string& id_token, const std::optional<std::string>& apple_authorization_code,
                            Completion<Done> done) {
    requests_.deleteServiceAccount(id_token, apple_authorization_code, std::move(done));
  }

  // For tests and diagnostics.
  bool hasPresenceSocket() const { return presence_->hasSocket(); }
  std::optional<Date> id_token_expiry() const { return id_token_ ? std::optional<Date>(id_token_expiry_) : std::nullopt; }
  const std::optional<signalling::NetworkReport>& shared_network() const { return presence_->shared_network(); }
  const std::optional<Date>& last_pong_at() const { return presence_->last_pong_at(); }

 private:
  // Wraps a callback so that it does nothing once the service is gone.
  template <typename F>
  auto whileAlive(F f) {
    return alive_.whileAlive(std::move(f));
  }
  void saveCurrentSession();
  // Reads the saved session off the loop and restores it when no sign-in or sign-out came first.
  void readSavedSession();
  void restoreSession(const signalling::KeychainLoadResult& read);
  void refreshIDToken();
  void finishRefresh(Outcome<std::string> outcome);
  // The session changed: a refresh still on its way belongs to the old one. Its waiters fail
  // (unavailable) and its answer will be dropped.
  void abandonRefresh();
  void setErrorText(std::optional<std::string> text) { error_text.set(std::move(text)); }

  std::optional<Bytes> randomBytes(std::size_t count) const;

  std::unique_ptr<EmailSignIn> makeEmailSignIn();
  std::unique_ptr<WebSignIn> makeWebSignIn();
  std::unique_ptr<AccountPresence> makePresence();
  std::unique_ptr<AccountDeletion> makeDeletion();

  Context context_;
  AccountSessionStore session_store_;
  AccountRequests requests_;
  AccountDevice device_;

  std::optional<std::string> refresh_token_;
  // The session's bytes as last read from the store or written to it.
  std::optional<Bytes> stored_session_;
  std::optional<std::string> id_token_;
  Date id_token_expiry_{-1e300};  // the distant past
  // Changes with every sign-in and sign-out, so that an answer for an older session is dropped.
  platform::Generation session_epoch_;
  // The session round whose saved session could not be read (the store did not answer); none
  // when it was read, or was never there.
  std::optional<platform::Generation::Token> unread_session_epoch_;
  bool refresh_in_flight_ = false;
  std::vector<Completion<std::string>> token_waiters_;

  std::unique_ptr<EmailSignIn> email_;
  std::unique_ptr<WebSignIn> web_;
  std::unique_ptr<AccountDeletion> deletion_;

  std::unique_ptr<AccountPresence> presence_;

  platform::Liveness alive_;
};

}  // namespace kv::backend
