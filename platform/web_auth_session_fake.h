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
    if (auto replaced = std::exchange(*slot_, nullptr); replaced && *replaced)
      (*replaced)(std::nullopt, WebAuthSessionError::cancelled_login);
    *slot_ = std::make_shared<Completion>(std::move(completion));
    return std::make_unique<Handle>(*slot_, slot_);
  }

  // The page cannot be shown: start() answers nothing.
  bool refuse_start = false;

  const std::vector<Started>& started() const { return started_; }
  bool isWaiting() const { return *slot_ != nullptr; }

  // Ends the waiting session; false when none waits.
  bool callBack(const std::string& url) { return finish(url, WebAuthSessionError::failed); }
  bool cancel() { return finish(std::nullopt, WebAuthSessionError::cancelled_login); }
  bool fail() { return finish(std::nullopt, WebAuthSessionError::failed); }

 private:
  class Handle : public WebAuthSession {
   public:
    Handle(std::weak_ptr<Completion> waiting, std::weak_ptr<std::shared_ptr<Completion>> slot)
        : waiting_(std::move(waiting)), slot_(std::move(slot)) {}
    ~Handle() override {
      const auto waiting = waiting_.lock();
      const auto slot = slot_.lock();
      if (waiting && slot && *slot == waiting) slot->reset();
    }

   private:
    std::weak_ptr<Completion> waiting_;
    std::weak_ptr<std::shared_ptr<Completion>> slot_;
  };

  bool finish(std::optional<std::string> url, WebAuthSessionError error) {
    auto waiting = std::exchange(*slot_, nullptr);
    if (!waiting) return false;
    if (*waiting) (*waiting)(std::move(url), error);
    return true;
  }

  std::vector<Started> started_;
  std::shared_ptr<std::shared_ptr<Completion>> slot_ = std::make_shared<std::shared_ptr<Completion>>();
};

}  // namespace kv::platform
