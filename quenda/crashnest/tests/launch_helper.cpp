// A program with the crash reporter, started by the launch tests as a child in a private home:
//
//   launch_helper crash          configures the reporter, waits until it is set up and its first
//                                main-queue turn ran, then crashes with SIGSEGV in
//                                kv_launch_helper_crashing_function
//   launch_helper crash-at-once  configures the reporter and crashes as soon as it returns
//   launch_helper send           configures the reporter, prints "handled" once the reports of
//                                earlier launches were handed over, then waits to be killed
//
// The reporting stack is pointed at the stand-in by the environment the test gives
// (QUENDA_LOG_UPLOAD_URL, QUENDA_INSTALLATIONS_URL, QUENDA_CA_FILE, KV_CRASHNEST_SETTINGS_HOST).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/defaults.h"
#include "platform/secret_store.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_options.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qnd_crashnest.h"

// Where the crash writes: no address the compiler can see through.
volatile int* volatile g_nowhere = nullptr;

extern "C" __attribute__((noipa, used)) void kv_launch_helper_crashing_function() {
  *g_nowhere = 42;
  __asm__ volatile("" ::: "memory");
}

namespace {

using namespace kv::quenda;

template <typename T>
bool await(const Promise<T>& promise, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (promise.isPending()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool waitUntilGone(const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];

  QNDHostInfo host;
  host.main_bundle.bundle_identifier = "dev.kestrelvane.launch-helper";
  host.main_bundle.info_dictionary = {{"CFBundleVersion", "77"}, {"CFBundleShortVersionString", "3.1"}};
  host.application_support_directory = QNDHostInfo::defaultApplicationSupportDirectory();
  host.standard_defaults = &kv::platform::standardDefaults();
  host.secret_store = &kv::platform::systemSecretStore();
  QNDSetHostInfo(host);

  QNDCrashnest::registerLibrary();
  QNDOptions options("1:123456789012:ios:0a1b2c3d4e5f6a7b", "123456789012");
  options.setAPIKey("AIzaTestKey-0123456789_abcdefghijklmnop");
  options.setProjectID("kestrelvane-test");
  if (auto error = QNDApp::configureWithOptions(options)) {
    std::printf("configure failed: %s\n", error->localizedDescription().c_str());
    return 3;
  }
  std::shared_ptr<QNDCrashnest> crashnest = QNDCrashnest::crashnest();
  if (!crashnest) {
    std::printf("no crash reporter\n");
    return 4;
  }
  if (mode == "crash-at-once") kv_launch_helper_crashing_function();

  if (!crashnest->contextInitPromise() || !await(*crashnest->contextInitPromise(), 20)) return 5;
  if (mode == "crash") {
    // The first main-queue turn removes the launch-failure marker: crash after it.
    QCRFileManager files;
    if (!waitUntilGone(QCRLaunchMarkerModel(files).launchFailureMarkerPath(), 20)) return 6;
    std::printf("crashing\n");
    std::fflush(stdout);
    kv_launch_helper_crashing_function();
    return 7;
  }
  if (mode == "send") {
    if (!await(crashnest->unsentReportsHandled(), 60)) return 8;
    std::printf("handled\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 2;
}
