#include "transport/signalling/identity_code.h"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"

namespace kv::signalling {
namespace {

// code serves as the expected result and as the row's printed name.
struct CodeCase {
  Bytes key;
  std::string code;
  friend void PrintTo(const CodeCase& row, std::ostream* os) { *os << row.code; }
};

class IdentityCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(IdentityCodes, MatchTheKnownCodes) { EXPECT_EQ(IdentityCode::make(GetParam().key), GetParam().code); }

INSTANTIATE_TEST_SUITE_P(Known, IdentityCodes,
                         ::testing::Values(CodeCase{bytesOf("abc"), "RBW3-FHWH-299Y"},
                                           CodeCase{Bytes(32, 0), "ETN9-PDHS-ECYR"}));

TEST(IdentityCode, ShapeAndAlphabetForManyKeys) {
  const std::string alphabet = IdentityCode::kAlphabet;
  ASSERT_EQ(alphabet.size(), 32u);
  for (int i = 0; i < 500; ++i) {
    // i % 40 yields lengths 0 to 39, so the empty key is included; the fill formula just varies
    // the bytes from key to key.
    Bytes key(static_cast<std::size_t>(i % 40));
    for (std::size_t j = 0; j < key.size(); ++j) key[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
    const std::string code = IdentityCode::make(key);
    ASSERT_EQ(code.size(), 14u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k == 4 || k == 9) continue;
      EXPECT_NE(alphabet.find(code[k]), std::string::npos) << code;
    }
    // Checked separately from the alphabet test, so an alphabet that gained one of these
    // look-alike characters would still fail.
    EXPECT_EQ(code.find_first_of("01IO"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace kv::signalling
