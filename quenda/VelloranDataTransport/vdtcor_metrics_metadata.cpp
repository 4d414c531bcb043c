#include "quenda/VelloranDataTransport/vdtcor_metrics_metadata.h"

#include <cmath>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_archive.h"

namespace kv::quenda {
namespace {

constexpr const char* kStartDateKey = "collectionStartDate";
constexpr const char* kLogSourceMetricsKey = "logSourceMetrics";
constexpr const char* kCounterKey = "droppedEventCounterByLogSource";

}  // namespace

std::optional<Bytes> VDTCORMetricsMetadata::archive() const {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [source, reasons] : logSourceMetrics.droppedEventCounterByLogSource) {
    nlohmann::ordered_json by_reason = nlohmann::ordered_json::object();
    for (const auto& [reason, count] : reasons) by_reason[std::to_string(reason)] = count;
    counts[source] = std::move(by_reason);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kVDTCORArchiveClassKey] = kClassName;
  out[kStartDateKey] = std::isfinite(collectionStartDate.since_reference) ? collectionStartDate.since_reference : 0.0;
  out[kLogSourceMetricsKey] = {{kVDTCORArchiveClassKey, "VDTCORLogSourceMetrics"}, {kCounterKey, std::move(counts)}};
  return VDTCOREncodeArchive(out, {}, nullptr);
}

std::optional<VDTCORMetricsMetadata> VDTCORMetricsMetadata::unarchive(const Bytes& bytes) {
  std::optional<nlohmann::json> in = VDTCORDecodeArchive(kClassName, bytes, nullptr);
  if (!in) return std::nullopt;
  bool ok = true;
  std::optional<double> start = archive::number(*in, kStartDateKey, ok);
  const nlohmann::json* metrics = archive::object(*in, kLogSourceMetricsKey, ok);
  if (!ok || !start || !std::isfinite(*start) || !metrics) return std::nullopt;
  const nlohmann::json* counts = archive::object(*metrics, kCounterKey, ok);
  if (!ok || !counts) return std::nullopt;
  VDTCORMetricsMetadata metadata;
  metadata.collectionStartDate = Date{*start};
  for (const auto& [source, reasons] : counts->items()) {
    if (!reasons.is_object()) return std::nullopt;
    for (const auto& [reason_text, count] : reasons.items()) {
      long reason = 0;
      try {
        std::size_t used = 0;
        reason = std::stol(reason_text, &used);
        if (used != reason_text.size()) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (!count.is_number_integer() || (count.is_number_unsigned() && count.get<std::uint64_t>() > INT64_MAX)) {
        return std::nullopt;
      }
      metadata.logSourceMetrics.droppedEventCounterByLogSource[source][reason] = count.get<long long>();
    }
  }
  return metadata;
}

}  // namespace kv::quenda
