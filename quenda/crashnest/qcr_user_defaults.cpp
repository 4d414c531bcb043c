#include "quenda/crashnest/qcr_user_defaults.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/defaults_file.h"
#include "platform/own_directory.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/crashnest/qcr_application.h"
#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

namespace fs = std::filesystem;

QCRUserDefaults& QCRUserDefaults::standardUserDefaults() {
  static auto* instance = new QCRUserDefaults(defaultDirectory());
  return *instance;
}

fs::path QCRUserDefaults::defaultDirectory() {
  fs::path directory = QNDCurrentHostInfo()->application_support_directory;
  if (const std::string bundle = QCRApplicationGetBundleIdentifier(); !bundle.empty()) directory /= bundle;
  return directory / "com.crashnest";
}

QCRUserDefaults::QCRUserDefaults(fs::path directory)
    : directory_(std::move(directory)), file_(directory_ / "QCRUserDefaults.plist") {
  load();
}

void QCRUserDefaults::load() {
  std::lock_guard io(io_);
  std::error_code ec;
  if (fs::is_directory(file_, ec)) {
    QCRErrorLog("Found directory where file expected. Removing conflicting directory");
    fs::remove_all(file_, ec);
    if (ec) QCRErrorLog("Error removing conflicting directory: {}", ec.message());
  } else if (fs::exists(file_, ec)) {
    const platform::FileContents contents = platform::readWholeFile(file_);
    std::optional<platform::DefaultsDictionary> values;
    if (contents.error == 0) values = platform::decodeDefaultsFile(contents.bytes);
    if (values) {
      persisted_ = std::move(*values);
    } else {
      QCRErrorLog("Failed to read existing UserDefaults file");
    }
  }
  std::lock_guard access(access_);
  data_ = persisted_;
}

std::optional<platform::DefaultsValue> QCRUserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard lock(access_);
  const auto found = data_.find(key);
  if (found == data_.end()) return std::nullopt;
  return found->second;
}

long QCRUserDefaults::integerForKey(const std::string& key) const {
  const auto value = objectForKey(key);
  if (!value) return 0;
  if (const auto* integer = std::get_if<std::int64_t>(&*value)) return static_cast<long>(*integer);
  if (const auto* number = std::get_if<double>(&*value)) {
    return *number > -9.2e18 && *number < 9.2e18 ? static_cast<long>(*number) : 0;
  }
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag ? 1 : 0;
  return 0;
}

void QCRUserDefaults::setObject(const std::string& key, std::optional<platform::DefaultsValue> value) {
  std::lock_guard lock(access_);
  if (value) {
    data_[key] = std::move(*value);
  } else {
    data_.erase(key);
  }
}

void QCRUserDefaults::setInteger(long value, const std::string& key) {
  setObject(key, platform::DefaultsValue(static_cast<std::int64_t>(value)));
}

void QCRUserDefaults::removeObjectForKey(const std::string& key) { setObject(key, std::nullopt); }

void QCRUserDefaults::synchronize() {
  std::optional<platform::DefaultsDictionary> copy;
  {
    std::lock_guard lock(access_);
    if (persisted_ != data_) copy = data_;
  }
  if (!copy) return;
  {
    std::lock_guard io(io_);
    if (const platform::OwnDirectory folder = platform::OwnDirectory::makeLast(directory_); !folder) {
      QCRErrorLog("Failed to create directory with error: {}", platform::fileErrorText(folder.error()));
    }
    if (platform::replaceFileAtomically(file_, platform::encodeDefaultsFile(*copy), 0600) != 0) {
      // Still differing from the file: the next synchronize tries again.
      QCRErrorLog("Unable to open file for writing at path {}", file_.string());
      return;
    }
  }
  std::lock_guard lock(access_);
  persisted_ = std::move(*copy);
}

}  // namespace kv::quenda
