#pragma once

#include <functional>
#include <utility>

#include "app/machine/local_input_monitor.h"

namespace kv::machine {

// A monitor driven by the test: emit() hands an event to the handler at once, while started.
class FakeLocalInputMonitor : public LocalInputMonitor {
 public:
  void start(std::function<void(const LocalInputEvent&)> on_event) override {
    ++start_calls;
    handler_ = std::move(on_event);
  }
  void stop() override {
    ++stop_calls;
    handler_ = nullptr;
  }

  void emit(const LocalInputEvent& event) {
    if (handler_) handler_(event);
  }
  bool isWatching() const { return handler_ != nullptr; }

  int start_calls = 0;
  int stop_calls = 0;

 private:
  std::function<void(const LocalInputEvent&)> handler_;
};

}  // namespace kv::machine
