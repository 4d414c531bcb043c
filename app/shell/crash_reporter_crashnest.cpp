#include "app/shell/crash_reporter_crashnest.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/defaults_file.h"
#include "platform/user_directories.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "quenda/QuendaSessions/sessions.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/crashnest/qcr_binary_images.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qcr_user_defaults.h"
#include "quenda/crashnest/qnd_crashnest.h"

#ifdef KV_HOST_TEST_HOOKS
extern "C" {
// Where the test crash writes: no address the compiler can see through.
volatile int* volatile kestrelvane_test_crash_address = nullptr;
#if __has_attribute(noipa)
__attribute__((noipa, used)) void kestrelvane_test_crash() { *kestrelvane_test_crash_address = 1; }
#else  // clang: no interprocedural analysis to keep out, only inlining
__attribute__((noinline, used)) void kestrelvane_test_crash() { *kestrelvane_test_crash_address = 1; }
#endif
}
#endif

namespace kv::shell {

namespace {

#ifdef KV_HOST_TEST_HOOKS
void armTestCrash(quenda::QNDCrashnest& crashnest) {
  const char* trigger = std::getenv("KESTRELVANE_TEST_CRASH");
  if (trigger == nullptr || std::strcmp(trigger, "segv") != 0) return;
  std::optional<quenda::Promise<bool>> ready = crashnest.contextInitPromise();
  if (!ready) return;
  platform::logInfo("crash-reporting", "test crash armed: crashing once the crash reporter is ready");
  ready->then([](const bool&) {
    // The context is ready before the images queue has written the loaded images; a crash this
    // early would leave a report that cannot be symbolicated, which is not what the test is after.
    quenda::QCRBinaryImageCheckForChanges();
    kestrelvane_test_crash();
    return true;
  });
}
#endif

}  // namespace

platform::Defaults& CrashnestCrashReporter::reportingDefaults() {
  static platform::DefaultsFile defaults = [] {
    const std::filesystem::path program = platform::defaultDefaultsFile(
        std::getenv("KESTRELVANE_CONFIG_DIR"), std::getenv("XDG_CONFIG_HOME"), platform::homeDirectory());
    return platform::DefaultsFile(program.empty() ? program : program.parent_path() / "reporting-defaults.json");
  }();
  return defaults;
}

quenda::QNDHostInfo CrashnestCrashReporter::hostInfo() const {
  quenda::QNDHostInfo host;
  host.main_bundle.bundle_identifier = kBundleIdentifier;
  host.main_bundle.resources_directory = resources_;
  host.main_bundle.info_dictionary = {{"CFBundleName", "Kestrelvane"},
                                      {"CFBundleVersion", KV_HOST_VERSION},
                                      {"CFBundleShortVersionString", KV_HOST_VERSION}};
  host.application_support_directory = quenda::QNDHostInfo::defaultApplicationSupportDirectory();
  host.standard_defaults = &reportingDefaults();
  host.secret_store = &platform::systemSecretStore();
  return host;
}

void CrashnestCrashReporter::configure(bool collection_enabled) {
  if (configured_) return;
  configured_ = true;
  quenda::QNDSetHostInfo(hostInfo());
  // The crash reporter's launch sequence decides at once whether the reports of earlier runs
  // go out: the program's choice must be there before it starts, not after.
  quenda::QCRDataCollectionArbiter::storeChoice(collection_enabled, quenda::QCRUserDefaults::standardUserDefaults());

  // The app-quality sessions component: the crash reporter subscribes to it, so each report
  // carries the session it happened in. It sends a session event only while a subscriber
  // collects, that is under the same usage-statistics switch.
  quenda::Sessions::registerLibrary();
  quenda::QNDCrashnest::registerLibrary();
  if (std::optional<quenda::QNDError> error = quenda::QNDApp::configure()) {
    platform::logError("crash-reporting", "the reporting platform could not be configured: {}",
                       error->localizedDescription());
    return;
  }
  std::shared_ptr<quenda::QNDCrashnest> crashnest = quenda::QNDCrashnest::crashnest();
  if (!crashnest) {
    platform::logError("crash-reporting", "the crash reporter did not start");
    return;
  }
  platform::logInfo("crash-reporting", "crash reporter started");
#ifdef KV_HOST_TEST_HOOKS
  armTestCrash(*crashnest);
  if (const char* slow = std::getenv("KESTRELVANE_TEST_SLOW_REPORTING_SETUP")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(slow)));
  }
#endif
}

void CrashnestCrashReporter::setCollectionEnabled(bool enabled) {
  if (std::shared_ptr<quenda::QNDCrashnest> crashnest = quenda::QNDCrashnest::crashnest()) {
    crashnest->setCrashnestCollectionEnabled(enabled);
  }
}

void CrashnestCrashReporter::deleteUnsentReports() {
  if (std::shared_ptr<quenda::QNDCrashnest> crashnest = quenda::QNDCrashnest::crashnest()) {
    crashnest->deleteUnsentReports();
  }
}

}  // namespace kv::shell
