#pragma once

// Shared pieces of the event-transport tests: an executor whose clock the test moves, captured
// console lines, a scriptable HTTP client, waiting for conditions, and the loopback stand-in's
// log-upload back end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenda/VelloranDataTransport/vdtlbt_http_client.h"
#include "platform/executor.h"
#include "testing/manual_executor.h"
#include "testing/wait_until.h"

namespace kv::quenda::testing {

// The tests' hand-run executor.
using ManualExecutor = test_support::ManualExecutor;

// Collects the transport's console lines while alive.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;
  int count(const std::string& fragment) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

// Answers requests from a script (one answer per request, the last one repeating) and keeps them.
class FakeHTTPClient : public VDTLBTHTTPClient {
 public:
  struct Answer {
    long status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    bool transport_error = false;
  };
  void script(std::vector<Answer> answers);
  void send(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion) override;
  std::vector<QNDHTTPRequest> requests() const;
  // While held, answers wait until release().
  void hold();
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<Answer> answers_;
  std::vector<QNDHTTPRequest> requests_;
};

using test_support::waitUntil;

// The payload (tag 6) of each LogEvent, per LogRequest in order, read from an encoded
// BatchedLogRequest by its wire format: the generated structures leave the streamed payload out.
// Nothing when the bytes do not parse.
std::optional<std::vector<std::vector<Bytes>>> eventPayloadsOf(const Bytes& batchedLogRequest);

// The stand-in's log-upload and settings back end for one tenant of the calling test.
class LogStandIn {
 public:
  LogStandIn();
  const std::string& tenant() const { return tenant_; }
  // The https base of this tenant ("<stand-in>/t/<tenant>").
  std::string baseURL() const;
  const std::string& caFile() const;
  void script(const nlohmann::json& answer) const;
  void settings(const nlohmann::json& settings) const;
  nlohmann::json state() const;
  std::vector<nlohmann::json> uploads() const;
  // The uploaded crash-report requests (log source 1206), in the order they came, as the
  // stand-in read them.
  std::vector<nlohmann::json> crashReportRequests() const;
  // The files of the crash report in one such request, by name, with their bytes.
  static std::map<std::string, std::string> reportFilesOf(const nlohmann::json& request);
  // The requests the tenant's crash-settings back end received (its "/crashnest/t/<tenant>" host).
  std::vector<nlohmann::json> crashSettingsRequests() const;

 private:
  nlohmann::json control(const std::string& method, const std::string& what, const nlohmann::json& body) const;
  nlohmann::json control(const std::string& service, const std::string& method, const std::string& what,
                         const nlohmann::json& body) const;
  std::string https_base_;
  std::string tenant_;
};

}  // namespace kv::quenda::testing
