#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quenda/core/heartbeat.h"
#include "quenda/core/heartbeats_payload.h"
#include "quenda/core/ring_buffer.h"

namespace kv::quenda {

// The persisted unit: the heartbeats not yet flushed and, per period, the day last recorded.
struct HeartbeatsBundle {
  std::int64_t capacity = 0;
  std::map<TimePeriod, Date> lastAddedHeartbeatDates;
  RingBuffer<Heartbeat> buffer;

  // Every period mapped to the distant past.
  static std::map<TimePeriod, Date> initialPeriodDates();

  // `capacity` slots (none for a capacity below 1) and, unless given, the initial period dates.
  explicit HeartbeatsBundle(std::int64_t capacity,
                            std::optional<std::map<TimePeriod, Date>> dates = std::nullopt);

  bool operator==(const HeartbeatsBundle&) const = default;

  // Records a heartbeat. Overwriting the oldest slot resets the periods that pointed at its day;
  // a buffer whose tail is no slot is started afresh with a diagnostic heartbeat in it.
  void add(Heartbeat heartbeat);
  // Takes the heartbeat of `date` out, keeping the others in ring order; nothing when none.
  std::optional<Heartbeat> takeHeartbeat(Date date);
  // Agents with their dates in slot order, sorted by agent; version 2.
  HeartbeatsPayload makePayload() const;

  nlohmann::json toJson() const;
  // Nothing for a missing key, a wrong type or an unknown period.
  static std::optional<HeartbeatsBundle> fromJson(const nlohmann::json& json);
};

// A single heartbeat's payload: its agent with its one date.
HeartbeatsPayload makePayload(const Heartbeat& heartbeat);

}  // namespace kv::quenda
