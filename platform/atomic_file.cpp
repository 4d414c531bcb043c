/*
 * Writes, replaces, reads and removes files so that a reader sees the old contents or the new,
 * never a partial file. Writing goes to a hidden temporary file in the same folder, which is
 * filled, synced and then renamed onto the target name. The folder is synced afterwards so the
 * rename lasts. Errors are returned as errno values, with 0 meaning success. Folders that block a
 * target name are moved aside under ".damaged" names, and temporary files left behind by
 * interrupted writes can be swept up by age.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/log.h"
#include "platform/own_directory.h"
#include "platform/random.h"

namespace kv::platform {
namespace {

// Temporary names are "." + target name + ".tmp-" + 6 random letters. isTempFileName and
// writeTempFileAt both depend on this shape.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempRandomLength = 6;  // mkstemp's XXXXXX
constexpr int kMaxAsideNames = 100;

// The tail is 5 + 6 = 11 bytes, and the size must exceed 12. So ".a.tmp-Ab3xYz" (13 bytes)
// matches, while a bare ".tmp-Ab3xYz" does not.
bool isTempFileName(std::string_view name) {
  const std::size_t tail = kTempMarker.size() + kTempRandomLength;
  return name.size() > tail + 1 && name.front() == '.' &&
         name.substr(name.size() - tail, kTempMarker.size()) == kTempMarker;
}

// A bare file name has an empty parent, which would not open as a folder. "." stands for the
// current directory instead.
std::filesystem::path directoryOf(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// write may store fewer bytes than asked or be interrupted, so it loops until all bytes are
// written. It returns the errno of the first real failure.
int writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Writes `contents` into a new synced temporary file beside `name` in the folder `directory_fd`;
// answers its name in `temp`.
int writeTempFileAt(int directory_fd, const std::string& name, std::string_view contents, mode_t mode,
                    std::string& temp) {
  // 62 letters. Each random byte is reduced modulo 62 to pick one, giving names made only of safe
  // file-name characters.
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    const auto random = secureRandomBytes(kTempRandomLength);
    if (!random) return EIO;
    temp = "." + name + std::string(kTempMarker);
    for (const auto byte : *random) temp += kLetters[static_cast<std::size_t>(byte) % (sizeof kLetters - 1)];
    // O_EXCL makes creation fail on a name that already exists, so an existing file is never
    // reused. O_NOFOLLOW refuses a planted link. Only EEXIST leads to another random name.
    fd = ::openat(directory_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = 0;
  // The file is created 0600 and then set to `mode` with fchmod, so its final mode is exact and
  // not reduced by the umask.
  if (::fchmod(fd, mode) != 0) error = errno;
  if (!error) error = writeAll(fd, contents);
  // The data is synced before the rename, so the new name never points at contents still in
  // memory.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  // On any failure the half-written temporary is removed, so only complete files ever get renamed
  // into place.
  if (error) ::unlinkat(directory_fd, temp.c_str(), 0);
  return error;
}

// Runs `step` on the open folder that holds `path` and the name of `path` in it.
template <typename Step>
int inFolderOf(const std::filesystem::path& path, Step step) {
  // The folder stays open across the step, so every *At call made by the step works on the same
  // folder even if the path changes meanwhile.
  const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errno;
  const int result = step(directory, path.filename().string());
  ::close(directory);
  return result;
}

}  // namespace

FileContents readRegularFileNoFollow(const std::filesystem::path& path, std::size_t max_size) {
  return readRegularFileNoFollowAt(AT_FDCWD, path.c_str(), max_size);
}

FileContents readRegularFileNoFollowAt(int directory_fd, const char* name, std::size_t max_size) {
  FileContents result;
  // O_NOFOLLOW fails with ELOOP on a link. O_NONBLOCK keeps a FIFO from hanging the open.
  const int fd = ::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    // Every kind of non-regular file, not only folders, is reported as EISDIR, which fileErrorText
    // shows as "not a regular file".
    result.error = EISDIR;
  } else if (static_cast<std::size_t>(info.st_size) > max_size) {
    result.error = EFBIG;
  }
  // Reading continues until end of file and does not trust the size from fstat. The limit is
  // checked again on every chunk.
  char buffer[8192];
  while (!result.error) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
    } else if (got == 0) {
      break;
    } else if (result.bytes.size() + static_cast<std::size_t>(got) > max_size) {
      result.error = EFBIG;  // grew while we read
    } else {
      result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  // A failed read never returns partial bytes, only the error.
  if (result.error) result.bytes.clear();
  return result;
}
int openRegularFileNoFollow(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    // Opening a FIFO for writing without blocking fails with ENXIO when nobody reads it. Mapping
    // it to EISDIR makes it look like any other non-regular file.
    if (errno == ENXIO) errno = EISDIR;  // a pipe that nobody reads
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const char* fileErrorText(int error) {
  switch (error) {
    case EISDIR: return "not a regular file";
    case ELOOP: return "a link, not followed";
    default: return std::strerror(error);
  }
}

namespace {

// replaceFileAtomicallyAt, naming the file `shown` in its log line.
int replaceAt(int directory_fd, const std::string& name, std::string_view contents, mode_t mode,
              const std::string& shown) {
  std::string temp;
  if (const int error = writeTempFileAt(directory_fd, name, contents, mode, temp)) return error;
  // rename replaces an existing file in one step, so readers see either the old or the new
  // contents.
  int error = ::renameat(directory_fd, temp.c_str(), directory_fd, name.c_str()) == 0 ? 0 : errno;
  if (error == EISDIR) {
    // A folder where the file belongs: out of the way, kept for whoever wants what it holds.
    const int aside = setAsideAt(directory_fd, name);
    logWarning("files", "{} is a folder; {}", shown,
               aside == 0 ? "set aside" : std::string("cannot be set aside: ") + std::strerror(aside));
    // The rename is tried a second time only if the folder was moved away. Otherwise the original
    // EISDIR is returned.
    if (aside == 0) error = ::renameat(directory_fd, temp.c_str(), directory_fd, name.c_str()) == 0 ? 0 : errno;
  }
  if (error) {
    ::unlinkat(directory_fd, temp.c_str(), 0);
    return error;
  }
  // The folder sync makes the rename itself durable. A failure here is reported even though the
  // new contents are already in place.
  return ::fsync(directory_fd) == 0 ? 0 : errno;
}

}  // namespace

int replaceFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  return inFolderOf(path, [&](int directory_fd, const std::string& name) {
    return replaceAt(directory_fd, name, contents, mode, path.string());
  });
}

int replaceFileAtomicallyAt(int directory_fd, const std::string& name, std::string_view contents, mode_t mode) {
  return replaceAt(directory_fd, name, contents, mode, name);
}

int createFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  return inFolderOf(path, [&](int directory_fd, const std::string& name) {
    return createFileAtomicallyAt(directory_fd, name, contents, mode);
  });
}

int createFileAtomicallyAt(int directory_fd, const std::string& name, std::string_view contents, mode_t mode) {
  std::string temp;
  if (const int error = writeTempFileAt(directory_fd, name, contents, mode, temp)) return error;
  int error = 0;
  // RENAME_NOREPLACE fails with EEXIST rather than overwriting, so an existing file is never
  // replaced.
  if (::renameat2(directory_fd, temp.c_str(), directory_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without no-replace renames: a hard link refuses an existing name too.
      error = ::linkat(directory_fd, temp.c_str(), directory_fd, name.c_str(), 0) == 0 ? 0 : errno;
    }
    ::unlinkat(directory_fd, temp.c_str(), 0);
  }
  if (error) return error;
  return ::fsync(directory_fd) == 0 ? 0 : errno;
}

int setAsideAt(int directory_fd, const std::string& name) {
  int error = EEXIST;
  // Tries "name.damaged", then "name.damaged-2" up to "name.damaged-100", moving on only while the
  // name is taken. If all 100 are taken it returns EEXIST.
  for (int n = 1; n <= kMaxAsideNames && error == EEXIST; ++n) {
    const std::string aside = name + (n == 1 ? ".damaged" : ".damaged-" + std::to_string(n));
    error = ::renameat2(directory_fd, name.c_str(), directory_fd, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without no-replace renames: a name that is taken is passed over all the same.
      struct stat info {};
      // The name is checked without following links, so a dangling link still counts as taken.
      if (::fstatat(directory_fd, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        error = EEXIST;
      } else if (errno != ENOENT) {
        error = errno;
      } else {
        error = ::renameat(directory_fd, name.c_str(), directory_fd, aside.c_str()) == 0 ? 0 : errno;
      }
    }
  }
  if (error) return error;
  return ::fsync(directory_fd) == 0 ? 0 : errno;
}

int setAside(const std::filesystem::path& path) {
  const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errno;
  const int result = setAsideAt(directory, path.filename().string());
  ::close(directory);
  return result;
}

int removeFileDurably(const std::filesystem::path& path) {
  return inFolderOf(path, removeFileDurablyAt);
}

int removeFileDurablyAt(int directory_fd, const std::string& name) {
  if (::unlinkat(directory_fd, name.c_str(), 0) != 0) return errno;
  return ::fsync(directory_fd) == 0 ? 0 : errno;
}

void removeAbandonedTempFiles(const std::filesystem::path& directory, std::chrono::seconds min_age) {
  // The parent of `directory` is opened first and `directory` is reached as its child. That child
  // folder is what gets swept.
  removeAbandonedTempFiles(OwnDirectory::open(directory.parent_path(), {}).child(directory.filename()), min_age);
}

void removeAbandonedTempFiles(const OwnDirectory& folder, std::chrono::seconds min_age) {
  const time_t now = ::time(nullptr);
  for (const OwnDirectory::Entry& entry : folder.entries()) {
    // Only regular files whose names have the temporary shape are candidates. Other entries are
    // left alone.
    if (entry.type != S_IFREG || !isTempFileName(entry.name)) continue;
    struct stat info {};
    if (::fstatat(folder.fd(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The type is checked again by fstatat, since the listing may be out of date. Files younger
    // than `min_age` are skipped, because a write may still be in progress. Failures to remove are
    // ignored.
    if (!S_ISREG(info.st_mode) || now - info.st_mtime < min_age.count()) continue;
    ::unlinkat(folder.fd(), entry.name.c_str(), 0);
  }
}

}  // namespace kv::platform
