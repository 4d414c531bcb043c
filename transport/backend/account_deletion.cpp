// Account deletion: re-authentication with the account's own provider, the same-account check,
// the deletions at the service and at the identity toolkit, and the sign-out.

#include <algorithm>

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

void AccountService::deleteAccount() {
  if (!user.get() || is_deleting.get()) return;
  is_deleting.set(true);
  setErrorText(std::nullopt);
  context_.loop.post(whileAlive([this] {
    reauthenticate(whileAlive([this](Outcome<Reauthentication> proof) {
      if (!proof.ok()) {
        finishDeletion(proof.error());
        return;
      }
      const std::string id_token = proof.value().id_token;
      deleteServiceAccount(id_token, proof.value().apple_authorization_code,
                           whileAlive([this, id_token](Outcome<Done> service) {
                             if (!service.ok()) {
                               finishDeletion(service.error());
                               return;
                             }
                             deleteIdentity(id_token, whileAlive([this](Outcome<Done> identity) {
                                              if (!identity.ok()) {
                                                finishDeletion(identity.error());
                                                return;
                                              }
                                              signOut();
                                              if (on_account_deleted) on_account_deleted();
                                              is_deleting.set(false);
                                            }));
                           }));
    }));
  }));
}

void AccountService::finishDeletion(std::exception_ptr error) {
  // Whatever ended the deletion, no code is awaited any more.
  deletion_code_continuation_ = nullptr;
  if (isAccountFlowError(error, AccountFlowError::Kind::different_account))
    setErrorText("That's a different account. Sign in with the account you want to delete.");
  else if (!isAccountFlowError(error, AccountFlowError::Kind::cancelled))
    setErrorText("Couldn't delete your account. Check your connection and try again.");
  is_deleting.set(false);
}

void AccountService::reauthenticate(Completion<Reauthentication> done) {
  validIDToken(whileAlive([this, done = std::move(done)](Outcome<std::string> token) mutable {
    if (!token.ok()) {
      done(Outcome<Reauthentication>::failure(token.error()));
      return;
    }
    lookup(token.value(), whileAlive([this, done = std::move(done)](Outcome<std::vector<std::string>> providers) mutable {
      if (!providers.ok()) {
        done(Outcome<Reauthentication>::failure(providers.error()));
        return;
      }
      const auto& ids = providers.value();
      if (contains(ids, ServiceConfig::kAppleProviderID)) {
        reauthenticateWithApple(std::move(done));
      } else if (contains(ids, ServiceConfig::kGoogleProviderID)) {
        googleIDToken(whileAlive([this, done = std::move(done)](Outcome<std::string> google) mutable {
          if (!google.ok()) {
            done(Outcome<Reauthentication>::failure(google.error()));
            return;
          }
          signInWithIdp(googlePostBody(google.value()),
                        whileAlive([this, done = std::move(done)](Outcome<core::Json> sign_in) {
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

void AccountService::reauthenticateWithApple(Completion<Reauthentication> done) {
  if (!context_.apple_authorizer) {
    reauthenticateWithAppleWeb(std::move(done));
    return;
  }
  const std::string raw_nonce = nativeRawNonce([this](std::size_t count) { return randomBytes(count); });
  apple_request_ = std::make_unique<AppleAuthorizationRequest>(context_.apple_authorizer);
  apple_request_->perform(
      sha256Hex(raw_nonce),
      whileAlive([this, raw_nonce, done = std::move(done)](Outcome<AppleIDCredential> credential) mutable {
        // Released from the loop: this very request is still answering.
        context_.loop.post(whileAlive([this] { apple_request_.reset(); }));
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
        signInWithIdp(applePostBody(*token, raw_nonce),
                      whileAlive([this, code, done = std::move(done)](Outcome<core::Json> sign_in) {
                        checkSameAccount(sign_in, code, done);
                      }));
      }));
}

void AccountService::reauthenticateWithAppleWeb(Completion<Reauthentication> done) {
  appleWebIDToken(whileAlive([this, done = std::move(done)](Outcome<AppleWebToken> token) mutable {
    if (!token.ok()) {
      done(Outcome<Reauthentication>::failure(token.error()));
      return;
    }
    signInWithIdp(applePostBody(token.value().id_token, token.value().raw_nonce),
                  whileAlive([this, code = token.value().authorization_code, done = std::move(done)](
                                 Outcome<core::Json> sign_in) { checkSameAccount(sign_in, code, done); }));
  }));
}

void AccountService::reauthenticateWithEmail(Completion<Reauthentication> done) {
  const auto email = user.get() ? user.get()->email : std::nullopt;
  if (!email) {
    completeLater(std::move(done), Outcome<Reauthentication>::failure(TransportError::authentication()));
    return;
  }
  auto finish = std::make_shared<Completion<Reauthentication>>(std::move(done));
  postServiceJSON("v1/auth/email/send", core::Json{{"email", *email}},
                  whileAlive([this, email = *email, finish](Outcome<core::Json> sent) {
                    // A code sent moments ago still works: "slow down" is no reason to stop.
                    const auto refusal = sent.errorAs<EmailCodeError>();
                    if (!sent.ok() && !(refusal && refusal->code() == "slow_down")) {
                      (*finish)(Outcome<Reauthentication>::failure(sent.error()));
                      return;
                    }
                    awaitDeletionCode(email, finish);
                  }));
}

void AccountService::awaitDeletionCode(const std::string& email, std::shared_ptr<Completion<Reauthentication>> done) {
  deletion_code_prompt.set(deletion_code_prompt.get() + 1);
  deletion_code_continuation_ = [this, email, done](Outcome<std::string> code) {
    if (!code.ok()) {
      (*done)(Outcome<Reauthentication>::failure(code.error()));
      return;
    }
    signInWithEmailCode(email, code.value(), whileAlive([this, email, done](Outcome<core::Json> sign_in) {
                          const auto refusal = sign_in.errorAs<EmailCodeError>();
                          if (refusal && (refusal->code() == "wrong_code" || refusal->code() == "expired")) {
                            setErrorText(accountErrorText(sign_in.error()));
                            awaitDeletionCode(email, done);
                            return;
                          }
                          checkSameAccount(sign_in, std::nullopt, *done);
                        }));
  };
}

void AccountService::checkSameAccount(const Outcome<core::Json>& sign_in, std::optional<std::string> apple_code,
                                      const Completion<Reauthentication>& done) {
  if (!sign_in.ok()) {
    done(Outcome<Reauthentication>::failure(sign_in.error()));
    return;
  }
  const auto local_id = stringField(sign_in.value(), "localId");
  const auto id_token = stringField(sign_in.value(), "idToken");
  if (!local_id || !id_token) {
    done(Outcome<Reauthentication>::failure(TransportError::authentication()));
  } else if (!user.get() || user.get()->uid != *local_id) {
    done(Outcome<Reauthentication>::failure(AccountFlowError(AccountFlowError::Kind::different_account)));
  } else {
    done(Outcome<Reauthentication>::success(Reauthentication{*id_token, std::move(apple_code)}));
  }
}

void AccountService::confirmDeletion(const std::string& code) {
  if (auto waiting = std::exchange(deletion_code_continuation_, nullptr))
    waiting(Outcome<std::string>::success(code));
}

void AccountService::cancelDeletion() {
  setErrorText(std::nullopt);
  if (auto waiting = std::exchange(deletion_code_continuation_, nullptr))
    waiting(Outcome<std::string>::failure(AccountFlowError(AccountFlowError::Kind::cancelled)));
}

void AccountService::resendDeletionCode() {
  const auto email = user.get() ? user.get()->email : std::nullopt;
  if (!email || !deletion_code_continuation_) return;
  postServiceJSON("v1/auth/email/send", core::Json{{"email", *email}}, whileAlive([this](Outcome<core::Json> sent) {
                    setErrorText(sent.ok() ? std::nullopt : std::optional(accountErrorText(sent.error())));
                    deletion_code_prompt.set(deletion_code_prompt.get() + 1);
                  }));
}

}  // namespace kv::backend
