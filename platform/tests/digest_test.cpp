/*
 * Checks the SHA-256 code against standard test vectors, hashing each in one call and again one
 * byte at a time. It also pins the helpers around it: utf8Data turns text into bytes, and
 * sha256HexPairs prints a digest as 32 lower-case pairs.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace kv::platform {
namespace {

// Joins the 32 pairs into the 64-character hex string the vectors are written as.
std::string joined(const std::vector<std::string>& pairs) {
  return std::accumulate(pairs.begin(), pairs.end(), std::string());
}

struct DigestCase {
  std::string input;
  std::string hex;
  friend void PrintTo(const DigestCase& row, std::ostream* os) { *os << "\"" << row.input << "\""; }
};

class Sha256Vectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Vectors, OneShotAndByteByByteGiveTheStandardDigest) {
  const auto& c = GetParam();
  EXPECT_EQ(joined(sha256HexPairs(Sha256::of(utf8Data(c.input)))), c.hex);

  Sha256 running;
  // Single-byte updates make the 56-byte vector cross a block boundary one byte at a time, and the
  // result must still match the one-shot digest.
  for (const char ch : c.input) updateSHA256(running, Bytes{static_cast<std::uint8_t>(ch)});
  updateSHA256(running, Bytes{});  // feeds nothing
  EXPECT_EQ(joined(sha256HexPairs(running.finish())), c.hex);
}

// FIPS 180-2 examples.
INSTANTIATE_TEST_SUITE_P(
    Fips, Sha256Vectors,
    ::testing::Values(
        DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}));

TEST(Sha256, FinishStartsAFreshComputation) {
  Sha256 hash;
  hash.update(utf8Data("abc"));
  (void)hash.finish();
  EXPECT_EQ(hash.finish(), Sha256::of({}));
}

TEST(DigestHelpers, Utf8DataIsTheRawBytesWithoutTerminator) {
  EXPECT_EQ(utf8Data(""), Bytes{});
  EXPECT_EQ(utf8Data("Caf\xc3\xa9"), (Bytes{'C', 'a', 'f', 0xC3, 0xA9}));
}

TEST(DigestHelpers, HexPairsAreTwoLowerCaseDigitsPerByte) {
  Sha256::Digest digest{};
  digest[0] = 0x00;
  digest[1] = 0x0F;
  digest[2] = 0xAB;
  digest[31] = 0xFF;
  const auto pairs = sha256HexPairs(digest);
  ASSERT_EQ(pairs.size(), 32u);
  EXPECT_EQ(pairs[0], "00");
  EXPECT_EQ(pairs[1], "0f");
  EXPECT_EQ(pairs[2], "ab");
  EXPECT_EQ(pairs[31], "ff");
  EXPECT_EQ(joined(pairs).size(), 64u);
}

}  // namespace
}  // namespace kv::platform
