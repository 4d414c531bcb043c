#pragma once

// Whether this build may still host: the service declares a minimum build per platform, and a
// build below it must be updated first. The last good policy is kept in the user defaults, so
// the verdict holds from the first moment of the next launch.
//
// The gate has no error of its own: every failure (no answer, a status other than 200, a body
// that is not a policy) leaves the state and the cached copy as they were. The owner calls
// refresh() when it likes, or refreshHourly() once for the gate's own schedule.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/defaults.h"
#include "platform/liveness.h"
#include "platform/published.h"
#include "platform/run_loop.h"
#include "transport/backend/http_client.h"
#include "transport/backend/service_config.h"
#include "transport/backend/update_policy.h"

namespace kv::backend {

class UpdateGate {
 public:
  // The answer of one fetch: an error (nothing arrived), or the body and the HTTP status (0 for
  // an answer that is not HTTP).
  using FetchCompletion = std::function<void(std::exception_ptr error, Bytes body, int status)>;
  using Fetch = std::function<void(const std::string& url, FetchCompletion done)>;

  // The application's gate: this build's number, the given defaults and a GET through `http`.
  UpdateGate(const std::string& platform, platform::Defaults& defaults, HttpClient& http, const ServiceConfig& config);
  // Everything given; applies the cached policy at once.
  UpdateGate(const std::string& platform, std::optional<std::int64_t> current_build, platform::Defaults& defaults,
             Fetch fetch, const ServiceConfig& config);
  ~UpdateGate();

  UpdateGate(const UpdateGate&) = delete;
  UpdateGate& operator=(const UpdateGate&) = delete;

  // True while this build is below the policy's minimum. Assigned only when it changes.
  platform::Published<bool, UpdateGate> is_required{false};
  // The last applied policy's message. Assigned only when it changes.
  platform::Published<std::optional<std::string>, UpdateGate> message;

  // Fetches, checks, caches and applies the policy; `done` (optional) runs when the answer has
  // been handled, whatever it was. Overlapping refreshes each apply their own answer, in the
  // order they arrive.
  void refresh(std::function<void()> done = {});
  // Refreshes now, and again `kRefreshInterval` seconds after each answer was handled, on
  // `loop` (which outlives the gate), for as long as the gate lives.
  static constexpr double kRefreshInterval = 3600;
  void refreshHourly(platform::RunLoop& loop);

  const std::string& url() const { return url_; }
  std::optional<std::int64_t> current_build() const { return current_build_; }
  const std::string& storage_key() const { return storage_key_; }

  // A build number text: an optional "+" or "-", then one or more ASCII digits, within the
  // signed 64-bit range; nothing for anything else ("1.4", "", "12a", " 7").
  static std::optional<std::int64_t> parseBuildNumber(std::string_view text);
  // A GET through `http`, going to the network every time, with a 10-second time-out.
  static Fetch httpFetch(HttpClient& http);

 private:
  void apply(const UpdatePolicy& policy);
  void handle(std::exception_ptr error, const Bytes& body, int status);

  std::string url_;
  std::optional<std::int64_t> current_build_;
  platform::Defaults& defaults_;
  Fetch fetch_;
  std::string storage_key_;
  platform::ScheduledTask refresh_task_;
  platform::Liveness alive_;
};

}  // namespace kv::backend
