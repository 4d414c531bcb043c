#pragma once

#include <functional>

#include "platform/session_activity.h"

namespace kv::platform {

class FakeSessionActivity : public SessionActivity {
 public:
  void start(std::function<void()> on_inactive) override { handler_ = std::move(on_inactive); }
  void stop() override { handler_ = nullptr; }

  bool isWatching() const { return handler_ != nullptr; }
  // As the system would report a lock or a switch to another session.
  void becomeInactive() {
    if (auto handler = handler_) handler();
  }

 private:
  std::function<void()> handler_;
};

}  // namespace kv::platform
