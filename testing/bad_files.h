#pragma once

// What a user, another program or a crash may leave where the program keeps one of its own files:
// a folder, a link to an endless device, a link to a file elsewhere, a named pipe, or bytes that
// are not the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <string_view>

namespace kv::test_support {

enum class BadFile { folder, linkToDevZero, linkElsewhere, damagedBytes, fifo };
inline constexpr BadFile kBadFiles[] = {BadFile::folder, BadFile::linkToDevZero, BadFile::linkElsewhere,
                                        BadFile::damagedBytes, BadFile::fifo};
// What a writer must neither write through nor wait on.
inline constexpr BadFile kUnwritableFiles[] = {BadFile::folder, BadFile::linkToDevZero, BadFile::linkElsewhere,
                                               BadFile::fifo};

inline const char* nameOf(BadFile kind) {
  switch (kind) {
    case BadFile::folder: return "a folder";
    case BadFile::linkToDevZero: return "a link to /dev/zero";
    case BadFile::linkElsewhere: return "a link to a file elsewhere";
    case BadFile::damagedBytes: return "damaged bytes";
    case BadFile::fifo: return "a named pipe";
  }
  return "?";
}
// For the test names of a table's failed rows.
inline void PrintTo(BadFile kind, std::ostream* out) { *out << nameOf(kind); }

// The file that a link of BadFile::linkElsewhere at `path` points to.
inline std::filesystem::path elsewhereFor(const std::filesystem::path& path) {
  return path.parent_path() / (".elsewhere-" + path.filename().string());
}

// Bytes no reader of ours takes for its own: a NUL, a byte that is not UTF-8, and JSON cut off.
inline constexpr char kDamagedBytesText[] = "\x00\xff{\"not\": [what it should";
inline constexpr std::string_view kDamagedBytes(kDamagedBytesText, sizeof kDamagedBytesText - 1);

// Puts `kind` at `path`, making its parent folders. A folder holds a file of its own; a link
// elsewhere points to a file holding `elsewhere_contents` (something the reader would take).
inline void plantBadFile(const std::filesystem::path& path, BadFile kind, std::string_view elsewhere_contents = "{}") {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove_all(path);
  switch (kind) {
    case BadFile::folder:
      std::filesystem::create_directory(path);
      std::ofstream(path / "inside") << "x";
      break;
    case BadFile::linkToDevZero:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case BadFile::linkElsewhere:
      std::ofstream(elsewhereFor(path), std::ios::binary) << elsewhere_contents;
      std::filesystem::create_symlink(elsewhereFor(path), path);
      break;
    case BadFile::damagedBytes:
      std::ofstream(path, std::ios::binary) << kDamagedBytes;
      break;
    case BadFile::fifo:
      ::mkfifo(path.c_str(), 0600);
      break;
  }
}

// Runs `step` (which may open `path`) on a thread of its own and answers whether it came back by
// itself within a bound far beyond any file operation. A step that waits on a named pipe at
// `path` for the other end is let go by opening that end, so that a start or a write that would
// block fails the test instead of hanging it.
inline bool returnsWithoutWaitingOn(const std::filesystem::path& path, const std::function<void()>& step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // Held open until the step is done: a writer whose reader went away would get SIGPIPE.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (reader >= 0) ::close(reader);
  if (writer >= 0) ::close(writer);
  return false;
}

}  // namespace kv::test_support
