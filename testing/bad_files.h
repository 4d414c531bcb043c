#pragma once

// What a user, another program or a crash may leave where the program keeps one of its own files:
// a folder, a link to an endless device, a link to a file elsewhere, a named pipe, or bytes that
// are not the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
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

// What may stand where the program keeps one of its own folders: a link to a folder elsewhere
// (holding files and a sub-folder), a link to a file elsewhere, a named pipe, or a plain file.
enum class BadFolder { linkToFolder, linkToFile, fifo, file };
inline constexpr BadFolder kBadFolders[] = {BadFolder::linkToFolder, BadFolder::linkToFile, BadFolder::fifo,
                                            BadFolder::file};

inline const char* nameOf(BadFolder kind) {
  switch (kind) {
    case BadFolder::linkToFolder: return "a link to a folder elsewhere";
    case BadFolder::linkToFile: return "a link to a file elsewhere";
    case BadFolder::fifo: return "a named pipe";
    case BadFolder::file: return "a plain file";
  }
  return "?";
}
inline void PrintTo(BadFolder kind, std::ostream* out) { *out << nameOf(kind); }
// A test-name word for a table's row.
inline const char* wordOf(BadFolder kind) {
  switch (kind) {
    case BadFolder::linkToFolder: return "LinkToFolder";
    case BadFolder::linkToFile: return "LinkToFile";
    case BadFolder::fifo: return "Fifo";
    case BadFolder::file: return "File";
  }
  return "?";
}

// Puts `kind` at `path` (replacing what is there, making its parent folders); the links point into
// `elsewhere`, which gets a folder "documents" (mode 0750: two files, and a sub-folder with a file)
// and a file "paper.txt" (mode 0640) beside it.
inline void plantBadFolder(const std::filesystem::path& path, BadFolder kind, const std::filesystem::path& elsewhere) {
  namespace fs = std::filesystem;
  const fs::path documents = elsewhere / "documents";
  fs::create_directories(documents / "photos");
  std::ofstream(documents / "letter.txt") << "Dear reader,\n";
  std::ofstream(documents / "notes.md") << "# notes\n";
  std::ofstream(documents / "photos" / "beach.jpg", std::ios::binary) << std::string("\xff\xd8\xff\xe0", 4);
  fs::permissions(documents, fs::perms(0750));
  std::ofstream(elsewhere / "paper.txt") << "a paper";
  fs::permissions(elsewhere / "paper.txt", fs::perms(0640));
  fs::create_directories(path.parent_path());
  fs::remove_all(path);
  switch (kind) {
    case BadFolder::linkToFolder: fs::create_symlink(documents, path); break;
    case BadFolder::linkToFile: fs::create_symlink(elsewhere / "paper.txt", path); break;
    case BadFolder::fifo: ::mkfifo(path.c_str(), 0600); break;
    case BadFolder::file: std::ofstream(path) << "not a folder"; break;
  }
}

// Takes every name that platform::setAside could move `path` to (".damaged", ".damaged-2" …
// ".damaged-100") with a folder holding a file, so that whatever stands at `path` stays there.
inline void blockSetAside(const std::filesystem::path& path) {
  for (int n = 1; n <= 100; ++n) {
    const std::filesystem::path taken = path.string() + (n == 1 ? ".damaged" : ".damaged-" + std::to_string(n));
    std::filesystem::create_directories(taken);
    std::ofstream(taken / "kept") << "kept";
  }
}

// Every name under `root` (and `root` itself, as "."), each with its kind, mode and, for a file,
// its bytes: equal snapshots mean nothing there was added, removed, changed or re-moded.
inline std::map<std::string, std::string> snapshotOf(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const auto describe = [](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::string("missing");
    char mode[16];
    std::snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(info.st_mode));
    std::string text = mode;
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      text += " " + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISLNK(info.st_mode)) {
      text += " -> " + fs::read_symlink(path).string();
    }
    return text;
  };
  std::map<std::string, std::string> snapshot{{".", describe(root)}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    snapshot[entry.path().lexically_relative(root).string()] = describe(entry.path());
  }
  return snapshot;
}

}  // namespace kv::test_support
