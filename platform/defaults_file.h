#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults.h"
#include "platform/defaults_observers.h"

namespace kv::platform {

// User defaults kept in one JSON file, rewritten whole and atomically on every change (a
// killed process leaves the previous or the new file, never a torn one). The file is read
// once, when the object is made; the object is the only writer while it lives.
//
// Values round-trip exactly: an integer stays an integer and a double a double (3 vs 3.0),
// dates, data and non-finite numbers are tagged so they come back as what they were.
//
// A file that cannot be read or understood reads as empty defaults. It is left untouched
// until the first change, which moves it aside to "<name>.damaged" (replacing any earlier
// one) before writing the new file: settings keep working, and the old bytes stay for
// whoever wants to recover them instead of being overwritten silently.
class DefaultsFile : public Defaults {
 public:
  explicit DefaultsFile(std::filesystem::path file);

  std::optional<DefaultsValue> value(const std::string& key) const override;
  void set(const std::string& key, DefaultsValue value) override;
  void remove(const std::string& key) override;
  int addObserver(Observer observer) override;
  void removeObserver(int token) override;

  const std::filesystem::path& file() const { return file_; }
  // Whether the file existed at load but could not be read or understood.
  bool loadedDamagedFile() const { return damaged_; }
  // The errno of the last failed write, 0 after a successful one. The change stays in memory
  // either way, and the next change writes everything again.
  int lastWriteError() const { return last_write_error_; }

 private:
  void persist();

  std::filesystem::path file_;
  DefaultsDictionary values_;
  DefaultsObservers observers_;
  bool damaged_ = false;
  int last_write_error_ = 0;
};

// The file's text for a set of defaults: a JSON object by key. Strings that are not valid
// UTF-8 are written with U+FFFD in place of the bad bytes.
std::string encodeDefaultsFile(const DefaultsDictionary& values);
// The defaults in a file's text; nothing when the text is not such a file.
std::optional<DefaultsDictionary> decodeDefaultsFile(std::string_view text);

// Where standardDefaults() keeps its file: $KESTRELVANE_CONFIG_DIR/defaults.json when that is
// set, else $XDG_CONFIG_HOME or ~/.config, then kestrelvane/defaults.json. Empty without a home.
std::filesystem::path defaultDefaultsFile(const char* config_dir_override, const char* xdg_config_home,
                                          const std::filesystem::path& home);

}  // namespace kv::platform
