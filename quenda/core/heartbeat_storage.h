#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "quenda/core/heartbeats_bundle.h"
#include "quenda/core/result.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

inline constexpr const char* kHeartbeatStorageErrorDomain = "com.quenda.HeartbeatStorage.StorageError";
enum class StorageError : long {
  readError = 0,
  writeError = 1,
  // A waiting operation was called on the storage's own queue, where the wait could never end.
  calledOnStorageQueue = 2,
};
QNDError makeStorageError(StorageError error);

// Where a bundle's bytes live.
class Storage {
 public:
  virtual ~Storage() = default;
  // The stored bytes; readError when they cannot be read (a missing file included).
  virtual Result<Bytes> read() = 0;
  // Stores the bytes, or empty content for nothing; writeError on failure.
  virtual Result<Empty> write(const std::optional<Bytes>& bytes) = 0;
};

// One file, replaced atomically on every write; its directory is made on the first write. It
// is read only as a regular file (no link followed) of at most kMaxHeartbeatFileSize bytes;
// anything else there is logged and set aside ("<name>.damaged"), and reads as no file.
inline constexpr std::size_t kMaxHeartbeatFileSize = 1024 * 1024;
class FileStorage : public Storage {
 public:
  explicit FileStorage(std::filesystem::path url) : url_(std::move(url)) {}
  // "heartbeats-<id>" under "velloran-heartbeat-storage" in the application-support directory.
  // Every ":" of the ID becomes "_"; "%" and "/" are escaped as %25 and %2F so that no ID can
  // leave the directory. Without an application-support directory the path is empty and every
  // read and write fails.
  static std::unique_ptr<FileStorage> storageFor(const std::string& id);
  static std::string fileNameFor(const std::string& id);

  Result<Bytes> read() override;
  Result<Empty> write(const std::optional<Bytes>& bytes) override;
  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
};

// Bytes under one key of a user-defaults suite (never selected by the program).
class UserDefaultsStorage : public Storage {
 public:
  UserDefaultsStorage(std::string suite_name, std::string key)
      : suite_name_(std::move(suite_name)), key_(std::move(key)) {}
  Result<Bytes> read() override;
  Result<Empty> write(const std::optional<Bytes>& bytes) override;

 private:
  std::string suite_name_;
  std::string key_;
};

// Read-modify-write access to one stored bundle. A transform gets the stored bundle (nothing
// when none is stored or it cannot be read) and returns the bundle to store (or nothing).
class HeartbeatStorageProtocol {
 public:
  using Transform = std::function<std::optional<HeartbeatsBundle>(std::optional<HeartbeatsBundle>)>;
  using ReplaceResult = Result<std::optional<HeartbeatsBundle>>;

  virtual ~HeartbeatStorageProtocol() = default;
  // Queues the update and returns at once; a failed save is ignored.
  virtual void updateAsync(Transform transform) = 0;
  // Runs the update and waits; false (nothing done) when called on the storage's queue.
  virtual bool updateSync(Transform transform) = 0;
  // Runs the transform and waits: the bundle stored before, or the save error.
  virtual ReplaceResult replace(Transform transform) = 0;
  // The same without waiting; `completion` runs on the storage's queue.
  virtual void replaceAsync(Transform transform, std::function<void(ReplaceResult)> completion) = 0;
};

// The bundle of one app ID in a JSON file, every access serialised on the ID's own queue. One
// instance per ID while any user holds it.
class HeartbeatStorage : public HeartbeatStorageProtocol, public std::enable_shared_from_this<HeartbeatStorage> {
 public:
  // The live instance for `id`, or a new one over FileStorage::storageFor(id).
  static std::shared_ptr<HeartbeatStorage> instance(const std::string& id);

  HeartbeatStorage(std::string id, std::unique_ptr<Storage> storage);
  ~HeartbeatStorage() override;

  void updateAsync(Transform transform) override;
  bool updateSync(Transform transform) override;
  ReplaceResult replace(Transform transform) override;
  void replaceAsync(Transform transform, std::function<void(ReplaceResult)> completion) override;

  const std::string& id() const { return id_; }
  const platform::WorkerQueue& queue() const { return queue_; }

 private:
  std::optional<HeartbeatsBundle> load();
  Result<Empty> save(const std::optional<HeartbeatsBundle>& bundle);
  ReplaceResult runReplace(const Transform& transform);

  std::string id_;
  std::unique_ptr<Storage> storage_;
  platform::SerialQueue queue_;
};

}  // namespace kv::quenda
