#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/date.h"
#include "quenda/VelloranDataTransport/vdtcor_clock.h"
#include "quenda/VelloranDataTransport/vdtcor_event_data_object.h"
#include "quenda/VelloranDataTransport/vdtcor_product_data.h"

namespace kv::quenda {

// How urgently an event leaves the device (see the uploader's selection sets).
enum VDTCOREventQoS : long {
  VDTCOREventQoSTier0 = 0,
  VDTCOREventQoSTelemetry = 1,
  VDTCOREventQoSTier2 = 2,
  VDTCOREventQoSDefault = 3,
  VDTCOREventQoSFast = 4,  // storing one forces an upload of its target at once
  VDTCOREventQoSTier5 = 5,
};

// The back-end destinations events are sent to.
enum VDTCORTarget : long {
  kVDTCORTargetTest = 999,
  kVDTCORTargetLBT = 1000,
  kVDTCORTargetFLL = 1001,
  kVDTCORTargetCSH = 1002,
  kVDTCORTargetINT = 1003,
};

// Seven days: how long an event may wait on disk for its upload.
inline constexpr double kVDTCOREventLifetimeSeconds = 604800;

// One record for the back end: who sent it (mapping ID = log source), where it goes (target),
// its payload and how urgently it should leave. Copies are independent values.
class VDTCOREvent {
 public:
  // Nothing (after a failed assertion) for an empty mapping ID or a target of 0 or below.
  static std::optional<VDTCOREvent> make(const std::string& mappingID, std::optional<VDTCORProductData> productData,
                                         long target);
  static std::optional<VDTCOREvent> make(const std::string& mappingID, long target) {
    return make(mappingID, std::nullopt, target);
  }
  // A fresh upper-case UUID without dashes (32 hexadecimal characters).
  static std::string nextEventID();

  // The same event with a fresh expiration (now + 7 days); the data object is shared and its
  // bytes serialised again.
  VDTCOREvent copy() const;

  const std::string& eventID() const { return eventID_; }
  void setEventID(std::string id) { eventID_ = std::move(id); }
  const std::string& mappingID() const { return mappingID_; }
  long target() const { return target_; }
  const std::optional<VDTCORProductData>& productData() const { return productData_; }

  const std::shared_ptr<const VDTCOREventDataObject>& dataObject() const { return dataObject_; }
  // Also sets the serialised bytes from the object (none for no object).
  void setDataObject(std::shared_ptr<const VDTCOREventDataObject> object);
  const std::optional<Bytes>& serializedDataObjectBytes() const { return serializedDataObjectBytes_; }
  void setSerializedDataObjectBytes(std::optional<Bytes> bytes) { serializedDataObjectBytes_ = std::move(bytes); }

  long qosTier() const { return qosTier_; }
  void setQosTier(long tier) { qosTier_ = tier; }
  const std::optional<VDTCORClock>& clockSnapshot() const { return clockSnapshot_; }
  void setClockSnapshot(std::optional<VDTCORClock> clock) { clockSnapshot_ = std::move(clock); }
  Date expirationDate() const { return expirationDate_; }
  void setExpirationDate(Date date) { expirationDate_ = date; }
  const std::optional<Bytes>& customBytes() const { return customBytes_; }
  void setCustomBytes(std::optional<Bytes> bytes) { customBytes_ = std::move(bytes); }

  // --- Fields kept in the custom bytes (a compact JSON object) ---------------------------
  // The event code as decimal text under "event_code_info"; nothing removes the key.
  void setEventCode(std::optional<long long> code);
  std::optional<long long> eventCode() const;
  // The network-connection image, Base64 under "network_connection_info".
  void setNetworkConnectionInfoData(std::optional<Bytes> data);
  std::optional<Bytes> networkConnectionInfoData() const;
  // true sets "needs_network_connection_info"; false keeps only "event_code_info".
  void setNeedsNetworkConnectionInfoPopulated(bool needs);
  bool needsNetworkConnectionInfoPopulated() const;

  std::size_t hash() const;
  // Field by field over the identity fields (ID, mapping ID, target, tier, product, clock and
  // payload bytes); expiration and custom bytes are not part of the identity.
  friend bool operator==(const VDTCOREvent& a, const VDTCOREvent& b);

  std::string description() const;

 private:
  VDTCOREvent() = default;
  friend struct VDTCOREventArchive;

  std::string eventID_;
  std::string mappingID_;
  long target_ = 0;
  std::shared_ptr<const VDTCOREventDataObject> dataObject_;
  std::optional<Bytes> serializedDataObjectBytes_;
  long qosTier_ = VDTCOREventQoSDefault;
  std::optional<VDTCORClock> clockSnapshot_;
  Date expirationDate_;
  std::optional<Bytes> customBytes_;
  std::optional<VDTCORProductData> productData_;
};

// Several distinct events (a batch, the expired ones).
using VDTCOREventSet = std::vector<VDTCOREvent>;

// Adds `event` unless an equal one is already there.
void VDTCORInsertEvent(VDTCOREventSet& set, VDTCOREvent event);

// The wall clock as a date.
Date VDTCORNow();

}  // namespace kv::quenda
