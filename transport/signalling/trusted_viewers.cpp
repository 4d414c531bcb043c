#include "transport/signalling/trusted_viewers.h"

#include <algorithm>

#include "transport/signalling/keychain.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {

core::Json TrustedViewer::toJson() const {
  return core::JsonObjectWriter()
      .field("identity", identity)
      .field("name", name)
      .field("approved_at", approved_at)
      .take();
}

TrustedViewer TrustedViewer::fromJson(const core::Json& json) {
  const core::JsonObjectReader r(json);
  TrustedViewer viewer;
  viewer.identity = r.required<Bytes>("identity");
  viewer.name = r.required<std::string>("name");
  viewer.approved_at = r.required<Date>("approved_at");
  return viewer;
}

std::optional<Bytes> TrustedViewers::KeychainStorage::load(const std::string& account) {
  const auto result = keychainLoad(keychainQuery(kTrustedViewersService, account), store_);
  if (result.data) return result.data;
  if (result.status == platform::kSecretItemNotFound || result.status == platform::kSecretMissingEntitlement)
    return std::nullopt;
  throw TransportError::keychain(result.status);
}

void TrustedViewers::KeychainStorage::save(const Bytes& blob, const std::string& account) {
  (void)keychainSave(blob, keychainQuery(kTrustedViewersService, account), store_);
}

TrustedViewers::TrustedViewers(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

std::optional<std::vector<TrustedViewer>> TrustedViewers::read(const std::string& account) const {
  std::optional<Bytes> blob;
  try {
    blob = storage_->load(account);
  } catch (const TransportError&) {
    return std::nullopt;
  }
  if (!blob) return std::vector<TrustedViewer>{};
  try {
    return core::decodeJson<std::vector<TrustedViewer>>(core::parseJson(textOf(*blob)));
  } catch (const core::JsonError&) {
    return std::vector<TrustedViewer>{};  // an unreadable blob is replaced by the next write
  }
}

void TrustedViewers::write(const std::vector<TrustedViewer>& list, const std::string& account) {
  std::string blob;
  try {
    blob = core::encodeSortedKeysJSON(core::encodeJson(list));
  } catch (const core::JsonError&) {
    return;  // e.g. a non-finite date: keep what is stored
  }
  storage_->save(bytesOf(blob), account);
}

std::vector<TrustedViewer> TrustedViewers::viewers(const std::string& account) const {
  return read(account).value_or(std::vector<TrustedViewer>{});
}

bool TrustedViewers::isTrusted(const Bytes& identity, const std::string& account) const {
  if (identity.size() != 32) return false;
  const auto list = viewers(account);
  return std::any_of(list.begin(), list.end(), [&](const TrustedViewer& v) { return v.identity == identity; });
}

void TrustedViewers::trust(const PairingRequest& request, const std::string& account, Date now) {
  if (request.identity.size() != 32) return;
  auto list = read(account);
  if (!list) return;
  std::erase_if(*list, [&](const TrustedViewer& v) { return v.identity == request.identity; });
  list->push_back(TrustedViewer{request.identity, request.name, now});
  write(*list, account);
}

void TrustedViewers::remove(const Bytes& identity, const std::string& account) {
  auto list = read(account);
  if (!list) return;
  std::erase_if(*list, [&](const TrustedViewer& v) { return v.identity == identity; });
  write(*list, account);
}

}  // namespace kv::signalling
