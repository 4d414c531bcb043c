#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/date.h"

namespace kv::quenda {

enum class QNDInstallationsBackoffEventType : long {
  success = 0,
  recoverableFailure = 1,
  unrecoverableFailure = 2,
};

// The last event and how long it blocks further requests.
struct QNDInstallationsBackoffEventData {
  QNDInstallationsBackoffEventType eventType = QNDInstallationsBackoffEventType::success;
  Date lastEventDate;
  long eventCount = 1;
  double backoffTimeInterval = 0;
};

// Seconds an event of `type` blocks requests as the `count`-th of its kind in a row, with
// `random_fraction` (0..0.999) spreading recoverable failures.
double QNDInstallationsBackoffInterval(QNDInstallationsBackoffEventType type, long count, double random_fraction);

class QNDInstallationsBackoffControllerProtocol {
 public:
  virtual ~QNDInstallationsBackoffControllerProtocol() = default;
  virtual bool isNextRequestAllowed() = 0;
  virtual void registerEvent(QNDInstallationsBackoffEventType type) = 0;
};

// Throttles service requests after failures: recoverable ones for min(2^n + r, 1800) s,
// unrecoverable ones for a day; a success opens at once. Memory only. Thread-safe.
class QNDInstallationsBackoffController : public QNDInstallationsBackoffControllerProtocol {
 public:
  using DateProvider = std::function<Date()>;
  using RandomFraction = std::function<double()>;

  // The system clock and a random fraction from the system generator unless given.
  explicit QNDInstallationsBackoffController(DateProvider current_date_provider = nullptr,
                                             RandomFraction random_fraction = nullptr);

  bool isNextRequestAllowed() override;
  void registerEvent(QNDInstallationsBackoffEventType type) override;
  std::optional<QNDInstallationsBackoffEventData> lastEventData();

 private:
  std::mutex mutex_;
  DateProvider now_;
  RandomFraction random_fraction_;
  std::optional<QNDInstallationsBackoffEventData> last_event_;
};

// The system's current date.
Date QNDRealCurrentDate();

}  // namespace kv::quenda
