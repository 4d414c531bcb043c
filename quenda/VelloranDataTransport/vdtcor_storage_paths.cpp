/*
 * Builds and parses the names of event files and batch directories. Writers format names through
 * VDTCOREventFileName and the path helpers, turning expirations into whole seconds with
 * VDTCORWholeUnixSeconds. Readers split a listed name on every dash and parse each field strictly,
 * so a round trip gives back the written fields with the expiration cut to a whole second. The
 * mapping ID is the only field that may hold dashes, so the event parser joins every piece after
 * the third back together.
 */
#include "quenda/VelloranDataTransport/vdtcor_storage_paths.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/encoding.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {
namespace {

// Keeps empty pieces: "a--b" gives "a", "", "b", and a trailing dash gives a final empty piece, so
// an empty field still reaches the callers' checks.
std::vector<std::string> splitOnDash(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    if (dash == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
}

// Accepts only a full, non-empty decimal number: from_chars reports trailing text or overflow as
// failure, so "12x" and "" give nothing; a leading "+" or space is refused too.
template <typename Integer>
std::optional<Integer> parseInteger(const std::string& text) {
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Like parseInteger but for seconds, which may carry a fraction ("60.5"); infinities and NaN are
// refused.
std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The bytes the mapping-ID encoding keeps literal; the encoder escapes every other byte.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Non-positive and non-finite seconds give 0. At or above 2^64 (the double this literal rounds to)
// the cast would be undefined, so the largest value is returned. Otherwise the value is truncated,
// e.g. 59.9 s gives 59.
std::uint64_t VDTCORWholeUnixSeconds(Date date) {
  const double seconds = date.unixSeconds();
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  if (seconds >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

std::string VDTCORPercentEncodeMappingID(const std::string& mapping_id) {
  return platform::percentEncode(mapping_id, isUnreserved);
}

std::optional<std::string> VDTCORPercentDecode(const std::string& text) { return platform::percentDecode(text); }

std::string VDTCOREventFileName(const std::string& event_id, long qos_tier, Date expiration,
                                const std::string& mapping_id) {
  // E.g. event "E1", tier 3, expiration 60.4 s and mapping "a/b" give "E1-3-60-a%2Fb".
  return fmt::format("{}-{}-{}-{}", event_id, qos_tier, VDTCORWholeUnixSeconds(expiration),
                     VDTCORPercentEncodeMappingID(mapping_id));
}

std::filesystem::path VDTCORPathForTarget(const std::filesystem::path& event_directory, long target,
                                          const std::string& event_id, long qos_tier, Date expiration,
                                          const std::string& mapping_id) {
  // Events are grouped in one subdirectory per target, named by its decimal number.
  return event_directory / std::to_string(target) / VDTCOREventFileName(event_id, qos_tier, expiration, mapping_id);
}

std::filesystem::path VDTCORBatchPathForTarget(const std::filesystem::path& batch_directory, long target,
                                               std::int32_t batch_id, Date expiration) {
  // Batches sit directly in the batch directory, so the target leads the name instead; target
  // 1002, batch 7 and 60 s give "1002-7-60".
  return batch_directory / fmt::format("{}-{}-{}", target, batch_id, VDTCORWholeUnixSeconds(expiration));
}

std::optional<VDTCOREventComponents> VDTCOREventComponentsFromFilename(const std::string& file_name) {
  const std::vector<std::string> parts = splitOnDash(file_name);
  // Fewer than four pieces cannot hold all fields; more than four means the mapping ID had dashes.
  if (parts.size() < 4) {
    VDTCORLogDebug("The event filename could not be split: {}", file_name);
    return std::nullopt;
  }
  std::string mapping_id = parts[3];
  // "E1-3-60-a-b" splits into five pieces, and the mapping ID becomes "a-b".
  for (std::size_t i = 4; i < parts.size(); ++i) mapping_id += "-" + parts[i];
  const std::optional<long> tier = parseInteger<long>(parts[1]);
  const std::optional<std::int64_t> expiration = parseInteger<std::int64_t>(parts[2]);
  // A negative tier or expiration never gets here, because its minus sign is split off and leaves
  // an empty piece that fails to parse.
  if (parts[0].empty() || !tier || !expiration || mapping_id.empty()) {
    VDTCORLogDebug("There was an error parsing the event filename components: {}", file_name);
    return std::nullopt;
  }
  VDTCOREventComponents components;
  components.eventID = parts[0];
  components.qosTier = *tier;
  components.expiration = Date::fromUnix(static_cast<double>(*expiration));
  components.mappingID = std::move(mapping_id);
  return components;
}

std::optional<VDTCORBatchComponents> VDTCORBatchComponentsFromFilename(const std::string& file_name) {
  const std::vector<std::string> parts = splitOnDash(file_name);
  // Exactly three pieces: batch names have no free-text field, so any extra dash makes the name
  // invalid.
  if (parts.size() != 3) {
    VDTCORLogDebug("The batch filename could not be split: {}", file_name);
    return std::nullopt;
  }
  const std::optional<long> target = parseInteger<long>(parts[0]);
  const std::optional<std::int32_t> batch_id = parseInteger<std::int32_t>(parts[1]);
  // Parsed as a double, so a fractional expiration is read too; event names accept whole seconds
  // only.
  const std::optional<double> expiration = parseSeconds(parts[2]);
  if (!target || !batch_id || !expiration) {
    VDTCORLogDebug("There was an error parsing the batch filename components: {}", file_name);
    return std::nullopt;
  }
  return VDTCORBatchComponents{*target, *batch_id, Date::fromUnix(*expiration)};
}

}  // namespace kv::quenda
