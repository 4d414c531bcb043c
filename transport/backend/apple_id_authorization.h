#pragma once

// The native Apple ID sign-in: a request for the user's Apple ID credential, filled by the
// account service, and what the system answers. This desktop has no native Apple ID control,
// so the interface has no system implementation here; without one, account deletion signs an
// Apple account in again on Apple's page in the browser. Tests drive it with
// FakeAppleIDAuthorizer.
//
// perform() shows the request and answers exactly once, on the main thread and never inside
// perform(): an authorization (carrying an Apple ID credential, or a credential of another
// kind) or an error (code 1001 when the user cancelled).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.h"
#include "transport/backend/outcome.h"

namespace kv::backend {

enum class AppleIDScope { full_name, email };

struct AppleIDRequest {
  std::vector<AppleIDScope> requested_scopes;
  std::optional<std::string> nonce;  // the hashed nonce Apple signs into the identity token
};

struct AppleIDCredential {
  std::optional<Bytes> identity_token;      // a JWT as UTF-8 text
  std::optional<Bytes> authorization_code;  // UTF-8 text
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
};

// A completed authorization; no Apple ID credential when the system answered with a credential
// of another kind.
struct AppleAuthorization {
  std::optional<AppleIDCredential> apple_id_credential;
};

class AppleAuthorizationError : public std::runtime_error {
 public:
  static constexpr int kCanceled = 1001;
  explicit AppleAuthorizationError(int code)
      : std::runtime_error("Apple ID authorization failed (" + std::to_string(code) + ")"), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

using AppleAuthorizationResult = std::variant<AppleAuthorization, AppleAuthorizationError>;

class AppleIDAuthorizer {
 public:
  virtual ~AppleIDAuthorizer() = default;
  virtual void perform(const AppleIDRequest& request, std::function<void(AppleAuthorizationResult)> done) = 0;
};

// One native request that ends in a credential: the re-authentication of account deletion.
// The answer goes to the completion once; a credential of another kind fails as
// TransportError(authentication), a cancel as AccountFlowError(cancelled), any other error as
// itself; without an authorizer the request fails as AccountFlowError(could_not_open). An answer
// that comes after the request was released is dropped.
class AppleAuthorizationRequest {
 public:
  explicit AppleAuthorizationRequest(AppleIDAuthorizer* authorizer) : authorizer_(authorizer) {}

  void perform(const std::string& nonce_hash, Completion<AppleIDCredential> done);

 private:
  AppleIDAuthorizer* authorizer_;
  std::shared_ptr<Completion<AppleIDCredential>> continuation_;
};

// Text of UTF-8 bytes; nothing when they are not UTF-8.
std::optional<std::string> utf8Text(const Bytes& bytes);

}  // namespace kv::backend
