#include "transport/backend/update_gate.h"

#include <charconv>

#include "core/url_components.h"
#include "transport/backend/app_info.h"

namespace kv::backend {

UpdateGate::UpdateGate(const std::string& platform, platform::Defaults& defaults, HttpClient& http,
                       const ServiceConfig& config)
    : UpdateGate(platform, parseBuildNumber(AppInfo::current().build.value_or("")), defaults, httpFetch(http), config) {}

UpdateGate::UpdateGate(const std::string& platform, std::optional<std::int64_t> current_build,
                       platform::Defaults& defaults, Fetch fetch, const ServiceConfig& config)
    : url_(config.serviceURL("/v1/app/update-policy") + "?" +
           core::encodeQueryItems({core::UrlQueryItem{"platform", platform}})),
      current_build_(current_build),
      defaults_(defaults),
      fetch_(std::move(fetch)),
      storage_key_("kestrelvane.update_policy." + platform) {
  if (const auto cached = defaults_.data(storage_key_)) {
    // A cached copy we cannot read is left for the next good answer to replace.
    if (const auto policy = UpdatePolicy::decode(textOf(*cached))) apply(*policy);
  }
}

UpdateGate::~UpdateGate() { alive_.end(); }

void UpdateGate::refresh(std::function<void()> done) {
  if (!fetch_) {
    if (done) done();
    return;
  }
  fetch_(url_, [this, alive = alive_.token(), done = std::move(done)](std::exception_ptr error, Bytes body, int status) {
    if (platform::Liveness::isAlive(alive)) handle(error, body, status);
    if (done) done();
  });
}

void UpdateGate::refreshHourly(platform::RunLoop& loop) {
  refresh(alive_.whileAlive([this, &loop] {
    refresh_task_ = loop.schedule(kRefreshInterval, alive_.whileAlive([this, &loop] { refreshHourly(loop); }));
  }));
}

void UpdateGate::handle(std::exception_ptr error, const Bytes& body, int status) {
  if (error || status != 200) return;
  const auto policy = UpdatePolicy::decode(textOf(body));
  if (!policy) return;
  defaults_.set(storage_key_, body);
  apply(*policy);
}

void UpdateGate::apply(const UpdatePolicy& policy) {
  const bool required = current_build_ && *current_build_ < policy.minimum_build;
  if (required != is_required.get()) is_required.set(required);
  if (policy.message != message.get()) message.set(policy.message);
}

std::optional<std::int64_t> UpdateGate::parseBuildNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse sign and digits together so that the most negative value is in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

UpdateGate::Fetch UpdateGate::httpFetch(HttpClient& http) {
  return [&http](const std::string& url, FetchCompletion done) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout_seconds = 10;
    request.reload_ignoring_cache = true;
    http.send(std::move(request), [done = std::move(done)](std::exception_ptr error, HttpResponse response) {
      if (done) done(error, std::move(response.body), response.status);
    });
  };
}

}  // namespace kv::backend
