#pragma once

// Crash reporting follows the usage-statistics opt-in ("kestrelvane.share_connection_stats"):
// at start-up, when the reporting options file is among the program's resources, the reporting
// platform is configured with the opt-in already in place, and the crash reporter is told it
// once more (collection off, and the unsent reports deleted, when it is off or unset): nothing
// is sent, not even a settings request, by a start with the opt-in off. After that it is told again at every
// change of the user defaults that changes the opt-in, and never otherwise. Without the options
// file nothing of the reporting platform starts and no observer is installed.
//
// Main thread only (the user defaults notify there).

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/defaults.h"

namespace kv::shell {

// What the set-up asks of the reporting platform and its crash reporter.
class CrashReporterCalls {
 public:
  virtual ~CrashReporterCalls() = default;
  // Configures the default reporting app from the options file and starts its components, with
  // `collection_enabled` as the crash reporter's choice from its first step (so that reports of
  // earlier runs are sent, or kept, by the program's setting as it is now).
  virtual void configure(bool collection_enabled) = 0;
  // Sets and keeps whether crash reports are collected and sent.
  virtual void setCollectionEnabled(bool enabled) = 0;
  // Deletes the crash reports collected but not yet sent.
  virtual void deleteUnsentReports() = 0;
};

class CrashReportingSetup {
 public:
  // The options file's name among the resources.
  static constexpr const char* kOptionsFile = "QuendaService-Info.plist";

  // `defaults` and `reporter` must outlive the set-up.
  CrashReportingSetup(platform::Defaults& defaults, CrashReporterCalls& reporter);
  ~CrashReportingSetup();
  CrashReportingSetup(const CrashReportingSetup&) = delete;
  CrashReportingSetup& operator=(const CrashReportingSetup&) = delete;

  // Once, at start-up, before the host session exists.
  void startCrashReporting(const std::filesystem::path& resources);
  // Hands the opt-in to the crash reporter unless it was handed already.
  void applyCrashCollectionSetting();

  bool is_started() const { return observer_ != 0; }

 private:
  platform::Defaults& defaults_;
  CrashReporterCalls& reporter_;
  // The opt-in last handed over: 0 off, 1 on, 2 none yet.
  std::uint8_t applied_collection_state_ = 2;
  int observer_ = 0;
};

// The program's set-up on the process's user defaults and its crash reporter
// (CrashnestCrashReporter over `resources`), for the life of the process.
void startCrashReporting(const std::filesystem::path& resources);

// The end of the reporting platform, on every way out of the program after startCrashReporting
// (an error that ends the start as well as the normal quit), once the program's own objects are
// gone and before the process's static objects go. First the requests in flight are cancelled,
// and later ones refused (a server that does not answer would hold its thread until the
// request's timeout); an upload in flight is given kUploadGraceSeconds of the stop's time to
// finish first, so that a report the service has taken is recorded as sent. Then the platform's
// threads (its serial queues: uploads, the event store, sessions, the crash reporter's own)
// stop, in the order that platform::stopWorkerQueuesForExit gives, so that none of them runs on
// while what it uses (the reporting defaults, the secret store, the libraries' own state) is
// destroyed under it. A thread still busy after
// kReportingStopSeconds is not waited for: the process then ends here with `status`, the busy
// queues named in the log and its output flushed, without destroying anything. Main thread only.
inline constexpr double kReportingStopSeconds = 5;
inline constexpr double kUploadGraceSeconds = 1;
void stopCrashReporting(int status);

}  // namespace kv::shell
