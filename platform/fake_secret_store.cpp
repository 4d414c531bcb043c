#include "platform/fake_secret_store.h"

#include <algorithm>
#include <utility>

namespace kv::platform {

std::optional<SecretStatus> FakeSecretStore::takeForced(Operation operation, bool protected_store) {
  auto found = forced_.find({operation, protected_store});
  if (found == forced_.end()) return std::nullopt;
  const SecretStatus status = found->second.status;
  if (found->second.remaining != kAlways && --found->second.remaining <= 0) forced_.erase(found);
  return status;
}

SecretStatus FakeSecretStore::record(Operation operation, const SecretQuery& query, SecretStatus status) {
  calls_.push_back(Call{operation, query, status});
  return status;
}

SecretStatus FakeSecretStore::add(const SecretQuery& query, const Bytes& value) {
  std::lock_guard lock(mutex_);
  if (auto forced = takeForced(Operation::add, query.protected_store)) return record(Operation::add, query, *forced);
  const bool inserted = items_.emplace(keyOf(query), value).second;
  return record(Operation::add, query, inserted ? kSecretSuccess : kSecretDuplicateItem);
}

SecretStatus FakeSecretStore::replace(const SecretQuery& query, const Bytes& value) {
  std::lock_guard lock(mutex_);
  if (auto forced = takeForced(Operation::replace, query.protected_store)) {
    return record(Operation::replace, query, *forced);
  }
  items_[keyOf(query)] = value;
  return record(Operation::replace, query, kSecretSuccess);
}

SecretStatus FakeSecretStore::copy(const SecretQuery& query, Bytes& value) {
  std::lock_guard lock(mutex_);
  if (auto forced = takeForced(Operation::copy, query.protected_store)) return record(Operation::copy, query, *forced);
  auto found = items_.find(keyOf(query));
  if (found == items_.end()) return record(Operation::copy, query, kSecretItemNotFound);
  value = found->second;
  return record(Operation::copy, query, kSecretSuccess);
}

SecretStatus FakeSecretStore::remove(const SecretQuery& query) {
  std::lock_guard lock(mutex_);
  if (auto forced = takeForced(Operation::remove, query.protected_store)) {
    return record(Operation::remove, query, *forced);
  }
  const bool erased = items_.erase(keyOf(query)) > 0;
  return record(Operation::remove, query, erased ? kSecretSuccess : kSecretItemNotFound);
}

SecretStore::Kind FakeSecretStore::kind() const {
  std::lock_guard lock(mutex_);
  return kind_;
}

void FakeSecretStore::setKind(Kind kind) {
  std::lock_guard lock(mutex_);
  kind_ = kind;
}

void FakeSecretStore::forceStatus(Operation operation, bool protected_store, SecretStatus status, int times) {
  std::lock_guard lock(mutex_);
  if (times == 0) {
    forced_.erase({operation, protected_store});
    return;
  }
  forced_[{operation, protected_store}] = Forced{status, times < 0 ? kAlways : times};
}

void FakeSecretStore::clearForcedStatuses() {
  std::lock_guard lock(mutex_);
  forced_.clear();
}

void FakeSecretStore::setItem(const SecretQuery& query, Bytes value) {
  std::lock_guard lock(mutex_);
  items_[keyOf(query)] = std::move(value);
}

std::optional<Bytes> FakeSecretStore::item(const SecretQuery& query) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(keyOf(query));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeSecretStore::itemCount(bool protected_store) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [&](const auto& entry) {
    return std::get<0>(entry.first) == protected_store;
  }));
}

std::vector<FakeSecretStore::Call> FakeSecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeSecretStore::callCount(Operation operation, bool protected_store) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
    return call.operation == operation && call.query.protected_store == protected_store;
  }));
}

std::size_t FakeSecretStore::callCount(Operation operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

void FakeSecretStore::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace kv::platform
