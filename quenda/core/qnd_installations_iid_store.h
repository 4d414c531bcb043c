#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/secret_store.h"
#include "quenda/core/promise.h"

namespace kv::quenda {

// Where the legacy instance-ID scheme kept its key pair. The key items live in the legacy
// secret store under this service, with the application tag as the account.
inline constexpr const char* kQNDLegacyKeyPairService = "com.velloran.iid.keypair";
inline constexpr const char* kQNDLegacyPublicKeyTagPrefix = "com.velloran.iid.keypair.public-";
inline constexpr const char* kQNDLegacyPrivateKeyTagPrefix = "com.velloran.iid.keypair.private-";
inline constexpr const char* kQNDLegacyKeyPairFlagKey = "|S|cre";

// Reads (and deletes) the identifier of the legacy instance-ID scheme; never writes one.
class QNDInstallationsIIDStore {
 public:
  // The host's bundle identifier, application-support directory and secret store unless given.
  explicit QNDInstallationsIIDStore(std::optional<std::string> bundle_identifier = std::nullopt,
                                    std::optional<std::filesystem::path> application_support = std::nullopt,
                                    platform::SecretStore* store = nullptr);

  // The 11-character legacy identifier. Fails (validation error) without the flag in the
  // key-pair file, and when the public key cannot be read.
  Promise<std::string> existingIID();
  // Removes the flag and both key items; succeeds when there was nothing.
  Promise<Empty> deleteExistingIID();

  // The identifier a public key's data gives.
  static std::string IIDWithPublicKeyData(const Bytes& key_data);
  std::filesystem::path keyPairFilePath() const;

 private:
  Result<std::string> readIID() const;
  Result<Empty> deleteIID() const;

  std::string bundle_identifier_;
  std::filesystem::path application_support_;
  platform::SecretStore* store_;
};

// Reads the legacy default token, kept as a keyed archive of class "QNDInstanceIDTokenInfo".
class QNDInstallationsIIDTokenStore {
 public:
  explicit QNDInstallationsIIDTokenStore(std::string vcm_sender_id,
                                         std::optional<std::string> bundle_identifier = std::nullopt,
                                         platform::SecretStore* store = nullptr);

  // Fails with the keychain error or the corrupted-token error when there is no usable token.
  Promise<std::string> existingIIDDefaultToken();

  // The token an archive holds, or the corrupted-token error.
  static Result<std::string> tokenFromArchive(const Bytes& archive);

 private:
  std::string vcm_sender_id_;
  std::string bundle_identifier_;
  platform::SecretStore* store_;
};

}  // namespace kv::quenda
