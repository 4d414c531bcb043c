#pragma once

// An AppleIDAuthorizer for unit tests: keeps each request and answers when the test says so.

#include <functional>
#include <utility>
#include <vector>

#include "transport/backend/apple_id_authorization.h"

namespace kv::backend {

class FakeAppleIDAuthorizer : public AppleIDAuthorizer {
 public:
  void perform(const AppleIDRequest& request, std::function<void(AppleAuthorizationResult)> done) override {
    requests_.push_back(request);
    pending_ = std::move(done);
  }

  const std::vector<AppleIDRequest>& requests() const { return requests_; }
  bool isWaiting() const { return static_cast<bool>(pending_); }

  // Answers the request that waits; false when none does.
  bool answer(AppleAuthorizationResult result) {
    auto done = std::exchange(pending_, nullptr);
    if (!done) return false;
    done(std::move(result));
    return true;
  }

 private:
  std::vector<AppleIDRequest> requests_;
  std::function<void(AppleAuthorizationResult)> pending_;
};

}  // namespace kv::backend
