#include "quenda/crashnest/tests/context_environment.h"

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/core/promise_combine.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_context.h"

namespace kv::quenda::testing {
namespace {

std::filesystem::path report_directory;

class ContextEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static TempDir home;
    report_directory = home.path() / "report";
    std::filesystem::create_directories(report_directory);
    static QCRContextInitData data;
    data.rootPath = report_directory.string();
    data.previouslyCrashedFileRootPath = home.path().string();
    data.sessionId = "report";
    data.errorsEnabled = true;
    data.customExceptionsEnabled = true;
    data.maxCustomExceptions = 8;
    auto promise = QCRContextInitialize(&data, nullptr);
    ASSERT_TRUE(promise);
    ASSERT_TRUE(await(*promise).ok());
    ASSERT_TRUE(QCRContextIsInitialized());
  }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ContextEnvironment);

}  // namespace

const std::filesystem::path& contextReportDirectory() { return report_directory; }

std::string sdkLogContents() { return platform::readWholeFile(report_directory / "sdk.log").bytes; }

}  // namespace kv::quenda::testing
