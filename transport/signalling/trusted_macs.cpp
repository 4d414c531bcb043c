#include "transport/signalling/trusted_macs.h"

#include <algorithm>

#include "transport/signalling/keychain.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

// Mac identifiers are UUID texts; compare them case-insensitively by storing upper case.
std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return text;
}

}  // namespace

core::Json TrustedMac::toJson() const {
  return core::JsonObjectWriter()
      .field("id", id)
      .field("identity", identity)
      .field("name", name)
      .field("trusted_at", trusted_at)
      .take();
}

TrustedMac TrustedMac::fromJson(const core::Json& json) {
  const core::JsonObjectReader r(json);
  TrustedMac mac;
  mac.id = r.required<std::string>("id");
  mac.identity = r.required<Bytes>("identity");
  mac.name = r.required<std::string>("name");
  mac.trusted_at = r.required<Date>("trusted_at");
  return mac;
}

std::optional<Bytes> TrustedMacs::KeychainStorage::load(const std::string& account) {
  const auto result = keychainLoad(keychainQuery(kTrustedMacsService, account), store_);
  if (result.data) return result.data;
  if (result.status == platform::kSecretItemNotFound || result.status == platform::kSecretMissingEntitlement)
    return std::nullopt;
  throw TransportError::keychain(result.status);
}

void TrustedMacs::KeychainStorage::save(const Bytes& blob, const std::string& account) {
  (void)keychainSave(blob, keychainQuery(kTrustedMacsService, account), store_);
}

void TrustedMacs::KeychainStorage::remove(const std::string& account) {
  (void)keychainDelete(keychainQuery(kTrustedMacsService, account), store_);
}

TrustedMacs::TrustedMacs(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

std::optional<std::vector<TrustedMac>> TrustedMacs::read(const std::string& account) const {
  std::optional<Bytes> blob;
  try {
    blob = storage_->load(account);
  } catch (const TransportError&) {
    return std::nullopt;
  }
  if (!blob) return std::vector<TrustedMac>{};
  try {
    return core::decodeJson<std::vector<TrustedMac>>(core::parseJson(textOf(*blob)));
  } catch (const core::JsonError&) {
    return std::vector<TrustedMac>{};
  }
}

void TrustedMacs::write(const std::vector<TrustedMac>& list, const std::string& account) {
  std::string blob;
  try {
    blob = core::encodeSortedKeysJSON(core::encodeJson(list));
  } catch (const core::JsonError&) {
    return;
  }
  storage_->save(bytesOf(blob), account);
}

MacIdentityCheck TrustedMacs::check(const std::string& mac_id, const Bytes& identity,
                                    const std::string& account) const {
  const auto list = read(account);
  if (!list) return MacIdentityCheck::unavailable();
  const std::string id = upperCased(mac_id);
  for (const auto& mac : *list) {
    if (mac.id == id) return mac.identity == identity ? MacIdentityCheck::known() : MacIdentityCheck::changed(mac.identity);
  }
  if (std::any_of(list->begin(), list->end(), [&](const TrustedMac& m) { return m.identity == identity; }))
    return MacIdentityCheck::known();
  return list->empty() ? MacIdentityCheck::firstMac() : MacIdentityCheck::newMac();
}

void TrustedMacs::trust(const std::string& mac_id, const std::string& name, const Bytes& identity,
                        const std::string& account, Date now) {
  if (identity.size() != 32) return;
  auto list = read(account);
  if (!list) return;
  const std::string id = upperCased(mac_id);
  std::erase_if(*list, [&](const TrustedMac& m) { return m.id == id || m.identity == identity; });
  list->push_back(TrustedMac{id, identity, name, now});
  write(*list, account);
}

void TrustedMacs::forget(const std::string& mac_id, const std::string& account) {
  auto list = read(account);
  if (!list) return;
  const std::string id = upperCased(mac_id);
  std::erase_if(*list, [&](const TrustedMac& m) { return m.id == id; });
  write(*list, account);
}

void TrustedMacs::forgetAll(const std::string& account) { storage_->remove(account); }

}  // namespace kv::signalling
