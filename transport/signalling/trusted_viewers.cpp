/*
 * Keeps each account's approved viewers as one list in blob storage, matched by identity key.
 * viewers() folds an unreadable list into an empty one. trust() and remove() read the list
 * themselves and stop on failure, so an unreadable list is never overwritten with a shorter one.
 */
#include "transport/signalling/trusted_viewers.h"

#include <algorithm>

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

TrustedViewers::TrustedViewers(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

std::vector<TrustedViewer> TrustedViewers::viewers(const std::string& account) const {
  return readAccountList<TrustedViewer>(*storage_, account).value_or(std::vector<TrustedViewer>{});
}

bool TrustedViewers::isTrusted(const Bytes& identity, const std::string& account) const {
  // Checking the size first means a wrong-size key never reaches the store.
  if (identity.size() != 32) return false;
  const auto list = viewers(account);
  return std::any_of(list.begin(), list.end(), [&](const TrustedViewer& v) { return v.identity == identity; });
}

void TrustedViewers::trust(const PairingRequest& request, const std::string& account, Date now) {
  if (request.identity.size() != 32) return;
  auto list = readAccountList<TrustedViewer>(*storage_, account);
  if (!list) return;
  // Dropping the old entry before appending moves a re-approved viewer to the end with its new
  // name and date.
  std::erase_if(*list, [&](const TrustedViewer& v) { return v.identity == request.identity; });
  list->push_back(TrustedViewer{request.identity, request.name, now});
  writeAccountList(*storage_, *list, account);
}

void TrustedViewers::remove(const Bytes& identity, const std::string& account) {
  auto list = readAccountList<TrustedViewer>(*storage_, account);
  if (!list) return;
  // Keys of any size are compared here; only trust() and isTrusted() check for 32 bytes.
  std::erase_if(*list, [&](const TrustedViewer& v) { return v.identity == identity; });
  writeAccountList(*storage_, *list, account);
}

}  // namespace kv::signalling
