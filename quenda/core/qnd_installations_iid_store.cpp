/*
 * Reads and deletes the identifier of the legacy instance-ID scheme, and reads that scheme's
 * default token. An identifier exists only while a flag key sits in a property-list file under the
 * application-support directory. It is then derived from the public key item that the secret store
 * holds under a tag made from the bundle identifier. Deleting drops the flag from the file and
 * removes both key items. The promise-returning entry points run the blocking file and keychain
 * work on the global utility queue.
 */
#include "quenda/core/qnd_installations_iid_store.h"

#include <openssl/sha.h>

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "quenda/core/keyed_archive_reader.h"
#include "quenda/core/plist_reader.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/vul_keychain_utils.h"
#include "platform/worker_queue.h"

namespace kv::quenda {
namespace {

// Both key items share this service and differ only in the account, which is a tag prefix followed
// by the bundle identifier.
VULKeychainQuery keyItemQuery(const std::string& tag) {
  VULKeychainQuery query;
  query.service = kQNDLegacyKeyPairService;
  query.account = tag;
  query.data_protection_keychain = false;
  return query;
}

// A keychain failure of a legacy read or delete, as the installations component reports it.
QNDError legacyKeychainError(const QNDError& utility_error) {
  // Only the utility error's failure reason survives; its code becomes the keychain code.
  QNDError error = QNDInstallationsErrorUtil::installationsErrorWithCode(
      kQNDInstallationsErrorCodeKeychain, utility_error.localizedFailureReason(), std::nullopt);
  return error;
}

}  // namespace

QNDInstallationsIIDStore::QNDInstallationsIIDStore(std::optional<std::string> bundle_identifier,
                                                   std::optional<std::filesystem::path> application_support,
                                                   platform::SecretStore* store)
    : store_(store) {
  const auto host = QNDCurrentHostInfo();
  bundle_identifier_ = bundle_identifier ? *bundle_identifier : host->main_bundle.bundle_identifier;
  application_support_ = application_support ? *application_support : host->application_support_directory;
}

std::filesystem::path QNDInstallationsIIDStore::keyPairFilePath() const {
  // An empty path means there is no file to consult: readIID fails with the validation error and
  // deleteIID goes straight to the key items.
  if (application_support_.empty()) return {};
  return application_support_ / "Velloran" / "QuendaInstanceID" / "com.velloran.iid-keypair.plist";
}

std::string QNDInstallationsIIDStore::IIDWithPublicKeyData(const Bytes& key_data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(key_data.data(), key_data.size(), digest);
  // Forces the top four bits of the first digest byte to 0111 and keeps the low four, before the
  // first 8 bytes are encoded.
  digest[0] = static_cast<unsigned char>(0x70 | (digest[0] & 0x0F));
  // Eight bytes encode to 12 base64 characters ending in one '=', so dropping the padding leaves
  // 11.
  std::string text = platform::base64Encode(Bytes(digest, digest + 8));
  std::string out;
  for (char c : text) {
    if (c == '=') continue;
    out += c == '/' ? '_' : c == '+' ? '-' : c;
  }
  return out;
}

Result<std::string> QNDInstallationsIIDStore::readIID() const {
  // Each absent piece (path, flag, bundle identifier, key) yields this same validation error; only
  // an error the keychain utility reports becomes a keychain error.
  const QNDError empty = makePromiseError(kVLPPromiseErrorCodeValidationFailure);
  const auto path = keyPairFilePath();
  if (path.empty()) return empty;
  const auto dictionary = readPropertyListFile(path);
  // The flag's value is never inspected; its presence alone marks a legacy identifier.
  if (!dictionary || !dictionary->is_object() || !dictionary->contains(kQNDLegacyKeyPairFlagKey)) return empty;
  if (bundle_identifier_.empty()) return empty;
  QNDError error;
  const auto key_data =
      VULKeychainUtils::getItemWithQuery(keyItemQuery(kQNDLegacyPublicKeyTagPrefix + bundle_identifier_), &error, store_);
  // Without the key there is no identifier: digesting nothing would give every machine the same one.
  if (!key_data || key_data->empty()) return error.domain.empty() ? empty : legacyKeychainError(error);
  std::string iid = IIDWithPublicKeyData(*key_data);
  if (iid.empty()) return empty;
  return iid;
}

Result<Empty> QNDInstallationsIIDStore::deleteIID() const {
  const auto path = keyPairFilePath();
  std::error_code exists_error;
  // A failed existence check counts as absent and its error is discarded, so deletion still goes
  // on to the key items.
  if (!path.empty() && std::filesystem::exists(path, exists_error)) {
    auto dictionary = readPropertyListFile(path);
    if (dictionary && dictionary->is_object()) {
      dictionary->erase(kQNDLegacyKeyPairFlagKey);
      // The other entries are kept and written back as XML with mode 0644; any nonzero return
      // becomes an unknown-code error naming the path.
      if (platform::replaceFileAtomically(path, textOf(writeXMLPropertyList(*dictionary)), 0644) != 0) {
        return QNDInstallationsErrorUtil::installationsErrorWithCode(
            kQNDInstallationsErrorCodeUnknown, "Failed to write " + path.string(), std::nullopt);
      }
    }
  }
  if (bundle_identifier_.empty()) return Empty{};
  // The public key is removed first, then the private one. The first failure returns at once, so a
  // failed public removal leaves the private item in place.
  for (const char* prefix : {kQNDLegacyPublicKeyTagPrefix, kQNDLegacyPrivateKeyTagPrefix}) {
    QNDError error;
    if (!VULKeychainUtils::removeItemWithQuery(keyItemQuery(prefix + bundle_identifier_), &error, store_)) {
      return legacyKeychainError(error);
    }
  }
  return Empty{};
}

Promise<std::string> QNDInstallationsIIDStore::existingIID() {
  // The worker owns a copy of the fields, so it does not read this object after the call returns.
  // The secret store pointer is shared, so that store must outlive the work.
  const QNDInstallationsIIDStore copy = *this;
  return Promise<std::string>::doWork(platform::globalUtilityQueue(), [copy] { return copy.readIID(); });
}

Promise<Empty> QNDInstallationsIIDStore::deleteExistingIID() {
  const QNDInstallationsIIDStore copy = *this;
  return Promise<Empty>::doWork(platform::globalUtilityQueue(), [copy] { return copy.deleteIID(); });
}

QNDInstallationsIIDTokenStore::QNDInstallationsIIDTokenStore(std::string vcm_sender_id,
                                                             std::optional<std::string> bundle_identifier,
                                                             platform::SecretStore* store)
    : vcm_sender_id_(std::move(vcm_sender_id)), store_(store) {
  bundle_identifier_ = bundle_identifier ? *bundle_identifier : QNDCurrentHostInfo()->main_bundle.bundle_identifier;
}

Result<std::string> QNDInstallationsIIDTokenStore::tokenFromArchive(const Bytes& archive) {
  auto reader = KeyedArchiveReader::open(archive);
  if (!reader || reader->rootClassName() != std::optional<std::string>("QNDInstanceIDTokenInfo")) {
    return QNDInstallationsErrorUtil::corruptedIIDTokenData();
  }
  auto token = reader->rootString("token");
  if (!token || token->empty()) return QNDInstallationsErrorUtil::corruptedIIDTokenData();
  return *token;
}

Promise<std::string> QNDInstallationsIIDTokenStore::existingIIDDefaultToken() {
  VULKeychainQuery query;
  query.service = vcm_sender_id_ + ":*";
  query.account = bundle_identifier_;
  query.data_protection_keychain = false;
  platform::SecretStore* store = store_;
  return Promise<std::string>::doWork(platform::globalUtilityQueue(), [query, store]() -> Result<std::string> {
    QNDError error;
    const auto data = VULKeychainUtils::getItemWithQuery(query, &error, store);
    // No data and no reported error becomes the corrupted-token error; data that is present, even
    // empty, goes on to the archive reader.
    if (!data) {
      if (!error.domain.empty()) return legacyKeychainError(error);
      return QNDInstallationsErrorUtil::corruptedIIDTokenData();
    }
    return tokenFromArchive(*data);
  });
}

}  // namespace kv::quenda
