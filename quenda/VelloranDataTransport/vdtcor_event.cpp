/*
 * Creates events and reads and writes the small set of fields that events keep inside their custom
 * bytes, which hold a compact JSON object. Each custom-field setter parses the bytes, changes one
 * key and writes the whole object back. A parse that fails, or that does not yield an object,
 * leaves the bytes untouched. Identity, meaning equality, hash and duplicate-free insertion into a
 * set, covers the fixed fields only.
 */
#include "quenda/VelloranDataTransport/vdtcor_event.h"


#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/VelloranDataTransport/vdtcor_assert.h"

namespace kv::quenda {
namespace {

constexpr const char* kEventCodeKey = "event_code_info";
constexpr const char* kNetworkInfoKey = "network_connection_info";
constexpr const char* kNeedsNetworkInfoKey = "needs_network_connection_info";

// The custom bytes as a JSON object: an empty object when absent, nothing when not an object.
std::optional<nlohmann::json> customObject(const std::optional<Bytes>& bytes) {
  // Absent bytes count as an empty object, so the first setter call on a fresh event creates the
  // object.
  if (!bytes) return nlohmann::json::object();
  std::optional<nlohmann::json> parsed = platform::parseJsonText(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Compact JSON of `object`, or nothing when it cannot be written (text that is not UTF-8).
std::optional<Bytes> serialise(const nlohmann::json& object) {
  try {
    // The dump is compact, with no ASCII escaping. The strict handler throws on text that is not
    // UTF-8. Callers assign the result directly, so a failed dump leaves the event with no custom
    // bytes at all.
    return bytesOf(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<long long> parseDecimal(const std::string& text) {
  // A decimal number formatter reads the whole text as one number.
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    // The whole text must be used: "42" gives 42, while "4x" stops after one character and gives
    // nothing. A value out of range throws and also gives nothing.
    const long long value = std::stoll(text, &used, 10);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Date VDTCORNow() {
  using namespace std::chrono;
  // The clock is taken as fractional seconds since the Unix epoch, and Date::fromUnix moves it
  // onto the Date's own reference.
  const double unix_seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  return Date::fromUnix(unix_seconds);
}

std::optional<VDTCOREvent> VDTCOREvent::make(const std::string& mappingID, std::optional<VDTCORProductData> productData,
                                             long target) {
  // VDTCORAssert gives false when its condition fails, and the event is then refused. A target of
  // 0 or below is refused, but 999 is accepted.
  if (!VDTCORAssert(!mappingID.empty(), "Please give a valid mapping ID")) return std::nullopt;
  if (!VDTCORAssert(target > 0, "A target cannot be negative or 0")) return std::nullopt;
  VDTCOREvent event;
  event.eventID_ = nextEventID();
  event.mappingID_ = mappingID;
  event.productData_ = productData;
  event.target_ = target;
  event.qosTier_ = VDTCOREventQoSDefault;
  // A new event expires one lifetime, 604800 seconds, after it is made.
  event.expirationDate_ = VDTCORNow().adding(kVDTCOREventLifetimeSeconds);
  VDTCORLogDebug("Event {} created. ID:{} mappingID: {} target:{}", event.description(), event.eventID_, mappingID,
                 target);
  return event;
}

std::string VDTCOREvent::nextEventID() {
  // The random UUID text is kept with its dashes removed; the reserve(32) call sizes the result
  // for that dash-free text.
  std::string text = platform::Uuid::random().text();
  std::string id;
  id.reserve(32);
  for (char c : text)
    if (c != '-') id.push_back(c);
  return id;
}

VDTCOREvent VDTCOREvent::copy() const {
  VDTCOREvent copied = *this;
  copied.expirationDate_ = VDTCORNow().adding(kVDTCOREventLifetimeSeconds);
  // The plain copy already shares the data object through the shared_ptr. Setting it again calls
  // transportBytes() afresh. With no object, the copied serialised bytes stay as they were.
  if (dataObject_) copied.setDataObject(dataObject_);
  VDTCORLogDebug("Copying event {} to event {}", description(), copied.description());
  return copied;
}

void VDTCOREvent::setDataObject(std::shared_ptr<const VDTCOREventDataObject> object) {
  dataObject_ = std::move(object);
  if (dataObject_) {
    serializedDataObjectBytes_ = dataObject_->transportBytes();
  } else {
    serializedDataObjectBytes_.reset();
  }
}

void VDTCOREvent::setEventCode(std::optional<long long> code) {
  std::optional<nlohmann::json> object = customObject(customBytes_);
  if (!object) {
    VDTCORLogDebug("Error when setting an event's event_code: {}", "the custom bytes are not a JSON object");
    return;
  }
  if (code) {
    (*object)[kEventCodeKey] = std::to_string(*code);
  } else {
    object->erase(kEventCodeKey);
  }
  // A failed serialise clears the custom bytes, taking every other key with them.
  customBytes_ = serialise(*object);
}

std::optional<long long> VDTCOREvent::eventCode() const {
  if (!customBytes_) return std::nullopt;
  std::optional<nlohmann::json> object = customObject(customBytes_);
  if (!object) return std::nullopt;
  const auto found = object->find(kEventCodeKey);
  if (found == object->end() || !found->is_string()) return std::nullopt;
  // The value must be a JSON string; a JSON number under the key gives nothing.
  return parseDecimal(found->get<std::string>());
}

void VDTCOREvent::setNetworkConnectionInfoData(std::optional<Bytes> data) {
  std::optional<nlohmann::json> object = customObject(customBytes_);
  if (!object) {
    VDTCORLogDebug("Error when setting an event's network_connection_info: {}",
                   "the custom bytes are not a JSON object");
    return;
  }
  if (data) {
    (*object)[kNetworkInfoKey] = platform::base64Encode(*data);
  } else {
    object->erase(kNetworkInfoKey);
  }
  customBytes_ = serialise(*object);
}

std::optional<Bytes> VDTCOREvent::networkConnectionInfoData() const {
  if (!customBytes_) return std::nullopt;
  std::optional<nlohmann::json> object = customObject(customBytes_);
  if (!object) {
    VDTCORLogDebug("Error when getting an event's network_connection_info: {}", "the custom bytes are not a JSON object");
    return std::nullopt;
  }
  const auto found = object->find(kNetworkInfoKey);
  if (found == object->end() || !found->is_string()) return std::nullopt;
  // Only a string value is decoded. What comes back is whatever base64Decode gives for that text.
  return platform::base64Decode(found->get<std::string>());
}

void VDTCOREvent::setNeedsNetworkConnectionInfoPopulated(bool needs) {
  std::optional<nlohmann::json> object = customObject(customBytes_);
  if (!object) {
    VDTCORLogDebug("Error when setting the event for needs_network_connection_info: {}",
                   "the custom bytes are not a JSON object");
    return;
  }
  // Only true is ever stored under the key. A false request takes the path below instead.
  if (needs) {
    (*object)[kNeedsNetworkInfoKey] = true;
    customBytes_ = serialise(*object);
    return;
  }
  // When there is no event code, the bytes are left as they were, so any flag and network image
  // already there stay.
  const auto code = object->find(kEventCodeKey);
  if (code == object->end()) return;
  // Otherwise every other key is dropped. For example,
  // {"event_code_info":"7","needs_network_connection_info":true,"network_connection_info":"..."}
  // becomes {"event_code_info":"7"}.
  nlohmann::json kept = nlohmann::json::object();
  kept[kEventCodeKey] = *code;
  customBytes_ = serialise(kept);
}

// The result is false when there are no bytes, when they are not an object, or when the key is
// missing or not a boolean.
bool VDTCOREvent::needsNetworkConnectionInfoPopulated() const {
  if (!customBytes_) return false;
  std::optional<nlohmann::json> object = customObject(customBytes_);
  if (!object) return false;
  const auto found = object->find(kNeedsNetworkInfoKey);
  return found != object->end() && found->is_boolean() && found->get<bool>();
}

std::size_t VDTCOREvent::hash() const {
  std::hash<std::string> text;
  // Fields are combined by XOR over the same fields that operator== compares, so equal events hash
  // equally. Expiration and custom bytes play no part.
  std::size_t value = text(eventID_) ^ text(mappingID_);
  if (productData_) value ^= productData_->hash();
  if (clockSnapshot_) value ^= clockSnapshot_->hash();
  if (serializedDataObjectBytes_) {
    value ^= std::hash<std::string_view>()(std::string_view(
        reinterpret_cast<const char*>(serializedDataObjectBytes_->data()), serializedDataObjectBytes_->size()));
  }
  return value ^ static_cast<std::size_t>(target_) ^ static_cast<std::size_t>(qosTier_);
}

bool operator==(const VDTCOREvent& a, const VDTCOREvent& b) {
  return a.eventID_ == b.eventID_ && a.mappingID_ == b.mappingID_ && a.target_ == b.target_ &&
         a.qosTier_ == b.qosTier_ && a.productData_ == b.productData_ && a.clockSnapshot_ == b.clockSnapshot_ &&
         a.serializedDataObjectBytes_ == b.serializedDataObjectBytes_;
}

std::string VDTCOREvent::description() const {
  return fmt::format("<VDTCOREvent {}:{}:{}>", eventID_, mappingID_, target_);
}

void VDTCORInsertEvent(VDTCOREventSet& set, VDTCOREvent event) {
  // This is a linear scan using operator==. An event that differs only in expiration or custom
  // bytes counts as a duplicate and is not added. Filling a set of n events takes on the order of
  // n squared comparisons.
  for (const VDTCOREvent& existing : set)
    if (existing == event) return;
  set.push_back(std::move(event));
}

}  // namespace kv::quenda
