#pragma once

// A crash reporter for tests: records each call the set-up makes, in order.

#include <string>
#include <vector>

#include "app/shell/crash_reporting_setup.h"

namespace kv::shell {

class FakeCrashReporter : public CrashReporterCalls {
 public:
  // "configure", "collection on", "collection off", "delete unsent"
  std::vector<std::string> calls;

  void configure() override { calls.push_back("configure"); }
  void setCollectionEnabled(bool enabled) override { calls.push_back(enabled ? "collection on" : "collection off"); }
  void deleteUnsentReports() override { calls.push_back("delete unsent"); }
};

}  // namespace kv::shell
