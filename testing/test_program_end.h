#pragma once

// The end of a test program, as the host program ends: before main returns, the threads of every
// worker queue finish their work in hand and end (the media sessions' teardown among them, which
// brings each closed pipeline to NULL and joins its streaming threads), so that none of them is
// still running while the process's exit frees the libraries' state. Work still busy after the
// bound is named on standard error and left running.

#include <cstdio>
#include <string>

#include "platform/worker_queue_exit.h"

namespace kv::test_support {

inline constexpr double kProgramEndSeconds = 10;

inline int endTestProgram(int result) {
  if (!platform::stopWorkerQueuesForExit(kProgramEndSeconds)) {
    std::fprintf(stderr, "the worker queues are still busy after %g s at the test program's end\n", kProgramEndSeconds);
    for (const std::string& queue : platform::busyWorkerQueues()) std::fprintf(stderr, "  %s\n", queue.c_str());
  }
  return result;
}

}  // namespace kv::test_support
