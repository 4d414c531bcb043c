// Events, their clocks, custom bytes and their stored form.

#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_event_archive.h"

namespace kv::quenda {
namespace {

using testing::ConsoleCapture;

// A data object whose transport bytes are fixed at construction, letting tests choose what an
// event serialises.
class BytesObject : public VDTCOREventDataObject {
 public:
  explicit BytesObject(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes transportBytes() const override { return bytes_; }

 private:
  Bytes bytes_;
};

// The custom bytes are dereferenced without a check, so callers must first set something that
// fills them, such as an event code.
nlohmann::json customJSON(const VDTCOREvent& event) {
  const Bytes& bytes = *event.customBytes();
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

TEST(VDTCOREvent, ANewEventHasTier3AnIDWithoutDashesAndExpiresInSevenDays) {
  // Reading the clock before and after `make` bounds the expiration: it must fall 604800 seconds
  // (seven days) after some moment in that interval.
  const Date before = VDTCORNow();
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  const Date after = VDTCORNow();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->qosTier(), 3);
  ASSERT_EQ(event->eventID().size(), 32u);
  // The ID must be 32 characters, all hex digits with no lowercase letters.
  for (char c : event->eventID()) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << c;
  EXPECT_GE(event->expirationDate().since_reference, before.since_reference + 604800);
  EXPECT_LE(event->expirationDate().since_reference, after.since_reference + 604800);
  // A new event carries no clock snapshot until one is set.
  EXPECT_FALSE(event->clockSnapshot());
  // Each call to nextEventID gives a different ID than the event already holds.
  EXPECT_NE(VDTCOREvent::nextEventID(), event->eventID());
}

TEST(VDTCOREvent, BadMappingIDsAndTargetsMakeNoEvent) {
  struct Row {
    const char* mapping;
    long target;
    const char* assertion;
  };
  // Rows: an empty mapping ID, and a zero or a negative target; each makes `make` return nothing
  // and write its assertion text.
  for (const Row& row : {Row{"", 1002, "Please give a valid mapping ID"}, Row{"1206", 0, "A target cannot be negative or 0"},
                         Row{"1206", -4, "A target cannot be negative or 0"}}) {
    // A fresh capture per row keeps one row's message from satisfying the next.
    ConsoleCapture capture;
    EXPECT_FALSE(VDTCOREvent::make(row.mapping, row.target)) << row.mapping << " " << row.target;
    EXPECT_TRUE(capture.contains(row.assertion));
  }
}

TEST(VDTCOREvent, SettingTheDataObjectSerialisesIt) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  // Setting a data object stores its transport bytes at once; setting null clears them.
  event->setDataObject(std::make_shared<BytesObject>(bytesOf("payload")));
  EXPECT_EQ(event->serializedDataObjectBytes(), bytesOf("payload"));
  event->setDataObject(nullptr);
  EXPECT_FALSE(event->serializedDataObjectBytes());
}

TEST(VDTCOREvent, CustomBytesKeepTheEventCodeAndNetworkInfo) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  event->setEventCode(42);
  // The event code is kept inside the custom bytes as JSON, as the string "42" rather than the
  // number.
  EXPECT_EQ(customJSON(*event), nlohmann::json::parse(R"({"event_code_info":"42"})"));
  EXPECT_EQ(event->eventCode(), 42);

  event->setNetworkConnectionInfoData(Bytes{1, 2, 3});
  event->setNeedsNetworkConnectionInfoPopulated(true);
  EXPECT_EQ(event->networkConnectionInfoData(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(event->needsNetworkConnectionInfoPopulated());

  // Clearing the code removes only its key; the network fields stay in the JSON.
  event->setEventCode(std::nullopt);
  const nlohmann::json after = customJSON(*event);
  EXPECT_FALSE(after.contains("event_code_info"));
  EXPECT_TRUE(after.contains("network_connection_info"));
  EXPECT_TRUE(after.contains("needs_network_connection_info"));
  EXPECT_FALSE(event->eventCode());
}

TEST(VDTCOREvent, NotNeedingNetworkInfoKeepsOnlyTheEventCode) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  event->setEventCode(7);
  event->setNetworkConnectionInfoData(Bytes(16, 0));
  event->setNeedsNetworkConnectionInfoPopulated(true);
  // Turning the flag off drops both network entries from the custom JSON while an event code is
  // present, leaving only the code.
  event->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_EQ(customJSON(*event), nlohmann::json::parse(R"({"event_code_info":"7"})"));
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());

  // Without an event code the bytes are left as they are.
  std::optional<VDTCOREvent> other = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  ASSERT_TRUE(other);
  other->setNeedsNetworkConnectionInfoPopulated(true);
  other->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_TRUE(other->needsNetworkConnectionInfoPopulated());
}

TEST(VDTCOREvent, CustomBytesThatAreNotJSONAreLeftAlone) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  // Once the custom bytes are not JSON, setting an event code leaves them unchanged, and the code
  // and network-info getters report nothing.
  event->setCustomBytes(bytesOf("not json"));
  event->setEventCode(5);
  EXPECT_EQ(event->customBytes(), bytesOf("not json"));
  EXPECT_FALSE(event->eventCode());
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());
}

TEST(VDTCOREvent, ACopyKeepsIdentityButGetsAFreshExpiration) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", VDTCORProductData{98}, kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  event->setDataObject(std::make_shared<BytesObject>(bytesOf("x")));
  event->setQosTier(4);
  event->setExpirationDate(Date{5});
  event->setEventCode(3);
  // The copy compares equal and keeps custom bytes and product data, but its expiration is set
  // anew, so it is later than the 5 given to the original.
  const VDTCOREvent copied = event->copy();
  EXPECT_EQ(copied, *event);
  EXPECT_EQ(copied.customBytes(), event->customBytes());
  EXPECT_EQ(copied.productData(), event->productData());
  EXPECT_GT(copied.expirationDate().since_reference, 5);
}

TEST(VDTCOREvent, EventsCompareFieldByFieldNotByHash) {
  // Swapping the ID and the mapping ID keeps the hash (both are XORed in) but not the event.
  std::optional<VDTCOREvent> a = VDTCOREvent::make("AAAA", kVDTCORTargetCSH);
  std::optional<VDTCOREvent> b = VDTCOREvent::make("BBBB", kVDTCORTargetCSH);
  ASSERT_TRUE(a && b);
  a->setEventID("BBBB");
  b->setEventID("AAAA");
  // The two events share a hash yet differ by field, which is the collision the set must keep
  // apart.
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(*a == *b);
  // The set inserts by field equality, so both colliding events stay and the second `a` is
  // dropped, giving size 2.
  VDTCOREventSet set;
  VDTCORInsertEvent(set, *a);
  VDTCORInsertEvent(set, *b);
  VDTCORInsertEvent(set, *a);
  EXPECT_EQ(set.size(), 2u);
}

TEST(VDTCORClock, SnapshotsAreConsistent) {
  const VDTCORClock clock = VDTCORClock::snapshot();
  // A positive count above this bound shows the snapshot read a real wall clock, not zero.
  EXPECT_GT(clock.timeMillis, 1600000000000LL);
  EXPECT_GT(clock.kernelBootTimeNanoseconds, 0);
  EXPECT_GT(clock.uptimeNanoseconds, 0);
  // Milliseconds come from the nanosecond uptime by integer division, so fractions are truncated.
  EXPECT_EQ(clock.uptimeMilliseconds(), clock.uptimeNanoseconds / 1000000);
  const VDTCORClock later = VDTCORClock::clockSnapshotInTheFuture(60000);
  // Asking 60000 milliseconds ahead must move the wall time by at least that much.
  EXPECT_GE(later.timeMillis - clock.timeMillis, 60000);
  EXPECT_TRUE(later.isAfter(clock));
  // Far-future requests saturate instead of overflowing.
  EXPECT_EQ(VDTCORClock::clockSnapshotInTheFuture(UINT64_MAX).timeMillis, INT64_MAX);
}

TEST(VDTCORClock, IsAfterComparesLocalTimeWithinABootAndBootsOtherwise) {
  struct Row {
    VDTCORClock self;
    VDTCORClock other;
    bool after;
  };
  // Each clock lists wall milliseconds, a zone offset and a boot value, then a last field. Within
  // one boot the offset is added first, so 1000 + 3600 = 4600 beats 4000; equal clocks are not
  // after each other.
  const Row rows[] = {
      {{2000, 0, 100, 0}, {1000, 0, 100, 0}, true},
      {{1000, 0, 100, 0}, {2000, 0, 100, 0}, false},
      {{1000, 0, 100, 0}, {1000, 0, 100, 0}, false},
      // Same boot: the zone offset is added to the wall time.
      {{1000, 3600, 100, 0}, {4000, 0, 100, 0}, true},
      // A later boot is after, whatever its time.
      {{1, 0, 200, 0}, {999999, 0, 100, 0}, true},
      {{999999, 0, 100, 0}, {1, 0, 200, 0}, false},
  };
  // The streamed wall time identifies the failing row.
  for (const Row& row : rows) EXPECT_EQ(row.self.isAfter(row.other), row.after) << row.self.timeMillis;
}

TEST(VDTCOREventArchive, RoundTripsEveryStoredField) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", VDTCORProductData{-7}, kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  event->setDataObject(std::make_shared<BytesObject>(Bytes{0, 1, 2, 255}));
  event->setQosTier(4);
  // A snapshot, a code and a half-second expiration give the archive every stored field to carry,
  // including a fractional date.
  event->setClockSnapshot(VDTCORClock{1700000000123, 3600, 1690000000000000000, 42});
  event->setEventCode(9);
  event->setExpirationDate(Date{725760000.5});
  std::optional<Bytes> archive = VDTCOREventArchive::archive(*event);
  ASSERT_TRUE(archive);
  std::optional<VDTCOREvent> read = VDTCOREventArchive::unarchive(*archive);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *event);
  EXPECT_EQ(read->expirationDate(), event->expirationDate());
  EXPECT_EQ(read->customBytes(), event->customBytes());
  // Only the serialised bytes are stored, not the data object itself, so the read event has none.
  EXPECT_FALSE(read->dataObject());

  // The keys are written in their declared order.
  const std::string text = textOf(*archive);
  // Checks the archive text's key order, not only its contents.
  EXPECT_LT(text.find("VDTCOREventEventIDKey"), text.find("VDTCOREventMappingIDKey"));
  EXPECT_LT(text.find("VDTCOREventExpirationDateKey"), text.find("VDTCOREventSerializedDataObjectBytesKey"));
}

TEST(VDTCOREventArchive, DecodingRules) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  // Decoding needs the serialised-bytes key, so the event gets some before encoding.
  event->setSerializedDataObjectBytes(bytesOf("p"));
  const nlohmann::ordered_json full = VDTCOREventArchive::encode(*event);

  nlohmann::json without_bytes = full;
  without_bytes.erase("VDTCOREventSerializedDataObjectBytesKey");
  // Without the bytes key the archive is rejected.
  EXPECT_FALSE(VDTCOREventArchive::decode(without_bytes));

  nlohmann::json without_id = full;
  without_id.erase("VDTCOREventEventIDKey");
  // A missing event ID is not an error: decoding assigns a fresh 32-character one.
  std::optional<VDTCOREvent> fresh = VDTCOREventArchive::decode(without_id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->eventID().size(), 32u);
  EXPECT_NE(fresh->eventID(), event->eventID());

  struct Row {
    const char* key;
    nlohmann::json value;
  };
  // Each row breaks one key: a string or zero target, a numeric or empty mapping ID, bytes that
  // are not base64, a bare number for the clock, and a fractional QoS tier. Every row must be
  // rejected.
  for (const Row& row : {Row{"VDTCOREventTargetKey", "1002"}, Row{"VDTCOREventTargetKey", 0},
                         Row{"VDTCOREventMappingIDKey", 1206}, Row{"VDTCOREventMappingIDKey", ""},
                         Row{"VDTCOREventSerializedDataObjectBytesKey", "not base64!"},
                         Row{"VDTCOREventClockSnapshotKey", 5}, Row{"VDTCOREventQoSTierKey", 1.5}}) {
    // Starting each row from the full encoding means only that row's key differs.
    nlohmann::json changed = full;
    changed[row.key] = row.value;
    EXPECT_FALSE(VDTCOREventArchive::decode(changed)) << row.key << " = " << row.value;
  }
  // Unarchiving rejects bytes that are not JSON, and a JSON object holding only a foreign
  // "$class".
  EXPECT_FALSE(VDTCOREventArchive::unarchive(bytesOf("garbage")));
  EXPECT_FALSE(VDTCOREventArchive::unarchive(bytesOf(R"({"$class":"Other"})")));
}

}  // namespace
}  // namespace kv::quenda
