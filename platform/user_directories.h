#pragma once

#include <filesystem>

namespace kv::platform {

// The user's home: $HOME, else the password database's entry. Empty when neither is known.
std::filesystem::path homeDirectory();

// A base directory of the XDG rules: the variable's value when it is an absolute path,
// otherwise `home` joined with `fallback` (".local/share", ".config"). Empty without a home.
std::filesystem::path xdgBaseDirectory(const char* variable_value, const std::filesystem::path& home,
                                       const char* fallback);

// The program's data folder: $KESTRELVANE_DATA_DIR when set, else the user's data directory
// ($XDG_DATA_HOME or ~/.local/share) then "Kestrelvane". Empty without a home.
std::filesystem::path programDataDirectory();

}  // namespace kv::platform
