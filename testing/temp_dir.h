#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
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

}  // namespace detail

// A fresh private directory for one test, removed with everything in it afterwards (at the
// latest when the process exits).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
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
