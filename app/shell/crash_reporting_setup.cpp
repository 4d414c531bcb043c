/*
 * Ties the crash reporter to the usage-statistics opt-in, and ends the reporting platform when the
 * program exits. The set-up configures the reporter with the current opt-in and hands it over
 * once. After that, a defaults observer hands it over again only when it differs from the last
 * value handed over. The free functions own one process-wide reporter and set-up.
 */
#include "app/shell/crash_reporting_setup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/shell/crash_reporter_crashnest.h"
#include "platform/log.h"
#include "platform/worker_queue_exit.h"
#include "quenda/core/url_session.h"
#include "transport/backend/connection_metrics.h"

namespace kv::shell {

CrashReportingSetup::CrashReportingSetup(platform::Defaults& defaults, CrashReporterCalls& reporter)
    : defaults_(defaults), reporter_(reporter) {}

CrashReportingSetup::~CrashReportingSetup() {
  if (observer_ != 0) defaults_.removeObserver(observer_);
}

void CrashReportingSetup::startCrashReporting(const std::filesystem::path& resources) {
  // A second call after a successful start does nothing; a call without the options file leaves
  // observer_ at 0, so a later call tries again.
  if (observer_ != 0) return;
  std::error_code error;
  if (!std::filesystem::is_regular_file(resources / kOptionsFile, error)) return;
  reporter_.configure(backend::ConnectionMetrics::is_sharing_enabled(defaults_));
  applyCrashCollectionSetting();
  observer_ = defaults_.addObserver([this](const std::string&) { applyCrashCollectionSetting(); });
}

void CrashReportingSetup::applyCrashCollectionSetting() {
  const bool enabled = backend::ConnectionMetrics::is_sharing_enabled(defaults_);
  const std::uint8_t state = enabled ? 1 : 0;
  // State 2 matches neither 0 nor 1, so the first call always hands over; afterwards a defaults
  // change that leaves the opt-in unchanged returns here.
  if (applied_collection_state_ != 2 && applied_collection_state_ == state) return;
  applied_collection_state_ = state;
  reporter_.setCollectionEnabled(enabled);
  if (!enabled) reporter_.deleteUnsentReports();
}

void startCrashReporting(const std::filesystem::path& resources) {
  // Built on the first call only, with that call's resources; the set-up, built after the
  // reporter, is destroyed before it.
  static CrashnestCrashReporter reporter(resources);
  static CrashReportingSetup setup(platform::standardDefaults(), reporter);
  setup.startCrashReporting(resources);
}

void stopCrashReporting(int status) {
  // A request in flight would hold its thread until its server answers or its timeout passes.
  quenda::QNDURLSession::cancelAll(kUploadGraceSeconds);
  if (platform::stopWorkerQueuesForExit(kReportingStopSeconds)) return;
  std::string busy;
  for (const std::string& queue : platform::busyWorkerQueues()) busy += "; " + queue;
  platform::logWarning("crash-reporting",
                       "the reporting threads are still busy at the end's time limit; the program ends without "
                       "waiting for them{}",
                       busy);
  // _Exit runs no static destructors or atexit handlers, so nothing a busy thread uses is
  // destroyed; the flush keeps the buffered output, the warning included.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kv::shell
