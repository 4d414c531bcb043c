/*
 * Converts payloads to and from the header text. Each date becomes its GMT day as "yyyy-MM-dd"
 * through civil-date arithmetic; the JSON is then gzipped when that works and base64url encoded.
 * Decoding runs the same steps backwards and rejects any malformed piece. A payload that cannot be
 * encoded yields the empty payload's header instead.
 */
#include "quenda/core/heartbeats_payload.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/core/civil_date.h"
#include "quenda/core/vul_gzip.h"

namespace kv::quenda {

std::optional<std::string> formatHeartbeatDay(Date date) {
  // Floor keeps a negative date in the day that contains it: 129,600 s gives day 1, 2001-01-02,
  // and -1 s gives day -1, 2000-12-31.
  const double days_since_2001 = std::floor(date.since_reference / 86400.0);
  // Far beyond any real clock; keeps the conversion to an integer defined.
  if (!std::isfinite(days_since_2001) || std::fabs(days_since_2001) > 1.0e9) return std::nullopt;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(static_cast<std::int64_t>(days_since_2001) + kDaysFrom1970To2001, year, month, day);
  // The four-digit format has no room for a sign.
  if (year < 0) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<Date> parseHeartbeatDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count, unsigned& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  unsigned year = 0, month = 0, day = 0;
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day)) return std::nullopt;
  // Only a coarse range check; impossible days are caught by the round trip below.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day);
  std::int64_t check_year = 0;
  unsigned check_month = 0, check_day = 0;
  civilFromDays(days, check_year, check_month, check_day);
  if (check_month != month || check_day != day) return std::nullopt;  // 2023-02-30 and the like
  // For example, "2001-01-02" lies one day past the 2001 reference, giving 86,400 s.
  return Date{static_cast<double>(days - kDaysFrom1970To2001) * 86400.0};
}

const HeartbeatsPayload& HeartbeatsPayload::empty() {
  // A function-local static, built once even when first calls run concurrently.
  static const HeartbeatsPayload instance;
  return instance;
}

std::optional<nlohmann::json> HeartbeatsPayload::toJson() const {
  nlohmann::json heartbeats = nlohmann::json::array();
  for (const auto& entry : userAgentPayloads) {
    nlohmann::json dates = nlohmann::json::array();
    for (Date date : entry.dates) {
      auto day = formatHeartbeatDay(date);
      // One unwritable date voids the whole JSON, and headerValue then sends the empty payload's
      // header.
      if (!day) return std::nullopt;
      dates.push_back(*day);
    }
    heartbeats.push_back({{"agent", entry.agent}, {"dates", dates}});
  }
  return nlohmann::json{{"heartbeats", heartbeats}, {"version", version}};
}

std::optional<HeartbeatsPayload> HeartbeatsPayload::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto heartbeats = json.find("heartbeats");
  const auto version = json.find("version");
  // Any integer version is accepted and kept as read.
  if (heartbeats == json.end() || !heartbeats->is_array() || version == json.end() || !version->is_number_integer()) {
    return std::nullopt;
  }
  HeartbeatsPayload payload;
  payload.version = version->get<std::int64_t>();
  for (const auto& entry : *heartbeats) {
    if (!entry.is_object()) return std::nullopt;
    const auto agent = entry.find("agent");
    const auto dates = entry.find("dates");
    if (agent == entry.end() || !agent->is_string() || dates == entry.end() || !dates->is_array()) return std::nullopt;
    UserAgentPayload decoded{agent->get<std::string>(), {}};
    for (const auto& day : *dates) {
      if (!day.is_string()) return std::nullopt;
      auto date = parseHeartbeatDay(day.get<std::string>());
      if (!date) return std::nullopt;
      decoded.dates.push_back(*date);
    }
    payload.userAgentPayloads.push_back(std::move(decoded));
  }
  return payload;
}

std::string HeartbeatsPayload::headerValue() const {
  std::optional<nlohmann::json> json = toJson();
  // The empty payload has no dates, so its toJson never fails and this recursion stops after one
  // step.
  if (!json) return empty().headerValue();
  std::string text;
  try {
    text = json->dump();
  } catch (const nlohmann::json::exception&) {
    // Agent text that is not UTF-8 cannot be written as JSON.
    if (this != &empty()) return empty().headerValue();
    text = R"({"heartbeats":[],"version":2})";
  }
  const Bytes plain = bytesOf(text);
  const std::optional<Bytes> gzipped = VULGzip::dataByGzippingData(plain);
  // If gzip fails the plain JSON is sent, which fromHeaderValue also accepts.
  return platform::base64UrlEncode(gzipped ? *gzipped : plain);
}

std::optional<HeartbeatsPayload> HeartbeatsPayload::fromHeaderValue(const std::string& header) {
  const std::optional<Bytes> bytes = platform::base64UrlDecode(header);
  if (!bytes) return std::nullopt;
  // Plain JSON fails to inflate and is parsed as it is.
  std::optional<Bytes> inflated = VULGzip::dataByInflatingGzippedData(*bytes);
  const auto json = platform::parseJsonText(inflated ? *inflated : *bytes);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

}  // namespace kv::quenda
