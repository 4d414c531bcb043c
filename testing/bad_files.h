#pragma once

// What a user, another program or a crash may leave where the program keeps one of its own files:
// a folder, a link to an endless device, a link to a file elsewhere, or bytes that are not the file.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kv::test_support {

enum class BadFile { folder, linkToDevZero, linkElsewhere, damagedBytes };
inline constexpr BadFile kBadFiles[] = {BadFile::folder, BadFile::linkToDevZero, BadFile::linkElsewhere,
                                        BadFile::damagedBytes};

inline const char* nameOf(BadFile kind) {
  switch (kind) {
    case BadFile::folder: return "a folder";
    case BadFile::linkToDevZero: return "a link to /dev/zero";
    case BadFile::linkElsewhere: return "a link to a file elsewhere";
    case BadFile::damagedBytes: return "damaged bytes";
  }
  return "?";
}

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
  }
}

}  // namespace kv::test_support
