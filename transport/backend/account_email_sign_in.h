#pragma once

// EmailSignIn: signing in with a code sent by e-mail. The service sends a code to the address
// (refusing a bad address first, and saying when a new code may be asked for: the answer's
// "retry_after" or 60 s, also when it says to slow down), the code is checked at the service,
// which answers with a custom token for the identity toolkit, and that sign-in becomes the
// account's session. A checked code whose sign-in failed only for a lost connection is kept, so
// that the same submission can skip the check, which the service would refuse a second time.
//
// The account service that owns it publishes what it hears through the hooks (the address that
// waits for its code, when a code may be sent again, a code being sent, an error) and adopts the
// sign-in. Account deletion uses signIn() to re-authenticate an e-mail account. Hooks may be
// called from inside any call of this class.
//
// One per account service, on the main loop; nothing of a sign-in runs once it is destroyed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire_json.h"
#include "platform/date.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/backend/account_requests.h"
#include "transport/backend/outcome.h"

namespace kv::backend {

struct EmailSignInState {
  // A code the service checked, with what it answered, until its sign-in worked or failed for
  // anything but a lost connection.
  struct CheckedCode {
    std::string email;
    std::string code;
    std::string uid;
    std::string account_email;
    std::string custom_token;
  };
  // The address whose code is awaited.
  std::optional<std::string> address;
  bool is_sending = false;
  std::optional<CheckedCode> checked;
};

class EmailSignIn {
 public:
  static constexpr double kDefaultResendWaitSeconds = 60;

  // What it works with. Everything referenced must outlive it.
  struct Context {
    platform::RunLoop& loop;
    AccountRequests& requests;
  };

  struct Hooks {
    // Another sign-in runs (the account's one busy flag), and setting it.
    std::function<bool()> is_busy;
    std::function<void(bool)> set_busy;
    std::function<void(bool)> publish_sending;
    std::function<void(std::optional<std::string>)> publish_address;
    std::function<void(Date)> publish_resend_at;
    std::function<void(std::optional<std::string>)> show_error;
    // Makes an identity-toolkit sign-in answer the account's session; throws when it cannot.
    std::function<void(const core::Json&)> adopt;
  };

  EmailSignIn(Context context, Hooks hooks);
  ~EmailSignIn();
  EmailSignIn(const EmailSignIn&) = delete;
  EmailSignIn& operator=(const EmailSignIn&) = delete;

  const EmailSignInState& state() const { return state_; }

  // Sends a code to the address typed (trimmed and lower-cased first); nothing while a code is
  // being sent or a sign-in runs.
  void send(std::string_view address);
  // Signs in with the code typed for the address that awaits it.
  void verify(std::string_view code);
  // Leaves the code step: no address awaits a code, no error shows.
  void cancel();
  // Signed out: no address awaits a code and no checked code is kept.
  void forget();
  // Checks `code` for `email` at the service and signs in at the identity toolkit with the
  // token it answers, completing with the sign-in answer ("localId" and "email" set from the
  // check).
  void signIn(const std::string& email, const std::string& code, Completion<core::Json> done);

 private:
  Context context_;
  Hooks hooks_;
  EmailSignInState state_;
  platform::Liveness alive_;
};

}  // namespace kv::backend
