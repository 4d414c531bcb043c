#pragma once

// User logs, custom keys and non-fatal records, written at once into the current report's record
// files so that they survive a crash without work at crash time. Nothing is stored before the
// crash-time context is initialised (qcr_context.h).
//
// - Key-value stores (the user's custom keys and the SDK's internal keys): each write appends
//   "kv" lines (key and value hex; a removal has value null) to the incremental file. After 64
//   appended entries, or after a removal, the store is compacted on the logging queue: the merged
//   view (the compacted file, then the incremental file in order) is written to a temporary file,
//   which is renamed over the compacted file, and only then is the incremental file removed; a
//   crash at any point leaves every key in one of the files. A compaction keeps at most the
//   store's maximum count of keys (the first ones of the merged view's order).
// - A/B stores (log lines, non-fatal errors, custom exceptions): records are appended to the
//   active file; once it holds its maximum size (log) or maximum entries (errors, custom
//   exceptions), the other file is emptied and becomes the active one, so a store keeps at most
//   the current file and the previous full one. A store whose limit is 0 stores nothing.
//
// All writes run on the reporter's serial logging queue; the active paths are read and changed
// under one process-wide lock. Failures go to the SDK log (or, for the two public warnings, the
// warning log bridge); callers get no error.
//
// Dictionaries of keys and values are JSON objects in their own order: a null value removes the
// key; a string value is stored as it is and any other value as its JSON text. An empty key is
// invalid, and a dictionary with an invalid key writes nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quenda/core/qnd_error.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_user_logging_state.h"

namespace kv::quenda {

struct QCRContextInitData;

using QCRKeyValues = nlohmann::ordered_json;

// Fills the stores' paths and limits from the init data, sets the active paths to the A files and
// zeroes the counters. Called by context set-up.
void QCRUserLoggingInit(const QCRContextInitData& init_data);

// --- Keys and values ------------------------------------------------------------------------

void QCRUserLoggingRecordUserKeyValue(const std::string& key, const nlohmann::json& value);
void QCRUserLoggingRecordUserKeysAndValues(const QCRKeyValues& dictionary);
void QCRUserLoggingRecordInternalKeyValue(const std::string& key, const nlohmann::json& value);
// Written at once on the calling thread; never compacts.
void QCRUserLoggingWriteInternalKeyValue(const std::string& key, const nlohmann::json& value);
void QCRUserLoggingRecordKeyValue(const std::string& key, const nlohmann::json& value,
                                  const QCRUserLoggingKVStorage* storage, std::atomic<std::uint32_t>* counter);
void QCRUserLoggingRecordKeysAndValues(const QCRKeyValues& dictionary, const QCRUserLoggingKVStorage* storage,
                                       std::atomic<std::uint32_t>* counter);
// Appends to the incremental file (on the logging queue) and queues a compaction when due.
void QCRUserLoggingWriteKeysAndValues(const QCRKeyValues& dictionary, const QCRUserLoggingKVStorage* storage,
                                      std::atomic<std::uint32_t>* counter, bool force_compaction);
void QCRUserLoggingCompactKVEntries(const QCRUserLoggingKVStorage* storage);
// The merged view of both files: keys and values as hex text, or decoded when asked (a removed
// key is absent). Nothing for an invalid store or before initialisation.
std::optional<QCRKeyValues> QCRUserLoggingGetCompactedKVEntries(const QCRUserLoggingKVStorage* storage,
                                                                bool decode_hex);
// The "kv" objects of one file, in file order.
std::optional<std::vector<nlohmann::json>> QCRUserLoggingStoredKeyValues(const char* path);

// --- A/B stores -----------------------------------------------------------------------------

using QCRUserLoggingWriteBlock = std::function<void(QCRFile*)>;
// Appends one record through `write` to the store's active file and queues the check that swaps
// the files when the active one is full.
void QCRUserLoggingWriteAndCheckABFiles(const QCRUserLoggingABStorage* storage,
                                        std::atomic<const char*>* active_path, const QCRUserLoggingWriteBlock& write);

// --- Log lines ------------------------------------------------------------------------------

// Stores one line in the log store (cut to the store's maximum size).
void QCRLog(const std::optional<std::string>& message);
template <typename... Args>
void QCRLog(fmt::format_string<Args...> format, Args&&... args) {
  QCRLog(std::optional<std::string>(fmt::format(format, std::forward<Args>(args)...)));
}
void QCRLogInternal(const QCRUserLoggingABStorage* storage, std::atomic<const char*>* active_path,
                    const std::optional<std::string>& message);
void QCRLogInternalWrite(QCRFile* file, const std::string& message, std::uint64_t time);

// --- Non-fatal errors -----------------------------------------------------------------------

// Stores one non-fatal error: its domain, code and user information, the additional user
// information, the rollouts text (ready JSON), the stack addresses and the time (milliseconds
// since 1970).
void QCRUserLoggingRecordError(const std::optional<QNDError>& error, const nlohmann::json& additional_user_info,
                               const std::optional<std::string>& rollouts, const std::vector<std::uint64_t>& stack,
                               std::uint64_t time);

std::uint32_t QCRUserLoggingMaxLogSize();
std::uint32_t QCRUserLoggingMaxErrorSize();

}  // namespace kv::quenda
