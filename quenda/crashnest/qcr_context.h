#pragma once

// The process-wide crash-time context: one global record that crash handlers reach without
// allocating. Prepared once per launch by QCRContextInitialize, before any crash can be recorded:
//
// - the allocator (qcr_allocator.h): one mapping with guard pages around a writable and a
//   read-only region;
// - the read-only context: written during set-up only, write-protected once set-up is complete
//   (paths, limits, the saved state of handlers installed before ours, the stacks' addresses);
// - the writable context: what may change at crash time or while logging (the SDK log's
//   descriptor, the crash-occurred flag, the binary-image table, the logging counters, the
//   slots where other threads leave their registers during a crash);
// - two 256 KiB stacks from the writable region: the signal stack, installed as the alternate
//   signal stack of the thread that configures the reporter, and a spare for a server thread.
//
// Alternate signal stacks are per thread: a stack overflow can only be handled on a thread that
// has one. The configuring thread gets the signal stack above; every thread started through
// pthread_create gets one of its own when it starts (qcr_signal.h), and
// QCRThreadInstallAlternateStack gives one to any other thread that asks.
//
// The initialized flag and the crash-occurred flag are read and written with full barriers; the
// crash-occurred flag is claimed with compare-and-swap, so exactly one handler records a crash.

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quenda/core/promise.h"
#include "quenda/crashnest/qcr_allocator.h"
#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_user_logging_state.h"

namespace kv::platform {
class SerialQueue;
}  // namespace kv::platform

namespace kv::quenda {

class QCRFileManager;
class QCRInternalReport;
class QCRSettings;

inline constexpr std::size_t kQCRStackSize = 262144;
// Room for the path strings copied into the read-only region.
inline constexpr std::size_t kQCRReadOnlyStringCapacity = 16384;

struct QCRHostState {
  const char* documentDirectoryPath = nullptr;
  std::size_t pageSize = 0;
};

// The signals the crash handlers catch, in the order of every loop over them.
inline constexpr int kQCRSignalHandledSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
inline constexpr std::size_t kQCRSignalHandledSignalCount = sizeof kQCRSignalHandledSignals / sizeof(int);

// The most threads a crash records (one capture slot each).
inline constexpr std::size_t kQCRMaximumThreadCount = 512;
// The Mach exception state keeps at most this many saved exception-port entries.
inline constexpr std::size_t kQCRMachExceptionMaxSavedPorts = 14;

struct QCRExceptionState {
  const char* path = nullptr;
  // The C++ terminate handler installed before ours; null when there was none.
  void (*originalTerminateHandler)() = nullptr;
  std::uint32_t maxCustomExceptions = 0;
};

struct QCRSignalState {
  const char* path = nullptr;
  // The action of each handled signal before ours, in the order of kQCRSignalHandledSignals; a
  // slot without `hasPreviousAction` means there was no handler before ours.
  struct sigaction previousActions[kQCRSignalHandledSignalCount]{};
  bool hasPreviousAction[kQCRSignalHandledSignalCount]{};
  // The alternate stack of the configuring thread before ours (SS_DISABLE when it had none).
  stack_t previousStack{};
};

// One saved exception-port entry of the Mach bookkeeping (qcr_mach_exception.h).
struct QCRMachSavedPort {
  std::uint32_t mask = 0;
  std::uint32_t port = 0;
  std::uint32_t behavior = 0;
  std::uint32_t flavor = 0;
};

struct QCRMachExceptionState {
  const char* path = nullptr;
  std::uint32_t port = 0;
  std::uint32_t mask = 0;
  std::uint32_t savedPortCount = 0;
  QCRMachSavedPort savedPorts[kQCRMachExceptionMaxSavedPorts]{};
  // 1 default, 4 identity-protected.
  std::uint32_t behavior = 0;
};

// Where a thread asked to hold still during a crash leaves its registers (qcr_process.h).
struct QCRThreadCaptureSlot {
  // The kernel's thread id; 0 for an unused slot.
  std::atomic<pid_t> tid{0};
  // 0 idle, 1 asked, 2 registers stored and holding still, 3 released, 4 the thread had ended.
  std::atomic<int> state{0};
  ucontext_t registers;
};

struct QCRReadOnlyContext {
  std::atomic<bool> initialized{false};
  bool debuggerAttached = false;
  const char* previouslyCrashedFilePath = nullptr;
  // Full path of "sdk.log" in the report directory; null until set.
  const char* logPath = nullptr;
  const char* reportPath = nullptr;
  void* signalStack = nullptr;
  void* machStack = nullptr;
  const char* binaryImagesPath = nullptr;
  QCRExceptionState exception;
  QCRHostState host;
  QCRSignalState signal;
  QCRMachExceptionState machException;
  QCRUserLoggingReadOnlyState logging;
};

struct QCRWritableContext {
  // The SDK log's descriptor, opened on the first message; -1 until then.
  std::atomic<int> logFd{-1};
  // Messages below this level are not written (1 debug ... 4 error).
  std::atomic<std::uint32_t> logLevel{1};
  // 0 until the first message claims the one-time open.
  std::atomic<int> logOpenClaimed{0};
  std::atomic<std::uint8_t> crashOccurred{0};
  // The thread recording the crash it claimed; 0 when none is recording.
  std::atomic<pid_t> recordingThread{0};
  QCRBinaryImageStore binaryImages;
  QCRThreadCaptureSlot threadCapture[kQCRMaximumThreadCount];
  QCRUserLoggingWritableState logging;
};

struct QCRContext {
  QCRAllocator* allocator = nullptr;
  QCRReadOnlyContext* readonly = nullptr;
  QCRWritableContext* writable = nullptr;
};

// The one context of the process. Its records are set once during set-up and never freed.
extern QCRContext qcrContext;

// What set-up needs to know, built by QCRContextBuildInitData.
struct QCRContextInitData {
  std::optional<std::string> customBundleId;
  std::optional<std::string> rootPath;
  std::optional<std::string> previouslyCrashedFileRootPath;
  std::optional<std::string> sessionId;
  std::optional<std::string> appQualitySessionId;
  std::string betaToken;
  bool errorsEnabled = false;
  bool customExceptionsEnabled = false;
  bool machExceptionDefaultBehavior = false;
  std::uint32_t maxCustomExceptions = 0;
  std::uint32_t maxErrorLogSize = 0;
  std::uint32_t maxLogSize = 64000;
  std::uint32_t maxKeyValues = 64;
};

QCRContextInitData QCRContextBuildInitData(const QCRInternalReport& report, const QCRSettings& settings,
                                           const QCRFileManager& file_manager,
                                           const std::optional<std::string>& app_quality_session_id);

// Prepares the context for this launch: base set-up on the calling thread, the alternate signal
// stack and "metadata.qcrrecord" on the calling thread (the stack unless a debugger is
// attached), then the set-up tasks concurrently on the utility queue: host facts, user logging,
// binary images, the crashed marker path, the handlers. The promise is fulfilled once they are all done, the initialized
// flag is set and the read-only region protected. Nothing (and no set-up) without init data;
// nothing, after base set-up, without a root path.
std::optional<Promise<Empty>> QCRContextInitialize(const QCRContextInitData* init_data, QCRFileManager* file_manager);
// Queues, allocator, contexts and stacks. Called by QCRContextInitialize; once per process.
void QCRContextBaseInit();
// Clears the initialized flag (the mapping stays for the life of the process).
void QCRContextBaseDeinit();
bool QCRContextIsInitialized();
bool QCRContextHasCrashed();
void QCRContextMarkHasCrashed();
// Claims the crash for the caller: false for the first caller (and when not initialized), true
// when a crash is already being recorded. Async-signal-safe.
bool QCRContextMarkAndCheckIfCrashed();
// Writes "metadata.qcrrecord" in `report_path`: "identity", "host", "application", "executable".
bool QCRContextRecordMetadata(const char* report_path, const QCRContextInitData& init_data);
// Runs `block` on the logging queue and waits for it; inline when already there or when there is
// no logging queue.
void QCRExecuteOnLoggingQueue(const std::function<void()>& block);
// The reporter's serial queues; null before base set-up.
platform::SerialQueue* QCRLoggingQueue();
platform::SerialQueue* QCRBinaryImagesQueue();
platform::SerialQueue* QCRExceptionQueue();
// Creates the (empty) crashed marker file. Async-signal-safe.
void QCRCreateCrashedMarkerFile();

// Host facts.
void QCRHostInitialize(QCRHostState* host);
// The page size, between 4,096 and the ceiling (4,096, or 16,384 under translation).
std::size_t QCRHostGetPageSize();
std::size_t QCRHostClampPageSize(long reported, bool translated);
// This platform never translates: false.
bool QCRHostIsRosettaTranslated();

// Whether a debugger (any tracer) is attached: the TracerPid of /proc/self/status. Tests put a
// probe of their own in its place (null restores the real one).
bool QCRProcessDebuggerAttached();
void QCRSetDebuggerProbe(bool (*probe)());

// Gives the calling thread an alternate signal stack of its own (256 KiB with a guard page
// below), kept until the thread ends. True when the thread has one (also when it had one before).
bool QCRThreadInstallAlternateStack();

}  // namespace kv::quenda
