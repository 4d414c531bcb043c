/*
 * Persists each app ID's heartbeat bundle. FileStorage and UserDefaultsStorage only move bytes.
 * HeartbeatStorage turns those bytes into bundles through JSON and runs every read-modify-write on
 * the ID's serial queue, so transforms never interleave. instance() keeps a process-wide map of
 * weak pointers, so every caller shares one object while any of them holds it, and the destructor
 * drops the dead entry. Queued work holds a shared_ptr to the instance, keeping it alive until the
 * work has run. Waiting calls refuse to run on the queue itself.
 */
#include "quenda/core/heartbeat_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/own_directory.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/unfair_lock.h"
#include "quenda/core/vul_user_defaults.h"

namespace kv::quenda {
namespace {

using InstanceMap = std::map<std::string, std::weak_ptr<HeartbeatStorage>>;

UnfairLock<InstanceMap>& instanceCache() {
  // Never destroyed, so a storage released during process shutdown can still lock it in its
  // destructor.
  static auto* cache = new UnfairLock<InstanceMap>();  // lives for the process
  return *cache;
}

}  // namespace

QNDError makeStorageError(StorageError error) {
  return QNDError(kHeartbeatStorageErrorDomain, static_cast<long>(error));
}

std::string FileStorage::fileNameFor(const std::string& id) {
  // ":" becomes "_"; "%", "/" and NUL are escaped.
  std::string name =
      "heartbeats-" + platform::percentEncode(id, [](unsigned char c) { return c != '%' && c != '/' && c != '\0'; });
  std::replace(name.begin(), name.end(), ':', '_');
  return name;
}

std::unique_ptr<FileStorage> FileStorage::storageFor(const std::string& id) {
  const std::filesystem::path root = QNDCurrentHostInfo()->application_support_directory;
  if (root.empty()) return std::make_unique<FileStorage>(std::filesystem::path());
  return std::make_unique<FileStorage>(root / "velloran-heartbeat-storage" / fileNameFor(id));
}

Result<Bytes> FileStorage::read() {
  if (url_.empty()) return makeStorageError(StorageError::readError);
  const platform::FileContents contents = platform::readRegularFileNoFollow(url_, kMaxHeartbeatFileSize);
  if (contents.error != 0) {
    if (contents.error != ENOENT) {
      // A folder, a link or an oversized file where the heartbeats belong: out of the way, so
      // that the next write can store them again.
      platform::logWarning("quenda", "heartbeat file {} cannot be read ({}); set aside", url_.string(),
                           platform::fileErrorText(contents.error));
      platform::setAside(url_);
    }
    // A missing file lands here too; load() reads any error as no stored bundle.
    return makeStorageError(StorageError::readError);
  }
  return bytesOf(contents.bytes);
}

Result<Empty> FileStorage::write(const std::optional<Bytes>& bytes) {
  if (url_.empty()) return makeStorageError(StorageError::writeError);
  if (!platform::OwnDirectory::makeLast(url_.parent_path())) return makeStorageError(StorageError::writeError);
  // Nothing is stored as an empty file, which load() reads as no bundle.
  const std::string text = bytes ? textOf(*bytes) : std::string();
  // The atomic replace means a reader sees either the old content or the new, never a partial
  // write; mode 0600 limits access to the owner.
  if (platform::replaceFileAtomically(url_, text, 0600) != 0) return makeStorageError(StorageError::writeError);
  return Empty{};
}

Result<Bytes> UserDefaultsStorage::read() {
  VULUserDefaults defaults(suite_name_);
  const auto value = defaults.objectForKey(key_);
  if (value) {
    // A value of any other type counts as unreadable.
    if (const auto* data = std::get_if<Bytes>(&*value)) return *data;
  }
  return makeStorageError(StorageError::readError);
}

Result<Empty> UserDefaultsStorage::write(const std::optional<Bytes>& bytes) {
  VULUserDefaults defaults(suite_name_);
  if (bytes) {
    defaults.setObject(key_, platform::DefaultsValue(*bytes));
  } else {
    defaults.removeObjectForKey(key_);
  }
  return Empty{};
}

std::shared_ptr<HeartbeatStorage> HeartbeatStorage::instance(const std::string& id) {
  return instanceCache().withLock([&](InstanceMap& map) {
    // For a new ID, operator[] adds an empty weak_ptr whose lock() is null. Holding the map lock
    // through creation gives two racing callers the same instance.
    auto& entry = map[id];
    if (auto alive = entry.lock()) return alive;
    auto created = std::make_shared<HeartbeatStorage>(id, FileStorage::storageFor(id));
    entry = created;
    return created;
  });
}

HeartbeatStorage::HeartbeatStorage(std::string id, std::unique_ptr<Storage> storage)
    : id_(id), storage_(std::move(storage)), queue_("com.heartbeat.storage." + id) {}

HeartbeatStorage::~HeartbeatStorage() {
  // Only our own (now dead) entry goes: a new instance registered meanwhile keeps its place.
  instanceCache().withLock([&](InstanceMap& map) {
    auto found = map.find(id_);
    if (found != map.end() && found->second.expired()) map.erase(found);
  });
}

std::optional<HeartbeatsBundle> HeartbeatStorage::load() {
  Result<Bytes> bytes = storage_->read();
  if (!bytes.ok() || bytes.value().empty()) return std::nullopt;
  const auto json = platform::parseJsonText(bytes.value());
  if (!json) return std::nullopt;
  // Unparseable JSON or a malformed bundle also gives nothing, so the next save overwrites the
  // file.
  return HeartbeatsBundle::fromJson(*json);
}

Result<Empty> HeartbeatStorage::save(const std::optional<HeartbeatsBundle>& bundle) {
  if (!bundle) return storage_->write(std::nullopt);
  std::string text;
  try {
    // dump() throws on agent text that is not valid UTF-8; that becomes a writeError instead of an
    // exception.
    text = bundle->toJson().dump();
  } catch (const nlohmann::json::exception&) {
    return makeStorageError(StorageError::writeError);
  }
  return storage_->write(bytesOf(text));
}

HeartbeatStorageProtocol::ReplaceResult HeartbeatStorage::runReplace(const Transform& transform) {
  std::optional<HeartbeatsBundle> previous = load();
  Result<Empty> saved = save(transform(previous));
  // On a failed save the previous bundle is withheld, so callers hand nothing over.
  if (!saved.ok()) return saved.error();
  return previous;
}

void HeartbeatStorage::updateAsync(Transform transform) {
  auto self = shared_from_this();
  // Capturing self keeps the instance alive until the task runs, even after its last user lets go.
  queue_.post([self, transform = std::move(transform)] { (void)self->save(transform(self->load())); });
}

bool HeartbeatStorage::updateSync(Transform transform) {
  return queue_.sync([&] { (void)save(transform(load())); });
}

HeartbeatStorageProtocol::ReplaceResult HeartbeatStorage::replace(Transform transform) {
  std::optional<ReplaceResult> outcome;
  // When called on this queue, sync() returns false without running the lambda, leaving outcome
  // empty.
  if (!queue_.sync([&] { outcome.emplace(runReplace(transform)); })) {
    return makeStorageError(StorageError::calledOnStorageQueue);
  }
  return std::move(*outcome);
}

void HeartbeatStorage::replaceAsync(Transform transform, std::function<void(ReplaceResult)> completion) {
  auto self = shared_from_this();
  queue_.post([self, transform = std::move(transform), completion = std::move(completion)] {
    ReplaceResult outcome = self->runReplace(transform);
    if (completion) completion(std::move(outcome));
  });
}

}  // namespace kv::quenda
