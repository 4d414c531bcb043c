#pragma once

// The crash reporter's directory tree under the user's caches directory:
//
//   <caches>/com.crashnest.data/<bundle id>            rootPath
//     previously-crashed                                 written at crash time
//     v5/                                                versionedPath
//       settings/settings.json, settings/cache-key.json
//       reports/                                         structurePath
//         launchmarker                                   launch-failure marker
//         active/<execution id>/                         reports of this launch and undecided ones
//         processing/<execution id>/                     reports being symbolicated
//         prepared/<execution id>/                       reports waiting for the transport
//
// <bundle id> is the main bundle's identifier with every "/" replaced by "_". A report keeps
// its directory name (its launch's execution identifier) as it moves from state to state, and
// a move never replaces an existing entry. Failures are logged and answered with false or
// nothing. The file manager holds no lock.
//
// Every folder of the tree is opened below the caches directory without following a link
// (platform::OwnDirectory): a link, file or pipe where one of them belongs is set aside when the
// folder is made, lists nothing, and nothing is ever removed through it.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/own_directory.h"

namespace kv::quenda {

class QCRFileManager {
 public:
  QCRFileManager();

  const std::string& rootPath() const { return root_path_; }
  const std::string& pathNamespace() const { return path_namespace_; }
  bool crashFileMarkerExists() const { return crash_file_marker_exists_; }

  bool fileExistsAtPath(const std::string& path) const;
  bool createFileAtPath(const std::string& path, const std::string& contents) const;
  // Refuses (EEXIST) when `to` exists. `error` receives the reason of a failure.
  bool moveItemAtPath(const std::string& from, const std::string& to, std::string* error) const;
  std::optional<std::string> dataWithContentsOfFile(const std::string& path) const;

  // With intermediate directories, mode 0755; a non-folder in the way is set aside.
  bool createDirectoryAtPath(const std::string& path) const;
  // Removes a file or a directory with its contents; a link is removed itself.
  bool removeItemAtPath(const std::optional<std::string>& path) const;
  // Moves `source` into `directory` under its own name.
  bool moveItemAtPath(const std::optional<std::string>& source, const std::optional<std::string>& directory) const;

  // Whether rootPath/"previously-crashed" existed at the first call of this manager.
  bool didCrashOnPreviousExecution();

  // The entries of `directory` in listing order, hidden ones (".name") skipped: full path and
  // extension (without the dot). An unreadable directory lists nothing.
  void enumerateFilesInDirectory(const std::string& directory,
                                 const std::function<void(const std::string&, const std::string&)>& block) const;
  std::vector<std::string> contentsOfDirectory(const std::string& directory) const;
  std::vector<std::string> activePathContents() const { return contentsOfDirectory(activePath()); }
  std::vector<std::string> processingPathContents() const { return contentsOfDirectory(processingPath()); }
  std::vector<std::string> preparedPathContents() const { return contentsOfDirectory(preparedPath()); }

  std::string versionedPath() const;
  std::string settingsDirectoryPath() const;
  std::string settingsFilePath() const;
  std::string settingsCacheKeyPath() const;
  std::string structurePath() const;
  std::string activePath() const;
  std::string processingPath() const;
  std::string preparedPath() const;

  // active, then processing, then prepared; stops at the first failure.
  bool createReportDirectories() const;
  // Creates activePath/<execution id>; its path, or nothing on failure.
  std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& execution_id) const;

 private:
  // The folder `path`, opened (made, when `make`) below the caches directory.
  platform::OwnDirectory openFolder(const std::string& path, bool make) const;

  std::filesystem::path caches_;
  std::string path_namespace_;
  std::string root_path_;
  bool crash_file_marker_exists_ = false;
  std::once_flag crash_marker_checked_;
};

// The identifier of this launch: a random UUID, lower case without dashes (32 hex characters).
struct QCRExecutionIdentifierModel {
  QCRExecutionIdentifierModel();
  std::string executionID;
};

// The launch-failure marker: created at the start of every launch and removed once the launch
// got going; finding it at start means the previous launch died early.
class QCRLaunchMarkerModel {
 public:
  explicit QCRLaunchMarkerModel(const QCRFileManager& file_manager) : file_manager_(file_manager) {}

  std::string launchFailureMarkerPath() const;
  bool createLaunchFailureMarker() const;
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker() const;
  // True when the marker was already there; otherwise creates it and answers false.
  bool checkForAndCreateLaunchMarker() const;

 private:
  const QCRFileManager& file_manager_;
};

}  // namespace kv::quenda
