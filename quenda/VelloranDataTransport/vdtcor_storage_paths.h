#pragma once

// The names of the event store's files and directories, and their parsing. An event file is
// "<event ID>-<QoS tier>-<expiration>-<mapping ID>" (the mapping ID percent-encoded so that only
// letters, digits and "-" remain); a batch directory is "<target>-<batch ID>-<expiration>";
// expirations are whole seconds since 1970.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/date.h"

namespace kv::quenda {

struct VDTCOREventComponents {
  std::string eventID;
  long qosTier = 0;
  Date expiration;
  std::string mappingID;  // still percent-encoded
};

struct VDTCORBatchComponents {
  long target = 0;
  std::int32_t batchID = 0;
  Date expiration;
};

// Whole seconds since 1970 of `date`, truncated; 0 for dates before 1970 or not finite, and the
// largest value for dates beyond it.
std::uint64_t VDTCORWholeUnixSeconds(Date date);

// Percent-encoding that leaves ASCII letters, digits and "-" alone ("%2F" for "/").
std::string VDTCORPercentEncodeMappingID(const std::string& mapping_id);
// Nothing when an escape is malformed.
std::optional<std::string> VDTCORPercentDecode(const std::string& text);

std::string VDTCOREventFileName(const std::string& event_id, long qos_tier, Date expiration,
                                const std::string& mapping_id);
std::filesystem::path VDTCORPathForTarget(const std::filesystem::path& event_directory, long target,
                                          const std::string& event_id, long qos_tier, Date expiration,
                                          const std::string& mapping_id);
std::filesystem::path VDTCORBatchPathForTarget(const std::filesystem::path& batch_directory, long target,
                                               std::int32_t batch_id, Date expiration);

// Nothing (after a debug log) for names that do not follow the patterns above.
std::optional<VDTCOREventComponents> VDTCOREventComponentsFromFilename(const std::string& file_name);
std::optional<VDTCORBatchComponents> VDTCORBatchComponentsFromFilename(const std::string& file_name);

}  // namespace kv::quenda
