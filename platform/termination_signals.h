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
// a small thread reads the pipe and posts `on_signal` to the loop. That thread lets the signals
// through (releaseTerminationSignals), so in a program that holds them everywhere else
// (holdTerminationSignals) it is the one that receives them, one sent before the object existed
// included. One object at a time per process; destroying it joins the thread and then puts back
// the dispositions found at construction.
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

// Holds the termination signals back on the calling thread and on every thread it starts from
// then on (a new thread takes its creator's signal mask): one that arrives before the program
// watches them stays pending, instead of ending the process under its default action midway
// through a write, and the first TerminationSignals receives it. The program calls it first
// thing in main, before any thread exists.
void holdTerminationSignals();

// Lets the termination signals through on the calling thread again. Async-signal-safe, for a
// child process between fork and exec: the mask is inherited across both, and a program started
// with the signals held could not be ended by them.
void releaseTerminationSignals();

// Runs `start`, which starts a program through a library that offers no way into the child (the
// desktop's URL opening), with the termination signals let through on the calling thread, so
// that the program started does not take the hold; the thread's mask is put back afterwards.
// Only while a TerminationSignals receives them: otherwise `start` runs under the hold, since a
// signal let through then would meet its default action.
void runReleasingTerminationSignals(const std::function<void()>& start);

}  // namespace kv::platform
