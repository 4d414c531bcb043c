// Account deletion: re-authentication with the account's own provider, the same-account check,
// the deletions at the service and at the identity toolkit, and the sign-out.

#include <algorithm>

#include "transport/backend/account_deletion.h"

#include "transport/backend/account_error_text.h"
#include "transport/backend/account_flow_error.h"
#include "transport/backend/account_service.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/json_fields.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using signalling::TransportError;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

AccountDeletion::AccountDeletion(AccountService& account, Context context, Hooks hooks)
    : account_(account), context_(std::move(context)), hooks_(std::move(hooks)) {}

AccountDeletion::~AccountDeletion() { alive_.end(); }

void AccountDeletion::start() {
  if (!account_.user.get() || account_.is_deleting.get()) return;
  hooks_.set_deleting(true);
  hooks_.show_error(std::nullopt);
  context_.loop.post(alive_.whileAlive([this] {
    reauthenticate(alive_.whileAlive([this](Outcome<Reauthentication> proof) {
      if (!proof.ok()) {
        finish(proof.error());
        return;
      }
      const std::string id_token = proof.value().id_token;
      account_.deleteServiceAccount(id_token, proof.value().apple_authorization_code,
                           alive_.whileAlive([this, id_token](Outcome<Done> service) {
                             if (!service.ok()) {
                               finish(service.error());
                               return;
                             }
                             account_.deleteIdentity(id_token, alive_.whileAlive([this](Outcome<Done> identity) {
                                              if (!identity.ok()) {
                                                finish(identity.error());
                                                return;
                                              }
                                              account_.signOut();
                                              hooks_.deleted();
                                              hooks_.set_deleting(false);
                                            }));
                           }));
    }));
  }));
}

void AccountDeletion::finish(std::exception_ptr error) {
  // Whatever ended the deletion, no code is awaited any more.
  code_continuation_ = nullptr;
  if (isAccountFlowError(error, AccountFlowError::Kind::different_account))
    hooks_.show_error("That's a different account. Sign in with the account you want to delete.");
  else if (!isAccountFlowError(error, AccountFlowError::Kind::cancelled))
    hooks_.show_error("Couldn't delete your account. Check your connection and try again.");
  hooks_.set_deleting(false);
}

void AccountDeletion::reauthenticate(Completion<Reauthentication> done) {
  account_.validIDToken(alive_.whileAlive([this, done = std::move(done)](Outcome<std::string> token) mutable {
    if (!token.ok()) {
      done(Outcome<Reauthentication>::failure(token.error()));
      return;
    }
    account_.lookup(token.value(), alive_.whileAlive([this, done = std::move(done)](Outcome<std::vector<std::string>> providers) mutable {
      if (!providers.ok()) {
        done(Outcome<Reauthentication>::failure(providers.error()));
        return;
      }
      const auto& ids = providers.value();
      if (contains(ids, ServiceConfig::kAppleProviderID)) {
        reauthenticateWithApple(std::move(done));
      } else if (contains(ids, ServiceConfig::kGoogleProviderID)) {
        account_.googleIDToken(alive_.whileAlive([this, done = std::move(done)](Outcome<std::string> google) mutable {
          if (!google.ok()) {
            done(Outcome<Reauthentication>::failure(google.error()));
            return;
          }
          account_.signInWithIdp(googlePostBody(google.value()),
                        alive_.whileAlive([this, done = std::move(done)](Outcome<core::Json> sign_in) {
                          checkSameAccount(sign_in, std::nullopt, done);
                        }));
        }));
      } else if (contains(ids, ServiceConfig::kEmailProviderID)) {
        reauthenticateWithEmail(std::move(done));
      } else {
        reauthenticateWithApple(std::move(done));
      }
    }));
  }));
}

void AccountDeletion::reauthenticateWithApple(Completion<Reauthentication> done) {
  if (!context_.apple_authorizer) {
    reauthenticateWithAppleWeb(std::move(done));
    return;
  }
  const std::string raw_nonce = nativeRawNonce(context_.random);
  apple_request_ = std::make_unique<AppleAuthorizationRequest>(context_.apple_authorizer);
  apple_request_->perform(
      sha256Hex(raw_nonce),
      alive_.whileAlive([this, raw_nonce, done = std::move(done)](Outcome<AppleIDCredential> credential) mutable {
        // Released from the loop: this very request is still answering.
        context_.loop.post(alive_.whileAlive([this] { apple_request_.reset(); }));
        if (!credential.ok()) {
          done(Outcome<Reauthentication>::failure(credential.error()));
          return;
        }
        const auto& token_data = credential.value().identity_token;
        const auto token = token_data ? utf8Text(*token_data) : std::nullopt;
        if (!token) {
          done(Outcome<Reauthentication>::failure(TransportError::authentication()));
          return;
        }
        const auto& code_data = credential.value().authorization_code;
        const auto code = code_data ? utf8Text(*code_data) : std::nullopt;
        account_.signInWithIdp(applePostBody(*token, raw_nonce),
                      alive_.whileAlive([this, code, done = std::move(done)](Outcome<core::Json> sign_in) {
                        checkSameAccount(sign_in, code, done);
                      }));
      }));
}

void AccountDeletion::reauthenticateWithAppleWeb(Completion<Reauthentication> done) {
  account_.appleWebIDToken(alive_.whileAlive([this, done = std::move(done)](Outcome<AccountService::AppleWebToken> token) mutable {
    if (!token.ok()) {
      done(Outcome<Reauthentication>::failure(token.error()));
      return;
    }
    account_.signInWithIdp(applePostBody(token.value().id_token, token.value().raw_nonce),
                  alive_.whileAlive([this, code = token.value().authorization_code, done = std::move(done)](
                                 Outcome<core::Json> sign_in) { checkSameAccount(sign_in, code, done); }));
  }));
}

void AccountDeletion::reauthenticateWithEmail(Completion<Reauthentication> done) {
  const auto email = account_.user.get() ? account_.user.get()->email : std::nullopt;
  if (!email) {
    completeLater(context_.loop, std::move(done), Outcome<Reauthentication>::failure(TransportError::authentication()));
    return;
  }
  auto finish = std::make_shared<Completion<Reauthentication>>(std::move(done));
  account_.postServiceJSON("v1/auth/email/send", core::Json{{"email", *email}},
                  alive_.whileAlive([this, email = *email, finish](Outcome<core::Json> sent) {
                    // A code sent moments ago still works: "slow down" is no reason to stop.
                    const auto refusal = sent.errorAs<EmailCodeError>();
                    if (!sent.ok() && !(refusal && refusal->code() == "slow_down")) {
                      (*finish)(Outcome<Reauthentication>::failure(sent.error()));
                      return;
                    }
                    awaitCode(email, finish);
                  }));
}

void AccountDeletion::awaitCode(const std::string& email, std::shared_ptr<Completion<Reauthentication>> done) {
  hooks_.prompt_for_code();
  code_continuation_ = [this, email, done](Outcome<std::string> code) {
    if (!code.ok()) {
      (*done)(Outcome<Reauthentication>::failure(code.error()));
      return;
    }
    account_.signInWithEmailCode(email, code.value(), alive_.whileAlive([this, email, done](Outcome<core::Json> sign_in) {
                          const auto refusal = sign_in.errorAs<EmailCodeError>();
                          if (refusal && (refusal->code() == "wrong_code" || refusal->code() == "expired")) {
                            hooks_.show_error(accountErrorText(sign_in.error()));
                            awaitCode(email, done);
                            return;
                          }
                          checkSameAccount(sign_in, std::nullopt, *done);
                        }));
  };
}

void AccountDeletion::checkSameAccount(const Outcome<core::Json>& sign_in, std::optional<std::string> apple_code,
                                      const Completion<Reauthentication>& done) {
  if (!sign_in.ok()) {
    done(Outcome<Reauthentication>::failure(sign_in.error()));
    return;
  }
  const auto local_id = stringField(sign_in.value(), "localId");
  const auto id_token = stringField(sign_in.value(), "idToken");
  if (!local_id || !id_token) {
    done(Outcome<Reauthentication>::failure(TransportError::authentication()));
  } else if (!account_.user.get() || account_.user.get()->uid != *local_id) {
    done(Outcome<Reauthentication>::failure(AccountFlowError(AccountFlowError::Kind::different_account)));
  } else {
    done(Outcome<Reauthentication>::success(Reauthentication{*id_token, std::move(apple_code)}));
  }
}

void AccountDeletion::confirm(const std::string& code) {
  if (auto waiting = std::exchange(code_continuation_, nullptr))
    waiting(Outcome<std::string>::success(code));
}

void AccountDeletion::cancel() {
  hooks_.show_error(std::nullopt);
  if (auto waiting = std::exchange(code_continuation_, nullptr))
    waiting(Outcome<std::string>::failure(AccountFlowError(AccountFlowError::Kind::cancelled)));
}

void AccountDeletion::resendCode() {
  const auto email = account_.user.get() ? account_.user.get()->email : std::nullopt;
  if (!email || !code_continuation_) return;
  account_.postServiceJSON("v1/auth/email/send", core::Json{{"email", *email}}, alive_.whileAlive([this](Outcome<core::Json> sent) {
                    hooks_.show_error(sent.ok() ? std::nullopt : std::optional(accountErrorText(sent.error())));
                    hooks_.prompt_for_code();
                  }));
}

}  // namespace kv::backend
