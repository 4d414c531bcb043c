// Process recording, recorded exceptions and the start-up check of the signal handlers in a
// process whose crash-time context is set up: a live thread held still and released again,
// on-demand and custom exceptions, a foreign handler named.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_exception.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_process.h"
#include "quenda/crashnest/qcr_report_adapter.h"
#include "quenda/crashnest/qcr_signal.h"
#include "quenda/crashnest/qcr_user_logging.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/tests/context_environment.h"
#include "testing/log_capture.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;

std::atomic<int> progress{0};
std::atomic<bool> stop{false};

__attribute__((noinline)) void countUntilStopped() {
  while (!stop.load()) progress.fetch_add(1);
}

TEST(QCRProcess, AHeldThreadLeavesItsRegistersAndRunsOnOnceReleased) {
  stop.store(false);
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "held-worker");
    tid.store(QCRCurrentThreadId());
    countUntilStopped();
  });
  while (tid.load() == 0 || progress.load() == 0) std::this_thread::yield();

  // Nothing below allocates while the other threads are held: one of them could hold the
  // allocator's lock.
  const fs::path path = testing::contextReportDirectory() / "process-test.qcrrecord";
  QCRProcess process;
  ASSERT_TRUE(QCRProcessInit(&process, QCRCurrentThreadId(), nullptr));
  std::uint32_t index = process.threadCount;
  for (std::uint32_t i = 0; i < process.threadCount; ++i) {
    if (process.threads[i] == tid.load()) index = i;
  }
  ASSERT_LT(index, process.threadCount) << "the worker is listed";
  EXPECT_EQ(process.threads[0], ::getpid()) << "the main thread comes first";

  ASSERT_TRUE(QCRProcessSuspendAllOtherThreads(&process));
  const int held_at = progress.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(progress.load(), held_at) << "the worker holds still";
  ucontext_t state;
  ASSERT_TRUE(QCRProcessGetThreadState(&process, index, &state));
  EXPECT_GE(QCRThreadContextGetPC(&state), kQCRMinimumValidAddress);
  EXPECT_GE(QCRThreadContextGetStackPointer(&state), kQCRMinimumValidAddress);

  QCRFile file;
  ASSERT_TRUE(QCRFileInitWithPathMode(&file, path.c_str(), false, false));
  EXPECT_TRUE(QCRProcessRecordAllThreads(&process, &file));
  QCRProcessRecordThreadNames(&process, &file);
  QCRFileClose(&file);
  ASSERT_TRUE(QCRProcessResumeAllOtherThreads(&process));
  while (progress.load() == held_at) std::this_thread::yield();
  stop.store(true);
  worker.join();

  const auto sections = QCRFileReadSections(path.string(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u);
  const auto& threads = (*sections)[0]["threads"];
  const auto& names = (*sections)[1]["thread_names"];
  ASSERT_EQ(threads.size(), process.threadCount);
  EXPECT_EQ(names[index], "held-worker");
  EXPECT_EQ(threads[index]["registers"]["rip"], QCRThreadContextGetPC(&state));
  EXPECT_FALSE(threads[index]["stacktrace"].empty());
  // This thread, without a signal's registers, is recorded from its caller's frame on.
  EXPECT_TRUE(threads[0].value("crashed", false));
  EXPECT_FALSE(threads[0]["stacktrace"].empty());
}

TEST(QCRProcess, ThreadsThatAreNotHeldAreWrittenWithoutRegistersAndTheRestGoOn) {
  QCRProcess process;
  ASSERT_TRUE(QCRProcessInit(&process, QCRCurrentThreadId(), nullptr));
  ASSERT_GT(process.threadCount, 1u) << "the reporter's queues run threads of their own";
  const fs::path path = testing::contextReportDirectory() / "unheld.qcrrecord";
  QCRFile file;
  ASSERT_TRUE(QCRFileInitWithPathMode(&file, path.c_str(), false, false));
  EXPECT_FALSE(QCRProcessRecordAllThreads(&process, &file));
  QCRFileClose(&file);
  const auto sections = QCRFileReadSections(path.string(), false);
  ASSERT_TRUE(sections && sections->size() == 1u);
  const auto& threads = (*sections)[0]["threads"];
  ASSERT_EQ(threads.size(), process.threadCount);
  EXPECT_TRUE(threads[0].contains("registers"));
  for (std::size_t i = 1; i < threads.size(); ++i) {
    EXPECT_FALSE(threads[i].contains("registers"));
    EXPECT_TRUE(threads[i]["stacktrace"].empty());
  }
}

TEST(QCRExceptionRecording, AnOnDemandFatalExceptionMakesAReportOfItsOwn) {
  const fs::path current = testing::contextReportDirectory();
  QNDExceptionModel custom = QNDExceptionModel::exceptionModelWithName("Custom", "kept by the new report");
  QCRExceptionRecordModel(custom, nullptr);
  QCRExecuteOnLoggingQueue([] {});
  ASSERT_TRUE(fs::exists(current / "custom_exception_a.qcrrecord"));

  QNDExceptionModel model = QNDExceptionModel::exceptionModelWithName("Fatal", "on demand");
  model.isFatal = true;
  model.stackTrace = {QNDStackFrame::stackFrameWithAddress(0x1234)};
  const auto report = QCRExceptionRecordOnDemandModel(model, 3, 1, false);
  ASSERT_TRUE(report);
  const fs::path directory = *report;
  EXPECT_EQ(directory.parent_path(), current.parent_path());
  EXPECT_NE(directory, current);
  EXPECT_TRUE(fs::exists(directory / "custom_fatal.qcrrecord"));
  EXPECT_TRUE(fs::exists(directory / "custom_exception_a.qcrrecord")) << "the copy keeps the custom exceptions";
  EXPECT_FALSE(fs::exists(current / "custom_exception_a.qcrrecord")) << "the current report gives them up";
  EXPECT_EQ(qcrContext.writable->logging.customExceptionCount.load(), 0u);

  const auto exception = QCRFileReadSections((directory / "exception.qcrrecord").string(), false);
  ASSERT_TRUE(exception && exception->size() >= 2u);
  EXPECT_EQ((*exception)[0]["exception"]["type"], "custom");
  EXPECT_EQ((*exception)[0]["exception"]["name"], QCRFileHexEncodeString("Fatal"));
  EXPECT_EQ((*exception)[0]["exception"]["frames"][0]["pc"], 0x1234);
  EXPECT_TRUE((*exception)[1].contains("threads"));

  const auto counters = QCRUserLoggingStoredKeyValues((directory / "internal_incremental_kv.qcrrecord").c_str());
  ASSERT_TRUE(counters);
  std::map<std::string, std::string> values;
  for (const auto& kv : *counters) {
    values[*QCRFileHexDecodeString(kv["key"].get<std::string>())] = *QCRFileHexDecodeString(kv["value"].get<std::string>());
  }
  EXPECT_EQ(values["com.crashnest.on-demand.recorded-exceptions"], "3");
  EXPECT_EQ(values["com.crashnest.on-demand.dropped-exceptions"], "1");
}

// The report of a fatal on-demand exception, as the program writes it, goes out with its empty
// marker and counts as a crash: by the marker alone when its exception record was left empty (a
// disk that filled up while it was written).
TEST(QCRExceptionRecording, AFatalOnDemandReportUploadsItsMarkerAndCountsAsACrash) {
  for (const bool exception_left_empty : {false, true}) {
    SCOPED_TRACE(exception_left_empty ? "its exception record left empty" : "as written");
    QNDExceptionModel model = QNDExceptionModel::exceptionModelWithName("Fatal", "on demand");
    model.isFatal = true;
    const auto written = QCRExceptionRecordOnDemandModel(model, 1, 0, false);
    ASSERT_TRUE(written);
    const fs::path directory = *written;
    ASSERT_TRUE(fs::is_regular_file(directory / "custom_fatal.qcrrecord"));
    ASSERT_EQ(fs::file_size(directory / "custom_fatal.qcrrecord"), 0u);
    if (exception_left_empty) fs::resize_file(directory / "exception.qcrrecord", 0);

    const QCRReportAdapter adapter(directory.string(), "1:1:linux:test", "install", "fid", "token");
    std::map<std::string, std::optional<Bytes>> sent;
    for (const QCRReportFile& file : adapter.files()) sent[file.name] = file.bytes;
    EXPECT_EQ(sent.count("custom_fatal.qcrrecord"), 1u) << "the marker goes out";
    if (sent.count("custom_fatal.qcrrecord") == 1) {
      EXPECT_EQ(sent["custom_fatal.qcrrecord"], std::optional<Bytes>(Bytes{})) << "empty, as it was written";
    }
    EXPECT_EQ(sent.count("exception.qcrrecord"), exception_left_empty ? 0u : 1u);
    const Bytes wire = adapter.transportBytes();
    EXPECT_NE(std::string(wire.begin(), wire.end()).find("custom_fatal.qcrrecord"), std::string::npos);

    const auto report = QCRInternalReport::reportWithPath(directory.string(), directory.filename().string());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->isCrash());
  }
}

}  // namespace
}  // namespace kv::quenda

namespace kv::quenda {
namespace {

void foreignTrapHandler(int) {}
bool notAttached() { return false; }
bool attached() { return true; }

TEST(QCRSignalCheck, HandlersThatAreNotOursAreNamedInTheProgramsLog) {
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGTRAP, nullptr, &saved), 0);
  ::signal(SIGTRAP, foreignTrapHandler);
  QCRSetDebuggerProbe(notAttached);
  std::string warnings;
  std::string attached_warnings;
  {
    test_support::LogCapture log;
    QCRSignalCheckHandlers();
    for (const std::string& line : log.lines()) warnings += line;
    log.clear();
    QCRSetDebuggerProbe(attached);
    QCRSignalCheckHandlers();
    for (const std::string& line : log.lines()) attached_warnings += line;
  }
  QCRSetDebuggerProbe(nullptr);
  ::sigaction(SIGTRAP, &saved, nullptr);

  EXPECT_NE(warnings.find("kestrelvane[warning] QuendaCrashnest: The signal SIGTRAP has a non-Crashnest handler ("),
            std::string::npos)
      << warnings;
  if (!qcrContext.readonly->debuggerAttached) {
    EXPECT_EQ(warnings.find("SIGSEGV"), std::string::npos) << "ours: " << warnings;
  }
  EXPECT_TRUE(attached_warnings.empty()) << "with a debugger only the SDK log is told";
  EXPECT_NE(testing::sdkLogContents().find("The app is attached to a debugger"), std::string::npos);
}

[[noreturn]] void foreignTerminateHandler() { std::abort(); }

TEST(QCRExceptionCheck, ATerminateHandlerThatIsNotOursIsNamed) {
  testing::TestHost host;
  QCRSetDebuggerProbe(notAttached);
  const std::terminate_handler saved = std::set_terminate(QCRTerminateHandler);
  QCRExceptionCheckHandlers();
  const bool warned_for_ours = host.log().contains("std::get_terminate");
  std::set_terminate(foreignTerminateHandler);
  QCRExceptionCheckHandlers();
  std::set_terminate(saved);
  QCRSetDebuggerProbe(nullptr);
  EXPECT_FALSE(warned_for_ours);
  EXPECT_TRUE(host.log().contains("Warning: std::get_terminate is '")) << host.log().allText();
}

}  // namespace
}  // namespace kv::quenda

namespace kv::quenda {
namespace {

TEST(QCRProcessRuntime, CrashInfoMessagesAreRecordedWithTheirUUIDRedacted) {
  static const char message[] = "assertion failed in (12345678-9abc-def0-1234-56789abcdef0) at start";
  static struct {
    std::uint32_t version = 5;
    std::uint32_t padding = 0;
    const char* text = message;
  } record;
  static char image[64];
  // An image of our own in a free node of the table, with a crash-info record.
  QCRBinaryImageNode* node = nullptr;
  for (QCRBinaryImageNode& candidate : qcrContext.writable->binaryImages.nodes) {
    std::uint64_t free_base = 0;
    if (candidate.base.compare_exchange_strong(free_base, reinterpret_cast<std::uintptr_t>(image))) {
      node = &candidate;
      break;
    }
  }
  ASSERT_NE(node, nullptr);
  node->size.store(sizeof image);
  node->crashInfo.store(reinterpret_cast<std::uintptr_t>(&record));

  const fs::path path = testing::contextReportDirectory() / "runtime.qcrrecord";
  QCRFile file;
  ASSERT_TRUE(QCRFileInitWithPathMode(&file, path.c_str(), false, false));
  QCRProcessRecordRuntimeInfo(nullptr, &file);
  QCRFileClose(&file);
  node->crashInfo.store(0);
  node->size.store(0);
  node->base.store(0);

  const auto sections = QCRFileReadSections(path.string(), false);
  ASSERT_TRUE(sections && sections->size() == 1u);
  const auto& runtime = (*sections)[0]["runtime"];
  EXPECT_EQ(runtime["objc_selector"], "");
  EXPECT_EQ(runtime["crash_info_entries"],
            nlohmann::json::array(
                {QCRFileHexEncodeString("assertion failed in (********-****-****-****-************) at start")}));
}

}  // namespace
}  // namespace kv::quenda
