/*
 * Turns stored events into the nanopb structures of a BatchedLogRequest and encodes it, with one
 * LogRequest per mapping ID. Arrays and strings are allocated into the message with calloc and
 * malloc. All of them are released by pb_release when the batch leaves scope, on failure as on
 * success. The file also writes and reads the 16-byte network image kept in an event's custom
 * bytes. It decodes the back end's LogResponse, keeping only its wait.
 */
#include "quenda/VelloranDataTransport/vdtlbt_log_request.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_platform.h"
#include "quenda/VelloranDataTransport/vdtlbt_nanopb_helpers.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/vul_app_environment_util.h"
#include "vdt_log_request.pb.h"

namespace kv::quenda {
namespace {

constexpr int kClientTypeMac = 15;
constexpr int kProductIDOriginEvent = 5;

// Releases the message's nanopb-allocated fields when it leaves scope, so every early return in
// the batch encoder frees what was already built.
struct MessageRelease {
  const pb_msgdesc_t* fields;
  void* message;
  ~MessageRelease() { pb_release(fields, message); }
};

// Little-endian: bytes 01 02 00 00 starting at `at` read as 0x0201 = 513. The caller must provide
// four bytes from `at`.
std::int32_t readLE32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(value);
}

// Stores a number read from disk into an enumeration field whatever its value: it is sent as
// is, and converting a value the enumeration does not list to its type is undefined.
template <typename E>
void storeEnumValue(E& field, std::int32_t value) {
  // The byte copy is only meaningful when the enumeration has the width of the 32-bit value, which
  // this assertion enforces.
  static_assert(sizeof field == sizeof value);
  std::memcpy(&field, &value, sizeof value);
}

// Appends four bytes, least significant first: 258 becomes 02 01 00 00, the order readLE32
// expects.
void writeLE32(Bytes& bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The network image of `event` as the proto message; nothing unless exactly 16 bytes are stored.
std::optional<velloran_lbt_NetworkConnectionInfo> networkInfoOf(const VDTCOREvent& event) {
  std::optional<Bytes> image = event.networkConnectionInfoData();
  if (!image || image->size() != 16) return std::nullopt;
  velloran_lbt_NetworkConnectionInfo info = velloran_lbt_NetworkConnectionInfo_init_default;
  // Only the first byte of each flag word is checked. Offsets 0 and 8 hold the flags and 4 and 12
  // the values, as VDTLBTConstructNetworkConnectionInfoData writes them.
  info.has_network_type = (*image)[0] != 0;
  storeEnumValue(info.network_type, readLE32(*image, 4));
  info.has_mobile_subtype = (*image)[8] != 0;
  storeEnumValue(info.mobile_subtype, readLE32(*image, 12));
  return info;
}

// Streams the event's payload, whatever its size, from the event itself (which outlives the encoding).
bool encodePayload(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  // arg points at the event's payload bytes, not a copy. An empty payload still writes the tag
  // with a zero length.
  const auto* payload = static_cast<const Bytes*>(*arg);
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, payload->data(), payload->size());
}

const Bytes& payloadOf(const VDTCOREvent& event) {
  // A static empty value, so the pointer stored in the callback's arg stays valid when the event
  // has no payload.
  static const Bytes kNone;
  const std::optional<Bytes>& bytes = event.serializedDataObjectBytes();
  return bytes ? *bytes : kNone;
}

// Fills one LogEvent; false when an allocation failed.
bool VDTLBTConstructLogEvent(const VDTCOREvent& event, velloran_lbt_LogEvent& out) {
  // Zeroing first leaves every optional field absent unless a branch below sets it.
  out = velloran_lbt_LogEvent_init_zero;
  if (const auto& clock = event.clockSnapshot()) {
    out.has_event_time_ms = true;
    out.event_time_ms = clock->timeMillis;
    out.has_timezone_offset_seconds = true;
    out.timezone_offset_seconds = clock->timezoneOffsetSeconds;
    out.has_event_uptime_ms = true;
    out.event_uptime_ms = clock->uptimeMilliseconds();
  }
  out.source_extension.funcs.encode = encodePayload;
  out.source_extension.arg = const_cast<Bytes*>(&payloadOf(event));
  if (event.customBytes()) {
    const std::optional<long long> code = event.eventCode();
    // The code is sent only when it fits in 32 bits: 2147483648 is left out rather than wrapped.
    if (code && *code >= std::numeric_limits<std::int32_t>::min() && *code <= std::numeric_limits<std::int32_t>::max()) {
      out.has_event_code = true;
      out.event_code = static_cast<std::int32_t>(*code);
    }
    // Events without custom bytes carry neither an event code nor a network image.
    if (std::optional<velloran_lbt_NetworkConnectionInfo> info = networkInfoOf(event)) {
      out.has_network_connection_info = true;
      out.network_connection_info = *info;
    }
  }
  // Compliance data is added only for events with product data, and its origin is always
  // kProductIDOriginEvent.
  if (event.productData()) {
    out.has_compliance_data = true;
    out.compliance_data.has_privacy_context = true;
    out.compliance_data.privacy_context.has_prequest = true;
    out.compliance_data.privacy_context.prequest.has_origin_associated_product_id = true;
    out.compliance_data.privacy_context.prequest.origin_associated_product_id = event.productData()->productID;
    out.compliance_data.has_product_id_origin = true;
    out.compliance_data.product_id_origin =
        static_cast<velloran_lbt_ComplianceData_ProductIdOrigin>(kProductIDOriginEvent);
  }
  return true;
}

bool VDTLBTConstructMacClientInfo(const VDTLBTMacClientInfo& client, velloran_lbt_MacClientInfo& out) {
  out = velloran_lbt_MacClientInfo_init_zero;
  out.os_major_version = VDTLBTEncodeString(client.osMajorVersion);
  out.os_full_version = VDTLBTEncodeString(client.osFullVersion);
  // A null pointer means an allocation failed. Anything already allocated is freed later by the
  // pb_release of the enclosing batch.
  if (!out.os_major_version || !out.os_full_version) return false;
  // Build and bundle ID are optional fields and are set only when known.
  if (client.applicationBuild) {
    out.application_build = VDTLBTEncodeString(*client.applicationBuild);
    if (!out.application_build) return false;
  }
  if (client.applicationBundleID) {
    out.application_bundle_id = VDTLBTEncodeString(*client.applicationBundleID);
    if (!out.application_bundle_id) return false;
  }
  return true;
}

bool VDTLBTConstructClientInfo(const VDTLBTMacClientInfo& client, velloran_lbt_ClientInfo& out) {
  out = velloran_lbt_ClientInfo_init_zero;
  out.has_client_type = true;
  out.client_type = static_cast<velloran_lbt_ClientInfo_ClientType>(kClientTypeMac);
  out.has_mac_client_info = true;
  return VDTLBTConstructMacClientInfo(client, out.mac_client_info);
}

bool VDTLBTConstructLogRequest(std::int32_t log_source, const VDTCOREventSet& events, const VDTCORClock& now,
                               const VDTLBTMacClientInfo& client, velloran_lbt_LogRequest& out) {
  out = velloran_lbt_LogRequest_init_zero;
  out.has_client_info = true;
  if (!VDTLBTConstructClientInfo(client, out.client_info)) return false;
  out.has_log_source = true;
  out.log_source = log_source;
  out.has_request_time_ms = true;
  out.request_time_ms = now.timeMillis;
  out.has_request_uptime_ms = true;
  out.request_uptime_ms = now.uptimeMilliseconds();
  // An empty set still yields a request with client info and times; the condition is only logged
  // as an error.
  if (events.empty()) {
    VDTCORLogError(kVDTCORMCEGeneralError, "An empty event set can't be serialized to proto.");
    return true;
  }
  // Counts are pb_size_t, so a set larger than PB_SIZE_MAX cannot be represented.
  if (events.size() > PB_SIZE_MAX) return false;
  out.log_event = static_cast<velloran_lbt_LogEvent*>(std::calloc(events.size(), sizeof(velloran_lbt_LogEvent)));
  if (!out.log_event) return false;
  for (const VDTCOREvent& event : events) {
    // The count grows before the entry is filled, so pb_release also visits an entry whose
    // construction stopped half way. calloc left that entry's pointers null.
    velloran_lbt_LogEvent& entry = out.log_event[out.log_event_count++];
    if (!VDTLBTConstructLogEvent(event, entry)) return false;
  }
  return true;
}

// The mapping ID's integer value (0 when it is not a number that fits).
std::int32_t logSourceOf(const std::string& mapping_id) {
  long long value = 0;
  std::istringstream in(mapping_id);
  // Leading whitespace is skipped and reading stops at the first non-digit: "1234" gives 1234,
  // "12ab" gives 12, "ab" gives 0, and "9999999999" gives 0 because it exceeds 32 bits.
  if (!(in >> value)) return 0;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(value);
}

// Splits on every dot and keeps empty parts: "14.2" gives {"14", "2"}, and "14..1" gives {"14",
// "", "1"}.
std::vector<std::string> splitVersion(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == '.') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

}  // namespace

VDTLBTMacClientInfo VDTLBTMacClientInfo::current() {
  VDTLBTMacClientInfo client;
  std::vector<std::string> parts = splitVersion(VULAppEnvironmentUtil::systemVersion());
  while (parts.size() < 3) parts.push_back("0");
  client.osMajorVersion = parts[0] + "." + parts[1];
  client.osFullVersion = client.osMajorVersion + "." + parts[2];
  const auto host = QNDCurrentHostInfo();
  const auto& info = host->main_bundle.info_dictionary;
  // The build is taken only when the bundle's info dictionary holds it as a string.
  if (const auto build = info.find("CFBundleVersion"); build != info.end() && build->is_string()) {
    client.applicationBuild = build->get<std::string>();
  }
  if (!host->main_bundle.bundle_identifier.empty()) client.applicationBundleID = host->main_bundle.bundle_identifier;
  return client;
}

std::optional<Bytes> VDTLBTEncodeBatchedLogRequest(const std::map<std::string, VDTCOREventSet>& eventsByMappingID,
                                                   const VDTCORClock& now, const VDTLBTMacClientInfo& client) {
  velloran_lbt_BatchedLogRequest batch = velloran_lbt_BatchedLogRequest_init_zero;
  MessageRelease release{velloran_lbt_BatchedLogRequest_fields, &batch};
  // An empty map encodes a batch with no requests.
  if (!eventsByMappingID.empty()) {
    if (eventsByMappingID.size() > PB_SIZE_MAX) return std::nullopt;
    batch.log_request = static_cast<velloran_lbt_LogRequest*>(
        std::calloc(eventsByMappingID.size(), sizeof(velloran_lbt_LogRequest)));
    if (!batch.log_request) return std::nullopt;
    for (const auto& [mapping_id, events] : eventsByMappingID) {
      // As in the event loop, counting before filling lets pb_release free a request whose
      // construction failed half way.
      velloran_lbt_LogRequest& request = batch.log_request[batch.log_request_count++];
      if (!VDTLBTConstructLogRequest(logSourceOf(mapping_id), events, now, client, request)) return std::nullopt;
    }
  }
  return VDTLBTEncodeMessage(velloran_lbt_BatchedLogRequest_fields, &batch);
}

int VDTLBTNetworkConnectionInfoNetworkMobileSubtype(int platform_subtype) {
  // Fixed table. Input 3 and any unlisted value give 0, which the image builder treats as no
  // subtype.
  switch (platform_subtype) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 0;
    case 4: return 8;
    case 5: return 9;
    case 6: return 4;
    case 7: return 5;
    case 8: return 6;
    case 9: return 12;
    case 10: return 14;
    case 11: return 13;
    default: return 0;
  }
}

Bytes VDTLBTConstructNetworkConnectionInfoData() {
  bool has_type = false;
  std::int32_t type = 0;
  bool has_subtype = false;
  std::int32_t subtype = 0;
  // Only platform type 2 carries a subtype. Types other than 1 and 2 leave both flags at 0.
  switch (VDTCORNetworkTypeMessage()) {
    case 1:
      has_type = true;
      type = 1;
      break;
    case 2: {
      has_type = true;
      type = 0;
      // Example: platform subtype 4 maps to 8, giving the words 1, 0, 1, 8.
      const int mapped = VDTLBTNetworkConnectionInfoNetworkMobileSubtype(VDTCORNetworkMobileSubTypeMessage());
      if (mapped != 0) {
        has_subtype = true;
        subtype = mapped;
      }
      break;
    }
    default:
      break;
  }
  Bytes image;
  image.reserve(16);
  // Written in the order networkInfoOf reads back: flag, type, flag, subtype, four bytes each.
  writeLE32(image, has_type ? 1 : 0);
  writeLE32(image, type);
  writeLE32(image, has_subtype ? 1 : 0);
  writeLE32(image, subtype);
  return image;
}

std::optional<VDTLBTLogResponse> VDTLBTDecodeLogResponse(const Bytes& bytes, QNDError* error) {
  velloran_lbt_LogResponse message = velloran_lbt_LogResponse_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  const bool decoded = pb_decode(&stream, velloran_lbt_LogResponse_fields, &message);
  const std::string reason = VDTLBTStreamError(PB_GET_ERROR(&stream));
  VDTLBTLogResponse response;
  // The wait is kept only from a complete decode.
  if (decoded && message.has_next_request_wait_millis) response.nextRequestWaitMillis = message.next_request_wait_millis;
  // Decoding allocates the override's configurations, also when it fails half way.
  pb_release(velloran_lbt_LogResponse_fields, &message);
  if (!decoded) {
    if (error) {
      *error = QNDError("NSURLErrorDomain", -1);
      error->user_info["nanopb error:"] = reason;
    }
    return std::nullopt;
  }
  return response;
}

}  // namespace kv::quenda
