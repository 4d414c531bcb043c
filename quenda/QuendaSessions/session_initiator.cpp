/*
 * Tracks when the application went to the background and starts a new session on return only if
 * the absence exceeded the settings' session timeout. The stored callback always runs outside the
 * lock, so it may call back into this object.
 */
#include "quenda/QuendaSessions/session_initiator.h"

namespace kv::quenda {

SessionInitiator::SessionInitiator(std::function<Date()> currentTime, std::shared_ptr<SettingsProtocol> settings)
    : currentTime_(std::move(currentTime)), settings_(std::move(settings)) {}

void SessionInitiator::start(std::function<void()> initiate) {
  {
    std::lock_guard lock(mutex_);
    // The callback is stored before it runs, so a foregrounding during the first call already sees
    // it.
    initiateSessionStart_ = initiate;
  }
  if (initiate) initiate();
}

void SessionInitiator::appBackgrounded() {
  const Date now = currentTime_();
  std::lock_guard lock(mutex_);
  backgroundTime_ = now;
}

void SessionInitiator::appForegrounded() {
  const Date now = currentTime_();
  std::function<void()> initiate;
  {
    std::lock_guard lock(mutex_);
    const double elapsed = now.since_reference - backgroundTime_.since_reference;
    // With a timeout of 1800, backgrounded at 100 and foregrounded at 2000, elapsed is 1900 and a
    // session starts; at exactly 1800 none does. Before any backgrounding, elapsed is hugely
    // negative, so nothing starts.
    if (!(settings_->sessionTimeout() < elapsed)) return;
    initiate = initiateSessionStart_;
  }
  if (initiate) initiate();
}

}  // namespace kv::quenda
