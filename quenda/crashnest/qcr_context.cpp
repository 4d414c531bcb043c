/*
 * Holds the process-wide crash-time context and prepares it. QCRContextBaseInit creates the three
 * serial queues, the allocator, both context records and the two stacks. QCRContextInitialize then
 * fills the read-only record with path strings copied into the read-only region, installs the
 * configuring thread's alternate stack, writes the report's metadata file and runs the remaining
 * set-up tasks concurrently; after the last one the initialized flag is set and the read-only
 * region protected. Every store into the read-only record must therefore happen before that
 * protection. The crash-flag functions, page-size clamping, /proc-based debugger detection and
 * per-thread alternate stacks complete it.
 */
#include "quenda/crashnest/qcr_context.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>

#include "platform/atomic_file.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_application.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_exception.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_mach_exception.h"
#include "quenda/crashnest/qcr_network_client.h"
#include "quenda/crashnest/qcr_process.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_settings.h"
#include "quenda/crashnest/qcr_signal.h"
#include "quenda/crashnest/qcr_user_logging.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

// The single context the crash handlers read; its readonly and writable pointers stay null until
// QCRContextBaseInit has placed both records in the allocator's regions.
QCRContext qcrContext;

namespace {

// Created together on the first QCRContextBaseInit and never deleted, so the accessors return null
// only before that call.
platform::SerialQueue* logging_queue = nullptr;
platform::SerialQueue* binary_images_queue = nullptr;
platform::SerialQueue* exception_queue = nullptr;

// When set, QCRProcessDebuggerAttached calls this instead of reading /proc/self/status.
bool (*debugger_probe)() = nullptr;

// Copies `text` into the read-only region (QCRDupString takes from it while the allocator
// exists).
const char* readOnlyCopy(const std::string& text) { return QCRDupString(text.c_str()); }

std::string joinPath(const std::string& directory, const char* name) { return directory + "/" + name; }

// Null when the allocator is missing or out of room; each caller checks the result it depends on.
void* allocateZeroed(std::size_t size, int type) {
  void* memory = QCRAllocatorSafeAllocate(qcrContext.allocator, size, type);
  if (memory != nullptr) std::memset(memory, 0, size);
  return memory;
}

// A value of the "host" section read from /proc/cpuinfo: the first "model name", at most 127
// bytes; nothing when there is none.
std::optional<std::string> cpuBrand() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind at position 0 only tests for the prefix, so "model name" must start the line.
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    // A "model name" line without a colon ends the search with nothing rather than trying later
    // lines.
    if (colon == std::string::npos) break;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Leading blanks are dropped first, so "model name\t: ABC 1" gives "ABC 1", cut to 127 bytes.
    return value.substr(0, 127);
  }
  return std::nullopt;
}

void writeIdentity(QCRFile* file, const QCRContextInitData& data) {
  QCRFileWriteSectionStart(file, "identity");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryNSString(file, "generator", QCRSDKGeneratorName());
  QCRFileWriteHashEntryNSString(file, "display_version", QCRSDKVersion());
  QCRFileWriteHashEntryNSString(file, "build_version", QCRSDKVersion());
  // Seconds since the epoch at the moment the metadata is written, not the process start.
  QCRFileWriteHashEntryUint64(file, "started_at", static_cast<std::uint64_t>(std::time(nullptr)));
  QCRFileWriteHashEntryNSString(file, "session_id", data.sessionId);
  QCRFileWriteHashEntryNSString(file, "app_quality_session_id", data.appQualitySessionId);
  // Written as an empty string on every launch.
  QCRFileWriteHashEntryNSString(file, "install_id", std::string());
  QCRFileWriteHashEntryNSString(file, "beta_token", data.betaToken);
  QCRFileWriteHashEntryBoolean(file, "absolute_log_timestamps", true);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

bool writeHost(QCRFile* file) {
  struct utsname names {};
  const bool named = ::uname(&names) == 0;
  const auto cpu = cpuBrand();
  QCRFileWriteSectionStart(file, "host");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryNSString(file, "model", QCRHostModelInfo());
  // The machine name is used only when uname succeeded; otherwise the literal "(failed)" is
  // written, as for a missing CPU brand.
  QCRFileWriteHashEntryNSString(file, "machine", named ? std::string(names.machine) : "(failed)");
  QCRFileWriteHashEntryNSString(file, "cpu", cpu.value_or("(failed)"));
  QCRFileWriteHashEntryNSString(file, "os_build_version", QCRHostOSBuildVersion());
  QCRFileWriteHashEntryNSString(file, "os_display_version", QCRHostOSDisplayVersion());
  QCRFileWriteHashEntryNSString(file, "platform", QCRApplicationGetPlatform());
  QCRFileWriteHashEntryNSString(file, "quenda_platform", QCRApplicationGetQuendaPlatform());
  QCRFileWriteHashEntryNSString(file, "locale", QCRNetworkOperation::localeIdentifier());
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
  // The result reflects only uname's success; a missing CPU brand still returns true.
  return named;
}

void writeApplication(QCRFile* file) {
  QCRFileWriteSectionStart(file, "application");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryNSString(file, "bundle_id", QCRApplicationGetBundleIdentifier());
  // Always written with no value.
  QCRFileWriteHashEntryNSString(file, "custom_bundle_id", std::nullopt);
  QCRFileWriteHashEntryNSString(file, "build_version", QCRApplicationGetBundleVersion());
  QCRFileWriteHashEntryNSString(file, "display_version", QCRApplicationGetShortBundleVersion());
  QCRFileWriteHashEntryNSString(file, "extension_id", QCRApplicationExtensionPointIdentifier());
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

// A nonzero TracerPid means some process traces this one; an unreadable file or a missing field
// counts as not attached.
bool tracerAttached() {
  std::ifstream status("/proc/self/status");
  if (!status) {
    QCRSDKLogWarn("sysctl failed while trying to get kinfo_proc\n");
    return false;
  }
  std::string line;
  while (std::getline(status, line)) {
    // Parsing starts after the 10-character "TracerPid:" prefix; atol skips the leading tab, so
    // "TracerPid:\t0" gives 0.
    if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
  }
  QCRSDKLogWarn("sysctl failed while trying to get kinfo_proc\n");
  return false;
}

// Installs `stack` as the calling thread's alternate signal stack, keeping the previous one.
bool installAlternateStack(void* stack, std::size_t size, stack_t* previous) {
  // Zero flags enables the new stack; the old setting is stored in `previous` when it is non-null.
  stack_t ours{};
  ours.ss_sp = stack;
  ours.ss_size = size;
  ours.ss_flags = 0;
  if (::sigaltstack(&ours, previous) != 0) {
    QCRSDKLogWarn("Unable to setup stack %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

// The alternate stack a thread got from QCRThreadInstallAlternateStack, removed and unmapped when
// the thread ends.
struct ThreadAlternateStack {
  // The whole mapping, guard page included; null when this thread installed none, so the
  // destructor does nothing.
  void* mapping = nullptr;
  std::size_t length = 0;
  // The stack is disabled before it is unmapped, so the kernel never points a later signal at
  // freed memory.
  ~ThreadAlternateStack() {
    if (mapping == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(mapping, length);
  }
};
// Thread-local, so each thread's destructor runs at that thread's exit and touches only its own
// mapping.
thread_local ThreadAlternateStack thread_alternate_stack;

// Runs the set-up tasks concurrently and `done` on the same queue after the last of them.
void runGroup(platform::Executor& queue, std::vector<std::function<void()>> tasks, std::function<void()> done) {
  // Every task shares the counter and the completion; each task decrements once, and the one that
  // takes it from 1 to 0 posts `done`, so `done` runs once, after whichever task finishes last.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(tasks.size());
  auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
  // Tasks keep a raw pointer to the queue, so it must outlive all of them.
  platform::Executor* target = &queue;
  for (auto& task : tasks) {
    queue.post([task = std::move(task), remaining, shared_done, target] {
      task();
      if (remaining->fetch_sub(1) == 1) target->post([shared_done] { (*shared_done)(); });
    });
  }
}

}  // namespace

// --- Init data ------------------------------------------------------------------------------

QCRContextInitData QCRContextBuildInitData(const QCRInternalReport& report, const QCRSettings& settings,
                                           const QCRFileManager& file_manager,
                                           const std::optional<std::string>& app_quality_session_id) {
  // Only paths, identifiers and limits are copied; customBundleId and betaToken keep their
  // defaults (unset and empty).
  QCRContextInitData data;
  data.rootPath = report.path();
  data.previouslyCrashedFileRootPath = file_manager.rootPath();
  data.sessionId = report.identifier();
  data.appQualitySessionId = app_quality_session_id;
  data.errorsEnabled = settings.errorReportingEnabled();
  data.customExceptionsEnabled = settings.customExceptionsEnabled();
  data.machExceptionDefaultBehavior = settings.machExceptionDefaultBehavior();
  data.maxCustomExceptions = settings.maxCustomExceptions();
  data.maxErrorLogSize = settings.errorLogBufferSize();
  data.maxLogSize = settings.logBufferSize();
  data.maxKeyValues = settings.maxCustomKeys();
  return data;
}

// --- Base set-up ----------------------------------------------------------------------------

platform::SerialQueue* QCRLoggingQueue() { return logging_queue; }
platform::SerialQueue* QCRBinaryImagesQueue() { return binary_images_queue; }
platform::SerialQueue* QCRExceptionQueue() { return exception_queue; }

void QCRContextBaseInit() {
  // The three queues are created once, guarded by the logging queue, with labels built from the
  // SDK bundle identifier, e.g. "<id>.logging".
  if (logging_queue == nullptr) {
    const std::string label = QCRApplicationGetSDKBundleID();
    logging_queue = new platform::SerialQueue(label + ".logging");
    binary_images_queue = new platform::SerialQueue(label + ".binary-images");
    exception_queue = new platform::SerialQueue(label + ".exception");
  }
  // An existing allocator means the records were placed already; any later call returns here and
  // leaves them untouched.
  if (qcrContext.allocator != nullptr) return;

  // The writable region holds the writable context plus both stacks; the read-only region holds
  // the read-only context plus the string room readOnlyCopy draws from.
  qcrContext.allocator = QCRAllocatorCreate(sizeof(QCRWritableContext) + 2 * kQCRStackSize,
                                            sizeof(QCRReadOnlyContext) + kQCRReadOnlyStringCapacity);
  void* readonly = allocateZeroed(sizeof(QCRReadOnlyContext), kQCRAllocationTypeReadOnly);
  // The signal stack first: it then lies just above the first guard page, so overflowing it
  // faults instead of running into the other stack.
  void* signal_stack = allocateZeroed(kQCRStackSize, kQCRAllocationTypeWritable);
  void* mach_stack = allocateZeroed(kQCRStackSize, kQCRAllocationTypeWritable);
  void* writable = allocateZeroed(sizeof(QCRWritableContext), kQCRAllocationTypeWritable);
  // A missing stack is tolerated, its pointer just stays null; missing contexts leave qcrContext's
  // record pointers null while the allocator stays set, so later calls return early at the
  // allocator check.
  if (readonly == nullptr || writable == nullptr) return;

  // Placement new builds the records in the zeroed allocator memory; they are never destroyed.
  auto* readonly_context = new (readonly) QCRReadOnlyContext();
  readonly_context->signalStack = signal_stack;
  readonly_context->machStack = mach_stack;
  auto* writable_context = new (writable) QCRWritableContext();
  writable_context->logFd.store(-1);
  writable_context->logLevel.store(1);
  writable_context->crashOccurred.store(0);
  readonly_context->initialized.store(false);
  // The fence orders the field stores before the pointers are published, so a reader that fences,
  // as QCRContextIsInitialized does, sees the fields set once it sees a pointer.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  qcrContext.readonly = readonly_context;
  qcrContext.writable = writable_context;
}

void QCRContextBaseDeinit() {
  // The flag is cleared only while the read-only region is still writable; after protection a
  // store there would fault, so it is left set.
  if (qcrContext.readonly != nullptr &&
      (qcrContext.allocator == nullptr || !qcrContext.allocator->protectionEnabled.load())) {
    qcrContext.readonly->initialized.store(false);
  }
  QCRAllocatorDestroy(qcrContext.allocator);
}

// --- Initialisation -------------------------------------------------------------------------

std::optional<Promise<Empty>> QCRContextInitialize(const QCRContextInitData* init_data, QCRFileManager*) {
  // Null init data returns before any base set-up.
  if (init_data == nullptr) return std::nullopt;
  if (QCRContextIsInitialized()) {
    // Once per launch: the read-only context is protected by now.
    QCRSDKLogWarn("The crash-time context is already initialized\n");
    return std::nullopt;
  }
  // Base set-up runs before the root-path check, so queues and regions exist after any call that
  // has init data.
  QCRContextBaseInit();
  if (!init_data->rootPath) return std::nullopt;
  QCRReadOnlyContext* readonly = qcrContext.readonly;
  if (readonly == nullptr) return std::nullopt;

  const std::string root = *init_data->rootPath;
  // Paths are copied into the read-only region now, while it is still writable, so crash handlers
  // can read them later without allocating.
  readonly->logPath = readOnlyCopy(joinPath(root, "sdk.log"));
  readonly->reportPath = readOnlyCopy(root);
  // A log left by an earlier run is removed; a file that does not exist is not an error.
  if (::unlink(readonly->logPath) != 0 && errno != ENOENT) {
    QCRErrorLog("Unable to write initialize SDK write paths {}", std::strerror(errno));
  }

  // The probe's answer decides the rest: with a debugger attached, no alternate stack and no
  // signal, Mach or exception handler is installed.
  readonly->debuggerAttached = QCRProcessDebuggerAttached();
  // The alternate stack belongs to this thread, the one that configures the reporter: the
  // set-up tasks below run on other threads.
  if (!readonly->debuggerAttached && readonly->signalStack != nullptr) {
    // The previous stack is kept in the signal state, which becomes read-only after protection.
    installAlternateStack(readonly->signalStack, kQCRStackSize, &readonly->signal.previousStack);
  }

  // The tasks share one copy, since the caller's init data need not live until they run.
  auto data = std::make_shared<QCRContextInitData>(*init_data);
  // The metadata gives the report its identity; it is written before any handler is installed,
  // so that a crash during set-up never leaves a report that can be neither sent nor pruned.
  if (!QCRContextRecordMetadata(root.c_str(), *data)) QCRSDKLogWarn("Unable to record context metadata\n");
  std::vector<std::function<void()>> tasks;
  // The tasks run concurrently, and each writes its own fields of the read-only context.
  tasks.emplace_back([readonly] { QCRHostInitialize(&readonly->host); });
  tasks.emplace_back([data] { QCRUserLoggingInit(*data); });
  tasks.emplace_back([readonly, root] {
    readonly->binaryImagesPath = readOnlyCopy(joinPath(root, "binary_images.qcrrecord"));
    QCRBinaryImageInit();
  });
  tasks.emplace_back([readonly, data] {
    readonly->previouslyCrashedFilePath =
        readOnlyCopy(data->previouslyCrashedFileRootPath.value_or("") + "/previously-crashed");
  });
  // Other threads are held still through the capture signal during any crash recording.
  tasks.emplace_back([] { QCRProcessInstallThreadCapture(); });
  if (!readonly->debuggerAttached) {
    tasks.emplace_back([readonly, root] {
      readonly->signal.path = readOnlyCopy(joinPath(root, "signal.qcrrecord"));
      QCRSignalInitialize(&readonly->signal);
    });
    tasks.emplace_back([readonly, root, data] {
      readonly->machException.path = readOnlyCopy(joinPath(root, "mach_exception.qcrrecord"));
      // True selects behaviour 1, false selects 4.
      readonly->machException.behavior = data->machExceptionDefaultBehavior ? 1 : 4;
      QCRMachExceptionInit(&readonly->machException);
    });
    tasks.emplace_back([readonly, root, data] {
      readonly->exception.path = readOnlyCopy(joinPath(root, "exception.qcrrecord"));
      // With custom exceptions disabled the limit is 0, whatever maxCustomExceptions holds.
      readonly->exception.maxCustomExceptions = data->customExceptionsEnabled ? data->maxCustomExceptions : 0;
      // The counter lives in the writable context because it changes after the read-only region is
      // protected.
      QCRExceptionInitialize(&readonly->exception, &qcrContext.writable->logging.customExceptionCount);
    });
  } else {
    QCRSDKLogWarn("Debugger present - not installing handlers\n");
  }

  Promise<Empty> promise = Promise<Empty>::pending();
  // The promise is returned pending; this completion runs on the utility queue after the last task
  // and sets the flag before protecting the region, while it can still be written.
  runGroup(platform::globalUtilityQueue(), std::move(tasks), [promise, readonly] {
    // The images queue may still be recording the images already loaded; the table is in the
    // writable context, so that does not stop protection.
    readonly->initialized.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A failed protection is only logged; the promise is fulfilled either way.
    if (!QCRAllocatorProtect(qcrContext.allocator)) QCRSDKLogWarn("Error: Memory protection failed\n");
    promise.fulfill(Empty{});
  });
  return promise;
}

bool QCRContextIsInitialized() {
  // A full barrier before reading, matching the fences placed after each store of the flag.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return qcrContext.readonly != nullptr && qcrContext.readonly->initialized.load();
}

bool QCRContextHasCrashed() {
  // False before initialisation whatever the writable record's flag byte holds.
  return QCRContextIsInitialized() && qcrContext.writable != nullptr && qcrContext.writable->crashOccurred.load() != 0;
}

void QCRContextMarkHasCrashed() {
  if (!QCRContextIsInitialized() || qcrContext.writable == nullptr) return;
  qcrContext.writable->crashOccurred.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool QCRContextMarkAndCheckIfCrashed() {
  if (!QCRContextIsInitialized() || qcrContext.writable == nullptr) return false;
  std::uint8_t expected = 0;
  // Only the caller whose exchange moves 0 to 1 gets false; every later caller finds 1 and gets
  // true.
  return !qcrContext.writable->crashOccurred.compare_exchange_strong(expected, 1);
}

bool QCRContextRecordMetadata(const char* report_path, const QCRContextInitData& init_data) {
  if (report_path == nullptr) return false;
  const std::string path = joinPath(report_path, "metadata.qcrrecord");
  // A leftover file is removed first; any failure other than a missing file is logged and writing
  // still goes on.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    QCRSDKLogWarn("Unable to unlink existing metadata file %s\n", std::strerror(errno));
  }
  QCRFile file;
  if (!QCRFileInitWithPath(&file, path.c_str(), false)) {
    QCRSDKLogWarn("Unable to open metadata file %s\n", std::strerror(errno));
    return false;
  }
  // Sections go in a fixed order: identity, host, application, executable; a failed host or
  // executable section is logged, but once the file opened the result is true.
  writeIdentity(&file, init_data);
  if (!writeHost(&file)) QCRSDKLogWarn("Unable to write out host metadata\n");
  writeApplication(&file);
  if (!QCRBinaryImageRecordMainExecutable(&file)) QCRSDKLogWarn("Unable to write out executable metadata\n");
  QCRFileClose(&file);
  return true;
}

void QCRExecuteOnLoggingQueue(const std::function<void()>& block) {
  if (!block) return;
  if (logging_queue == nullptr) {
    QCRSDKLogWarn("QCRExecuteOnLoggingQueue invoked with NULL logging queue; running block inline.\n");
    block();
    return;
  }
  // Running inline when already on the logging queue avoids a sync onto itself, which would wait
  // on its own work.
  if (logging_queue->isCurrent()) {
    block();
    return;
  }
  (void)logging_queue->sync(block);
}

void QCRCreateCrashedMarkerFile() {
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  if (readonly == nullptr || readonly->previouslyCrashedFilePath == nullptr) return;
  // Opened without following a symlink, created or appended to so an existing marker is kept;
  // nothing is written, since the file itself is the marker.
  const int fd = platform::openRegularFileNoFollow(readonly->previouslyCrashedFilePath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    QCRSDKLogWarn("Unable to create the crashed marker file\n");
    return;
  }
  ::close(fd);
  QCRSDKLogWarn("Created the crashed marker file\n");
}

// --- Host -----------------------------------------------------------------------------------

std::size_t QCRHostClampPageSize(long reported, bool translated) {
  const long ceiling = translated ? 16384 : 4096;
  // A nonpositive value (a failed sysconf) or one above the ceiling gives the ceiling: reported
  // 8192 untranslated gives 4096, and 0 translated gives 16384.
  if (reported <= 0 || reported > ceiling) return static_cast<std::size_t>(ceiling);
  // Values below 4096 are raised to it: reported 2048 gives 4096, while 16384 translated is kept
  // as is.
  if (reported < 4096) return 4096;
  return static_cast<std::size_t>(reported);
}

bool QCRHostIsRosettaTranslated() { return false; }

std::size_t QCRHostGetPageSize() {
  const long reported = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf is only logged; the clamp then yields the ceiling, 4096 on this platform.
  if (reported <= 0) QCRSDKLogWarn("sysctlbyname failed while trying to get hw.pagesize\n");
  return QCRHostClampPageSize(reported, QCRHostIsRosettaTranslated());
}

void QCRHostInitialize(QCRHostState* host) {
  if (host == nullptr) return;
  host->pageSize = QCRHostGetPageSize();
  const char* home = std::getenv("HOME");
  // Only an absolute HOME sets the path, e.g. "/home/u" gives "/home/u/Documents"; otherwise it
  // stays null.
  if (home != nullptr && home[0] == '/') host->documentDirectoryPath = readOnlyCopy(joinPath(home, "Documents"));
}

// --- Debugger -------------------------------------------------------------------------------

bool QCRProcessDebuggerAttached() { return debugger_probe != nullptr ? debugger_probe() : tracerAttached(); }

// The probe is kept for every later call; null restores reading /proc/self/status.
void QCRSetDebuggerProbe(bool (*probe)()) { debugger_probe = probe; }

// --- Alternate stacks -----------------------------------------------------------------------

bool QCRThreadInstallAlternateStack() {
  stack_t current{};
  // An enabled stack already in place, whoever installed it, is kept and counts as success.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
  const std::size_t page = QCRHostGetPageSize();
  // One extra page below the stack: with 4 KiB pages, 4096 + 262144 = 266240 bytes.
  const std::size_t length = page + kQCRStackSize;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The lowest page guards against overflowing the stack.
  ::mprotect(mapping, page, PROT_NONE);
  // The stack starts right after the guard page; on failure the whole mapping is released.
  if (!installAlternateStack(static_cast<char*>(mapping) + page, kQCRStackSize, nullptr)) {
    ::munmap(mapping, length);
    return false;
  }
  // Recorded only on success, so the thread-exit destructor disables and unmaps only a stack this
  // thread installed.
  thread_alternate_stack.mapping = mapping;
  thread_alternate_stack.length = length;
  return true;
}

}  // namespace kv::quenda
