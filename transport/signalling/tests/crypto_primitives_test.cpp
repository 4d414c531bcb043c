// The primitives under the handshake and envelopes, checked against the published RFC examples
// so a library or wrapper change cannot go unnoticed.

#include <gtest/gtest.h>

#include "test_bytes.h"
#include "transport/signalling/chacha20_poly1305.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/key_derivation.h"
#include "transport/signalling/x25519.h"

namespace kv::signalling {
namespace {

using testing::cryptoErrorOf;
using testing::hex;

// A fixed private key must give the expected public key and, for the empty message, the expected
// 64-byte signature. Ed25519 signing is deterministic, so the same key and message always give
// these exact bytes.
TEST(Ed25519, Rfc8032TestOne) {
  const auto key = Ed25519PrivateKey::fromRaw(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  EXPECT_EQ(key.publicKey().raw(), hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const Bytes signature = key.sign({});
  EXPECT_EQ(signature, hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
                           "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(key.publicKey().isValidSignature(signature, {}));
}

// Verification returns false rather than throwing in three cases: a one-letter change in the
// message, a check under another key, and a signature with a byte appended.
TEST(Ed25519, SignaturesOfOtherMessagesOrSizesDoNotVerify) {
  const auto key = Ed25519PrivateKey::generate();
  const Bytes message = bytesOf("message");
  Bytes signature = key.sign(message);
  EXPECT_TRUE(key.publicKey().isValidSignature(signature, message));
  EXPECT_FALSE(key.publicKey().isValidSignature(signature, bytesOf("messagf")));
  EXPECT_FALSE(Ed25519PrivateKey::generate().publicKey().isValidSignature(signature, message));
  signature.push_back(0);
  EXPECT_FALSE(key.publicKey().isValidSignature(signature, message));
}

// A key rebuilt from its raw bytes gives the same public key. cryptoErrorOf returns the kind of
// CryptoError its callable throws, here incorrect_key_size for 31 private or 33 public bytes.
TEST(Ed25519, RawFormRoundTripsAndWrongSizesAreKeySizeErrors) {
  const auto key = Ed25519PrivateKey::generate();
  EXPECT_EQ(Ed25519PrivateKey::fromRaw(key.raw()).publicKey().raw(), key.publicKey().raw());
  EXPECT_EQ(cryptoErrorOf([] { Ed25519PrivateKey::fromRaw(Bytes(31)); }), CryptoError::Kind::incorrect_key_size);
  EXPECT_EQ(cryptoErrorOf([] { Ed25519PublicKey::fromRaw(Bytes(33)); }), CryptoError::Kind::incorrect_key_size);
}

// Each public key must match its expected bytes. Both sides must reach the same shared secret from
// their own private key and the other's public key.
TEST(X25519, Rfc7748SectionSixOne) {
  const auto alice = X25519PrivateKey::fromRaw(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = X25519PrivateKey::fromRaw(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(alice.publicKey(), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob.publicKey(), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(alice.sharedSecret(bob.publicKey()), shared);
  EXPECT_EQ(bob.sharedSecret(alice.publicKey()), shared);
}

// A point the library refuses gives underlying_failure, while a 31-byte key is stopped by its size
// as incorrect_key_size.
TEST(X25519, LowOrderPointsAndWrongSizesAreRefused) {
  const auto key = X25519PrivateKey::generate();
  EXPECT_EQ(cryptoErrorOf([&] { key.sharedSecret(Bytes(32, 0)); }), CryptoError::Kind::underlying_failure);
  EXPECT_EQ(cryptoErrorOf([&] { key.sharedSecret(Bytes(31, 9)); }), CryptoError::Kind::incorrect_key_size);
}

// Derives 42 bytes, the length asked for, and compares them with the fixed expected output.
TEST(KeyDerivation, Rfc5869CaseOne) {
  EXPECT_EQ(hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// The MAC is computed and then verified. A flipped low bit in the last byte, a 31-byte truncation
// and an empty MAC each fail verification by returning false, not by throwing.
TEST(KeyDerivation, Rfc4231CaseTwoAndConstantTimeCheck) {
  const Bytes key = bytesOf("Jefe");
  const Bytes message = bytesOf("what do ya want for nothing?");
  const Bytes mac = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256(key, message), mac);
  EXPECT_TRUE(isValidHmacSha256(mac, key, message));
  Bytes flipped = mac;
  flipped[31] ^= 1;
  EXPECT_FALSE(isValidHmacSha256(flipped, key, message));
  EXPECT_FALSE(isValidHmacSha256(Bytes(mac.begin(), mac.end() - 1), key, message));
  EXPECT_FALSE(isValidHmacSha256({}, key, message));
}

TEST(ChaChaPoly, Rfc8439SectionTwoEightTwo) {
  SymmetricKey key{};
  // Fills the key with the bytes 0x80 through 0x9F.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = bytesOf(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  // A sealed box is the 12-byte nonce, then the ciphertext, then the 16-byte tag, which is the
  // order expected is assembled in.
  Bytes expected = nonce;
  for (const auto& part :
       {hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
            "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
            "d26586cec64b6116"),
        hex("1ae10b594f09e26a7e902ecbd0600691")})
    expected.insert(expected.end(), part.begin(), part.end());

  const Bytes box = chachaPolySeal(key, nonce, plaintext, aad);
  EXPECT_EQ(box, expected);
  // Opening reads the nonce from the front of the box, so only key, box and aad are passed.
  EXPECT_EQ(chachaPolyOpen(key, box, aad), plaintext);
}

TEST(ChaChaPoly, ShortBoxesAndBadTagsAreTheCiphersErrors) {
  SymmetricKey key{};
  const Bytes box = chachaPolySeal(key, Bytes(12, 0), bytesOf("hello"), {});
  // A box must hold at least 12 nonce bytes plus 16 tag bytes, 28 in all. A 27-byte box is one
  // short and is refused by size.
  EXPECT_EQ(cryptoErrorOf([&] { chachaPolyOpen(key, Bytes(27, 0), {}); }),
            CryptoError::Kind::incorrect_parameter_size);
  Bytes tampered = box;
  // Byte 13 lies in the ciphertext just past the nonce. Changing it, or changing the aad, fails
  // the tag check as authentication_failure.
  tampered[13] ^= 0x01;
  EXPECT_EQ(cryptoErrorOf([&] { chachaPolyOpen(key, tampered, {}); }), CryptoError::Kind::authentication_failure);
  EXPECT_EQ(cryptoErrorOf([&] { chachaPolyOpen(key, box, bytesOf("other aad")); }),
            CryptoError::Kind::authentication_failure);
  // Sealing with an 8-byte nonce instead of 12 is a parameter-size error.
  EXPECT_EQ(cryptoErrorOf([&] { chachaPolySeal(key, Bytes(8, 0), {}, {}); }),
            CryptoError::Kind::incorrect_parameter_size);
}

}  // namespace
}  // namespace kv::signalling
