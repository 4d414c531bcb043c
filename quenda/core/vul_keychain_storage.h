#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/secret_store.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/result.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// An object that can be kept in the keychain: it archives itself to bytes (or fails).
class VULArchivable {
 public:
  virtual ~VULArchivable() = default;
  virtual Result<Bytes> archive() const = 0;
};

// Objects kept as keychain items of one service, with a small in-memory cache in front.
//
// All cache access runs on a serial cache queue and all keychain access on a serial keychain
// queue; completions run on one of those queues, never on the caller's thread. A get issued
// after a set of the same key answers from the cache, even while the keychain write is pending.
// A write that fails takes its object out of the cache again, so the cache never holds what the
// keychain refused.
class VULKeychainStorage {
 public:
  using Object = std::shared_ptr<const VULArchivable>;
  using Unarchiver = std::function<Result<Object>(const Bytes&)>;
  using ObjectCompletion = std::function<void(Object, std::optional<QNDError>)>;
  using ErrorCompletion = std::function<void(std::optional<QNDError>)>;

  static constexpr std::size_t kDefaultCacheLimit = 5;

  // `store`: the host's secret store unless given.
  explicit VULKeychainStorage(std::string service, std::size_t cache_limit = kDefaultCacheLimit,
                              platform::SecretStore* store = nullptr);
  ~VULKeychainStorage();
  VULKeychainStorage(const VULKeychainStorage&) = delete;
  VULKeychainStorage& operator=(const VULKeychainStorage&) = delete;

  // The object for `key`, or nothing (with no error) when there is none. `unarchive` turns the
  // stored bytes back into an object.
  void getObjectForKey(const std::string& key, Unarchiver unarchive, const std::optional<std::string>& access_group,
                       ObjectCompletion completion);
  // Stores `object`; the completion gets it back on success.
  void setObject(Object object, const std::string& key, const std::optional<std::string>& access_group,
                 ObjectCompletion completion);
  // Succeeds also when nothing was stored.
  void removeObjectForKey(const std::string& key, const std::optional<std::string>& access_group,
                          ErrorCompletion completion);
  void resetInMemoryCache();

  const std::string& service() const { return service_; }

 private:
  struct Shared;
  std::string service_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kv::quenda
