// The child of the crash-handler tests: sets up the crash reporter as the program would (report
// directories under the XDG cache directory, the crash-time context and its handlers), names its
// threads, prints what the parent needs, then crashes the way it is told.
//
//   kv_crashnest_crash_scenarios <scenario> [bare]
//   kv_crashnest_crash_scenarios next-launch
//   kv_crashnest_crash_scenarios bridges
//   kv_crashnest_crash_scenarios threads <count> [bare|silent]
//   kv_crashnest_crash_scenarios overflow-deep [bare]
//
// Before crashing it prints "report <dir>", "root <dir>", "range <function> <start> <size>" for
// each function a test looks for in the stacks (start and size in decimal), then "armed".
// With "bare" it crashes without setting the reporter up (how the process dies without us).
// "next-launch" starts as the next launch does: prints "didCrashDuringPreviousExecution <0|1>",
// removes the marker and prints "done".
// "threads" runs <count> threads in all (the others parked), prints "fault-at <nanoseconds>" on
// the monotonic clock and crashes with SIGSEGV at once: the crash path's benchmark. With "silent"
// one of the others blocks every signal.
// "overflow-deep" prints the ranges of "main" and "crashRecurseDeep", then "fault-at" the same
// way, and overflows the main thread's stack with about 100,000 small frames of one function.
// The scenarios whose function begins with "kv_fault_fixture_" load the fault fixture library
// first, just before crashing in it; "reloaded-library" and "reused-base" load and unload another
// library before and print "unloaded-at <base>" and "loaded-at <base>" (the fault fixture's, in
// decimal): the first lets the images journal see each change, the second crashes before it looks
// again after the unload.
// "bridges" sets the context up through the context manager, changes the app-quality session,
// persists two rollouts states, gives the analytics bridge a valid and an invalid event, goes to
// the background, reports a crash to analytics (printing "analytics <origin> <name> <parameters>"),
// then prints "report <dir>" and "done".

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenda/QuendaSessions/crashnest_remote_config_manager.h"
#include "quenda/QuendaSessions/session_initiator.h"
#include "quenda/core/promise_combine.h"
#include "quenda/core/qnd_notification_center.h"
#include "platform/manual_run_loop.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_bridges.h"
#include "quenda/crashnest/qcr_settings.h"
#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/tests/crash_child.h"
#include "transport/signalling/presence_avahi.h"

using namespace kv::quenda;

namespace {

void say(const std::string& text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

volatile int keep_spinning = 1;
std::atomic<int> named_threads{0};

void sayRange(const char* name, void* function) {
  Dl_info info{};
  ElfW(Sym)* symbol = nullptr;
  if (::dladdr1(function, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr) return;
  say("range " + std::string(name) + " " + std::to_string(reinterpret_cast<std::uintptr_t>(info.dli_saddr)) + " " +
      std::to_string(symbol->st_size) + "\n");
}

bool setUpReporter() {
  static QCRFileManager file_manager;
  if (!file_manager.createReportDirectories()) return false;
  const auto report = file_manager.setupNewPathForExecutionIdentifier(QCRExecutionIdentifierModel().executionID);
  if (!report) return false;
  static QCRContextInitData data;
  data.rootPath = *report;
  data.previouslyCrashedFileRootPath = file_manager.rootPath();
  data.sessionId = std::filesystem::path(*report).filename().string();
  data.appQualitySessionId = "quality-session";
  auto promise = QCRContextInitialize(&data, nullptr);
  if (!promise || !await(*promise).ok()) return false;
  QCRBinaryImageCheckForChanges();
  say("report " + *report + "\n");
  say("root " + file_manager.rootPath() + "\n");
  return true;
}

void nameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

void spin() {
  while (keep_spinning != 0) {
  }
}

}  // namespace

// The faulting functions: exported (the helper is linked with its symbols exported) so that the
// ranges name them, never inlined.
extern "C" {

__attribute__((noinline, used)) int crashSegv() {
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 3;
}

__attribute__((noinline, used)) int crashAbort() {
  std::abort();
}

__attribute__((noinline, used)) int crashDivide() {
  volatile int numerator = 7;
  volatile int denominator = 0;
  return numerator / denominator;
}

__attribute__((noinline, used)) int crashTrap() {
  __builtin_trap();
}

__attribute__((noinline, used)) int crashBus() {
  const char* home = std::getenv("HOME");
  const std::string path = std::string(home != nullptr ? home : "/tmp") + "/truncated-mapping";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (fd < 0 || ::ftruncate(fd, 2 * page) != 0) return 2;
  auto* mapping = static_cast<volatile char*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
  if (mapping == MAP_FAILED || ::ftruncate(fd, page / 2) != 0) return 2;
  return mapping[page + 16];
}

__attribute__((noinline, used)) int crashThrow() {
  throw std::runtime_error("boom");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline, used)) int crashThrowString() {
  throw std::string("a standard string");
}

__attribute__((noinline, used)) int crashThrowChars() {
  throw "a C string";
}

__attribute__((noinline, used)) int crashThrowBadAlloc() {
  throw std::bad_alloc();
}

__attribute__((noinline, used)) int crashThrowInt() {
  throw 42;
}

__attribute__((noinline, used)) int crashRecurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return crashRecurse(depth + 1) + frame[0];
}

// Small frames: about 100,000 of them fill the main thread's 8 MiB stack.
__attribute__((noinline, used)) int crashRecurseDeep(int depth) {
  volatile char frame[64];
  frame[0] = static_cast<char>(depth);
  return crashRecurseDeep(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

__attribute__((noinline, used)) int crashKill() {
  ::kill(::getpid(), SIGSEGV);
  return 3;
}

// The Avahi poll loop's poll, as every library binds to it (the program exports it): on the
// presence thread (a call from the Avahi library) it waits in short slices, counting its calls,
// and faults there once the "presence-thread" scenario has armed it. Sanitizer builds, whose
// run-time defines poll itself (and which run no crash test), keep the system's.
volatile int presence_polls = 0;
volatile int presence_fault_armed = 0;

#ifndef KV_CRASHNEST_SANITIZED
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static const auto system_poll = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  Dl_info caller{};
  if (::dladdr(__builtin_return_address(0), &caller) == 0 || caller.dli_fname == nullptr ||
      std::strstr(caller.dli_fname, "libavahi-common") == nullptr) {
    return system_poll(fds, count, timeout);
  }
  presence_polls = presence_polls + 1;
  for (;;) {
    if (presence_fault_armed != 0) crashSegv();
    const int slice = timeout < 0 || timeout > 10 ? 10 : timeout;
    const int got = system_poll(fds, count, slice);
    if (got != 0 || (timeout >= 0 && (timeout -= slice) <= 0)) return got;
  }
}
#endif

}  // extern "C"

namespace {

// The fault fixture, loaded on first use, with RTLD_GLOBAL so that its functions' ranges can be
// named like the program's own.
void* faultFixture() {
  static void* handle = ::dlopen(KV_CRASHNEST_FAULT_FIXTURE, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) ::_exit(2);
  return handle;
}

int callFixture(const char* name) {
  auto* function = reinterpret_cast<int (*)()>(::dlsym(faultFixture(), name));
  if (function == nullptr) ::_exit(2);
  return function();
}

int faultInNewLibrary() { return callFixture("kv_fault_fixture_fault"); }
int overflowOnLibraryThread() { return callFixture("kv_fault_fixture_overflow_on_own_thread"); }

}  // namespace

namespace {

struct Scenario {
  const char* name;
  // Runs on the thread that crashes.
  int (*crash)();
  const char* function;
  // "main": on the main thread; "thread": on a thread of its own named "crasher", which asks for
  // an alternate signal stack; "std-thread" and "pthread": the same, started with std::thread or
  // pthread_create, asking for nothing; "blocked-creator": the same, started while every signal
  // is blocked; "presence": on the poll thread of the program's presence loop (Avahi), which
  // blocks every signal itself.
  const char* where;
};

int recurseFromZero() { return crashRecurse(0); }

const Scenario kScenarios[] = {
    {"segv", crashSegv, "crashSegv", "main"},
    {"abort", crashAbort, "crashAbort", "main"},
    {"fpe", crashDivide, "crashDivide", "main"},
    {"ill", crashTrap, "crashTrap", "main"},
    {"bus", crashBus, "crashBus", "main"},
    {"cpp", crashThrow, "crashThrow", "main"},
    {"throw-string", crashThrowString, "crashThrowString", "main"},
    {"throw-chars", crashThrowChars, "crashThrowChars", "main"},
    {"throw-bad-alloc", crashThrowBadAlloc, "crashThrowBadAlloc", "main"},
    {"throw-int", crashThrowInt, "crashThrowInt", "main"},
    {"overflow-main", recurseFromZero, "crashRecurse", "main"},
    {"overflow-thread", recurseFromZero, "crashRecurse", "thread"},
    {"overflow-std-thread", recurseFromZero, "crashRecurse", "std-thread"},
    {"overflow-pthread", recurseFromZero, "crashRecurse", "pthread"},
    {"overflow-library-thread", overflowOnLibraryThread, "kv_fault_fixture_recurse", "main"},
    {"fault-in-new-library", faultInNewLibrary, "kv_fault_fixture_fault", "main"},
    {"reloaded-library", faultInNewLibrary, "kv_fault_fixture_fault", "main"},
    {"reused-base", faultInNewLibrary, "kv_fault_fixture_fault", "main"},
    {"two-threads", crashSegv, "crashSegv", "thread"},
    {"two-crashing", crashSegv, "crashSegv", "two"},
    {"app-handler", crashSegv, "crashSegv", "main"},
    {"kill", crashKill, "crashKill", "main"},
    {"silent-thread", crashSegv, "crashSegv", "thread"},
    {"presence-thread", crashSegv, "crashSegv", "presence"},
    {"blocked-creator", crashSegv, "crashSegv", "blocked-creator"},
    {"already-claimed", crashSegv, "crashSegv", "main"},
};

void appHandler(int, siginfo_t*, void*) {
  say("app handler\n");
  signal(SIGSEGV, SIG_DFL);
}

void sayAtExit() { say("atexit\n"); }

int nextLaunch() {
  QCRFileManager file_manager;
  const bool crashed = file_manager.didCrashOnPreviousExecution();
  say(std::string("didCrashDuringPreviousExecution ") + (crashed ? "1" : "0") + "\n");
  if (crashed) file_manager.removeItemAtPath(file_manager.rootPath() + "/previously-crashed");
  say("done\n");
  return 0;
}

class PrintingAnalytics : public QNDAnalyticsInterop {
 public:
  void registerAnalyticsListener(std::shared_ptr<QNDAnalyticsInteropListener> listener, const std::string& origin) override {
    say("listener " + origin + "\n");
    listener_ = std::move(listener);
  }
  void logEventWithOrigin(const std::string& origin, const std::string& name, const nlohmann::json& parameters) override {
    say("analytics " + origin + " " + name + " " + parameters.dump() + "\n");
  }
  std::shared_ptr<QNDAnalyticsInteropListener> listener_;
};

int bridges() {
  QCRFileManager file_manager;
  if (!file_manager.createReportDirectories()) return 2;
  const std::string execution_id = QCRExecutionIdentifierModel().executionID;
  const auto path = file_manager.setupNewPathForExecutionIdentifier(execution_id);
  if (!path) return 2;
  // The report's identity comes from its metadata, which set-up writes: start from a first one.
  QCRContextInitData first;
  first.sessionId = execution_id;
  if (!QCRContextRecordMetadata(path->c_str(), first)) return 2;
  const auto report = QCRInternalReport::reportWithPath(*path);
  if (!report) return 2;
  QCRSettings settings(file_manager, std::make_shared<QCRApplicationIdentifierModel>(std::map<std::string, std::string>{}),
                       nlohmann::json::object());
  QCRContextManager context_manager;
  context_manager.setAppQualitySessionId("first-session");
  if (!await(context_manager.setupContextWithReport(*report, settings, file_manager)).ok()) return 2;
  context_manager.setAppQualitySessionId("second-session");

  auto queue = std::make_shared<kv::platform::SerialQueue>("rollouts");
  CrashnestRemoteConfigManager rollouts(nullptr, QCRRolloutsPersistenceManager::create(file_manager, queue));
  for (const char* variant : {"a", "b"}) {
    auto assignment = std::make_shared<RolloutAssignment>();
    assignment->rolloutId = "rollout";
    assignment->variantId = variant;
    rollouts.updateRolloutsState(RolloutsState({assignment}), execution_id);
  }
  (void)queue->sync([] {});

  auto analytics = std::make_shared<PrintingAnalytics>();
  auto analytics_manager = std::make_shared<QCRAnalyticsManager>(analytics);
  analytics_manager->registerAnalyticsListener();
  analytics_manager->registerAnalyticsListener();
  analytics->listener_->messageTriggered("purchase", {{"item", "tea"}, {"count", 2}});
  analytics->listener_->messageTriggered("broken", {{"price", std::nan("")}});
  QCRAnalyticsManager::logCrashWithTimeStamp(1700000000.1234, analytics.get());

  QCRNotificationManager notifications;
  notifications.registerNotificationListener();
  QNDNotificationCenter::defaultCenter().post(QNDNotification{kQNDApplicationDidResignActiveNotification, "", {}});
  QCRExecuteOnLoggingQueue([] {});
  say("report " + *path + "\n");
  say("done\n");
  return 0;
}

void sayFaultAt() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  say("fault-at " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n");
}

int overflowDeep(bool bare) {
  if (!bare && !setUpReporter()) return 2;
  sayRange("main", dlsym(RTLD_DEFAULT, "main"));
  sayRange("crashRecurseDeep", dlsym(RTLD_DEFAULT, "crashRecurseDeep"));
  sayFaultAt();
  return crashRecurseDeep(0);
}

int threads(int count, bool bare, bool silent) {
  if (!bare && !setUpReporter()) return 2;
  for (int i = 1; i < count; ++i) {
    std::thread([silent = silent && i == 1] {
      nameThisThread("parked");
      if (silent) {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      named_threads.fetch_add(1);
      for (;;) ::pause();
    }).detach();
  }
  while (named_threads.load() < count - 1) ::usleep(100);
  sayFaultAt();
  return crashSegv();
}

int run(const Scenario& scenario, bool bare) {
  nameThisThread("scenario-main");
  const std::string name = scenario.name;
  if (name == "app-handler") {
    struct sigaction action {};
    action.sa_sigaction = appHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
  }
  if (!bare && !setUpReporter()) return 2;
  std::uintptr_t unloaded_base = 0;
  const bool reloaded = name == "reloaded-library" || name == "reused-base";
  // Whether the images journal looks again after the unload and the load that follow.
  const bool looks = !bare && name == "reloaded-library";
  if (reloaded) {
    // Another library loaded (and seen by the images journal, as one loaded long before is) and
    // unloaded first: the fault fixture then takes its place.
    void* first = ::dlopen(KV_CRASHNEST_UNWIND_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (first == nullptr || ::dlinfo(first, RTLD_DI_LINKMAP, &map) != 0) return 2;
    unloaded_base = map->l_addr;
    if (!bare) QCRBinaryImageCheckForChanges();
    ::dlclose(first);
    if (looks) QCRBinaryImageCheckForChanges();
  }
  if (std::string(scenario.function).rfind("kv_fault_fixture_", 0) == 0) faultFixture();
  if (reloaded) {
    Dl_info info{};
    if (::dladdr(::dlsym(faultFixture(), "kv_fault_fixture_fault"), &info) == 0) return 2;
    say("unloaded-at " + std::to_string(unloaded_base) + "\n");
    say("loaded-at " + std::to_string(reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + "\n");
    if (looks) QCRBinaryImageCheckForChanges();
  }
  sayRange("main", dlsym(RTLD_DEFAULT, "main"));
  sayRange(scenario.function, dlsym(RTLD_DEFAULT, scenario.function));

  // A thread that runs through the crash.
  std::thread([] {
    nameThisThread("spinner");
    named_threads.fetch_add(1);
    spin();
  }).detach();
  if (name == "silent-thread") {
    // Blocks every signal: it never answers the capture signal.
    std::thread([] {
      nameThisThread("silent");
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      named_threads.fetch_add(1);
      for (;;) ::pause();
    }).detach();
  }
  const int expected_names = name == "silent-thread" ? 2 : 1;
  while (named_threads.load() < expected_names) ::usleep(1000);
  if (name == "already-claimed") {
    std::atexit(sayAtExit);
    QCRContextMarkAndCheckIfCrashed();
  }
  say("armed\n");

  const std::string where = scenario.where;
  if (where == "main") return scenario.crash();
  if (where == "thread") {
    std::thread crasher([&scenario, bare] {
      nameThisThread("crasher");
      if (!bare && !QCRThreadInstallAlternateStack()) ::_exit(2);
      scenario.crash();
    });
    crasher.join();
    return 3;
  }
  if (where == "presence") {
    // The presence loop of the program, its poll thread faulting once it runs its loop.
    kv::platform::ManualRunLoop loop;
    kv::signalling::PresenceAvahi presence(loop);
    for (int waited = 0; presence_polls < 2 && waited < 2000; ++waited) ::usleep(1000);
    presence_fault_armed = 1;
    for (;;) ::pause();
  }
  if (where == "blocked-creator") {
    // Started while every signal is blocked, as GLib starts its worker thread.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread crasher([&scenario] {
      nameThisThread("crasher");
      scenario.crash();
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    crasher.join();
    return 3;
  }
  if (where == "std-thread") {
    std::thread crasher([&scenario] {
      nameThisThread("crasher");
      scenario.crash();
    });
    crasher.join();
    return 3;
  }
  if (where == "pthread") {
    pthread_t crasher;
    auto body = [](void* argument) -> void* {
      nameThisThread("crasher");
      static_cast<const Scenario*>(argument)->crash();
      return nullptr;
    };
    if (::pthread_create(&crasher, nullptr, body, const_cast<Scenario*>(&scenario)) != 0) return 2;
    ::pthread_join(crasher, nullptr);
    return 3;
  }
  // Two threads crash at once.
  std::atomic<int> ready{0};
  std::vector<std::thread> crashers;
  for (const char* thread_name : {"crasher-a", "crasher-b"}) {
    crashers.emplace_back([&ready, &scenario, thread_name] {
      nameThisThread(thread_name);
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      scenario.crash();
    });
  }
  for (auto& crasher : crashers) crasher.join();
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "next-launch") == 0) return nextLaunch();
  if (argc == 2 && std::strcmp(argv[1], "bridges") == 0) return bridges();
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "threads") == 0) {
    return threads(std::atoi(argv[2]), argc == 4 && std::strcmp(argv[3], "bare") == 0,
                   argc == 4 && std::strcmp(argv[3], "silent") == 0);
  }
  // main stays on the stack below every crash (the tests look for it there): the result goes
  // through a volatile, so that the call is not a tail call.
  volatile int status = 64;
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "overflow-deep") == 0) {
    status = overflowDeep(argc == 3 && std::strcmp(argv[2], "bare") == 0);
    return status;
  }
  if (argc >= 2) {
    const bool bare = argc == 3 && std::strcmp(argv[2], "bare") == 0;
    for (const Scenario& scenario : kScenarios) {
      if (scenario.name == std::string(argv[1])) {
        status = run(scenario, bare);
        return status;
      }
    }
  }
  say("usage: kv_crashnest_crash_scenarios <scenario> [bare] | next-launch | bridges | threads <count> [bare|silent] | "
      "overflow-deep [bare]\n");
  return 64;
}
