#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/date.h"
#include "quenda/core/heartbeat_storage.h"
#include "quenda/core/heartbeats_payload.h"

namespace kv::quenda {

// Keeps, per app ID, at most one heartbeat per GMT day (under the user-agent string active
// then) and hands them over as payloads for the "X-quenda-client" header. A flush empties the
// buffer but remembers the last day, so a day is never recorded twice.
class HeartbeatController {
 public:
  static constexpr std::int64_t kHeartbeatsStorageCapacity = 30;
  using DateProvider = std::function<Date()>;

  // The shared storage of `id` and the system clock.
  explicit HeartbeatController(const std::string& id);
  // `date_provider` gives the current time; the controller works with the start of its GMT day.
  HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage, DateProvider date_provider);

  // Records a heartbeat for today unless today (or a later day) is already recorded. Returns at
  // once; the date is taken now, on the caller's thread.
  void log(const std::string& agent);
  // Everything recorded since the last flush; empty when nothing was, or when the store could not
  // be written (the heartbeats then stay for a later flush). Waits for the storage queue: called
  // on that queue it does nothing and returns the empty payload.
  HeartbeatsPayload flush();
  // The same without waiting; `completion` runs on the storage queue.
  void flushAsync(std::function<void(HeartbeatsPayload)> completion);
  // Today's heartbeat alone, taken out of the store; empty when there is none.
  HeartbeatsPayload flushHeartbeatFromToday();

 private:
  std::shared_ptr<HeartbeatStorageProtocol> storage_;
  DateProvider date_provider_;
};

}  // namespace kv::quenda
