#include "app/shell/install_location.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/log.h"

namespace kv::shell {

namespace fs = std::filesystem;

namespace {

bool isInside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.lexically_normal().string(), f = folder.lexically_normal().string();
  if (f.empty()) return false;
  const std::string prefix = f.back() == '/' ? f : f + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

std::string failureText(const std::string& error) { return std::string(kMoveFailedAdvice) + "\n\n" + error; }

}  // namespace

bool shouldOfferMove(const InstallLocation& location, InstallFiles& files) {
  const fs::path folder = resolved(location.running_folder);
  if (!files.exists(folder / kBundleMarker)) return false;  // the build tree or a system install
  if (isInside(folder, "/usr") || isInside(folder, "/opt")) return false;
  return resolved(folder.parent_path()) != resolved(location.applicationsFolder());
}

std::optional<fs::path> installedCopy(const InstallLocation& location, InstallFiles& files) {
  const fs::path folder = resolved(location.running_folder);
  if (folder != resolved(location.destination()) || !files.exists(folder / kBundleMarker)) return std::nullopt;
  return location.destination();
}

bool moveBundle(const InstallLocation& location, InstallFiles& files, InstallProcesses& processes, std::string& error) {
  const fs::path source = resolved(location.running_folder);
  const fs::path applications = location.applicationsFolder();
  const fs::path destination = location.destination();
  if (!files.createFolder(applications, error)) return false;

  if (files.exists(destination)) {
    for (const pid_t pid : processes.runningFrom(resolved(destination))) {
      processes.askToQuit(pid);
      if (!processes.waitForExit(pid, kQuitWaitSeconds)) {
        error = "Kestrelvane is still running from the Applications folder and did not quit. Quit it, then try again.";
        return false;
      }
    }
  }

  fs::path staging;
  if (!files.makeTemporaryFolder(applications, ".Kestrelvane-", staging, error)) return false;
  const fs::path staged = staging / kBundleName;
  if (!files.copyTree(source, staged, error) || !files.swapInto(staged, destination, error)) {
    files.removeAll(staging);
    return false;
  }
  // The new copy is in place; what now lies at `staged` is the copy it replaced.
  if (files.exists(staged)) {
    std::string trash_error;
    if (!files.moveToTrash(staged, trash_error)) {
      platform::logWarning("install", "the replaced copy could not be moved to the Trash ({}); removing it", trash_error);
    }
  }
  files.removeAll(staging);

  if (!files.isOnRemovableOrReadOnlyStorage(source)) {
    std::string trash_error;
    if (!files.moveToTrash(source, trash_error)) {
      platform::logWarning("install", "the copy started from {} stays where it is ({})", source.string(), trash_error);
    }
  }
  return true;
}

MoveOutcome moveToApplicationsIfNeeded(const InstallLocation& location, InstallFiles& files,
                                       InstallProcesses& processes, InstallDialogs& dialogs, InstallLauncher& launcher) {
  if (!shouldOfferMove(location, files)) return MoveOutcome::stay;
  for (;;) {
    dialogs.askToMove();
    std::string error;
    if (moveBundle(location, files, processes, error)) break;
    platform::logError("install", "moving to {} failed: {}", location.destination().string(), error);
    if (!dialogs.moveFailed(failureText(error))) return MoveOutcome::quit;
  }
  for (;;) {
    std::string error;
    if (launcher.start(location.destination() / kProgramName, error)) return MoveOutcome::relaunched;
    platform::logError("install", "the installed copy did not start: {}", error);
    if (!dialogs.moveFailed(failureText(error))) return MoveOutcome::quit;
  }
}

// --- Linux backends -------------------------------------------------------------------------

bool InstallFilesLinux::exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool InstallFilesLinux::createFolder(const fs::path& path, std::string& error) {
  std::error_code code;
  fs::create_directories(path, code);
  if (code) error = code.message();
  return !code;
}

bool InstallFilesLinux::makeTemporaryFolder(const fs::path& parent, const std::string& prefix, fs::path& made,
                                            std::string& error) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  made = pattern;
  return true;
}

bool InstallFilesLinux::copyTree(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code code;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
  if (code) error = code.message();
  return !code;
}

bool InstallFilesLinux::swapInto(const fs::path& from, const fs::path& to, std::string& error) {
  const int flags = exists(to) ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool InstallFilesLinux::moveToTrash(const fs::path& path, std::string& error) {
  // Qt 6.4 needs the data folder to exist: without it, it "succeeds" by moving the file into
  // the current directory. Make sure of the folder and check where the file went.
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (data.isEmpty() || !QDir().mkpath(data)) {
    error = "The Trash could not be found.";
    return false;
  }
  QFile file(QString::fromStdString(path.string()));
  if (!file.moveToTrash()) {
    error = file.errorString().toStdString();
    return false;
  }
  const fs::path placed = file.fileName().toStdString();
  if (!placed.is_absolute() || placed.parent_path().filename() != "files") {
    platform::logError("install", "{} was moved to {} instead of the Trash", path.string(), placed.string());
  }
  return true;
}

void InstallFilesLinux::removeAll(const fs::path& path) {
  std::error_code code;
  fs::remove_all(path, code);
  if (code) platform::logWarning("install", "could not remove {}: {}", path.string(), code.message());
}

bool InstallFilesLinux::isOnRemovableOrReadOnlyStorage(const fs::path& path) {
  for (const char* removable : {"/media", "/run/media", "/mnt"}) {
    if (isInside(path, removable)) return true;
  }
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

std::vector<pid_t> InstallProcessesLinux::runningFrom(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == ::getpid()) continue;
    std::error_code link_error;
    const fs::path program = fs::read_symlink(entry.path() / "exe", link_error);
    if (!link_error && isInside(program, folder)) found.push_back(pid);
  }
  return found;
}

void InstallProcessesLinux::askToQuit(pid_t pid) { ::kill(pid, SIGTERM); }

bool InstallProcessesLinux::waitForExit(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is a child of ours
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kv::shell
