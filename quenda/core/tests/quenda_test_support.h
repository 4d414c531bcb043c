#pragma once

// Shared pieces of the reporting-core tests: a private host (temporary directories, fake
// settings and secret stores, a log that keeps its lines), waiting for callbacks, and the
// loopback stand-in of the installations service.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/vul_logger.h"
#include "testing/temp_dir.h"

namespace kv::quenda::testing {

using test_support::TempDir;

// A platform log that keeps every line written to it.
class CapturingPlatformLog : public VULPlatformLog {
 public:
  struct Line {
    std::string subsystem;
    std::string category;
    VULLogType type;
    std::string text;
  };

  std::shared_ptr<VULPlatformLogObject> makeLogObject(const std::string& subsystem, const std::string& category) override;

  // Everything written so far (waits for the logging queue first).
  std::vector<Line> lines() const;
  std::string allText() const;
  bool contains(const std::string& fragment) const;
  int objectsMade() const;

 private:
  friend class CapturingObject;
  void add(Line line);
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  int objects_ = 0;
};

// The host of one test: application support and resources in a temporary directory, fake
// settings and secret stores, captured logs. Installed on construction; the stores live for the
// process (queued work may still reach them after the test).
class TestHost {
 public:
  explicit TestHost(std::vector<std::string> arguments = {}, bool from_app_store = false);
  ~TestHost();

  QNDHostInfo info() const { return info_; }
  // Installs a changed copy of the host information.
  void install(QNDHostInfo info);

  platform::FakeDefaults& defaults() { return *defaults_; }
  platform::FakeSecretStore& secrets() { return *secrets_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path applicationSupport() const { return dir_.path() / "support"; }
  std::filesystem::path resources() const { return dir_.path() / "resources"; }
  CapturingPlatformLog& log() { return *log_; }
  std::shared_ptr<CapturingPlatformLog> sharedLog() const { return log_; }

 private:
  TempDir dir_;
  platform::FakeDefaults* defaults_;
  platform::FakeSecretStore* secrets_;
  std::shared_ptr<CapturingPlatformLog> log_;
  QNDHostInfo info_;
};

// One value handed over from another thread.
template <typename T>
class Waiter {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    done_.notify_all();
  }
  // The value; nothing after `seconds` (a broken test must not hang the run).
  std::optional<T> wait(double seconds = 30) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<T> value_;
};

// The loopback stand-in: under ctest the one the "standin" fixture started (named by
// KV_STANDIN_STATE_DIR); run by hand, a private one started on first use and stopped at exit.
class StandIn {
 public:
  static StandIn& shared();

  // A tenant of its own for the calling test.
  std::string newTenant() const;
  // The installations base URL of a tenant.
  std::string installationsBaseURL(const std::string& tenant) const;
  const std::string& caFile() const { return ca_file_; }

  nlohmann::json state(const std::string& tenant) const;
  void script(const std::string& tenant, const nlohmann::json& answer) const;
  void settings(const std::string& tenant, const nlohmann::json& settings) const;
  // The requests of one kind ("register", "generate", "delete") the tenant received.
  std::vector<nlohmann::json> requests(const std::string& tenant, const std::string& kind) const;

 private:
  StandIn();
  nlohmann::json control(const std::string& method, const std::string& tenant, const std::string& what,
                         const nlohmann::json& body) const;

  std::string https_base_;
  std::string ca_file_;
};

}  // namespace kv::quenda::testing
