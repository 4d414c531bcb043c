#pragma once

#include <optional>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_clock.h"

namespace kv::quenda {

// What an upload needs to know beyond its batch: when the back end allows the next request of a
// target, and the target's API key.
class VDTLBTUploadMetadataProvider {
 public:
  virtual ~VDTLBTUploadMetadataProvider() = default;
  virtual std::optional<VDTCORClock> nextUploadTimeForTarget(long target) = 0;
  virtual void setNextUploadTime(std::optional<VDTCORClock> time, long target) = 0;
  virtual std::optional<std::string> APIKeyForTarget(long target) = 0;
};

}  // namespace kv::quenda
