/*
 * Turns a failure into the sentence the user sees by rethrowing it and catching it by type.
 * EmailCodeError codes are read by emailCodeText, and any unknown code there reads as a temporary
 * send failure.
 */
#include "transport/backend/account_error_text.h"

#include "platform/log.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/http_client.h"

namespace kv::backend {
namespace {

std::string emailCodeText(const EmailCodeError& error) {
  const std::string& code = error.code();
  if (code == "invalid_email") return "Enter a valid email address.";
  if (code == "slow_down") {
    // A "slow_down" refusal without a wait reads as 60 s. A wait above 120 s gets the general
    // sentence instead; for example, 90 gives "Wait 90 seconds before asking for another code.".
    const std::int64_t wait = error.retry_after().value_or(60);
    if (wait > 120) return "Too many codes for this address. Try again later.";
    return "Wait " + std::to_string(wait) + " seconds before asking for another code.";
  }
  if (code == "wrong_code") {
    // Without a count, no tries are mentioned; a count of 1 reads "1 try left".
    if (!error.attempts_left()) return "That code isn't right.";
    const std::int64_t left = *error.attempts_left();
    return "That code isn't right. " + std::to_string(left) + " " + (left == 1 ? "try" : "tries") + " left.";
  }
  if (code == "expired") return "That code has expired. Send a new one.";
  return "Couldn't send a code right now. Try again in a minute.";
}

}  // namespace

std::string accountErrorText(std::exception_ptr error) {
  // A null error gets the generic sentence without logging anything.
  if (!error) return "Sign-in failed. Try again.";
  try {
    std::rethrow_exception(error);
  } catch (const EmailCodeError& e) {
    return emailCodeText(e);
  } catch (const NetworkError&) {
    return "No connection. Check your internet and try again.";
  } catch (...) {
    platform::logWarning("account", "sign-in failed: {}", platform::currentExceptionText());
    return "Sign-in failed. Try again.";
  }
}

}  // namespace kv::backend
