#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/secret_store.h"
#include "platform/secret_store_file.h"
#include "platform/secret_store_libsecret.h"
#include "platform/user_directories.h"

namespace kv::platform {
namespace {

// Without any home there is nowhere private to keep secrets; every operation fails plainly
// rather than writing them somewhere unexpected.
class UnavailableSecretStore : public SecretStore {
 public:
  SecretStatus add(const SecretQuery&, const Bytes&) override { return kSecretIoError; }
  SecretStatus replace(const SecretQuery&, const Bytes&) override { return kSecretIoError; }
  SecretStatus copy(const SecretQuery&, Bytes&) override { return kSecretIoError; }
  SecretStatus remove(const SecretQuery&) override { return kSecretIoError; }
};

std::unique_ptr<SecretStore> makeSystemSecretStore() {
  // "file" or "secret-service" forces a backend (tests, and desktops whose service misbehaves).
  const char* forced = std::getenv("KESTRELVANE_SECRET_BACKEND");
  const std::string_view choice = forced ? forced : "";
  if (choice == "secret-service" || (choice != "file" && secretServiceAvailable())) {
    return std::make_unique<SecretStoreLibsecret>();
  }
  const auto directory =
      defaultSecretDirectory(std::getenv("KESTRELVANE_DATA_DIR"), std::getenv("XDG_DATA_HOME"), homeDirectory());
  if (directory.empty()) {
    std::fputs("kestrelvane: no home directory, so secrets cannot be stored\n", stderr);
    return std::make_unique<UnavailableSecretStore>();
  }
  return std::make_unique<SecretStoreFile>(directory);
}

}  // namespace

SecretStore& systemSecretStore() {
  static const std::unique_ptr<SecretStore> store = makeSystemSecretStore();
  return *store;
}

}  // namespace kv::platform
