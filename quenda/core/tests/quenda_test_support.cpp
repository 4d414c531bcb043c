#include "quenda/core/tests/quenda_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/core/promise.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_options.h"
#include "quenda/core/url_session.h"
#include "testing/standin_fixture.h"

namespace kv::quenda::testing {

// Reports every log type as enabled, so nothing is filtered before capture; each write becomes one
// Line tagged with this object's subsystem and category.
class CapturingObject : public VULPlatformLogObject {
 public:
  CapturingObject(CapturingPlatformLog* log, std::string subsystem, std::string category)
      : log_(log), subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  bool isEnabled(VULLogType) const override { return true; }
  void write(VULLogType type, const std::string& line) override { log_->add({subsystem_, category_, type, line}); }

 private:
  CapturingPlatformLog* log_;
  std::string subsystem_;
  std::string category_;
};

std::shared_ptr<VULPlatformLogObject> CapturingPlatformLog::makeLogObject(const std::string& subsystem,
                                                                         const std::string& category) {
  std::lock_guard lock(mutex_);
  // Counted under the same mutex as the lines, so objectsMade sees every object made before the
  // call.
  ++objects_;
  return std::make_shared<CapturingObject>(this, subsystem, category);
}

void CapturingPlatformLog::add(Line line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<CapturingPlatformLog::Line> CapturingPlatformLog::lines() const {
  // Flushes before locking: queued writes reach add, which takes mutex_, so flushing while holding
  // it could leave them waiting.
  VULLoggerFlushForTesting();
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CapturingPlatformLog::allText() const {
  std::string text;
  // Each line ends with a newline, so a fragment passed to contains may span the end of one line
  // and the start of the next.
  for (const auto& line : lines()) text += line.text + "\n";
  return text;
}

bool CapturingPlatformLog::contains(const std::string& fragment) const {
  return allText().find(fragment) != std::string::npos;
}

int CapturingPlatformLog::objectsMade() const {
  VULLoggerFlushForTesting();
  std::lock_guard lock(mutex_);
  return objects_;
}

TestHost::TestHost(std::vector<std::string> arguments, bool from_app_store)
    : defaults_(new platform::FakeDefaults), secrets_(new platform::FakeSecretStore),
      log_(std::make_shared<CapturingPlatformLog>()) {
  // Kept for the process: queues may still touch them after the test body ends.
  static auto* keep = new std::vector<std::pair<platform::FakeDefaults*, platform::FakeSecretStore*>>;
  keep->emplace_back(defaults_, secrets_);

  std::filesystem::create_directories(applicationSupport());
  std::filesystem::create_directories(resources());
  info_.main_bundle.bundle_identifier = "dev.kestrelvane.host";
  info_.main_bundle.resources_directory = resources();
  info_.arguments = arguments;
  info_.application_support_directory = applicationSupport();
  info_.standard_defaults = defaults_;
  info_.secret_store = secrets_;
  QNDSetHostInfo(info_);
  // Clears apps and default options left by an earlier test in the process, then restarts the
  // logger to write into this host's log.
  QNDApp::resetApps();
  QNDOptions::resetDefaultOptionsForTesting();
  // arguments is moved only here, after its copy went into info_ above; moving it earlier would
  // leave the host's arguments unspecified.
  QNDLoggerResetForTesting(std::move(arguments), log_, from_app_store);
}

TestHost::~TestHost() {
  (void)waitForPromises(10);
  QNDApp::resetApps();
  VULLoggerFlushForTesting();
}

void TestHost::install(QNDHostInfo info) {
  info_ = std::move(info);
  QNDSetHostInfo(info_);
}

StandIn& StandIn::shared() {
  static auto* instance = new StandIn;
  return *instance;
}

StandIn::StandIn()
    : https_base_(test_support::StandinFixture::shared().https_base_url),
      ca_file_(test_support::StandinFixture::shared().ca_file) {}

std::string StandIn::newTenant() const { return test_support::StandinFixture::newTenant("quenda-"); }

std::string StandIn::installationsBaseURL(const std::string& tenant) const { return https_base_ + "/t/" + tenant; }

nlohmann::json StandIn::control(const std::string& method, const std::string& tenant, const std::string& what,
                                const nlohmann::json& body) const {
  QNDHTTPRequest request;
  request.url = https_base_ + "/standin/installations/" + tenant + "/" + what;
  request.method = method;
  // Only non-GET calls carry a JSON body, so the empty body that state passes is never sent.
  if (method != "GET") {
    request.setHeader("Content-Type", "application/json");
    request.body = bytesOf(body.dump());
  }
  QNDURLSessionConfiguration configuration;
  configuration.ca_file = ca_file_;
  configuration.timeout_seconds = 20;
  auto outcome = QNDURLSession::perform(request, configuration);
  if (!outcome.ok()) throw std::runtime_error("stand-in control failed: " + outcome.error().localizedDescription());
  if (outcome.value().status_code != 200) {
    throw std::runtime_error("stand-in control answered " + std::to_string(outcome.value().status_code));
  }
  const Bytes& text = outcome.value().body;
  return nlohmann::json::parse(text.begin(), text.end());
}

nlohmann::json StandIn::state(const std::string& tenant) const { return control("GET", tenant, "state", {}); }

void StandIn::script(const std::string& tenant, const nlohmann::json& answer) const {
  (void)control("POST", tenant, "script", answer);
}

void StandIn::settings(const std::string& tenant, const nlohmann::json& settings) const {
  (void)control("POST", tenant, "settings", settings);
}

std::vector<nlohmann::json> StandIn::requests(const std::string& tenant, const std::string& kind) const {
  std::vector<nlohmann::json> out;
  const nlohmann::json all = state(tenant);
  // at() throws when the state has no requests list or a request has no kind.
  for (const auto& request : all.at("requests"))
    if (request.at("kind") == kind) out.push_back(request);
  return out;
}

}  // namespace kv::quenda::testing
