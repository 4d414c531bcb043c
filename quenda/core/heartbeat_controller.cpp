/*
 * Records at most one heartbeat per GMT day in a per-ID store and drains the store into payloads.
 * log reads the clock on the caller's thread, then queues a transform that adds a heartbeat for
 * each period whose last recorded day is a full period back. The flush methods swap the stored
 * bundle for a fresh one that keeps the period dates, and build the payload from the old bundle.
 * flushHeartbeatFromToday pulls out today's heartbeat alone. All state lives in the storage; the
 * controller only supplies transforms.
 */
#include "quenda/core/heartbeat_controller.h"

#include <chrono>
#include <vector>

#include "quenda/core/heartbeats_bundle.h"

namespace kv::quenda {
namespace {

Date systemNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnix(std::chrono::duration<double>(since_epoch).count());
}

// A fresh bundle carrying the stored period dates over; nothing stored stays nothing.
std::optional<HeartbeatsBundle> resetTransform(std::optional<HeartbeatsBundle> stored) {
  if (!stored) return std::nullopt;
  // Keeping the dates means a day already flushed still counts as recorded, so a second log that
  // day adds nothing.
  return HeartbeatsBundle(HeartbeatController::kHeartbeatsStorageCapacity, stored->lastAddedHeartbeatDates);
}

}  // namespace

HeartbeatController::HeartbeatController(const std::string& id)
    : HeartbeatController(HeartbeatStorage::instance(id), systemNow) {}

HeartbeatController::HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage, DateProvider date_provider)
    : storage_(std::move(storage)), date_provider_(std::move(date_provider)) {}

void HeartbeatController::log(const std::string& agent) {
  const Date date = startOfGMTDay(date_provider_());
  if (!date.isFinite()) return;
  storage_->updateAsync([agent, date](std::optional<HeartbeatsBundle> stored) -> std::optional<HeartbeatsBundle> {
    HeartbeatsBundle bundle = stored ? std::move(*stored) : HeartbeatsBundle(kHeartbeatsStorageCapacity);
    std::vector<TimePeriod> due;
    for (const auto& [period, last] : bundle.lastAddedHeartbeatDates) {
      // With the last daily date at day start D, a log at D gives 0 s and is not due; a log at D +
      // 86,400 is due. kDistantPast makes any first log due.
      if (date.since_reference - last.since_reference >= timePeriodSeconds(period)) due.push_back(period);
    }
    if (!due.empty()) bundle.add(Heartbeat{agent, date, 0, due});
    return bundle;
  });
}

HeartbeatsPayload HeartbeatController::flush() {
  auto replaced = storage_->replace(resetTransform);
  if (!replaced.ok() || !replaced.value()) return HeartbeatsPayload::empty();
  return replaced.value()->makePayload();
}

void HeartbeatController::flushAsync(std::function<void(HeartbeatsPayload)> completion) {
  storage_->replaceAsync(resetTransform, [completion = std::move(completion)](auto replaced) {
    if (!completion) return;
    if (!replaced.ok() || !replaced.value()) {
      completion(HeartbeatsPayload::empty());
    } else {
      completion(replaced.value()->makePayload());
    }
  });
}

HeartbeatsPayload HeartbeatController::flushHeartbeatFromToday() {
  const Date today = startOfGMTDay(date_provider_());
  std::optional<Heartbeat> taken;
  const bool ran = storage_->updateSync([&](std::optional<HeartbeatsBundle> stored) -> std::optional<HeartbeatsBundle> {
    if (!stored) return std::nullopt;
    taken = stored->takeHeartbeat(today);
    return stored;
  });
  if (!ran || !taken) return HeartbeatsPayload::empty();
  return makePayload(*taken);
}

}  // namespace kv::quenda
