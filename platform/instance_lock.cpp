#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace kv::platform {
namespace {

constexpr std::size_t kMaxLockFileSize = 32;

pid_t holderOf(const std::filesystem::path& file) {
  const FileContents contents = readRegularFileNoFollow(file, kMaxLockFileSize);
  pid_t pid = 0;
  if (contents.error != 0) return 0;
  const char* end = contents.bytes.data() + contents.bytes.size();
  const auto [rest, failure] = std::from_chars(contents.bytes.data(), end, pid);
  return failure == std::errc() && pid > 0 ? pid : 0;
}


// The lock file opened for writing, when `file` is (or is made) a regular file.
int openLockFile(const std::filesystem::path& file, int& error) {
  const int fd = openRegularFileNoFollow(file.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) error = errno;
  return fd;
}

// Sets aside what stood at `file` when it could not be opened as the lock file. A regular file
// found there now stays: another start has just set the same item aside and made it, and may
// hold the lock on it already.
int setAsideNonFile(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISREG(info.st_mode)) return 0;
  int error = setAside(file);
  if (error == ENOENT) error = 0;  // another start moved it first
  logWarning("instance", "{} is not a regular file; {}", file.string(),
             error == 0 ? "set aside" : std::string("cannot be set aside: ") + std::strerror(error));
  return error;
}

// Whether `file` still names the file open on `fd` (and not what another start put there).
bool namesOpenFile(const std::filesystem::path& file, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(file.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// How many times the lock is taken again when the file locked was moved away meanwhile.
constexpr int kMaxTakes = 4;

std::function<void()>& afterLockHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

InstanceLock::Taken InstanceLock::take(const std::filesystem::path& file) {
  Taken taken;
  for (int attempt = 0; attempt < kMaxTakes; ++attempt) {
    taken.error = 0;
    const int fd = openLockFile(file, taken.error);
    if (fd < 0) {
      if (taken.error != ELOOP && taken.error != EISDIR) return taken;
      // When it cannot be set aside, the start is told why the name cannot be the lock file.
      if (setAsideNonFile(file) != 0) return taken;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      taken.error = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
      ::close(fd);
      if (taken.error == EWOULDBLOCK) taken.holder = holderOf(file);
      return taken;
    }
    if (const auto& hook = afterLockHook()) hook();
    // Another start that found something else at the name may have set the new file aside with it
    // after it was opened here: a lock on a file that no start opens again keeps nobody out.
    if (!namesOpenFile(file, fd)) {
      logWarning("instance", "{} was moved away while its lock was taken; taking it again", file.string());
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    taken.lock.reset(new InstanceLock(fd));
    return taken;
  }
  logWarning("instance", "{} kept being replaced; the lock was not taken", file.string());
  taken.error = EBUSY;
  return taken;
}

void InstanceLock::setAfterLockHookForTesting(std::function<void()> hook) { afterLockHook() = std::move(hook); }

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace kv::platform
