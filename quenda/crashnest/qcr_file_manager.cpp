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
    : caches_(QCRCachesDirectory()),
      path_namespace_(QCRApplicationGetBundleIdentifier()),
      root_path_((caches_ / "com.crashnest.data" / path_namespace_).string()) {}

platform::OwnDirectory QCRFileManager::openFolder(const std::string& path, bool make) const {
  const fs::path folder = fs::path(path).lexically_normal();
  fs::path below = folder.lexically_relative(caches_.lexically_normal());
  fs::path base = caches_;
  if (below.empty() || *below.begin() == "..") {
    base = folder.parent_path();
    below = folder.filename();
  }
  return make ? platform::OwnDirectory::make(base, below, 0755) : platform::OwnDirectory::open(base, below);
}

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
  const platform::OwnDirectory directory = openFolder(path, true);
  const int error = directory ? directory.setMode(0755) : directory.error();
  if (error != 0) {
    QCRErrorLog("Unable to create directory {}", platform::fileErrorText(error));
    return false;
  }
  return true;
}

bool QCRFileManager::removeItemAtPath(const std::optional<std::string>& path) const {
  if (!path) {
    QCRErrorLog("Failed to remove file {}: {}", "(null)", "no path");
    return false;
  }
  const fs::path item = fs::path(*path).lexically_normal();
  const platform::OwnDirectory parent = openFolder(item.parent_path().string(), false);
  const int error = parent ? parent.removeTree(item.filename().string()) : parent.error();
  if (error != 0) {
    QCRErrorLog("Failed to remove file {}: {}", *path, platform::fileErrorText(error));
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
  const platform::OwnDirectory folder = openFolder(directory, false);
  std::vector<fs::path> entries;
  for (const platform::OwnDirectory::Entry& entry : folder.entries()) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    entries.push_back(fs::path(directory) / entry.name);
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
