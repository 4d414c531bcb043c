/*
 * Joins the installations component's two callback queries into one blocking call. The adapter
 * forwards each request and reduces a token result to its text. fetchInstallationIdAndToken starts
 * both requests, then waits on a condition variable until both completions have counted down a
 * shared counter or the period ends.
 */
#include "quenda/QuendaSessions/installations_protocol.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "quenda/core/qnd_installations.h"

namespace kv::quenda {

QNDInstallationsAdapter::QNDInstallationsAdapter(std::shared_ptr<QNDInstallations> installations)
    : installations_(std::move(installations)) {}

void QNDInstallationsAdapter::installationID(IDCompletion completion) {
  installations_->installationIDWithCompletion(std::move(completion));
}

void QNDInstallationsAdapter::authToken(TokenCompletion completion) {
  installations_->authTokenWithCompletion(
      [completion = std::move(completion)](std::optional<QNDInstallationsAuthTokenResult> result,
                                           std::optional<QNDError> error) {
        completion(result ? std::optional<std::string>(result->authToken) : std::nullopt, std::move(error));
      });
}

InstallationIdentityResult fetchInstallationIdAndToken(InstallationsProtocol& installations) {
  // Shared with the completions, which may come after the wait gave up.
  struct Slots {
    std::mutex mutex;
    std::condition_variable done;
    int outstanding = 2;
    std::string token;
    std::optional<std::string> id;
    std::optional<QNDError> error;
  };
  // Kept by shared_ptr so that completions arriving after the wait gave up still write into live
  // memory.
  auto slots = std::make_shared<Slots>();
  installations.authToken([slots](std::optional<std::string> token, std::optional<QNDError>) {
    std::lock_guard lock(slots->mutex);
    // A failed token becomes the empty string and its error is dropped, so a token failure alone
    // never fails the result.
    slots->token = token.value_or(std::string());
    --slots->outstanding;
    slots->done.notify_all();
  });
  installations.installationID([slots](std::optional<std::string> id, std::optional<QNDError> error) {
    std::lock_guard lock(slots->mutex);
    if (id) {
      slots->id = std::move(id);
    } else if (error) {
      slots->error = std::move(error);
    }
    --slots->outstanding;
    slots->done.notify_all();
  });
  std::unique_lock lock(slots->mutex);
  const double wait = installations.identityWaitSeconds();
  // A zero or negative period becomes zero, so the predicate is checked once. If both completions
  // already ran synchronously, the count is 0 and the wait returns true at once.
  const bool answered = slots->done.wait_for(lock, std::chrono::duration<double>(wait > 0 ? wait : 0),
                                             [&slots] { return slots->outstanding <= 0; });
  InstallationIdentityResult result;
  if (!answered) {
    result.timedOut = true;
    return result;
  }
  if (slots->id) {
    result.identity = InstallationIdentity{*slots->id, slots->token};
  } else {
    // An identifier that arrives as neither value nor error still fails, with a code -1 error.
    result.error = slots->error ? slots->error
                                : std::optional<QNDError>(QNDError::withFailureReason(
                                      "QuendaSessions", -1, "The installation identifier is missing."));
  }
  return result;
}

}  // namespace kv::quenda
