/*
 * Turns an event into a keyed JSON object and back, and wraps that object with the archive encoder
 * to form the bytes of one event file. encode writes each optional part only when it is present,
 * with the product and clock as nested objects that carry their own class name. decode reads every
 * key through the archive readers with one shared ok flag. It checks the collected result once,
 * then fills the private fields directly through friend access instead of going through make.
 */
#include "quenda/VelloranDataTransport/vdtcor_event_archive.h"

#include <cmath>
#include <limits>

#include "platform/encoding.h"
#include "quenda/VelloranDataTransport/vdtcor_archive.h"

namespace kv::quenda {
namespace {

constexpr const char* kEventIDKey = "VDTCOREventEventIDKey";
constexpr const char* kMappingIDKey = "VDTCOREventMappingIDKey";
constexpr const char* kProductDataKey = "VDTCOREventProductDataKey";
constexpr const char* kTargetKey = "VDTCOREventTargetKey";
constexpr const char* kQoSTierKey = "VDTCOREventQoSTierKey";
constexpr const char* kClockSnapshotKey = "VDTCOREventClockSnapshotKey";
constexpr const char* kCustomDataKey = "VDTCOREventCustomDataKey";
constexpr const char* kExpirationDateKey = "VDTCOREventExpirationDateKey";
constexpr const char* kSerializedBytesKey = "VDTCOREventSerializedDataObjectBytesKey";

constexpr const char* kProductIDKey = "VDTCORProductDataProductIDKey";
constexpr const char* kClockTimeMillisKey = "VDTCORClockTimeMillis";
constexpr const char* kClockZoneKey = "VDTCORClockTimezoneOffsetSeconds";
constexpr const char* kClockBootKey = "VDTCORClockKernelBootTime";
constexpr const char* kClockUptimeKey = "VDTCORClockUptime";

}  // namespace

nlohmann::ordered_json VDTCOREventArchive::encode(const VDTCOREvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The class key comes first. ordered_json keeps insertion order, so the stored keys follow the
  // order of these lines.
  out[kVDTCORArchiveClassKey] = kClassName;
  out[kEventIDKey] = event.eventID();
  out[kMappingIDKey] = event.mappingID();
  if (event.productData()) {
    out[kProductDataKey] = {{kVDTCORArchiveClassKey, "VDTCORProductData"}, {kProductIDKey, event.productData()->productID}};
  }
  out[kTargetKey] = event.target();
  out[kQoSTierKey] = event.qosTier();
  if (const auto& clock = event.clockSnapshot()) {
    out[kClockSnapshotKey] = {{kVDTCORArchiveClassKey, "VDTCORClock"},
                              {kClockTimeMillisKey, clock->timeMillis},
                              {kClockZoneKey, clock->timezoneOffsetSeconds},
                              {kClockBootKey, clock->kernelBootTimeNanoseconds},
                              {kClockUptimeKey, clock->uptimeNanoseconds}};
  }
  if (event.customBytes()) out[kCustomDataKey] = platform::base64Encode(*event.customBytes());
  const double expiration = event.expirationDate().since_reference;
  // NaN and infinity cannot be written as JSON numbers, so they are stored as 0.0. decode reads
  // that 0.0 back as a finite date rather than a fresh expiration.
  out[kExpirationDateKey] = std::isfinite(expiration) ? expiration : 0.0;
  if (event.serializedDataObjectBytes()) {
    out[kSerializedBytesKey] = platform::base64Encode(*event.serializedDataObjectBytes());
  }
  return out;
}

std::optional<VDTCOREvent> VDTCOREventArchive::decode(const nlohmann::json& in) {
  if (!in.is_object()) return std::nullopt;
  // This single flag is handed to every reader below and checked only after all of them have run,
  // so one bad field refuses the whole event.
  bool ok = true;
  std::optional<std::string> event_id = archive::string(in, kEventIDKey, ok);
  std::optional<std::string> mapping_id = archive::string(in, kMappingIDKey, ok);
  std::optional<std::int64_t> target = archive::integer(in, kTargetKey, ok);
  std::optional<std::int64_t> tier = archive::integer(in, kQoSTierKey, ok);
  std::optional<Bytes> custom = archive::bytes(in, kCustomDataKey, ok);
  std::optional<double> expiration = archive::number(in, kExpirationDateKey, ok);
  std::optional<Bytes> payload = archive::bytes(in, kSerializedBytesKey, ok);

  std::optional<VDTCORProductData> product;
  if (const nlohmann::json* product_object = archive::object(in, kProductDataKey, ok)) {
    std::optional<std::int64_t> id = archive::integer(*product_object, kProductIDKey, ok);
    // A product ID outside the int32 range, such as 3000000000, clears the flag. The truncating
    // cast below therefore never reaches a returned event.
    if (id && (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())) {
      ok = false;
    }
    if (id) product = VDTCORProductData{static_cast<std::int32_t>(*id)};
  }
  std::optional<VDTCORClock> clock;
  if (const nlohmann::json* clock_object = archive::object(in, kClockSnapshotKey, ok)) {
    VDTCORClock read;
    // A clock field that reads as nothing becomes 0 instead of refusing the event.
    read.timeMillis = archive::integer(*clock_object, kClockTimeMillisKey, ok).value_or(0);
    read.timezoneOffsetSeconds = archive::integer(*clock_object, kClockZoneKey, ok).value_or(0);
    read.kernelBootTimeNanoseconds = archive::integer(*clock_object, kClockBootKey, ok).value_or(0);
    read.uptimeNanoseconds = archive::integer(*clock_object, kClockUptimeKey, ok).value_or(0);
    clock = read;
  }
  // These are the rules make asserts, a non-empty mapping ID and a target above 0, plus the
  // payload bytes, which must be present.
  if (!ok || !payload || !mapping_id || mapping_id->empty() || !target || *target <= 0) return std::nullopt;
  // Where long is narrower than 64 bits, a larger target could not survive the cast below.
  if (*target > std::numeric_limits<long>::max()) return std::nullopt;

  VDTCOREvent event;
  // A missing or empty ID is replaced with a new random one, so decoding the same file twice then
  // gives two different IDs.
  event.eventID_ = event_id && !event_id->empty() ? *event_id : VDTCOREvent::nextEventID();
  event.mappingID_ = *mapping_id;
  event.target_ = static_cast<long>(*target);
  event.productData_ = product;
  // The tier is not range-checked. An absent tier becomes the default, 3.
  event.qosTier_ = tier ? static_cast<long>(*tier) : VDTCOREventQoSDefault;
  event.clockSnapshot_ = clock;
  event.customBytes_ = std::move(custom);
  // A missing expiration restarts the full lifetime from now.
  event.expirationDate_ = expiration && std::isfinite(*expiration)
                              ? Date{*expiration}
                              : VDTCORNow().adding(kVDTCOREventLifetimeSeconds);
  event.serializedDataObjectBytes_ = std::move(payload);
  return event;
}

std::optional<Bytes> VDTCOREventArchive::archive(const VDTCOREvent& event) {
  // No error output is asked for; a failed encode just gives nothing.
  return VDTCOREncodeArchive(encode(event), {}, nullptr);
}

std::optional<VDTCOREvent> VDTCOREventArchive::unarchive(const Bytes& bytes) {
  // When the archive layer rejects the bytes, decode's field checks never run.
  std::optional<nlohmann::json> object = VDTCORDecodeArchive(kClassName, bytes, nullptr);
  if (!object) return std::nullopt;
  return decode(*object);
}

}  // namespace kv::quenda
