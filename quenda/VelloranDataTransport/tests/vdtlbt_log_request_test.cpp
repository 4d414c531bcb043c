// The request's protocol-buffer encoding and the decoding of the back end's answer.

#include <pb_decode.h>
#include <pb_encode.h>

#include <gtest/gtest.h>

#include "quenda/VelloranDataTransport/vdtlbt_log_request.h"
#include "vdt_log_request.pb.h"

namespace kv::quenda {
namespace {

// Checks how VDTLBTEncodeBatchedLogRequest turns events grouped by mapping into a nanopb
// BatchedLogRequest, how the 16-byte network-connection image is built and its subtype mapped, and
// how VDTLBTDecodeLogResponse reads the back end's answer or fills a QNDError. The encoded request
// is decoded back with the generated nanopb descriptors, so each assertion reads a field by its
// generated name, and the decoded batch is freed with pb_release.
class Payload : public VDTCOREventDataObject {
 public:
  // Two fixed bytes, so every event built here has a data object for the encoder to serialize.
  Bytes transportBytes() const override { return bytesOf("pl"); }
};

// The clock snapshot's last value is uptime, which the encoder turns into milliseconds by dividing
// by 1000000: 2000000 becomes event_uptime_ms 2.
VDTCOREvent eventWith(std::optional<VDTCORProductData> product) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make("1206", product, kVDTCORTargetCSH);
  event->setDataObject(std::make_shared<Payload>());
  event->setClockSnapshot(VDTCORClock{1000, -3600, 1, 2000000});
  return *event;
}

TEST(VDTLBTLogRequest, EventFieldsFollowTheirTags) {
  VDTCOREvent plain = eventWith(std::nullopt);
  VDTCOREvent full = eventWith(VDTCORProductData{321});
  full.setEventCode(-12);
  Bytes image;
  // Each 32-bit word is written low byte first, so {1, 1, 1, 13} becomes 16 bytes {1,0,0,0,
  // 1,0,0,0, 1,0,0,0, 13,0,0,0}; the decoded event must then show network type 1 and mobile
  // subtype 13.
  for (std::int32_t word : {1, 1, 1, 13}) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(word) >> (8 * i)));
  }
  full.setNetworkConnectionInfoData(image);
  VDTCOREvent odd_image = eventWith(std::nullopt);
  // Fifteen bytes is one short of an image, so the encoder must leave network info out of this
  // event.
  odd_image.setNetworkConnectionInfoData(Bytes(15, 1));
  VDTCOREvent big_code = eventWith(std::nullopt);
  // 1 << 40 is 1099511627776, beyond the int32 range of event_code.
  big_code.setEventCode(1LL << 40);

  VDTLBTMacClientInfo client{"12.8", "12.8.0", std::nullopt, std::nullopt};
  // Mapping "1206" holds four events and "1710" one; the request clock {5000, 0, 1, 9000000} gives
  // request_time_ms 5000 and request_uptime_ms 9000000 / 1000000 = 9.
  std::optional<Bytes> bytes =
      VDTLBTEncodeBatchedLogRequest({{"1206", {plain, full, odd_image, big_code}}, {"1710", {plain}}},
                                    VDTCORClock{5000, 0, 1, 9000000}, client);
  ASSERT_TRUE(bytes);
  // pb_decode allocates the repeated and bytes fields; they are freed by the pb_release at the
  // end.
  velloran_lbt_BatchedLogRequest batch = velloran_lbt_BatchedLogRequest_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(bytes->data(), bytes->size());
  ASSERT_TRUE(pb_decode(&stream, velloran_lbt_BatchedLogRequest_fields, &batch));
  ASSERT_EQ(batch.log_request_count, 2);
  const velloran_lbt_LogRequest& first = batch.log_request[0];
  EXPECT_EQ(first.log_source, 1206);
  EXPECT_EQ(batch.log_request[1].log_source, 1710);
  EXPECT_EQ(first.request_time_ms, 5000);
  EXPECT_EQ(first.request_uptime_ms, 9);
  // The client info passed nullopt for the application build, so the pointer stays null.
  EXPECT_FALSE(first.client_info.mac_client_info.application_build);
  ASSERT_EQ(first.log_event_count, 4);

  const velloran_lbt_LogEvent& a = first.log_event[0];
  EXPECT_EQ(a.event_time_ms, 1000);
  EXPECT_EQ(a.timezone_offset_seconds, -3600);
  EXPECT_EQ(a.event_uptime_ms, 2);
  // Without product data, an event code or an image, all three optional fields are absent.
  EXPECT_FALSE(a.has_event_code);
  EXPECT_FALSE(a.has_network_connection_info);
  EXPECT_FALSE(a.has_compliance_data);

  const velloran_lbt_LogEvent& b = first.log_event[1];
  EXPECT_TRUE(b.has_event_code);
  EXPECT_EQ(b.event_code, -12);
  ASSERT_TRUE(b.has_network_connection_info);
  EXPECT_EQ(b.network_connection_info.network_type, 1);
  EXPECT_EQ(b.network_connection_info.mobile_subtype, 13);
  ASSERT_TRUE(b.has_compliance_data);
  // Product data 321 lands in the nested privacy context; with compliance data present the origin
  // field is expected to be 5.
  EXPECT_EQ(b.compliance_data.privacy_context.prequest.origin_associated_product_id, 321);
  EXPECT_EQ(b.compliance_data.product_id_origin, 5);

  EXPECT_FALSE(first.log_event[2].has_network_connection_info);  // not a 16-byte image
  EXPECT_FALSE(first.log_event[3].has_event_code);              // does not fit the field
  pb_release(velloran_lbt_BatchedLogRequest_fields, &batch);
}

TEST(VDTLBTLogRequest, TheNetworkImageIsSixteenLittleEndianBytes) {
  // The image comes from the host's current network state, so only its layout and the reachability
  // relation are checked.
  const Bytes image = VDTLBTConstructNetworkConnectionInfoData();
  ASSERT_EQ(image.size(), 16u);
  const bool reachable = image[0] == 1;
  // Word 1 must be 1 exactly when word 0 reports reachable, and 0 otherwise.
  EXPECT_EQ(image[4], reachable ? 1 : 0);
  EXPECT_EQ(image[8], 0);  // no subtype on this platform
  struct Row {
    int platform;
    int proto;
  };
  // Each row maps a platform subtype to the protocol's; 0 and 12 are expected to map to 0.
  for (const Row& row : {Row{1, 1}, Row{3, 0}, Row{4, 8}, Row{9, 12}, Row{11, 13}, Row{0, 0}, Row{12, 0}}) {
    EXPECT_EQ(VDTLBTNetworkConnectionInfoNetworkMobileSubtype(row.platform), row.proto) << row.platform;
  }
}

TEST(VDTLBTLogResponse, TheWaitIsReadAndJunkIsAnError) {
  velloran_lbt_LogResponse response = velloran_lbt_LogResponse_init_zero;
  response.has_next_request_wait_millis = true;
  response.next_request_wait_millis = 60000;
  response.has_qos_tier = true;
  // The second configuration names log source 1206, so the decoder is handed a qos tier with a
  // populated repeated field, though only the wait is checked.
  velloran_lbt_QosTierConfiguration configurations[2] = {velloran_lbt_QosTierConfiguration_init_zero,
                                                          velloran_lbt_QosTierConfiguration_init_zero};
  configurations[1].has_log_source = true;
  configurations[1].log_source = 1206;
  // The repeated field points into this local array, which is why the response is never passed to
  // pb_release.
  response.qos_tier.qos_tier_configuration = configurations;
  response.qos_tier.qos_tier_configuration_count = 2;
  Bytes bytes(64);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  ASSERT_TRUE(pb_encode(&stream, velloran_lbt_LogResponse_fields, &response));
  // Trims the 64-byte buffer to the bytes actually written, so the decoder sees no trailing zeros.
  bytes.resize(stream.bytes_written);

  QNDError error;
  std::optional<VDTLBTLogResponse> decoded = VDTLBTDecodeLogResponse(bytes, &error);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->nextRequestWaitMillis, 60000);
  // Empty input is a valid message with no fields: a response without a wait, not an error.
  std::optional<VDTLBTLogResponse> empty = VDTLBTDecodeLogResponse({}, &error);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->nextRequestWaitMillis);

  // Each byte string is one nanopb cannot parse; decoding must return nullopt and fill the error
  // with the domain, code -1 and user info carrying nanopb's message.
  for (const Bytes& junk : {Bytes{0xff, 0xff, 0xff}, Bytes{0x08}, Bytes{0x1a, 0x05, 0x01}}) {
    QNDError failed;
    EXPECT_FALSE(VDTLBTDecodeLogResponse(junk, &failed));
    EXPECT_EQ(failed.domain, "NSURLErrorDomain");
    EXPECT_EQ(failed.code, -1);
    EXPECT_TRUE(failed.user_info.contains("nanopb error:"));
  }
}

}  // namespace
}  // namespace kv::quenda
