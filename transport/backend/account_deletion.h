#pragma once

// AccountDeletion: deleting the signed-in account. The user proves again who they are with the
// account's own provider (Apple natively or in the browser, Google in the browser, or a code sent
// by e-mail, which the interface asks for), the fresh sign-in must be the same account, and then
// the account goes at the service and at the identity toolkit, and the user is signed out.
//
// It drives the account service's own calls (token, look-up, provider sign-ins, deletions,
// sign-out) and tells the interface through the hooks whether a deletion runs, when a code is
// awaited, what went wrong, and that the account is gone. Hooks may be called from inside any
// call of this class.
//
// One per account service, on the main loop; nothing of a deletion runs once it is destroyed.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/wire_json.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/backend/apple_id_authorization.h"
#include "transport/backend/outcome.h"
#include "transport/backend/sign_in_values.h"

namespace kv::backend {

class AccountService;

class AccountDeletion {
 public:
  struct Context {
    platform::RunLoop& loop;
    // The native Apple ID request; none: Apple's page in the browser instead.
    AppleIDAuthorizer* apple_authorizer = nullptr;
    RandomSource random;  // random bytes for the native request's nonce
  };

  struct Hooks {
    std::function<void(bool)> set_deleting;
    // An e-mail re-authentication waits for its code (again).
    std::function<void()> prompt_for_code;
    std::function<void(std::optional<std::string>)> show_error;
    // The account is gone and the user signed out.
    std::function<void()> deleted;
  };

  AccountDeletion(AccountService& account, Context context, Hooks hooks);
  ~AccountDeletion();
  AccountDeletion(const AccountDeletion&) = delete;
  AccountDeletion& operator=(const AccountDeletion&) = delete;

  // Nothing while signed out or while a deletion runs.
  void start();
  // The code an e-mail re-authentication waits for.
  void confirm(const std::string& code);
  void cancel();
  void resendCode();

 private:
  // What a deletion's re-authentication proves: a fresh ID token of the same account, and for
  // Apple the authorization code.
  struct Reauthentication {
    std::string id_token;
    std::optional<std::string> apple_authorization_code;
  };
  void finish(std::exception_ptr error);
  void reauthenticate(Completion<Reauthentication> done);
  // The native Apple ID request when there is an authorizer, else Apple's page in the browser.
  void reauthenticateWithApple(Completion<Reauthentication> done);
  void reauthenticateWithAppleWeb(Completion<Reauthentication> done);
  void reauthenticateWithEmail(Completion<Reauthentication> done);
  void awaitCode(const std::string& email, std::shared_ptr<Completion<Reauthentication>> done);
  void checkSameAccount(const Outcome<core::Json>& sign_in, std::optional<std::string> apple_code,
                        const Completion<Reauthentication>& done);

  AccountService& account_;
  Context context_;
  Hooks hooks_;
  std::unique_ptr<AppleAuthorizationRequest> apple_request_;
  Completion<std::string> code_continuation_;
  platform::Liveness alive_;
};

}  // namespace kv::backend
