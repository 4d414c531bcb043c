#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <functional>

namespace kv::signalling::testing_support {

// Runs the event loop until `done` holds. The limit only keeps a broken test from hanging
// forever; passing tests never come near it.
inline bool spinUntil(const std::function<bool()>& done, int limit_ms = 20'000) {
  QDeadlineTimer deadline(limit_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Runs the loop for whatever is already due (a few rounds, no waiting).
inline void spinBriefly(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kv::signalling::testing_support
