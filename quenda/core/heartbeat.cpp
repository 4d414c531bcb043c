/*
 * Converts heartbeats to and from JSON and truncates dates to the start of their GMT day. Dates
 * are seconds since the reference date. Whole seconds are written as integers, other values as
 * doubles, and decoding accepts any finite number. fromJson rejects the whole record if any key is
 * missing or any field has the wrong type.
 */
#include "quenda/core/heartbeat.h"

#include <cmath>
#include <cstdint>

namespace kv::quenda {

Date startOfGMTDay(Date date) {
  if (!date.isFinite()) return date;
  // Floor rather than truncation sends negative times to the earlier day: -1 s gives -86400.
  return Date{std::floor(date.since_reference / 86400.0) * 86400.0};
}

nlohmann::json encodeHeartbeatDate(Date date) {
  const double seconds = date.since_reference;
  // Below 9e15 every whole double converts exactly to int64. So 12.0 is written as 12, while 12.5
  // and non-finite values stay doubles.
  if (std::isfinite(seconds) && std::floor(seconds) == seconds && std::fabs(seconds) < 9.0e15) {
    return static_cast<std::int64_t>(seconds);
  }
  return seconds;
}

std::optional<Date> decodeHeartbeatDate(const nlohmann::json& json) {
  if (!json.is_number()) return std::nullopt;
  const double seconds = json.get<double>();
  if (!std::isfinite(seconds)) return std::nullopt;
  return Date{seconds};
}

nlohmann::json Heartbeat::toJson() const {
  nlohmann::json periods = nlohmann::json::array();
  for (TimePeriod period : timePeriods) periods.push_back(static_cast<std::int64_t>(period));
  return {{"agent", agent}, {"date", encodeHeartbeatDate(date)}, {"version", version}, {"timePeriods", periods}};
}

std::optional<Heartbeat> Heartbeat::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto agent = json.find("agent");
  const auto date = json.find("date");
  const auto version = json.find("version");
  const auto periods = json.find("timePeriods");
  if (agent == json.end() || date == json.end() || version == json.end() || periods == json.end()) return std::nullopt;
  if (!agent->is_string() || !periods->is_array()) return std::nullopt;
  if (!version->is_number_integer()) return std::nullopt;
  Heartbeat heartbeat;
  heartbeat.agent = agent->get<std::string>();
  const auto decoded_date = decodeHeartbeatDate(*date);
  if (!decoded_date) return std::nullopt;
  heartbeat.date = *decoded_date;
  // An unsigned value above INT64_MAX would not fit in int64, so the record is rejected rather
  // than wrapped.
  if (version->is_number_unsigned() && version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  heartbeat.version = version->get<std::int64_t>();
  for (const auto& period : *periods) {
    // Only the value 1 is accepted, and it is read as daily; any other period rejects the whole
    // heartbeat.
    if (!period.is_number_integer() || period.get<std::int64_t>() != 1) return std::nullopt;
    heartbeat.timePeriods.push_back(TimePeriod::daily);
  }
  return heartbeat;
}

}  // namespace kv::quenda
