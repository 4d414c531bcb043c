#include "transport/signalling/transport_error.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::signalling {
namespace {

struct ErrorText {
  TransportError error;
  std::string text;
  friend void PrintTo(const ErrorText& row, std::ostream* os) {
    *os << static_cast<int>(row.error.kind()) << "/" << row.error.status();
  }
};

class TransportErrorTexts : public ::testing::TestWithParam<ErrorText> {};

TEST_P(TransportErrorTexts, EachKindShowsItsOneSentence) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.errorDescription(), c.text);
  EXPECT_EQ(std::string(c.error.what()), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, TransportErrorTexts,
    ::testing::Values(
        ErrorText{TransportError::keychain(-25300), "The device identity could not be read from Keychain."},
        ErrorText{TransportError::keychain(-34018), "The device identity could not be read from Keychain."},
        ErrorText{TransportError::keychain(0), "The device identity could not be read from Keychain."},
        ErrorText{TransportError::authentication(), "Pairing could not be authenticated. Scan a new invitation."},
        ErrorText{TransportError::malformed(), "The peer sent an invalid transport message."},
        ErrorText{TransportError::expired(), "This pairing invitation has expired. Create a new invitation."},
        ErrorText{TransportError::unavailable(), "No usable local network connection is available."},
        ErrorText{TransportError::congested(), "The connection is congested. Reconnect to continue safely."}));

TEST(TransportError, KeychainCarriesItsStatusAndComparesByKindAndStatus) {
  EXPECT_EQ(TransportError::keychain(-25299).status(), -25299);
  EXPECT_EQ(TransportError::keychain(-25299).kind(), TransportError::Kind::keychain);
  EXPECT_EQ(TransportError::keychain(-1), TransportError::keychain(-1));
  EXPECT_FALSE(TransportError::keychain(-1) == TransportError::keychain(-2));
  EXPECT_FALSE(TransportError::malformed() == TransportError::authentication());
  EXPECT_EQ(TransportError::congested().status(), 0);
}

}  // namespace
}  // namespace kv::signalling
