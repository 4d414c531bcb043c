#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::quenda {

// The namespace under which crash reporting subscribes to rollout states.
struct RemoteConfigConstants {
  static constexpr const char* QNDNamespaceVelloranMobilePlatform = "quenda";
};

// One rollout (staged feature release) the installation is in.
struct RolloutAssignment {
  std::string rolloutId;
  std::string variantId;
  std::int64_t templateVersion = 0;
  std::string parameterKey;
  std::string parameterValue;
};

// The assignments of one state; the same object given twice counts once.
class RolloutsState {
 public:
  explicit RolloutsState(const std::vector<std::shared_ptr<RolloutAssignment>>& assignmentList);
  const std::vector<std::shared_ptr<RolloutAssignment>>& assignments() const { return assignments_; }

 private:
  std::vector<std::shared_ptr<RolloutAssignment>> assignments_;
};

// Told of each new state by the remote-configuration side.
class QNDRolloutsStateSubscriber {
 public:
  virtual ~QNDRolloutsStateSubscriber() = default;
  virtual void rolloutsStateDidChange(const RolloutsState& state) = 0;
};

// The remote-configuration component (none in this program).
class QNDRemoteConfigInterop {
 public:
  static constexpr const char* kQNDProtocolName = "QNDRemoteConfigInterop";
  virtual ~QNDRemoteConfigInterop() = default;
  virtual void registerRolloutsStateSubscriber(std::shared_ptr<QNDRolloutsStateSubscriber> subscriber,
                                               const std::string& nameSpace) = 0;
};

// Crash reporting's store of encoded states.
class QCRPersistenceLog {
 public:
  virtual ~QCRPersistenceLog() = default;
  virtual void updateRolloutsStateToPersistence(const std::string& rollouts, const std::string& reportID) = 0;
  virtual void debugLog(const std::string& message) = 0;
};

}  // namespace kv::quenda
