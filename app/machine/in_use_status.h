#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/remaining_time.h"
#include "platform/date.h"
#include "platform/published.h"

namespace kv::machine {

class InUseStatus;

// One observable field of InUseStatus: reads like the value, and assigning a different value
// tells the status's observers. Assigning an equal value is quiet, so a writer that refreshes
// every field once a second redraws nothing when nothing changed.
template <typename T>
class InUseField {
 public:
  InUseField(InUseStatus& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
  InUseField(const InUseField&) = delete;

  InUseField& operator=(T value);
  InUseField& operator=(const InUseField&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }
  const T* operator->() const { return &value_; }
  const T& operator*() const { return value_; }

 private:
  InUseStatus& owner_;
  T value_;
};

// What the in-use overlay shows about the session, shared by all of its covering windows:
// written by the host session (once a second, and by the overlay and the input blocker),
// read by the views. Main thread only.
class InUseStatus {
 public:
  InUseStatus() = default;
  InUseStatus(const InUseStatus&) = delete;
  InUseStatus& operator=(const InUseStatus&) = delete;

  InUseField<std::string> viewer{*this, ""};    // the viewer's display name as last written
  InUseField<std::string> route{*this, ""};     // the route text, as the session words it
  InUseField<double> mbps{*this, 0};            // network throughput, megabits per second
  InUseField<double> fps{*this, 0};             // captured frames per second
  InUseField<int> width{*this, 0};              // encoded width in pixels
  InUseField<int> height{*this, 0};             // encoded height in pixels
  InUseField<std::optional<int>> round_trip_ms{*this, std::nullopt};  // nothing when unknown
  InUseField<std::string> settings{*this, ""};  // one line on the stream settings
  InUseField<std::optional<Date>> held_until{*this, std::nullopt};      // end of the away hold
  InUseField<std::optional<Date>> escape_down_at{*this, std::nullopt};  // Escape down, hold running
  // Whether local input is really blocked now (LocalInputBlocker::isBlocking()). The views
  // tell the person at the machine that keyboard and mouse are off, and how to take them back,
  // only while this is true: a blocker that failed to start must not be reported as blocking.
  InUseField<bool> input_blocked{*this, false};

  // The figures line: route, throughput, frame rate, size and round trip, those that are
  // known, joined by "  ·  "; empty when none is.
  std::string statsLine() const;

  // Calls `on_change` after every change of any field.
  [[nodiscard]] platform::Subscription subscribe(std::function<void()> on_change);

 private:
  template <typename T>
  friend class InUseField;
  void changed();

  struct Observers {
    std::map<int, std::shared_ptr<std::function<void()>>> entries;
    int next = 0;
  };
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

template <typename T>
InUseField<T>& InUseField<T>::operator=(T value) {
  if (value_ == value) return *this;
  value_ = std::move(value);
  owner_.changed();
  return *this;
}

// The time left until a hold ends, as the overlay and the menu-bar panel show it.
using core::remainingTimeText;

// How far an Escape hold has come, from 0 (none running) to 1 (held for the full hold time).
double escapeHoldProgress(std::optional<Date> down_at, Date now);

}  // namespace kv::machine
