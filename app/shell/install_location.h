#pragma once

// Moving a portable copy of the program into the user's Applications folder at launch, so that
// what the user allows stays attached to one stable copy.
//
// A portable copy is a bundle folder: the program, its "resources" folder and the marker file
// kBundleMarker beside them (the kestrelvane_bundle build target makes one). A program without
// the marker (the build tree, a system install under /usr or /opt) never moves. A bundle whose
// folder lies directly in ~/Applications stays; one anywhere else asks, once per attempt, with
// "Move Kestrelvane to Applications", then:
//   1. asks a copy running from ~/Applications/Kestrelvane to quit (it may be sharing: it must
//      put displays and windows back) and waits for it, at most kQuitWaitSeconds;
//   2. copies the bundle into a temporary folder beside the destination;
//   3. swaps the copy in (an atomic exchange with the installed copy, when there is one);
//   4. only then moves the old installed copy to the Trash;
//   5. moves the bundle it ran from to the Trash, unless it lies on removable or read-only
//      storage (failures there are ignored);
//   6. starts the installed copy and checks that it started; then the caller ends the process.
// A failure in steps 1-4 leaves the installed copy as it was and shows "Kestrelvane couldn't
// move itself" with "Try Again" and "Quit"; a failed start (6) shows the same alert with the
// start's error, where "Try Again" tries the start again.
//
// Files, dialogs and the launcher are narrow interfaces: the product's use the file system,
// message boxes and detached processes; tests use a temporary home and fakes. Main thread only;
// it blocks while it works, as it runs before the program has any window.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kv::shell {

inline constexpr const char* kBundleMarker = "kestrelvane-bundle";
inline constexpr const char* kBundleName = "Kestrelvane";
inline constexpr const char* kProgramName = "kestrelvane";
inline constexpr double kQuitWaitSeconds = 10;

inline constexpr const char* kMoveAlertTitle = "Move Kestrelvane to Applications";
inline constexpr const char* kMoveAlertText =
    "Kestrelvane runs from your Applications folder, so it keeps the permissions you give it. It will move itself "
    "there and reopen.";
inline constexpr const char* kMoveAlertButton = "Move to Applications";
inline constexpr const char* kMoveFailedTitle = "Kestrelvane couldn't move itself";
inline constexpr const char* kMoveFailedAdvice =
    "Drag Kestrelvane into the Applications folder in Finder, then open it from there.";

// The file operations the move needs. Each answers false with `error` set on failure.
class InstallFiles {
 public:
  virtual ~InstallFiles() = default;
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual bool createFolder(const std::filesystem::path& path, std::string& error) = 0;
  // A fresh, empty folder inside `parent` whose name begins with `prefix`.
  virtual bool makeTemporaryFolder(const std::filesystem::path& parent, const std::string& prefix,
                                   std::filesystem::path& made, std::string& error) = 0;
  virtual bool copyTree(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) = 0;
  // Puts `from` at `to`; when `to` exists the two are exchanged at once (never a moment with
  // neither), so `from` then holds the old copy.
  virtual bool swapInto(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) = 0;
  virtual bool moveToTrash(const std::filesystem::path& path, std::string& error) = 0;
  virtual void removeAll(const std::filesystem::path& path) = 0;
  // Whether files at `path` are better left where they are: read-only or removable storage.
  virtual bool isOnRemovableOrReadOnlyStorage(const std::filesystem::path& path) = 0;
};

// Other copies of the program that run from a folder.
class InstallProcesses {
 public:
  virtual ~InstallProcesses() = default;
  // Processes other than this one whose program lies inside `folder`.
  virtual std::vector<pid_t> runningFrom(const std::filesystem::path& folder) = 0;
  // Asks `pid` to quit as the user would (it stops sharing and puts everything back).
  virtual void askToQuit(pid_t pid) = 0;
  // True once `pid` has ended, false when it still runs after `seconds`.
  virtual bool waitForExit(pid_t pid, double seconds) = 0;
};

class InstallDialogs {
 public:
  virtual ~InstallDialogs() = default;
  // The move alert: title, text and its one button; returns however it is ended.
  virtual void askToMove() = 0;
  // The failure alert with "Try Again" and "Quit": true for "Try Again".
  virtual bool moveFailed(const std::string& informative_text) = 0;
};

class InstallLauncher {
 public:
  virtual ~InstallLauncher() = default;
  // Starts `program` as a new process of its own; true once it has started and still runs.
  virtual bool start(const std::filesystem::path& program, std::string& error) = 0;
};

struct InstallLocation {
  std::filesystem::path home;
  // The folder of the running program, symbolic links resolved.
  std::filesystem::path running_folder;

  std::filesystem::path applicationsFolder() const { return home / "Applications"; }
  std::filesystem::path destination() const { return applicationsFolder() / kBundleName; }
};

enum class MoveOutcome {
  stay,      // nothing to do: go on launching
  relaunched,  // the installed copy runs: end this process
  quit,      // the user chose "Quit": end this process
};

// Whether the running program is a portable bundle outside ~/Applications.
bool shouldOfferMove(const InstallLocation& location, InstallFiles& files);

// The installed copy when the program runs from it (the permission guide offers it to drag).
std::optional<std::filesystem::path> installedCopy(const InstallLocation& location, InstallFiles& files);

// The whole check at launch (see above).
MoveOutcome moveToApplicationsIfNeeded(const InstallLocation& location, InstallFiles& files,
                                       InstallProcesses& processes, InstallDialogs& dialogs, InstallLauncher& launcher);

// Steps 1-5; false with `error` when the installed copy was left as it was.
bool moveBundle(const InstallLocation& location, InstallFiles& files, InstallProcesses& processes, std::string& error);

// The product's backends: the file system with the desktop's Trash, /proc and signals.
class InstallFilesLinux : public InstallFiles {
 public:
  bool exists(const std::filesystem::path& path) override;
  bool createFolder(const std::filesystem::path& path, std::string& error) override;
  bool makeTemporaryFolder(const std::filesystem::path& parent, const std::string& prefix,
                           std::filesystem::path& made, std::string& error) override;
  bool copyTree(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) override;
  bool swapInto(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) override;
  bool moveToTrash(const std::filesystem::path& path, std::string& error) override;
  void removeAll(const std::filesystem::path& path) override;
  bool isOnRemovableOrReadOnlyStorage(const std::filesystem::path& path) override;
};

class InstallProcessesLinux : public InstallProcesses {
 public:
  std::vector<pid_t> runningFrom(const std::filesystem::path& folder) override;
  void askToQuit(pid_t pid) override;
  bool waitForExit(pid_t pid, double seconds) override;
};

// Message boxes (needs a QApplication) and detached processes.
class InstallDialogsQt : public InstallDialogs {
 public:
  void askToMove() override;
  bool moveFailed(const std::string& informative_text) override;
};

class InstallLauncherQt : public InstallLauncher {
 public:
  bool start(const std::filesystem::path& program, std::string& error) override;
};

}  // namespace kv::shell
