#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"

#include <pb_decode.h>

#include <stdexcept>

#include "platform/encoding.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/core/url_session.h"

namespace kv::quenda::testing {

namespace {

// Calls `visit` with a substream over each length-delimited field numbered `number`, skipping
// every other field; false when the bytes do not parse or `visit` fails.
bool eachField(pb_istream_t* stream, std::uint32_t number, const std::function<bool(pb_istream_t*)>& visit) {
  pb_wire_type_t wire_type;
  std::uint32_t tag = 0;
  bool eof = false;
  // The loop ends when no further tag can be read; nanopb sets `eof` only on a clean end between
  // fields, so a truncated tag leaves it false and the walk fails.
  while (pb_decode_tag(stream, &wire_type, &tag, &eof)) {
    // Only length-delimited fields with the wanted number are visited; a matching number with
    // another wire type is skipped like any other field.
    if (tag == number && wire_type == PB_WT_STRING) {
      pb_istream_t field;
      if (!pb_make_string_substream(stream, &field)) return false;
      const bool visited = visit(&field);
      // The substream is closed before the visitor's result is checked, so either a close failure
      // or a failed visit aborts the walk.
      if (!pb_close_string_substream(stream, &field) || !visited) return false;
    } else if (!pb_skip_field(stream, wire_type)) {
      return false;
    }
  }
  return eof;
}

}  // namespace

// Walks three levels: field 1 of the batch is each LogRequest, field 3 of a request each LogEvent,
// field 6 of an event its payload.
std::optional<std::vector<std::vector<Bytes>>> eventPayloadsOf(const Bytes& batchedLogRequest) {
  std::vector<std::vector<Bytes>> payloads;
  pb_istream_t stream = pb_istream_from_buffer(batchedLogRequest.data(), batchedLogRequest.size());
  const bool parsed = eachField(&stream, 1, [&](pb_istream_t* request) {
    // Added before the events are read, so a request with no events still yields an empty inner
    // vector and the outer size equals the request count.
    payloads.emplace_back();
    return eachField(request, 3, [&](pb_istream_t* event) {
      return eachField(event, 6, [&](pb_istream_t* payload) {
        // Sizes the buffer to the substream's remaining bytes, then fills it with one `pb_read`; a
        // short read fails the whole parse.
        payloads.back().emplace_back(payload->bytes_left);
        return pb_read(payload, payloads.back().back().data(), payloads.back().back().size());
      });
    });
  });
  // Any parse failure discards the payloads gathered so far.
  if (!parsed) return std::nullopt;
  return payloads;
}

ConsoleCapture::ConsoleCapture() : state_(std::make_shared<State>()) {
  // The sink captures the shared state by value, so the line list stays alive as long as the sink
  // holds that copy, even past this object's lifetime.
  VDTCORSetConsoleSink([state = state_](const std::string& line) {
    std::lock_guard lock(state->mutex);
    state->lines.push_back(line);
  });
}

// Sets the sink to null, so lines written after the capture ends are not collected.
ConsoleCapture::~ConsoleCapture() { VDTCORSetConsoleSink(nullptr); }

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool ConsoleCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

// Counts lines, not occurrences: a line holding the fragment twice counts once.
int ConsoleCapture::count(const std::string& fragment) const {
  int found = 0;
  for (const std::string& line : lines())
    if (line.find(fragment) != std::string::npos) ++found;
  return found;
}

void FakeHTTPClient::script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script.
  answers_.assign(answers.begin(), answers.end());
}

void FakeHTTPClient::send(QNDHTTPRequest request, std::function<void(Result<QNDHTTPResponse>)> completion) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded, scripted or not.
    requests_.push_back(request);
    // With an empty script the answer is a default Answer: status 200, no headers, empty body. The
    // last scripted answer is never popped, so it repeats; a script of {500, 200} answers 500,
    // then 200 for every later request.
    if (!answers_.empty()) {
      answer = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
    }
  }
  // Answers from another thread, as a real session does.
  std::thread([this, answer, url = request.url, completion = std::move(completion)] {
    {
      // Each answering thread blocks here while the client is held, and `release()` wakes them
      // all; the thread uses `this`, so the client must outlive its pending answers.
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !held_; });
    }
    // A transport error ignores status, headers and body and completes with a URL-domain error.
    if (answer.transport_error) {
      completion(Result<QNDHTTPResponse>(QNDError(kQNDURLErrorDomain, 7)));
      return;
    }
    QNDHTTPResponse response;
    response.url = url;
    response.status_code = answer.status;
    response.headers = answer.headers;
    response.body = answer.body;
    completion(Result<QNDHTTPResponse>(std::move(response)));
  }).detach();
}

void FakeHTTPClient::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeHTTPClient::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  released_.notify_all();
}

std::vector<QNDHTTPRequest> FakeHTTPClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

LogStandIn::LogStandIn() {
  auto& standin = StandIn::shared();
  tenant_ = standin.newTenant();
  const std::string tenant_base = standin.installationsBaseURL(tenant_);
  https_base_ = tenant_base.substr(0, tenant_base.size() - ("/t/" + tenant_).size());
}

std::string LogStandIn::baseURL() const { return https_base_ + "/t/" + tenant_; }

const std::string& LogStandIn::caFile() const { return StandIn::shared().caFile(); }

nlohmann::json LogStandIn::control(const std::string& method, const std::string& what,
                                   const nlohmann::json& body) const {
  return control("logs", method, what, body);
}

nlohmann::json LogStandIn::control(const std::string& service, const std::string& method, const std::string& what,
                                   const nlohmann::json& body) const {
  QNDHTTPRequest request;
  request.url = https_base_ + "/standin/" + service + "/" + tenant_ + "/" + what;
  request.method = method;
  // Only non-GET requests carry the JSON body and content type; for GET the body argument is
  // ignored.
  if (method != "GET") {
    request.setHeader("Content-Type", "application/json");
    request.body = bytesOf(body.dump());
  }
  QNDURLSessionConfiguration configuration;
  configuration.ca_file = caFile();
  configuration.timeout_seconds = 30;
  Result<QNDHTTPResponse> outcome = QNDURLSession::perform(request, configuration);
  // A transport failure and any status other than 200 both throw, naming the endpoint.
  if (!outcome.ok() || outcome.value().status_code != 200) {
    throw std::runtime_error("stand-in control request failed: " + what);
  }
  return nlohmann::json::parse(outcome.value().body.begin(), outcome.value().body.end());
}

void LogStandIn::script(const nlohmann::json& answer) const { (void)control("POST", "script", answer); }
void LogStandIn::settings(const nlohmann::json& settings) const { (void)control("POST", "settings", settings); }
nlohmann::json LogStandIn::state() const { return control("GET", "state", {}); }

// Uploads without a "batch" key are skipped. From each batch's "1" list, only requests whose "2"
// value is exactly [1206] are kept.
std::vector<nlohmann::json> LogStandIn::crashReportRequests() const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& upload : uploads()) {
    if (!upload.contains("batch")) continue;
    for (const nlohmann::json& request : upload["batch"].value("1", nlohmann::json::array())) {
      if (request.value("2", nlohmann::json::array()) == nlohmann::json::array({1206})) out.push_back(request);
    }
  }
  return out;
}

// Follows a fixed path into the first event's payload to its file list. A file's name is its "1"
// value and its bytes the base64 text in "2". A file without "2", or with undecodable base64, maps
// to an empty string, and a repeated name keeps the last entry.
std::map<std::string, std::string> LogStandIn::reportFilesOf(const nlohmann::json& request) {
  std::map<std::string, std::string> files;
  for (const nlohmann::json& file : request["3"][0]["payload"]["10"][0]["1"]) {
    std::string bytes;
    if (file.contains("2")) {
      if (std::optional<Bytes> decoded = platform::base64Decode(file["2"][0].get<std::string>())) {
        bytes.assign(decoded->begin(), decoded->end());
      }
    }
    files[file["1"][0].get<std::string>()] = std::move(bytes);
  }
  return files;
}

std::vector<nlohmann::json> LogStandIn::crashSettingsRequests() const {
  // Reads the crashnest service's state rather than the logs service's; `at` throws when there is
  // no "requests" key.
  return control("crashnest", "GET", "state", {}).at("requests").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> LogStandIn::uploads() const {
  const nlohmann::json current = state();  // kept: the loop below refers into it
  std::vector<nlohmann::json> out;
  for (const auto& upload : current.at("uploads")) out.push_back(upload);
  return out;
}

}  // namespace kv::quenda::testing
