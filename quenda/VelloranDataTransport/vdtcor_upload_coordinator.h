#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_conditions.h"
#include "platform/executor.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

class VDTCORApplication;

// Decides when uploads are attempted: a repeating timer (first after 0.5 s, then every 30 s)
// over every target that has an uploader, and forced uploads of one target. Each firing of the
// timer also has the storages drop expired events (this platform never reports coming back to
// the foreground, the other moment that check runs). Nothing is attempted without a network.
//
// A client that decides whether stored events may leave at all (the crash reporter, by its
// collection switch) holds the uploads until its decision is applied: while they are held the
// timer is not armed and forced uploads wait, so no event stored by an earlier run can go out
// before it could be deleted.
class VDTCORUploadCoordinator : public VDTCORForcedUploadRequester,
                                public std::enable_shared_from_this<VDTCORUploadCoordinator> {
 public:
  static constexpr double kTimerFirstFireSeconds = 0.5;
  static constexpr double kTimerIntervalSeconds = 30;
  static constexpr double kTimerLeewaySeconds = 5;

  // The shared coordinator, its timer started.
  static std::shared_ptr<VDTCORUploadCoordinator> sharedInstance();
  // The same, for the store that tells it of forced uploads.
  static std::shared_ptr<VDTCORForcedUploadRequester> sharedInstanceAsRequester();

  // `queue` is the coordination queue (a serial executor that must outlive the coordinator);
  // `conditions` answers the current upload conditions (by default from the shared reachability).
  VDTCORUploadCoordinator(VDTCORRegistrar& registrar, platform::Executor& queue, VDTCORApplication& application,
                          std::function<std::uint32_t()> reachability_flags = nullptr);

  // While held, a forced upload waits for the release.
  void forceUploadForTarget(long target) override;
  // Until releaseUploads: no timer firing, no forced upload reaches an uploader.
  void holdUploads();
  // Arms the timer (its first firing kTimerFirstFireSeconds later) when it was started, and
  // makes the forced uploads that waited.
  void releaseUploads();
  // A second start while the timer runs keeps the one timer.
  void startTimer();
  void stopTimer();
  void uploadTargets(std::vector<long> targets, long conditions);
  void signalToStoragesToCheckExpirations();
  std::shared_ptr<VDTCORStorageProtocol> storageForTarget(long target);
  long uploadConditions();

  void appWillForeground();
  void appWillBackground();
  void appWillTerminate();

 private:
  void scheduleFiring(std::uint64_t generation, double delay);
  void timerFired(std::uint64_t generation);

  VDTCORRegistrar& registrar_;
  platform::Executor& coordinationQueue_;
  VDTCORApplication& application_;
  std::function<std::uint32_t()> reachability_flags_;
  // Touched on the coordination queue only.
  bool timer_running_ = false;
  std::uint64_t timer_generation_ = 0;
  bool held_ = false;
  bool timer_wanted_ = false;  // started while held
  std::set<long> forced_while_held_;
};

}  // namespace kv::quenda
