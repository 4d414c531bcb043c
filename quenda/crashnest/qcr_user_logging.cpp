#include "quenda/crashnest/qcr_user_logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/atomic_file.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace {

constexpr std::uint32_t kMaxIncrementalCount = 64;
constexpr std::uint32_t kInternalMaxKeyValues = 32;
constexpr std::uint32_t kMaxRecordSize = 131072;

// Guards every store's active path.
std::mutex& abLock() {
  static std::mutex lock;
  return lock;
}

const char* reportFile(const char* name) {
  return QCRDupString((std::string(qcrContext.readonly->reportPath) + "/" + name).c_str());
}

QCRUserLoggingReadOnlyState* readOnlyState() {
  return qcrContext.readonly == nullptr ? nullptr : &qcrContext.readonly->logging;
}

QCRUserLoggingWritableState* writableState() {
  return qcrContext.writable == nullptr ? nullptr : &qcrContext.writable->logging;
}

// A value as stored: null stays null (a removal), a string as it is, anything else as its JSON.
nlohmann::json describe(const nlohmann::json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value;
  return value.dump();
}

// Runs `block` on the logging queue after the work queued so far, without waiting.
void queueOnLoggingQueue(std::function<void()> block) {
  if (platform::SerialQueue* queue = QCRLoggingQueue()) {
    queue->post(std::move(block));
  } else {
    block();
  }
}

void writePairs(QCRFile* file, const char* key, const nlohmann::json& pairs) {
  if (!pairs.is_object() || pairs.empty()) return;
  QCRFileWriteHashKey(file, key);
  QCRFileWriteArrayStart(file);
  for (const auto& [name, value] : pairs.items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    QCRFileWriteArrayStart(file);
    QCRFileWriteArrayEntryHexEncodedString(file, name.c_str());
    QCRFileWriteArrayEntryHexEncodedString(file, text.c_str());
    QCRFileWriteArrayEnd(file);
  }
  QCRFileWriteArrayEnd(file);
}

// The first `max` characters of `text`, cut on a whole UTF-8 sequence; `characters` receives the
// text's length in characters.
std::string firstCharacters(const std::string& text, std::size_t max, std::size_t* characters) {
  std::size_t count = 0;
  std::size_t cut = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (count == max && cut == text.size()) cut = i;
    const std::size_t length = QCRUTF8SequenceLength(bytes + i, text.size() - i);
    i += length == 0 ? 1 : length;
    ++count;
  }
  *characters = count;
  return text.substr(0, cut);
}

void checkAndSwapABFiles(const QCRUserLoggingABStorage* storage, std::atomic<const char*>* active_path,
                         std::size_t file_size) {
  bool swap = false;
  if (!storage->restrictBySize) {
    if (storage->entryCount == nullptr) {
      QCRSDKLogError("Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    swap = storage->entryCount->load() >= storage->maxEntries;
    if (swap) storage->entryCount->store(0);
  } else {
    swap = file_size > storage->maxSize;
  }
  if (!swap) return;
  const char* other = nullptr;
  {
    std::lock_guard lock(abLock());
    other = active_path->load() == storage->aPath ? storage->bPath : storage->aPath;
  }
  if (other != nullptr && other[0] != '\0') ::unlink(other);
  std::lock_guard lock(abLock());
  active_path->store(other);
}

}  // namespace

void QCRUserLoggingInit(const QCRContextInitData& data) {
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  if (state == nullptr || writable == nullptr || qcrContext.readonly->reportPath == nullptr) return;
  state->userKVStorage = {reportFile("user_incremental_kv.qcrrecord"), reportFile("user_compacted_kv.qcrrecord"),
                          kMaxIncrementalCount, data.maxKeyValues};
  state->internalKVStorage = {reportFile("internal_incremental_kv.qcrrecord"),
                              reportFile("internal_compacted_kv.qcrrecord"), kMaxIncrementalCount,
                              kInternalMaxKeyValues};
  state->logStorage = {reportFile("log_a.qcrrecord"), reportFile("log_b.qcrrecord"), data.maxLogSize, 0, true, nullptr};
  state->errorStorage = {reportFile("errors_a.qcrrecord"), reportFile("errors_b.qcrrecord"), 0,
                         data.errorsEnabled ? data.maxCustomExceptions : 0, false, &writable->errorsCount};
  state->customExceptionStorage = {reportFile("custom_exception_a.qcrrecord"),
                                   reportFile("custom_exception_b.qcrrecord"), 0, data.maxCustomExceptions, false,
                                   &writable->customExceptionCount};
  std::lock_guard lock(abLock());
  writable->activeUserLogPath.store(state->logStorage.aPath);
  writable->activeErrorLogPath.store(state->errorStorage.aPath);
  writable->activeCustomExceptionPath.store(state->customExceptionStorage.aPath);
  writable->userKVCount.store(0);
  writable->internalKVCount.store(0);
  writable->errorsCount.store(0);
  writable->customExceptionCount.store(0);
}

// --- Keys and values ------------------------------------------------------------------------

void QCRUserLoggingRecordUserKeyValue(const std::string& key, const nlohmann::json& value) {
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  QCRUserLoggingRecordKeyValue(key, value, state == nullptr ? nullptr : &state->userKVStorage,
                               writable == nullptr ? nullptr : &writable->userKVCount);
}

void QCRUserLoggingRecordUserKeysAndValues(const QCRKeyValues& dictionary) {
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  QCRUserLoggingRecordKeysAndValues(dictionary, state == nullptr ? nullptr : &state->userKVStorage,
                                    writable == nullptr ? nullptr : &writable->userKVCount);
}

void QCRUserLoggingRecordInternalKeyValue(const std::string& key, const nlohmann::json& value) {
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  QCRUserLoggingRecordKeyValue(key, value, state == nullptr ? nullptr : &state->internalKVStorage,
                               writable == nullptr ? nullptr : &writable->internalKVCount);
}

void QCRUserLoggingWriteInternalKeyValue(const std::string& key, const nlohmann::json& value) {
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  if (!QCRContextIsInitialized() || state == nullptr || writable == nullptr) return;
  QCRKeyValues dictionary = QCRKeyValues::object();
  dictionary[key] = describe(value);
  QCRUserLoggingWriteKeysAndValues(dictionary, &state->internalKVStorage, &writable->internalKVCount, false);
}

void QCRUserLoggingRecordKeyValue(const std::string& key, const nlohmann::json& value,
                                  const QCRUserLoggingKVStorage* storage, std::atomic<std::uint32_t>* counter) {
  if (key.empty()) {
    QCRSDKLogWarn("User provided bad key\n");
    return;
  }
  QCRKeyValues dictionary = QCRKeyValues::object();
  dictionary[key] = value;
  QCRUserLoggingRecordKeysAndValues(dictionary, storage, counter);
}

void QCRUserLoggingRecordKeysAndValues(const QCRKeyValues& dictionary, const QCRUserLoggingKVStorage* storage,
                                       std::atomic<std::uint32_t>* counter) {
  if (!QCRContextIsInitialized()) {
    QCRSDKLogWarn("Failed to write key/value pairs. Crashnest context has not initialized yet.\n");
    return;
  }
  if (dictionary.is_null() || (dictionary.is_object() && dictionary.empty())) {
    QCRSDKLogWarn("User provided empty key/value dictionary\n");
    return;
  }
  if (!dictionary.is_object()) {
    QCRSDKLogWarn("User provided bad key/value dictionary\n");
    return;
  }
  QCRKeyValues copy = QCRKeyValues::object();
  bool has_removal = false;
  for (const auto& [key, value] : dictionary.items()) {
    if (key.empty()) {
      QCRSDKLogWarn("User provided bad key\n");
      return;
    }
    copy[key] = describe(value);
    has_removal = has_removal || value.is_null();
  }
  QCRExecuteOnLoggingQueue(
      [&] { QCRUserLoggingWriteKeysAndValues(copy, storage, counter, has_removal); });
}

void QCRUserLoggingWriteKeysAndValues(const QCRKeyValues& dictionary, const QCRUserLoggingKVStorage* storage,
                                      std::atomic<std::uint32_t>* counter, bool force_compaction) {
  if (storage == nullptr || counter == nullptr || storage->incrementalPath == nullptr) {
    QCRSDKLogError("Bad parameters\n");
    return;
  }
  QCRFile file;
  if (!QCRFileInitWithPath(&file, storage->incrementalPath, true)) {
    QCRSDKLogError("Unable to open k-v file\n");
    return;
  }
  for (const auto& [key, value] : dictionary.items()) {
    QCRFileWriteSectionStart(&file, "kv");
    QCRFileWriteHashStart(&file);
    QCRFileWriteHashEntryHexEncodedString(&file, "key", key.c_str());
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    QCRFileWriteHashEntryHexEncodedString(&file, "value", value.is_null() ? nullptr : text.c_str());
    QCRFileWriteHashEnd(&file);
    QCRFileWriteSectionEnd(&file);
  }
  QCRFileClose(&file);
  const std::uint32_t count = counter->fetch_add(static_cast<std::uint32_t>(dictionary.size())) +
                              static_cast<std::uint32_t>(dictionary.size());
  if (force_compaction || count >= storage->maxIncrementalCount) {
    queueOnLoggingQueue([storage, counter] {
      QCRUserLoggingCompactKVEntries(storage);
      counter->store(0);
    });
  }
}

std::optional<std::vector<nlohmann::json>> QCRUserLoggingStoredKeyValues(const char* path) {
  if (!QCRContextIsInitialized()) {
    QCRSDKLogWarn("Failed to read key/value pairs. Crashnest context has not initialized yet.\n");
    return std::nullopt;
  }
  std::vector<nlohmann::json> entries;
  const auto sections = QCRFileReadSections(path == nullptr ? std::string() : std::string(path), true);
  if (!sections) return entries;
  for (const auto& section : *sections) {
    if (section.is_object() && section.contains("kv")) entries.push_back(section["kv"]);
  }
  return entries;
}

std::optional<QCRKeyValues> QCRUserLoggingGetCompactedKVEntries(const QCRUserLoggingKVStorage* storage,
                                                                bool decode_hex) {
  if (storage == nullptr) {
    QCRSDKLogError("storage invalid\n");
    return std::nullopt;
  }
  const auto incremental = QCRUserLoggingStoredKeyValues(storage->incrementalPath);
  const auto compacted = QCRUserLoggingStoredKeyValues(storage->compactedPath);
  if (!incremental || !compacted) return std::nullopt;
  auto decoded = [decode_hex](const nlohmann::json& text) -> nlohmann::json {
    if (!decode_hex || !text.is_string()) return text;
    return QCRFileHexDecodeString(text.get<std::string>()).value_or(std::string());
  };
  QCRKeyValues merged = QCRKeyValues::object();
  for (const auto& entry : *compacted) {
    if (!entry.contains("key") || !entry["key"].is_string() || !entry.contains("value") || !entry["value"].is_string()) {
      QCRSDKLogError("compacted key/value contains a nil and must be dropped\n");
      continue;
    }
    merged[decoded(entry["key"]).get<std::string>()] = decoded(entry["value"]);
  }
  for (const auto& entry : *incremental) {
    if (!entry.contains("key") || !entry["key"].is_string() || !entry.contains("value")) {
      QCRSDKLogError("incremental key/value contains a nil and must be dropped\n");
      continue;
    }
    const std::string key = decoded(entry["key"]).get<std::string>();
    if (entry["value"].is_null()) {
      merged.erase(key);
    } else {
      merged[key] = decoded(entry["value"]);
    }
  }
  return merged;
}

void QCRUserLoggingCompactKVEntries(const QCRUserLoggingKVStorage* storage) {
  if (storage == nullptr || storage->compactedPath == nullptr || storage->incrementalPath == nullptr) {
    QCRSDKLogError("Error: storage invalid\n");
    return;
  }
  const auto merged = QCRUserLoggingGetCompactedKVEntries(storage, false);
  if (!merged) return;

  // The compacted file is replaced in one step (a temporary file renamed over it), and the
  // incremental file goes only after that, so a crash at any point keeps every key somewhere.
  const std::size_t count = merged->size();
  if (count > storage->maxCount) {
    QCRSDKLogInfo("Truncating %d keys from KV set, which is above max %d\n", static_cast<int>(count - storage->maxCount),
                  static_cast<int>(storage->maxCount));
  }
  std::string contents;
  std::size_t written = 0;
  for (const auto& [key, value] : merged->items()) {
    if (written++ == storage->maxCount) break;
    // Hex text needs no escaping: these are the record writer's "kv" lines.
    contents += nlohmann::ordered_json{{"kv", {{"key", key}, {"value", value}}}}.dump();
    contents += '\n';
  }
  if (const int error = platform::replaceFileAtomically(storage->compactedPath, contents, 0644)) {
    QCRSDKLogWarn("Error: Unable to open compacted k-v file %s\n", std::strerror(error));
    return;
  }
  if (::unlink(storage->incrementalPath) != 0) {
    QCRSDKLogWarn("Error: Unable to remove incremental KV store after compaction %s\n", std::strerror(errno));
  }
}

// --- A/B stores -----------------------------------------------------------------------------

void QCRUserLoggingWriteAndCheckABFiles(const QCRUserLoggingABStorage* storage,
                                        std::atomic<const char*>* active_path, const QCRUserLoggingWriteBlock& write) {
  if (storage == nullptr || active_path == nullptr || !write) return;
  const std::uint32_t limit = storage->restrictBySize ? storage->maxSize : storage->maxEntries;
  if (limit == 0) return;
  QCRExecuteOnLoggingQueue([&] {
    const char* path = nullptr;
    {
      std::lock_guard lock(abLock());
      path = active_path->load();
    }
    if (path == nullptr) return;
    QCRFile file;
    if (!QCRFileInitWithPath(&file, path, true)) {
      QCRSDKLogWarn("Unable to open log file\n");
      return;
    }
    write(&file);
    std::size_t size = 0;
    QCRFileCloseWithOffset(&file, &size);
    if (!storage->restrictBySize && storage->entryCount != nullptr) storage->entryCount->fetch_add(1);
    queueOnLoggingQueue([storage, active_path, size] { checkAndSwapABFiles(storage, active_path, size); });
  });
}

// --- Log lines ------------------------------------------------------------------------------

void QCRLog(const std::optional<std::string>& message) {
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  if (!message) return;
  if (!QCRContextIsInitialized() || state == nullptr || writable == nullptr) {
    QCRWarningLog(
        "WARNING: QCRLog has been used before (or concurrently with) Crashnest initialization and cannot be "
        "recorded. The message was: \n{}",
        *message);
    return;
  }
  QCRLogInternal(&state->logStorage, &writable->activeUserLogPath, message);
}

void QCRLogInternal(const QCRUserLoggingABStorage* storage, std::atomic<const char*>* active_path,
                    const std::optional<std::string>& message) {
  if (!message || storage == nullptr) return;
  if (!QCRContextIsInitialized()) {
    QCRWarningLog(
        "WARNING: QCRLog has been used before (or concurrently with) Crashnest initialization and cannot be "
        "recorded. The message was: \n{}",
        *message);
    return;
  }
  std::size_t characters = 0;
  std::string text = firstCharacters(*message, storage->maxSize, &characters);
  if (characters > storage->maxSize) {
    QCRWarningLog("WARNING: Attempted to write {} bytes, but {} is the maximum size of the log. Truncating to {} bytes.\n",
                  characters, storage->maxSize, storage->maxSize);
  }
  timeval now{};
  if (::gettimeofday(&now, nullptr) != 0) return;
  const std::uint64_t time = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000;
  QCRUserLoggingWriteAndCheckABFiles(storage, active_path, [&](QCRFile* file) { QCRLogInternalWrite(file, text, time); });
}

void QCRLogInternalWrite(QCRFile* file, const std::string& message, std::uint64_t time) {
  QCRFileWriteSectionStart(file, "log");
  QCRFileWriteHashStart(file);
  QCRFileWriteHashEntryHexEncodedString(file, "msg", message.c_str());
  QCRFileWriteHashEntryUint64(file, "time", time);
  QCRFileWriteHashEnd(file);
  QCRFileWriteSectionEnd(file);
}

// --- Non-fatal errors -----------------------------------------------------------------------

void QCRUserLoggingRecordError(const std::optional<QNDError>& error, const nlohmann::json& additional_user_info,
                               const std::optional<std::string>& rollouts, const std::vector<std::uint64_t>& stack,
                               std::uint64_t time) {
  if (!error) return;
  QCRUserLoggingReadOnlyState* state = readOnlyState();
  QCRUserLoggingWritableState* writable = writableState();
  if (!QCRContextIsInitialized() || state == nullptr || writable == nullptr) {
    QCRSDKLogWarn("Failed to record error. Crashnest context has not initialized yet.\n");
    return;
  }
  QCRUserLoggingWriteAndCheckABFiles(&state->errorStorage, &writable->activeErrorLogPath, [&](QCRFile* file) {
    QCRFileWriteSectionStart(file, "error");
    QCRFileWriteHashStart(file);
    QCRFileWriteHashEntryHexEncodedString(file, "domain", error->domain.c_str());
    QCRFileWriteHashEntryInt64(file, "code", error->code);
    QCRFileWriteHashEntryUint64(file, "time", time);
    QCRFileWriteHashKey(file, "stacktrace");
    QCRFileWriteArrayStart(file);
    for (std::uint64_t address : stack) QCRFileWriteArrayEntryUint64(file, address);
    QCRFileWriteArrayEnd(file);
    writePairs(file, "info", error->user_info);
    writePairs(file, "extra_info", additional_user_info);
    if (rollouts) QCRFileWriteHashEntryRollouts(file, rollouts->c_str());
    QCRFileWriteHashEnd(file);
    QCRFileWriteSectionEnd(file);
  });
}

std::uint32_t QCRUserLoggingMaxLogSize() { return kMaxRecordSize; }
std::uint32_t QCRUserLoggingMaxErrorSize() { return kMaxRecordSize; }

}  // namespace kv::quenda
