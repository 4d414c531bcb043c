// The account session's ID token: handed out while fresh, refreshed with the refresh token
// (one request for every caller waiting), and dropped when the session changes.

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
  // A cached token is handed out only while its expiry is still ahead. completeLater runs the
  // completion later on the loop even on a hit, so callers are never completed from inside this
  // call.
  if (id_token_ && id_token_expiry_ > context_.loop.now()) {
    completeLater(context_.loop, std::move(done), Outcome<std::string>::success(*id_token_));
    return;
  }
  // Without a refresh token or a signed-in user, the call fails as an authentication error without
  // making any request.
  if (!refresh_token_ || !user.get()) {
    completeLater(context_.loop, std::move(done), Outcome<std::string>::failure(TransportError::authentication()));
    return;
  }
  // Callers queue up while a refresh is in flight; only the first starts the request, and
  // finishRefresh gives every waiter the same outcome.
  token_waiters_.push_back(std::move(done));
  if (!refresh_in_flight_) refreshIDToken();
}

void AccountService::refreshIDToken() {
  refresh_in_flight_ = true;
  // The epoch is captured so that abandonRefresh, which increments it and already failed the
  // waiters, makes a late answer a no-op.
  const std::uint64_t epoch = session_epoch_;
  requests_.postForm(context_.config.secureTokenURL(), {{"grant_type", "refresh_token"}, {"refresh_token", *refresh_token_}},
           whileAlive([this, epoch](Outcome<core::Json> outcome) {
             if (epoch != session_epoch_) return;  // answered for a session that has ended
             if (!outcome.ok()) {
               finishRefresh(Outcome<std::string>::failure(outcome.error()));
               return;
             }
             const core::Json& answer = outcome.value();
             const auto id_token = stringField(answer, "id_token");
             const auto refresh_token = stringField(answer, "refresh_token");
             // Both tokens must be present; otherwise every waiter fails as an authentication
             // error and the stored tokens stay as they were.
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
             // The session is saved before the waiters run, so what they see is already persisted.
             saveCurrentSession();
             finishRefresh(Outcome<std::string>::success(*id_token));
           }));
}

void AccountService::finishRefresh(Outcome<std::string> outcome) {
  refresh_in_flight_ = false;
  // The list is emptied before the callbacks run, and the in-flight flag is already cleared, so a
  // waiter that asks again starts a fresh refresh instead of joining this finished one.
  auto waiters = std::exchange(token_waiters_, {});
  for (auto& waiter : waiters)
    if (waiter) waiter(outcome);
}

void AccountService::abandonRefresh() {
  ++session_epoch_;
  refresh_in_flight_ = false;
  auto waiters = std::exchange(token_waiters_, {});
  for (auto& waiter : waiters)
    completeLater(context_.loop, std::move(waiter), Outcome<std::string>::failure(TransportError::unavailable()));
}

}  // namespace kv::backend
