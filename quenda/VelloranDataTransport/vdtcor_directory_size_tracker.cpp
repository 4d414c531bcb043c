/*
 * Reports how many bytes the regular files under one directory hold. The first query walks the
 * tree and caches the total. Later add and remove notices for paths inside the directory adjust
 * that cache without walking again.
 */
#include "quenda/VelloranDataTransport/vdtcor_directory_size_tracker.h"

#include <system_error>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {

std::uint64_t VDTCORDirectorySizeTracker::directoryContentSize() {
  if (!cachedSizeBytes_) cachedSizeBytes_ = calculateDirectoryContentSize();
  return *cachedSizeBytes_;
}

// Both are told of a change that already happened: without a cached size, the walk that makes
// one already sees the change, so there is nothing to adjust.
void VDTCORDirectorySizeTracker::fileWasAddedAtPath(const std::filesystem::path& path, std::uint64_t size) {
  if (!isUnderDirectory(path) || !cachedSizeBytes_) return;
  const std::uint64_t current = *cachedSizeBytes_;
  // Addition saturates at UINT64_MAX instead of wrapping.
  cachedSizeBytes_ = current + size < current ? UINT64_MAX : current + size;
}

void VDTCORDirectorySizeTracker::fileWasRemovedAtPath(const std::filesystem::path& path, std::uint64_t size) {
  if (!isUnderDirectory(path) || !cachedSizeBytes_) return;
  const std::uint64_t current = *cachedSizeBytes_;
  // Removing more than is cached floors the total at 0.
  cachedSizeBytes_ = size > current ? 0 : current - size;
}

bool VDTCORDirectorySizeTracker::isUnderDirectory(const std::filesystem::path& path) const {
  // Example with the directory /a/b: /a/b/c/d gives "c/d" (inside) and /a/x gives "../x"
  // (outside). The directory itself gives "." and counts as inside. Paths that cannot be related,
  // such as a relative one against an absolute one, give an empty result and count as outside.
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(directoryPath_.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

std::uint64_t VDTCORDirectorySizeTracker::calculateDirectoryContentSize() const {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(directoryPath_, std::filesystem::directory_options::none, ec);
  // A directory that is missing or cannot be opened counts as 0 bytes.
  if (ec) return 0;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      VDTCORLogWarning(kVDTCORMCWFileReadError, "Error enumerating content size for URL {}: {}",
                       directoryPath_.string(), ec.message());
      ec.clear();
      // An enumeration error ends the walk, and the partial total so far is returned.
      break;
    }
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Entries whose names begin with "." are skipped, and hidden directories are not descended
      // into.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    std::error_code entry_error;
    // Only regular files count. Symbolic links to directories are not followed
    // (directory_options::none).
    if (!it->is_regular_file(entry_error)) continue;
    const std::uintmax_t size = it->file_size(entry_error);
    if (entry_error) {
      VDTCORLogWarning(kVDTCORMCWFileReadError, "Error enumerating content size for URL {}: {}",
                       it->path().string(), entry_error.message());
      // A file whose size cannot be read is logged and left out of the total.
      continue;
    }
    total += size;
  }
  return total;
}

}  // namespace kv::quenda
