/*
 * Schedules uploads and expiration checks. All member state (the hold flag, the timer flags, the
 * generation and the targets forced while held) is touched only on the coordination queue, by
 * closures the public methods post. The timer is a chain of delayed posts tagged with a
 * generation. Starting or stopping bumps the generation, so a firing from an earlier start finds
 * itself outdated and ends its chain. While uploads are held, timer starts and forced uploads are
 * remembered and replayed on release.
 */
#include "quenda/VelloranDataTransport/vdtcor_upload_coordinator.h"

#include <set>
#include <utility>

#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_assert.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_platform.h"
#include "quenda/VelloranDataTransport/vdtcor_reachability.h"

namespace kv::quenda {

std::shared_ptr<VDTCORUploadCoordinator> VDTCORUploadCoordinator::sharedInstance() {
  // The queue and the shared pointer's holder are never freed, so the coordinator lives for the
  // process; its timer starts on first use.
  static auto* coordinator = [] {
    // Lives for the process, like the coordinator.
    auto* queue = new platform::SerialQueue("com.velloran.VDTCORUploadCoordinator");
    auto made = std::make_shared<VDTCORUploadCoordinator>(VDTCORRegistrar::sharedInstance(), *queue,
                                                          VDTCORApplication::sharedApplication());
    made->startTimer();
    return new std::shared_ptr<VDTCORUploadCoordinator>(std::move(made));
  }();
  return *coordinator;
}

std::shared_ptr<VDTCORForcedUploadRequester> VDTCORUploadCoordinator::sharedInstanceAsRequester() {
  return sharedInstance();
}

VDTCORUploadCoordinator::VDTCORUploadCoordinator(VDTCORRegistrar& registrar, platform::Executor& queue,
                                                 VDTCORApplication& application,
                                                 std::function<std::uint32_t()> reachability_flags)
    : registrar_(registrar),
      coordinationQueue_(queue),
      application_(application),
      reachability_flags_(reachability_flags ? std::move(reachability_flags)
                                             : std::function<std::uint32_t()>([] {
                                                 return VDTCORReachability::currentFlags();
                                               })) {}

void VDTCORUploadCoordinator::forceUploadForTarget(long target) {
  // shared_from_this keeps the coordinator alive until the closure runs, so it must already be
  // owned by a shared_ptr.
  coordinationQueue_.post([self = shared_from_this(), target] {
    if (self->held_) {
      // A set, so several forces of one target while held replay as one.
      self->forced_while_held_.insert(target);
      return;
    }
    VDTCORLogDebug("Forcing an upload of target {}", target);
    // The high-priority bit is added to the current conditions, but without a network
    // uploadTargets still drops the request.
    self->uploadTargets({target}, self->uploadConditions() | VDTCORUploadConditionHighPriority);
  });
}

void VDTCORUploadCoordinator::holdUploads() {
  coordinationQueue_.post([self = shared_from_this()] {
    if (self->held_) return;
    self->held_ = true;
    VDTCORLogDebug("Uploads held");
    // A running timer is stopped by bumping the generation and marked as wanted for the release; a
    // stopped timer stays stopped.
    if (!self->timer_running_) return;
    self->timer_running_ = false;
    ++self->timer_generation_;
    self->timer_wanted_ = true;
  });
}

void VDTCORUploadCoordinator::releaseUploads() {
  coordinationQueue_.post([self = shared_from_this()] {
    if (!self->held_) return;
    self->held_ = false;
    VDTCORLogDebug("Uploads released");
    if (std::exchange(self->timer_wanted_, false)) self->startTimer();
    // Each remembered target is posted again, so its upload runs after this closure.
    for (const long target : std::exchange(self->forced_while_held_, {})) self->forceUploadForTarget(target);
  });
}

void VDTCORUploadCoordinator::startTimer() {
  coordinationQueue_.post([self = shared_from_this()] {
    // While held, the start waits for releaseUploads.
    if (self->held_) {
      self->timer_wanted_ = true;
      return;
    }
    if (self->timer_running_) return;
    self->timer_running_ = true;
    // E.g. a start gives generation 1. A hold makes it 2, so the pending firing for 1 ends. The
    // release then starts again with 3.
    const std::uint64_t generation = ++self->timer_generation_;
    VDTCORLogDebug("Upload timer started");
    self->scheduleFiring(generation, kTimerFirstFireSeconds);
  });
}

void VDTCORUploadCoordinator::stopTimer() {
  coordinationQueue_.post([self = shared_from_this()] {
    self->timer_wanted_ = false;
    self->timer_running_ = false;
    ++self->timer_generation_;  // a firing already scheduled finds itself outdated
  });
}

void VDTCORUploadCoordinator::scheduleFiring(std::uint64_t generation, double delay) {
  std::weak_ptr<VDTCORUploadCoordinator> weak = weak_from_this();
  // A weak pointer, so a pending firing does not keep the coordinator alive.
  coordinationQueue_.post_after(delay, [weak, generation] {
    if (auto self = weak.lock()) self->timerFired(generation);
  });
}

void VDTCORUploadCoordinator::timerFired(std::uint64_t generation) {
  if (!timer_running_ || generation != timer_generation_) return;
  // Rescheduled before the background check, so the timer keeps ticking in the background but does
  // nothing there.
  scheduleFiring(generation, kTimerIntervalSeconds);
  if (application_.isRunningInBackground()) return;
  signalToStoragesToCheckExpirations();
  const long conditions = uploadConditions();
  VDTCORLogDebug("Upload timer fired");
  std::vector<long> targets;
  // Every target that has an uploader is asked, all under the same conditions.
  for (const auto& [target, uploader] : registrar_.targetToUploader()) targets.push_back(target);
  uploadTargets(std::move(targets), conditions);
}

void VDTCORUploadCoordinator::uploadTargets(std::vector<long> targets, long conditions) {
  coordinationQueue_.post([self = shared_from_this(), targets = std::move(targets), conditions] {
    // Nothing is uploaded without a network, forced or not.
    if (conditions & VDTCORUploadConditionNoNetwork) return;
    // A fresh copy of the table, taken when the closure runs; targets with no uploader or a null
    // one are skipped.
    const auto uploaders = self->registrar_.targetToUploader();
    for (const long target : targets) {
      const auto found = uploaders.find(target);
      if (found != uploaders.end() && found->second) found->second->uploadTarget(target, conditions);
    }
  });
}

void VDTCORUploadCoordinator::signalToStoragesToCheckExpirations() {
  // One storage may serve several targets, so each storage is told once, going by its address.
  std::set<VDTCORStorageProtocol*> signalled;
  for (const auto& [target, storage] : registrar_.targetToStorage()) {
    if (storage && signalled.insert(storage.get()).second) storage->checkForExpirations();
  }
}

std::shared_ptr<VDTCORStorageProtocol> VDTCORUploadCoordinator::storageForTarget(long target) {
  std::shared_ptr<VDTCORStorageProtocol> storage = registrar_.storageForTarget(target);
  // The assertion reports a missing storage, and the null is still returned.
  VDTCORAssert(storage != nullptr, "A storage must be registered for target {}", target);
  return storage;
}

long VDTCORUploadCoordinator::uploadConditions() {
  const std::uint32_t flags = reachability_flags_();
  // Unreachable means no network; otherwise a mobile (WWAN) route counts as mobile data and any
  // other route as Wi-Fi.
  if (!VDTCORReachabilityFlagsReachable(flags)) return VDTCORUploadConditionNoNetwork;
  return VDTCORReachabilityFlagsContainWWAN(flags) ? VDTCORUploadConditionMobileData : VDTCORUploadConditionWifiData;
}

void VDTCORUploadCoordinator::appWillForeground() {
  startTimer();
  // Runs at once on the caller's thread, while the timer start is queued.
  signalToStoragesToCheckExpirations();
}

void VDTCORUploadCoordinator::appWillBackground() { stopTimer(); }

void VDTCORUploadCoordinator::appWillTerminate() { stopTimer(); }

}  // namespace kv::quenda
