#include "platform/own_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace kv::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Opens the folder `name` in `at` without following a link: ELOOP for a link (the system answers
// ENOTDIR for one when asked for a folder), ENOTDIR for anything else that is not a folder.
int openFolderAt(int at, const char* name) {
  const int fd = ::openat(at, name, kFolderFlags);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat info {};
    errno = ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
  }
  return fd;
}

// What stands at `name` in the folder `at`, for a log line.
const char* kindAt(int at, const char* name) {
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return "missing";
  switch (info.st_mode & S_IFMT) {
    case S_IFLNK: return "a link";
    case S_IFREG: return "a file";
    case S_IFIFO: return "a pipe";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a folder";
    default: return "a device";
  }
}

// Opens the folder `name` in `at`, making it (and setting aside a non-folder there) when `make`.
int openPart(int at, const char* name, const std::filesystem::path& path, bool make, mode_t mode) {
  const int fd = openFolderAt(at, name);
  if (fd >= 0 || !make) return fd;
  if (errno == ELOOP || errno == ENOTDIR) {
    const char* kind = kindAt(at, name);
    const int aside = setAsideAt(at, name);
    logWarning("files", "{} is {}, not a folder; {}", path.string(), kind,
               aside == 0 ? std::string("set aside") : std::string("cannot be set aside: ") + std::strerror(aside));
    if (aside != 0) {
      errno = aside;
      return -1;
    }
  } else if (errno != ENOENT) {
    return -1;
  }
  if (::mkdirat(at, name, mode) != 0 && errno != EEXIST) return -1;
  return openFolderAt(at, name);
}

// Opens the top folder `name` in `at` as the system resolves it: a link the person put there is
// followed when it names a folder. A link that names nothing is left as it is (what it named may
// be on a disk that is not attached now), and so the folder cannot be opened (ENOENT); anything
// else that is not a folder, a link to one included, is handled as below the top folder.
int openTopPart(int at, const char* name, const std::filesystem::path& path, bool make, mode_t mode) {
  const int fd = ::openat(at, name, kFolderFlags & ~O_NOFOLLOW);
  if (fd >= 0) return fd;
  struct stat info {};
  if (errno != ENOENT || ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
    return openPart(at, name, path, make, mode);
  }
  if (make) logWarning("files", "{} is a link to a folder that is not there; left as it is", path.string());
  errno = ENOENT;
  return -1;
}

}  // namespace

OwnDirectory OwnDirectory::walk(const std::filesystem::path& base, const std::filesystem::path& below, bool make, mode_t mode) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : below) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") {
      OwnDirectory refused;
      refused.error_ = EINVAL;
      return refused;
    }
    parts.push_back(name);
  }
  if (make && !base.empty()) {
    std::error_code ignored;  // the open below says what went wrong
    std::filesystem::create_directories(base, ignored);
  }
  int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::filesystem::path at = base;
  for (std::size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    at /= parts[i];
    const bool last = i + 1 == parts.size();
    const mode_t part_mode = last ? mode : 0777;
    const int next = i == 0 ? openTopPart(fd, parts[i].c_str(), at, make, part_mode)
                            : openPart(fd, parts[i].c_str(), at, make, part_mode);
    const int error = errno;
    ::close(fd);
    fd = next;
    errno = error;
  }
  OwnDirectory directory;
  directory.error_ = fd >= 0 ? 0 : errno;
  directory.fd_ = fd;
  directory.path_ = parts.empty() ? base : base / below;
  return directory;
}

OwnDirectory OwnDirectory::open(const std::filesystem::path& base, const std::filesystem::path& below) {
  return walk(base, below, false, 0);
}

OwnDirectory OwnDirectory::make(const std::filesystem::path& base, const std::filesystem::path& below, mode_t mode) {
  return walk(base, below, true, mode);
}

OwnDirectory::OwnDirectory(OwnDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, EBADF)), path_(std::move(other.path_)) {}

OwnDirectory& OwnDirectory::operator=(OwnDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::exchange(other.error_, EBADF);
    path_ = std::move(other.path_);
  }
  return *this;
}

OwnDirectory::~OwnDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The entries of the open folder `fd` (which stays open), "." and ".." left out.
std::vector<OwnDirectory::Entry> entriesOf(int fd) {
  std::vector<OwnDirectory::Entry> entries;
  // A description of its own, so that listings on other threads keep their own positions.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return entries;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return entries;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entries.push_back({std::string(name), static_cast<mode_t>(info.st_mode & S_IFMT)});
  }
  ::closedir(dir);
  return entries;
}

int removeTreeAt(int at, const char* name) {
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(at, name, 0) == 0 ? 0 : errno;
  const int fd = openFolderAt(at, name);
  if (fd < 0) return errno;  // replaced by something else meanwhile: left alone
  int error = 0;
  for (const OwnDirectory::Entry& entry : entriesOf(fd)) {
    const int result = removeTreeAt(fd, entry.name.c_str());
    if (result != 0 && result != ENOENT && error == 0) error = result;
  }
  ::close(fd);
  if (error != 0) return error;
  return ::unlinkat(at, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::vector<OwnDirectory::Entry> OwnDirectory::entries() const {
  if (fd_ < 0) return {};
  return entriesOf(fd_);
}

OwnDirectory OwnDirectory::childOf(const std::string& name, bool make, mode_t mode) const {
  OwnDirectory child;
  child.path_ = path_ / name;
  if (fd_ < 0) {
    child.error_ = error_;
    return child;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    child.error_ = EINVAL;
    return child;
  }
  child.fd_ = openPart(fd_, name.c_str(), child.path_, make, mode);
  child.error_ = child.fd_ >= 0 ? 0 : errno;
  return child;
}

OwnDirectory OwnDirectory::child(const std::string& name) const { return childOf(name, false, 0); }

OwnDirectory OwnDirectory::makeChild(const std::string& name, mode_t mode) const { return childOf(name, true, mode); }

int OwnDirectory::removeTree(const std::string& name) const {
  if (fd_ < 0) return error_;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  return removeTreeAt(fd_, name.c_str());
}

int OwnDirectory::setMode(mode_t mode) const {
  if (fd_ < 0) return error_;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return errno;
  if ((info.st_mode & 07777) == mode || info.st_uid != ::geteuid()) return 0;
  return ::fchmod(fd_, mode) == 0 ? 0 : errno;
}

}  // namespace kv::platform
