#pragma once

// The end of the process's worker queues (platform/worker_queue.h), for its entry point.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

// The process's end has one time limit, counted from the moment it begins (a termination
// signal, the window's Quit, a start that fails). Every wait of the end falls under it: the
// stop below, and the join of every worker queue destroyed from then on (a queue whose threads
// are still busy at the deadline leaves them to end with the process, and the log names the
// queue and what it is busy with). The first call sets the deadline, `seconds` from now; later
// calls keep it. Any thread.
void beginProcessExit(double seconds);
// When the process's end must be over; nothing until it has begun.
std::optional<std::chrono::steady_clock::time_point> processExitDeadline();

// For the program's entry point, before its end begins: the steps of the end with no bound of
// their own (the objects' destruction, the toolkit's end, the static objects') are cut
// `grace_seconds` past the end's deadline. The process then ends at once with `status()`, called
// on a thread of the watch's own, after a log line and its output flushed. Later calls do
// nothing.
void endProcessPastExitDeadline(double grace_seconds, int (*status)());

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
// The end begins here, `seconds` from now, unless it has begun already (beginProcessExit): the
// steps then have what is left of its time. When the queues are not all idle by the deadline (a
// task blocked on a peer that does not answer), step 3 refuses new tasks on every queue but
// waits for no thread, and the result is false: the threads still run, and the caller must not
// let anything they use be destroyed.
[[nodiscard]] bool stopWorkerQueuesForExit(double seconds);

// The queues that have work running or waiting, one line each: the label, how many tasks wait,
// and for each task running the kernel id of its thread and how long it has run. For the log of
// a stop that timed out. Any thread.
std::vector<std::string> busyWorkerQueues();

}  // namespace kv::platform
