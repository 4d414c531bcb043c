/*
 * Implements the fake installations service: each request becomes an answer closure that reads the
 * fake's current id, token and error when it runs, not when it was made. The closure runs at once,
 * or is queued under the mutex while `hold` is set; `release()` clears `hold` and then runs the
 * queue outside the lock.
 */
#include "quenda/QuendaSessions/tests/sessions_test_support.h"

namespace kv::quenda::testing {

void FakeInstallations::installationID(IDCompletion completion) {
  auto answer = [this, completion] { completion(id, id ? std::nullopt : id_error); };
  std::lock_guard lock(mutex_);
  if (hold) {
    held_.push_back(answer);
  } else {
    answer();
  }
}

void FakeInstallations::authToken(TokenCompletion completion) {
  auto answer = [this, completion] {
    completion(token, token ? std::nullopt : std::optional<QNDError>(QNDError("com.quenda.installations", 3)));
  };
  std::lock_guard lock(mutex_);
  if (hold) {
    held_.push_back(answer);
  } else {
    answer();
  }
}

void FakeInstallations::release() {
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard lock(mutex_);
    answers.swap(held_);
    hold = false;
  }
  for (auto& answer : answers) answer();
}

}  // namespace kv::quenda::testing
