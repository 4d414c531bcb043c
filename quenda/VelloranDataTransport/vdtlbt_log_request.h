#pragma once

// The batched log request (protocol buffers over nanopb) and the back end's answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "quenda/VelloranDataTransport/vdtcor_clock.h"
#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

// What the request says about this computer and application.
struct VDTLBTMacClientInfo {
  std::string osMajorVersion;  // "major.minor"
  std::string osFullVersion;   // "major.minor.patch"
  std::optional<std::string> applicationBuild;
  std::optional<std::string> applicationBundleID;

  // From the operating system's version and the main bundle.
  static VDTLBTMacClientInfo current();
};

// The encoded BatchedLogRequest: one LogRequest per mapping ID (in map order) with the events
// of that mapping ID, stamped with `now`. Nothing when it cannot be encoded.
std::optional<Bytes> VDTLBTEncodeBatchedLogRequest(const std::map<std::string, VDTCOREventSet>& eventsByMappingID,
                                                   const VDTCORClock& now, const VDTLBTMacClientInfo& client);

// The 16-byte network image kept in an event's custom bytes (little-endian: has-type flag
// word, type, has-subtype flag word, subtype) for what the platform reports now.
Bytes VDTLBTConstructNetworkConnectionInfoData();
// The proto subtype of a platform subtype (fixed table; anything else is 0).
int VDTLBTNetworkConnectionInfoNetworkMobileSubtype(int platform_subtype);

// What the back end answered (only the wait is used).
struct VDTLBTLogResponse {
  std::optional<std::int64_t> nextRequestWaitMillis;
};

// Nothing, with an error of domain "NSURLErrorDomain" and code -1, when the bytes are not a
// LogResponse.
std::optional<VDTLBTLogResponse> VDTLBTDecodeLogResponse(const Bytes& bytes, QNDError* error);

}  // namespace kv::quenda
