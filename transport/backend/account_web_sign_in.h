#pragma once

// WebSignIn: signing in with Apple or Google. Apple's and Google's sign-in pages in the browser
// (Apple's identity token with a hashed nonce and a state; Google's authorization code with PKCE,
// exchanged for its ID token), the native Apple ID request, and the one web authentication
// session they share: a new page replaces the waiting one, which ends as cancelled.
//
// The account service that owns it signs in with the provider's token through the `sign_in` hook
// and hears through the others whether a token exchange runs and what the interface shows when a
// flow fails ("Apple sign-in could not open.", "Google sign-in failed. Try again.", ...). A page
// the user closed shows nothing. Hooks may be called from inside any call of this class.
//
// One per account service, on the main loop; nothing of a flow runs once it is destroyed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire_json.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "platform/web_auth_session.h"
#include "transport/backend/account_requests.h"
#include "transport/backend/apple_id_authorization.h"
#include "transport/backend/outcome.h"
#include "transport/backend/service_config.h"
#include "transport/backend/sign_in_values.h"

namespace kv::backend {

class WebSignIn {
 public:
  // What it works with. Everything referenced must outlive it.
  struct Context {
    platform::RunLoop& loop;
    const ServiceConfig& config;
    AccountRequests& requests;
    RandomSource random;  // random bytes for nonces, states and verifiers; must be set
    // The sign-in page in the browser; none: a page cannot open (setAuthenticator() may give one).
    platform::WebAuthenticator* web_authenticator = nullptr;
  };

  struct Hooks {
    // Signs in at the identity toolkit with a provider's post body; `name` is the name the
    // provider gave, if any.
    std::function<void(std::string post_body, std::optional<std::string> name)> sign_in;
    std::function<void(bool)> set_busy;  // Google's token exchange runs
    std::function<void(std::string)> show_error;
  };

  // What the browser flow of Apple returns: the identity token, the raw nonce whose hash Apple
  // signed into it, the name Apple gave on a first sign-in, and the authorization code that came
  // with the token.
  struct AppleWebToken {
    std::string id_token;
    std::string raw_nonce;
    std::optional<std::string> name;
    std::optional<std::string> authorization_code;
  };

  WebSignIn(Context context, Hooks hooks);
  ~WebSignIn();
  WebSignIn(const WebSignIn&) = delete;
  WebSignIn& operator=(const WebSignIn&) = delete;

  void setAuthenticator(platform::WebAuthenticator* authenticator) { context_.web_authenticator = authenticator; }

  // The whole sign-ins: the provider's page, then the sign-in hook with its token.
  void signInWithApple();
  void signInWithGoogle();

  // The browser flow of Apple up to its identity token.
  void appleWebIDToken(Completion<AppleWebToken> done);
  // The native flow: fills a request (scopes, hashed nonce) and completes its answer.
  void prepareAppleRequest(AppleIDRequest& request);
  void completeApple(const AppleAuthorizationResult& result);
  // Google's authorization code flow with PKCE up to the Google ID token (busy during the token
  // exchange).
  void googleIDToken(Completion<std::string> done);
  // Shows the page at `url` and completes with the callback URL of `callback_scheme`; a closed
  // page fails as AccountFlowError(cancelled), a page that cannot open as
  // AccountFlowError(could_not_open), anything else as TransportError(authentication).
  void startWebAuthenticationSession(const std::string& url, const std::string& callback_scheme,
                                     Completion<std::string> continuation);

  // The value of the first query item of `url` called `name`; nothing when no item has that
  // name, the first one has no value, or the URL does not parse.
  static std::optional<std::string> queryItemValue(std::string_view name, std::string_view url);
  // UTF-8 JSON text as an object; nothing when it is not JSON or not an object.
  static std::optional<core::Json> jsonDictionary(std::string_view text);

 private:
  Context context_;
  Hooks hooks_;
  std::unique_ptr<platform::WebAuthSession> web_session_;
  std::optional<std::string> apple_nonce_;  // the raw nonce of the native request
  platform::Liveness alive_;
};

}  // namespace kv::backend
