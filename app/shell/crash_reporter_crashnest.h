#pragma once

// The program's crash reporter: the reporting platform configured from the options file among
// the resources, its crash reporter over the event transport. The reports of this program go
// to the service's log upload, or wherever QUENDA_LOG_UPLOAD_URL points.
//
// In builds with the test hooks (KV_HOST_TEST_HOOKS), KESTRELVANE_TEST_CRASH=segv makes the
// program crash with SIGSEGV once the crash reporter is ready: tests use it to see a crash of
// the real program reported by its next start; KESTRELVANE_TEST_SLOW_REPORTING_SETUP=<seconds>
// makes configuring the reporting platform take that much longer (a busy machine), between the
// platform's start and the moment the opt-in is handed over. Other builds ignore the variables.

#include <filesystem>

#include "app/shell/crash_reporting_setup.h"
#include "platform/defaults.h"
#include "quenda/core/qnd_host_info.h"

namespace kv::shell {

class CrashnestCrashReporter : public CrashReporterCalls {
 public:
  // The program's identity for the reporting platform (its crash-report directory is named
  // after it).
  static constexpr const char* kBundleIdentifier = "dev.kestrelvane.host";

  explicit CrashnestCrashReporter(std::filesystem::path resources) : resources_(std::move(resources)) {}

  // The reporting stack's own user defaults: "reporting-defaults.json" beside the program's
  // defaults file, never the program's store. The stack reads and writes it from its worker
  // queues (every access serialised by its own defaults layer); nothing of the program observes
  // it, so no change notification of the stack ever runs program code on a reporting thread.
  static platform::Defaults& reportingDefaults();
  // What the reporting platform is told of this program (identity, resources, its stores).
  quenda::QNDHostInfo hostInfo() const;

  void configure(bool collection_enabled) override;
  void setCollectionEnabled(bool enabled) override;
  void deleteUnsentReports() override;

 private:
  std::filesystem::path resources_;
  bool configured_ = false;
};

}  // namespace kv::shell
