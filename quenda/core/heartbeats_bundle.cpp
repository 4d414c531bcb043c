/*
 * Keeps a bundle's ring buffer of unflushed heartbeats in step with its per-period last dates, and
 * converts the bundle to and from JSON. add advances the dates of the periods a heartbeat counts
 * for and clears any date whose heartbeat gets overwritten. takeHeartbeat removes one day's
 * heartbeat and restores the rest, and makePayload groups the buffer by agent. fromJson checks
 * every field before building, and toJson writes the same layout back.
 */
#include "quenda/core/heartbeats_bundle.h"

#include <algorithm>
#include <variant>
#include <vector>

namespace kv::quenda {
namespace {

// Slots a stored bundle may ask for; more only comes from a corrupt file.
constexpr std::int64_t kMaxSlots = 1 << 16;

std::size_t slotsFor(std::int64_t capacity) {
  // Capacity 30 gives 30 slots; a negative capacity gives none, and anything above 65,536 is cut
  // to 65,536.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(capacity, 0, kMaxSlots));
}

}  // namespace

std::map<TimePeriod, Date> HeartbeatsBundle::initialPeriodDates() {
  std::map<TimePeriod, Date> dates;
  for (TimePeriod period : kAllTimePeriods) dates[period] = kDistantPast;
  return dates;
}

HeartbeatsBundle::HeartbeatsBundle(std::int64_t bundle_capacity, std::optional<std::map<TimePeriod, Date>> dates)
    : capacity(bundle_capacity),
      lastAddedHeartbeatDates(dates ? std::move(*dates) : initialPeriodDates()),
      buffer(slotsFor(bundle_capacity)) {}

void HeartbeatsBundle::add(Heartbeat heartbeat) {
  // A bundle without slots ignores heartbeats and leaves the dates as they are.
  if (capacity <= 0) return;
  auto outcome = buffer.push(heartbeat);
  // A push that fits returns the heartbeat it overwrote, or nothing for a free slot; any other
  // outcome is an out-of-bounds tail.
  if (auto* overwritten = std::get_if<std::optional<Heartbeat>>(&outcome)) {
    if (*overwritten) {
      for (auto& [period, date] : lastAddedHeartbeatDates) {
        // A period still pointing at the lost day goes back to kDistantPast, so no date refers to
        // a heartbeat the buffer no longer holds.
        if (date == (*overwritten)->date) date = kDistantPast;
      }
    }
    // Runs after the reset, so a new heartbeat for the same day sets its periods' dates again.
    for (TimePeriod period : heartbeat.timePeriods) lastAddedHeartbeatDates[period] = heartbeat.date;
    return;
  }
  const auto failure = std::get<RingBuffer<Heartbeat>::OutOfBoundsPush>(outcome);
  *this = HeartbeatsBundle(capacity);
  std::string text = "Out-of-bounds push at index " + std::to_string(failure.pushIndex) + " to ring buffer with" +
                     " end index of " + std::to_string(failure.endIndex) + ".";
  // For example, pushIndex 5 and endIndex 3 give
  // "Out-of-bounds-push-at-index-5-to-ring-buffer-with-end-index-3."
  std::replace(text.begin(), text.end(), ' ', '-');
  Heartbeat diagnostic{heartbeat.agent + " error/" + text, heartbeat.date, 0, heartbeat.timePeriods};
  auto retried = buffer.push(diagnostic);
  // Dates advance only if the retry into the fresh buffer fits.
  if (std::holds_alternative<std::optional<Heartbeat>>(retried)) {
    for (TimePeriod period : diagnostic.timePeriods) lastAddedHeartbeatDates[period] = diagnostic.date;
  }
}

std::optional<Heartbeat> HeartbeatsBundle::takeHeartbeat(Date date) {
  std::vector<Heartbeat> popped;
  std::optional<Heartbeat> found;
  while (auto heartbeat = buffer.pop()) {
    if (heartbeat->date == date) {
      found = std::move(heartbeat);
      break;
    }
    popped.push_back(std::move(*heartbeat));
  }
  // Pushing back in reverse of popping order undoes the pops, so the remaining heartbeats keep
  // their order.
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) (void)buffer.push(std::move(*it));
  return found;
}

HeartbeatsPayload HeartbeatsBundle::makePayload() const {
  std::vector<HeartbeatsPayload::UserAgentPayload> grouped;
  for (const Heartbeat& heartbeat : buffer.elements()) {
    // Linear search per heartbeat; each agent gets one entry, with its dates in buffer order.
    auto entry = std::find_if(grouped.begin(), grouped.end(), [&](const auto& e) { return e.agent == heartbeat.agent; });
    if (entry == grouped.end()) {
      grouped.push_back({heartbeat.agent, {heartbeat.date}});
    } else {
      entry->dates.push_back(heartbeat.date);
    }
  }
  // Agents are unique after grouping, so the unstable sort has no ties to reorder.
  std::sort(grouped.begin(), grouped.end(), [](const auto& a, const auto& b) { return a.agent < b.agent; });
  HeartbeatsPayload payload;
  payload.userAgentPayloads = std::move(grouped);
  return payload;
}

HeartbeatsPayload makePayload(const Heartbeat& heartbeat) {
  HeartbeatsPayload payload;
  payload.userAgentPayloads.push_back({heartbeat.agent, {heartbeat.date}});
  return payload;
}

nlohmann::json HeartbeatsBundle::toJson() const {
  nlohmann::json dates = nlohmann::json::array();
  for (const auto& [period, date] : lastAddedHeartbeatDates) {
    // Periods and dates alternate in one flat array, e.g. [1, -63114076800] for a daily date in
    // the distant past.
    dates.push_back(static_cast<std::int64_t>(period));
    dates.push_back(encodeHeartbeatDate(date));
  }
  nlohmann::json slots = nlohmann::json::array();
  // Empty slots are written as null so slot positions, and with them tailIndex, survive the round
  // trip.
  for (const auto& slot : buffer.circularQueue) slots.push_back(slot ? slot->toJson() : nlohmann::json(nullptr));
  return {{"capacity", capacity},
          {"lastAddedHeartbeatDates", dates},
          {"buffer", {{"circularQueue", slots}, {"tailIndex", buffer.tailIndex}}}};
}

std::optional<HeartbeatsBundle> HeartbeatsBundle::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto capacity = json.find("capacity");
  const auto dates = json.find("lastAddedHeartbeatDates");
  const auto buffer = json.find("buffer");
  if (capacity == json.end() || dates == json.end() || buffer == json.end()) return std::nullopt;
  // An unsigned value above INT64_MAX would wrap when read as int64, so it is rejected.
  if (!capacity->is_number_integer() || (capacity->is_number_unsigned() && capacity->get<std::uint64_t>() > INT64_MAX)) {
    return std::nullopt;
  }
  // An odd length would leave a period without its date.
  if (!dates->is_array() || dates->size() % 2 != 0 || !buffer->is_object()) return std::nullopt;
  const auto slots = buffer->find("circularQueue");
  const auto tail = buffer->find("tailIndex");
  if (slots == buffer->end() || !slots->is_array() || slots->size() > static_cast<std::size_t>(kMaxSlots)) {
    return std::nullopt;
  }
  if (tail == buffer->end() || !tail->is_number_integer() ||
      (tail->is_number_unsigned() && tail->get<std::uint64_t>() > INT64_MAX)) {
    return std::nullopt;
  }

  std::map<TimePeriod, Date> period_dates;
  for (std::size_t i = 0; i < dates->size(); i += 2) {
    const auto& raw = (*dates)[i];
    // Only raw value 1, the daily period, is known; a repeated period keeps its last date.
    if (!raw.is_number_integer() || raw.get<std::int64_t>() != 1 || raw.is_number_float()) return std::nullopt;
    const auto date = decodeHeartbeatDate((*dates)[i + 1]);
    if (!date) return std::nullopt;
    period_dates[TimePeriod::daily] = *date;
  }

  // Capacity 0 allocates no slots. Capacity and slots are then taken as stored, and a tail outside
  // the slots is kept for add() to detect.
  HeartbeatsBundle bundle(0, std::move(period_dates));
  bundle.capacity = capacity->get<std::int64_t>();
  bundle.buffer.circularQueue.clear();
  for (const auto& slot : *slots) {
    if (slot.is_null()) {
      bundle.buffer.circularQueue.emplace_back();
      continue;
    }
    auto heartbeat = Heartbeat::fromJson(slot);
    if (!heartbeat) return std::nullopt;
    bundle.buffer.circularQueue.emplace_back(std::move(*heartbeat));
  }
  bundle.buffer.tailIndex = tail->get<std::int64_t>();
  return bundle;
}

}  // namespace kv::quenda
