#pragma once

#include <functional>
#include <memory>

#include "platform/run_loop.h"

namespace kv::platform {

// Turns the signals that ask a process to end (SIGTERM, SIGINT, SIGHUP) into a call on the
// main loop, so that quitting by signal or by closing the terminal runs the same orderly
// clean-up as quitting from the interface.
//
// The signals are caught, not ignored: an ignored signal is discarded by the kernel and never
// seen. The signal handler only writes the signal number into a pipe (all it may safely do);
// a small thread reads the pipe and posts `on_signal` to the loop. One object at a time per
// process; destroying it puts back the dispositions found at construction and joins the thread.
class TerminationSignals {
 public:
  TerminationSignals(RunLoop& main_loop, std::function<void(int signal_number)> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The signals routed, in the order they are installed.
  static constexpr int kSignals[] = {15, 2, 1};  // SIGTERM, SIGINT, SIGHUP

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv::platform
