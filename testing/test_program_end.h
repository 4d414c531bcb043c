#pragma once

// The end of a test program, as the host program ends: before main returns, the threads of every
// worker queue finish their work in hand and end (the media sessions' teardown among them, which
// brings each closed pipeline to NULL and joins its streaming threads), so that none of them is
// still running while the process's exit frees the libraries' state. Work still busy after the
// bound is a fault of the program whatever its tests said (a hang at the end is one): the busy
// queues are named on standard error and the program ends at once with status 1, destroying
// nothing under the threads still running.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/worker_queue_exit.h"

namespace kv::test_support {

inline constexpr double kProgramEndSeconds = 10;

// The program's status: `result` when every queue came to rest within `seconds`.
inline int endTestProgram(int result, double seconds = kProgramEndSeconds) {
  if (platform::stopWorkerQueuesForExit(seconds)) return result;
  std::fprintf(stderr, "the worker queues are still busy after %g s at the test program's end; the program fails:\n", seconds);
  for (const std::string& queue : platform::busyWorkerQueues()) std::fprintf(stderr, "  %s\n", queue.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kv::test_support
