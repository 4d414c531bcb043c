#pragma once

#include <filesystem>
#include <string>

#include "platform/own_directory.h"
#include "platform/secret_store.h"

namespace kv::platform {

// Secret items as files, for desktops without a Secret Service. Each store is a subdirectory
// ("protected", "legacy") of `directory`; each item one file holding the value's bytes. The
// directories are private to the user (0700) and the files too (0600). `directory` lies in the
// data folder, which is resolved as the system resolves it (a link the person put there is
// followed); `directory` and the stores' folders are the program's own and never followed, for
// reads, writes and removals alike (see OwnDirectory): something else standing at one of them
// holds no items, and the next write sets it aside.
//
// Writes go to a synced temporary file that is then renamed into place, so an item is either
// absent or complete, whatever happens to the writer. `add` creates the file only when the
// name is free, in one step, so two processes racing to add the same item get one success
// and one kSecretDuplicateItem; `replace` renames its file over the old one. Any other file
// system failure is kSecretIoError.
class SecretStoreFile : public SecretStore {
 public:
  explicit SecretStoreFile(std::filesystem::path directory);

  SecretStatus add(const SecretQuery& query, const Bytes& value) override;
  SecretStatus replace(const SecretQuery& query, const Bytes& value) override;
  SecretStatus copy(const SecretQuery& query, Bytes& value) override;
  SecretStatus remove(const SecretQuery& query) override;

  // Where the item lives. Service and account are escaped so that no name can reach outside
  // the store's directory or collide with another item's file.
  std::filesystem::path itemPath(const SecretQuery& query) const;
  // The folder every item lives under.
  const std::filesystem::path& directory() const { return directory_; }

 private:
  SecretStatus write(const SecretQuery& query, const Bytes& value, bool replace);
  std::filesystem::path storeDirectory(bool protected_store) const;
  // A store's folder, opened (or made, 0700) from the folder that holds `directory_`, as the
  // system resolves that one: `directory_` and the store's folder are opened without following a
  // link. Every read, write and removal goes through it.
  OwnDirectory storeFolder(bool protected_store, bool make) const;

  std::filesystem::path directory_;
};

// The file store's place: $KESTRELVANE_DATA_DIR/secrets when that is set, else
// $XDG_DATA_HOME/kestrelvane/secrets, else ~/.local/share/kestrelvane/secrets (relative
// $XDG_DATA_HOME values are ignored, as the base-directory rules ask). Empty without a home.
std::filesystem::path defaultSecretDirectory(const char* data_dir_override, const char* xdg_data_home,
                                             const std::filesystem::path& home);

}  // namespace kv::platform
