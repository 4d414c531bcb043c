// Apple and Google sign-in: the browser flows, the native Apple request, and the web
// authentication session they share.

#include "core/url_components.h"
#include "platform/json_text.h"
#include "transport/backend/account_flow_error.h"
#include "transport/backend/account_web_sign_in.h"
#include "transport/backend/json_fields.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using signalling::TransportError;

std::string withQuery(const std::string& base, const std::vector<core::UrlQueryItem>& items) {
  return base + "?" + core::encodeQueryItems(items);
}

// "First Last" from the parts that are there; nothing when none is.
std::optional<std::string> joinedName(const std::vector<std::optional<std::string>>& parts) {
  std::string name;
  for (const auto& part : parts) {
    if (!part) continue;
    if (!name.empty()) name += ' ';
    name += *part;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// The name in Apple's "user" item: {"name": {"firstName": ..., "lastName": ...}} with only
// string values in "name".
std::optional<std::string> appleUserName(const std::optional<std::string>& user_item) {
  if (!user_item) return std::nullopt;
  const auto user = WebSignIn::jsonDictionary(*user_item);
  if (!user) return std::nullopt;
  const auto name = user->find("name");
  if (name == user->end() || !name->is_object()) return std::nullopt;
  for (const auto& [key, value] : name->items())
    if (!value.is_string()) return std::nullopt;
  return joinedName({stringField(*name, "firstName"), stringField(*name, "lastName")});
}

}  // namespace

WebSignIn::WebSignIn(Context context, Hooks hooks) : context_(std::move(context)), hooks_(std::move(hooks)) {}

WebSignIn::~WebSignIn() { alive_.end(); }

std::optional<std::string> WebSignIn::queryItemValue(std::string_view name, std::string_view url) {
  const auto parts = core::UrlComponents::split(url);
  if (!parts || !parts->query) return std::nullopt;
  const auto items = core::decodeQueryItems(*parts->query);
  if (!items) return std::nullopt;
  for (const auto& item : *items)
    if (item.name == name) return item.value;
  return std::nullopt;
}

std::optional<core::Json> WebSignIn::jsonDictionary(std::string_view text) {
  auto value = platform::parseJsonText(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void WebSignIn::startWebAuthenticationSession(const std::string& url, const std::string& callback_scheme,
                                                   Completion<std::string> continuation) {
  auto once = std::make_shared<Completion<std::string>>(std::move(continuation));
  std::unique_ptr<platform::WebAuthSession> session;
  if (context_.web_authenticator) {
    session = context_.web_authenticator->start(
        url, callback_scheme,
        alive_.whileAlive([once](std::optional<std::string> callback_url, platform::WebAuthSessionError error) {
          auto done = std::exchange(*once, nullptr);
          if (!done) return;
          if (callback_url) done(Outcome<std::string>::success(std::move(*callback_url)));
          else if (error == platform::WebAuthSessionError::cancelled_login)
            done(Outcome<std::string>::failure(AccountFlowError(AccountFlowError::Kind::cancelled)));
          else if (error == platform::WebAuthSessionError::could_not_open)
            done(Outcome<std::string>::failure(AccountFlowError(AccountFlowError::Kind::could_not_open)));
          else done(Outcome<std::string>::failure(TransportError::authentication()));
        }));
  }
  if (!session) {
    completeLater(context_.loop, std::exchange(*once, nullptr),
                  Outcome<std::string>::failure(AccountFlowError(AccountFlowError::Kind::could_not_open)));
    return;
  }
  web_session_ = std::move(session);
}

// --- Apple --------------------------------------------------------------------------------

void WebSignIn::appleWebIDToken(Completion<AppleWebToken> done) {
  const std::string raw_nonce = webRandomText(context_.random, 32);
  const std::string state = webRandomText(context_.random, 16);
  const std::string url = withQuery(context_.config.appleAuthorizeURL(),
                                    {{"client_id", context_.config.apple_client_id},
                                     {"redirect_uri", context_.config.appleRedirectURI()},
                                     {"response_type", "code id_token"},
                                     {"response_mode", "form_post"},
                                     {"scope", "name email"},
                                     {"nonce", sha256Hex(raw_nonce)},
                                     {"state", state}});
  startWebAuthenticationSession(
      url, std::string(ServiceConfig::kAppleCallbackScheme),
      alive_.whileAlive([this, raw_nonce, state, done = std::move(done)](Outcome<std::string> outcome) {
        if (!outcome.ok()) {
          done(Outcome<AppleWebToken>::failure(outcome.error()));
          return;
        }
        web_session_.reset();
        const std::string& callback = outcome.value();
        if (queryItemValue("error", callback) == "user_cancelled_authorize") {
          done(Outcome<AppleWebToken>::failure(AccountFlowError(AccountFlowError::Kind::cancelled)));
          return;
        }
        const auto id_token = queryItemValue("id_token", callback);
        if (queryItemValue("state", callback) != state || !id_token) {
          done(Outcome<AppleWebToken>::failure(TransportError::authentication()));
          return;
        }
        done(Outcome<AppleWebToken>::success(
            AppleWebToken{*id_token, raw_nonce, appleUserName(queryItemValue("user", callback)),
                          queryItemValue("code", callback)}));
      }));
}

void WebSignIn::signInWithApple() {
  appleWebIDToken(alive_.whileAlive([this](Outcome<AppleWebToken> outcome) {
    if (outcome.ok()) {
      hooks_.sign_in(applePostBody(outcome.value().id_token, outcome.value().raw_nonce),
                                 outcome.value().name);
      return;
    }
    if (isAccountFlowError(outcome.error(), AccountFlowError::Kind::cancelled)) return;
    hooks_.show_error(isAccountFlowError(outcome.error(), AccountFlowError::Kind::could_not_open)
                     ? "Apple sign-in could not open."
                     : "Apple sign-in failed. Try again.");
  }));
}

void WebSignIn::prepareAppleRequest(AppleIDRequest& request) {
  apple_nonce_ = nativeRawNonce(context_.random);
  request.requested_scopes = {AppleIDScope::full_name, AppleIDScope::email};
  request.nonce = sha256Hex(*apple_nonce_);
}

void WebSignIn::completeApple(const AppleAuthorizationResult& result) {
  if (const auto* error = std::get_if<AppleAuthorizationError>(&result)) {
    if (error->code() != AppleAuthorizationError::kCanceled) hooks_.show_error("Apple sign-in failed. Try again.");
    return;
  }
  const auto& credential = std::get<AppleAuthorization>(result).apple_id_credential;
  const auto token = credential && credential->identity_token ? utf8Text(*credential->identity_token) : std::nullopt;
  if (!token || !apple_nonce_) {
    hooks_.show_error("Apple sign-in returned no identity token.");
    return;
  }
  const auto name = joinedName({credential->given_name, credential->family_name});
  context_.loop.post(alive_.whileAlive([this, body = applePostBody(*token, *apple_nonce_), name] {
    hooks_.sign_in(body, name);
  }));
}

// --- Google -------------------------------------------------------------------------------

void WebSignIn::googleIDToken(Completion<std::string> done) {
  const std::string verifier = webRandomText(context_.random, 32);
  const ServiceConfig& config = context_.config;
  const std::string url = withQuery(config.googleAuthorizeURL(), {{"client_id", config.googleClientID()},
                                                                  {"redirect_uri", config.googleRedirectURI()},
                                                                  {"response_type", "code"},
                                                                  {"scope", "openid email profile"},
                                                                  {"code_challenge", pkceChallenge(verifier)},
                                                                  {"code_challenge_method", "S256"},
                                                                  {"prompt", "select_account"}});
  auto finish = std::make_shared<Completion<std::string>>(std::move(done));
  startWebAuthenticationSession(
      url, config.googleCallbackScheme(), alive_.whileAlive([this, verifier, finish](Outcome<std::string> outcome) {
        if (!outcome.ok()) {
          (*finish)(Outcome<std::string>::failure(outcome.error()));
          return;
        }
        const auto code = core::firstQueryValue(outcome.value(), "code");
        if (!code || code->empty()) {
          (*finish)(Outcome<std::string>::failure(TransportError::authentication()));
          return;
        }
        web_session_.reset();
        hooks_.set_busy(true);
        context_.requests.postForm(context_.config.googleTokenURL(),
                 {{"code", *code},
                  {"client_id", context_.config.googleClientID()},
                  {"redirect_uri", context_.config.googleRedirectURI()},
                  {"code_verifier", verifier},
                  {"grant_type", "authorization_code"}},
                 alive_.whileAlive([this, finish](Outcome<core::Json> answer) {
                   hooks_.set_busy(false);
                   if (!answer.ok()) {
                     (*finish)(Outcome<std::string>::failure(answer.error()));
                   } else if (const auto id_token = stringField(answer.value(), "id_token")) {
                     (*finish)(Outcome<std::string>::success(*id_token));
                   } else {
                     (*finish)(Outcome<std::string>::failure(TransportError::authentication()));
                   }
                 }));
      }));
}

void WebSignIn::signInWithGoogle() {
  googleIDToken(alive_.whileAlive([this](Outcome<std::string> outcome) {
    if (outcome.ok()) {
      hooks_.sign_in(googlePostBody(outcome.value()), std::nullopt);
      return;
    }
    if (isAccountFlowError(outcome.error(), AccountFlowError::Kind::cancelled)) return;
    hooks_.show_error(isAccountFlowError(outcome.error(), AccountFlowError::Kind::could_not_open)
                     ? "Google sign-in could not open."
                     : "Google sign-in failed. Try again.");
  }));
}

}  // namespace kv::backend
