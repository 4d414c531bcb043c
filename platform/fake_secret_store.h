#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/secret_store.h"

namespace kv::platform {

// An in-memory secret store for tests, with the two stores (protected and legacy) kept apart.
// It can be told to fail an operation with a given status, and it records every call, so a
// test can check both what was stored and how the caller got there. Thread-safe.
class FakeSecretStore : public SecretStore {
 public:
  enum class Operation { add, copy, remove, replace };

  // One call as the caller made it, with the status it got back.
  struct Call {
    Operation operation;
    SecretQuery query;
    SecretStatus status;
  };

  // Number of times a forced status applies; kAlways keeps it until cleared.
  static constexpr int kAlways = -1;

  SecretStatus add(const SecretQuery& query, const Bytes& value) override;
  SecretStatus replace(const SecretQuery& query, const Bytes& value) override;
  SecretStatus copy(const SecretQuery& query, Bytes& value) override;
  SecretStatus remove(const SecretQuery& query) override;
  Kind kind() const override;

  // Where it claims to keep its items (files unless told), for the advice callers give.
  void setKind(Kind kind);

  // Makes `operation` on the chosen store return `status` without touching the items, for the
  // next `times` calls (or always). A forced kSecretSuccess on copy leaves `value` untouched, as
  // a store that answers success without data would.
  void forceStatus(Operation operation, bool protected_store, SecretStatus status, int times = kAlways);
  void clearForcedStatuses();

  // Arranging and inspecting items directly; these are not recorded as calls.
  void setItem(const SecretQuery& query, Bytes value);
  std::optional<Bytes> item(const SecretQuery& query) const;
  std::size_t itemCount(bool protected_store) const;

  // Every call so far, in order.
  std::vector<Call> calls() const;
  // Calls of one operation on one store.
  std::size_t callCount(Operation operation, bool protected_store) const;
  // Calls of one operation on either store.
  std::size_t callCount(Operation operation) const;
  void clearCalls();

 private:
  using Key = std::tuple<bool, std::string, std::string>;
  struct Forced {
    SecretStatus status;
    int remaining;
  };

  static Key keyOf(const SecretQuery& query) { return {query.protected_store, query.service, query.account}; }
  std::optional<SecretStatus> takeForced(Operation operation, bool protected_store);
  SecretStatus record(Operation operation, const SecretQuery& query, SecretStatus status);

  mutable std::mutex mutex_;
  std::map<Key, Bytes> items_;
  std::map<std::pair<Operation, bool>, Forced> forced_;
  std::vector<Call> calls_;
  Kind kind_ = Kind::files;
};

}  // namespace kv::platform
