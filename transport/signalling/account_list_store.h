#pragma once

// A list kept as one secret-store item per account (the trust lists): compact JSON with sorted
// keys, one item of a fixed service per account.

#include <optional>
#include <string>
#include <vector>

#include "core/wire_json.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {

// Where the list blob of an account lives.
class AccountBlobStorage {
 public:
  virtual ~AccountBlobStorage() = default;
  // The stored blob, or nothing when the account has none. Throws TransportError(keychain)
  // when the store cannot be read.
  virtual std::optional<Bytes> load(const std::string& account) = 0;
  // Replaces the blob; failures are not reported.
  virtual void save(const Bytes& blob, const std::string& account) = 0;
  virtual void remove(const std::string& account) = 0;
};

// One secret-store item per account: the given service, account = the account.
class KeychainBlobStorage : public AccountBlobStorage {
 public:
  KeychainBlobStorage(std::string service, platform::SecretStore& store) : service_(std::move(service)), store_(store) {}
  // "Not found" and "missing entitlement" read as no blob; any other failure throws.
  std::optional<Bytes> load(const std::string& account) override;
  void save(const Bytes& blob, const std::string& account) override;
  void remove(const std::string& account) override;

 private:
  std::string service_;
  platform::SecretStore& store_;
};

// The account's stored list; nothing when the store failed. An absent or undecodable blob is
// empty (and replaced by the next write).
template <typename Entry>
std::optional<std::vector<Entry>> readAccountList(AccountBlobStorage& storage, const std::string& account) {
  std::optional<Bytes> blob;
  try {
    blob = storage.load(account);
  } catch (const TransportError& e) {
    platform::logWarning("signalling", "a trust list could not be read: {}", e.what());
    return std::nullopt;
  }
  if (!blob) return std::vector<Entry>{};
  try {
    return core::decodeJson<std::vector<Entry>>(core::parseJson(textOf(*blob)));
  } catch (const core::JsonError& e) {
    platform::logWarning("signalling", "a stored trust list is damaged and will be replaced: {}", e.what());
    return std::vector<Entry>{};
  }
}

// Stores the list; a list that cannot be written (e.g. a non-finite date) keeps what is stored.
template <typename Entry>
void writeAccountList(AccountBlobStorage& storage, const std::vector<Entry>& list, const std::string& account) {
  std::string blob;
  try {
    blob = core::encodeSortedKeysJSON(core::encodeJson(list));
  } catch (const core::JsonError& e) {
    platform::logWarning("signalling", "a trust list could not be written: {}", e.what());
    return;
  }
  storage.save(bytesOf(blob), account);
}

}  // namespace kv::signalling
