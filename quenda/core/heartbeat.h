#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/date.h"

namespace kv::quenda {

// The span a heartbeat counts for. Stored by its raw value; only `daily` (1) exists.
enum class TimePeriod : std::int64_t { daily = 1 };
inline constexpr TimePeriod kAllTimePeriods[] = {TimePeriod::daily};
inline constexpr double timePeriodSeconds(TimePeriod) { return 86400; }

// The earliest date the platform knows (January 1 of year 1), on the 2001 scale.
inline constexpr Date kDistantPast{-63114076800.0};

// The start of the GMT day that contains `date` (dates on the 2001 scale start days at
// multiples of 86,400 s). A non-finite date stays as it is.
Date startOfGMTDay(Date date);

// A date as a JSON number: an integer when it is a whole number of seconds, else a double.
nlohmann::json encodeHeartbeatDate(Date date);
// Nothing when `json` is not a finite number.
std::optional<Date> decodeHeartbeatDate(const nlohmann::json& json);

// One recorded day of activity under one user-agent string.
struct Heartbeat {
  std::string agent;
  Date date;  // start of the GMT day it was logged on
  std::int64_t version = 0;
  std::vector<TimePeriod> timePeriods;

  bool operator==(const Heartbeat&) const = default;

  nlohmann::json toJson() const;
  // Nothing for a missing key, a wrong type or an unknown period.
  static std::optional<Heartbeat> fromJson(const nlohmann::json& json);
};

}  // namespace kv::quenda
