#pragma once

// AccountRequests: the account's HTTP calls. JSON and form posts to the identity toolkit and the
// secure-token endpoint (with the app's bundle header; 400 and 401 fail as authentication, any
// other refusal as unavailable), JSON posts to the service's own endpoints (a refusal fails as the
// service's EmailCodeError), and the identity-toolkit calls built on them.
//
// It keeps no state of its own: every call answers its completion once, from the HTTP client's
// answer or, when the request cannot even be written, from the loop. A completion that must not
// run after its caller is gone is wrapped by the caller.
//
// Usage (on the main loop):
//
//   AccountRequests requests({loop, http, config});
//   requests.lookup(id_token, [](Outcome<std::vector<std::string>> providers) { ... });

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/wire_json.h"
#include "platform/run_loop.h"
#include "transport/backend/http_client.h"
#include "transport/backend/outcome.h"
#include "transport/backend/service_config.h"

namespace kv::backend {

class AccountRequests {
 public:
  static constexpr double kRequestTimeoutSeconds = 60;

  // What it works with. Everything referenced must outlive it.
  struct Context {
    platform::RunLoop& loop;
    HttpClient& http;
    const ServiceConfig& config;
  };

  explicit AccountRequests(Context context) : context_(context) {}

  // Each answers with the response body as a JSON object (empty when it was not one).
  void postIdentityJSON(const std::string& url, const core::Json& body, Completion<core::Json> done);
  void postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                Completion<core::Json> done);
  void sendIdentityRequest(HttpRequest request, Completion<core::Json> done);
  void postServiceJSON(const std::string& path, const core::Json& body, Completion<core::Json> done);
  void deleteServiceAccount(const std::string& id_token, const std::optional<std::string>& apple_authorization_code,
                            Completion<Done> done);

  // The identity toolkit's sign-ins, answering with its sign-in answer.
  void signInWithIdp(const std::string& post_body, Completion<core::Json> done);
  void signInWithCustomToken(const std::string& token, Completion<core::Json> done);
  // The provider ids of the account of `id_token`, in order; empty when the answer has none.
  void lookup(const std::string& id_token, Completion<std::vector<std::string>> done);
  void deleteIdentity(const std::string& id_token, Completion<Done> done);

 private:
  Context context_;
};

}  // namespace kv::backend
