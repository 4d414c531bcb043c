#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/atomic_file.h"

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

}  // namespace

InstanceLock::Taken InstanceLock::take(const std::filesystem::path& file) {
  Taken taken;
  int fd = openLockFile(file, taken.error);
  if (fd < 0 && (taken.error == ELOOP || taken.error == EISDIR) && setAside(file) == 0) {
    fd = openLockFile(file, taken.error);
  }
  if (fd < 0) return taken;
  taken.error = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    taken.error = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    ::close(fd);
    if (taken.error == EWOULDBLOCK) taken.holder = holderOf(file);
    return taken;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  taken.lock.reset(new InstanceLock(fd));
  return taken;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace kv::platform
