#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kv::quenda {

// The total size of the regular, non-hidden files under a directory, walked once and then kept
// up to date by the store as it adds and removes files. Not thread-safe: the store uses it on
// its own queue only.
class VDTCORDirectorySizeTracker {
 public:
  explicit VDTCORDirectorySizeTracker(std::filesystem::path directory) : directoryPath_(std::move(directory)) {}

  std::uint64_t directoryContentSize();
  // Both act only for paths under the tracked directory.
  void fileWasAddedAtPath(const std::filesystem::path& path, std::uint64_t size);
  void fileWasRemovedAtPath(const std::filesystem::path& path, std::uint64_t size);
  void resetCachedSize() { cachedSizeBytes_.reset(); }

  const std::filesystem::path& directoryPath() const { return directoryPath_; }

 private:
  bool isUnderDirectory(const std::filesystem::path& path) const;
  std::uint64_t calculateDirectoryContentSize() const;

  std::filesystem::path directoryPath_;
  std::optional<std::uint64_t> cachedSizeBytes_;
};

}  // namespace kv::quenda
