#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/date.h"

namespace kv::quenda {

// What a flush hands over: per user-agent string, the days it was active. Its header value is
// what the "X-quenda-client" request header carries.
struct HeartbeatsPayload {
  struct UserAgentPayload {
    std::string agent;
    std::vector<Date> dates;
    bool operator==(const UserAgentPayload&) const = default;
  };

  static constexpr std::int64_t kVersion = 2;

  std::vector<UserAgentPayload> userAgentPayloads;  // sorted by agent
  std::int64_t version = kVersion;

  bool operator==(const HeartbeatsPayload&) const = default;

  static const HeartbeatsPayload& empty();
  bool isEmpty() const { return userAgentPayloads.empty(); }

  // Compact JSON ({"heartbeats":[{"agent":…,"dates":["yyyy-MM-dd",…]}],"version":2}), gzipped
  // (plain when gzip fails), in base64url without padding. A payload that cannot be encoded
  // gives the empty payload's header.
  std::string headerValue() const;

  // The inverse: nothing when the text is not base64url of gzipped (or plain) payload JSON.
  static std::optional<HeartbeatsPayload> fromHeaderValue(const std::string& header);

  // The JSON form, dates as "yyyy-MM-dd" in GMT; nothing for a date that cannot be written.
  std::optional<nlohmann::json> toJson() const;
  static std::optional<HeartbeatsPayload> fromJson(const nlohmann::json& json);
};

// "yyyy-MM-dd" of the GMT day containing `date`; nothing for a non-finite date.
std::optional<std::string> formatHeartbeatDay(Date date);
// The start of that GMT day; nothing unless the text is exactly "yyyy-MM-dd" of a real day.
std::optional<Date> parseHeartbeatDay(const std::string& text);

}  // namespace kv::quenda
