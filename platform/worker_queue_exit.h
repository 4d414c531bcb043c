#pragma once

// The end of the process's worker queues (platform/worker_queue.h), for its entry point.

#include <string>
#include <vector>

namespace kv::platform {

// Ends the threads of every worker queue of the process, for the process's end: queues that live
// for the process (the reporting stack's, the utility queue) would otherwise go on running while
// the static objects they use are destroyed under them. Called by the main thread once the
// program's own objects are gone, never from a queue's thread (refused: false). In order:
//   1. Timers: delayed tasks not yet due are dropped, on every queue, and later ones are refused,
//      so that no periodic work starts a new round.
//   2. Work in hand: what is posted keeps running, wherever it posts further work, until every
//      queue is idle at the same moment (no task running, none waiting) with no post in between.
//   3. The end: every queue refuses new tasks (post drops them, sync returns false) and its
//      threads are joined. A queue object destroyed afterwards has no thread left to wait for.
// When the queues are not all idle within `seconds` (a task blocked on a peer that does not
// answer), step 3 refuses new tasks on every queue but waits for no thread, and the result is
// false: the threads still run, and the caller must not let anything they use be destroyed.
[[nodiscard]] bool stopWorkerQueuesForExit(double seconds);

// The queues that have work running or waiting, one line each: the label, how many tasks wait,
// and for each task running the kernel id of its thread and how long it has run. For the log of
// a stop that timed out. Any thread.
std::vector<std::string> busyWorkerQueues();

}  // namespace kv::platform
