/*
 * Finds the user's home and the program's data folder, each step falling back to the next source:
 * an override variable, then an XDG variable, then a home taken from $HOME or the password
 * database.
 */
#include "platform/user_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kv::platform {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // sysconf answers -1 when the system sets no limit; the buffer then gets 16384 bytes instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path xdgBaseDirectory(const char* variable_value, const std::filesystem::path& home,
                                       const char* fallback) {
  // Relative values are invalid by the rules and would follow the working directory.
  if (variable_value && *variable_value == '/') return variable_value;
  // Without a home the fallback would be a relative path, so nothing is answered.
  if (home.empty()) return {};
  return home / fallback;
}

std::filesystem::path programDataDirectory() {
  if (const char* override_dir = std::getenv("KESTRELVANE_DATA_DIR"); override_dir && *override_dir) return override_dir;
  const std::filesystem::path data = xdgBaseDirectory(std::getenv("XDG_DATA_HOME"), homeDirectory(), ".local/share");
  if (data.empty()) return {};
  return data / "Kestrelvane";
}

}  // namespace kv::platform
