// The child of the crash tests. Commands:
//   record-sections <file>    writes three whole sections and part of a fourth to a record file,
//                             says "ready" and waits to be killed
//   crash-in-handler <dir>    crashes with SIGSEGV; the handler (on an alternate stack) writes the
//                             SDK log table to <dir>/sdk.log and a "signal" and a "thread_names"
//                             section to <dir>/signal.qcrrecord, then lets the crash run its course
//   allocator-guard <which>   makes a crash-time allocator and writes into one of its guard pages
//                             ("first", "middle", "last") or, after protecting it, into its
//                             read-only region ("readonly"); says "armed" first
//   context-init <dir> <root> [attached]
//                             initialises the crash-time context for the report directory <dir>
//                             (the crashed marker under <root>), with the debugger probe saying
//                             "attached" when asked; waits for its promise and reports what it
//                             set up, one "name value" line each, then "done"
//   context-readonly-write <dir> <root>
//                             initialises the context, says "armed" and writes into its read-only
//                             context
//   context-overflow <dir> <root> <where>
//                             initialises the context, installs a SIGSEGV handler that runs on the
//                             alternate stack and exits with status 42, and overflows the stack of
//                             <where>: "main" (the configuring thread), "queue" (the reporter's
//                             logging queue), "thread" (a new thread that asks for an alternate
//                             stack), "bare-thread" (a new thread that does not: it got one when
//                             it started) or "no-stack-thread" (a new thread that removes it)
//   unwind-crash <dir> <root>
//                             initialises the context, loads the unwinder's fixture library and
//                             crashes below its five-deep call chain; the SIGSEGV handler, on the
//                             alternate stack, unwinds from the signal's registers and prints
//                             "frame <n> <image> <symbol>" per frame (the symbol "?" when the
//                             image names none), then "end"
//   log-before-init <dir> <root>
//                             logs a line, sets a key and records an error before initialising
//                             the context, then initialises it; says "done"
//   compaction-write-failure <dir> <root>
//                             stores keys until one is in the compacted file, then limits the
//                             size of files it writes so that the next compaction cannot write,
//                             and prints the keys it then holds as JSON

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "quenda/core/promise_combine.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_allocator.h"
#include "quenda/crashnest/qcr_unwind.h"
#include "quenda/crashnest/qcr_user_logging.h"

#include <dlfcn.h>

#include <sys/resource.h>

#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/tests/sdk_log_table.h"

namespace {

using namespace kv::quenda;

void say(const char* text) { (void)!::write(STDOUT_FILENO, text, std::strlen(text)); }

int recordSections(const char* path) {
  QCRFile file;
  if (!QCRFileInitWithPath(&file, path, false)) return 2;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    QCRFileWriteSectionStart(&file, "log");
    QCRFileWriteHashStart(&file);
    QCRFileWriteHashEntryHexEncodedString(&file, "msg", "line");
    QCRFileWriteHashEntryUint64(&file, "time", i);
    QCRFileWriteHashEnd(&file);
    QCRFileWriteSectionEnd(&file);
  }
  QCRFileWriteSectionStart(&file, "log");
  QCRFileWriteHashStart(&file);
  QCRFileWriteHashEntryHexEncodedString(&file, "msg", "never finished");
  say("ready\n");
  for (;;) ::pause();
}

QCRReadOnlyContext readonly_context;
QCRWritableContext writable_context;
char log_path[4096];
char record_path[4096];
alignas(16) char alternate_stack[256 * 1024];

void onCrash(int number, siginfo_t* info, void*) {
  kv::quenda::testing::writeSDKLogTable();

  char byte = 0;
  const bool low_read = QCRReadMemory(reinterpret_cast<const void*>(16), &byte, 1);
  QCRFile file;
  if (!QCRFileInitWithPathMode(&file, record_path, false, false)) return;
  QCRFileWriteSectionStart(&file, "signal");
  QCRFileWriteHashStart(&file);
  QCRFileWriteHashEntryUint64(&file, "number", static_cast<std::uint64_t>(number));
  QCRFileWriteHashEntryUint64(&file, "code", static_cast<std::uint64_t>(info->si_code));
  QCRFileWriteHashEntryUint64(&file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
  QCRFileWriteHashEntryString(&file, "name", "SIGSEGV");
  QCRFileWriteHashEntryBoolean(&file, "low_read", low_read);
  QCRFileWriteHashEntryUint64(&file, "time", static_cast<std::uint64_t>(::time(nullptr)));
  QCRFileWriteHashEnd(&file);
  QCRFileWriteSectionEnd(&file);
  QCRFileWriteSectionStart(&file, "thread_names");
  QCRFileWriteArrayStart(&file);
  QCRFileWriteArrayEntryString(&file, "main");
  QCRFileWriteArrayEntryString(&file, "say \"hi\"\\\n\x01");
  QCRFileWriteArrayEnd(&file);
  QCRFileWriteSectionEnd(&file);
  QCRFileClose(&file);
  // Returning runs the faulting instruction again, now under the default action.
}

int crashInHandler(const std::string& directory) {
  std::snprintf(log_path, sizeof log_path, "%s/sdk.log", directory.c_str());
  std::snprintf(record_path, sizeof record_path, "%s/signal.qcrrecord", directory.c_str());
  readonly_context.logPath = log_path;
  writable_context.logLevel = kv::quenda::testing::kSDKLogTableThreshold;
  qcrContext.readonly = &readonly_context;
  qcrContext.writable = &writable_context;

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  if (::sigaltstack(&stack, nullptr) != 0) return 2;
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0) return 2;

  // An address the compiler cannot see through, in the never-mapped first page.
  volatile std::uintptr_t address = 64;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 3;
}

int allocatorGuard(const std::string& which) {
  QCRAllocator* allocator = QCRAllocatorCreate(10000, 5000);
  if (allocator == nullptr) return 2;
  auto* target = static_cast<volatile char*>(allocator->buffer);
  if (which == "middle") {
    target = reinterpret_cast<volatile char*>(allocator->writableRegion.start + allocator->writableRegion.size);
  } else if (which == "last") {
    target = reinterpret_cast<volatile char*>(allocator->readableRegion.start + allocator->readableRegion.size);
  } else if (which == "readonly") {
    target = static_cast<volatile char*>(QCRAllocatorSafeAllocate(allocator, 64, kQCRAllocationTypeReadOnly));
    target[0] = 1;  // still writable
    if (!QCRAllocatorProtect(allocator)) return 2;
  } else if (which != "first") {
    return 64;
  }
  say("armed\n");
  target[0] = 1;
  return 3;
}

bool probeSaysAttached() { return true; }

std::optional<Promise<Empty>> initializeContext(const std::string& directory, const std::string& root) {
  static QCRContextInitData data;
  data.rootPath = directory;
  data.previouslyCrashedFileRootPath = root;
  data.sessionId = std::filesystem::path(directory).filename().string();
  data.appQualitySessionId = "quality-session";
  data.errorsEnabled = true;
  data.customExceptionsEnabled = true;
  data.maxCustomExceptions = 8;
  return QCRContextInitialize(&data, nullptr);
}

void sayValue(const char* name, const std::string& value) { say((std::string(name) + " " + value + "\n").c_str()); }

int contextInit(const std::string& directory, const std::string& root, bool attached) {
  if (attached) QCRSetDebuggerProbe(probeSaysAttached);
  auto promise = initializeContext(directory, root);
  if (!promise) return 2;
  const bool fulfilled = await(*promise).ok();
  // Lets the images queue finish recording the images loaded at set-up.
  QCRBinaryImageCheckForChanges();
  stack_t stack{};
  ::sigaltstack(nullptr, &stack);
  const QCRReadOnlyContext* readonly = qcrContext.readonly;
  sayValue("fulfilled", fulfilled ? "1" : "0");
  sayValue("initialized", QCRContextIsInitialized() ? "1" : "0");
  sayValue("debugger", readonly->debuggerAttached ? "1" : "0");
  sayValue("altstack", (stack.ss_flags & SS_DISABLE) != 0 ? "none"
                       : stack.ss_sp == readonly->signalStack && stack.ss_size == kQCRStackSize ? "signal-stack"
                                                                                                : "other");
  sayValue("signal_path", readonly->signal.path != nullptr ? readonly->signal.path : "none");
  sayValue("marker_path", readonly->previouslyCrashedFilePath != nullptr ? readonly->previouslyCrashedFilePath : "none");
  sayValue("first_claim", QCRContextMarkAndCheckIfCrashed() ? "1" : "0");
  sayValue("second_claim", QCRContextMarkAndCheckIfCrashed() ? "1" : "0");
  say("done\n");
  return 0;
}

int contextReadOnlyWrite(const std::string& directory, const std::string& root) {
  auto promise = initializeContext(directory, root);
  if (!promise || !await(*promise).ok()) return 2;
  say("armed\n");
  const_cast<volatile bool&>(qcrContext.readonly->debuggerAttached) = true;
  return 3;
}

void onOverflow(int, siginfo_t*, void*) { ::_exit(42); }

volatile int overflow_guard = 0;

__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == overflow_guard - 1) return frame[0];
  return overflow(depth + 1) + frame[0];
}

int contextOverflow(const std::string& directory, const std::string& root, const std::string& where) {
  auto promise = initializeContext(directory, root);
  if (!promise || !await(*promise).ok()) return 2;
  struct sigaction action {};
  action.sa_sigaction = onOverflow;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0) return 2;
  say("armed\n");
  if (where == "main") return overflow(0);
  if (where == "queue") {
    QCRLoggingQueue()->post([] { overflow(0); });
    for (;;) ::pause();
  }
  // "thread" asks for an alternate stack, "bare-thread" asks for nothing (it got one when it
  // started), "no-stack-thread" removes the one it got.
  if (where == "thread" || where == "bare-thread" || where == "no-stack-thread") {
    std::thread([where] {
      if (where == "thread" && !QCRThreadInstallAlternateStack()) ::_exit(2);
      if (where == "no-stack-thread") {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        if (::sigaltstack(&disable, nullptr) != 0) ::_exit(2);
      }
      overflow(0);
    }).join();
    return 3;
  }
  return 64;
}

void sayFrame(std::size_t index, std::uintptr_t pc) {
  Dl_info info{};
  // Frames above the first are return addresses: name the calling instruction.
  const bool named = ::dladdr(reinterpret_cast<void*>(index == 0 ? pc : pc - 1), &info) != 0;
  const std::string image = named && info.dli_fname != nullptr ? std::filesystem::path(info.dli_fname).filename().string() : "?";
  const std::string symbol = named && info.dli_sname != nullptr ? info.dli_sname : "?";
  say(("frame " + std::to_string(index) + " " + image + " " + symbol + "\n").c_str());
}

void onCrashUnwind(int, siginfo_t*, void* registers) {
  // The test's own helper: it names the frames with dladdr, which a real handler would not call.
  QCRUnwindContext context;
  if (!QCRUnwindInit(&context, static_cast<ucontext_t*>(registers))) ::_exit(2);
  std::size_t index = 0;
  while (index < 64 && QCRUnwindNextFrame(&context)) sayFrame(index++, QCRUnwindGetPC(&context));
  say("end\n");
  ::_exit(0);
}

long crashBelowTheChain(ucontext_t*, void*) {
  volatile std::uintptr_t address = 64;
  return *reinterpret_cast<volatile long*>(address);
}

int unwindCrash(const std::string& directory, const std::string& root) {
  auto promise = initializeContext(directory, root);
  if (!promise || !await(*promise).ok()) return 2;
  void* fixture = ::dlopen(KV_CRASHNEST_UNWIND_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  if (fixture == nullptr) return 2;
  using Level = long (*)(long, long (*)(ucontext_t*, void*), void*);
  const auto level1 = reinterpret_cast<Level>(::dlsym(fixture, "kv_fixture_level1"));
  if (level1 == nullptr) return 2;
  QCRBinaryImageCheckForChanges();
  struct sigaction action {};
  action.sa_sigaction = onCrashUnwind;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0) return 2;
  return static_cast<int>(level1(1, crashBelowTheChain, nullptr));
}

int logBeforeInit(const std::string& directory, const std::string& root) {
  QCRLog("too early");
  QCRUserLoggingRecordUserKeyValue("key", "value");
  QCRUserLoggingRecordError(QNDError("com.example", 1), nlohmann::json::object(), std::nullopt, {}, 1);
  auto promise = initializeContext(directory, root);
  if (!promise || !await(*promise).ok()) return 2;
  QCRExecuteOnLoggingQueue([] {});
  say("done\n");
  return 0;
}

int compactionWriteFailure(const std::string& directory, const std::string& root) {
  auto promise = initializeContext(directory, root);
  if (!promise || !await(*promise).ok()) return 2;
  const QCRUserLoggingKVStorage* store = &qcrContext.readonly->logging.userKVStorage;
  QCRUserLoggingRecordUserKeyValue("old", std::string(300, 'o'));
  QCRUserLoggingRecordUserKeyValue("gone", nullptr);  // forces a compaction
  QCRExecuteOnLoggingQueue([] {});
  // From here no file may grow past 256 bytes: appends still fit, the compacted file does not.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{256, 256};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  QCRUserLoggingRecordUserKeyValue("new", "2");
  QCRUserLoggingRecordUserKeyValue("other", nullptr);
  QCRExecuteOnLoggingQueue([] {});
  const auto keys = QCRUserLoggingGetCompactedKVEntries(store, true);
  say((keys.value_or(QCRKeyValues()).dump() + "\n").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "unwind-crash") == 0) return unwindCrash(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "log-before-init") == 0) return logBeforeInit(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "compaction-write-failure") == 0) return compactionWriteFailure(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "allocator-guard") == 0) return allocatorGuard(argv[2]);
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "context-init") == 0) {
    return contextInit(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "attached") == 0);
  }
  if (argc == 4 && std::strcmp(argv[1], "context-readonly-write") == 0) return contextReadOnlyWrite(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "context-overflow") == 0) return contextOverflow(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "record-sections") == 0) return recordSections(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "crash-in-handler") == 0) return crashInHandler(argv[2]);
  say("usage: kv_crashnest_test_helper record-sections <file> | crash-in-handler <dir> | allocator-guard <which> | "
      "context-init <dir> <root> [attached] | context-readonly-write <dir> <root> | "
      "context-overflow <dir> <root> <where> | unwind-crash <dir> <root> | log-before-init <dir> <root> | compaction-write-failure <dir> <root>\n");
  return 64;
}
