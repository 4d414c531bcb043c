#pragma once

// The crash reporter's own small key-value store, apart from the host's settings: one file,
// <application support>/<bundle id>/com.crashnest/QCRUserDefaults.plist, where <application
// support> is the reporting core's application-support directory (qcr_platform_linux.h) and
// <bundle id> the main bundle's identifier with "/" replaced by "_" (left out when empty). The
// file holds a dictionary of string keys in the platform's defaults-file form (platform/
// defaults_file.h), which keeps integers, doubles, text and Booleans apart.
//
// Reads and writes change the live values only; `synchronize` writes them, atomically, and
// only when they differ from what was last read from or written to the file. A directory
// standing where the file belongs is removed; an unreadable file reads as an empty store;
// write failures are logged and the live values stay. Safe from any thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/defaults.h"

namespace kv::quenda {

class QCRUserDefaults {
 public:
  // The process-wide store, created on first use.
  static QCRUserDefaults& standardUserDefaults();
  // The directory of the process-wide store.
  static std::filesystem::path defaultDirectory();

  // A store whose file lies in `directory` (tests give their own).
  explicit QCRUserDefaults(std::filesystem::path directory);
  QCRUserDefaults(const QCRUserDefaults&) = delete;
  QCRUserDefaults& operator=(const QCRUserDefaults&) = delete;

  const std::filesystem::path& directoryURL() const { return directory_; }
  const std::filesystem::path& fileURL() const { return file_; }

  std::optional<platform::DefaultsValue> objectForKey(const std::string& key) const;
  // The value when it is a number (a double is cut to its integer part), else 0.
  long integerForKey(const std::string& key) const;
  // Nothing removes the key.
  void setObject(const std::string& key, std::optional<platform::DefaultsValue> value);
  void setInteger(long value, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void synchronize();

 private:
  void load();

  std::filesystem::path directory_;
  std::filesystem::path file_;
  mutable std::mutex access_;
  std::mutex io_;
  platform::DefaultsDictionary persisted_;
  platform::DefaultsDictionary data_;
};

}  // namespace kv::quenda
