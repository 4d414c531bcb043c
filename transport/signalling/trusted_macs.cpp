/*
 * Keeps each account's trusted Macs as one list in blob storage and judges a Mac seen again. Every
 * change reads the whole list, edits it in memory and writes it back. A list that cannot be read
 * stops the change. Identifiers are upper-cased before any comparison or write, so lookups and
 * stored ids match whatever case the caller used.
 */
#include "transport/signalling/trusted_macs.h"

#include <algorithm>

namespace kv::signalling {
namespace {

// Mac identifiers are UUID texts; compare them case-insensitively by storing upper case.
std::string upperCased(std::string text) {
  // Only ASCII a–z change; every other byte, including non-ASCII, passes through as it is.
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

TrustedMacs::TrustedMacs(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

MacIdentityCheck TrustedMacs::check(const std::string& mac_id, const Bytes& identity,
                                    const std::string& account) const {
  const auto list = readAccountList<TrustedMac>(*storage_, account);
  if (!list) return MacIdentityCheck::unavailable();
  const std::string id = upperCased(mac_id);
  for (const auto& mac : *list) {
    // The identifier decides first: a known id with another key is `changed`, even when that key
    // is trusted under a different id.
    if (mac.id == id) return mac.identity == identity ? MacIdentityCheck::known() : MacIdentityCheck::changed(mac.identity);
  }
  // Reached only when no identifier matched, so a trusted key under a new identifier still counts
  // as known.
  if (std::any_of(list->begin(), list->end(), [&](const TrustedMac& m) { return m.identity == identity; }))
    return MacIdentityCheck::known();
  // An empty list gives first_mac; otherwise the Mac is new.
  return list->empty() ? MacIdentityCheck::firstMac() : MacIdentityCheck::newMac();
}

void TrustedMacs::trust(const std::string& mac_id, const std::string& name, const Bytes& identity,
                        const std::string& account, Date now) {
  // The store is not read for a wrong-size key.
  if (identity.size() != 32) return;
  auto list = readAccountList<TrustedMac>(*storage_, account);
  if (!list) return;
  const std::string id = upperCased(mac_id);
  // Dropping entries that match by id or by key before appending keeps each at most once. The
  // replaced entry's name and date give way to the new ones.
  std::erase_if(*list, [&](const TrustedMac& m) { return m.id == id || m.identity == identity; });
  list->push_back(TrustedMac{id, identity, name, now});
  writeAccountList(*storage_, *list, account);
}

void TrustedMacs::forget(const std::string& mac_id, const std::string& account) {
  auto list = readAccountList<TrustedMac>(*storage_, account);
  if (!list) return;
  const std::string id = upperCased(mac_id);
  std::erase_if(*list, [&](const TrustedMac& m) { return m.id == id; });
  writeAccountList(*storage_, *list, account);
}

// Drops the account's whole item instead of writing back an empty list.
void TrustedMacs::forgetAll(const std::string& account) { storage_->remove(account); }

}  // namespace kv::signalling
