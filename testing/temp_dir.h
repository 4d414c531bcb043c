#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::test_support {

namespace detail {

inline void removeTree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path, ignored);
}

// The folders of the TempDirs alive in this process. What is still here when the process ends
// through exit() is removed then: a test that dies by exit() (Xlib's and Qt's handlers of a broken
// X connection do) skips every destructor on its stack, and a TempDir kept for the whole process
// is never destroyed. Each folder only by the process that made it: a forked child's exit leaves
// its parent's.
class LiveTempDirs {
 public:
  static LiveTempDirs& instance() {
    static LiveTempDirs live;
    return live;
  }
  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_[path] = ::getpid();
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  ~LiveTempDirs() {
    for (const auto& [path, maker] : paths_) {
      if (maker == ::getpid()) removeTree(path);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, pid_t> paths_;
};

inline constexpr std::string_view kFolderPrefix = "kv-test-";

// Removes the folders of test processes that no longer run. A test that overruns its time is
// killed (SIGKILL), past every destructor and exit handler; the next test process that makes a
// folder removes what it left. Each folder's name carries the id of the process that made it.
inline void removeFoldersOfEndedProcesses(const std::filesystem::path& parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string rest = name.substr(kFolderPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos) continue;
    char* end = nullptr;
    const long maker = std::strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dash || maker <= 0) continue;
    if (::kill(static_cast<pid_t>(maker), 0) == 0 || errno != ESRCH) continue;
    removeTree(entry.path());
  }
}

}  // namespace detail

// A fresh private directory for one test, removed with everything in it afterwards (at the
// latest when the process exits, or, if the process is killed, when the next test process makes
// one).
class TempDir {
 public:
  TempDir() {
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    detail::removeFoldersOfEndedProcesses(parent);
    std::string pattern =
        (parent / (std::string(detail::kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    detail::LiveTempDirs::instance().add(path_);
  }
  ~TempDir() {
    detail::removeTree(path_);
    detail::LiveTempDirs::instance().remove(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A runtime folder (XDG_RUNTIME_DIR) of a program under test, below `work`: owner-only, as the
// program's sockets there expect, and private, so that programs of tests running at the same
// time never meet at one socket.
inline std::filesystem::path privateRuntimeDir(const std::filesystem::path& work) {
  const std::filesystem::path folder = work / "run";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

}  // namespace kv::test_support
