#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/backend/account_error_text.h"
#include "transport/backend/account_service.h"
#include "transport/backend/email_address.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/json_fields.h"

namespace kv::backend {
namespace {

constexpr double kDefaultResendWaitSeconds = 60;

}  // namespace

void AccountService::sendEmailCode(std::string_view input) {
  KV_ASSERT_MAIN_THREAD();
  const std::string address = normalizedEmailAddress(input);
  if (is_sending_code.get() || is_busy.get()) return;
  if (!isValidEmailAddress(address)) {
    setErrorText("Enter a valid email address.");
    return;
  }
  is_sending_code.set(true);
  requests_.postServiceJSON("v1/auth/email/send", core::Json{{"email", address}},
                  whileAlive([this, address](Outcome<core::Json> outcome) {
                    const Date now = context_.loop.now();
                    if (outcome.ok()) {
                      const auto wait = integerField(outcome.value(), "retry_after");
                      email_resend_at.set(now.adding(wait ? static_cast<double>(*wait) : kDefaultResendWaitSeconds));
                      email_code_address.set(address);
                      setErrorText(std::nullopt);
                      is_sending_code.set(false);
                      return;
                    }
                    if (const auto refusal = outcome.errorAs<EmailCodeError>(); refusal && refusal->code() == "slow_down") {
                      const auto wait = refusal->retry_after();
                      email_resend_at.set(now.adding(wait ? static_cast<double>(*wait) : kDefaultResendWaitSeconds));
                    }
                    setErrorText(accountErrorText(outcome.error()));
                    is_sending_code.set(false);
                  }));
}

void AccountService::verifyEmailCode(std::string_view code_text) {
  KV_ASSERT_MAIN_THREAD();
  if (!email_code_address.get() || is_busy.get()) return;
  const std::string address = *email_code_address.get();
  const std::string code(code_text);
  is_busy.set(true);
  signInWithEmailCode(address, code, whileAlive([this](Outcome<core::Json> outcome) {
                        if (outcome.ok()) {
                          try {
                            adoptSignIn(outcome.value(), std::nullopt);
                            email_code_address.set(std::nullopt);
                          } catch (...) {
                            platform::logWarning("account", "the signed-in account could not be adopted: {}",
                                                 platform::currentExceptionText());
                            setErrorText(accountErrorText(std::current_exception()));
                          }
                        } else {
                          setErrorText(accountErrorText(outcome.error()));
                        }
                        is_busy.set(false);
                      }));
}

void AccountService::cancelEmailCode() {
  KV_ASSERT_MAIN_THREAD();
  email_code_address.set(std::nullopt);
  setErrorText(std::nullopt);
}

}  // namespace kv::backend
