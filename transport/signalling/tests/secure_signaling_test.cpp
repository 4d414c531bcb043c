/*
 * Tests for SecureSignaling, checked through a host and viewer channel built with mirrored keys so
 * each seals what the other opens. Sealed envelopes are checked for layout: a 12-byte nonce
 * holding the sequence number, then the ciphertext, with 28 bytes of overhead in all. Plaintext
 * and box size limits, counter exhaustion and out-of-order, replayed or altered envelopes are all
 * refused, and a refusal leaves the channel state exactly as before. The file also covers
 * SecureEnvelope's JSON form and which JSON inputs fromJson rejects.
 */
#include "transport/signalling/secure_signaling.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/wire_json.h"
#include "test_bytes.h"

namespace kv::signalling {
namespace {

using testing::cryptoErrorOf;
using testing::transportErrorOf;

// A host channel and the viewer channel that matches it.
struct Channels {
  SecureSignaling host;
  SecureSignaling viewer;
  // Two distinct fixed keys, each used in one direction, so a channel's send key differs from its
  // own receive key.
  Channels() {
    SymmetricKey host_to_client{};
    SymmetricKey client_to_host{};
    host_to_client.fill(0xA1);
    client_to_host.fill(0xC2);
    host.send_key = viewer.receive_key = host_to_client;
    host.receive_key = viewer.send_key = client_to_host;
  }
};

TEST(SecureSignaling, EnvelopeLayoutCarriesTheSequenceInTheNonce) {
  Channels c;
  const SecureEnvelope first = c.host.seal(bytesOf("abc"));
  const SecureEnvelope second = c.host.seal(bytesOf("abc"));
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(second.sequence, 1u);
  // The nonce is the first 12 bytes and holds the sequence big-endian: sequence 1 gives eleven
  // zero bytes then 01.
  EXPECT_EQ(Bytes(first.sealed.begin(), first.sealed.begin() + 12), Bytes(12, 0));
  EXPECT_EQ(Bytes(second.sealed.begin(), second.sealed.begin() + 12), testing::hex("000000000000000000000001"));
  // Sealing adds 28 bytes: the 12-byte nonce plus 16 more, so "abc" gives 31.
  EXPECT_EQ(first.sealed.size(), 3u + 28u);
  EXPECT_NE(first.sealed, second.sealed);
}

TEST(SecureSignaling, EmptyPlaintextSealsInto28Bytes) {
  Channels c;
  const SecureEnvelope e = c.host.seal({});
  EXPECT_EQ(e.sealed.size(), 28u);
  EXPECT_EQ(c.viewer.open(e), Bytes{});
}

TEST(SecureSignaling, PlaintextLimit) {
  Channels c;
  // 196,608 is the largest plaintext accepted; 196,608 + 28 = 196,636 bytes sealed.
  const SecureEnvelope largest = c.host.seal(Bytes(196'608, 0x42));
  EXPECT_EQ(largest.sealed.size(), 196'636u);
  EXPECT_EQ(c.viewer.open(largest).size(), 196'608u);

  // Copy of the whole channel, so the refusal can be shown not to consume a sequence number.
  const auto before = c.host;
  try {
    c.host.seal(Bytes(196'609, 0x42));
    FAIL() << "sealed an oversized plaintext";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::malformed);
    EXPECT_EQ(std::string(e.what()), "The peer sent an invalid transport message.");
  }
  EXPECT_EQ(c.host, before);  // the caller may retry with less
}

TEST(SecureSignaling, ExhaustedCountersAreRefusedAndTheLastValueIsNeverUsed) {
  Channels c;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Starting one below the maximum lets exactly one more envelope be sealed and opened.
  c.host.send_sequence = kMax - 1;
  c.viewer.receive_sequence = kMax - 1;
  const SecureEnvelope last = c.host.seal(bytesOf("last"));
  EXPECT_EQ(last.sequence, kMax - 1);
  EXPECT_EQ(c.viewer.open(last), bytesOf("last"));
  // After sealing with kMax − 1 the counter sits at kMax, and sealing with that value is refused.
  EXPECT_EQ(transportErrorOf([&] { c.host.seal(bytesOf("more")); }), TransportError::Kind::malformed);
  EXPECT_EQ(c.host.send_sequence, kMax);
  // An envelope claiming the maximum sequence is refused before any decryption, even with a
  // minimal 28-byte box.
  EXPECT_EQ(transportErrorOf([&] { c.viewer.open(SecureEnvelope{kMax, Bytes(28, 0)}); }),
            TransportError::Kind::authentication);
}

// One way an envelope stream can go wrong, with the error the opener must give.
struct OpenFault {
  const char* label;
  // Given the three envelopes the host sealed, the envelopes the viewer receives in order.
  std::function<std::vector<SecureEnvelope>(const std::vector<SecureEnvelope>&)> received;
  // How many received envelopes open before the first refusal.
  std::size_t opened_before_refusal;
  bool transport_error;  // else the cipher's authentication failure
  friend void PrintTo(const OpenFault& row, std::ostream* os) { *os << row.label; }
};

class EnvelopeRefused : public ::testing::TestWithParam<OpenFault> {};

TEST_P(EnvelopeRefused, AndTheChannelIsUnchanged) {
  Channels c;
  std::vector<SecureEnvelope> sent;
  for (const char* text : {"zero", "one", "two"}) sent.push_back(c.host.seal(bytesOf(text)));
  const auto received = GetParam().received(sent);
  std::size_t opened = 0;
  for (const auto& e : received) {
    // Snapshot before each open so a refusal can be checked to leave the viewer unchanged.
    const SecureSignaling before = c.viewer;
    try {
      c.viewer.open(e);
      ++opened;
    } catch (const TransportError& error) {
      EXPECT_TRUE(GetParam().transport_error);
      EXPECT_EQ(error.kind(), TransportError::Kind::authentication);
      EXPECT_EQ(c.viewer, before);
      break;
    } catch (const CryptoError& error) {
      EXPECT_FALSE(GetParam().transport_error);
      EXPECT_EQ(error.kind(), CryptoError::Kind::authentication_failure);
      EXPECT_EQ(c.viewer, before);
      break;
    }
  }
  EXPECT_EQ(opened, GetParam().opened_before_refusal);
  // Every row must have refused something; a row whose envelopes all open fails here.
  EXPECT_LT(opened, received.size()) << "nothing was refused";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EnvelopeRefused,
    ::testing::Values(
        OpenFault{"replayed", [](const auto& s) { return std::vector{s[0], s[0]}; }, 1, true},
        OpenFault{"reordered", [](const auto& s) { return std::vector{s[1], s[0]}; }, 0, true},
        OpenFault{"dropped", [](const auto& s) { return std::vector{s[0], s[2]}; }, 1, true},
        OpenFault{"replayed_later", [](const auto& s) { return std::vector{s[0], s[1], s[0]}; }, 2, true},
        OpenFault{"sequence_altered",
                  [](const auto& s) {
                    // Box of envelope 1 presented as envelope 0: the AAD no longer matches.
                    return std::vector{SecureEnvelope{0, s[1].sealed}};
                  },
                  0, false},
        OpenFault{"ciphertext_altered",
                  [](const auto& s) {
                    auto e = s[0];
                    // Byte 12 is the first ciphertext byte after the nonce.
                    e.sealed[12] ^= 0x80;
                    return std::vector{e};
                  },
                  0, false},
        OpenFault{"tag_altered",
                  [](const auto& s) {
                    auto e = s[0];
                    // The last byte belongs to the 16 bytes after the ciphertext, so flipping it
                    // must fail authentication.
                    e.sealed.back() ^= 0x01;
                    return std::vector{e};
                  },
                  0, false}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(SecureSignaling, ReplayIsRefusedButTheNextEnvelopeStillOpens) {
  Channels c;
  const SecureEnvelope zero = c.host.seal(bytesOf("zero"));
  const SecureEnvelope one = c.host.seal(bytesOf("one"));
  // Envelope 1 arrives early and is refused without advancing the expected sequence, so envelope 0
  // still opens and envelope 1 opens after it.
  EXPECT_EQ(transportErrorOf([&] { c.viewer.open(one); }), TransportError::Kind::authentication);
  EXPECT_EQ(c.viewer.open(zero), bytesOf("zero"));
  EXPECT_EQ(transportErrorOf([&] { c.viewer.open(zero); }), TransportError::Kind::authentication);
  EXPECT_EQ(c.viewer.open(one), bytesOf("one"));
}

TEST(SecureSignaling, BoxSizesOutsideTheLimits) {
  Channels c;
  // 196,637 is one byte more than the largest box and is refused before decryption; 27 bytes is
  // below the 28-byte overhead and fails in the cipher. Neither advances receive_sequence.
  EXPECT_EQ(transportErrorOf([&] { c.viewer.open(SecureEnvelope{0, Bytes(196'637, 0)}); }),
            TransportError::Kind::authentication);
  EXPECT_EQ(cryptoErrorOf([&] { c.viewer.open(SecureEnvelope{0, Bytes(27, 0)}); }),
            CryptoError::Kind::incorrect_parameter_size);
  EXPECT_EQ(c.viewer.receive_sequence, 0u);
}

TEST(SecureSignaling, AChannelCannotOpenWhatItSealedItself) {
  Channels c;
  const SecureEnvelope e = c.host.seal(bytesOf("to the viewer"));
  // The host opens with its receive key, which is not the key it sealed with.
  EXPECT_EQ(cryptoErrorOf([&] { c.host.open(e); }), CryptoError::Kind::authentication_failure);
  EXPECT_EQ(c.viewer.open(e), bytesOf("to the viewer"));
}

TEST(SecureEnvelopeJson, FormAndReading) {
  const SecureEnvelope e{7, Bytes{0xFB, 0xFF, 0x00}};
  // Keys come out sorted; the bytes FB FF 00 encode as "+/8A", written with the slash escaped.
  EXPECT_EQ(core::encodeSortedKeysJSON(e.toJson()), "{\"sealed\":\"+\\/8A\",\"sequence\":7}");
  // A sequence of 2^64 − 2 reads exactly, and the unknown key "x" is ignored.
  EXPECT_EQ(SecureEnvelope::fromJson(core::parseJson("{\"sequence\":18446744073709551614,\"sealed\":\"AAAA\",\"x\":1}")),
            (SecureEnvelope{18446744073709551614u, Bytes(3, 0)}));
  // Missing fields, a negative, fractional or string sequence, a box that is not valid base64 and
  // a non-object all throw JsonError.
  for (const char* bad : {"{\"sealed\":\"AAAA\"}", "{\"sequence\":1}", "{\"sequence\":-1,\"sealed\":\"AAAA\"}",
                          "{\"sequence\":1.5,\"sealed\":\"AAAA\"}", "{\"sequence\":1,\"sealed\":\"A\"}",
                          "{\"sequence\":\"1\",\"sealed\":\"AAAA\"}", "[]"}) {
    EXPECT_THROW(SecureEnvelope::fromJson(core::parseJson(bad)), core::JsonError) << bad;
  }
}

}  // namespace
}  // namespace kv::signalling
