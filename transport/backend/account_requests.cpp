// The account's HTTP calls: identity-toolkit, secure-token and service requests, their answers, and
// the identity-toolkit calls built on them.

#include "transport/backend/account_requests.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/form_encoding.h"
#include "transport/backend/json_fields.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using signalling::TransportError;

// Only statuses 200 through 299 count as success.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The body as compact JSON, or the writer's error (a text that is not UTF-8).
Outcome<std::string> jsonBody(const core::Json& body) {
  // Writing throws for text that is not UTF-8; that failure is returned as a JsonError instead of
  // escaping.
  try {
    return Outcome<std::string>::success(body.dump());
  } catch (const core::Json::exception& e) {
    return Outcome<std::string>::failure(core::JsonError(e.what()));
  }
}

// Every JSON POST uses the shared request time-out.
HttpRequest jsonPost(const std::string& url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout_seconds = AccountRequests::kRequestTimeoutSeconds;
  request.setHeader("Content-Type", "application/json");
  request.body = bytesOf(body);
  return request;
}

// The JSON answer of a request: a transport error or no answer (status 0) fails, a success
// status succeeds, and any other status fails with what `refused` makes of it.
template <typename Refused>
auto answerTo(Completion<core::Json> done, Refused refused) {
  // An empty completion ignores the answer, and a transport error is passed through unchanged. The
  // body is parsed before the status is checked, so a refusal handler can read it. Status 0 means
  // no answer and fails as unavailable before the success range is checked.
  return [done = std::move(done), refused](std::exception_ptr error, HttpResponse response) {
    if (!done) return;
    if (error) return done(Outcome<core::Json>::failure(error));
    core::Json answer = objectFromBody(textOf(response.body));
    if (response.status == 0) done(Outcome<core::Json>::failure(TransportError::unavailable()));
    else if (isSuccess(response.status)) done(Outcome<core::Json>::success(std::move(answer)));
    else done(Outcome<core::Json>::failure(refused(response.status, answer)));
  };
}

}  // namespace

void AccountRequests::postIdentityJSON(const std::string& url, const core::Json& body, Completion<core::Json> done) {
  auto encoded = jsonBody(body);
  if (!encoded.ok()) {
    // A body that cannot be written fails through completeLater, so done never runs inside this
    // call.
    completeLater(context_.loop, std::move(done), Outcome<core::Json>::failure(encoded.error()));
    return;
  }
  sendIdentityRequest(jsonPost(url, std::move(encoded).value()), std::move(done));
}

void AccountRequests::postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                              Completion<core::Json> done) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout_seconds = kRequestTimeoutSeconds;
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.body = bytesOf(formEncode(fields));
  sendIdentityRequest(std::move(request), std::move(done));
}

void AccountRequests::sendIdentityRequest(HttpRequest request, Completion<core::Json> done) {
  // The bundle header goes on every identity-side request, including the form refresh and the
  // service account deletion.
  request.setHeader("X-Ios-Bundle-Identifier", context_.config.bundle_identifier);
  context_.http.send(std::move(request), answerTo(std::move(done), [](int status, const core::Json&) {
                       // For example, 400 or 401 fails as an authentication error, which makes
                       // AccountPresence end the session, while 403 or 500 fails as unavailable.
                       return status == 400 || status == 401 ? TransportError::authentication()
                                                             : TransportError::unavailable();
                     }));
}

void AccountRequests::postServiceJSON(const std::string& path, const core::Json& body, Completion<core::Json> done) {
  auto encoded = jsonBody(body);
  if (!encoded.ok()) {
    completeLater(context_.loop, std::move(done), Outcome<core::Json>::failure(encoded.error()));
    return;
  }
  // Service calls carry no bundle header. Any refusal, whatever its status, is turned into an
  // EmailCodeError from the body, which is what EmailSignIn and accountErrorText look for.
  context_.http.send(
      jsonPost(context_.config.serviceURL(path), std::move(encoded).value()),
      answerTo(std::move(done), [](int, const core::Json& answer) { return EmailCodeError::fromBody(answer); }));
}

void AccountRequests::deleteServiceAccount(const std::string& id_token,
                                          const std::optional<std::string>& apple_authorization_code,
                                          Completion<Done> done) {
  core::Json body = core::Json::object();
  // "apple_client_id" is added only together with an Apple authorization code and only when a
  // bundle identifier is configured.
  if (apple_authorization_code) {
    body["apple_authorization_code"] = *apple_authorization_code;
    if (!context_.config.bundle_identifier.empty()) body["apple_client_id"] = context_.config.bundle_identifier;
  }
  auto encoded = jsonBody(body);
  if (!encoded.ok()) {
    completeLater(context_.loop, std::move(done), Outcome<Done>::failure(encoded.error()));
    return;
  }
  HttpRequest request = jsonPost(context_.config.serviceURL("v1/account/delete"), std::move(encoded).value());
  request.setHeader("Authorization", "Bearer " + id_token);
  // Deletion uses the identity refusal mapping, so a 401 fails as an authentication error; a
  // successful answer's body is discarded.
  sendIdentityRequest(std::move(request), [done = std::move(done)](Outcome<core::Json> outcome) {
    if (!done) return;
    if (outcome.ok()) done(Outcome<Done>::success(Done{}));
    else done(Outcome<Done>::failure(outcome.error()));
  });
}

// --- Identity toolkit ------------------------------------------------------------------------

void AccountRequests::signInWithIdp(const std::string& post_body, Completion<core::Json> done) {
  // The loopback request URI comes from the configuration.
  core::Json body = {{"postBody", post_body},
                     {"requestUri", context_.config.loopback_request_uri},
                     {"returnSecureToken", true}};
  postIdentityJSON(context_.config.identityURL("signInWithIdp"), body, std::move(done));
}

void AccountRequests::signInWithCustomToken(const std::string& token, Completion<core::Json> done) {
  core::Json body = {{"token", token}, {"returnSecureToken", true}};
  postIdentityJSON(context_.config.identityURL("signInWithCustomToken"), body, std::move(done));
}

void AccountRequests::lookup(const std::string& id_token, Completion<std::vector<std::string>> done) {
  postIdentityJSON(context_.config.identityURL("lookup"), core::Json{{"idToken", id_token}},
                   [done = std::move(done)](Outcome<core::Json> outcome) {
                     if (!done) return;
                     if (!outcome.ok()) {
                       done(Outcome<std::vector<std::string>>::failure(outcome.error()));
                       return;
                     }
                     std::vector<std::string> providers;
                     const core::Json& answer = outcome.value();
                     const auto users = answer.find("users");
                     // Providers are read only from the first user. A missing or malformed "users"
                     // or "providerUserInfo" still succeeds with an empty list, and entries
                     // without a string "providerId" are skipped.
                     if (users != answer.end() && users->is_array() && !users->empty() && users->front().is_object()) {
                       const auto infos = users->front().find("providerUserInfo");
                       if (infos != users->front().end() && infos->is_array()) {
                         for (const auto& info : *infos)
                           if (auto id = stringField(info, "providerId")) providers.push_back(std::move(*id));
                       }
                     }
                     done(Outcome<std::vector<std::string>>::success(std::move(providers)));
                   });
}

void AccountRequests::deleteIdentity(const std::string& id_token, Completion<Done> done) {
  postIdentityJSON(context_.config.identityURL("delete"), core::Json{{"idToken", id_token}},
                   [done = std::move(done)](Outcome<core::Json> outcome) {
                     if (!done) return;
                     // The answer body is discarded; only success or the error is reported.
                     if (outcome.ok()) done(Outcome<Done>::success(Done{}));
                     else done(Outcome<Done>::failure(outcome.error()));
                   });
}

}  // namespace kv::backend
