/*
 * Connects the backend tests to the process-wide StandIn server that StandinFixture provides. The
 * constructor copies the fixture's https base URL and CA file once. config() turns them into a
 * per-tenant ServiceConfig. Every control helper goes through control(), which sends one HTTPS
 * request to the server's /standin/account/<tenant>/<what> endpoint and pumps the caller's run
 * loop until the answer arrives.
 */
#include "transport/backend/tests/standin_support.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "testing/standin_fixture.h"
#include "testing/wait_until.h"

namespace kv::backend::testing_support {

// The function-local static is built on the first call and lives until the process exits.
StandIn& StandIn::shared() {
  static StandIn instance;
  return instance;
}

StandIn::StandIn()
    : https_base_(test_support::StandinFixture::shared().https_base_url),
      ca_file_(test_support::StandinFixture::shared().ca_file) {}

std::string StandIn::newTenant() const { return test_support::StandinFixture::newTenant(); }

ServiceConfig StandIn::config(const std::string& tenant) const {
  ServiceConfig config;
  const std::string host = https_base_.substr(std::string("https://").size());
  config.service_url = "wss://" + host + "/t/" + tenant;
  config.identity_toolkit_url = https_base_ + "/t/" + tenant + "/";
  config.secure_token_url = https_base_ + "/t/" + tenant + "/";
  config.web_api_key = "AKestrelvaneStandInWebApiKey00000000001";
  config.apple_auth_url = https_base_ + "/t/" + tenant + "/";
  config.google_auth_url = https_base_ + "/t/" + tenant + "/";
  config.google_token_url = https_base_ + "/t/" + tenant + "/";
  config.ca_file = ca_file_;
  return config;
}

// Only the service, identity and token URLs are redirected. The Apple and Google URLs keep their
// defaults.
ServiceConfig StandIn::unreachableConfig() const {
  ServiceConfig config;
  // Port 1 on loopback: nothing listens there, so every request fails at once.
  config.service_url = "wss://127.0.0.1:1";
  config.identity_toolkit_url = "https://127.0.0.1:1/";
  config.secure_token_url = "https://127.0.0.1:1/";
  config.ca_file = ca_file_;
  return config;
}

core::Json StandIn::control(platform::ManualRunLoop& loop, const std::string& method, const std::string& tenant,
                            const std::string& what, const core::Json& body) {
  HttpRequest request;
  request.method = method;
  request.url = https_base_ + "/standin/account/" + tenant + "/" + what;
  request.setHeader("Content-Type", "application/json");
  // A GET carries no body, so the body argument is ignored for state().
  if (method != "GET") request.body = bytesOf(body.dump());
  request.timeout_seconds = 20;
  // The callback only sets locals captured by reference. The wait below must therefore end before
  // they go out of scope.
  bool done = false;
  core::Json answer;
  std::string failure;
  // A client per call: one kept in this process-long object would outlive the application
  // object, which Qt does not allow.
  HttpClientQt http(ca_file_);
  http.send(request, [&](std::exception_ptr error, HttpResponse response) {
    done = true;
    // On a transport error or any non-200 status, answer stays an empty Json and only the failure
    // text is kept.
    if (error || response.status != 200) {
      failure = "control " + what + " failed with status " + std::to_string(response.status);
      return;
    }
    answer = core::parseJson(textOf(response.body));
  });
  // spinUntil keeps running the caller's ManualRunLoop while waiting, with a limit of 20.
  if (!test_support::spinUntil([&] { return done; }, 20, &loop)) {
    ADD_FAILURE() << "control " << what << " did not answer";
  }
  // Failures are non-fatal ADD_FAILUREs, so callers continue with the empty answer and must cope
  // with missing fields.
  if (!failure.empty()) ADD_FAILURE() << failure;
  return answer;
}

std::string StandIn::appleIdentityToken(platform::ManualRunLoop& loop, const std::string& tenant,
                                        const std::string& nonce_hash) {
  // If the answer has no "id_token", an empty token is returned.
  return control(loop, "POST", tenant, "apple/token", core::Json{{"nonce", nonce_hash}}).value("id_token", "");
}

core::Json StandIn::state(platform::ManualRunLoop& loop, const std::string& tenant) {
  return control(loop, "GET", tenant, "state", core::Json::object());
}

void StandIn::script(platform::ManualRunLoop& loop, const std::string& tenant, const core::Json& answer) {
  control(loop, "POST", tenant, "script", answer);
}

void StandIn::scriptDrops(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& path) {
  // The drop rule is set to apply 10 times.
  control(loop, "POST", tenant, "script", core::Json{{"path", path}, {"drop", true}, {"times", 10}});
}

void StandIn::clearScripts(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& path) {
  control(loop, "POST", tenant, "script", core::Json{{"path", path}, {"clear", true}});
}

void StandIn::settings(platform::ManualRunLoop& loop, const std::string& tenant, const core::Json& settings) {
  control(loop, "POST", tenant, "settings", settings);
}

void StandIn::revokeRefreshTokens(platform::ManualRunLoop& loop, const std::string& tenant) {
  control(loop, "POST", tenant, "revoke", core::Json::object());
}

int StandIn::presenceSend(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& text,
                          const std::string& device) {
  core::Json body = {{"text", text}};
  // An empty device leaves the key out of the body rather than sending "".
  if (!device.empty()) body["device"] = device;
  // The count comes from "sent". It is 0 when the field is absent, including after a failed call.
  return control(loop, "POST", tenant, "presence/send", body).value("sent", 0);
}

int StandIn::presenceClose(platform::ManualRunLoop& loop, const std::string& tenant, int code, const std::string& device) {
  core::Json body = {{"code", code}};
  if (!device.empty()) body["device"] = device;
  return control(loop, "POST", tenant, "presence/close", body).value("closed", 0);
}

// Fetches the whole tenant state on each call and keeps the entries whose path matches exactly, in
// the order the state lists them.
core::Json StandIn::requests(platform::ManualRunLoop& loop, const std::string& tenant, const std::string& path) {
  core::Json out = core::Json::array();
  const core::Json all = state(loop, tenant);
  for (const auto& entry : all.at("requests"))
    if (entry.at("path") == path) out.push_back(entry);
  return out;
}

}  // namespace kv::backend::testing_support
