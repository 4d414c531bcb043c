/*
 * Records the process's threads for a crash report, along with runtime crash messages, queue and
 * thread names, and memory statistics. Init lists the threads from /proc/self/task into the
 * process record, and capture slot i belongs to threads[i]. Suspend sends every other thread a
 * real-time signal with tgkill. Its handler copies the interrupted registers into the slot and
 * waits on a futex in the slot's state word until resume releases it, so the registers stay valid
 * while they are read. Calls go install, init, suspend, record, resume; the helpers use fixed
 * stack buffers and direct system calls.
 */
#include "quenda/crashnest/qcr_process.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_unwind.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

// The states of a capture slot (QCRThreadCaptureSlot::state).
constexpr int kSlotIdle = 0;
// Set by the recorder just before tgkill. The handler answers only a slot with its own tid in this
// state, so a signal arriving after give-up or release does nothing.
constexpr int kSlotAsked = 1;
// Set by the handler once the registers are copied; GetThreadState reads them only in this state.
constexpr int kSlotHeld = 2;
// Set by resume on every slot; it ends a held handler's wait.
constexpr int kSlotReleased = 3;
// The thread ended between the listing and the capture.
constexpr int kSlotGone = 4;
// The thread kept the capture signal blocked: it was given up.
constexpr int kSlotBlocked = 5;
// How often a thread that has not answered yet is looked at again.
constexpr std::uint64_t kWaitSliceMilliseconds = 2;

// A queue's label is read with at most this many bytes.
constexpr std::size_t kQueueLabelCapacity = 129;

// Repeats of one return address after which the walk stops writing it (endless recursion).
constexpr std::uint32_t kRepeatLimit = 10;

// Set only after sigaction succeeded, so a failed install can be tried again.
std::atomic<bool> capture_installed{false};

// The slots live in the shared writable context. When that context is missing, each caller stops
// or treats the slot as idle.
QCRThreadCaptureSlot* slots() {
  QCRWritableContext* writable = qcrContext.writable;
  return writable == nullptr ? nullptr : writable->threadCapture;
}

// FUTEX_WAIT returns at once when the word no longer holds `expected`, so a change between the
// caller's load and this call is not slept through. The timeout is relative.
long futexWait(std::atomic<int>* word, int expected, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Wakes at most one thread waiting on the word.
void futexWake(std::atomic<int>* word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// CLOCK_MONOTONIC, so a change of the wall clock cannot stretch or cut the deadlines.
std::uint64_t monotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// 2500 ms becomes 2 s and 500,000,000 ns.
timespec millisecondsToTimespec(std::uint64_t milliseconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  value.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  return value;
}

// The capture signal's handler, on the thread asked to hold still.
void captureHandler(int, siginfo_t* info, void* registers) {
  // errno is saved and restored because the handler interrupts whatever code the thread was
  // running.
  const int saved_errno = errno;
  QCRThreadCaptureSlot* all = slots();
  // Only our own process asks (tgkill from the recording thread).
  if (all == nullptr || info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) {
    errno = saved_errno;
    return;
  }
  const pid_t self = QCRCurrentThreadId();
  for (std::size_t i = 0; i < kQCRMaximumThreadCount; ++i) {
    QCRThreadCaptureSlot& slot = all[i];
    // Skips slots of other threads and slots not in the asked state, so a thread outside the list
    // or already given up is not held.
    if (slot.tid.load() != self || slot.state.load() != kSlotAsked) continue;
    // `registers` is the interrupted code's context passed by the kernel; the recorder unwinds
    // from it.
    std::memcpy(static_cast<void*>(&slot.registers), registers, sizeof slot.registers);
    // Held is stored before the wake, so the recorder's futex wait sees the change.
    slot.state.store(kSlotHeld);
    futexWake(&slot.state);
    // Held until released; a recorder that never comes back does not keep us forever.
    const std::uint64_t deadline = monotonicMilliseconds() + 60000;
    // Each wake or timeout rechecks the state; release, or any other change, ends the loop.
    while (slot.state.load() == kSlotHeld) {
      const std::uint64_t now = monotonicMilliseconds();
      if (now >= deadline) break;
      const timespec left = millisecondsToTimespec(deadline - now);
      futexWait(&slot.state, kSlotHeld, &left);
    }
    break;
  }
  errno = saved_errno;
}

bool captureHandlerInPlace() {
  // Suspension goes ahead only while the installed disposition is still this handler with
  // SA_SIGINFO; any other handler would never mark a slot held.
  if (!capture_installed.load()) return false;
  struct sigaction current {};
  if (::sigaction(QCRProcessThreadCaptureSignal(), nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == captureHandler;
}

// Decimal digits of `value` into `out` (no terminator); the count written.
std::size_t writeDecimal(char* out, std::uint64_t value) {
  // 20 digits hold the largest uint64. The do-while writes "0" for zero, and 305 comes out as
  // '3','0','5' after the reversal.
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

// Reads a whole small file into `buffer` (terminated); the length, or -1.
long readSmallFile(const char* path, char* buffer, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t length = 0;
  // Reads until end of file or capacity - 1 bytes, leaving room for the terminator; a longer file
  // is cut short.
  while (length + 1 < capacity) {
    const ssize_t got = ::read(fd, buffer + length, capacity - 1 - length);
    // An interrupted read is retried; any other error ends the read with what was read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // An empty file returns 0, which every caller treats like a failure.
  buffer[length] = '\0';
  return static_cast<long>(length);
}

constexpr std::size_t kTaskFilePathCapacity = 64;

// "/proc/self/task/<tid>/<name>" into `path` (kTaskFilePathCapacity bytes; `name` is short).
void taskFilePath(pid_t tid, const char* name, char* path) {
  // 16 prefix bytes, at most 10 digits of tid, "/" and a short name with its terminator fit in 64.
  static constexpr char kPrefix[] = "/proc/self/task/";
  std::memcpy(path, kPrefix, sizeof kPrefix - 1);
  std::size_t length = sizeof kPrefix - 1;
  length += writeDecimal(path + length, static_cast<std::uint64_t>(tid));
  path[length++] = '/';
  std::memcpy(path + length, name, std::strlen(name) + 1);
}

// Whether the thread `tid` of this process blocks `signal_number`: the SigBlk mask (hex, bit
// n - 1 for signal n) of its status file. False when the file or the line cannot be read.
bool threadBlocksSignal(pid_t tid, int signal_number) {
  char path[kTaskFilePathCapacity];
  taskFilePath(tid, "status", path);
  char text[8192];
  if (readSmallFile(path, text, sizeof text) <= 0) return false;
  // The leading newline keeps the match at a line start, and "+ 8" skips exactly "\nSigBlk:".
  const char* line = std::strstr(text, "\nSigBlk:");
  if (line == nullptr) return false;
  const char* p = line + 8;
  while (*p == ' ' || *p == '\t') ++p;
  std::uint64_t mask = 0;
  // Reads lowercase hex digits; the first other character ends the mask.
  for (;; ++p) {
    int digit = -1;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    if (digit < 0) break;
    mask = (mask << 4) | static_cast<std::uint64_t>(digit);
  }
  // Signal n is bit n - 1, so signal 34 tests bit 33.
  return signal_number >= 1 && signal_number <= 64 && (mask >> (signal_number - 1) & 1) != 0;
}

// The number after "<key>" in /proc/meminfo text (kB); false when the key is missing.
bool meminfoValue(const char* text, const char* key, std::uint64_t* value) {
  const std::size_t key_length = std::strlen(key);
  for (const char* line = text; *line != '\0';) {
    // Matches only at a line start; the colon in a key such as "Active:" keeps "Active(anon):"
    // from matching.
    if (std::strncmp(line, key, key_length) == 0) {
      const char* p = line + key_length;
      while (*p == ' ' || *p == '\t') ++p;
      std::uint64_t number = 0;
      while (*p >= '0' && *p <= '9') number = number * 10 + static_cast<std::uint64_t>(*p++ - '0');
      *value = number;
      return true;
    }
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return false;
}

// The registers of the calling function's caller as it will see them after the return: no
// other register is known. rbp is the caller's own frame pointer (saved in our frame).
__attribute__((noinline)) void fakeCurrentThreadState(ucontext_t* state) {
  // Every register not set below stays 0.
  std::memset(static_cast<void*>(state), 0, sizeof *state);
  // noinline keeps a frame of its own: the word at its address is the caller's saved rbp, and the
  // return address is the caller's next instruction.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t caller_frame = 0;
  QCRReadMemory(reinterpret_cast<const void*>(frame), &caller_frame, sizeof caller_frame);
  QCRThreadContextSetFramePointer(state, caller_frame);
  QCRThreadContextSetStackPointer(state, QCRUnwindStackPointerFromFramePointer(frame));
  QCRThreadContextSetPC(state, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

struct RegisterName {
  const char* name;
  int index;
};

// rax ... gs: the order of the "registers" object.
constexpr RegisterName kRegisters[] = {
    {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI}, {"rsi", REG_RSI},
    {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
    {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
};

void writeRegisters(QCRFile* file, const ucontext_t* state) {
  QCRFileWriteHashKey(file, "registers");
  QCRFileWriteHashStart(file);
  for (const RegisterName& reg : kRegisters) {
    QCRFileWriteHashEntryUint64(file, reg.name, static_cast<std::uint64_t>(state->uc_mcontext.gregs[reg.index]));
  }
  // cs, gs and fs share one word: 16 bits each from the bottom.
  const auto segments = static_cast<std::uint64_t>(state->uc_mcontext.gregs[REG_CSGSFS]);
  // A word 0x0000002b00000033 gives cs 0x33, gs 0 and fs 0x2b.
  QCRFileWriteHashEntryUint64(file, "cs", segments & 0xffff);
  QCRFileWriteHashEntryUint64(file, "fs", (segments >> 32) & 0xffff);
  QCRFileWriteHashEntryUint64(file, "gs", (segments >> 16) & 0xffff);
  QCRFileWriteHashEnd(file);
}

// The "stacktrace" array of one thread, with its recursion guard.
void writeStackTrace(QCRFile* file, QCRUnwindContext* unwind, std::uint32_t log_level) {
  QCRWritableContext* writable = qcrContext.writable;
  // repeated_pc stays 0 until a frame's repeat count reaches kRepeatLimit. From then on, frames
  // with that pc are skipped with their count kept, and other frames are written again at the
  // caller's log level.
  std::uintptr_t repeated_pc = 0;
  std::uint32_t repeat_count = 0;
  QCRFileWriteHashKey(file, "stacktrace");
  QCRFileWriteArrayStart(file);
  while (QCRUnwindNextFrame(unwind)) {
    const std::uintptr_t pc = QCRUnwindGetPC(unwind);
    const std::uint32_t repeats = QCRUnwindGetFrameRepeatCount(unwind);
    if (repeated_pc != 0) {
      if (pc == repeated_pc) {
        repeat_count = repeats;
        continue;
      }
      QCRFileWriteArrayEntryUint64(file, pc);
      if (writable != nullptr) writable->logLevel.store(log_level);
      continue;
    }
    // A frame whose repeat count is below 10 is written unchanged.
    if (repeats < kRepeatLimit) {
      QCRFileWriteArrayEntryUint64(file, pc);
      continue;
    }
    QCRSDKLogWarn("Possible infinite recursion - suppressing logging\n");
    // Logging drops to warnings while the repeating frames are skipped; QCRProcessRecordAllThreads
    // restores the level after each thread.
    if (writable != nullptr) writable->logLevel.store(kQCRSDKLogLevelWarn);
    repeated_pc = pc;
    repeat_count = repeats;
  }
  QCRFileWriteArrayEnd(file);
  // Only a trace that hit the limit carries the pc and its last repeat count, beside the array.
  if (repeated_pc != 0) {
    QCRFileWriteHashEntryUint64(file, "repeated_pc", repeated_pc);
    QCRFileWriteHashEntryUint64(file, "repeat_count", repeat_count);
  }
}

}  // namespace

// The same number serves install, the in-place check, the SigBlk test and tgkill.
int QCRProcessThreadCaptureSignal() { return SIGRTMAX - 3; }

bool QCRProcessInstallThreadCapture() {
  // Returns at once once installed, so repeated calls do not reinstall.
  if (capture_installed.load()) return true;
  struct sigaction action {};
  action.sa_sigaction = captureHandler;
  // SA_ONSTACK runs the handler on the thread's alternate stack when it has one. SA_RESTART
  // restarts system calls the held thread was in instead of failing them with EINTR.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(QCRProcessThreadCaptureSignal(), &action, nullptr) != 0) {
    QCRSDKLogWarn("Unable to install the thread capture handler %s\n", std::strerror(errno));
    return false;
  }
  capture_installed.store(true);
  return true;
}

pid_t QCRCurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool QCRProcessInit(QCRProcess* process, pid_t crashed_thread, const ucontext_t* machine_context) {
  if (process == nullptr) return false;
  process->task = ::getpid();
  process->thisThread = QCRCurrentThreadId();
  process->crashedThread = crashed_thread;
  process->machineContext = machine_context;
  process->threadCount = 0;
  process->suspended = false;

  // Threads are listed with raw getdents64 into a fixed buffer on the stack.
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    QCRSDKLogWarn("Error: unable to get task threads\n");
    return false;
  }
  // struct linux_dirent64: inode, offset, record length, type, name.
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      const char* entry = buffer + offset;
      unsigned short record_length = 0;
      // d_reclen is the 2 bytes at offset 16, after the 8-byte inode and offset; the 1-byte type
      // sits at 18, so the name starts at 19.
      std::memcpy(&record_length, entry + 16, sizeof record_length);
      const char* name = entry + 19;
      pid_t tid = 0;
      // Only all-digit names are threads, so "." and ".." are skipped; threads beyond
      // kQCRMaximumThreadCount are left out.
      bool numeric = name[0] != '\0';
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (numeric && process->threadCount < kQCRMaximumThreadCount) process->threads[process->threadCount++] = tid;
      // A zero record length would never advance, so it ends this buffer instead of looping on it.
      if (record_length == 0) break;
      offset += record_length;
    }
  }
  ::close(fd);
  if (process->threadCount == 0) {
    QCRSDKLogWarn("Error: unable to get task threads\n");
    return false;
  }
  // Resetting every slot before suspension lines slot i up with threads[i]; unused slots get tid
  // 0, which no thread matches.
  if (QCRThreadCaptureSlot* all = slots()) {
    for (std::uint32_t i = 0; i < kQCRMaximumThreadCount; ++i) {
      all[i].state.store(kSlotIdle);
      all[i].tid.store(i < process->threadCount ? process->threads[i] : 0);
    }
  }
  return true;
}

bool QCRProcessSuspendAllOtherThreads(QCRProcess* process) {
  QCRThreadCaptureSlot* all = slots();
  // Refuses without slots or when the handler is no longer in place, since no thread could then
  // answer.
  if (process == nullptr || all == nullptr || !captureHandlerInPlace()) return false;
  const int signal_number = QCRProcessThreadCaptureSignal();
  process->suspended = true;
  bool result = true;
  std::uint32_t asked = 0;
  for (; asked < process->threadCount; ++asked) {
    const pid_t tid = process->threads[asked];
    // The calling thread is never signalled; its slot stays idle, and GetThreadState builds its
    // state from its own frame unless it is the crashed thread.
    if (tid == process->thisThread) continue;
    // Asked is stored before tgkill, so the handler, which may run at once, finds its slot ready.
    all[asked].state.store(kSlotAsked);
    if (::syscall(SYS_tgkill, process->task, tid, signal_number) != 0) {
      // ESRCH: the thread ended after the listing; it is marked gone and recorded with zero
      // registers.
      if (errno == ESRCH) {
        all[asked].state.store(kSlotGone);
        continue;
      }
      // Any other failure stops the asking and makes the result false; threads already asked are
      // still waited for below.
      all[asked].state.store(kSlotIdle);
      result = false;
      break;
    }
  }
  // One deadline for all: the threads answer in parallel. A thread that still blocks the signal
  // once the grace is over is given up at once; one that blocks it only for a moment (the C
  // library blocks every signal while it starts a thread) answers when it unblocks it.
  const std::uint64_t asked_at = monotonicMilliseconds();
  const std::uint64_t deadline = asked_at + kQCRThreadCaptureTimeoutMilliseconds;
  const std::uint64_t blocked_deadline = asked_at + kQCRBlockedThreadGraceMilliseconds;
  // Each asked thread is waited for in turn against the shared deadline; one that answered before
  // its turn is found held at once.
  for (std::uint32_t i = 0; i < asked; ++i) {
    const pid_t tid = process->threads[i];
    bool blocks = false;
    while (all[i].state.load() == kSlotAsked) {
      const std::uint64_t now = monotonicMilliseconds();
      if (now >= deadline) break;
      // Checked in its status file once per 2 ms slice, so a thread that unblocks the signal
      // before the grace ends still gets its chance.
      blocks = threadBlocksSignal(tid, signal_number);
      if (blocks && now >= blocked_deadline) break;
      const timespec slice = millisecondsToTimespec(deadline - now < kWaitSliceMilliseconds ? deadline - now
                                                                                            : kWaitSliceMilliseconds);
      futexWait(&all[i].state, kSlotAsked, &slice);
    }
    int expected = kSlotAsked;
    // The exchange succeeds only while the slot is still asked, so a thread that answered in the
    // meantime keeps its held registers. A late handler finds a blocked slot and returns without
    // holding.
    if (blocks && all[i].state.compare_exchange_strong(expected, kSlotBlocked)) {
      QCRSDKLogWarn("Thread %d blocks the capture signal; recording it without registers\n", static_cast<int>(tid));
    } else if (all[i].state.load() == kSlotAsked) {
      QCRSDKLogWarn("Thread %d did not answer the capture signal\n", static_cast<int>(tid));
    }
  }
  return result;
}

bool QCRProcessResumeAllOtherThreads(QCRProcess* process) {
  QCRThreadCaptureSlot* all = slots();
  if (process == nullptr || all == nullptr) return false;
  // Every slot is released whatever its state, including idle, gone and blocked ones.
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    // A thread that answers late is released too: it finds its slot no longer asked.
    all[i].state.store(kSlotReleased);
    // Wakes the handler waiting on a held slot; a wake with no waiter does nothing.
    futexWake(&all[i].state);
  }
  process->suspended = false;
  return true;
}

bool QCRProcessGetThreadState(const QCRProcess* process, std::uint32_t index, ucontext_t* state) {
  if (process == nullptr || state == nullptr || index >= process->threadCount) {
    QCRSDKLogError("Invalid context supplied\n");
    return false;
  }
  const pid_t tid = process->threads[index];
  // Checked first, so the machine context handed to init wins even when the crashed thread is the
  // calling one.
  if (tid == process->crashedThread && process->machineContext != nullptr) {
    std::memcpy(static_cast<void*>(state), process->machineContext, sizeof *state);
    return true;
  }
  if (tid != process->thisThread) {
    QCRThreadCaptureSlot* all = slots();
    const int slot_state = all == nullptr ? kSlotIdle : all[index].state.load();
    if (slot_state == kSlotHeld) {
      std::memcpy(static_cast<void*>(state), &all[index].registers, sizeof *state);
      return true;
    }
    // A thread that ended before it was asked gets all-zero registers and still counts as read.
    if (slot_state == kSlotGone) {
      std::memset(static_cast<void*>(state), 0, sizeof *state);
      return true;
    }
    // Timed-out, blocked and never-asked slots have no registers to give.
    QCRSDKLogError("Failed to get thread state via thread_get_state for thread: %i\n", static_cast<int>(tid));
    return false;
  }
  // Only the calling thread is left; its state is built from its own frame.
  QCRSDKLogWarn("Faking current thread\n");
  fakeCurrentThreadState(state);
  return true;
}

bool QCRProcessRecordAllThreads(QCRProcess* process, QCRFile* file) {
  if (process == nullptr || file == nullptr) return false;
  QCRWritableContext* writable = qcrContext.writable;
  bool all_recorded = true;
  QCRFileWriteSectionStart(file, "threads");
  QCRFileWriteArrayStart(file);
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    QCRSDKLogInfo("recording thread %d data\n", static_cast<int>(i));
    // The level is read before each thread and stored back after it, because the stack walk lowers
    // it to warnings on endless recursion.
    const std::uint32_t log_level = writable != nullptr ? writable->logLevel.load() : kQCRSDKLogLevelDebug;
    const bool crashed = process->threads[i] == process->crashedThread;
    ucontext_t state;
    QCRUnwindContext unwind;
    bool readable = QCRProcessGetThreadState(process, i, &state);
    if (!readable) {
      QCRSDKLogError("Unable to get thread state\n");
    } else if (!QCRUnwindInit(&unwind, &state)) {
      QCRSDKLogWarn("Unable to init unwind context\n");
      readable = false;
    }
    QCRFileWriteHashStart(file);
    if (readable) {
      writeRegisters(file, &state);
      writeStackTrace(file, &unwind, log_level);
    } else {
      // Written without registers, so that every thread keeps its place and the threads after
      // it are still recorded.
      QCRSDKLogError("Failed to record thread state; recording it without registers\n");
      QCRFileWriteHashKey(file, "stacktrace");
      QCRFileWriteArrayStart(file);
      QCRFileWriteArrayEnd(file);
      all_recorded = false;
    }
    if (crashed) QCRFileWriteHashEntryBoolean(file, "crashed", true);
    QCRFileWriteHashEnd(file);
    if (writable != nullptr) writable->logLevel.store(log_level);
  }
  QCRFileWriteArrayEnd(file);
  QCRFileWriteSectionEnd(file);
  QCRSDKLogInfo("Completed recording all thread data\n");
  return all_recorded;
}

void QCRProcessRecordRuntimeInfo(QCRProcess*, QCRFile* file) {
  QCRFileWriteSectionStart(file, "runtime");
  QCRFileWriteHashStart(file);
  // This platform has no message dispatcher whose selector could be read.
  QCRFileWriteHashEntryString(file, "objc_selector", "");
  QCRFileWriteHashKey(file, "crash_info_entries");
  QCRFileWriteArrayStart(file);
  QCRWritableContext* writable = qcrContext.writable;
  // Reads each loaded image whose crash-info address is 4096 or more, with checked reads, since
  // that memory may no longer be mapped.
  for (std::size_t i = 0; writable != nullptr && i < kQCRBinaryImageNodeCount; ++i) {
    const std::uint64_t address = writable->binaryImages.nodes[i].crashInfo.load();
    if (writable->binaryImages.nodes[i].base.load() == 0 || address < kQCRMinimumValidAddress) continue;
    struct {
      std::uint32_t version;
      std::uint32_t padding;
      std::uint64_t message;
    } record{};
    if (!QCRReadMemory(reinterpret_cast<const void*>(address), &record, sizeof record)) continue;
    QCRSDKLogDebug("Found crash info with version %d\n", static_cast<int>(record.version));
    if (record.version > 5 || record.message == 0) continue;
    QCRSDKLogDebug("attempting to read crash info string\n");
    // Byte by byte, up to 256 bytes or the terminating zero.
    char message[257] = {};
    std::size_t length = 0;
    bool readable = true;
    for (; length < 256; ++length) {
      if (!QCRReadMemory(reinterpret_cast<const void*>(record.message + length), &message[length], 1)) {
        // A message unreadable from its first byte is skipped; one cut off later keeps the bytes
        // read so far.
        readable = length > 0;
        break;
      }
      if (message[length] == '\0') break;
    }
    if (!readable) {
      QCRSDKLogError("Failed to copy crash info string\n");
      continue;
    }
    message[length] = '\0';
    // A parenthesised UUID: every character but the dashes becomes "*".
    for (std::size_t open = 0; open + 37 < length; ++open) {
      // "(" at open and ")" at open + 37 enclose 36 characters; only the first such match is
      // masked, keeping its dashes and parentheses.
      if (message[open] != '(' || message[open + 37] != ')') continue;
      for (std::size_t k = open + 1; k < open + 37; ++k) {
        if (message[k] != '-') message[k] = '*';
      }
      break;
    }
    QCRFileWriteArrayEntryHexEncodedString(file, message);
  }
  QCRFileWriteArrayEnd(file);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

void QCRProcessRecordDispatchQueueNames(QCRProcess* process, QCRFile* file) {
  // The whole label of the queue each thread runs; the empty text for a thread that runs none.
  QCRFileWriteSectionStart(file, "dispatch_queue_names");
  QCRFileWriteArrayStart(file);
  for (std::uint32_t i = 0; process != nullptr && i < process->threadCount; ++i) {
    char label[kQueueLabelCapacity];
    // The label goes into a 129-byte stack buffer, so nothing is allocated here.
    platform::workerQueueLabelOfThread(process->threads[i], label, sizeof label);
    QCRFileWriteArrayEntryString(file, label);
  }
  QCRFileWriteArrayEnd(file);
  QCRFileWriteSectionEnd(file);
}

void QCRProcessRecordThreadNames(QCRProcess* process, QCRFile* file) {
  QCRFileWriteSectionStart(file, "thread_names");
  QCRFileWriteArrayStart(file);
  for (std::uint32_t i = 0; process != nullptr && i < process->threadCount; ++i) {
    char path[kTaskFilePathCapacity];
    taskFilePath(process->threads[i], "comm", path);
    char name[64];
    // comm holds the thread's name with a trailing newline, which is stripped. An unreadable file
    // gives the empty name, so every thread keeps its place in the array.
    const long got = readSmallFile(path, name, sizeof name);
    if (got <= 0) {
      name[0] = '\0';
    } else if (name[got - 1] == '\n') {
      name[got - 1] = '\0';
    }
    QCRFileWriteArrayEntryString(file, name);
  }
  QCRFileWriteArrayEnd(file);
  QCRFileWriteSectionEnd(file);
}

bool QCRProcessGetMemoryUsage(std::uint64_t* active, std::uint64_t* inactive, std::uint64_t* wired,
                              std::uint64_t* free_memory) {
  if (active == nullptr || inactive == nullptr || wired == nullptr || free_memory == nullptr) {
    QCRSDKLogWarn("Invalid pointers\n");
    return false;
  }
  char text[4096];
  std::uint64_t values[4] = {};
  // Active, Inactive and MemFree are required; without any of them nothing is reported.
  if (readSmallFile("/proc/meminfo", text, sizeof text) <= 0 || !meminfoValue(text, "Active:", &values[0]) ||
      !meminfoValue(text, "Inactive:", &values[1]) || !meminfoValue(text, "MemFree:", &values[3])) {
    QCRSDKLogWarn("Failed to get vm statistics\n");
    return false;
  }
  // Unevictable stands for wired and stays 0 when missing. All four values are in kB, so 2048
  // becomes 2,097,152 bytes.
  meminfoValue(text, "Unevictable:", &values[2]);
  *active = values[0] * 1024;
  *inactive = values[1] * 1024;
  *wired = values[2] * 1024;
  *free_memory = values[3] * 1024;
  return true;
}

bool QCRProcessGetInfo(QCRProcess*, std::uint64_t* virtual_size, std::uint64_t* resident_size,
                       std::uint64_t* user_time, std::uint64_t* system_time) {
  if (virtual_size == nullptr || resident_size == nullptr || user_time == nullptr || system_time == nullptr) {
    QCRSDKLogWarn("Invalid pointers\n");
    return false;
  }
  char text[256];
  rusage usage{};
  // statm's first two fields are the virtual and resident sizes in pages; getrusage gives the CPU
  // times, converted below to microseconds.
  if (readSmallFile("/proc/self/statm", text, sizeof text) <= 0 || ::getrusage(RUSAGE_SELF, &usage) != 0) {
    QCRSDKLogWarn("Failed to get task info\n");
    return false;
  }
  std::uint64_t pages[2] = {};
  const char* p = text;
  for (std::uint64_t& value : pages) {
    while (*p == ' ') ++p;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
  }
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  // Pages use the host's page size from the read-only context, else 4096, so 1000 resident pages
  // make 4,096,000 bytes.
  const std::uint64_t page_size = readonly != nullptr && readonly->host.pageSize != 0 ? readonly->host.pageSize : 4096;
  *virtual_size = pages[0] * page_size;
  *resident_size = pages[1] * page_size;
  *user_time = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000000 + static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
  *system_time = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000000 + static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
  return true;
}

void QCRProcessRecordStats(QCRProcess* process, QCRFile* file) {
  std::uint64_t active = 0, inactive = 0, wired = 0, free_memory = 0;
  // Nothing is written when either reading fails, so the section is whole or absent.
  if (!QCRProcessGetMemoryUsage(&active, &inactive, &wired, &free_memory)) {
    QCRSDKLogWarn("Unable to get process memory usage\n");
    return;
  }
  std::uint64_t virtual_size = 0, resident_size = 0, user_time = 0, system_time = 0;
  if (!QCRProcessGetInfo(process, &virtual_size, &resident_size, &user_time, &system_time)) {
    QCRSDKLogWarn("Unable to get process stats\n");
    return;
  }
  QCRFileWriteSectionStart(file, "process_stats");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryUint64(file, "active", active);
  QCRFileWriteHashEntryUint64(file, "inactive", inactive);
  QCRFileWriteHashEntryUint64(file, "wired", wired);
  QCRFileWriteHashEntryUint64(file, "freeMem", free_memory);
  QCRFileWriteHashEntryUint64(file, "free_mem", free_memory);
  QCRFileWriteHashEntryUint64(file, "virtual", virtual_size);
  QCRFileWriteHashEntryUint64(file, "resident", resident_size);
  QCRFileWriteHashEntryUint64(file, "user_time", user_time);
  QCRFileWriteHashEntryUint64(file, "sys_time", system_time);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

void QCRHostWriteDiskUsage(QCRFile* file) {
  QCRFileWriteSectionStart(file, "storage");
  QCRFileWriteHashStart(file);
  // Free and total storage are always written as 0.
  QCRFileWriteHashEntryUint64(file, "free", 0);
  QCRFileWriteHashEntryUint64(file, "total", 0);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

// noinline, so the return address is the caller's next instruction and not a point inside a
// function this was inlined into.
__attribute__((noinline)) std::uintptr_t QCRThreadGetCurrentPC() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

}  // namespace kv::quenda
