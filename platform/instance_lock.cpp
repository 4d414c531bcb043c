#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace kv::platform {
namespace {

constexpr std::size_t kMaxLockFileSize = 32;
// How long a start waits for another to decide about the lock file: far longer than a decision
// takes, short enough that a start stopped in the middle of one keeps nobody out for good.
constexpr auto kFolderLockPatience = std::chrono::seconds(20);
constexpr auto kFolderLockPoll = std::chrono::milliseconds(10);

pid_t holderOf(int fd) {
  char text[kMaxLockFileSize];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  pid_t pid = 0;
  if (got <= 0) return 0;
  const auto [rest, failure] = std::from_chars(text, text + got, pid);
  return failure == std::errc() && pid > 0 ? pid : 0;
}

std::function<void()>& afterLockHook() {
  static std::function<void()> hook;
  return hook;
}

// The folder's own lock, held while a start decides what stands at the lock file's name.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockPatience;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        error_ = errno == EWOULDBLOCK ? EBUSY : errno;
        return;
      }
      std::this_thread::sleep_for(kFolderLockPoll);
    }
  }
  ~FolderLock() {
    if (error_ == 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Opens the lock file `name` in `folder` for writing, making it when missing; what stands there
// and is not a regular file is set aside first. -1 with `error` set when it cannot be had.
int openLockFile(const OwnDirectory& folder, const std::string& name, int& error) {
  int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENXIO) errno = EISDIR;  // a pipe that nobody reads
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EISDIR;
  }
  error = fd >= 0 ? 0 : errno;
  if (const auto& hook = afterLockHook()) hook();
  if (fd >= 0 || (error != ELOOP && error != EISDIR)) return fd;
  const int aside = setAsideAt(folder.fd(), name);
  logWarning("instance", "{} is not a regular file; {}", (folder.path() / name).string(),
             aside == 0 ? std::string("set aside") : std::string("cannot be set aside: ") + std::strerror(aside));
  // When it cannot be set aside, the start is told why the name cannot be the lock file.
  if (aside != 0) return -1;
  fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  error = fd >= 0 ? 0 : errno;
  return fd;
}

}  // namespace

InstanceLock::Taken InstanceLock::take(OwnDirectory folder, const std::string& name) {
  Taken taken;
  if (!folder) {
    taken.error = folder.error();
    return taken;
  }
  int fd = -1;
  {
    const FolderLock deciding(folder.fd());
    if (deciding.error() != 0) {
      logWarning("instance", "{} stayed locked by another start; the lock was not taken", folder.path().string());
      taken.error = deciding.error();
      return taken;
    }
    fd = openLockFile(folder, name, taken.error);
    if (fd < 0) return taken;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      taken.error = errno;
      if (taken.error == EWOULDBLOCK) taken.holder = holderOf(fd);
      ::close(fd);
      return taken;
    }
    // Before the folder is let go, so that a start refused next finds who holds it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
  }
  taken.lock.reset(new InstanceLock(std::move(folder), fd));
  return taken;
}

InstanceLock::Taken InstanceLock::take(const std::filesystem::path& file) {
  return take(OwnDirectory::open(file.parent_path(), {}), file.filename().string());
}

void InstanceLock::setAfterLockHookForTesting(std::function<void()> hook) { afterLockHook() = std::move(hook); }

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace kv::platform
