// Real crashes in a child process with the crash reporter set up: the child dies as it would
// without us, and the report files say what happened.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_loaded_images.h"
#include "quenda/crashnest/qcr_symbolication.h"
#include "quenda/crashnest/tests/crash_child.h"
#include "testing/bad_files.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Range {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  bool holds(std::uint64_t address) const { return address >= start && address < start + size; }
};

// What the child told before crashing, and how it ended.
struct ChildRun {
  int status = 0;
  fs::path report;
  fs::path root;
  std::map<std::string, Range> ranges;
  // Other lines before "armed": the value by the first word.
  std::map<std::string, std::string> said;
  std::vector<std::string> after;
};

// `seconds`: how long the child may take for each line, and to end once it has said everything.
ChildRun runScenario(const std::vector<std::string>& arguments, const fs::path& home, double seconds = 20) {
  ChildRun run;
  testing::HelperChild child(KV_CRASHNEST_SCENARIO_HELPER, arguments, home);
  bool armed = false;
  while (auto line = child.readLine(seconds)) {
    if (!armed) {
      if (*line == "armed") armed = true;
      const auto space = line->find(' ');
      const std::string key = line->substr(0, space);
      const std::string value = space == std::string::npos ? "" : line->substr(space + 1);
      if (key == "report") run.report = value;
      if (key == "root") run.root = value;
      if (key == "range") {
        std::istringstream in(value);
        std::string name;
        Range range;
        in >> name >> range.start >> range.size;
        run.ranges[name] = range;
      } else if (key != "report" && key != "root") {
        run.said[key] = value;
      }
    } else {
      run.after.push_back(*line);
    }
  }
  run.status = child.wait(seconds);
  return run;
}

// The sections of a record file by name (the first of each).
std::map<std::string, json> sectionsOf(const fs::path& path) {
  std::map<std::string, json> sections;
  const auto lines = QCRFileReadSections(path.string(), false);
  if (!lines) return sections;
  for (const json& line : *lines) {
    for (const auto& [name, value] : line.items()) sections.emplace(name, value);
  }
  return sections;
}

std::string hex(const std::string& text) { return QCRFileHexEncodeString(text); }

// Whether a frame of `stack` lies in `range`: the first frame is the thread's own PC, later ones
// are return addresses (looked up inside the call).
bool stackHolds(const json& stack, const Range& range, bool first_only) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const auto pc = stack[i].get<std::uint64_t>();
    if (range.holds(i == 0 ? pc : pc - 1)) return true;
    if (first_only) return false;
  }
  return false;
}

// The first frame of the thread marked as crashed; 0 when there is none.
std::uint64_t firstFrameOfCrashedThread(const std::map<std::string, json>& sections) {
  if (!sections.count("threads")) return 0;
  for (const json& thread : sections.at("threads")) {
    if (thread.value("crashed", false) && !thread["stacktrace"].empty()) return thread["stacktrace"][0];
  }
  return 0;
}

struct Scenario {
  const char* name;
  int signal;
  const char* function;
  // The crashed thread's first frame is in the function (a fault), or only a later one (the
  // crash happened in the C library on its behalf).
  bool first_frame;
  // The crashed thread's name ("crasher-" for either of two).
  const char* thread;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"segv", SIGSEGV, "crashSegv", true, "scenario-main"},
    {"abort", SIGABRT, "crashAbort", false, "scenario-main"},
    {"fpe", SIGFPE, "crashDivide", true, "scenario-main"},
    {"ill", SIGILL, "crashTrap", true, "scenario-main"},
    {"bus", SIGBUS, "crashBus", true, "scenario-main"},
    {"cpp", SIGABRT, "crashThrow", false, "scenario-main"},
    {"overflow-main", SIGSEGV, "crashRecurse", true, "scenario-main"},
    {"overflow-thread", SIGSEGV, "crashRecurse", true, "crasher"},
    // Threads that asked for nothing: the thread-start hook gave them their alternate stack.
    {"overflow-std-thread", SIGSEGV, "crashRecurse", true, "crasher"},
    {"overflow-pthread", SIGSEGV, "crashRecurse", true, "crasher"},
    // Started by a library loaded a moment before, through its own call (a new thread is named
    // after the one that starts it).
    {"overflow-library-thread", SIGSEGV, "kv_fault_fixture_recurse", true, "scenario-main"},
    // A fault in a library loaded a moment before: its image is known and its frame unwound.
    {"fault-in-new-library", SIGSEGV, "kv_fault_fixture_fault", true, "scenario-main"},
    {"two-threads", SIGSEGV, "crashSegv", true, "crasher"},
    {"two-crashing", SIGSEGV, "crashSegv", true, "crasher-"},
    {"app-handler", SIGSEGV, "crashSegv", true, "scenario-main"},
    {"kill", SIGSEGV, "crashKill", false, "scenario-main"},
    {"silent-thread", SIGSEGV, "crashSegv", true, "crasher"},
    // The poll thread of the presence loop, which blocks every signal itself (it is named after
    // the thread that started it).
    {"presence-thread", SIGSEGV, "crashSegv", true, "scenario-main"},
    // A thread started while its creator blocked every signal.
    {"blocked-creator", SIGSEGV, "crashSegv", true, "crasher"},
};

// Checks the crash-state sections of one record file; the crashed thread's stack.
void expectProcessRecorded(const std::map<std::string, json>& sections, const ChildRun& run, const Scenario& scenario) {
  ASSERT_TRUE(sections.count("threads")) << scenario.name;
  ASSERT_TRUE(sections.count("thread_names"));
  const json& threads = sections.at("threads");
  const json& names = sections.at("thread_names");
  ASSERT_EQ(threads.size(), names.size());
  EXPECT_NE(std::find(names.begin(), names.end(), "scenario-main"), names.end()) << names;
  EXPECT_NE(std::find(names.begin(), names.end(), "spinner"), names.end()) << names;
  EXPECT_EQ(sections.at("dispatch_queue_names").size(), names.size());
  EXPECT_TRUE(sections.count("runtime"));
  EXPECT_TRUE(sections.count("storage"));
  ASSERT_TRUE(sections.count("process_stats"));
  EXPECT_GT(sections.at("process_stats")["resident"].get<std::uint64_t>(), 0u);

  std::vector<std::size_t> crashed;
  bool main_frame = false;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].value("crashed", false)) crashed.push_back(i);
    if (stackHolds(threads[i]["stacktrace"], run.ranges.at("main"), false)) main_frame = true;
  }
  EXPECT_TRUE(main_frame) << "no thread shows main";
  ASSERT_EQ(crashed.size(), 1u);
  const json& thread = threads[crashed[0]];
  EXPECT_EQ(names[crashed[0]].get<std::string>().rfind(scenario.thread, 0), 0u) << names[crashed[0]];
  ASSERT_TRUE(thread.contains("registers"));
  ASSERT_FALSE(thread["stacktrace"].empty());
  const Range& function = run.ranges.at(scenario.function);
  EXPECT_TRUE(stackHolds(thread["stacktrace"], function, scenario.first_frame))
      << scenario.function << " " << function.start << " +" << function.size << ": " << thread["stacktrace"];
  if (scenario.first_frame) {
    EXPECT_EQ(thread["registers"]["rip"], thread["stacktrace"][0]);
  }
  if (std::string(scenario.name).rfind("overflow", 0) == 0) {
    // Endless recursion: the repeated return address is written ten times, then counted.
    EXPECT_GT(thread["repeat_count"].get<std::uint64_t>(), 1000u);
    EXPECT_TRUE(thread.contains("repeated_pc"));
    EXPECT_LT(thread["stacktrace"].size(), 40u);
    EXPECT_EQ(std::count(thread["stacktrace"].begin(), thread["stacktrace"].end(), thread["repeated_pc"]), 10);
  }
}

class CrashScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashScenario, DiesAsWithoutTheReporterAndLeavesTheRecord) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  const Scenario& scenario = GetParam();
  testing::TempDir bare_home;
  const ChildRun bare = runScenario({scenario.name, "bare"}, bare_home.path());
  ASSERT_TRUE(WIFSIGNALED(bare.status)) << "without the reporter: status " << bare.status;
  ASSERT_EQ(WTERMSIG(bare.status), scenario.signal);

  testing::TempDir home;
  const ChildRun run = runScenario({scenario.name}, home.path());
  ASSERT_FALSE(run.report.empty());
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit status " << WEXITSTATUS(run.status);
  EXPECT_EQ(WTERMSIG(run.status), WTERMSIG(bare.status));
  EXPECT_TRUE(fs::exists(run.root / "previously-crashed"));

  const auto lines = QCRFileReadSections((run.report / "signal.qcrrecord").string(), false);
  ASSERT_TRUE(lines && !lines->empty()) << platform::readWholeFile(run.report / "sdk.log").bytes;
  std::size_t signal_sections = 0;
  for (const json& line : *lines) signal_sections += line.contains("signal");
  EXPECT_EQ(signal_sections, 1u) << "one record per crash";
  const json signal = (*lines)[0]["signal"];
  EXPECT_EQ(signal["number"], scenario.signal);
  EXPECT_EQ(signal["name"], sigabbrev_np(scenario.signal) == nullptr ? "" : "SIG" + std::string(sigabbrev_np(scenario.signal)));
  if (scenario.signal == SIGABRT) {
    EXPECT_EQ(signal["code_name"], "ABORT");
  } else {
    EXPECT_TRUE(signal["code_name"].is_null());
  }
  if (std::string(scenario.name) == "segv") {
    EXPECT_EQ(signal["address"], 0x10);
    // No exception ports on this platform.
    EXPECT_NE(platform::readWholeFile(run.report / "sdk.log").bytes.find("Unable to register mach exception handler"),
              std::string::npos);
  }
  expectProcessRecorded(sectionsOf(run.report / "signal.qcrrecord"), run, scenario);

  if (std::string(scenario.name) == "cpp") {
    const auto sections = sectionsOf(run.report / "exception.qcrrecord");
    ASSERT_TRUE(sections.count("exception"));
    EXPECT_EQ(sections.at("exception")["type"], "c++");
    EXPECT_EQ(sections.at("exception")["name"], hex("std::runtime_error"));
    EXPECT_EQ(sections.at("exception")["reason"], hex("boom"));
    expectProcessRecorded(sections, run, scenario);
  }
  if (std::string(scenario.name) == "app-handler") {
    // Called once, by our handler; it then left the default action to end the process.
    EXPECT_EQ(std::count(run.after.begin(), run.after.end(), "app handler"), 1) << ::testing::PrintToString(run.after);
  }
  if (std::string(scenario.name) == "fault-in-new-library" || std::string(scenario.name) == "overflow-library-thread") {
    // The journal names the library that holds the crashed thread's first frame.
    const auto images = QCRFileReadSections((run.report / "binary_images.qcrrecord").string(), false);
    ASSERT_TRUE(images);
    const auto crashed_pc = firstFrameOfCrashedThread(sectionsOf(run.report / "signal.qcrrecord"));
    std::string library;
    for (const json& line : *images) {
      if (!line.contains("load")) continue;
      const json& load = line["load"];
      const auto base = load["base"].get<std::uint64_t>();
      if (crashed_pc >= base && crashed_pc - base < load["size"].get<std::uint64_t>()) library = load["path"];
    }
    EXPECT_EQ(fs::path(library).filename(), fs::path(KV_CRASHNEST_FAULT_FIXTURE).filename()) << images->dump();
  }
  if (std::string(scenario.name) == "silent-thread") {
    // Its signal mask says it cannot answer: it is not asked nor waited for.
    const std::string log = platform::readWholeFile(run.report / "sdk.log").bytes;
    EXPECT_NE(log.find("blocks the capture signal"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not answer the capture signal"), std::string::npos) << log;
    // The thread that never answered is there without registers; the crashed one after it too.
    const auto sections = sectionsOf(run.report / "signal.qcrrecord");
    const json& names = sections.at("thread_names");
    const auto silent = std::find(names.begin(), names.end(), "silent");
    ASSERT_NE(silent, names.end());
    const json& thread = sections.at("threads")[static_cast<std::size_t>(silent - names.begin())];
    EXPECT_FALSE(thread.contains("registers"));
    EXPECT_TRUE(thread["stacktrace"].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           std::string name = param.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The terminate handler names each kind of uncaught exception and takes its message.
TEST(CrashHandler, UncaughtExceptionsOfEveryKindAreNamed) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  const struct {
    const char* scenario;
    const char* name;
    const char* reason;
  } cases[] = {
      {"throw-string", "std::string", "a standard string"},
      {"throw-chars", "const char *", "a C string"},
      {"throw-bad-alloc", "std::bad_alloc", "std::bad_alloc"},
      {"throw-int", "int", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    const ChildRun run = runScenario({c.scenario}, home.path());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.scenario;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT) << c.scenario;
    const auto sections = sectionsOf(run.report / "exception.qcrrecord");
    ASSERT_TRUE(sections.count("exception")) << c.scenario;
    EXPECT_EQ(sections.at("exception")["type"], "c++");
    EXPECT_EQ(sections.at("exception")["name"], hex(c.name)) << c.scenario;
    EXPECT_EQ(sections.at("exception")["reason"], hex(c.reason)) << c.scenario;
    EXPECT_TRUE(sections.count("threads")) << c.scenario;
  }
}

// A sent signal has no fault address and a negative code; the reporter's own queues are told
// apart by their threads' names and their whole labels; images carry their whole build ID.
TEST(CrashHandler, TheRecordSaysWhatASentSignalCarriesNamesTheQueuesAndCarriesWholeBuildIDs) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  const struct {
    const char* scenario;
    int code;
  } cases[] = {
      {"abort", SI_TKILL},  // abort() raises with tgkill
      {"kill", SI_USER},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    const ChildRun run = runScenario({c.scenario}, home.path());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.scenario;
    const auto sections = sectionsOf(run.report / "signal.qcrrecord");
    ASSERT_TRUE(sections.count("signal")) << c.scenario;
    const json& signal = sections.at("signal");
    EXPECT_TRUE(signal["code"].is_number_integer()) << signal;
    EXPECT_EQ(signal["code"].get<std::int64_t>(), c.code) << c.scenario;
    EXPECT_EQ(signal["address"], 0) << c.scenario << ": a sent signal has no fault address";

    const json& names = sections.at("thread_names");
    const json& queues = sections.at("dispatch_queue_names");
    ASSERT_EQ(names.size(), queues.size());
    std::map<std::string, std::string> queue_of_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!queues[i].get<std::string>().empty()) queue_of_name[names[i]] = queues[i];
    }
    for (const char* queue : {"logging", "binary-images", "exception"}) {
      const std::string label = "com.velloran.quenda.crashnest.mac." + std::string(queue);
      const std::string name = platform::workerQueueThreadName(label);
      ASSERT_TRUE(queue_of_name.count(name)) << queue << " in " << names << " / " << queues;
      EXPECT_EQ(queue_of_name.at(name), label);
    }
    const auto main_thread = std::find(names.begin(), names.end(), "scenario-main");
    ASSERT_NE(main_thread, names.end());
    EXPECT_EQ(queues[static_cast<std::size_t>(main_thread - names.begin())], "") << "the main thread runs no queue";

    // The program's image, in the journal and in the metadata, by its whole build ID.
    const auto binary = QCRELFBinary::ELFBinaryWithPath(KV_CRASHNEST_SCENARIO_HELPER);
    ASSERT_TRUE(binary && binary->info().buildID);
    const std::string build_id =
        QCRNSDataPrettyDescription(Bytes(binary->info().buildID->begin(), binary->info().buildID->end()));
    EXPECT_EQ(build_id.size(), 2 * binary->info().buildID->size());
    EXPECT_EQ(sectionsOf(run.report / "metadata.qcrrecord").at("executable")["uuid"], build_id);
    const auto images = QCRFileReadSections((run.report / "binary_images.qcrrecord").string(), false);
    ASSERT_TRUE(images && !images->empty());
    EXPECT_EQ((*images)[0]["load"]["uuid"], build_id);
  }
}

// A stack overflow of about 100,000 frames: the run of the repeated frame is counted and the
// frames below it are still walked, and the process ends on its own, not frozen for as long as
// the host's user or a supervisor would wait (the crash-path benchmark measures how soon; a walk
// that unwound each repeated frame in full took over 30 s).
TEST(CrashHandler, ADeepOverflowKeepsTheFramesAroundItsRunAndTheCountAndEndsSoon) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  const ChildRun run = runScenario({"overflow-deep"}, home.path(), 10);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit status " << WEXITSTATUS(run.status);
  ASSERT_EQ(WTERMSIG(run.status), SIGSEGV) << "killed by the wait: the handler did not end the process";
  const auto sections = sectionsOf(run.report / "signal.qcrrecord");
  ASSERT_TRUE(sections.count("threads"));
  const json* crashed = nullptr;
  for (const json& thread : sections.at("threads")) {
    if (thread.value("crashed", false)) crashed = &thread;
  }
  ASSERT_NE(crashed, nullptr);
  const json& stack = (*crashed)["stacktrace"];
  const auto repeated = (*crashed)["repeated_pc"].get<std::uint64_t>();
  EXPECT_TRUE(run.ranges.at("crashRecurseDeep").holds(repeated - 1));
  // Above the run: the faulting frame and the first ten repeats; the count of the whole run.
  ASSERT_GE(stack.size(), 11u);
  EXPECT_TRUE(run.ranges.at("crashRecurseDeep").holds(stack[0].get<std::uint64_t>()));
  EXPECT_EQ(std::count(stack.begin(), stack.end(), (*crashed)["repeated_pc"]), 10);
  EXPECT_GT((*crashed)["repeat_count"].get<std::uint64_t>(), 90000u);
  // Below it: the frames that started the recursion, down to main.
  EXPECT_TRUE(stackHolds(json(std::vector<json>(stack.begin() + 11, stack.end())), run.ranges.at("main"), false))
      << stack;
}

// A library loaded at the address of one unloaded a moment before is named as itself: the
// journal's unload record takes the first one out of the crashed run's image list. Whether the
// images journal looked again after the unload ("reloaded-library") or the crash came first
// ("reused-base": the crash handler itself sees that the image at that base is another one).
class ReusedBase : public ::testing::TestWithParam<const char*> {};

TEST_P(ReusedBase, ALibraryLoadedWhereAnotherWasUnloadedIsSymbolicatedAsItself) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  ChildRun run = runScenario({GetParam()}, home.path());
  ASSERT_TRUE(WIFSIGNALED(run.status));
  if (run.said["unloaded-at"] != run.said["loaded-at"]) {
    GTEST_SKIP() << "the loader put the second library at " << run.said["loaded-at"] << ", not in the first's place at "
                 << run.said["unloaded-at"];
  }

  // The journal, read as the symbolication reads it (an unload takes the image at its base
  // out), names the fault fixture where the crashed thread's first frame lies.
  const auto journal = QCRFileReadSections((run.report / "binary_images.qcrrecord").string(), false);
  ASSERT_TRUE(journal);
  const auto crashed_pc = firstFrameOfCrashedThread(sectionsOf(run.report / "signal.qcrrecord"));
  std::map<std::uint64_t, std::string> path_at_base;
  for (const json& line : *journal) {
    if (line.contains("unload")) path_at_base.erase(line["unload"]["base"].get<std::uint64_t>());
    if (!line.contains("load")) continue;
    const json& load = line["load"];
    const auto base = load["base"].get<std::uint64_t>();
    if (crashed_pc >= base && crashed_pc - base < load["size"].get<std::uint64_t>()) {
      path_at_base[base] = load["path"].get<std::string>();
    }
  }
  ASSERT_EQ(path_at_base.size(), 1u) << journal->dump();
  EXPECT_EQ(fs::path(path_at_base.begin()->second).filename(), fs::path(KV_CRASHNEST_FAULT_FIXTURE).filename())
      << journal->dump();

  // Both libraries are loaded here, so each recorded image can be named from its file.
  void* unloaded = ::dlopen(KV_CRASHNEST_UNWIND_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  void* faulted = ::dlopen(KV_CRASHNEST_FAULT_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(unloaded && faulted);
  const auto report = QCRInternalReport::reportWithPath(run.report.string());
  ASSERT_TRUE(report);
  QCRLoadedImagesLinux images;
  QCRSymbolResolver resolver(images);
  QCRProcessReportOperation(*report, resolver).main();
  ::dlclose(faulted);
  ::dlclose(unloaded);

  const json threads = sectionsOf(run.report / "signal.qcrrecord").at("threads");
  const json named = sectionsOf(run.report / "signal.qcrrecord.symbolicated").at("threads");
  ASSERT_EQ(threads.size(), named.size());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].value("crashed", false)) continue;
    ASSERT_FALSE(named[i].empty());
    EXPECT_EQ(named[i][0]["symbol"], "kv_fault_fixture_fault") << named[i][0];
    EXPECT_EQ(named[i][0]["library"], fs::path(KV_CRASHNEST_FAULT_FIXTURE).filename().string()) << named[i][0];
    return;
  }
  FAIL() << "no crashed thread";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReusedBase, ::testing::Values("reloaded-library", "reused-base"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(CrashHandler, TheNextLaunchSeesThePreviousCrashAndTheMarkerIsThenRemoved) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  const ChildRun crash = runScenario({"segv"}, home.path());
  ASSERT_TRUE(WIFSIGNALED(crash.status));
  ASSERT_TRUE(fs::exists(crash.root / "previously-crashed"));

  testing::HelperChild next(KV_CRASHNEST_SCENARIO_HELPER, {"next-launch"}, home.path());
  EXPECT_EQ(next.readLine(), "didCrashDuringPreviousExecution 1");
  EXPECT_EQ(next.readLine(), "done");
  EXPECT_EQ(next.wait(), 0);
  EXPECT_FALSE(fs::exists(crash.root / "previously-crashed"));

  testing::HelperChild after(KV_CRASHNEST_SCENARIO_HELPER, {"next-launch"}, home.path());
  EXPECT_EQ(after.readLine(), "didCrashDuringPreviousExecution 0");
  EXPECT_EQ(after.wait(), 0);
}

// Whatever stands where the crash handlers make the previously-crashed marker is neither written
// through nor waited on: the crash still ends the process with its own signal and its record,
// and a file a link points to stays as it was.
class BadCrashMarkers : public ::testing::TestWithParam<test_support::BadFile> {};

TEST_P(BadCrashMarkers, NeitherHoldUpTheCrashNorAreWrittenThrough) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  const ChildRun first = runScenario({"segv"}, home.path());
  ASSERT_TRUE(WIFSIGNALED(first.status));
  ASSERT_FALSE(first.root.empty());
  const fs::path marker = first.root / "previously-crashed";
  constexpr std::string_view kElsewhere = "somebody else's file";
  test_support::plantBadFile(marker, GetParam(), kElsewhere);
  const ChildRun run = runScenario({"segv"}, home.path());
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit status " << WEXITSTATUS(run.status);
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV) << test_support::nameOf(GetParam()) << " held up the crash";
  EXPECT_TRUE(fs::exists(run.report / "signal.qcrrecord"));
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    EXPECT_EQ(platform::readWholeFile(test_support::elsewhereFor(marker)).bytes, kElsewhere);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadCrashMarkers, ::testing::ValuesIn(test_support::kUnwritableFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(CrashHandler, ASignalWhileACrashIsClaimedEndsWithStatusOneWithoutExitHandlersOrRecord) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  const ChildRun run = runScenario({"already-claimed"}, home.path());
  ASSERT_TRUE(WIFEXITED(run.status)) << "signal " << WTERMSIG(run.status);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  // exit() would have run the program's exit handlers inside the signal handler.
  EXPECT_TRUE(run.after.empty()) << ::testing::PrintToString(run.after);
  EXPECT_FALSE(fs::exists(run.report / "signal.qcrrecord"));
  EXPECT_FALSE(fs::exists(run.root / "previously-crashed"));
}

TEST(CrashReporterBridges, SessionRolloutsBreadcrumbsAndAppStateReachTheReport) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  testing::HelperChild child(KV_CRASHNEST_SCENARIO_HELPER, {"bridges"}, home.path());
  std::vector<std::string> lines;
  fs::path report;
  while (auto line = child.readLine()) {
    if (line->rfind("report ", 0) == 0) report = line->substr(7);
    lines.push_back(*line);
  }
  ASSERT_EQ(child.wait(), 0) << ::testing::PrintToString(lines);
  ASSERT_FALSE(report.empty());
  // Registered once; the crash event in milliseconds, always fatal.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "listener clx"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(analytics clx _ae {"fatal":1,"timestamp":1700000000123})"),
            lines.end())
      << ::testing::PrintToString(lines);

  // The session change rewrote the metadata.
  const auto metadata = sectionsOf(report / "metadata.qcrrecord");
  ASSERT_TRUE(metadata.count("identity"));
  EXPECT_EQ(metadata.at("identity")["app_quality_session_id"], "second-session");
  EXPECT_TRUE(metadata.count("executable"));

  // One line per rollouts state, the newest last.
  const std::string rollouts = platform::readWholeFile(report / "rollouts.qcrrecord").bytes;
  ASSERT_EQ(std::count(rollouts.begin(), rollouts.end(), '\n'), 2) << rollouts;
  EXPECT_LT(rollouts.find(hex("a")), rollouts.rfind(hex("b")));

  // The valid event is a breadcrumb; the one with a number that is not finite is not.
  const auto log = QCRFileReadSections((report / "log_a.qcrrecord").string(), false);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u) << log->dump();
  EXPECT_EQ((*log)[0]["log"]["msg"], hex(R"($A$:{"name":"purchase","parameters":{"count":2,"item":"tea"}})"));

  // Set up in the foreground, then the host said it went to the background.
  const auto internal = QCRFileReadSections((report / "internal_incremental_kv.qcrrecord").string(), false);
  ASSERT_TRUE(internal);
  std::vector<std::string> states;
  for (const json& line : *internal) {
    if (line["kv"]["key"] == hex("com.crashnest.in-background")) states.push_back(line["kv"]["value"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{hex("0"), hex("1")}));
}

}  // namespace
}  // namespace kv::quenda
