#include "transport/backend/account_service.h"
#include "platform/main_thread.h"
#include "transport/backend/json_fields.h"
#include "transport/backend/quenda_session.h"
#include "transport/backend/token_lifetime.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {

using signalling::TransportError;

void AccountService::validIDToken(Completion<std::string> done) {
  KV_ASSERT_MAIN_THREAD();
  if (id_token_ && id_token_expiry_ > context_.loop.now()) {
    completeLater(std::move(done), Outcome<std::string>::success(*id_token_));
    return;
  }
  if (!refresh_token_ || !user.get()) {
    completeLater(std::move(done), Outcome<std::string>::failure(TransportError::authentication()));
    return;
  }
  token_waiters_.push_back(std::move(done));
  if (!refresh_in_flight_) refreshIDToken();
}

void AccountService::refreshIDToken() {
  refresh_in_flight_ = true;
  const auto epoch = session_epoch_.current();
  postForm(context_.config.secureTokenURL(), {{"grant_type", "refresh_token"}, {"refresh_token", *refresh_token_}},
           whileAlive([this, epoch](Outcome<core::Json> outcome) {
             if (!session_epoch_.isCurrent(epoch)) return;  // answered for a session that has ended
             if (!outcome.ok()) {
               finishRefresh(Outcome<std::string>::failure(outcome.error()));
               return;
             }
             const core::Json& answer = outcome.value();
             const auto id_token = stringField(answer, "id_token");
             const auto refresh_token = stringField(answer, "refresh_token");
             if (!id_token || !refresh_token) {
               finishRefresh(Outcome<std::string>::failure(TransportError::authentication()));
               return;
             }
             const core::Json* expires_in = answer.contains("expires_in") ? &answer.at("expires_in") : nullptr;
             const double lifetime = tokenLifetimeSeconds(expires_in);
             // Written again on purpose: observers of the user see the session was renewed.
             user.set(user.get());
             id_token_ = *id_token;
             refresh_token_ = *refresh_token;
             id_token_expiry_ = context_.loop.now().adding(lifetime);
             saveCurrentSession();
             finishRefresh(Outcome<std::string>::success(*id_token));
           }));
}

void AccountService::finishRefresh(Outcome<std::string> outcome) {
  refresh_in_flight_ = false;
  auto waiters = std::exchange(token_waiters_, {});
  for (auto& waiter : waiters)
    if (waiter) waiter(outcome);
}

void AccountService::abandonRefresh() {
  session_epoch_.advance();
  refresh_in_flight_ = false;
  auto waiters = std::exchange(token_waiters_, {});
  for (auto& waiter : waiters)
    completeLater(std::move(waiter), Outcome<std::string>::failure(TransportError::unavailable()));
}

void AccountService::signInWithIdp(const std::string& post_body, Completion<core::Json> done) {
  core::Json body = {{"postBody", post_body},
                     {"requestUri", context_.config.loopback_request_uri},
                     {"returnSecureToken", true}};
  postIdentityJSON(context_.config.identityURL("signInWithIdp"), body, std::move(done));
}

void AccountService::signInWithCustomToken(const std::string& token, Completion<core::Json> done) {
  core::Json body = {{"token", token}, {"returnSecureToken", true}};
  postIdentityJSON(context_.config.identityURL("signInWithCustomToken"), body, std::move(done));
}

void AccountService::lookup(const std::string& id_token, Completion<std::vector<std::string>> done) {
  postIdentityJSON(context_.config.identityURL("lookup"), core::Json{{"idToken", id_token}},
                   [done = std::move(done)](Outcome<core::Json> outcome) {
                     if (!done) return;
                     if (!outcome.ok()) {
                       done(Outcome<std::vector<std::string>>::failure(outcome.error()));
                       return;
                     }
                     std::vector<std::string> providers;
                     const core::Json& answer = outcome.value();
                     const auto users = answer.find("users");
                     if (users != answer.end() && users->is_array() && !users->empty() && users->front().is_object()) {
                       const auto infos = users->front().find("providerUserInfo");
                       if (infos != users->front().end() && infos->is_array()) {
                         for (const auto& info : *infos)
                           if (auto id = stringField(info, "providerId")) providers.push_back(std::move(*id));
                       }
                     }
                     done(Outcome<std::vector<std::string>>::success(std::move(providers)));
                   });
}

void AccountService::deleteIdentity(const std::string& id_token, Completion<Done> done) {
  postIdentityJSON(context_.config.identityURL("delete"), core::Json{{"idToken", id_token}},
                   [done = std::move(done)](Outcome<core::Json> outcome) {
                     if (!done) return;
                     if (outcome.ok()) done(Outcome<Done>::success(Done{}));
                     else done(Outcome<Done>::failure(outcome.error()));
                   });
}

void AccountService::signInWithEmailCode(const std::string& email, const std::string& code, Completion<core::Json> done) {
  auto finish = std::make_shared<Completion<core::Json>>(std::move(done));
  auto sign_in = [this, finish](const PendingEmailLink& link) {
    signInWithCustomToken(link.custom_token, whileAlive([this, link, finish](Outcome<core::Json> outcome) {
      if (!outcome.ok()) {
        // Only a lost connection keeps the verified code: the same submission may then skip
        // the verification, which the service would refuse a second time.
        if (!outcome.errorAs<NetworkError>()) pending_email_link_.reset();
        if (*finish) (*finish)(std::move(outcome));
        return;
      }
      core::Json answer = outcome.value();
      answer["localId"] = link.uid;
      answer["email"] = link.account_email;
      pending_email_link_.reset();
      if (*finish) (*finish)(Outcome<core::Json>::success(std::move(answer)));
    }));
  };

  if (pending_email_link_ && pending_email_link_->email == email && pending_email_link_->code == code) {
    sign_in(*pending_email_link_);
    return;
  }
  postServiceJSON("v1/auth/email/verify", core::Json{{"email", email}, {"code", code}},
                  whileAlive([this, email, code, finish, sign_in](Outcome<core::Json> outcome) {
                    if (!outcome.ok()) {
                      if (*finish) (*finish)(std::move(outcome));
                      return;
                    }
                    const auto uid = stringField(outcome.value(), "uid");
                    const auto custom_token = stringField(outcome.value(), "custom_token");
                    if (!uid || !custom_token) {
                      if (*finish) (*finish)(Outcome<core::Json>::failure(TransportError::authentication()));
                      return;
                    }
                    pending_email_link_ = PendingEmailLink{email, code, *uid,
                                                           stringField(outcome.value(), "email").value_or(email),
                                                           *custom_token};
                    sign_in(*pending_email_link_);
                  }));
}

}  // namespace kv::backend
