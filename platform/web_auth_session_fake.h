#pragma once

// A WebAuthenticator for unit tests: it shows nothing, records what it was asked to open, and
// ends the waiting session when the test says so (the completion runs inside that call).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_auth_session.h"

namespace kv::platform {

class FakeWebAuthenticator : public WebAuthenticator {
 public:
  struct Started {
    std::string url;
    std::string callback_scheme;
  };

  std::unique_ptr<WebAuthSession> start(const std::string& url, const std::string& callback_scheme,
                                        Completion completion) override {
    started_.push_back(Started{url, callback_scheme});
    if (refuse_start) return nullptr;
    std::shared_ptr<WaitingWebAuthSession::Waiting> replaced;
    auto handle = waiting_.replace({callback_scheme, std::move(completion)}, replaced);
    if (replaced && replaced->completion) replaced->completion(std::nullopt, WebAuthSessionError::cancelled_login);
    return handle;
  }

  // The page cannot be shown: start() answers nothing.
  bool refuse_start = false;

  const std::vector<Started>& started() const { return started_; }
  bool isWaiting() const { return waiting_.current() != nullptr; }

  // Ends the waiting session; false when none waits.
  bool callBack(const std::string& url) { return finish(url, WebAuthSessionError::failed); }
  bool cancel() { return finish(std::nullopt, WebAuthSessionError::cancelled_login); }
  bool fail() { return finish(std::nullopt, WebAuthSessionError::failed); }
  // The page never showed after all (the browser gave up).
  bool failToShow() { return finish(std::nullopt, WebAuthSessionError::could_not_open); }

 private:
  bool finish(std::optional<std::string> url, WebAuthSessionError error) {
    const auto waiting = waiting_.take();
    if (!waiting) return false;
    if (waiting->completion) waiting->completion(std::move(url), error);
    return true;
  }

  std::vector<Started> started_;
  WaitingWebAuthSession waiting_;
};

}  // namespace kv::platform
