// EmailSignIn: the code sent, checked and turned into the account's session.

#include "transport/backend/account_email_sign_in.h"

#include <memory>
#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/backend/account_error_text.h"
#include "transport/backend/email_address.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/json_fields.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {

using signalling::TransportError;

EmailSignIn::EmailSignIn(Context context, Hooks hooks) : context_(context), hooks_(std::move(hooks)) {}

// Ending the liveness first makes every callback wrapped by alive_.whileAlive inert, so a request
// answer that arrives after destruction never touches this object.
EmailSignIn::~EmailSignIn() { alive_.end(); }

void EmailSignIn::send(std::string_view input) {
  KV_ASSERT_MAIN_THREAD();
  // The address is normalized before the guards so the validity check, the request body and the
  // address stored on success all use the same form; the lambda captures this owned copy because
  // the input view may not outlive the request.
  const std::string address = normalizedEmailAddress(input);
  // A second send while one is in flight, or while a sign-in holds the busy flag, is dropped
  // silently with no error shown.
  if (state_.is_sending || hooks_.is_busy()) return;
  if (!isValidEmailAddress(address)) {
    hooks_.show_error("Enter a valid email address.");
    return;
  }
  // The sending flag is set before the request and cleared in both outcome branches, so a failed
  // send still lets the user send again.
  state_.is_sending = true;
  hooks_.publish_sending(true);
  context_.requests.postServiceJSON(
      "v1/auth/email/send", core::Json{{"email", address}},
      alive_.whileAlive([this, address](Outcome<core::Json> outcome) {
        const Date now = context_.loop.now();
        if (outcome.ok()) {
          // A missing or non-integer "retry_after" falls back to 60 s; for example, an answer of
          // 30 at time T publishes T+30 as the resend time.
          const auto wait = integerField(outcome.value(), "retry_after");
          hooks_.publish_resend_at(now.adding(wait ? static_cast<double>(*wait) : kDefaultResendWaitSeconds));
          // The address is stored only after the service accepted the send, so verify() does
          // nothing until a code was actually sent.
          state_.address = address;
          hooks_.publish_address(address);
          hooks_.show_error(std::nullopt);
        } else {
          // Only a "slow_down" refusal moves the resend time; any other refusal leaves the
          // previously published time as it was.
          if (const auto refusal = outcome.errorAs<EmailCodeError>(); refusal && refusal->code() == "slow_down") {
            const auto wait = refusal->retry_after();
            hooks_.publish_resend_at(now.adding(wait ? static_cast<double>(*wait) : kDefaultResendWaitSeconds));
          }
          hooks_.show_error(accountErrorText(outcome.error()));
        }
        state_.is_sending = false;
        hooks_.publish_sending(false);
      }));
}

void EmailSignIn::verify(std::string_view code_text) {
  KV_ASSERT_MAIN_THREAD();
  // The awaited address is copied before the async work because a successful sign-in resets
  // state_.address.
  if (!state_.address || hooks_.is_busy()) return;
  const std::string address = *state_.address;
  const std::string code(code_text);
  // The busy flag is cleared in every branch of the answer, including when adopt() throws, so a
  // failed sign-in never leaves the account stuck busy.
  hooks_.set_busy(true);
  signIn(address, code, alive_.whileAlive([this](Outcome<core::Json> outcome) {
           if (outcome.ok()) {
             try {
               hooks_.adopt(outcome.value());
               state_.address.reset();
               hooks_.publish_address(std::nullopt);
             } catch (...) {
               platform::logWarning("account", "the signed-in account could not be adopted: {}",
                                    platform::currentExceptionText());
               hooks_.show_error(accountErrorText(std::current_exception()));
             }
           } else {
             hooks_.show_error(accountErrorText(outcome.error()));
           }
           hooks_.set_busy(false);
         }));
}

// Unlike forget(), this keeps any checked code, so submitting the same address and code later can
// still skip the check.
void EmailSignIn::cancel() {
  KV_ASSERT_MAIN_THREAD();
  state_.address.reset();
  hooks_.publish_address(std::nullopt);
  hooks_.show_error(std::nullopt);
}

// Unlike cancel(), this leaves the shown error as it is.
void EmailSignIn::forget() {
  state_.address.reset();
  hooks_.publish_address(std::nullopt);
  state_.checked.reset();
}

void EmailSignIn::signIn(const std::string& email, const std::string& code, Completion<core::Json> done) {
  // The completion is shared so both the check callback and the sign-in callback can call it
  // without copying it; each call site skips an empty completion.
  auto finish = std::make_shared<Completion<core::Json>>(std::move(done));
  auto sign_in = [this, finish](const EmailSignInState::CheckedCode& checked) {
    context_.requests.signInWithCustomToken(
        checked.custom_token, alive_.whileAlive([this, checked, finish](Outcome<core::Json> outcome) {
          if (!outcome.ok()) {
            // Only a lost connection keeps the checked code: the same submission may then skip
            // the check, which the service would refuse a second time.
            if (!outcome.errorAs<NetworkError>()) state_.checked.reset();
            if (*finish) (*finish)(std::move(outcome));
            return;
          }
          core::Json answer = outcome.value();
          // The toolkit answer is overwritten with the uid and account e-mail from the check, so
          // callers always see those values.
          answer["localId"] = checked.uid;
          answer["email"] = checked.account_email;
          // The checked code is dropped once the sign-in worked, so the next sign-in is checked at
          // the service again.
          state_.checked.reset();
          if (*finish) (*finish)(Outcome<core::Json>::success(std::move(answer)));
        }));
  };

  // A kept checked code is reused only when both the e-mail and the code match exactly. For
  // example, retrying after a NetworkError with the same code goes straight to the toolkit, while
  // a different code is checked again and replaces the kept one.
  if (state_.checked && state_.checked->email == email && state_.checked->code == code) {
    sign_in(*state_.checked);
    return;
  }
  context_.requests.postServiceJSON(
      "v1/auth/email/verify", core::Json{{"email", email}, {"code", code}},
      alive_.whileAlive([this, email, code, finish, sign_in](Outcome<core::Json> outcome) {
        if (!outcome.ok()) {
          if (*finish) (*finish)(std::move(outcome));
          return;
        }
        const auto uid = stringField(outcome.value(), "uid");
        const auto custom_token = stringField(outcome.value(), "custom_token");
        // An answer without "uid" or "custom_token" fails as an authentication error and stores no
        // checked code.
        if (!uid || !custom_token) {
          if (*finish) (*finish)(Outcome<core::Json>::failure(TransportError::authentication()));
          return;
        }
        state_.checked = EmailSignInState::CheckedCode{
            email, code, *uid, stringField(outcome.value(), "email").value_or(email), *custom_token};
        sign_in(*state_.checked);
      }));
}

}  // namespace kv::backend
