/*
 * Keeps decoded objects of one keychain service behind a small most-recently-used cache. Each
 * public call copies the shared state pointer into closures posted on the cache queue, the
 * keychain queue, or both, so queued work can outlive the storage object. A set updates the cache
 * first and writes the keychain afterwards. A get answers from the cache or reads and unarchives
 * on the keychain queue, then hops back to the cache queue to insert. Argument errors are also
 * posted, so completions never run on the calling thread.
 */
#include "quenda/core/vul_keychain_storage.h"

#include <utility>

#include "quenda/core/vul_keychain_utils.h"

namespace kv::quenda {
namespace {

// Argument errors use code 0 in the keychain domain, like keychain failures; only the failure
// reason tells them apart.
QNDError argumentError(const std::string& message) {
  return QNDError::withFailureReason(kVULKeychainErrorDomain, 0, message);
}

}  // namespace

// State the queued work needs; kept alive by that work even if the storage goes first.
struct VULKeychainStorage::Shared {
  std::string service;
  // Zero turns caching off: insert stores nothing.
  std::size_t cache_limit;
  // May be null; VULKeychainUtils then falls back to the host's secret store.
  platform::SecretStore* store;
  platform::SerialQueue keychain_queue{"com.vul.KeychainStorage.Keychain"};
  platform::SerialQueue cache_queue{"com.vul.KeychainStorage.InMemoryCache"};
  // Most recently used first; touched only on cache_queue.
  std::list<std::pair<std::string, Object>> cache;

  Shared(std::string s, std::size_t limit, platform::SecretStore* secrets)
      : service(std::move(s)), cache_limit(limit), store(secrets) {}

  // Every item of this storage has the service as its service and the key as its account, always
  // in the data-protection store.
  VULKeychainQuery queryFor(const std::string& key, const std::optional<std::string>& access_group) const {
    VULKeychainQuery query;
    query.service = service;
    query.account = key;
    query.access_group = access_group;
    query.data_protection_keychain = true;
    return query;
  }

  // Linear search; a hit is spliced to the front without copying so it survives eviction longest,
  // and a miss returns null.
  Object cached(const std::string& key) {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first != key) continue;
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
    return nullptr;
  }
  // Erasing first keeps each key at most once; with limit 5 and five entries, a new key goes in
  // front and the oldest is dropped.
  void insert(const std::string& key, Object object) {
    erase(key);
    if (cache_limit == 0) return;
    cache.emplace_front(key, std::move(object));
    while (cache.size() > cache_limit) cache.pop_back();
  }
  void erase(const std::string& key) {
    cache.remove_if([&](const auto& entry) { return entry.first == key; });
  }
  // Takes `object` out only if it is still the one cached for `key`.
  void eraseIfSame(const std::string& key, const Object& object) {
    // Compares pointer identity, so a failed older write cannot remove an object that a newer set
    // of the same key put in.
    cache.remove_if([&](const auto& entry) { return entry.first == key && entry.second == object; });
  }
};

// service_ is copied from the parameter before the parameter is moved into Shared.
VULKeychainStorage::VULKeychainStorage(std::string service, std::size_t cache_limit, platform::SecretStore* store)
    : service_(service), shared_(std::make_shared<Shared>(std::move(service), cache_limit, store)) {}

VULKeychainStorage::~VULKeychainStorage() = default;

void VULKeychainStorage::getObjectForKey(const std::string& key, Unarchiver unarchive,
                                         const std::optional<std::string>& access_group,
                                         ObjectCompletion completion) {
  auto shared = shared_;
  if (key.empty()) {
    shared->cache_queue.post([completion] { completion(nullptr, argumentError("Key must be a non-nil string.")); });
    return;
  }
  shared->cache_queue.post([shared, key, unarchive = std::move(unarchive), access_group, completion]() mutable {
    // A hit completes on the cache queue without touching the keychain.
    if (Object hit = shared->cached(key)) {
      completion(std::move(hit), std::nullopt);
      return;
    }
    // A miss moves to the keychain queue, leaving the cache queue free for other calls while the
    // read runs.
    shared->keychain_queue.post([shared, key, unarchive = std::move(unarchive), access_group, completion] {
      QNDError error;
      const auto data = VULKeychainUtils::getItemWithQuery(shared->queryFor(key, access_group), &error, shared->store);
      if (!data) {
        // The keychain read sets no error when the item does not exist, so an empty domain means
        // no item, reported as nothing with no error.
        if (!error.domain.empty()) {
          completion(nullptr, error);
        } else {
          completion(nullptr, std::nullopt);
        }
        return;
      }
      // A missing unarchiver is reported as an argument error rather than called.
      Result<Object> decoded = unarchive ? unarchive(*data) : Result<Object>(argumentError("No unarchiver given."));
      if (!decoded.ok()) {
        completion(nullptr, decoded.error());
        return;
      }
      Object object = decoded.value();
      // Insertion goes back to the cache queue because the cache is touched only there; a null
      // decoded object is passed on but not cached.
      shared->cache_queue.post([shared, key, object, completion] {
        if (object) shared->insert(key, object);
        completion(object, std::nullopt);
      });
    });
  });
}

void VULKeychainStorage::setObject(Object object, const std::string& key,
                                   const std::optional<std::string>& access_group, ObjectCompletion completion) {
  auto shared = shared_;
  if (key.empty() || !object) {
    const char* message = key.empty() ? "Key must be a non-nil string." : "Object must not be nil.";
    shared->cache_queue.post([completion, message] { completion(nullptr, argumentError(message)); });
    return;
  }
  // Posted ahead of any later get on the same serial queue, so that get sees the new object even
  // before the keychain write finishes.
  shared->cache_queue.post([shared, key, object] { shared->insert(key, object); });
  shared->keychain_queue.post([shared, key, object, access_group, completion] {
    // Undoing the cache entry and completing both happen on the cache queue.
    auto fail = [&](QNDError error) {
      shared->cache_queue.post([shared, key, object, completion, error] {
        shared->eraseIfSame(key, object);
        completion(nullptr, error);
      });
    };
    Result<Bytes> archived = object->archive();
    if (!archived.ok()) {
      fail(archived.error());
      return;
    }
    QNDError error;
    if (!VULKeychainUtils::setItem(archived.value(), shared->queryFor(key, access_group), &error, shared->store)) {
      fail(error);
      return;
    }
    // The success completion runs on the keychain queue.
    completion(object, std::nullopt);
  });
}

void VULKeychainStorage::removeObjectForKey(const std::string& key, const std::optional<std::string>& access_group,
                                            ErrorCompletion completion) {
  auto shared = shared_;
  if (key.empty()) {
    shared->cache_queue.post([completion] { completion(argumentError("Key must be a non-nil string.")); });
    return;
  }
  // The cache entry goes regardless of the keychain result, so after a failed removal the item
  // stays only in the keychain.
  shared->cache_queue.post([shared, key] { shared->erase(key); });
  shared->keychain_queue.post([shared, key, access_group, completion] {
    QNDError error;
    if (!VULKeychainUtils::removeItemWithQuery(shared->queryFor(key, access_group), &error, shared->store)) {
      completion(error);
      return;
    }
    completion(std::nullopt);
  });
}

void VULKeychainStorage::resetInMemoryCache() {
  auto shared = shared_;
  // Only the cache is cleared; keychain items stay.
  shared->cache_queue.post([shared] { shared->cache.clear(); });
}

}  // namespace kv::quenda
