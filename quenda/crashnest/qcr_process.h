#pragma once

// Crash-time recording of the whole process: every thread's registers and unwound stack, thread
// names, process statistics. Runs inside a crash handler on the one thread that won the crash:
// no allocation, no locks, only async-signal-safe system calls; files are written through the
// record writer (qcr_file.h) and memory is read through the checked read.
//
// Threads are the entries of /proc/self/task, read with getdents64 into a fixed buffer. Linux
// cannot read another thread's registers from outside, so the other threads are asked to hold
// still: the recording thread sends each of them the capture signal (a real-time signal reserved
// here) with tgkill; its handler, running on that thread, copies its registers into the thread's
// slot in the writable context, says so and waits on the slot's futex until it is released. A
// thread that does not answer within a bounded wait (it blocks the signal, or is stuck in the
// kernel) is recorded without registers; recording goes on with the next thread.
//
// A thread that blocks the capture signal (as a poll loop that blocks every signal does) could
// never answer: while a thread has not answered, its signal mask (SigBlk in
// /proc/self/task/<tid>/status) is read every few milliseconds, and one that still blocks the
// signal after a short grace (kQCRBlockedThreadGraceMilliseconds, counted from the asking) is
// recorded without registers at once instead of being waited for. The grace lets a thread that
// blocks signals only for a moment answer: the C library blocks all of them in the thread that
// starts another, around the clone.
//
// "thread_names" holds each thread's kernel name (at most 15 bytes); "dispatch_queue_names" the
// whole label of the worker queue (platform/worker_queue.h) that the thread runs, or the empty
// text.
//
// The capture signal's handler is installed by QCRProcessInstallThreadCapture during set-up; a
// snapshot sends the signal only while that handler is in place, since the signal's default
// action would end the process.

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"

namespace kv::quenda {

// The real-time signal other threads are captured with.
int QCRProcessThreadCaptureSignal();
// Installs the capture signal's handler (once per process). Not for crash time.
bool QCRProcessInstallThreadCapture();

// How long a thread is given to answer the capture signal.
inline constexpr std::uint32_t kQCRThreadCaptureTimeoutMilliseconds = 1000;
// How long a thread that blocks the capture signal is given to unblock it.
inline constexpr std::uint32_t kQCRBlockedThreadGraceMilliseconds = 50;

// The process at the moment of a crash; lives on the recording thread's stack.
struct QCRProcess {
  pid_t task = 0;
  // The thread that records (this thread) and the one that crashed (often the same).
  pid_t thisThread = 0;
  pid_t crashedThread = 0;
  // The signal's registers of the crashed thread; null when there are none.
  const ucontext_t* machineContext = nullptr;
  pid_t threads[kQCRMaximumThreadCount];
  std::uint32_t threadCount = 0;
  // The threads were asked to hold still and must be released.
  bool suspended = false;
};

// The calling thread's kernel id. Async-signal-safe.
pid_t QCRCurrentThreadId();

// Fills the snapshot: this thread, the crashed thread and its registers, and the thread list
// ("Error: unable to get task threads" and an empty list on failure).
bool QCRProcessInit(QCRProcess* process, pid_t crashed_thread, const ucontext_t* machine_context);
// Captures every listed thread but this one and waits (bounded) for each to answer. False when
// the capture handler is not installed or a thread could not be signalled.
bool QCRProcessSuspendAllOtherThreads(QCRProcess* process);
bool QCRProcessResumeAllOtherThreads(QCRProcess* process);

// The registers of the thread at `index` of the list: the signal's for the crashed thread, the
// captured ones for another thread, a faked set (frame pointer, stack pointer and return address
// of the caller) for this thread without a machine context. A thread that ended meanwhile gives
// zero registers. False when the registers cannot be had (the thread did not answer).
bool QCRProcessGetThreadState(const QCRProcess* process, std::uint32_t index, ucontext_t* state);

// The sections of a crash, each into `file`.
bool QCRProcessRecordAllThreads(QCRProcess* process, QCRFile* file);
void QCRProcessRecordRuntimeInfo(QCRProcess* process, QCRFile* file);
void QCRProcessRecordDispatchQueueNames(QCRProcess* process, QCRFile* file);
void QCRProcessRecordThreadNames(QCRProcess* process, QCRFile* file);
void QCRProcessRecordStats(QCRProcess* process, QCRFile* file);
void QCRHostWriteDiskUsage(QCRFile* file);

// Host memory in bytes (from /proc/meminfo: Active, Inactive, Unevictable as wired, MemFree).
bool QCRProcessGetMemoryUsage(std::uint64_t* active, std::uint64_t* inactive, std::uint64_t* wired,
                              std::uint64_t* free_memory);
// Virtual and resident size in bytes (/proc/self/statm), user and system time in microseconds
// (getrusage).
bool QCRProcessGetInfo(QCRProcess* process, std::uint64_t* virtual_size, std::uint64_t* resident_size,
                       std::uint64_t* user_time, std::uint64_t* system_time);
// The caller's return address.
std::uintptr_t QCRThreadGetCurrentPC();

}  // namespace kv::quenda
