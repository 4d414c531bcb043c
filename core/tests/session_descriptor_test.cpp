/*
 * Checks SessionDescriptor. validateProtocol admits only protocol version 1 and otherwise throws
 * SessionContractError::unsupportedProtocol. Equality takes the peer into account, and the JSON
 * form writes sorted keys, reads back equal and requires all five keys with correctly typed
 * values.
 */
#include "core/session_descriptor.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::core {
namespace {

// Fields in order: protocol version, session id, session epoch, peer id and geometry revision.
SessionDescriptor sample() {
  return {1, *platform::Uuid::parse("11111111-2222-4333-8444-555555555555"),
          *platform::Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), "viewer-ipad", 4};
}

// Each parameter pairs a version with whether validateProtocol must accept it; 0, 2 and -1
// surround the one accepted value.
class ProtocolVersion : public testing::TestWithParam<std::pair<std::int64_t, bool>> {};

TEST_P(ProtocolVersion, OnlyVersionOnePasses) {
  SessionDescriptor d = sample();
  d.protocol_version = GetParam().first;
  if (GetParam().second) {
    EXPECT_NO_THROW(d.validateProtocol());
  } else {
    try {
      d.validateProtocol();
      // Reached only when a version that must fail was let through without an exception.
      ADD_FAILURE() << "version " << d.protocol_version << " passed";
    } catch (const SessionContractError& e) {
      EXPECT_EQ(e.kind(), SessionContractError::unsupportedProtocol);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProtocolVersion,
                         testing::Values(std::pair<std::int64_t, bool>{1, true}, std::pair<std::int64_t, bool>{0, false},
                                         std::pair<std::int64_t, bool>{2, false},
                                         std::pair<std::int64_t, bool>{-1, false}));

TEST(SessionDescriptor, CurrentVersionIsOne) { EXPECT_EQ(SessionDescriptor::current_protocol_version, 1); }

TEST(SessionDescriptor, DescriptorsDifferingOnlyInPeerAreUnequal) {
  SessionDescriptor other = sample();
  other.peer_id = "viewer-iphone";
  EXPECT_NE(other, sample());
  EXPECT_EQ(sample(), sample());
}

TEST(SessionDescriptor, WritesSortedKeysAndReadsBack) {
  const auto text = encodeWire(sample());
  // The epoch, parsed from upper-case text, is written back in upper case.
  EXPECT_EQ(text, R"({"geometry_revision":4,"peer_id":"viewer-ipad","protocol_version":1,)"
                  R"("session_epoch":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)"
                  R"("session_id":"11111111-2222-4333-8444-555555555555"})");
  EXPECT_EQ(decodeWire<SessionDescriptor>(text), sample());
}

TEST(SessionDescriptor, EveryKeyIsRequired) {
  const Json full = sample().toJson();
  for (const char* key : {"protocol_version", "session_id", "session_epoch", "peer_id", "geometry_revision"}) {
    Json j = full;
    j.erase(key);
    EXPECT_THROW(SessionDescriptor::fromJson(j), JsonError) << key;
  }
  Json j = full;
  // One hex digit short, a malformed UUID string fails decoding; so does a protocol version sent
  // as the string "1" instead of a number.
  j["session_id"] = "11111111-2222-4333-8444-55555555555";  // 35 characters
  EXPECT_THROW(SessionDescriptor::fromJson(j), JsonError);
  j = full;
  j["protocol_version"] = "1";
  EXPECT_THROW(SessionDescriptor::fromJson(j), JsonError);
}

TEST(SessionContractError, ComparesAndHashesByCase) {
  const SessionContractError e(SessionContractError::unsupportedProtocol);
  EXPECT_EQ(e, SessionContractError(SessionContractError::unsupportedProtocol));
  EXPECT_EQ(std::hash<SessionContractError>()(e), std::hash<SessionContractError>()(e));
}

}  // namespace
}  // namespace kv::core
