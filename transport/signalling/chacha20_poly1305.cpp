/*
 * Seals and opens ChaCha20-Poly1305 boxes through OpenSSL's EVP interface, with a fresh context
 * for each call that the unique_ptr frees on every exit. Seal writes nonce, ciphertext and tag
 * into one buffer. Open splits that same layout apart and returns plaintext only after the tag
 * verifies. Library failures become CryptoError through throwUnderlyingFailure.
 */
#include "transport/signalling/chacha20_poly1305.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "transport/signalling/crypto_error.h"

namespace kv::signalling {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throwUnderlyingFailure("cipher context could not be made");
  return ctx;
}

// The EVP update calls count in int; our messages are far below that, but never hand the
// library a truncated length.
int checkedLength(std::size_t size) {
  // The check comes before the cast, so a length above INT_MAX throws instead of being silently
  // truncated.
  if (size > static_cast<std::size_t>(INT_MAX))
    throw CryptoError(CryptoError::Kind::incorrect_parameter_size, "message too large for the cipher");
  return static_cast<int>(size);
}

}  // namespace

Bytes chachaPolySeal(const SymmetricKey& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  if (nonce.size() != kChaChaPolyNonceSize)
    throw CryptoError(CryptoError::Kind::incorrect_parameter_size, "a ChaCha20-Poly1305 nonce has 12 bytes");
  const int plaintext_length = checkedLength(plaintext.size());
  const int aad_length = checkedLength(aad.size());
  auto ctx = newContext();
  // The box is sized up front: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
  Bytes box(kChaChaPolyNonceSize + plaintext.size() + kChaChaPolyTagSize);
  std::copy(nonce.begin(), nonce.end(), box.begin());
  std::uint8_t* out = box.data() + kChaChaPolyNonceSize;
  int length = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    throwUnderlyingFailure("cipher set-up failed");
  // AAD goes in with a null output buffer, so it is authenticated but not encrypted. The call is
  // skipped when the AAD is empty.
  if (aad_length > 0 && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), aad_length) != 1)
    throwUnderlyingFailure("cipher AAD failed");
  // This is a stream cipher, so output length must equal input length; a shortfall would leave
  // bytes of the box unwritten.
  if (plaintext_length > 0 && (EVP_EncryptUpdate(ctx.get(), out, &length, plaintext.data(), plaintext_length) != 1 ||
                               length != plaintext_length))
    throwUnderlyingFailure("encryption failed");
  // Final adds no ciphertext bytes here. The tag is then written into the 16 bytes that follow the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out + plaintext_length, &length) != 1) throwUnderlyingFailure("encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaPolyTagSize),
                          out + plaintext_length) != 1)
    throwUnderlyingFailure("tag could not be read");
  return box;
}

Bytes chachaPolyOpen(const SymmetricKey& key, const Bytes& box, const Bytes& aad) {
  if (box.size() < kChaChaPolyOverhead)
    throw CryptoError(CryptoError::Kind::incorrect_parameter_size, "a sealed box has at least 28 bytes");
  // A 33-byte box leaves 33 - 28 = 5 bytes of ciphertext.
  const std::size_t ciphertext_size = box.size() - kChaChaPolyOverhead;
  const int ciphertext_length = checkedLength(ciphertext_size);
  const int aad_length = checkedLength(aad.size());
  const std::uint8_t* nonce = box.data();
  const std::uint8_t* ciphertext = nonce + kChaChaPolyNonceSize;
  // The tag is copied out so that it can be handed to SET_TAG before Final runs.
  Bytes tag(ciphertext + ciphertext_size, ciphertext + ciphertext_size + kChaChaPolyTagSize);

  auto ctx = newContext();
  Bytes plaintext(ciphertext_size);
  int length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1)
    throwUnderlyingFailure("cipher set-up failed");
  if (aad_length > 0 && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), aad_length) != 1)
    throwUnderlyingFailure("cipher AAD failed");
  if (ciphertext_length > 0 &&
      (EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext, ciphertext_length) != 1 ||
       length != ciphertext_length))
    throwUnderlyingFailure("decryption failed");
  // The expected tag must be set before DecryptFinal, which performs the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaPolyTagSize), tag.data()) != 1)
    throwUnderlyingFailure("tag could not be set");
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + ciphertext_size, &length) != 1) {
    // Update has already written unverified plaintext, so it is wiped before the throw.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw CryptoError(CryptoError::Kind::authentication_failure, "the sealed box did not authenticate");
  }
  return plaintext;
}

}  // namespace kv::signalling
