#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::platform {

// A folder of the program's own, held open by its descriptor, so that nothing done through it
// goes through a symbolic link. The program's stores (crash reports, events, heartbeats,
// secrets, defaults) create, list, clean and remove their folders through this.
//
// The contract:
// - A folder is named by a `base` and the parts `below` it. The base is the user's (their
//   cache, data or runtime folder, or a folder a caller was handed): it is resolved as the
//   system resolves it, links and all.
// - The first part below the base is the program's top folder there (its data, config or cache
//   folder). A person may have moved it elsewhere and put a link at its name: it too is resolved
//   as the system resolves it, and a link there that names a folder is followed. A link that
//   names nothing is left as it is and the folder is not opened (ENOENT): what it named may be
//   on a disk that is not attached now.
// - Each part below the top folder is the program's own and is opened with O_DIRECTORY |
//   O_NOFOLLOW relative to the one before: a link there is never followed (ELOOP), and a file,
//   pipe or device is refused (ENOTDIR) without blocking.
// - make() puts a folder where one is missing; whatever else stands at one of the parts (a
//   link, at the top folder only one that names a file, pipe or device; a file, a pipe, a
//   device) is set aside as "<name>.damaged" (see setAside) with a log line and a folder made
//   in its place. What a link named is never touched.
// - Listing, removing and setting the mode go through the open descriptor (fstatat, unlinkat,
//   fchmod), never through a path, so a link put in place afterwards changes nothing for them.
// Errors are errno values; 0 is success.
class OwnDirectory {
 public:
  struct Entry {
    std::string name;
    mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ...: the entry itself, a link not followed
    bool isDirectory() const { return type == S_IFDIR; }
  };

  // The folder `base`/`below`, when it exists as a folder.
  static OwnDirectory open(const std::filesystem::path& base, const std::filesystem::path& below);
  // The folder `base`/`below`, made as needed: `base` with its parents as the system makes them,
  // each missing part below it as mkdir makes one, the last with `mode` (less the umask); a
  // non-folder at a part is set aside. setMode() gives the folder its exact mode.
  static OwnDirectory make(const std::filesystem::path& base, const std::filesystem::path& below,
                           mode_t mode = 0777);
  // open() or make() of `path` with everything before it as the base: `path` is a top folder.
  static OwnDirectory openLast(const std::filesystem::path& path) { return open(path.parent_path(), path.filename()); }
  static OwnDirectory makeLast(const std::filesystem::path& path, mode_t mode = 0777) {
    return make(path.parent_path(), path.filename(), mode);
  }

  OwnDirectory() = default;
  OwnDirectory(OwnDirectory&& other) noexcept;
  OwnDirectory& operator=(OwnDirectory&& other) noexcept;
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;
  ~OwnDirectory();

  explicit operator bool() const { return fd_ >= 0; }
  // Why the folder is not open: ENOENT, ELOOP (a link at one of the parts), ENOTDIR (a file,
  // pipe or device at one of them), or what the system answered.
  int error() const { return error_; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Its entries in listing order, "." and ".." left out; empty when it cannot be read.
  std::vector<Entry> entries() const;
  // The sub-folder `name`, opened without following a link.
  OwnDirectory child(const std::string& name) const;
  // The sub-folder `name`, made as make() makes a part below the top folder.
  OwnDirectory makeChild(const std::string& name, mode_t mode = 0777) const;
  // Removes the entry `name` with everything it holds: a link is removed itself, and each
  // sub-folder is opened without following one. ENOENT when there is no such entry.
  int removeTree(const std::string& name) const;
  // Sets the folder's mode to `mode` when it differs and the folder belongs to this user.
  int setMode(mode_t mode) const;

 private:
  static OwnDirectory walk(const std::filesystem::path& base, const std::filesystem::path& below, bool make,
                           mode_t mode);
  OwnDirectory childOf(const std::string& name, bool make, mode_t mode) const;

  int fd_ = -1;
  int error_ = EBADF;
  std::filesystem::path path_;
};

}  // namespace kv::platform
