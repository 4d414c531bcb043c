#include "quenda/VelloranDataTransport/vdtcor_metrics.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_event_drop_reason.h"
#include "quenda/VelloranDataTransport/vdtlbt_nanopb_helpers.h"
#include "quenda/core/qnd_host_info.h"
#include "vdt_client_metrics.pb.h"

namespace kv::quenda {
namespace {

// Frees a message's allocated fields when it goes out of scope.
struct MessageRelease {
  const pb_msgdesc_t* fields;
  void* message;
  ~MessageRelease() { pb_release(fields, message); }
};

std::int64_t clampToInt64(long long value) { return static_cast<std::int64_t>(value); }

velloran_metrics_TimeWindow VDTLBTConstructTimeWindow(Date start, Date end) {
  velloran_metrics_TimeWindow window = velloran_metrics_TimeWindow_init_zero;
  window.has_start_ms = true;
  window.start_ms = VDTLBTWholeSecondsInMillis(start);
  window.has_end_ms = true;
  window.end_ms = VDTLBTWholeSecondsInMillis(end);
  return window;
}

// Fills `out` from one log source's counts; false when an allocation failed.
bool VDTLBTConstructLogSourceMetrics(const std::string& log_source, const std::map<long, long long>& counts,
                                     velloran_metrics_LogSourceMetrics& out) {
  out = velloran_metrics_LogSourceMetrics_init_zero;
  out.log_source = VDTLBTEncodeString(log_source);
  if (!out.log_source) return false;
  if (counts.empty()) return true;
  if (counts.size() > PB_SIZE_MAX) return false;
  out.log_event_dropped = static_cast<velloran_metrics_DroppedEventCount*>(
      std::calloc(counts.size(), sizeof(velloran_metrics_DroppedEventCount)));
  if (!out.log_event_dropped) return false;
  out.log_event_dropped_count = static_cast<pb_size_t>(counts.size());
  std::size_t i = 0;
  for (const auto& [reason, count] : counts) {
    velloran_metrics_DroppedEventCount& dropped = out.log_event_dropped[i++];
    dropped.has_events_dropped_count = true;
    dropped.events_dropped_count = clampToInt64(count);
    dropped.has_reason = true;
    dropped.reason = static_cast<velloran_metrics_DroppedEventCount_Reason>(VDTLBTConvertEventDropReasonToProtoReason(reason));
  }
  return true;
}

velloran_metrics_GlobalMetrics VDTLBTConstructGlobalMetrics(std::uint64_t current, std::uint64_t max) {
  auto clamp = [](std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
  };
  velloran_metrics_GlobalMetrics global = velloran_metrics_GlobalMetrics_init_zero;
  global.has_storage_metrics = true;
  global.storage_metrics.has_current_cache_size_bytes = true;
  global.storage_metrics.current_cache_size_bytes = clamp(current);
  global.storage_metrics.has_max_cache_size_bytes = true;
  global.storage_metrics.max_cache_size_bytes = clamp(max);
  return global;
}

std::string dateText(Date date) { return fmt::format("{:.3f}", date.unixSeconds()); }

}  // namespace

std::int64_t VDTLBTWholeSecondsInMillis(Date date) {
  const double seconds = std::trunc(date.unixSeconds());
  if (!std::isfinite(seconds)) return 0;
  constexpr double kLimit = 9223372036854775.0;  // whole seconds whose milliseconds fit 64 bits
  if (seconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds) * 1000;
}

VDTCORMetrics::VDTCORMetrics(Date start, Date end, VDTCORLogSourceMetrics counts, std::uint64_t current,
                             std::uint64_t max, std::string bundle)
    : collectionStartDate(start),
      collectionEndDate(end),
      logSourceMetrics(std::move(counts)),
      currentCacheSize(current),
      maxCacheSize(max),
      bundleID(std::move(bundle)) {}

VDTCORMetrics VDTCORMetrics::metricsWithMetricsMetadata(const VDTCORMetricsMetadata& metadata,
                                                        const VDTCORStorageMetadata& storage, Date end) {
  return VDTCORMetrics(metadata.collectionStartDate, end, metadata.logSourceMetrics, storage.currentCacheSize,
                       storage.maxCacheSize, QNDCurrentHostInfo()->main_bundle.bundle_identifier);
}

std::optional<Bytes> VDTCORMetrics::encoded() const {
  velloran_metrics_ClientMetrics message = velloran_metrics_ClientMetrics_init_zero;
  MessageRelease release{velloran_metrics_ClientMetrics_fields, &message};
  message.has_window = true;
  message.window = VDTLBTConstructTimeWindow(collectionStartDate, collectionEndDate);
  const auto& sources = logSourceMetrics.droppedEventCounterByLogSource;
  if (!sources.empty()) {
    if (sources.size() > PB_SIZE_MAX) return std::nullopt;
    message.log_source_metrics = static_cast<velloran_metrics_LogSourceMetrics*>(
        std::calloc(sources.size(), sizeof(velloran_metrics_LogSourceMetrics)));
    if (!message.log_source_metrics) return std::nullopt;
    for (const auto& [source, counts] : sources) {
      // Counted before filling, so a failure half way still releases what was allocated.
      velloran_metrics_LogSourceMetrics& entry = message.log_source_metrics[message.log_source_metrics_count++];
      if (!VDTLBTConstructLogSourceMetrics(source, counts, entry)) return std::nullopt;
    }
  }
  message.has_global_metrics = true;
  message.global_metrics = VDTLBTConstructGlobalMetrics(currentCacheSize, maxCacheSize);
  message.app_namespace = VDTLBTEncodeString(bundleID);
  if (!message.app_namespace) return std::nullopt;
  return VDTLBTEncodeMessage(velloran_metrics_ClientMetrics_fields, &message);
}

Bytes VDTCORMetrics::transportBytes() const { return encoded().value_or(Bytes{}); }

std::string VDTCORMetrics::description() const {
  return fmt::format(
      "{} {{\n\tcollectionStartDate: {},\n\tcollectionEndDate: {},\n\tcurrentCacheSize: {},\n\tmaxCacheSize: "
      "{},\n\tbundleID: {},\n\tlogSourceMetrics: {}}}\n",
      "VDTCORMetrics", dateText(collectionStartDate), dateText(collectionEndDate), currentCacheSize, maxCacheSize,
      bundleID, logSourceMetrics.description());
}

bool operator==(const VDTCORMetrics& a, const VDTCORMetrics& b) {
  return a.collectionStartDate == b.collectionStartDate && a.collectionEndDate == b.collectionEndDate &&
         a.logSourceMetrics == b.logSourceMetrics && a.currentCacheSize == b.currentCacheSize &&
         a.maxCacheSize == b.maxCacheSize && a.bundleID == b.bundleID;
}

std::optional<VDTCOREvent> VDTCOREventWithMetrics(const VDTCORMetrics& metrics, long target) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make(kVDTCORMetricsMappingID, target);
  if (event) event->setDataObject(std::make_shared<VDTCORMetrics>(metrics));
  return event;
}

}  // namespace kv::quenda
