#include "quenda/crashnest/qcr_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.h"
#include "quenda/crashnest/qcr_application.h"
#include "quenda/crashnest/qcr_platform_linux.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/qcr_byte_utilities.h"

namespace kv::quenda {

namespace fs = std::filesystem;

QCRFileManager::QCRFileManager()
    : path_namespace_(QCRApplicationGetBundleIdentifier()),
      root_path_((QCRCachesDirectory() / "com.crashnest.data" / path_namespace_).string()) {}

bool QCRFileManager::fileExistsAtPath(const std::string& path) const {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool QCRFileManager::createFileAtPath(const std::string& path, const std::string& contents) const {
  return platform::replaceFileAtomically(path, contents, 0644) == 0;
}

bool QCRFileManager::moveItemAtPath(const std::string& from, const std::string& to, std::string* error) const {
  const int result = QCRMoveNoReplace(from, to);
  if (result != 0 && error != nullptr) *error = std::strerror(result);
  return result == 0;
}

std::optional<std::string> QCRFileManager::dataWithContentsOfFile(const std::string& path) const {
  platform::FileContents contents = platform::readWholeFile(path);
  if (contents.error != 0) return std::nullopt;
  return std::move(contents.bytes);
}

bool QCRFileManager::createDirectoryAtPath(const std::string& path) const {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec) fs::permissions(path, fs::perms(0755), ec);
  if (ec) {
    QCRErrorLog("Unable to create directory {}", ec.message());
    return false;
  }
  return true;
}

bool QCRFileManager::removeItemAtPath(const std::optional<std::string>& path) const {
  if (!path) {
    QCRErrorLog("Failed to remove file {}: {}", "(null)", "no path");
    return false;
  }
  std::error_code ec;
  const auto removed = fs::remove_all(*path, ec);
  if (!ec && removed == 0) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    QCRErrorLog("Failed to remove file {}: {}", *path, ec.message());
    return false;
  }
  return true;
}

bool QCRFileManager::moveItemAtPath(const std::optional<std::string>& source,
                                    const std::optional<std::string>& directory) const {
  if (!source || !directory) {
    QCRErrorLog("Failed to move file, inputs invalid");
    return false;
  }
  const std::string destination = (fs::path(*directory) / fs::path(*source).filename()).string();
  std::string error;
  if (!moveItemAtPath(*source, destination, &error)) {
    QCRErrorLog("Failed to move file: {}", error);
    return false;
  }
  return true;
}

bool QCRFileManager::didCrashOnPreviousExecution() {
  std::call_once(crash_marker_checked_,
                 [this] { crash_file_marker_exists_ = fileExistsAtPath(root_path_ + "/previously-crashed"); });
  return crash_file_marker_exists_;
}

void QCRFileManager::enumerateFilesInDirectory(
    const std::string& directory, const std::function<void(const std::string&, const std::string&)>& block) const {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    std::string extension = entry.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    block(entry.string(), extension);
  }
}

std::vector<std::string> QCRFileManager::contentsOfDirectory(const std::string& directory) const {
  std::vector<std::string> paths;
  enumerateFilesInDirectory(directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
  return paths;
}

std::string QCRFileManager::versionedPath() const { return root_path_ + "/v5"; }
std::string QCRFileManager::settingsDirectoryPath() const { return versionedPath() + "/settings"; }
std::string QCRFileManager::settingsFilePath() const { return settingsDirectoryPath() + "/settings.json"; }
std::string QCRFileManager::settingsCacheKeyPath() const { return settingsDirectoryPath() + "/cache-key.json"; }
std::string QCRFileManager::structurePath() const { return versionedPath() + "/reports"; }
std::string QCRFileManager::activePath() const { return structurePath() + "/active"; }
std::string QCRFileManager::processingPath() const { return structurePath() + "/processing"; }
std::string QCRFileManager::preparedPath() const { return structurePath() + "/prepared"; }

bool QCRFileManager::createReportDirectories() const {
  return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
         createDirectoryAtPath(preparedPath());
}

std::optional<std::string> QCRFileManager::setupNewPathForExecutionIdentifier(const std::string& execution_id) const {
  std::string path = activePath() + "/" + execution_id;
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

QCRExecutionIdentifierModel::QCRExecutionIdentifierModel() : executionID(QCRNormalizeUUID(QCRGenerateUUID())) {}

std::string QCRLaunchMarkerModel::launchFailureMarkerPath() const {
  return file_manager_.structurePath() + "/launchmarker";
}

bool QCRLaunchMarkerModel::createLaunchFailureMarker() const {
  const std::string path = launchFailureMarkerPath();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  int fd = platform::openRegularFileNoFollow(path.c_str(), kFlags, 0644);
  if (fd < 0 && (errno == ELOOP || errno == EISDIR)) {
    // Whatever stands there is not ours to write through: out of the way, and the marker made.
    const int refused = errno;
    const int aside = platform::setAside(path);
    QCRErrorLog("The launch marker {} is {}; {}", path, platform::fileErrorText(refused),
                aside == 0 ? std::string("set aside") : "cannot be set aside: " + std::string(std::strerror(aside)));
    if (aside == 0) fd = platform::openRegularFileNoFollow(path.c_str(), kFlags, 0644);
  }
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool QCRLaunchMarkerModel::launchFailureMarkerPresent() const {
  return file_manager_.fileExistsAtPath(launchFailureMarkerPath());
}

bool QCRLaunchMarkerModel::removeLaunchFailureMarker() const {
  return file_manager_.removeItemAtPath(launchFailureMarkerPath());
}

bool QCRLaunchMarkerModel::checkForAndCreateLaunchMarker() const {
  if (launchFailureMarkerPresent()) {
    QCRDebugLog("[Crashnest:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
    return true;
  }
  createLaunchFailureMarker();
  return false;
}

}  // namespace kv::quenda
