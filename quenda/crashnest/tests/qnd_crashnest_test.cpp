// The crash reporter's public object in this process: one per process, calls that wait for the
// crash-time context, and the view of an unsent report. One reporter is made before the first
// test (the crash-time context is once per process), over a stand-in transport.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quenda/core/qnd_logger.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qnd_crashnest.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestHost;
using testing::Waiter;

class CountingTransport : public QCRReportTransport {
 public:
  void sendReport(std::shared_ptr<const VDTCOREventDataObject>, long, VDTCORTransportCompletion completion) override {
    ++sent;
    completion(true, std::nullopt);
  }
  std::atomic<int> sent{0};
};

class FixedInstallations : public InstallationsProtocol {
 public:
  void installationID(IDCompletion completion) override { completion(std::string("fid-1"), std::nullopt); }
  void authToken(TokenCompletion completion) override { completion(std::string("token-1"), std::nullopt); }
};

struct Reporter {
  std::unique_ptr<TestHost> host;
  std::unique_ptr<TempDir> home;
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
  std::shared_ptr<QNDCrashnest> crashnest;
  // Whether this launch's report had its metadata when the reporter's creation returned.
  bool metadata_when_made = false;
};

Reporter& reporter() {
  static Reporter* r = new Reporter();
  return *r;
}

bool awaitContext();

class ReporterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Reporter& r = reporter();
    r.host = std::make_unique<TestHost>();
    QNDHostInfo info = r.host->info();
    info.main_bundle.bundle_identifier = "dev.kestrelvane.crashnest-test";
    r.host->install(info);
    r.home = std::make_unique<TempDir>();
    ::setenv("HOME", r.home->path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r.home->path() / "cache").c_str(), 1);
    QNDSetLoggerLevelDebug();
    QNDCrashnest::Dependencies dependencies;
    dependencies.velloranAppID = "1:1:linux:test";
    dependencies.appSwitch = [] { return false; };
    dependencies.installations = std::make_shared<FixedInstallations>();
    dependencies.transport = r.transport;
    dependencies.settingsOptions.endpoint.host = "127.0.0.1:1";
    r.crashnest = QNDCrashnest::make(std::move(dependencies));
    if (qcrContext.readonly != nullptr && qcrContext.readonly->reportPath != nullptr) {
      r.metadata_when_made = std::filesystem::exists(std::filesystem::path(qcrContext.readonly->reportPath) /
                                                     "metadata.qcrrecord");
    }
  }
  // The reporter lives on to the process's end (its folders go then, see TempDir); its set-up,
  // which writes them from its own queues, is awaited first, whether the tests passed or not.
  void TearDown() override { (void)awaitContext(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ReporterEnvironment);

bool awaitContext() {
  std::optional<Promise<bool>> promise = reporter().crashnest->contextInitPromise();
  if (!promise) return false;
  Waiter<bool> waiter;
  promise->observe(defaultPromiseQueue(), [&](const bool& v) { waiter.set(v); }, [&](const QNDError&) { waiter.set(false); });
  return waiter.wait().value_or(false);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// This launch's report directory.
fs::path currentReport() {
  return fs::path(qcrContext.readonly != nullptr && qcrContext.readonly->reportPath ? qcrContext.readonly->reportPath : "");
}

TEST(QNDCrashnest, ASecondInstanceIsRefusedAndTheFirstKeepsWorking) {
  Reporter& r = reporter();
  ASSERT_TRUE(r.crashnest);
  EXPECT_EQ(QNDCrashnest::make(QNDCrashnest::Dependencies{}), nullptr);
  EXPECT_TRUE(r.host->log().contains("Cannot instantiate more than one instance of Crashnest."));

  ASSERT_TRUE(awaitContext());
  r.crashnest->log("still in service");
  Waiter<bool> logged;
  r.crashnest->contextInitPromise()->then([&](const bool&) {
    QCRExecuteOnLoggingQueue([] {});
    logged.set(true);
    return true;
  });
  ASSERT_TRUE(logged.wait());
  EXPECT_NE(readFile(currentReport() / "log_a.qcrrecord").find(hex("still in service")), std::string::npos);
}

// The report's identity is on disk before any crash handler can be installed: a crash during
// set-up leaves a report that can be sent or pruned.
TEST(QNDCrashnest, ThisLaunchsMetadataIsWrittenBeforeTheCreationReturns) {
  EXPECT_TRUE(reporter().metadata_when_made);
}

TEST(QNDCrashnest, DevelopmentPlatformGettersAreWriteOnly) {
  EXPECT_EQ(reporter().crashnest->developmentPlatformName(), std::nullopt);
  EXPECT_EQ(reporter().crashnest->developmentPlatformVersion(), std::nullopt);
  EXPECT_TRUE(reporter().host->log().contains("developmentPlatformName is write-only"));
  EXPECT_TRUE(reporter().host->log().contains("developmentPlatformVersion is write-only"));
}

// Collection is off (the app switch says so and nothing is stored): the launch sequence waits,
// and the check answers whether an earlier report exists; there is none in a fresh home.
TEST(QNDCrashnest, WithCollectionOffTheCheckSaysThereIsNothingToSend) {
  Reporter& r = reporter();
  EXPECT_FALSE(r.crashnest->isCrashnestCollectionEnabled());
  Waiter<bool> unsent;
  r.crashnest->checkForUnsentReportsWithCompletion([&](bool any) { unsent.set(any); });
  EXPECT_EQ(unsent.wait(), std::optional<bool>(false));
  EXPECT_FALSE(r.crashnest->didCrashDuringPreviousExecution());
}

}  // namespace
}  // namespace kv::quenda
