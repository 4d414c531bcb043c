#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv::platform {

class OwnDirectory;

// Whole-file reads and crash-safe whole-file writes for the small stores of this layer
// (secrets, defaults), and the one way to open a file of the program's own folders for writing
// in place. Errors are errno values; 0 is success.

struct FileContents {
  int error = 0;  // ENOENT when there is no file
  std::string bytes;
};

// Reads a file whole only when `path` itself is a regular file of at most `max_size` bytes:
// a symbolic link at `path` is not followed (ELOOP), a folder, device or pipe is refused
// (EISDIR) without blocking, and a larger file (or one that grows past the bound while it is
// read) is refused with EFBIG. Every file of the program's own folders is read through this:
// a user, another program or a crash may have left anything there.
FileContents readRegularFileNoFollow(const std::filesystem::path& path, std::size_t max_size);
// The same for the entry `name` of the open folder `directory_fd`.
FileContents readRegularFileNoFollowAt(int directory_fd, const char* name, std::size_t max_size);

// The bound of the small stores of this layer (secrets, defaults), and readRegularFileNoFollow
// with it.
inline constexpr std::size_t kMaxStoredFileSize = 16 * 1024 * 1024;
inline FileContents readWholeFile(const std::filesystem::path& path) {
  return readRegularFileNoFollow(path, kMaxStoredFileSize);
}

// Opens `path` for writing in place (`flags` as for open(2): O_WRONLY or O_RDWR with O_CREAT,
// O_TRUNC, O_APPEND as needed) only when it is, or is made, a regular file: a symbolic link at
// `path` is not followed (ELOOP), and a folder, pipe or device is refused (EISDIR) without
// blocking and without being truncated. Answers the descriptor, or -1 with errno set. Every
// file of the program's own folders that is not replaced whole is opened through this; it
// calls only async-signal-safe functions, so crash handlers use it too.
int openRegularFileNoFollow(const char* path, int flags, mode_t mode);

// Why a file of ours could not be read or written, for a log line: "not a regular file" for
// EISDIR and "a link, not followed" for ELOOP as the two functions above answer them, else
// the error's own text.
const char* fileErrorText(int error);

// Replaces `path` with `contents` so that a reader, or the next launch after a crash or a
// kill, finds either the old file or the new one complete, never a mix or an empty file:
// the bytes go to a temporary file beside it, which is synced and then renamed over `path`.
// The rename replaces a link, pipe or device at `path` without following or opening it; a
// folder there is set aside (below), with a log line, and the file written all the same.
int replaceFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode);
// The same for the entry `name` of the open folder `directory_fd`.
int replaceFileAtomicallyAt(int directory_fd, const std::string& name, std::string_view contents, mode_t mode);

// Like replaceFileAtomically, but only when `path` does not exist yet: EEXIST otherwise. The
// check and the creation are one step, so of two racing creators exactly one wins.
int createFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode);
// The same for the entry `name` of the open folder `directory_fd`.
int createFileAtomicallyAt(int directory_fd, const std::string& name, std::string_view contents, mode_t mode);

// Moves whatever stands at `path` and could not be used (damaged bytes, a folder, a link, a
// device) aside to the first free name of "<name>.damaged", "<name>.damaged-2" …
// "<name>.damaged-100", so that a new file can be written at `path` while the old one stays for
// whoever wants to recover it. Nothing set aside before is ever replaced: a name is taken only
// where nothing stands. ENOENT when nothing was there, EEXIST when every name is taken.
int setAside(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `directory_fd`.
int setAsideAt(int directory_fd, const std::string& name);

// Removes `path` and syncs its directory. ENOENT when it was not there.
int removeFileDurably(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `directory_fd`.
int removeFileDurablyAt(int directory_fd, const std::string& name);

// An age no temporary file of the two writers above reaches while its writer is at work: a write
// is a small file's bytes and a sync, an hour is beyond any of them. A temporary file older than
// this was left by a writer that is gone (killed, or its machine off), in this process or another
// one sharing the folder.
inline constexpr std::chrono::seconds kAbandonedTempFileAge{3600};

// Deletes temporary files that writers killed midway left in `directory`, when older than
// `min_age` (younger ones may belong to a writer still at work). A link at `directory` is not
// followed: nothing is removed then.
void removeAbandonedTempFiles(const std::filesystem::path& directory, std::chrono::seconds min_age);
// The same in a folder already open: nothing is looked up by path.
void removeAbandonedTempFiles(const OwnDirectory& directory, std::chrono::seconds min_age);

}  // namespace kv::platform
