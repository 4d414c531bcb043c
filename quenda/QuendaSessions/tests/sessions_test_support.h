/*
 * Declares in-memory fakes for the collaborators the sessions library is given: network and
 * application information, settings, a settable clock, a subscriber that records session changes,
 * and an installations service whose answers can be held back. Tests shape each fake through its
 * public fields before handing it to the code under test. The settings use atomics, and the clock,
 * subscriber and installations fakes guard their state with a mutex, so they can be changed or
 * read while callbacks run.
 */
#pragma once

// Stand-ins for the collaborators of the sessions library.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/installations_protocol.h"
#include "quenda/QuendaSessions/session_coordinator.h"
#include "quenda/QuendaSessions/settings_protocol.h"
#include "quenda/QuendaSessions/sessions_subscriber.h"

namespace kv::quenda::testing {

// Reports a network type of -1 until a test sets `type`, and always an empty mobile subtype.
class FakeNetworkInfo : public NetworkInfoProtocol {
 public:
  int type = -1;
  int networkType() const override { return type; }
  std::string mobileSubtype() const override { return {}; }
};

// Identity, versions, platform, environment and info dictionary come from fields a test may
// overwrite; the SDK version, OS version and device model are fixed strings.
class FakeAppInfo : public ApplicationInfoProtocol {
 public:
  std::string app_id = "1:123456789012:ios:0a1b2c3d4e5f6a7b";
  std::string build = "42";
  std::string display = "1.2";
  std::string platform = "macos";
  SessionsRunEnvironment env = SessionsRunEnvironment::Prod;
  nlohmann::json info = nlohmann::json::object();
  // Returned by reference from `networkInfo()`, so a later change to `network.type` shows through
  // a reference already handed out.
  FakeNetworkInfo network;

  std::string appID() const override { return app_id; }
  std::string sdkVersion() const override { return "13.1.1"; }
  std::string osVersion() const override { return "12.8"; }
  std::string deviceModel() const override { return "Test Machine"; }
  std::string devicePlatform() const override { return platform; }
  std::string appBuildVersion() const override { return build; }
  std::string appDisplayVersion() const override { return display; }
  SessionsRunEnvironment environment() const override { return env; }
  std::string mobileCode() const override { return {}; }
  const NetworkInfoProtocol& networkInfo() const override { return network; }
  nlohmann::json infoDictionary() const override { return info; }
};

class FakeSettings : public SettingsProtocol {
 public:
  // Atomics let a test change these while the code under test reads them, without a lock.
  std::atomic<bool> enabled{true};
  std::atomic<double> timeout{1800};
  std::atomic<double> rate{1.0};
  std::atomic<int> refreshes{0};
  bool sessionsEnabled() const override { return enabled; }
  double sessionTimeout() const override { return timeout; }
  double samplingRate() const override { return rate; }
  // Ignores the date and only counts calls, so a test can assert how many refreshes were asked
  // for.
  void refresh(Date) override { ++refreshes; }
};

// The time stands still at the constructor's Unix time until `set()` moves it; the mutex lets one
// thread set it while another reads.
class FakeTime : public TimeProvider {
 public:
  explicit FakeTime(double unix_seconds = 1750000000.25) : now_(Date::fromUnix(unix_seconds)) {}
  Date now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Date now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

 private:
  mutable std::mutex mutex_;
  Date now_;
};

class FakeSubscriber : public QNDSessionsSubscriber {
 public:
  FakeSubscriber(SessionsSubscriberName name, bool collecting) : name_(name), collecting_(collecting) {}
  void onSessionChanged(const QNDSessionDetails& details) override {
    std::lock_guard lock(mutex_);
    sessions_.push_back(details.sessionId.value_or("<none>"));
  }
  bool isDataCollectionEnabled() const override { return collecting_; }
  SessionsSubscriberName sessionsSubscriberName() const override { return name_; }
  // Returns a copy taken under the lock, so the caller can inspect it while new sessions arrive.
  std::vector<std::string> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  SessionsSubscriberName name_;
  bool collecting_;
  mutable std::mutex mutex_;
  std::vector<std::string> sessions_;
};

// Installations whose answers the test decides; without an answer set, requests wait until
// `release()` (later answers still arrive, as a slow service's would).
class FakeInstallations : public InstallationsProtocol {
 public:
  // Read when an answer runs, so a test may change these between a held request and `release()`.
  std::optional<std::string> id = std::string("fid-1");
  // Sent only when `id` is empty; whenever an id is present, the answer carries no error.
  std::optional<QNDError> id_error;
  // When empty, `authToken` answers with a fixed installations-domain error instead.
  std::optional<std::string> token = std::string("token-1");
  double wait_seconds = 10;
  // Checked at request time; `release()` clears it, so later requests are answered immediately.
  bool hold = false;

  void installationID(IDCompletion completion) override;
  void authToken(TokenCompletion completion) override;
  double identityWaitSeconds() const override { return wait_seconds; }
  // Answers the held requests.
  void release();

 private:
  std::mutex mutex_;
  // Answers queued while `hold` was set, in request order.
  std::vector<std::function<void()>> held_;
};

}  // namespace kv::quenda::testing
