#pragma once

// A crash reporter for tests: records each call the set-up makes, in order.

#include <string>
#include <vector>

#include "app/shell/crash_reporting_setup.h"

namespace kv::shell {

class FakeCrashReporter : public CrashReporterCalls {
 public:
  // "configure off" / "configure on" (with that choice in place), "collection on",
  // "collection off", "delete unsent"
  std::vector<std::string> calls;

  void configure(bool collection_enabled) override {
    calls.push_back(collection_enabled ? "configure on" : "configure off");
  }
  void setCollectionEnabled(bool enabled) override { calls.push_back(enabled ? "collection on" : "collection off"); }
  void deleteUnsentReports() override { calls.push_back("delete unsent"); }
};

}  // namespace kv::shell
