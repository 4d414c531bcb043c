#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/machine/local_input_monitor.h"
#include "platform/run_loop.h"

namespace kv::machine {

// Local input on X11, seen through XInput2 raw press events on the root window (raw events
// reach every client that asks, whoever has the focus or a grab), read on a connection and a
// thread of its own and posted to the main loop.
//
// A press counts as injected when its source device is an XTEST device attached to the master
// pair our own XTest injection goes through (the master devices of a client without a client
// pointer of its own). XTest input of another master, which stands for input from elsewhere,
// counts as local.
class LocalInputMonitorX11 : public LocalInputMonitor {
 public:
  // An empty name means the DISPLAY variable. Nothing is opened until start().
  LocalInputMonitorX11(platform::RunLoop& main_loop, std::string display_name);
  ~LocalInputMonitorX11() override;
  LocalInputMonitorX11(const LocalInputMonitorX11&) = delete;
  LocalInputMonitorX11& operator=(const LocalInputMonitorX11&) = delete;

  // Does nothing more (no events) when the display cannot be reached or lacks XInput 2.
  void start(std::function<void(const LocalInputEvent&)> on_event) override;
  void stop() override;

  // Whether the reader runs (start() reached the server).
  bool isWatching() const { return watch_ != nullptr; }

 private:
  struct Watch;
  platform::RunLoop& main_loop_;
  std::string display_name_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace kv::machine
