#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenda/QuendaSessions/rollouts.h"

namespace kv::quenda {

// Keeps the current rollout assignments for crash reports: at most 128, each parameter value at
// most 256 characters, and hands them out as compact JSON whose texts are hex-encoded.
class CrashnestRemoteConfigManager {
 public:
  static constexpr std::size_t maxRolloutAssignments = 128;
  static constexpr std::size_t maxParameterValueLength = 256;

  CrashnestRemoteConfigManager(std::shared_ptr<QNDRemoteConfigInterop> remoteConfig,
                               std::shared_ptr<QCRPersistenceLog> persistenceDelegate);

  // Copies of the current assignments.
  std::vector<RolloutAssignment> rolloutAssignment() const;
  // Replaces the assignments with (a normalised copy of) `state` and persists them for the report.
  void updateRolloutsState(const RolloutsState& state, const std::string& reportID);
  // {"rollouts":[...]} with sorted keys; nothing when it cannot be made.
  std::optional<std::string> getRolloutAssignmentsEncodedJsonString() const;
  // The same in the encoder's field order (rollout_id, variant_id, template_version,
  // parameter_key, parameter_value), as persisted.
  std::optional<std::string> encodedForPersistence() const;

  // Where the over-long-value notices are printed (standard output unless replaced).
  static void setPrintSink(std::function<void(const std::string&)> sink);

 private:
  mutable std::mutex lock_;
  std::vector<RolloutAssignment> rolloutAssignment_;
  std::shared_ptr<QNDRemoteConfigInterop> remoteConfig_;
  std::shared_ptr<QCRPersistenceLog> persistenceDelegate_;
};

// The string's UTF-8 bytes as lower-case hexadecimal ("abc" gives "616263").
std::string stringToHexConverterFor(const std::string& text);

// The number of user-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t userPerceivedLength(const std::string& text);
// The longest prefix of at most `max_utf16` UTF-16 units that ends on a code-point boundary (a
// surrogate pair is never split), as UTF-8.
std::string prefixOnCodePointBoundary(const std::string& text, std::size_t max_utf16);

}  // namespace kv::quenda
