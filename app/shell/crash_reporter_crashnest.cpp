#include "app/shell/crash_reporter_crashnest.h"

#include <cstdlib>
#include <cstring>

#include "platform/defaults.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/crashnest/qcr_binary_images.h"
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

void CrashnestCrashReporter::configure() {
  if (configured_) return;
  configured_ = true;
  quenda::QNDHostInfo host;
  host.main_bundle.bundle_identifier = kBundleIdentifier;
  host.main_bundle.resources_directory = resources_;
  host.main_bundle.info_dictionary = {{"CFBundleName", "Kestrelvane"},
                                      {"CFBundleVersion", KV_HOST_VERSION},
                                      {"CFBundleShortVersionString", KV_HOST_VERSION}};
  host.application_support_directory = quenda::QNDHostInfo::defaultApplicationSupportDirectory();
  host.standard_defaults = &platform::standardDefaults();
  host.secret_store = &platform::systemSecretStore();
  quenda::QNDSetHostInfo(std::move(host));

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
