#pragma once

// A private caches directory and a host with a bundle identifier and versions, for the settings
// tests; and an inline executor for file removals that must be done when a call returns.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/executor.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda::testing {

class SettingsHost {
 public:
  SettingsHost() {
    QNDHostInfo info = host_.info();
    info.main_bundle.bundle_identifier = "dev.kestrelvane.host";
    info.main_bundle.info_dictionary["CFBundleVersion"] = "45";
    info.main_bundle.info_dictionary["CFBundleShortVersionString"] = "2.1";
    host_.install(info);
    for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
  }
  ~SettingsHost() {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  TestHost& host() { return host_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TestHost host_;
  TempDir home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

class InlineExecutor : public platform::Executor {
 public:
  void post(Task task) override { task(); }
  void post_after(double, Task task) override { task(); }
  bool isCurrent() const override { return false; }
};

}  // namespace kv::quenda::testing
